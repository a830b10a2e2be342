// Pack-Smith: the operator's settings tool. Writes the launcher's settings resource into a copy of
// Launcher.exe (Windows build, also under Wine), or the raw resource bytes into a file (both
// builds), and prints the settings of a configured launcher or of a raw resource back.
#include "CommandLine.h"
#include "Exception.h"
#include "ListSignature.h"
#include "ReleaseSerial.h"
#include "Settings.h"
#include "SettingsWriter.h"
#include "ToolExit.h"

#ifdef _WIN32
#include "ResourceUpdate.h"

#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Goes out through std::fputs and not through print, to stdout for --help and to stderr when a
// required option is missing. The default launcher name and the range 1 to 3600 are repeated here
// by hand, so a change to either in the code has to be carried over.
const char* const Usage =
    "usage:\n"
    "  Pack-Smith --address URL [--address MIRROR]... --game PATH [--shortcut NAME] [--skip-shortcut] [--reserved-flag]\n"
    "             [--reserved TEXT] [--public-key KEY]... [--min-serial N] [--stall-limit SECONDS]\n"
    "             (--output NEW.exe [--launcher Launcher.exe] | --raw FILE)\n"
    "  Pack-Smith --print LAUNCHER.exe\n"
    "  Pack-Smith --print-raw FILE\n"
    "\n"
    "  --address        the update server's base address, ending with \"/\". Give it again for each\n"
    "                   mirror: a host serving the same published folder (the same list and files),\n"
    "                   http:// or https://, ending with \"/\". The first address is the primary and\n"
    "                   the only one launchers before mirrors know; when the address in use cannot\n"
    "                   be reached, stops answering or answers 5xx, the launcher goes on at the next\n"
    "                   one. With --public-key a mirror needs no trust: its list must be signed and\n"
    "                   no older than the installed release, or the next address is tried\n"
    "  --game           the game program, relative to the launcher's folder (folders separated by \"\\\")\n"
    "  --shortcut       the desktop shortcut's name without \".lnk\"; none when left out\n"
    "  --skip-shortcut  never make the desktop shortcut\n"
    "  --reserved-flag  set the reserved flag (nothing depends on it)\n"
    "  --reserved       the reserved text (nothing uses it)\n"
    "  --public-key     the publisher's key, as publish --new-key prints it: the launcher then\n"
    "                   trusts only update lists signed with the matching private key; give it twice\n"
    "                   (new key, old key) while moving to a new key\n"
    "  --min-serial     the lowest release serial the launcher takes, even where it has installed\n"
    "                   nothing yet (publish prints each release's serial): older signed lists, and\n"
    "                   the launchers in them, are refused. Needs --public-key. When retiring a key,\n"
    "                   give the serial of the release whose launcher no longer holds it\n"
    "  --stall-limit    how long a transfer may go without a byte, or a connection take to be made,\n"
    "                   before the launcher gives that attempt up and takes it up again where it\n"
    "                   stood (3 tries in all, then \"The update server stopped answering\"): 1 to\n"
    "                   3600 seconds; 30 when left out. A transfer may take as long as it needs\n"
    "                   while bytes flow: only silences count\n"
    "  --output         write a copy of the launcher (default Launcher.exe) with these settings\n"
    "  --raw            write the scrambled resource bytes (resource RCDATA 64832) into FILE\n"
    "\n"
    "The settings are scrambled, not encrypted: anyone who has the launcher can read them.\n"
    "\n"
    "Settings that the launcher would refuse or could not use (an address without its final \"/\", a\n"
    "mirror that is not http:// or https://, a public key that is none, a minimum serial without a key, an empty or absolute game program, a\n"
    "shortcut name no file can have) are never written.\n"
    "\n"
    "Exit codes:\n"
    "  0  written (or printed)\n"
    "  1  failed: a file could not be read or written, or carries no settings\n"
    "  2  bad arguments\n"
    "  3  refused: settings the launcher would refuse; nothing was written\n";

// Text for the operator: wide on a Windows console, UTF-8 otherwise.
void print(std::FILE* to, const String& text) {
#ifdef _WIN32
    // Whatever is not stderr counts as stdout. GetConsoleMode succeeds only on a real console, so
    // a stream redirected to a file or a pipe falls through to the UTF-8 bytes below.
    HANDLE handle = ::GetStdHandle(to == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
        // WriteConsoleW goes past stdio's buffer. Without this flush, text that stdio still holds,
        // such as earlier fputs output, would appear after this one.
        std::fflush(to);
        DWORD written = 0;
        ::WriteConsoleW(handle, text.w_str(), static_cast<DWORD>(text.Length()), &written, nullptr);
        return;
    }
#endif
    // Written with its counted length, so the bytes need no terminating null and no line ending is
    // added: callers end their text with \n themselves.
    const std::string utf8 = text.ToUtf8();
    std::fwrite(utf8.data(), 1, utf8.size(), to);
}

