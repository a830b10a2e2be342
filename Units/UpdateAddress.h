#pragma once
// Update addresses: the primary one and its mirrors, hosts that serve the same published folder.
#include "String.h"

#include <optional>
#include <vector>

// Whether `address` can be an update address: http:// or https:// (any case), ending with "/",
// and no blank or control character (the mirrors are kept separated by blanks).
bool usableUpdateAddress(const String& address);

// The mirrors as the settings record carries them: one text, the addresses separated by blanks.
String joinMirrors(const std::vector<String>& mirrors);
// The mirrors of such a text, none for the empty one; nothing when a part is no usable address.
std::optional<std::vector<String>> parseMirrors(const String& text);
