// What publish asks of the disk, read back from a system-call trace of the executable: the list
// and its signature go in place only once every stream, index, pack and copy they name has been
// flushed, and the names of them too (their folders, or the whole file system after the last
// move), and their own folder is flushed after each of them. A power cut at any point then leaves
// the old list or a new one whose bytes are all on the disk. Linux only (strace).
#include "Helpers.h"
#include "PublishRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

// The calls the audit reads: opens, writes and flushes, moves.
// close too: a descriptor number that a pipe or an event takes again must not be the file's.
const char kTraced[] = "openat,close,write,fsync,fdatasync,syncfs,rename,renameat,renameat2";

// One system call as strace shows it, by the lines where it began and ended (the same line unless
// another thread's call came between).
struct Call {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string name;
    std::string arguments;  // the text between its parentheses
    long long result = -1;
};

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// The calls of `strace -f -o` output in the order they began. A call that another thread cut in
// two ("<unfinished ...>", "<... name resumed>") is joined again.
std::vector<Call> readTrace(const std::string& text) {
    std::vector<Call> calls;
    std::map<std::string, std::pair<std::size_t, std::string>> unfinished;  // by thread id
    std::istringstream lines(text);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string thread = line.substr(0, blank);
        std::string rest = line.substr(blank + 1);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        std::size_t start = number;
        if (rest.starts_with("<... ")) {
            const auto begun = unfinished.find(thread);
            const std::size_t resumed = rest.find(" resumed>");
            if (begun == unfinished.end() || resumed == std::string::npos) continue;
            start = begun->second.first;
            rest = begun->second.second + rest.substr(resumed + 9);
            unfinished.erase(begun);
        } else if (const std::size_t cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[thread] = {number, rest.substr(0, cut)};
            continue;
        }
        const std::size_t open = rest.find('(');
        // The result follows the last " = " (a written string may hold that text too, but before
        // it), after the closing parenthesis and the blanks that align it.
        const std::size_t equals = rest.rfind(" = ");
        if (open == std::string::npos || equals == std::string::npos || equals < open) continue;  // signals, exits
        const std::size_t close = rest.find_last_not_of(' ', equals);
        if (close == std::string::npos || rest[close] != ')' || close < open) continue;
        Call call;
        call.start = start;
        call.end = number;
        call.name = rest.substr(0, open);
        call.arguments = rest.substr(open + 1, close - open - 1);
        call.result = std::strtoll(rest.c_str() + equals + 3, nullptr, 10);
        calls.push_back(call);
    }
    std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
    return calls;
}

// The quoted strings among a call's arguments (paths here; written bytes too, cut short).
std::vector<std::string> quoted(const std::string& arguments) {
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != '"') continue;
        std::string text;
        for (++i; i < arguments.size() && arguments[i] != '"'; ++i) {
            if (arguments[i] == '\\' && i + 1 < arguments.size()) ++i;
            text += arguments[i];
        }
        strings.push_back(text);
    }
    return strings;
}

long long leadingNumber(const std::string& arguments) {
    return std::strtoll(arguments.c_str(), nullptr, 10);
}

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The files and folders of a trace, replayed: each file from its creation on, through its moves.
class Replay {
public:
    struct File {
        std::string name;  // now
        std::size_t created = 0;
        std::optional<std::size_t> lastWrite;
        std::vector<Span> flushes;
    };
    struct Move {
        Span span;
        std::string from, to;
        std::size_t file = 0;
    };
    struct WholeFlush {
        Span span;
        std::string folder;
    };

    explicit Replay(const std::vector<Call>& calls) {
        for (const Call& call : calls) {
            if (call.result < 0) continue;
            if (call.name == "openat") opened(call);
            else if (call.name == "close") {
                const long long fd = leadingNumber(call.arguments);
                fileFds_.erase(fd);
                folderFds_.erase(fd);
            } else if (call.name == "write" && call.result > 0) {
                const long long fd = leadingNumber(call.arguments);
                if (const std::size_t* file = fileOf(fd)) files_[*file].lastWrite = call.end;
                else if (fd == 1 && !firstOutput_) firstOutput_ = call.start;
            } else if (call.name == "fsync" || call.name == "fdatasync") {
                const long long fd = leadingNumber(call.arguments);
                if (const std::size_t* file = fileOf(fd)) files_[*file].flushes.push_back({call.start, call.end});
                else if (folderFds_.count(fd)) folderFlushes_[folderFds_[fd]].push_back({call.start, call.end});
            } else if (call.name == "syncfs") {
                const long long fd = leadingNumber(call.arguments);
                if (folderFds_.count(fd)) wholeFlushes_.push_back({{call.start, call.end}, folderFds_[fd]});
            } else if (call.name.starts_with("rename")) {
                moved(call);
            }
        }
    }

