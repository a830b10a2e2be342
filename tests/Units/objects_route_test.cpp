// Streams under their content names and small files by ranges of packs: the run asks for objects
// alone when they are served, joins neighbouring streams of a pack into one range (a stream held
// already in between is fetched with them and dropped), and whatever way an object or a pack is
// not served as asked, the files concerned come by their paths and download.php instead, the
// runner says so, and the installation ends whole and proven. A pack that breaks while the range
// arrives is asked again from the file it stopped at.
//
// Runs go through the headless runner (a failed download ends the launcher's process), with a
// stall limit of one second.
#include "ContentNames.h"
#include "EngineFixture.h"
#include "ListSignature.h"
#include "Publish.h"
#include "RunnerChild.h"
#include "UpdateServer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

using namespace enginetest;

namespace {

const std::string kBig = numbered("big", 4000), kA = numbered("a", 300), kB = numbered("b", 300), kC = numbered("c", 300),
                  kHeld = numbered("held", 300), kFirst = numbered("first", 200);
constexpr double kInstalled = 100.0, kPublished = 200.0;

// How the server serves the objects.
enum class Serve { Whole, PackMissing, PackTruncated, RangesIgnored, RangeMisplaced, RangeMislabelled, PackError500, PackCutOnce, PackLies, ObjectMissing, NoObjects };

struct Row {
    const char* name;
    Serve serve;
    bool batchAsked;   // download.php was asked for the small files
    bool pathAsked;    // world.pak came by its path
    const char* said;  // what the runner's output says of it, when anything
};

const std::array<Row, 11> kRows = {{
    {"every object served", Serve::Whole, false, false, nullptr},
    {"the pack is missing", Serve::PackMissing, true, false, "fetched through download.php"},
    {"the pack is cut short at the origin", Serve::PackTruncated, true, false, "fetched through download.php"},
    {"ranges answered with the whole pack", Serve::RangesIgnored, true, false, "ranges not served; fetched through download.php"},
    {"another range answered", Serve::RangeMisplaced, true, false, "another range came; fetched through download.php"},
    {"the right bytes under a Content-Range that cannot be read", Serve::RangeMislabelled, true, false, "another range came; fetched through download.php"},
    {"500 for the pack", Serve::PackError500, true, false, "HTTP 500; fetched through download.php"},
    {"the pack's answer cut once", Serve::PackCutOnce, false, false, nullptr},
    {"the pack holds another file's stream", Serve::PackLies, true, false, "unlike the list; fetched through download.php"},
    {"the large file's object is missing", Serve::ObjectMissing, false, true, "world.pak: not served as an object (HTTP 404); fetched by its path"},
    {"the runner told to use no objects", Serve::NoObjects, true, true, nullptr},
}};

class ObjectsRoute : public EngineTest {
protected:
    // The pack: a stream of a file the player holds, a, b, another held one, c.
    struct Layout {
        std::string pack;
        objects::Name packName{}, bigName{};
        std::int64_t offsetFirst = 0, offsetA = 0, offsetB = 0, offsetHeld = 0, offsetC = 0;
    };

    static Layout layout() {
        Layout l;
        l.pack = bzip2(kFirst);
        l.offsetA = static_cast<std::int64_t>(l.pack.size());
        l.pack += bzip2(kA);
        l.offsetB = static_cast<std::int64_t>(l.pack.size());
        l.pack += bzip2(kB);
        l.offsetHeld = static_cast<std::int64_t>(l.pack.size());
        l.pack += bzip2(kHeld);
        l.offsetC = static_cast<std::int64_t>(l.pack.size());
        l.pack += bzip2(kC);
        l.packName = sha256Of(l.pack);
        l.bigName = sha256Of(bzip2(kBig));
        return l;
    }

    // The stream of other content, as long as the stream of `content`: one letter changed.
    static std::string streamLike(const std::string& content) {
        const std::size_t size = bzip2(content).size();
        for (std::size_t i = 0; i < content.size(); ++i) {
            std::string other = content;
            other[i] = other[i] == 'x' ? 'y' : 'x';
            std::string stream = bzip2(other);
            if (stream.size() == size) return stream;
        }
        throw std::runtime_error("no stream of that size");
    }

    static std::string entry(const std::string& path, const std::string& content, std::int64_t size, double timestamp, const std::string& more) {
        return "<file path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" size=\"" + std::to_string(size) + "\" timestamp=\"" +
               timestampHex(timestamp) + "\"" + more + "/>\n";
    }

    static std::string inPack(const Layout& l, std::int64_t offset) {
        return " pack=\"" + objects::HexName(l.packName) + "\" offset=\"" + std::to_string(offset) + "\"";
    }

    static std::string listXml(const Layout& l) {
        const auto small = [&](const char* path, const std::string& content, double timestamp, std::int64_t offset) {
            return entry(path, content, static_cast<std::int64_t>(bzip2(content).size()), timestamp, inPack(l, offset));
        };
        // world.pak is listed above the single-file limit: it has a request of its own, and it sorts
        // after the small files, so that it comes first only once the large files are put first.
        return "<?xml version=\"1.0\"?>\n<files>\n" + entry("world.pak", kBig, 9437185, kPublished, " object=\"" + objects::HexName(l.bigName) + "\"") +
               small("data\\first.txt", kFirst, kInstalled, l.offsetFirst) + small("data\\a.txt", kA, kPublished, l.offsetA) + small("data\\b.txt", kB, kPublished, l.offsetB) +
               small("data\\held.txt", kHeld, kInstalled, l.offsetHeld) + small("data\\c.txt", kC, kPublished, l.offsetC) + "</files>\n";
    }

