// A server or CDN in an attacker's hands, against a launcher that holds the publisher's key: each
// attack is refused or fails visibly, the installed copy stays as it was, no script is written,
// and nothing of the attacker's bytes stands under any name. Without a key a tampered file fails
// the same way. Afterwards an honest server repairs everything.
#include "EngineFixture.h"
#include "ListSignature.h"
#include "Publish.h"
#include "ReleaseSerial.h"
#include "RunnerChild.h"
#include "Shell.h"
#include "Signing.h"
#include "UpdateServer.h"

#include <algorithm>
#include <functional>
#include <map>

using namespace enginetest;

namespace {

// Shorter than every file it stands in for: it fails by its digest alone.
const std::string kEvil = "EVIL PAYLOAD";

// One release of the game: what each file holds, and the list that describes it.
struct Release {
    std::uint64_t serial = 0;
    double timestamp = 0;
    std::map<std::string, std::string> files;  // listed path -> content
    std::string launcher;                      // the self entry's content; empty for none
    std::vector<std::string> extraEntries;     // listed paths with any content, as an attacker might add
};

// A listed path as a path of the game folder.
std::filesystem::path onDisk(std::string listed) {
    std::replace(listed.begin(), listed.end(), '\\', '/');
    return std::filesystem::path(String::FromUtf8(listed).u16());
}

// big.pak is listed above the single-file limit: it has a request of its own.
std::int64_t listedSize(const std::string& path, const std::string& content) {
    return path == "big.pak" ? singleFileLimit + 1 : static_cast<std::int64_t>(bzip2(content).size());
}

std::string entryXml(const char* element, const std::string& path, const std::string& content, double timestamp) {
    std::string xml = std::string("  <") + element + " path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" size=\"" +
                      std::to_string(listedSize(path, content)) + "\"";
    if (std::string(element) != "self") xml += " timestamp=\"" + timestampHex(timestamp) + "\"";
    return xml + " sha256=\"" + hexOf(sha256Of(content)) + "\" length=\"" + std::to_string(content.size()) + "\"/>\n";
}

std::string listOf(const Release& release) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files" +
                      (release.serial ? " serial=\"" + std::to_string(release.serial) + "\"" : std::string()) + ">\n";
    if (!release.launcher.empty()) xml += entryXml("self", "Launcher.exe", release.launcher, 0);
    for (const auto& [path, content] : release.files) xml += entryXml("file", path, content, release.timestamp);
    for (const std::string& path : release.extraEntries) xml += entryXml("file", path, "listed by the server", release.timestamp);
    return xml + "</files>\n";
}


// Release A is installed; B is the honest next release; A2 and B2 change only the launcher.
const Release kA{100, 100, {{"big.pak", numbered("big A", 3000)}, {"game.exe", "MZ game, release A"}, {"data\\b.txt", numbered("b A", 200)}}, "", {}};
const Release kB{200, 200, {{"big.pak", numbered("big B", 3000)}, {"game.exe", "MZ game, release B"}, {"data\\b.txt", numbered("b B", 200)}}, "", {}};
Release withLauncher(Release release, std::uint64_t serial, const std::string& launcher) {
    release.serial = serial;
    release.launcher = launcher;
    return release;
}
const Release kA2 = withLauncher(kB, 300, "launcher, build 1");
const Release kB2 = withLauncher(kB, 301, "launcher, build 2");

class Attack : public EngineTest {
public:
    void SetUp() override {
        EngineTest::SetUp();
        keys_ = game.parent_path() / "keys";
        std::filesystem::create_directories(keys_);
        publicKey_ = String::FromUtf8(publish::NewKey(keys_ / "publisher.pem"));
    }

    // The set serves `release` whole and genuinely signed; returns the list.
    std::string serve(const std::string& set, const Release& release) {
        const std::string list = listOf(release);
        for (const auto& [path, content] : release.files) updateserver::PlaceFile(set, path + ".bz2", bzip2(content));
        if (!release.launcher.empty()) updateserver::PlaceFile(set, "Launcher.exe.bz2", bzip2(release.launcher));
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        updateserver::PlaceFile(set, "files.xml", list);
        updateserver::PlaceFile(set, "files.xml.sig", publish::SigningKey(keys_ / "publisher.pem").Sign(list));
        return list;
    }

    // The game folder as `release` left it, with data.dat and, with a key, the kept release.
    void install(const Release& release, bool keepSerial) {
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        for (const auto& [path, content] : release.files) writeFile(game / onDisk(path), content);
        if (!release.launcher.empty()) writeFile(game / "Launcher.exe", release.launcher);
        storeTimestamp(String((game / "data.dat").u16string()), release.timestamp);
        if (keepSerial) writeAcceptedRelease(String((game / "serial.dat").u16string()), {release.serial, sha256Of(listOf(release))});
    }