    const std::vector<File>& Files() const { return files_; }
    const std::vector<Move>& Moves() const { return moves_; }
    const std::vector<WholeFlush>& WholeFlushes() const { return wholeFlushes_; }
    std::vector<Span> FolderFlushes(const std::string& folder) const {
        const auto found = folderFlushes_.find(folder);
        return found == folderFlushes_.end() ? std::vector<Span>{} : found->second;
    }
    // The name the file had when it was created.
    const std::string& FirstName(std::size_t file) const { return firstNames_[file]; }
    // Where the program began to write to its standard output.
    std::optional<std::size_t> FirstOutput() const { return firstOutput_; }

private:
    static std::string normal(const std::string& path) {
        std::string text = fs::path(path).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    }

    // A path of a call, as the process meant it: relative to the folder `at` ("AT_FDCWD" or a
    // descriptor of a folder).
    std::string resolve(const std::string& at, const std::string& path) const {
        if (!path.empty() && path[0] == '/') return normal(path);
        const long long fd = std::strtoll(at.c_str(), nullptr, 10);
        const auto folder = folderFds_.find(fd);
        if (at != "AT_FDCWD" && folder != folderFds_.end()) return normal(folder->second + "/" + path);
        return normal((fs::current_path() / path).string());
    }

    const std::size_t* fileOf(long long fd) const {
        const auto found = fileFds_.find(fd);
        return found == fileFds_.end() ? nullptr : &found->second;
    }

    void opened(const Call& call) {
        const std::vector<std::string> strings = quoted(call.arguments);
        if (strings.empty()) return;
        const std::string path = resolve(call.arguments.substr(0, call.arguments.find(',')), strings[0]);
        const std::string flags = call.arguments.substr(call.arguments.rfind('"') + 1);
        const long long fd = call.result;
        fileFds_.erase(fd);
        folderFds_.erase(fd);
        if (flags.find("O_DIRECTORY") != std::string::npos) {
            folderFds_[fd] = path;
            return;
        }
        const auto named = names_.find(path);
        const bool fresh = flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
        if (named != names_.end() && !fresh) {
            fileFds_[fd] = named->second;
            return;
        }
        files_.push_back({path, call.end, std::nullopt, {}});
        firstNames_.push_back(path);
        names_[path] = files_.size() - 1;
        fileFds_[fd] = files_.size() - 1;
    }

    void moved(const Call& call) {
        // rename("from", "to"); renameat(at, "from", at, "to"); renameat2(..., flags)
        const std::vector<std::string> strings = quoted(call.arguments);
        if (strings.size() < 2) return;
        std::string fromAt = "AT_FDCWD", toAt = "AT_FDCWD";
        if (call.name != "rename") {
            fromAt = call.arguments.substr(0, call.arguments.find(','));
            const std::size_t afterFrom = call.arguments.find('"', call.arguments.find('"') + 1) + 1;
            std::string tail = call.arguments.substr(afterFrom);
            tail.erase(0, tail.find_first_not_of(", "));
            toAt = tail.substr(0, tail.find(','));
        }
        const std::string from = resolve(fromAt, strings[0]);
        const std::string to = resolve(toAt, strings[1]);
        const auto named = names_.find(from);
        if (named == names_.end()) return;
        const std::size_t file = named->second;
        names_.erase(named);
        names_[to] = file;
        files_[file].name = to;
        moves_.push_back({{call.start, call.end}, from, to, file});
    }

    std::vector<File> files_;
    std::vector<std::string> firstNames_;
    std::map<std::string, std::size_t> names_;
    std::map<long long, std::size_t> fileFds_;
    std::map<long long, std::string> folderFds_;
    std::map<std::string, std::vector<Span>> folderFlushes_;
    std::vector<WholeFlush> wholeFlushes_;
    std::vector<Move> moves_;
    std::optional<std::size_t> firstOutput_;
};

bool inside(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder + "/");
}

bool flushedWithin(const std::vector<Span>& flushes, std::size_t after, std::size_t before) {
    return std::any_of(flushes.begin(), flushes.end(), [&](const Span& f) { return f.start > after && f.end < before; });
}