    void serve(const std::string& set, const Layout& l, Serve how) {
        updateserver::PlaceFile(set, "world.pak.bz2", bzip2(kBig));
        for (const auto& [path, content] : {std::pair{"data\\first.txt.bz2", &kFirst}, {"data\\a.txt.bz2", &kA}, {"data\\b.txt.bz2", &kB}, {"data\\held.txt.bz2", &kHeld}, {"data\\c.txt.bz2", &kC}})
            updateserver::PlaceFile(set, path, bzip2(*content));
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        updateserver::PlaceFile(set, "files.xml", listXml(l));
        const std::string packPath = objects::ObjectPath(l.packName, objects::kPackSuffix);
        std::string pack = l.pack;
        if (how == Serve::PackTruncated) pack.resize(static_cast<std::size_t>(l.offsetB));
        // a.txt's place holds a whole stream of its size, but not the listed file.
        if (how == Serve::PackLies) pack = l.pack.substr(0, static_cast<std::size_t>(l.offsetA)) + streamLike(kA) + l.pack.substr(static_cast<std::size_t>(l.offsetB));
        if (how != Serve::PackMissing) updateserver::PlaceFile(set, packPath, pack);
        if (how != Serve::ObjectMissing) updateserver::PlaceFile(set, objects::ObjectPath(l.bigName, objects::kStreamSuffix), bzip2(kBig));

        updateserver::Fault fault;
        if (how == Serve::RangesIgnored) fault.ignoreRanges = true;
        if (how == Serve::RangeMisplaced) fault.misplaceRange = true;
        if (how == Serve::RangeMislabelled) fault.contentRange = "bytes 0-99/* (cached)";
        if (how == Serve::PackError500) fault = updateserver::ErrorPage(500);
        if (how == Serve::PackCutOnce) {
            // Inside b's stream, the first time only.
            fault.cutAfter = l.offsetB + 40;
            fault.times = 1;
        }
        if (how == Serve::RangesIgnored || how == Serve::RangeMisplaced || how == Serve::RangeMislabelled || how == Serve::PackError500 || how == Serve::PackCutOnce)
            updateserver::InjectFault(set, packPath, fault);
    }

    void check(const Row& row, std::size_t number) {
        const std::string set = "objects." + std::to_string(number);
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        writeFile(game / "world.pak", "big, as installed");
        writeFile(game / "data" / "a.txt", "a, as installed");
        writeFile(game / "data" / "held.txt", kHeld);
        writeFile(game / "data" / "first.txt", kFirst);
        storeTimestamp(String((game / "data.dat").u16string()), kInstalled);
        const Layout l = layout();
        serve(set, l, row.serve);
        updateserver::RecordRequests(set);

        std::vector<std::u16string> options = {u"--stall-limit", u"1"};
        if (row.serve == Serve::NoObjects) options.push_back(u"--no-objects");
        const programs::Result result = programs::Run(programs::Built(BuildPath("HEADLESS_RUNNER_EXE")),
                                                      [&] {
                                                          std::vector<std::u16string> args = {u"--address", String::FromUtf8(updateserver::SetUrl(set)).u16(),
                                                                                              u"--game-exe", u"game.exe"};
                                                          args.insert(args.end(), options.begin(), options.end());
                                                          return args;
                                                      }());
        const std::vector<std::string> requests = updateserver::RecordedRequests(set);
        std::string journal;
        for (const std::string& line : requests) journal += line + "\n";

        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(readFile(game / "world.pak"), kBig);
        EXPECT_EQ(readFile(game / "data" / "a.txt"), kA);
        EXPECT_EQ(readFile(game / "data" / "b.txt"), kB);
        EXPECT_EQ(readFile(game / "data" / "c.txt"), kC);
        EXPECT_EQ(readFile(game / "data" / "held.txt"), kHeld);
        EXPECT_EQ(readFile(game / "data" / "first.txt"), kFirst);
        EXPECT_EQ(result.output.find('['), std::string::npos) << "no message box: " << result.output;
        if (row.said) { EXPECT_NE(result.output.find(row.said), std::string::npos) << result.output; }

        const auto asked = [&](const std::string& start) {
            return std::count_if(requests.begin(), requests.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
        };
        const std::string packRequest = "GET " + objects::ObjectPath(l.packName, objects::kPackSuffix);
        EXPECT_EQ(asked("POST download.php") > 0, row.batchAsked) << journal;
        EXPECT_EQ(asked("GET world.pak.bz2") > 0, row.pathAsked) << journal;
        if (row.serve == Serve::NoObjects) {
            EXPECT_EQ(asked("GET objects/"), 0) << journal;
            return;
        }
        // a, b, the held stream between them and c: one range, from a to the pack's end.
        const std::string whole = packRequest + " bytes=" + std::to_string(l.offsetA) + "-" + std::to_string(l.pack.size() - 1);
        EXPECT_EQ(asked(whole), 1) << journal;
        if (row.serve == Serve::Whole) {
            EXPECT_EQ(requests.size(), 3u) << journal;  // the list, the large object, the pack
        }
        // Cut inside b: asked again from b's first byte, to the end of c.
        if (row.serve == Serve::PackCutOnce) {
            EXPECT_EQ(asked(packRequest + " bytes=" + std::to_string(l.offsetB) + "-"), 1) << journal;
        }
        // What the pack served whole is not asked for again.
        if (row.serve == Serve::PackLies) {
            EXPECT_NE(journal.find("POST download.php data\\a.txt.bz2\n"), std::string::npos) << journal;
        }
    }
};

TEST_F(ObjectsRoute, EveryWayAnObjectIsNotServedEndsInAWholeUpdate) {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        SCOPED_TRACE(kRows[i].name);
        check(kRows[i], i);
    }
}

} // namespace
