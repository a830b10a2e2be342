#pragma once
// The newest release a launcher with the publisher's key has accepted: the serial that publish
// raises on every publication, and the SHA-256 of the signed list that carried it. Kept in a file
// of its own beside data.dat, saved as soon as a list is trusted and before the launcher may
// replace itself, so that no older signed list (an older launcher with it) is ever taken again.
#include "String.h"

#include <array>
#include <cstdint>
#include <optional>

struct AcceptedRelease {
    std::uint64_t serial = 0;
    std::array<std::uint8_t, 32> listDigest{};
};

// Where the file lies: beside data.dat (storedTimestampPath), named serial.dat.
String releaseSerialPath(const String& gameExe);
// Nothing when the file is missing or is not 40 bytes (8 of the little-endian serial, 32 of the
// digest).
std::optional<AcceptedRelease> readAcceptedRelease(const String& path);
// Writes the file beside its place and moves it there, whole or not at all; false with the
// system's error code when it cannot.
bool keepAcceptedRelease(const String& path, const AcceptedRelease& release, unsigned* error);
// The same; raises EFOpenError when it cannot.
void writeAcceptedRelease(const String& path, const AcceptedRelease& release);

enum class ReleaseVerdict {
    Newer,          // a higher serial: accepted, and kept as the newest
    Same,           // the very list that carried the kept serial: accepted
    Older,          // a lower serial, the kept serial on another list, no serial after one, or
                    // a list below the launcher's floor
    NoSerial,       // neither the list nor the launcher knows a serial: the timestamp rule decides
};

// What a signed list's serial (none for lists from before serials) says against the kept release
// and the launcher's floor, the lowest serial it was configured to take (none: any). The floor
// holds whether or not a serial was kept, so an installation without serial.dat is not open to
// every list the publisher ever signed; a list without a serial never reaches a floor.
ReleaseVerdict judgeRelease(std::optional<std::uint64_t> listSerial, const std::array<std::uint8_t, 32>& listDigest,
                            const std::optional<AcceptedRelease>& kept, std::optional<std::uint64_t> floor);

// A release serial written out as publish prints it: decimal digits only, no sign, no blanks, at
// most what 64 bits hold. Nothing for any other text, the empty one included.
std::optional<std::uint64_t> parseReleaseSerial(const String& text);
