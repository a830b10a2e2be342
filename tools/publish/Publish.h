#pragma once
// Publishing an update: turns a game folder into the folder that the update server serves —
// files.xml, one .bz2 (bzip2, 900k blocks, as `bzip2 -9` writes it) per file, and download.php.
// Publishing again into the same folder recompresses only the files whose content changed and
// removes the .bz2 of files that are gone; the rest of the folder is left alone.
// Beside them the same streams lie under names of their bytes (objects/, ContentNames.h), small
// files' streams packed, which a cache may keep for ever; lists/ keeps the last lists, and the
// objects that none of them names any more are removed.
#include "Exception.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace publish {

struct Progress {
    std::int64_t filesDone = 0;
    std::int64_t filesTotal = 0;
    std::int64_t bytesDone = 0;   // bytes of the source files read
    std::int64_t bytesTotal = 0;
};

struct Options {
    std::filesystem::path source;
    std::filesystem::path out;
    // Globs over listed paths (UTF-8, "\" or "/" separators, case-insensitive). A glob without a
    // separator matches the file name in any folder; "*" stays within a folder, "**" crosses them.
    std::vector<std::string> critical;
    std::vector<std::string> once;
    // The updater's own executable inside `source` (UTF-8), listed as the self entry; empty for none.
    std::string self;
    // Timestamp of the files that this run adds or changes; unchanged files keep theirs. By default
    // a file's modification time in whole seconds since the epoch, raised above the newest
    // timestamp already published so that clients fetch it.
    std::optional<double> timestamp;
    // The publisher's private key (publish --new-key makes one); empty for an unsigned list. With a
    // key every entry also carries the SHA-256 of its content, and the signature of files.xml's
    // bytes is written beside it as files.xml.sig.
    std::filesystem::path signKey;
    // The release serial of this publication, which launchers holding the key never let go back.
    // By default the current time in seconds, or one more than the last release's when that is
    // higher; a serial given here must be higher than the last release's.
    std::optional<std::uint64_t> serial;
    // The game program's path as Pack-Smith stores it (UTF-8, "\" or "/"): the launcher keeps its
    // data.dat and serial.dat beside it, so those names are refused in that folder only; without
    // it they are refused in every folder.
    std::string gameExe;
    // Files of 8 MiB and more have their streams cut at content-defined chunks and indexed, so that
    // launchers fetch only the chunks they lack; false writes every stream as libbzip2 would.
    bool chunks = true;
    // Worker threads; 0 for one per processor.
    unsigned threads = 0;
    // Files of this many bytes and more have their blocks compressed on every thread, one file
    // after another; smaller ones go one file per thread.
    std::int64_t largeFile = 32 << 20;
    // Called after each file, from the worker threads but never two at once.
    std::function<void(const Progress&)> progress;
    // Work out what the release adds, changes and removes (every file is read for its digest)
    // and write nothing.
    bool dryRun = false;
    // Write the streams under the names of their bytes too (objects/, packs) and name them in the
    // list; false writes the path-named layout only and leaves objects/ and lists/ alone.
    bool objects = true;
    // Lists kept in lists/ for the objects they name: this one and the keep - 1 before it. At
    // least 2: the list before stays live on servers until the new release is switched on.
    int keep = 3;
    // A pack is closed once it holds this many bytes; 0 for objects::kPackBytes.
    std::int64_t packBytes = 0;
};

// Bytes in the update folder after a run, each file once however many names it has.
struct Storage {
    std::int64_t pathNamed = 0;       // the listed .bz2 and .bz2.idx
    std::int64_t objects = 0;         // objects/: objects and packs
    std::int64_t objectsLinked = 0;   // of `objects`, the bytes a path-named file holds too (hard links)
    std::int64_t folder = 0;          // the whole folder
    std::int64_t withoutObjects = 0;  // the folder but objects/ and lists/: the path-named layout alone
};

// What a run did, by listed path ("\" separators, UTF-8).
struct Report {
    std::vector<std::string> compressed;  // new or changed: .bz2 written
    std::vector<std::string> kept;        // unchanged: .bz2 of the last run reused
    std::vector<std::string> removed;     // gone from the source: unlisted, .bz2 deleted
    std::vector<std::string> added;       // of `compressed`: not listed before
    std::vector<std::string> changed;     // of `compressed`: listed before, another content or stream
    std::vector<std::string> warnings;    // globs that matched nothing, entries skipped
    std::uint64_t serial = 0;             // the release serial written into the list
    // The objects part, with Options::objects.
    std::int64_t objectBytesWritten = 0;  // bytes written under objects/ (packs, copies; a link costs none)
    std::int64_t packsWritten = 0;
    std::int64_t packsRetired = 0;        // packs whose live streams moved into new ones
    std::int64_t objectsRemoved = 0;      // files under objects/ that no kept list names
    std::int64_t objectBytesRemoved = 0;  // the bytes that freed (a name of a file still linked frees none)
    std::int64_t listsRemoved = 0;        // copies in lists/ that left the --keep window
    Storage storage;                      // measured after the run (not by a dry run)
};

// A release that launchers or Windows would refuse: names they cannot take (every one of them, a
// line each), a serial or a timestamp that does not rise above the last release's.
class Refused : public Exception {
public:
    using Exception::Exception;
};

// Publishes `options.source` into `options.out`. Raises Refused (above), or Exception (platform)
// with a message that names the file at fault: an unreadable file, a bad option, a key that
// cannot be used. Nothing is listed before every stream, index, object and pack of the new list is
// in place and on the disk; files.xml (after its signature) is replaced last, each of the two
// flushed before its move and its folder after, so that a power cut leaves one whole release.
Report Publish(const Options& options);

// "storage: 41.2 MB (1.28x the path-named files alone)", and the lines before it: the path-named
// streams, the objects and packs, what was written and removed.
std::string StorageLines(const Report& report);

// What a release adds, changes and removes, a line each ("added PATH", "changed PATH",
// "removed PATH", "/" separators as the server serves them), for a CDN purge script.
std::string ChangeLines(const Report& report);

// Why the launcher or Windows could not take this listed path ("\" separators, UTF-8);
// empty when it is fine.
std::string RefusalReason(std::string_view listedPath);
// Why the listed path would stand for one of the launcher's own files (data.dat, serial.dat,
// update.bat, the list, "*.new"); empty when it does not. `gameExe` as in Options.
std::string OwnFileReason(std::string_view listedPath, std::string_view gameExe);

// Whether `glob` (see Options) matches the listed path.
bool GlobMatches(std::string_view glob, std::string_view listedPath);

// A timestamp as files.xml carries it: the 16 upper-case hexadecimal digits of the double's bits.
std::string TimestampText(double timestamp);

// The batch script that publish copies beside the files.
std::string_view DownloadScript();

} // namespace publish
