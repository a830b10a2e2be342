#pragma once
// One entry of the update list, its ordering, the digest decoding, the checks on listed paths and
// the UTF-8 conversions that the engine uses for paths and addresses.
#include "ContentNames.h"
#include "HeapOptional.h"
#include "String.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct File {
    bool critical = false;
    bool once = false;
    String path;  // relative to the game folder, "\" separated
    std::array<std::uint8_t, 16> hash{};  // MD5 of the unpacked content
    std::int64_t size = 0;  // bytes of the compressed download; 0 once found current
    double timestamp = 0.0;
    // SHA-256 of the unpacked content, carried by signed lists; checked only with a publisher's key.
    HeapOptional<std::array<std::uint8_t, 32>> sha256;
    // Bytes of the unpacked content, when the list gives them: a stream that unpacks past it is
    // not the listed file and is stopped there.
    std::optional<std::int64_t> length;
    // The chunk index beside the stream of a large file, as the list vouches for it.
    struct IndexRef {
        std::int64_t size = 0;
        std::array<std::uint8_t, 32> sha256{};
    };
    HeapOptional<IndexRef> index;
    // The stream under its content name (and, with an index, the index under its SHA-256), which
    // caches may keep for ever; the path-named stream stays the way when the object is not served.
    HeapOptional<objects::Name> object;
    // Where the stream of a small file lies in a pack of streams: from `offset`, for `size` bytes.
    struct PackRef {
        objects::Name name{};
        std::int64_t offset = 0;
    };
    HeapOptional<PackRef> pack;

    // The default entry: also the end entry that closes a transfer list.
    File() = default;
    // From list values. Reads the first 32 characters of `hexHash` (stopping at its end) and raises
    // "Invalid hash: <text>" unless they are all hexadecimal digits.
    File(bool critical, bool once, String path, const char* hexHash, std::int64_t size, double timestamp);
};

// Case-insensitive order of the user's locale; an empty path sorts first.
bool fileLess(const File& a, const File& b);
bool timestampLess(const File& a, const File& b);

// The listed entries in path order (fileLess), one per path. A vector rather than a tree: a list
// of 50,000 entries is read at every start, and comes in that order already.
using FileSet = std::vector<File>;
using TransferList = std::vector<File>;

inline FileSet makeFileSet() { return FileSet(); }
// Puts the entries in path order; of entries whose paths compare equal, the first stays.
void orderFileSet(FileSet& fileSet);
// Adds `entry` in its place, unless an entry of its path is there already.
void insertIntoFileSet(FileSet& fileSet, const File& entry);

// Sets the self entry's digest: exactly 32 hexadecimal digits, otherwise "Invalid hash: <text>".
void parseHash(File& entry, const char* hexHash);

// A listed path that stays inside the updater's folder and names one file there in one spelling:
// no drive, no leading separator, no ":" anywhere (alternate data streams), no character Windows
// refuses in a name, no empty component, none that ends with a dot or a blank ("..", "a.txt."),
// no Windows device name as a component.
bool isSafeRelativePath(const String& path);

// Whether a listed path names one of the files the launcher writes for itself, in any case and
// however Windows would spell it: data.dat, serial.dat and data.dat.chunks beside the game program `gameExe`,
// update.bat, files.xml and files.xml.sig in the updater's folder, and any "*.new" (a file being
// proven, or the updater's next copy).
bool isLauncherOwnFile(const String& path, const String& gameExe);

// A count written out as the tools take it: decimal digits only, no sign, no blanks, at most what
// 64 bits hold. Nothing for any other text, the empty one included.
std::optional<std::uint64_t> parseDecimalCount(const String& text);
std::optional<std::uint64_t> parseDecimalCount(std::string_view text);  // the same, of ASCII text

// UTF-8 to UTF-16 into a process-wide buffer of 8192 units; longer texts are cut to 8191 units
// after a "Too long" warning. Valid until the next call.
const char16_t* fromUtf8(const char* utf8);
// The same text as a String of its own, cut and warned about alike.
String fromUtf8Text(const char* utf8);
// UTF-16 to UTF-8 into a process-wide buffer of 4096 bytes; longer texts keep the whole characters
// that fit in 4095 bytes, after the same warning. Valid until the next call.
const char* toUtf8(const String& text);
