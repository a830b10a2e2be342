// pack-builder: writes the launcher's image pack from PNG files, or shows what a pack holds.
//
//   pack-builder --output PACK [--image ID FILE]... [--list FILE]...
//   pack-builder --show PACK
//
// A list file holds one "ID FILE" pair a line; blank lines and lines starting with "#" are skipped,
// and a relative FILE is taken from the list file's folder. Images are stored in the order given;
// when an id repeats, the launcher finds the later image.
#include "CommandLine.h"
#include "Exception.h"
#include "PackWriter.h"
#include "Pngpack.h"
#include "ToolExit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Goes to stdout for --help, and to stderr when --output and --show do not fit together; the other
// argument errors print only their own message.
const char* const Usage =
    "usage: pack-builder --output PACK [--image ID FILE]... [--list FILE]...\n"
    "       pack-builder --show PACK\n"
    "\n"
    "Exit codes:\n"
    "  0  written (or shown)\n"
    "  1  failed: a file could not be read or written, or a pack to show is not sound\n"
    "  2  bad arguments: an unknown option, a missing value, an id that is none, a list line that\n"
    "     is not \"ID FILE\", no images\n"
    "  3  refused: an image the launcher cannot use; nothing was written\n";

// An input the launcher cannot use: exit code 3.
class Refused : public Exception {
public:
    using Exception::Exception;
};

// Goes by way of UTF-16, which std::filesystem converts to the platform's own path encoding, so
// names outside ASCII do not depend on the narrow code page.
fs::path toPath(const String& text) {
    return fs::path(text.u16());
}

String fromPath(const fs::path& path) {
    return String(path.u16string());
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Exception(u"Cannot read \"" + fromPath(path) + u"\"");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Exception(u"Cannot read \"" + fromPath(path) + u"\"");
    return bytes;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    {
        // The inner block ends the stream's life before the removal below, because Windows does
        // not delete a file that is still open.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushing here brings a write error, such as a full disk, to light while it can still be
        // reported; the destructor would swallow it.
        if (out && out.flush()) return;
    }
    // No half-written pack may be picked up by the next build step.
    std::error_code ignored;
    // A failed removal is ignored so that the caller hears of the write error, which is the real
    // cause.
    fs::remove(path, ignored);
    throw Exception(u"Cannot write \"" + fromPath(path) + u"\"");
}

// Turns both kinds of bad id into BadArgument, so that main answers with exit code 2 and not with
// the 1 of a general Exception. Parsing in 64 bits lets the range check see the true value:
// 2147483648 is refused here, where a plain cast would have made it -2147483648.
std::int32_t parseId(const String& text) {
    std::int64_t id = 0;
    try {
        id = StrToInt64(text);
    } catch (const Exception&) {
        throw BadArgument(u"\"" + text + u"\" is not an image id");
    }
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        throw BadArgument(u"Image id " + text + u" does not fit in 32 bits");
    return static_cast<std::int32_t>(id);
}

struct Source {
    std::int32_t id;
    fs::path file;
};

// Appends to `sources`, so that several lists and --image options keep their order on the command
// line. For the line " 12 face front.png", start is 1, gap is 3 and name is 4: the id is "12" and
// the file is everything from there on, inner and trailing blanks included.
void readList(const fs::path& list, std::vector<Source>& sources) {
    std::ifstream in(list);
    if (!in) throw Exception(u"Cannot read \"" + fromPath(list) + u"\"");
    std::string line;
    // Skipped lines are counted too, so that the number in an error is the one an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        // A list with Windows line ends read elsewhere keeps its '\r', which would otherwise
        // become part of the file name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const auto gap = line.find_first_of(" \t", start);
        const auto name = gap == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", gap);
        if (name == std::string::npos)
            throw BadArgument(fromPath(list) + u":" + IntToStr(number) + u": expected \"ID FILE\"");
        fs::path file = toPath(String::FromUtf8(line.substr(name)));
        // For the list "skins/all.txt", "a.png" becomes "skins/a.png"; a list named without a
        // folder has an empty parent path, which leaves "a.png" as it is.
        if (file.is_relative()) file = list.parent_path() / file;
        sources.push_back({parseId(String::FromUtf8(line.substr(start, gap - start))), file});
    }
}