// `straceOptions` may make the system refuse calls.
Replay tracePublish(const std::string& strace, const std::string& arguments, const fs::path& traceFile, std::string* output,
                    const std::string& straceOptions = "") {
    // LeakSanitizer cannot work under ptrace: a sanitized build keeps its other checks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    const std::string wrapper = "\"" + strace + "\" -f -E ASAN_OPTIONS=" + noLeakCheck + " -e trace=" + kTraced + straceOptions + " -o \"" +
                                traceFile.string() + "\"";
    const int code = runPublish(arguments, output, wrapper);
    EXPECT_EQ(code, 0) << arguments << "\n" << *output;
    return Replay(readTrace(ReadFile(traceFile)));
}

// What the trace breaks of publish's promise, a line each; empty when it keeps it. `out` as the
// trace names it (absolute, normal). The list is a signed one.
std::vector<std::string> audit(const Replay& trace, const std::string& out) {
    std::vector<std::string> faults;
    const std::string list = out + "/files.xml";
    const std::string signature = out + "/files.xml.sig";
    const auto isListFile = [&](const std::string& name) {
        return name == list || name == signature || name == list + ".tmp" || name == signature + ".tmp";
    };
    // A flush of the whole output's file system between `after` and `before` (the output has no
    // links to other disks here).
    const auto wholeFlushedWithin = [&](std::size_t after, std::size_t before) {
        return std::any_of(trace.WholeFlushes().begin(), trace.WholeFlushes().end(), [&](const Replay::WholeFlush& whole) {
            return inside(whole.folder, out) && whole.span.start > after && whole.span.end < before;
        });
    };
    // A file's bytes are on the disk by `before` when a flush of it, or of the whole file system,
    // began after its last write and ended before.
    const auto durableBy = [&](const Replay::File& file, std::size_t before) {
        if (!file.lastWrite) return true;
        return flushedWithin(file.flushes, *file.lastWrite, before) || wholeFlushedWithin(*file.lastWrite, before);
    };
    const auto shown = [&](const std::string& path) { return path.substr(std::min(path.size(), out.size() + 1)); };
    const auto folderFlushedWithin = [&](const std::string& folder, std::size_t after, std::size_t before) {
        return flushedWithin(trace.FolderFlushes(folder), after, before);
    };

    const Replay::Move* listMove = nullptr;
    const Replay::Move* signatureMove = nullptr;
    for (const Replay::Move& move : trace.Moves()) {
        if (move.to == list) listMove = &move;
        if (move.to == signature) signatureMove = &move;
    }
    if (!listMove) return {"files.xml was never moved into place"};
    if (!signatureMove) return {"files.xml.sig was never moved into place"};

    // The signature first, so that files.xml stays the last file to change.
    if (signatureMove->span.end > listMove->span.start) faults.push_back("files.xml.sig was moved into place after files.xml");
    for (const Replay::Move* placed : {signatureMove, listMove}) {
        const std::string what = fs::path(placed->to).filename().string();
        const Replay::File& itself = trace.Files()[placed->file];
        if (!itself.lastWrite || !durableBy(itself, placed->span.start))
            faults.push_back(what + " was moved into place before its own bytes were flushed");
        for (std::size_t i = 0; i < trace.Files().size(); ++i) {
            const Replay::File& file = trace.Files()[i];
            if (!inside(trace.FirstName(i), out) || isListFile(trace.FirstName(i))) continue;
            if (!durableBy(file, placed->span.start))
                faults.push_back(what + " was moved into place before " + shown(file.name) + " was flushed");
        }
        // The names of what it lists: each folder that got one flushed after it and before the list,
        // or the whole file system (syncfs commits the journal, names and all).
        for (const Replay::Move& move : trace.Moves()) {
            if (move.span.end > placed->span.start || isListFile(move.to) || !inside(move.to, out)) continue;
            const std::string folder = fs::path(move.to).parent_path().string();
            if (!folderFlushedWithin(folder, move.span.end, placed->span.start) &&
                !wholeFlushedWithin(move.span.end, placed->span.start))
                faults.push_back(what + " was moved into place before the folder of " + shown(move.to) + " was flushed");
        }
        const bool first = placed == signatureMove;
        if (!folderFlushedWithin(out, placed->span.end, first ? listMove->span.start : SIZE_MAX))
            faults.push_back("the folder was not flushed after " + what + " was moved into place" +
                             (first ? " and before files.xml was" : ""));
    }
    return faults;
}