    struct Outcome {
        std::string messages;
        std::string status;
        bool scriptStarted = false;
        RunOutcome outcome = RunOutcome::Updated;  // in a child, told by its exit code
    };

    Outcome run(const std::string& set, bool withKey, bool inChild, std::optional<std::uint64_t> minSerial = std::nullopt) {
        const std::string address = updateserver::SetUrl(set);
        if (inChild) {
            std::vector<std::u16string> extra;
            if (withKey) extra = {u"--public-key", publicKey_.u16()};
            if (minSerial) extra.insert(extra.end(), {u"--min-serial", String::FromUtf8(std::to_string(*minSerial)).u16()});
            const RunnerOutcome child = runRunner(address, extra);
            EXPECT_TRUE(child.exitCode == 1 || child.exitCode == 3) << "exit code " << child.exitCode;
            return {child.messages, child.status, false, child.exitCode == 3 ? RunOutcome::Refused : RunOutcome::Failed};
        }
        messages.Clear();
        sys::ShellRecorder shell;
        Outcome outcome;
        storedTimestamp = readStoredTimestamp(String((game / "data.dat").u16string()));
        DownloadSettings s = settings(String::FromUtf8(address));
        if (withKey) s.publicKey = publicKey_;
        s.minSerial = minSerial;
        {
            TDownloaderThread thread(true, s, &taskbarInterface, &storedTimestamp);
            runToEnd(thread);
            outcome.outcome = thread.outcome;
        }
        for (const auto& box : messages.Messages()) outcome.messages += "[" + box.caption.ToUtf8() + "] " + box.text.ToUtf8() + "\n";
        outcome.status = lblStatus->Caption().ToUtf8();
        outcome.scriptStarted = !shell.Calls().empty();
        return outcome;
    }

    // Every file of the game folder, by its path inside it.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& item : std::filesystem::recursive_directory_iterator(game))
            if (item.is_regular_file()) files[item.path().lexically_relative(game).generic_string()] = readFile(item.path());
        return files;
    }

    String publicKey_;

private:
    std::filesystem::path keys_;
};

const std::string kOlder = "[Unable to download...] The update list is older than the installed game.\n";
const std::string kMismatch = "] Hashes mismatch!\n";

} // namespace

