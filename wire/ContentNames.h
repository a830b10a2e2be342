#pragma once
// Where the streams of a release lie under names derived from their bytes, so that a cache may
// keep each of them for ever: a name is never written again with other bytes.
//
//   objects/<h0h1>/<h>.bz2    the stream of a large file (or of the updater), whole
//   objects/<h0h1>/<h>.idx    the chunk index of a large file's stream
//   objects/<h0h1>/<h>.pack   small files' streams back to back
//
// <h> is the lower-case hexadecimal SHA-256 of the object's bytes, <h0h1> its first two digits.
// The list names them with attributes that launchers from before ignore:
//   object="<h>"                 the entry's stream as an object (the chunk index, when the entry
//                                has one, is the object named by its index-sha256)
//   pack="<h>" offset="<bytes>"  the entry's stream lies in that pack from that byte on, for its
//                                listed size
// The path-named .bz2 (and .bz2.idx) stay beside them for launchers that know no objects.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace objects {

using Name = std::array<std::uint8_t, 32>;

constexpr std::string_view kFolder = "objects/";
constexpr std::string_view kStreamSuffix = ".bz2";
constexpr std::string_view kIndexSuffix = ".idx";
constexpr std::string_view kPackSuffix = ".pack";

// Packs are closed once they hold this many bytes: large enough that a release of thousands of
// small files needs few requests, small enough for any cache to keep whole (many CDNs limit a
// cached object to a few hundred MB, some slice above 10 to 100 MB).
constexpr std::int64_t kPackBytes = std::int64_t{32} << 20;

// "<64 lower-case hexadecimal digits>".
std::string HexName(const Name& name);
// The name in `hex`: exactly 64 hexadecimal digits, lower case; nothing for any other text, so no
// listed value can make an address of anything but an object.
std::optional<Name> ParseName(std::string_view hex);
// The object's path under the update address, "/" separated: "objects/ab/ab....<suffix>".
std::string ObjectPath(const Name& name, std::string_view suffix);

} // namespace objects