// Binary mode keeps the scrambled bytes as they are; text mode on Windows would change line
// endings and stop at a Ctrl-Z byte. An empty file gives an empty vector, which is left to
// RestoreSettings to judge.
std::vector<std::uint8_t> readFile(const String& path) {
    std::ifstream in(fs::path(path.u16()), std::ios::binary);
    if (!in) throw Exception(u"Cannot read \"" + path + u"\"");
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces a file that is already there. Failure is an Exception, which main turns into
// kExitFailed.
void writeFile(const String& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(fs::path(path.u16()), std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The flush belongs to the check: a full disk may show only when the buffer is written out,
    // and the stream's destructor would swallow that error. A failed open is caught here too,
    // since the write above is then skipped.
    if (!out || !out.flush()) throw Exception(u"Cannot write \"" + path + u"\"");
}

// The shared end of --print and --print-raw; `from` only names the source in the message. The
// settings go to stdout and the warnings to stderr, so the output can be redirected without them.
// Warnings leave the exit code at 0.
int printStored(const std::vector<std::uint8_t>& stored, const String& from) {
    Settings read;
    if (!RestoreSettings(stored, read)) {
        print(stderr, u"Pack-Smith: the settings in \"" + from + u"\" end early or are damaged; the launcher would refuse them.\n");
        return kExitFailed;
    }
    print(stdout, packsmith::DescribeSettings(read));
    for (const String& warning : packsmith::SettingsWarnings(read)) print(stderr, u"warning: " + warning + u"\n");
    return 0;
}

// Fails in two ways that end in the same exit code: a launcher without the resource returns
// kExitFailed itself, and a build without the resource functions throws, which main maps to
// kExitFailed.
int printLauncher([[maybe_unused]] const String& exe) {
#ifdef _WIN32
    const auto stored = packsmith::ReadRcData(exe, SettingsResourceId);
    if (!stored) {
        print(stderr, u"Pack-Smith: \"" + exe + u"\" carries no settings.\n");
        return kExitFailed;
    }
    return printStored(*stored, exe);
#else
    throw Exception(u"Reading a launcher's resources needs the Windows Pack-Smith.exe (it runs under Wine too); "
                    u"--print-raw reads a raw resource here");
#endif
}

// Copies the launcher, writes the resource into the copy and reads it back for comparison, so the
// source file is never written to. An error after the copy removes the copy, so no launcher with
// missing or wrong settings stays behind.
void writeLauncher([[maybe_unused]] const String& launcher, [[maybe_unused]] const String& output,
                   [[maybe_unused]] const std::vector<std::uint8_t>& stored) {
#ifdef _WIN32
    const fs::path from(launcher.u16()), to(output.u16());
    if (!fs::exists(from)) throw Exception(u"There is no launcher at \"" + launcher + u"\"");
    std::error_code same;
    // Compares the files and not the spelling, so "Launcher.exe" and ".\Launcher.exe" count as the
    // same. The error_code form matters because the output usually does not exist yet, which must
    // not throw here.
    if (fs::equivalent(from, to, same)) throw Exception(u"The output must be a new file, not the launcher itself");
    // FALSE lets the copy replace an existing output. The call stands before the try block, so
    // when the copy itself fails, the cleanup does not delete a file that was already at that
    // path.
    if (!::CopyFileW(launcher.w_str(), output.w_str(), FALSE))
        throw Exception(u"Cannot copy \"" + launcher + u"\" to \"" + output + u"\" (system error " + IntToStr(::GetLastError()) + u")");
    try {
        packsmith::WriteRcData(output, SettingsResourceId, stored);
        // Read back: an executable that silently lost its settings would only fail at the player's.
        const auto back = packsmith::ReadRcData(output, SettingsResourceId);
        // The missing resource is tested first, because an empty optional must not be
        // dereferenced. After that every byte has to match.
        if (!back || *back != stored) throw Exception(u"The settings did not read back from \"" + output + u"\"");
    } catch (...) {
        // Removal uses the error_code form so that a failure to delete cannot take the place of
        // the exception that led here, which `throw;` then passes on unchanged.
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
#else
    throw Exception(u"Writing into an executable needs the Windows Pack-Smith.exe (it runs under Wine too); "
                    u"--raw writes the resource bytes here");
#endif
}

} // namespace

// Reads all arguments first, then takes one path: print a launcher, print a raw file, or write.
// Writing goes through the refusals, the encoding and the warnings before a file is touched.
// Errors arrive as exceptions and become exit codes at the end.
int main(int argc, char** argv) {
    const std::vector<String> args = sys::CommandLineArguments(argc, argv);
    try {
        Settings wanted;
        // Optional, so that an option left out differs from one given an empty text: --game ""
        // passes the test for required options and is left to SettingsRefusals.
        std::optional<String> address, game, output, raw, printExe, printRaw;
        String launcher = u"Launcher.exe";
        for (std::size_t i = 0; i < args.size(); ++i) {
            const String& arg = args[i];
            // Takes the next argument and moves the loop past it. With {"--game", "a.exe"} and i =
            // 0 it returns args[1] and leaves i at 1, so the loop goes on at 2. Each call consumes
            // an argument, so a branch calls it once and keeps the result if it needs it again.
            const auto value = [&]() -> const String& {
                if (i + 1 >= args.size()) throw BadArgument(arg + u" needs a value");
                return args[++i];
            };
            if (arg == String(u"--address")) {
                // The first is the primary; each further one a mirror, tried in the order given.
                if (!address) address = value();
                else wanted.mirrors.push_back(value());
            }
            else if (arg == String(u"--game")) game = value();
            else if (arg == String(u"--shortcut")) wanted.shortcutName = value();
            else if (arg == String(u"--reserved")) wanted.reserved = value();
            else if (arg == String(u"--skip-shortcut")) wanted.skipShortcut = true;
            else if (arg == String(u"--reserved-flag")) wanted.reservedFlag = true;
            else if (arg == String(u"--public-key")) {
                const String key = value();
                if (!parsePublicKey(key))
                    throw BadArgument(u"--public-key \"" + key + u"\" is not a public key: publish --new-key prints one "
                                    u"(44 characters of base64)");
                // Keys are kept in one text with a blank between them, in the order given: K1 and
                // then K2 become "K1 K2".
                wanted.publicKey = wanted.publicKey.IsEmpty() ? key : wanted.publicKey + u" " + key;
            }
            else if (arg == String(u"--min-serial")) {
                const String text = value();
                // Stored before it is tested: an empty result means the text was no serial, and
                // the throw then abandons `wanted` as a whole. Given twice, the later value
                // counts.
                wanted.minSerial = parseReleaseSerial(text);
                if (!wanted.minSerial)
                    throw BadArgument(u"--min-serial \"" + text + u"\" is not a release serial: a whole number, as publish prints it");
            }
            else if (arg == String(u"--stall-limit")) {
                const String text = value();
                // Stays empty when the option is left out, so that no limit is stored, instead of
                // a copy of the default.
                wanted.stallLimit = StallLimit::Parse(text);
                if (!wanted.stallLimit)
                    throw BadArgument(u"--stall-limit \"" + text + u"\" is not a number of seconds from 1 to 3600");
            }
            else if (arg == String(u"--launcher")) launcher = value();
            else if (arg == String(u"--output")) output = value();
            else if (arg == String(u"--raw")) raw = value();
            else if (arg == String(u"--print")) printExe = value();
            else if (arg == String(u"--print-raw")) printRaw = value();
            else if (arg == String(u"--help") || arg == String(u"-h") || arg == String(u"/?")) {
                // Takes effect as soon as it is reached: a bad argument before it still ends with
                // kExitBadArguments, and arguments after it are not looked at.
                std::fputs(Usage, stdout);
                return 0;
            } else throw BadArgument(u"Unknown argument \"" + arg + u"\" (see --help)");
        }

        // Printing wins over writing: with --print or --print-raw the writing options are parsed
        // but otherwise ignored, and --print comes before --print-raw.
        if (printExe) return printLauncher(*printExe);
        if (printRaw) return printStored(readFile(*printRaw), *printRaw);
        if (!address || !game || (!output && !raw)) {
            print(stderr, u"Pack-Smith: give --address, --game and --output or --raw\n");
            std::fputs(Usage, stderr);
            return kExitBadArguments;
        }
        wanted.address = *address;
        wanted.gameExe = *game;
        // Judged only now that all options are in, since a rule may join two of them: --min-serial
        // needs --public-key, in whichever order they were given.
        const std::vector<String> refusals = packsmith::SettingsRefusals(wanted);
        if (!refusals.empty()) {
            // Lists every refusal before returning, so the operator can correct them in one go.
            for (const String& refusal : refusals) print(stderr, u"Pack-Smith: refused: " + refusal + u"\n");
            return kExitRefused;
        }
        // Encoded before any file is opened, so a text too long for its count raises its Exception
        // while nothing has been written.
        const std::vector<std::uint8_t> stored = packsmith::EncodeSettings(wanted);
        for (const String& warning : packsmith::SettingsWarnings(wanted)) print(stderr, u"warning: " + warning + u"\n");
        // Both targets may be given and get the same bytes. The raw file comes first, so it stays
        // even when writing the launcher then fails.
        if (raw) writeFile(*raw, stored);
        if (output) writeLauncher(launcher, *output, stored);
        return kExitDone;
    } catch (const BadArgument& error) {
        // This handler has to stand before the one for Exception: BadArgument derives from it, and
        // in the other order a bad argument would end with code 1 instead of 2.
        print(stderr, u"Pack-Smith: " + error.Message + u"\n");
        return kExitBadArguments;
    } catch (const Exception& error) {
        print(stderr, u"Pack-Smith: " + error.Message + u"\n");
        return kExitFailed;
    }
}