TEST_F(Attack, EveryAttackIsRefusedOrFailsAndTheNextHonestRunRepairs) {
    const struct {
        const char* name;
        bool key;
        const Release& installed;  // what the game holds before (with the kept release, with a key)
        const Release& honest;     // what the honest server publishes afterwards
        // Serves the attack on the set; the honest release is already in place.
        std::function<void(Attack&, const std::string& set)> attack;
        bool endsProcess;       // the failure ends the launcher: run in the headless runner
        std::string messages;   // every message of the run
        std::vector<std::string> unchanged;  // listed files that must keep their installed content
    } cases[] = {
        {"a tampered file of its own request", true, kA, kB,
         [](Attack&, const std::string& set) { updateserver::PlaceFile(set, "big.pak.bz2", bzip2(kEvil)); }, false,
         "[big.pak" + kMismatch, {"big.pak"}},
        {"a tampered game program in a batch", true, kA, kB,
         [](Attack&, const std::string& set) { updateserver::PlaceFile(set, "game.exe.bz2", bzip2(kEvil)); }, false,
         "[game.exe" + kMismatch, {"game.exe"}},
        {"a tampered launcher", true, kA2, kB2,
         [](Attack&, const std::string& set) { updateserver::PlaceFile(set, "Launcher.exe.bz2", bzip2(kEvil)); }, false,
         "[Launcher.exe" + kMismatch, {"Launcher.exe"}},
        {"a stream longer than its length", true, kA, kB,
         [](Attack&, const std::string& set) {
             updateserver::PlaceFile(set, "big.pak.bz2", bzip2(kB.files.at("big.pak") + std::string(1 << 20, 'E') + kEvil));
         },
         true, "[big.pak" + kMismatch + "[Unable to download...] big.pak\n", {"big.pak"}},
        {"a batch entry longer than its length", true, kA, kB,
         [](Attack&, const std::string& set) {
             updateserver::PlaceFile(set, "data\\b.txt.bz2", bzip2(kB.files.at("data\\b.txt") + kEvil));
         },
         true, "[data\\b.txt" + kMismatch + "[Unable to download...] data\\b.txt\nPath is case-sensitive - try to correct it.\n", {"data\\b.txt"}},
        {"an error page for a batch: no text of the server is shown", true, kA, kB,
         [](Attack&, const std::string& set) {
             updateserver::Fault page = updateserver::ErrorPage(200);
             page.body = "<html>Pay to continue: " + kEvil + "</html>";
             updateserver::InjectFault(set, "download.php", page);
         },
         true, "[Unable to download...] data\\b.txt\nPath is case-sensitive - try to correct it.\n", {"data\\b.txt", "game.exe"}},
        {"a damaged stream: no text of the server is shown", true, kA, kB,
         [](Attack&, const std::string& set) {
             std::string stream = bzip2(kB.files.at("data\\b.txt"));
             stream[stream.size() / 2] = static_cast<char>(stream[stream.size() / 2] ^ 0x55);
             updateserver::PlaceFile(set, "data\\b.txt.bz2", stream);
         },
         true, "[BZ_Error: -4] data\\b.txt\n[Unable to download...] data\\b.txt\nPath is case-sensitive - try to correct it.\n",
         {"data\\b.txt", "game.exe"}},
        {"a list over the limit", true, kA, kB,
         [](Attack&, const std::string& set) { updateserver::PlaceFile(set, "files.xml", std::string(listLimit + 1, ' ')); }, false,
         "[Unable to download...] The update list is larger than 64 MB.\n", {"big.pak", "game.exe", "data\\b.txt"}},
        {"a list over the limit, without a length", true, kA, kB,
         [](Attack&, const std::string& set) {
             updateserver::PlaceFile(set, "files.xml", "<files>" + std::string(listLimit, ' ') + "</files>");
             updateserver::Fault fault;
             fault.withoutContentLength = true;
             fault.chunkBytes = 1 << 20;
             updateserver::InjectFault(set, "files.xml", fault);
         },
         false, "[Unable to download...] The update list is larger than 64 MB.\n", {"big.pak", "game.exe", "data\\b.txt"}},
        {"an older release replayed", true, kB, kB, [](Attack& t, const std::string& set) { t.serve(set, kA); }, false, kOlder,
         {"big.pak", "game.exe", "data\\b.txt"}},
        {"the same serial on another list", true, kB, kB,
         [](Attack& t, const std::string& set) {
             Release other = kA;
             other.serial = kB.serial;
             other.timestamp = 250;
             t.serve(set, other);
         },
         false, kOlder, {"big.pak", "game.exe", "data\\b.txt"}},
        {"a list from before serials, after one", true, kB, kB,
         [](Attack& t, const std::string& set) {
             Release old = kA;
             old.serial = 0;
             old.timestamp = 250;
             t.serve(set, old);
         },
         false, kOlder, {"big.pak", "game.exe", "data\\b.txt"}},
        {"a release of the launcher alone, replayed", true, kB2, kB2, [](Attack& t, const std::string& set) { t.serve(set, kA2); }, false,
         kOlder, {"Launcher.exe"}},
        {"a listed data.dat", true, kA, kB,
         [](Attack& t, const std::string& set) {
             Release listing = kB;
             listing.serial = 201;
             listing.extraEntries = {"data.dat"};
             t.serve(set, listing);
         },
         false, "[Unable to download...] The update list names a file that the launcher keeps for itself: data.dat\n",
         {"big.pak", "game.exe", "data\\b.txt"}},
        {"a listed update.bat", true, kA, kB,
         [](Attack& t, const std::string& set) {
             Release listing = kB;
             listing.serial = 201;
             listing.extraEntries = {"Update.bat"};
             t.serve(set, listing);
         },
         false, "[Unable to download...] The update list names a file that the launcher keeps for itself: Update.bat\n",
         {"big.pak", "game.exe", "data\\b.txt"}},
        {"a listed file being proven", true, kA, kB,
         [](Attack& t, const std::string& set) {
             Release listing = kB;
             listing.serial = 201;
             listing.extraEntries = {"game.exe.new"};
             t.serve(set, listing);
         },
         false, "[Unable to download...] The update list names a file that the launcher keeps for itself: game.exe.new\n",
         {"big.pak", "game.exe", "data\\b.txt"}},
        {"without a key: a tampered file of its own request", false, kA, kB,
         [](Attack&, const std::string& set) { updateserver::PlaceFile(set, "big.pak.bz2", bzip2(kEvil)); }, false,
         "[big.pak" + kMismatch, {"big.pak"}},
        {"without a key: a tampered game program in a batch", false, kA, kB,
         [](Attack&, const std::string& set) { updateserver::PlaceFile(set, "game.exe.bz2", bzip2(kEvil)); }, false,
         "[game.exe" + kMismatch, {"game.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = "attack." + std::to_string(&c - cases);
        install(c.installed, c.key);
        serve(set, c.honest);
        c.attack(*this, set);
        const auto before = snapshot();

        const Outcome outcome = run(set, c.key, c.endsProcess);
        EXPECT_EQ(outcome.messages, c.messages);
        EXPECT_EQ(outcome.status, "Could not update files");
        EXPECT_FALSE(outcome.scriptStarted);
        const auto after = snapshot();
        for (const std::string& path : c.unchanged) {
            const std::string generic = onDisk(path).generic_string();
            EXPECT_TRUE(after.count(generic) && after.at(generic) == before.at(generic)) << path << " changed";
        }
        EXPECT_EQ(after.at("data.dat"), before.at("data.dat")) << "data.dat moved on";
        // A refused list leaves the kept release alone; a genuine newer one is kept at once, even
        // when its files then fail.
        const bool listRefused = outcome.messages.starts_with("[Unable to download...] The update list");
        // A caller told how the run ended (the headless runner's exit code): a list not taken is a
        // refusal, a file not proven a failure.
        EXPECT_EQ(outcome.outcome, listRefused ? RunOutcome::Refused : RunOutcome::Failed);
        if (c.key) {
            const auto kept = readAcceptedRelease(String((game / "serial.dat").u16string()));
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->serial, listRefused ? c.installed.serial : c.honest.serial);
        }
        for (const auto& [path, content] : after) {
            EXPECT_EQ(content.find(kEvil), std::string::npos) << "the attacker's bytes stand in " << path;
            EXPECT_FALSE(path.ends_with(".new")) << path;
            EXPECT_NE(path, "update.bat");
        }

        // The honest server again: the next run brings the honest release whole.
        serve(set, c.honest);
        updateserver::ClearFault(set, "files.xml");
        updateserver::ClearFault(set, "download.php");
        const Outcome repair = run(set, c.key, false);
        EXPECT_EQ(repair.messages, "");
        EXPECT_EQ(repair.outcome, RunOutcome::Updated);
        if (!c.honest.launcher.empty() && c.installed.launcher != c.honest.launcher) {
            EXPECT_TRUE(repair.scriptStarted);
            EXPECT_EQ(readFile(game / "Launcher.exe"), c.honest.launcher);
            continue;
        }
        for (const auto& [path, content] : c.honest.files) EXPECT_EQ(readFile(game / onDisk(path)), content) << path;
        EXPECT_EQ(readStoredTimestamp(String((game / "data.dat").u16string())), c.honest.timestamp);
        if (c.key) {
            const auto kept = readAcceptedRelease(String((game / "serial.dat").u16string()));
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->serial, c.honest.serial);
        }
    }
}

