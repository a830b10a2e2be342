// A list that names a path out of the game folder, or another spelling of one in it, through each
// way a file can be fetched: the check, a batch, a request of its own, the chunk route and the
// self entry. None of them may open, rename, delete or write anything, nor ask the server for
// anything about the entry; the run fails as for a file the player may not write. A list that
// names one of the launcher's own files is refused whole.
#include "ChunkedStream.h"
#include "EngineFixture.h"
#include "ListSignature.h"
#include "UpdateServer.h"

#include <map>

using namespace enginetest;

namespace {

const std::string kVictim = gameLike(1600000, 5);

// The server's file shares most of its chunks with the file outside the folder.
const std::string& served() {
    static const std::string content = [] {
        std::string made = kVictim;
        made.replace(700000, 5000, randomBytes(5000, 9));
        return made;
    }();
    return content;
}

// Every file and folder under `root`, with what each file holds.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root))
        tree[item.path().lexically_relative(root).generic_string()] = item.is_regular_file() ? readFile(item.path()) : "<folder>";
    return tree;
}

enum class Route { Check, Batch, Single, Chunks, Self };

class PathGate : public EngineTest {
public:
    // The set lists `path` the way `route` fetches it, and serves the stream under the names the
    // entry's address could reach.
    void serve(const std::string& set, Route route, const std::string& path) {
        const std::string& content = served();
        const Compressed& compressed = compressedAtChunks(content);
        const std::string index = chunks::WriteIndex(compressed.index);
        std::string attributes = "path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" timestamp=\"" + timestampHex(200) + "\"";
        const std::string large = " size=\"" + std::to_string(singleFileLimit + 1) + "\"";
        std::string element = "file";
        switch (route) {
        case Route::Check: element = "critical"; [[fallthrough]];
        case Route::Batch: attributes += " size=\"" + std::to_string(compressed.stream.size()) + "\""; break;
        case Route::Single: attributes += large; break;
        case Route::Chunks:
            attributes += large + " index-size=\"" + std::to_string(index.size()) + "\" index-sha256=\"" + hexOf(sha256Of(index)) + "\"";
            break;
        case Route::Self: element = "self"; attributes = "path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" size=\"40\""; break;
        }
        for (const std::string name : {"big.pak", "victim/big.pak", "../victim/big.pak"}) {
            updateserver::PlaceFile(set, std::string(name) + ".bz2", compressed.stream);
            updateserver::PlaceFile(set, std::string(name) + ".bz2.idx", index);
        }
        updateserver::PlaceFile(set, "files.xml",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n  <" + element + " " + attributes + "/>\n</files>\n");
        updateserver::RecordRequests(set);
    }

    // A file outside the game folder, and one under the name Windows would open for a trailing
    // dot or blank, both sharing chunks with what the server sends.
    void placeVictims() {
        writeFile(game.parent_path() / "victim" / "big.pak", kVictim);
        writeFile(game / "big.pak", kVictim);
        storeTimestamp(String((game / "data.dat").u16string()), 100);
    }

    std::string runHere(const std::string& set, RunOutcome& outcome) {
        messages.Clear();
        storedTimestamp = readStoredTimestamp(String((game / "data.dat").u16string()));
        DownloadSettings s = settings(String::FromUtf8(updateserver::SetUrl(set)));
        s.endProcessAfterFailedDownload = false;
        {
            TDownloaderThread thread(true, s, &taskbarInterface, &storedTimestamp);
            runToEnd(thread);
            outcome = thread.outcome;
        }
        std::string shown;
        for (const auto& box : messages.Messages()) shown += "[" + box.caption.ToUtf8() + "] " + box.text.ToUtf8() + "\n";
        return shown;
    }

    // Every form of a path out of the folder, and of the launcher's own names, listed for `route`:
    // nothing outside or inside the folder changes, and the server is asked for the list alone.
    void checkRoute(Route route) {
        const struct {
            const char* path;
            bool ownName;  // one of the launcher's own files: the list is refused
        } forms[] = {
            {"..\\victim\\big.pak", false},
            {"data/../../victim/big.pak", false},
            {".. \\victim\\big.pak", false},
            {"...\\victim\\big.pak", false},
            {"C:\\victim\\big.pak", false},
            {"\\victim\\big.pak", false},
            {"/victim/big.pak", false},
            {"\\\\server\\share\\big.pak", false},
            {"\\\\?\\C:\\victim\\big.pak", false},
            {"big.pak:stream", false},
            {"NUL", false},
            {"data\\com1.pak", false},
            {"big.pak.", false},
            {"big.pak ", false},
            {"data\\\\big.pak", false},
            {".\\big.pak", false},
            {"big?.pak", false},
            {"data.dat", true},
            {"big.pak.new", true},
            {"update.bat", true},
        };
        const String denied = IntToStr(sys::ErrorAccessDenied);
        const std::string routeName = std::to_string(static_cast<int>(route));
        int n = 0;
        for (const auto& form : forms) {
            SCOPED_TRACE(form.path);
            const std::string set = "gate." + routeName + "." + std::to_string(n++);
            for (const auto& item : std::filesystem::directory_iterator(game.parent_path()))
                if (item.path() != game) std::filesystem::remove_all(item.path());
            for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
            placeVictims();
            serve(set, route, form.path);
            const auto before = treeOf(game.parent_path());

            RunOutcome outcome = RunOutcome::Updated;
            const std::string shown = runHere(set, outcome);

            const std::string path = form.path;
            if (form.ownName) {
                EXPECT_EQ(shown, "[Unable to download...] The update list names a file that the launcher keeps for itself: " + path + "\n");
                EXPECT_EQ(outcome, RunOutcome::Refused);
            } else {
                EXPECT_EQ(shown, "[" + denied.ToUtf8() + "] " + texts[kTextFileInUse].ToUtf8() + "\n[Unable to download...] " + path + "\n");
                EXPECT_EQ(outcome, RunOutcome::Failed);
            }
            EXPECT_EQ(lblStatus->Caption(), String(u"Could not update files"));
            EXPECT_EQ(treeOf(game.parent_path()), before) << "a file was written, moved or removed";
            // Not even the entry's index or a range: the server learns nothing of what the player holds.
            EXPECT_EQ(updateserver::RecordedRequests(set), std::vector<std::string>{"GET files.xml"});
        }
    }
};

} // namespace