// Reads and checks every image before the output is opened, so a refused image leaves an earlier
// pack as it was.
int build(const fs::path& output, const std::vector<Source>& sources) {
    if (sources.empty()) throw BadArgument(u"No images given");
    std::vector<pack::Image> images;
    std::map<std::int32_t, int> seen;
    for (const Source& source : sources) {
        std::vector<std::uint8_t> png = readFile(source.file);
        const String problem = pack::CheckPng(png);
        if (!problem.IsEmpty()) throw Refused(u"\"" + fromPath(source.file) + u"\" is not a usable PNG image: " + problem);
        // Comparing with exactly 2 gives one warning for each repeated id, however often it comes
        // again.
        if (++seen[source.id] == 2)
            std::fprintf(stderr, "pack-builder: warning: id %d is given more than once; the launcher finds the last one\n", source.id);
        images.push_back({source.id, std::move(png)});
    }
    writeFile(output, pack::BuildPack(images));
    return kExitDone;
}

int show(const fs::path& file) {
    const std::vector<std::uint8_t> stored = readFile(file);
    TPngPack pack;
    if (!pack.Restore(stored)) {
        std::fprintf(stderr, "pack-builder: \"%s\" is not a sound image pack (too short, digest mismatch or no table)\n",
                     fromPath(file).ToUtf8().c_str());
        return kExitFailed;
    }
    std::printf("%zu bytes of payload, %zu records (from the end of the table):\n",
                pack.Payload().Bytes().size(), pack.Entries().size());
    for (const TEntry& entry : pack.Entries()) std::printf("  id %d at offset %u\n", entry.id, entry.offset);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<String> args = sys::CommandLineArguments(argc, argv);
    try {
        fs::path output;
        fs::path shown;
        std::vector<Source> sources;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const String& arg = args[i];
            // Looks ahead from the current option without moving `i`; each branch below then skips
            // the values it took. With --image at index 2, the id is at 3 and the file at 4, `i +=
            // 2` makes it 4, and the loop goes on at 5.
            const auto value = [&](std::size_t ahead) -> const String& {
                if (i + ahead >= args.size()) throw BadArgument(arg + u" needs a value");
                return args[i + ahead];
            };
            if (arg == String(u"--output")) { output = toPath(value(1)); ++i; }
            else if (arg == String(u"--show")) { shown = toPath(value(1)); ++i; }
            else if (arg == String(u"--image")) { sources.push_back({parseId(value(1)), toPath(value(2))}); i += 2; }
            else if (arg == String(u"--list")) { readList(toPath(value(1)), sources); ++i; }
            else if (arg == String(u"--help") || arg == String(u"-h")) { std::fputs(Usage, stdout); return 0; }
            else throw BadArgument(u"Unknown argument \"" + arg + u"\"");
        }
        // --show counts only when neither an output nor an image was given; any mix falls through
        // to the usage text.
        if (!shown.empty() && output.empty() && sources.empty()) return show(shown);
        if (output.empty() || !shown.empty()) {
            std::fputs("pack-builder: give --output, or --show alone\n", stderr);
            std::fputs(Usage, stderr);
            return kExitBadArguments;
        }
        // An output without images gets this far, and build raises BadArgument for it.
        return build(output, sources);
    } catch (const BadArgument& error) {
        std::fprintf(stderr, "pack-builder: %s\n", error.what());
        return kExitBadArguments;
    } catch (const Refused& error) {
        // Refused derives from Exception, so its handler must stay ahead of the general one, or a
        // refusal would end with exit code 1.
        std::fprintf(stderr, "pack-builder: %s\n", error.what());
        return kExitRefused;
    } catch (const Exception& error) {
        std::fprintf(stderr, "pack-builder: %s\n", error.what());
        return kExitFailed;
    }
}
