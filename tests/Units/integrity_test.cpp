// An update is whole and verified, or it visibly failed. Each stage of a run (the list, a large
// file, a batch, the self entry) meets a server that answers badly: the run must say so, leave
// data.dat as it was, make no endless requests and trust no file it did not write whole, so that
// a normal run against the whole server afterwards repairs everything.
//
// Failed downloads end the process, so those stages run in the headless runner as a child
// process; the list and the self entry end their run inside the process and run here.
#include "EngineFixture.h"
#include "Forms.h"
#include "Publish.h"
#include "RunnerChild.h"
#include "Shell.h"
#include "UpdateServer.h"

#include <cstring>

using namespace enginetest;

namespace {

enum class Stage { List, Single, Batch, Self };

const char* stageName(Stage stage) {
    switch (stage) {
    case Stage::List: return "list";
    case Stage::Single: return "single file";
    case Stage::Batch: return "batch";
    case Stage::Self: return "self entry";
    }
    return "?";
}

// What the game holds before the run (installed with timestamp 100) and what the server offers
// (timestamp 200). big.pak is listed above the single-file limit, so it has a request of its own.
const std::string kOldBig = "big, as installed", kOldA = "a, as installed", kOldB = "b, as installed";
std::string numbered(const char* name, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += std::string(name) + " line " + std::to_string(i * 7919 % 1000) + "\n";
    return text;
}
const std::string kBig = numbered("big", 4000), kA = numbered("a", 300), kB = numbered("b", 300);
const std::string kNewLauncher = numbered("the next launcher", 200);
constexpr double kInstalled = 100.0, kPublished = 200.0;

// How the server answers the stage's request.
enum class Answer { Empty200, Empty500, StreamCut, ConnectionCut, NoLength, ErrorPage, Slow, Empty200Once, CutInSecondOnce };

struct Row {
    Stage stage;
    Answer answer;
    const char* name;
    bool whole;                         // the run completes as against a whole server
    std::string box;                    // the one message of a failure, "[caption] text"; a final "*": any rest
    std::vector<std::string> requests;  // after the list: every request the run made
};

class Integrity : public EngineTest {
protected:
    std::string setName(const Row& row) const { return std::string("integrity.") + std::to_string(&row - rows_.data()); }

    static std::string entry(const char* element, const std::string& path, const std::string& content, std::int64_t size) {
        return std::string("<") + element + " path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" size=\"" +
               std::to_string(size) + "\" timestamp=\"" + timestampHex(kPublished) + "\"/>\n";
    }

    static std::string listXml(bool withSelf) {
        // The self entry, when there is one, comes first.
        const std::string entries =
            (withSelf ? entry("self", "Launcher.exe", kNewLauncher, static_cast<std::int64_t>(bzip2(kNewLauncher).size())) : "") +
            entry("file", "big.pak", kBig, 9437185) + entry("file", "data\\a.txt", kA, static_cast<std::int64_t>(bzip2(kA).size())) +
            entry("file", "data\\b.txt", kB, static_cast<std::int64_t>(bzip2(kB).size()));
        return "<?xml version=\"1.0\"?>\n<files>\n" + entries + "</files>\n";
    }

    // The whole server: every file as publish leaves it.
    static void serveWhole(const std::string& set, bool withSelf) {
        updateserver::PlaceFile(set, "big.pak.bz2", bzip2(kBig));
        updateserver::PlaceFile(set, "data\\a.txt.bz2", bzip2(kA));
        updateserver::PlaceFile(set, "data\\b.txt.bz2", bzip2(kB));
        updateserver::PlaceFile(set, "Launcher.exe.bz2", bzip2(kNewLauncher));
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        updateserver::PlaceFile(set, "files.xml", listXml(withSelf));
    }

    static std::string faultedFile(Stage stage) {
        switch (stage) {
        case Stage::List: return "files.xml";
        case Stage::Single: return "big.pak.bz2";
        case Stage::Batch: return "download.php";
        case Stage::Self: return "Launcher.exe.bz2";
        }
        return {};
    }

    static void breakServer(const std::string& set, const Row& row) {
        const std::string file = faultedFile(row.stage);
        updateserver::Fault fault;
        switch (row.answer) {
        case Answer::Empty200:
        case Answer::Empty200Once:
            fault.status = 200;
            fault.body = "";
            fault.times = row.answer == Answer::Empty200Once ? 1 : 0;
            break;
        case Answer::Empty500:
            fault.status = 500;
            fault.body = "";
            break;
        case Answer::StreamCut: {
            // Half uploaded: HTTP is fine, the stream or list just ends early. In a batch the file
            // that download.php reads is the cut one.
            const std::string cut = row.stage == Stage::Batch ? "data\\b.txt.bz2" : file;
            const std::string whole = row.stage == Stage::List ? listXml(false) : bzip2(row.stage == Stage::Single ? kBig : row.stage == Stage::Batch ? kB : kNewLauncher);
            updateserver::PlaceFile(set, cut, whole.substr(0, whole.size() / 2));
            return;
        }
        case Answer::ConnectionCut:
            fault.cutAfter = 20;
            break;
        case Answer::CutInSecondOnce:
            // Inside b's stream, after the whole of a's.
            fault.cutAfter = static_cast<std::int64_t>(bzip2(kA).size() + bzip2(kB).size() / 2);
            fault.times = 1;
            break;
        case Answer::NoLength:
            fault.withoutContentLength = true;
            break;
        case Answer::ErrorPage:
            fault = updateserver::ErrorPage(500);
            break;
        case Answer::Slow:
            fault.delayMs = 15;
            fault.chunkBytes = 512;
            break;
        }
        updateserver::InjectFault(set, file, fault);
    }