// One test a route, so that shards share the table.
TEST_F(PathGate, TheCheckNeitherTouchesNorAsksAboutAPathOutOfTheFolder) { checkRoute(Route::Check); }
TEST_F(PathGate, ABatchNeitherTouchesNorAsksAboutAPathOutOfTheFolder) { checkRoute(Route::Batch); }
TEST_F(PathGate, ARequestOfItsOwnNeitherTouchesNorAsksAboutAPathOutOfTheFolder) { checkRoute(Route::Single); }
TEST_F(PathGate, TheChunkRouteNeitherTouchesNorAsksAboutAPathOutOfTheFolder) { checkRoute(Route::Chunks); }
TEST_F(PathGate, TheSelfEntryNeitherTouchesNorAsksAboutAPathOutOfTheFolder) { checkRoute(Route::Self); }

TEST_F(PathGate, SizesNoDiskCanHoldRefuseTheList) {
    const struct {
        std::string attributes;
        bool refused;
    } cases[] = {
        {"size=\"1099511627776\"", false},
        {"size=\"1099511627777\"", true},
        {"size=\"9223372036854775807\"", true},
        {"size=\"-9223372036854775807\"", true},
        {"size=\"10\" length=\"1099511627777\"", true},
        {"size=\"10\" index-size=\"1099511627777\" index-sha256=\"" + std::string(64, '0') + "\"", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        const std::string set = "sizes." + std::to_string(n++);
        // Two such entries: their sizes would add up past what a signed 64-bit total holds.
        std::string list = "<files>\n";
        for (const char* name : {"a.pak", "b.pak"})
            list += std::string("  <file path=\"") + name + "\" hash=\"" + hexMd5("x") + "\" " + c.attributes + " timestamp=\"" +
                    timestampHex(200) + "\"/>\n";
        updateserver::PlaceFile(set, "files.xml", list + "</files>\n");
        updateserver::RecordRequests(set);
        RunOutcome outcome = RunOutcome::Updated;
        const std::string shown = runHere(set, outcome);
        if (c.refused) {
            EXPECT_EQ(shown, "[Unable to download...] The update list gives a size that no disk can hold: a.pak\n");
            EXPECT_EQ(outcome, RunOutcome::Refused);
            EXPECT_EQ(updateserver::RecordedRequests(set), std::vector<std::string>{"GET files.xml"});
        } else {
            // Taken: then no disk here holds two such files, which the run tells before it asks for them.
            EXPECT_EQ(outcome, RunOutcome::Failed);
            EXPECT_NE(shown.find("There is not enough free space on "), std::string::npos) << shown;
            EXPECT_EQ(updateserver::RecordedRequests(set), std::vector<std::string>{"GET files.xml"});
        }
    }
}
