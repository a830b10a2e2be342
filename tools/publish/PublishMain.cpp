// publish SOURCE_DIR OUT_DIR [--critical GLOB]... [--once GLOB]... [--self PATH] [--game-exe PATH] [--timestamp VALUE]
//         [--serial N] [--sign-key FILE] [--dry-run] [--changes FILE] [--keep N] [--no-objects]
// publish --verify OUT_DIR [--public-key KEY]...
// publish --new-key FILE
#include "Exception.h"
#include "Publish.h"
#include "Signing.h"
#include "System.h"
#include "ToolExit.h"
#include "Verify.h"

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Command line of the publishing tool: it turns the arguments into options, runs one of three jobs
// (make a key, verify a published folder, publish a release) and maps the outcome to an exit code.
// Arguments are read first, and --help and --new-key act and return while they are being read. The
// choice between verifying and publishing is made after the loop, once the combination of options
// can be checked. Both jobs report through a ProgressLine on the error output, which has to be
// ended before other messages are printed. Results go to the standard output, failures and
// warnings to the error output, so a script can separate them.
const char kUsage[] =
    "usage: publish SOURCE_DIR OUT_DIR [--critical GLOB]... [--once GLOB]... [--self PATH] [--game-exe PATH]\n"
    "                                  [--timestamp VALUE] [--serial N] [--sign-key FILE] [--threads N] [--no-chunks]\n"
    "                                  [--dry-run] [--changes FILE] [--keep N] [--no-objects] [--quiet]\n"
    "       publish --verify OUT_DIR [--public-key KEY]... [--threads N] [--quiet]\n"
    "       publish --new-key FILE\n"
    "\n"
    "Writes OUT_DIR/files.xml, one .bz2 per file of SOURCE_DIR and download.php. Run it again on the\n"
    "same OUT_DIR for the next release: only changed files are compressed again.\n"
    "Beside them it writes the same streams under names of their bytes, which a cache may keep for\n"
    "ever: objects/XX/SHA256.bz2 (and .idx) for the launcher and files of more than 9 MiB, hard links\n"
    "of their .bz2, and objects/XX/SHA256.pack, small files' streams back to back, which the list\n"
    "names with the attributes object, pack and offset. lists/SERIAL.xml keeps a copy of each list.\n"
    "\n"
    "  --keep N          keep the objects that this list and the N-1 lists before it name, and those\n"
    "                    lists' copies; remove the other objects and copies (default 3; at least 2,\n"
    "                    as the list before stays live on servers until the switch)\n"
    "  --no-objects      write the path-named layout only: no objects, no list attributes; objects/\n"
    "                    and lists/ are left as they are\n"
    "\n"
    "  --dry-run         print what the release would add, change and remove, and write nothing\n"
    "  --changes FILE    write what the release adds, changes and removes into FILE, a line each:\n"
    "                    \"added PATH\", \"changed PATH\" or \"removed PATH\" (PATH with \"/\" as the\n"
    "                    server serves it: its .bz2 and .bz2.idx, and files.xml and files.xml.sig,\n"
    "                    are what a CDN must purge)\n"
    "  --verify OUT_DIR  check a published folder as launchers take it: the list (and with\n"
    "                    --public-key its signature), download.php, and every entry's .bz2 present,\n"
    "                    one whole stream of the listed size that unpacks to the listed length and\n"
    "                    digests, and its chunk index; the objects and packs it names present, each\n"
    "                    the bytes of its name, holding the entry's stream\n"
    "  --public-key KEY  the publisher's public key for --verify (give it twice while moving to a\n"
    "                    new key)\n"
    "\n"
    "  --critical GLOB   files the launcher verifies by digest on every start\n"
    "  --once GLOB       files the launcher fetches only when they are missing (settings, saves)\n"
    "  --self PATH       the launcher's own executable inside SOURCE_DIR, for its self-update\n"
    "  --game-exe PATH   the game program as given to Pack-Smith: the launcher's data.dat,\n"
    "                    serial.dat and data.dat.chunks lie beside it, so only that folder may not\n"
    "                    hold such names\n"
    "                    (default: no folder may)\n"
    "  --timestamp VALUE seconds since 1970 for the new and changed files of this release\n"
    "                    (default: their modification time)\n"
    "  --serial N        the release serial, higher than the last release's (default: the time in\n"
    "                    seconds, or one more than the last serial when that is higher)\n"
    "  --sign-key FILE   sign the list with the private key in FILE (files.xml.sig beside it); every\n"
    "                    entry then carries a SHA-256 too\n"
    "  --new-key FILE    make a new private key in FILE (readable by you only; keep it off the web\n"
    "                    server) and print its public key for Pack-Smith --public-key\n"
    "  --threads N       compress on N threads (default: one per processor it may run on)\n"
    "  --no-chunks       cut no file at chunks: launchers then fetch a changed large file whole\n"
    "                    (by default files of 8 MiB and more get a chunk index, FILE.bz2.idx)\n"
    "  --quiet           no progress\n"
    "\n"
    "Names the launcher keeps for itself are refused: data.dat, serial.dat and data.dat.chunks\n"
    "(beside the game program), update.bat, files.xml and files.xml.sig at the top, and any name ending in .new.\n"
    "\n"
    "A GLOB without \\ or / matches file names in every folder (*.dll); with one it matches the\n"
    "whole path (system/*.exe, data/**). Case is ignored.\n"
    "\n"
    "Exit codes:\n"
    "  0  published (or, with --dry-run, nothing to refuse; with --verify, the folder is sound)\n"
    "  1  failed: a file could not be read or written; with --verify, a stream, object or pack is\n"
    "     missing, cut or does not match the list\n"
    "  2  bad arguments\n"
    "  3  refused: names that launchers or Windows cannot take (all are listed), a serial or a\n"
    "     timestamp not above the last release's; with --verify, a signature that is not the\n"
    "     publisher's\n"
    "Every failure is told on the error output, a line each.\n";