    void installOldVersion() {
        writeFile(game / "big.pak", kOldBig);
        writeFile(game / "data" / "a.txt", kOldA);
        writeFile(game / "data" / "b.txt", kOldB);
        writeStoredTimestamp(String((game / "data.dat").u16string()), kInstalled);
    }

    double storedOnDisk() const {
        const std::string bytes = readFile(game / "data.dat");
        double value = -1;
        if (bytes.size() == 8) std::memcpy(&value, bytes.data(), 8);
        return value;
    }

    struct Outcome {
        std::string messages;  // "[caption] text" lines
        std::string status;
        bool scriptStarted = false;
        RunOutcome outcome = RunOutcome::Updated;  // in a child, told by its exit code
        std::string verdict;                       // a child's closing line on a failure
    };

    // A run inside this process, with the stored timestamp read as the launcher reads it.
    Outcome runHere(const std::string& address) {
        messages.Clear();
        sys::ShellRecorder shell;
        Outcome outcome;
        storedTimestamp = readStoredTimestamp(String((game / "data.dat").u16string()));
        {
            TDownloaderThread thread(true, settings(String::FromUtf8(address)), &taskbarInterface, &storedTimestamp);
            runToEnd(thread);
            EXPECT_FALSE(thread.file.IsOpen()) << "a file is left open";
            outcome.outcome = thread.outcome;
        }
        for (const auto& box : messages.Messages()) outcome.messages += "[" + box.caption.ToUtf8() + "] " + box.text.ToUtf8() + "\n";
        outcome.status = lblStatus->Caption().ToUtf8();
        outcome.scriptStarted = !shell.Calls().empty();
        return outcome;
    }

    static Outcome runChild(const std::string& address) {
        const RunnerOutcome child = runRunner(address);
        EXPECT_TRUE(child.exitCode == 0 || child.exitCode == 1) << "exit code " << child.exitCode;
        Outcome outcome;
        outcome.messages = child.messages;
        outcome.status = child.status;
        outcome.outcome = child.exitCode == 0 ? RunOutcome::Updated : RunOutcome::Failed;
        outcome.verdict = child.verdict;
        return outcome;
    }

    void check(const Row& row) {
        const std::string set = setName(row);
        const bool withSelf = row.stage == Stage::Self;
        // The game folder is the current directory: emptied, not removed.
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        installOldVersion();
        serveWhole(set, withSelf);
        breakServer(set, row);
        updateserver::RecordRequests(set);

        const bool inProcess = row.stage == Stage::List || row.stage == Stage::Self;
        const std::string address = updateserver::SetUrl(set);
        const Outcome outcome = inProcess ? runHere(address) : runChild(address);

        std::vector<std::string> requests = {"GET files.xml"};
        requests.insert(requests.end(), row.requests.begin(), row.requests.end());
        EXPECT_EQ(updateserver::RecordedRequests(set), requests);
        // How the run ended, as the headless runner's exit code tells it: a failure with one
        // line that names the file, or the list.
        EXPECT_EQ(outcome.outcome, row.whole ? RunOutcome::Updated : RunOutcome::Failed);
        if (!inProcess && !row.whole) {
            EXPECT_TRUE(outcome.verdict.starts_with("headless-runner: update failed: ")) << outcome.verdict;
        }
        if (row.whole) {
            EXPECT_EQ(outcome.messages, "");
            if (withSelf) {
                EXPECT_TRUE(outcome.scriptStarted);
                EXPECT_EQ(readFile(game / "Launcher.exe"), kNewLauncher);
            } else {
                EXPECT_EQ(outcome.status, "Download complete, You may start the game");
                EXPECT_EQ(readFile(game / "big.pak"), kBig);
                EXPECT_EQ(readFile(game / "data" / "b.txt"), kB);
                EXPECT_EQ(storedOnDisk(), kPublished);
            }
            return;
        }
        if (row.box.back() == '*') EXPECT_EQ(outcome.messages.rfind(row.box.substr(0, row.box.size() - 1), 0), 0u) << outcome.messages;
        else EXPECT_EQ(outcome.messages, row.box + "\n");
        // A list the run could not read leaves the status line empty.
        const bool listUnread = row.stage == Stage::List && row.answer != Answer::ConnectionCut;
        EXPECT_EQ(outcome.status, listUnread ? "" : "Could not update files");
        EXPECT_FALSE(outcome.scriptStarted);
        EXPECT_FALSE(std::filesystem::exists(game / "update.bat"));
        EXPECT_EQ(storedOnDisk(), kInstalled) << "data.dat moved on";
        // Each file is the installed copy or the whole new one, never what arrived of it, and
        // nothing unfinished is left beside it.
        const struct {
            std::filesystem::path path;
            std::string installed, published;
        } files[] = {{"big.pak", kOldBig, kBig}, {"data/a.txt", kOldA, kA}, {"data/b.txt", kOldB, kB}};
        for (const auto& file : files) {
            const std::string now = readFile(game / file.path);
            EXPECT_TRUE(now == file.installed || now == file.published) << file.path << " holds neither version";
        }
        EXPECT_FALSE(std::filesystem::exists(game / "Launcher.exe")) << "the launcher's next copy was not proven";
        for (const auto& item : std::filesystem::recursive_directory_iterator(game))
            EXPECT_NE(item.path().extension(), ".new") << item.path();

        // The whole server again: a normal run, trusting data.dat, repairs every file.
        updateserver::ClearFault(set, faultedFile(row.stage));
        serveWhole(set, withSelf);
        const Outcome repair = runHere(address);
        EXPECT_EQ(repair.messages, "");
        if (withSelf) {
            EXPECT_TRUE(repair.scriptStarted);
            EXPECT_EQ(readFile(game / "Launcher.exe"), kNewLauncher);
            return;
        }
        EXPECT_EQ(readFile(game / "big.pak"), kBig);
        EXPECT_EQ(readFile(game / "data" / "a.txt"), kA);
        EXPECT_EQ(readFile(game / "data" / "b.txt"), kB);
        EXPECT_EQ(storedOnDisk(), kPublished);
    }