// Bytes that bzip2 shrinks but must work on: words drawn at random.
std::string Words(std::size_t count, unsigned seed) {
    static const char* const words[] = {"arrow ", "shield ", "castle ", "dragon ", "potion ", "quest ", "realm ", "forge "};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < count) text += words[random() % 8];
    text.resize(count);
    return text;
}

// A trace as strace writes it, one thread: `calls` and then the signature and the list written
// beside, flushed, moved into /srv/out and the folder flushed after each.
Replay syntheticTrace(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& call : calls) text += "7 " + call + "\n";
    for (const std::string name : {"files.xml.sig", "files.xml"})
        text += "7 openat(AT_FDCWD, \"/srv/out/" + name + ".tmp\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 5\n"
                "7 write(5, \"list\", 4) = 4\n"
                "7 fsync(5) = 0\n"
                "7 rename(\"/srv/out/" + name + ".tmp\", \"/srv/out/" + name + "\") = 0\n"
                "7 openat(AT_FDCWD, \"/srv/out\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6\n"
                "7 fsync(6) = 0\n";
    return Replay(readTrace(text));
}

// The audit itself, on traces made up for it: each way of making a stream's bytes and its name
// durable before the list, and each way of missing one.
TEST(PublishDurability, AuditTellsEachWayOfLosingAStreamOrItsName) {
    using Calls = std::vector<std::string>;
    const Calls written = {R"(openat(AT_FDCWD, "/srv/out/data/a.bz2.tmp", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3)", R"(write(3, "BZh9", 4) = 4)"};
    const Calls flushed = {"fsync(3) = 0"};
    const Calls moved = {R"(rename("/srv/out/data/a.bz2.tmp", "/srv/out/data/a.bz2") = 0)"};
    const Calls folderFlushed = {R"(openat(AT_FDCWD, "/srv/out/data", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 4)", "fsync(4) = 0"};
    const Calls wholeFlushed = {R"(openat(AT_FDCWD, "/srv/out", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 4)", "syncfs(4) = 0"};
    const Calls otherDiskFlushed = {R"(openat(AT_FDCWD, "/srv/other", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 4)", "syncfs(4) = 0"};
    const Calls wholeFlushFailed = {wholeFlushed[0], "syncfs(4) = -1 EIO (Input/output error)"};
    const std::vector<std::string> nameLost = {"files.xml.sig was moved into place before the folder of data/a.bz2 was flushed",
                                               "files.xml was moved into place before the folder of data/a.bz2 was flushed"};
    const std::vector<std::string> bytesLost = {"files.xml.sig was moved into place before data/a.bz2 was flushed",
                                                "files.xml was moved into place before data/a.bz2 was flushed"};
    const auto then = [](std::initializer_list<Calls> parts) {
        Calls calls;
        for (const Calls& part : parts) calls.insert(calls.end(), part.begin(), part.end());
        return calls;
    };
    const struct {
        const char* what;
        Calls calls;
        std::vector<std::string> faults;
    } cases[] = {
        {"the file flushed, moved, its folder flushed", then({written, flushed, moved, folderFlushed}), {}},
        {"moved, then the whole file system flushed", then({written, moved, wholeFlushed}), {}},
        {"the whole file system flushed, then moved", then({written, wholeFlushed, moved}), nameLost},
        {"the file flushed and moved, its folder never", then({written, flushed, moved}), nameLost},
        {"moved, then another disk flushed", then({written, flushed, moved, otherDiskFlushed}), nameLost},
        {"moved, then a flush of the file system that failed", then({written, flushed, moved, wholeFlushFailed}), nameLost},
        {"moved and its folder flushed, its bytes never", then({written, moved, folderFlushed}), bytesLost},
    };
    for (const auto& c : cases) EXPECT_EQ(audit(syntheticTrace(c.calls), "/srv/out"), c.faults) << c.what;
}

struct Release {
    const char* what;
    std::function<void(const TempFolder& source)> change;
    std::vector<std::string> written;  // endings of the file names that the release must write
};