// Arguments as UTF-8 on both systems (Windows hands them over in UTF-16).
std::vector<std::string> utf8Arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Starts at 1 to leave out the program's own name, as the loop for the other systems does, so
    // both give the same list.
    for (int i = 1; i < count; ++i) {
        // With a length of -1 the call counts the terminating zero too, so the text is one byte
        // shorter than size. For "ä" size is 3 and the string gets 2 bytes. A failed conversion
        // gives 0 and ends up as an empty argument rather than a string of a huge length.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        // Writes size bytes, one more than text.size(); the last is the zero that lands on the
        // string's own terminator.
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        arguments.push_back(text);
    }
    // CommandLineToArgvW hands back a single block holding the pointers and the strings, so one
    // LocalFree releases it, and only after the last argument has been copied out.
    LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
#endif
    return arguments;
}

fs::path pathFromUtf8(const std::string& text) {
    // The char8_t string tells fs::path that the bytes are UTF-8. Built from a plain std::string,
    // the path would be read in the ANSI code page on Windows and names outside it would come out
    // wrong.
    return fs::path(std::u8string(text.begin(), text.end()));
}

void printUtf8(std::FILE* stream, const std::string& text) {
    // Written by length and not as a format string, so a "%" in a path or message is printed as it
    // stands.
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// Progress on long runs: nothing in the first second, then a line that is rewritten on a
// terminal (a few times a second) or printed anew every few seconds into a log.
class ProgressLine {
public:
    // last_ is set from start_, which works because start_ is declared before it: members are
    // initialised in the order of their declaration, not in the order of this list.
    ProgressLine() : terminal_(isTerminal(stderr)), start_(Clock::now()), last_(start_) {}

    // Takes no lock and changes last_ and shown_, so calls must not overlap; Options::progress
    // promises that for publishing. Cheap enough to be called after each file, since most calls on
    // a quick run return before printing.
    void Show(const publish::Progress& progress) {
        const auto now = Clock::now();
        const auto interval = terminal_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
        const bool done = progress.filesDone == progress.filesTotal;
        // The finishing call skips the interval, so that the last line shown carries the full
        // count, but not the first second. As last_ begins at the start, a log gets its first line
        // after 5 seconds, a terminal after 1.
        if (now - start_ < std::chrono::seconds(1) || (now - last_ < interval && !done)) return;
        // A run that finishes before any line was due stays silent: one of 3 seconds into a log
        // prints no progress at all.
        if (done && !shown_) return;
        last_ = now;
        shown_ = true;
        // On a terminal "\r" returns to the start of the line and the three trailing blanks wipe
        // what a slightly longer text left behind. In a log each report is a line of its own.
        std::fprintf(stderr, "%s%lld of %lld files, %.1f of %.1f MB%s", terminal_ ? "\r" : "",
                     static_cast<long long>(progress.filesDone), static_cast<long long>(progress.filesTotal),
                     static_cast<double>(progress.bytesDone) / 1e6, static_cast<double>(progress.bytesTotal) / 1e6,
                     terminal_ ? "   " : "\n");
        std::fflush(stderr);
    }
    void End() {
        // A terminal line is left without a newline so that it can be rewritten; this moves off
        // it, or the next message would be appended to the progress text. Nothing is printed when
        // no line was shown or when the lines already ended themselves.
        if (shown_ && terminal_) std::fputc('\n', stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    bool terminal_;
    // Whether a line has been printed; decides both if the final count is worth showing and if End
    // has a line to close.
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

// Returns the exit code so that a caller can report and leave in one statement. The usage goes to
// the error output here, while --help prints the same text to the standard output and exits with
// 0.
int usageError(const std::string& message) {
    printUtf8(stderr, "publish: " + message + "\n\n");
    std::fputs(kUsage, stderr);
    return kExitBadArguments;
}

// Each line of a message as a line of its own, under the tool's name.
void printFailure(const std::string& message) {
    std::size_t at = 0;
    // The bound is inclusive so that an empty message still prints one line. For "a\nb" (size 3)
    // the first round prints "a" and moves to 2, the second finds no newline, takes the end at 3,
    // prints "b" and moves to 4, which ends the loop.
    while (at <= message.size()) {
        const std::size_t end = std::min(message.find('\n', at), message.size());
        printUtf8(stderr, "publish: " + message.substr(at, end - at) + "\n");
        at = end + 1;
    }
}

// Runs publish::Verify and turns its report into messages and an exit code. An exception means the
// check itself could not be carried out and gives kExitFailed; problems found in the folder come
// back in the report. `label` is the folder as the user typed it, used for messages only.
int verify(const fs::path& folder, const std::string& label, const std::string& publicKeys, unsigned threads, bool quiet) {
    publish::VerifyOptions options;
    options.folder = folder;
    options.publicKeys = publicKeys;
    options.threads = threads;
    ProgressLine line;
    // The lambda refers to `line`, which outlives the Verify call. Verify counts entries only, so
    // the byte fields are passed as 0.
    if (!quiet) options.progress = [&](std::int64_t done, std::int64_t total) { line.Show({done, total, 0, 0}); };
    publish::VerifyReport report;
    try {
        report = publish::Verify(options);
    } catch (const std::exception& error) {
        line.End();
        printFailure(error.what());
        return kExitFailed;
    }
    line.End();
    // Notes are printed but do not affect the result; only the problems below make the folder
    // fail.
    for (const std::string& note : report.notes) printUtf8(stderr, "publish: note: " + note + "\n");
    for (const std::string& problem : report.problems) printUtf8(stderr, "publish: " + label + ": " + problem + "\n");
    if (!report.problems.empty()) {
        printUtf8(stderr, "publish: " + label + " is not ready: " + std::to_string(report.problems.size()) + " problem" +
                              (report.problems.size() == 1 ? "" : "s") + "\n");
        // The refused flag picks exit code 3 over 1, so that a script can tell a signature that is
        // not the publisher's from a damaged folder.
        return report.refused ? kExitRefused : kExitFailed;
    }
    printUtf8(stdout, "Verified " + label + ": " + std::to_string(report.entries) + " files, every stream whole and as listed" +
                          (report.objects > 0 ? ", " + std::to_string(report.objects) + " objects and packs as their names say" : "") +
                          (publicKeys.empty() ? "" : ", the list signed by the publisher") + ".\n");
    return kExitDone;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = utf8Arguments(argc, argv);
    publish::Options options;
    std::vector<std::string> positional;
    bool quiet = false;
    // Needed beside options.keep because "--keep 3" equals the default, and --verify has to refuse
    // the option even then.
    bool keepGiven = false;
    // An empty string stands for "not given" in all three, which is why the options that fill them
    // refuse an empty value.
    std::string verifyFolder, publicKeys, changesFile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto value = [&]() -> const std::string* {
            // Moves i on to the value, so the loop does not see it as an argument of its own. The
            // value is taken whatever it looks like, even with a leading "--". Null when the
            // option was the last argument.
            return i + 1 < arguments.size() ? &arguments[++i] : nullptr;
        };
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (argument == "--quiet") {
            quiet = true;
        } else if (argument == "--no-chunks") {
            options.chunks = false;
        } else if (argument == "--dry-run") {
            options.dryRun = true;
        } else if (argument == "--no-objects") {
            options.objects = false;
        } else if (argument == "--verify" || argument == "--public-key" || argument == "--changes") {
            const std::string* text = value();
            if (!text || text->empty()) return usageError(argument + " needs a value");
            if (argument == "--verify") verifyFolder = *text;
            else if (argument == "--changes") changesFile = *text;
            else publicKeys += (publicKeys.empty() ? "" : " ") + *text;
        } else if (argument == "--new-key") {
            const std::string* file = value();
            if (!file || file->empty()) return usageError("--new-key needs a file");
            // The option and its file are the two arguments, so any further one is refused, before
            // a key is made.
            if (arguments.size() != 2) return usageError("--new-key stands alone");
            try {
                printUtf8(stdout, publish::NewKey(pathFromUtf8(*file)) + "\n");
                return 0;
            } catch (const std::exception& error) {
                printFailure(error.what());
                return kExitFailed;
            }
        } else if (argument == "--critical" || argument == "--once" || argument == "--self" || argument == "--timestamp" ||
                   argument == "--threads" || argument == "--sign-key" || argument == "--serial" || argument == "--game-exe" ||
                   argument == "--keep") {
            const std::string* text = value();
            if (!text || text->empty()) return usageError(argument + " needs a value");
            if (argument == "--critical") options.critical.push_back(*text);
            else if (argument == "--once") options.once.push_back(*text);
            else if (argument == "--sign-key") options.signKey = pathFromUtf8(*text);
            else if (argument == "--game-exe") options.gameExe = *text;
            else if (argument == "--serial") {
                char* end = nullptr;
                // strtoull sets errno on overflow but does not clear it on success, so an earlier
                // error would otherwise count against a good number.
                errno = 0;
                const unsigned long long serial = std::strtoull(text->c_str(), &end, 10);
                // The first character must be a digit because strtoull skips blanks and accepts a
                // sign: "-1" would come back as the largest 64-bit number, a serial that no later
                // release could exceed. The end pointer catches trailing text such as "12x", errno
                // a number too large for 64 bits.
                if (*end != '\0' || errno != 0 || (*text)[0] < '0' || (*text)[0] > '9' || serial == 0)
                    return usageError("--serial wants a whole number above 0, not \"" + *text + "\"");
                options.serial = serial;
            }
            else if (argument == "--self") {
                if (!options.self.empty()) return usageError("--self may be given once");
                options.self = *text;
            } else if (argument == "--keep") {
                char* end = nullptr;
                const long keep = std::strtol(text->c_str(), &end, 10);
                // No errno is needed here: strtol clamps a number that is too large to the limits
                // of long, which the range rejects. Text without a number leaves end at its first
                // character, so the first test catches it. The upper bound also makes the cast to
                // int lossless.
                if (*end != '\0' || keep < 2 || keep > 1000000)
                    return usageError("--keep wants a count of lists of 2 or more, not \"" + *text +
                                      "\": the list before the new one stays live on servers until the switch");
                options.keep = static_cast<int>(keep);
                keepGiven = true;
            } else if (argument == "--timestamp") {
                char* end = nullptr;
                const double stamp = std::strtod(text->c_str(), &end);
                // strtod reads "inf" and "nan" as numbers, so they are turned away separately;
                // fractions and exponents such as 1.5e9 pass.
                if (*end != '\0' || !std::isfinite(stamp)) return usageError("--timestamp wants a number of seconds, not \"" + *text + "\"");
                options.timestamp = stamp;
            } else {
                char* end = nullptr;
                const long threads = std::strtol(text->c_str(), &end, 10);
                if (*end != '\0' || threads < 1 || threads > 1024) return usageError("--threads wants a count from 1 to 1024");
                options.threads = static_cast<unsigned>(threads);
            }
        } else if (argument.starts_with("--")) {
            return usageError("unknown option " + argument);
        } else {
            // Only arguments that begin with two dashes count as options, so a mistyped "-x" lands
            // here and is told through the count of folders below.
            positional.push_back(argument);
        }
    }
    // A console program: the launcher's list reader tells its findings here, not in a window.
    sys::SetConsoleMessageBoxes(true);
    if (!verifyFolder.empty()) {
        // Options that only make sense when writing a release are refused instead of ignored, so
        // that nobody takes a check for a publication.
        if (!positional.empty() || options.dryRun || !changesFile.empty() || !options.objects || keepGiven)
            return usageError("--verify takes a folder and --public-key, --threads and --quiet only");
        if (!fs::is_directory(pathFromUtf8(verifyFolder))) return usageError("no folder " + verifyFolder);
        return verify(pathFromUtf8(verifyFolder), verifyFolder, publicKeys, options.threads, quiet);
    }
    if (!publicKeys.empty()) return usageError("--public-key goes with --verify");
    if (positional.size() != 2) return usageError("give SOURCE_DIR and OUT_DIR");
    options.source = pathFromUtf8(positional[0]);
    options.out = pathFromUtf8(positional[1]);

    ProgressLine line;
    // With --quiet the callback stays empty. Otherwise worker threads call into `line`, so it has
    // to be declared outside the try block, where the handlers can end it too.
    if (!quiet) options.progress = [&](const publish::Progress& progress) { line.Show(progress); };
    try {
        const publish::Report report = publish::Publish(options);
        // Comes before the warnings and the summary, so that they start on a line of their own.
        line.End();
        for (const std::string& warning : report.warnings) printUtf8(stderr, "publish: warning: " + warning + "\n");
        const std::string changes = publish::ChangeLines(report);
        if (!changesFile.empty()) {
            // Binary mode keeps the line ends as a bare "\n" on Windows too, so the file is the
            // same on every system for the script that reads it. The file is written on a dry run
            // as well.
            std::ofstream out(pathFromUtf8(changesFile), std::ios::binary);
            out << changes;
            // Closed before the test because buffered bytes may reach the disk only now; a full
            // disk would otherwise go unnoticed.
            out.close();
            if (!out) {
                printUtf8(stderr, "publish: Cannot write the changes to " + changesFile + "\n");
                return kExitFailed;
            }
        }
        if (options.dryRun) {
            printUtf8(stdout, changes);
            // The total is what the new list holds: compressed (added plus changed) and kept,
            // without the removed ones. With 2 added, 1 changed and 7 unchanged it says 10 files.
            printUtf8(stdout, "Would publish " + std::to_string(report.compressed.size() + report.kept.size()) + " files to " +
                                  positional[1] + ": " + std::to_string(report.added.size()) + " added, " +
                                  std::to_string(report.changed.size()) + " changed, " + std::to_string(report.kept.size()) +
                                  " unchanged, " + std::to_string(report.removed.size()) + " removed; release serial " +
                                  std::to_string(report.serial) + ". Nothing was written.\n");
            return kExitDone;
        }
        printUtf8(stdout, "Published " + std::to_string(report.compressed.size() + report.kept.size()) + " files to " +
                              positional[1] + ": " + std::to_string(report.compressed.size()) + " compressed, " +
                              std::to_string(report.kept.size()) + " unchanged, " + std::to_string(report.removed.size()) +
                              " removed; release serial " + std::to_string(report.serial) + ".\n");
        // Reached by real runs only; a dry run has returned above and has no storage figures.
        printUtf8(stdout, publish::StorageLines(report));
        return kExitDone;
    } catch (const publish::Refused& refusal) {
        // Handlers are tried in order, so the one for Refused stands before the general one;
        // behind it, a refusal could end with exit code 1 instead of 3.
        line.End();
        // The message may hold several refused names, one to a line, and printFailure puts the
        // tool's name before each.
        printFailure(refusal.Message.ToUtf8());
        return kExitRefused;
    } catch (const std::exception& error) {
        line.End();
        printFailure(error.what());
        return kExitFailed;
    }
}
