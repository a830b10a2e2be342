#pragma once
// The player's words for what went wrong on the player's own machine: a full disk, a file or
// folder that may not be written, a path too long. Each names the file and says what to do.
#include "String.h"

#include <cstdint>

// "41.9 MB", "2.3 GB".
String spaceText(std::uint64_t bytes);
// The message for `path` that could not be written with the system's error `code`; empty when the
// code says nothing the player can act on, or that another program holds the file (the caller's
// "file in use" box tells that).
String localFailureText(const String& path, unsigned code);
// Before an update that does not fit: what it needs, what is free, and where.
String notEnoughSpaceText(std::uint64_t needed, std::uint64_t free);