    const std::vector<Row>& rows_ = table();

    static const std::vector<Row>& table() {
        const std::string big = "GET big.pak.bz2", both = "POST download.php data\\a.txt.bz2*data\\b.txt.bz2",
                          onlyB = "POST download.php data\\b.txt.bz2", self = "GET Launcher.exe.bz2";
        const std::string unable = "[Unable to download...] ", xml = "[Error in XML file!] *";
        const std::string caseHint = "\nPath is case-sensitive - try to correct it.";
        // A well-formed page reads as a list of entries without digests.
        const std::string noHash = "[" + Application->Title.ToUtf8() + "] Invalid hash: ";
        static const std::vector<Row> rows = {
            {Stage::List, Answer::Empty200, "empty 200", false, xml, {}},
            {Stage::List, Answer::Empty500, "empty 500", false, xml, {}},
            {Stage::List, Answer::StreamCut, "list cut, matching length", false, xml, {}},
            {Stage::List, Answer::ConnectionCut, "connection cut", false, unable, {}},
            {Stage::List, Answer::NoLength, "no length", true, "", {big, both}},
            {Stage::List, Answer::ErrorPage, "error page", false, noHash, {}},
            {Stage::List, Answer::Slow, "slow body", true, "", {big, both}},

            {Stage::Single, Answer::Empty200, "empty 200", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::Empty500, "empty 500", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::StreamCut, "stream cut, matching length", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::ConnectionCut, "connection cut", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::NoLength, "no length", true, "", {big, both}},
            {Stage::Single, Answer::ErrorPage, "error page", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::Slow, "slow body", true, "", {big, both}},

            // An answer that ends early is asked for once more, from the entry it stopped at.
            {Stage::Batch, Answer::Empty200, "empty 200", false, unable + "data\\a.txt" + caseHint, {big, both, both}},
            {Stage::Batch, Answer::Empty500, "empty 500", false, unable + "data\\a.txt" + caseHint, {big, both, both}},
            {Stage::Batch, Answer::StreamCut, "second stream cut, matching length", false, unable + "data\\b.txt" + caseHint, {big, both, onlyB}},
            {Stage::Batch, Answer::ConnectionCut, "connection cut", false, unable + "data\\a.txt" + caseHint, {big, both, both}},
            {Stage::Batch, Answer::NoLength, "no length", true, "", {big, both}},
            {Stage::Batch, Answer::ErrorPage, "error page", false, unable + "<!DOCTYPE html>*", {big, both, both}},
            {Stage::Batch, Answer::Slow, "slow body", true, "", {big, both}},
            {Stage::Batch, Answer::Empty200Once, "one empty answer, then a whole one", true, "", {big, both, both}},
            {Stage::Batch, Answer::CutInSecondOnce, "one answer cut in its second stream", true, "", {big, both, onlyB}},

            {Stage::Self, Answer::Empty200, "empty 200", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::Empty500, "empty 500", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::StreamCut, "stream cut, matching length", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::ConnectionCut, "connection cut", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::NoLength, "no length", true, "", {self}},
            {Stage::Self, Answer::ErrorPage, "error page", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::Slow, "slow body", true, "", {self}},
        };
        return rows;
    }
};

} // namespace

TEST_F(Integrity, EveryStageAgainstEveryBadAnswer) {
    for (const Row& row : rows_) {
        SCOPED_TRACE(std::string(stageName(row.stage)) + ": " + row.name);
        check(row);
    }
}