// A first release and the next one over it, each published under strace and audited; with
// `syncfsRefused` the system refuses every flush of a whole file system, as some network and
// FUSE ones do.
void publishReleasesAndAudit(const std::string& strace, bool syncfsRefused) {
    TempFolder source("durable_source"), out("durable_out"), work("durable_work");
    const std::string key = (work / "key.pem").string();
    std::string output;
    ASSERT_EQ(runPublish("--new-key \"" + key + "\"", &output), 0) << output;

    const std::vector<Release> releases = {
        {"a first release: streams, a chunk index, packs, the copy of the list",
         [](const TempFolder& s) {
             WriteFile(s / "Game.exe", RandomBytes(40000, 1));
             WriteFile(s / "data/maps/first.map", Words(70000, 2));
             WriteFile(s / "data/sounds/hit.wav", RandomBytes(3000, 3));
             WriteFile(s / "data/readme.txt", "read me\n");
             // Above the size that gets its stream cut at chunks and indexed.
             WriteFile(s / "data/world.pak", Words((8 << 20) + 4096, 4));
         },
         {".bz2.tmp", ".bz2.idx.tmp", ".pack.tmp", ".xml.tmp"}},
        {"the next release over it: a changed file, a new one in a new folder, a new pack",
         [](const TempFolder& s) {
             WriteFile(s / "data/maps/first.map", Words(70000, 5));
             WriteFile(s / "data/new folder/second.map", Words(20000, 6));
         },
         {".bz2.tmp", ".pack.tmp", ".xml.tmp"}},
    };
    std::uint64_t serial = 100;
    for (const Release& release : releases) {
        release.change(source);
        output.clear();
        const Replay trace = tracePublish(strace,
                                          "\"" + source.path().string() + "\" \"" + out.path().string() + "\" --sign-key \"" + key +
                                              "\" --serial " + std::to_string(++serial) + " --quiet",
                                          work / "trace", &output, syncfsRefused ? " -e inject=syncfs:error=EINVAL" : "");
        if (::testing::Test::HasFailure()) return;
        if (syncfsRefused) {
            EXPECT_NE(ReadFile(work / "trace").find("(INJECTED)"), std::string::npos) << release.what << ": no flush of the file system was refused";
        }
        const std::string outName = fs::absolute(out.path()).lexically_normal().string();
        // The audit holds only if the trace saw the writes it audits.
        for (const std::string& ending : release.written) {
            bool seen = false;
            for (std::size_t i = 0; i < trace.Files().size(); ++i)
                seen = seen || (inside(trace.FirstName(i), outName) && trace.FirstName(i).ends_with(ending) && trace.Files()[i].lastWrite);
            EXPECT_TRUE(seen) << release.what << ": the trace shows no file written under a name ending in " << ending;
        }
        std::string faults;
        for (const std::string& fault : audit(trace, outName)) faults += "\n  " + fault;
        EXPECT_TRUE(faults.empty()) << release.what << ":" << faults;
    }
}

TEST(PublishDurability, ListGoesInPlaceOnlyAfterEverythingItNamesIsOnTheDisk) {
    const std::optional<std::string> strace = onPath("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the system calls of publish cannot be traced";
    publishReleasesAndAudit(*strace, false);
}

// Each file is flushed then, and each folder that got a name.
TEST(PublishDurability, ListGoesInPlaceOnlyAfterEverythingItNamesIsOnTheDiskWhereTheFileSystemCannotBeFlushedWhole) {
    const std::optional<std::string> strace = onPath("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the system calls of publish cannot be traced";
    publishReleasesAndAudit(*strace, true);
}

// The operator puts the printed public key into launchers: by then the private one, and the
// names of it and of the folders made for it, are on the disk.
TEST(PublishDurability, NewKeyIsOnTheDiskBeforeItsPublicHalfIsPrinted) {
    const std::optional<std::string> strace = onPath("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the system calls of publish cannot be traced";
    TempFolder work("durable_key");
    const fs::path base = fs::absolute(work.path()).lexically_normal();
    const fs::path key = base / "keys" / "velkarion" / "k.pem";
    std::string output;
    const Replay trace = tracePublish(*strace, "--new-key \"" + key.string() + "\"", work / "trace", &output);
    if (HasFailure()) return;
    ASSERT_TRUE(trace.FirstOutput()) << "the public key was not printed:\n" << output;
    const std::size_t printed = *trace.FirstOutput();

    const Replay::File* written = nullptr;
    for (const Replay::File& file : trace.Files())
        if (file.name == key.string()) written = &file;
    ASSERT_TRUE(written && written->lastWrite) << "the trace shows no write of the key file";
    EXPECT_TRUE(flushedWithin(written->flushes, *written->lastWrite, printed)) << "the key's bytes were not flushed before it was printed";
    // The key's folder for its name; the two folders above for the names of the folders made.
    for (const fs::path& folder : {key.parent_path(), key.parent_path().parent_path(), base})
        EXPECT_TRUE(flushedWithin(trace.FolderFlushes(folder.string()), written->created, printed))
            << folder << " was not flushed after the key was made and before it was printed";
}

} // namespace
