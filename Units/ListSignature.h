#pragma once
// Update lists signed by the publisher. The launcher holds the publisher's Ed25519 public key,
// written as the base64 of its 32 bytes (as publish prints it and Pack-Smith stores it), and
// checks the 64-byte detached signature that lies beside files.xml over the list's exact bytes.
#include "String.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using PublicKey = std::array<std::uint8_t, 32>;

// The key that `text` gives; nothing when it is not the base64 of exactly 32 bytes.
std::optional<PublicKey> parsePublicKey(const String& text);
// The keys of a launcher's setting: one or more, separated by blanks (while the publisher moves to
// a new key, launchers trust the old one too). Nothing when there is none or one is malformed.
std::optional<std::vector<PublicKey>> parsePublicKeys(const String& text);
// The text form of a key.
std::string publicKeyText(const PublicKey& key);

// Whether `signature` is the key's signature of `message`; false for anything but 64 bytes.
bool signatureValid(const PublicKey& key, std::string_view message, std::string_view signature);

// The SHA-256 of `bytes`.
std::array<std::uint8_t, 32> sha256Of(std::string_view bytes);

// The SHA-256 that an entry of a signed list carries beside its MD5, read from 64 hexadecimal
// digits; nothing for any other text.
std::optional<std::array<std::uint8_t, 32>> parseSha256(std::string_view hex);