// A new installation has kept no release, so without a floor the first genuinely signed list is
// taken, however old: one replayed from before a key was retired brings the launcher of its day,
// which still trusts that key. The floor, the serial of the release that retired it, refuses it.
TEST_F(Attack, AFloorKeepsANewInstallationFromAnOlderLauncher) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> floor;
        bool inChild;  // through the headless runner's --min-serial
        bool replaced;  // the replayed launcher took over
    } cases[] = {
        {"no floor", std::nullopt, false, true},
        {"the floor of the release that retired the key", kB2.serial, false, false},
        {"the same floor given to the headless runner", kB2.serial, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        const std::string set = "attack.floor." + std::to_string(&c - cases);
        serve(set, kA2);

        const Outcome replay = run(set, true, c.inChild, c.floor);
        if (c.replaced) {
            EXPECT_EQ(replay.messages, "");
            EXPECT_TRUE(replay.scriptStarted);
            EXPECT_EQ(readFile(game / "Launcher.exe"), kA2.launcher);
            continue;
        }
        EXPECT_EQ(replay.messages, kOlder);
        EXPECT_EQ(replay.status, "Could not update files");
        EXPECT_EQ(replay.outcome, RunOutcome::Refused);
        EXPECT_FALSE(replay.scriptStarted);
        EXPECT_TRUE(std::filesystem::is_empty(game)) << "nothing is written, not even serial.dat";

        // The release that retired the key is taken, and kept.
        serve(set, kB2);
        const Outcome honest = run(set, true, false, c.floor);
        EXPECT_EQ(honest.messages, "");
        EXPECT_TRUE(honest.scriptStarted);
        EXPECT_EQ(readFile(game / "Launcher.exe"), kB2.launcher);
        const auto kept = readAcceptedRelease(String((game / "serial.dat").u16string()));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->serial, kB2.serial);
    }
}
