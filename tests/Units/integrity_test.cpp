// An update is whole and verified, or it visibly failed. Each stage of a run (the list, its
// signature, a large file, a batch, the ranges of a large file with a chunk index, the self entry)
// meets a server that answers badly or falls silent: the run must say so, leave data.dat as it
// was, make no endless requests and trust no file it did not write whole, so that a normal run
// against the whole server afterwards repairs everything. A server silent once is taken up where
// it stood.
//
// Failed downloads end the process, so those stages run in the headless runner as a child
// process; the list, its signature and the self entry end their run inside the process and run
// here. Every run has a stall limit of one second, so that silences (and the pauses between
// tries, which follow the limit) cost the table little time.
#include "Bzip2Blocks.h"
#include "ChunkedStream.h"
#include "EngineFixture.h"
#include "Forms.h"
#include "ListSignature.h"
#include "Publish.h"
#include "RunnerChild.h"
#include "Shell.h"
#include "Signing.h"
#include "StagedFile.h"
#include "UpdateServer.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

using namespace enginetest;

namespace {

enum class Stage { List, Signature, Single, Batch, Range, Self };

const char* stageName(Stage stage) {
    switch (stage) {
    case Stage::List: return "list";
    case Stage::Signature: return "signature";
    case Stage::Single: return "single file";
    case Stage::Batch: return "batch";
    case Stage::Range: return "range";
    case Stage::Self: return "self entry";
    }
    return "?";
}

// What the game holds before the run (installed with timestamp 100) and what the server offers
// (timestamp 200). big.pak is listed above the single-file limit, so it has a request of its own.
const std::string kOldBig = "big, as installed", kOldA = "a, as installed", kOldB = "b, as installed";
const std::string kBig = numbered("big", 4000), kA = numbered("a", 300), kB = numbered("b", 300);
const std::string kNewLauncher = numbered("the next launcher", 200);
constexpr double kInstalled = 100.0, kPublished = 200.0;
constexpr std::uint32_t kStallSeconds = 1;

// The range stage's big.pak: a large file with a chunk index, one stretch of it changed, so that
// the run fetches one range and copies the rest from the installed copy.
const std::string& chunkedOld() {
    static const std::string content = gameLike(1600000, 11);
    return content;
}
const std::string& chunkedNew() {
    static const std::string content = chunkedOld().substr(0, 900000) + randomBytes(3000, 12) + chunkedOld().substr(903000);
    return content;
}
const Compressed& chunkedPublished() {
    static const Compressed compressed = compressAtChunks(chunkedNew());
    return compressed;
}

// The first byte of the range that the run asks for: where the block of the changed chunk begins.
std::int64_t changedChunkByte() {
    static const std::int64_t byte = [] {
        std::set<chunks::Digest> held;
        for (const auto& chunk : compressedAtChunks(chunkedOld()).index.chunks) held.insert(chunk.sha256);
        std::uint64_t bit = bzblocks::kHeaderBits;
        for (const auto& chunk : chunkedPublished().index.chunks) {
            if (!held.count(chunk.sha256)) return static_cast<std::int64_t>(bit / 8);
            bit += chunk.bits;
        }
        throw std::runtime_error("no chunk of the range stage's file changed");
    }();
    return byte;
}

const std::string& oldBig(Stage stage) { return stage == Stage::Range ? chunkedOld() : kOldBig; }
const std::string& newBig(Stage stage) { return stage == Stage::Range ? chunkedNew() : kBig; }

// How the server answers the stage's request. A stall sends a few bytes, then nothing on an open
// connection: for good on every request, or once, further in.
enum class Answer {
    Empty200, Empty500, StreamCut, ConnectionCut, NoLength, ErrorPage, Slow, Empty200Once, CutInSecondOnce, StallForGood, StallOnce
};

struct Row {
    Stage stage;
    Answer answer;
    const char* name;
    bool whole;                         // the run completes as against a whole server
    std::string box;                    // the one message of a failure, "[caption] text"; a final "*": any rest
    std::vector<std::string> requests;  // after the list: every request the run made; a range of chunks reads "GET big.pak.bz2 chunks"
};

class Integrity : public EngineTest {
protected:
    std::string setName(const Row& row) const { return std::string("integrity.") + std::to_string(&row - rows_.data()); }

    // An entry with its SHA-256 too, which a run with the publisher's key requires.
    static std::string entry(const char* element, const std::string& path, const std::string& content, std::int64_t size,
                             const std::string& more = "") {
        return std::string("<") + element + " path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" sha256=\"" + hexOf(sha256Of(content)) +
               "\" size=\"" + std::to_string(size) + "\" timestamp=\"" + timestampHex(kPublished) + "\"" + more + "/>\n";
    }

    static std::string listXml(Stage stage) {
        std::string index;
        if (stage == Stage::Range) {
            const std::string bytes = chunks::WriteIndex(chunkedPublished().index);
            index = " index-size=\"" + std::to_string(bytes.size()) + "\" index-sha256=\"" + hexOf(sha256Of(bytes)) + "\"";
        }
        // The self entry, when there is one, comes first.
        const std::string entries =
            (stage == Stage::Self ? entry("self", "Launcher.exe", kNewLauncher, static_cast<std::int64_t>(bzip2(kNewLauncher).size())) : "") +
            entry("file", "big.pak", newBig(stage), 9437185, index) +
            entry("file", "data\\a.txt", kA, static_cast<std::int64_t>(bzip2(kA).size())) +
            entry("file", "data\\b.txt", kB, static_cast<std::int64_t>(bzip2(kB).size()));
        return "<?xml version=\"1.0\"?>\n<files>\n" + entries + "</files>\n";
    }

    // The whole server: every file as publish leaves it.
    void serveWhole(const std::string& set, Stage stage) {
        if (stage == Stage::Range) {
            updateserver::PlaceFile(set, "big.pak.bz2", chunkedPublished().stream);
            updateserver::PlaceFile(set, "big.pak.bz2.idx", chunks::WriteIndex(chunkedPublished().index));
        } else {
            updateserver::PlaceFile(set, "big.pak.bz2", bzip2(kBig));
        }
        updateserver::PlaceFile(set, "data\\a.txt.bz2", bzip2(kA));
        updateserver::PlaceFile(set, "data\\b.txt.bz2", bzip2(kB));
        updateserver::PlaceFile(set, "Launcher.exe.bz2", bzip2(kNewLauncher));
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        const std::string list = listXml(stage);
        updateserver::PlaceFile(set, "files.xml", list);
        if (stage == Stage::Signature) updateserver::PlaceFile(set, "files.xml.sig", publish::SigningKey(keyFile()).Sign(list));
    }

    static std::string faultedFile(Stage stage) {
        switch (stage) {
        case Stage::List: return "files.xml";
        case Stage::Signature: return "files.xml.sig";
        case Stage::Single:
        case Stage::Range: return "big.pak.bz2";
        case Stage::Batch: return "download.php";
        case Stage::Self: return "Launcher.exe.bz2";
        }
        return {};
    }

    // The publisher's key, for the signature's stage.
    std::filesystem::path keyFile() {
        const std::filesystem::path file = game.parent_path() / "publisher.pem";
        if (!std::filesystem::exists(file)) publicKey_ = String::FromUtf8(publish::NewKey(file));
        return file;
    }

    // Where a stall of the stage's answer begins, in bytes of the file: for good, within the first
    // entry (or a few bytes into the range of chunks); once, in the middle of the answer (for a
    // batch, of its second stream).
    static std::int64_t stallPoint(Stage stage, Answer answer) {
        if (stage == Stage::Range) return changedChunkByte() + 1000;
        if (answer == Answer::StallForGood) return 20;
        switch (stage) {
        case Stage::List: return static_cast<std::int64_t>(listXml(stage).size() / 2);
        case Stage::Signature: return 20;
        case Stage::Single: return static_cast<std::int64_t>(bzip2(kBig).size() / 2);
        case Stage::Batch: return static_cast<std::int64_t>(bzip2(kA).size() + bzip2(kB).size() / 2);
        case Stage::Self: return static_cast<std::int64_t>(bzip2(kNewLauncher).size() / 2);
        case Stage::Range: break;
        }
        return 0;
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
            const std::string whole = row.stage == Stage::List ? listXml(Stage::List) : bzip2(row.stage == Stage::Single ? kBig : row.stage == Stage::Batch ? kB : kNewLauncher);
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
        case Answer::StallForGood:
        case Answer::StallOnce:
            fault.stallAfter = stallPoint(row.stage, row.answer);
            fault.times = row.answer == Answer::StallOnce ? 1 : 0;
            break;
        }
        updateserver::InjectFault(set, file, fault);
    }

    void installOldVersion(Stage stage) {
        writeFile(game / "big.pak", oldBig(stage));
        writeFile(game / "data" / "a.txt", kOldA);
        writeFile(game / "data" / "b.txt", kOldB);
        storeTimestamp(String((game / "data.dat").u16string()), kInstalled);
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
    Outcome runHere(const std::string& address, Stage stage) {
        messages.Clear();
        sys::ShellRecorder shell;
        Outcome outcome;
        storedTimestamp = readStoredTimestamp(String((game / "data.dat").u16string()));
        {
            DownloadSettings run = settings(String::FromUtf8(address));
            run.stallLimit = *StallLimit::FromSeconds(kStallSeconds);
            if (stage == Stage::Signature) run.publicKey = publicKey_;
            TDownloaderThread thread(true, run, &taskbarInterface, &storedTimestamp);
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
        const RunnerOutcome child = runRunner(address, {u"--stall-limit", String(IntToStr(kStallSeconds)).u16()});
        EXPECT_TRUE(child.exitCode == 0 || child.exitCode == 1) << "exit code " << child.exitCode;
        Outcome outcome;
        outcome.messages = child.messages;
        outcome.status = child.status;
        outcome.outcome = child.exitCode == 0 ? RunOutcome::Updated : RunOutcome::Failed;
        outcome.verdict = child.verdict;
        return outcome;
    }

    // The requests of the set, a range of chunks (whose bytes the index decides) as "chunks".
    static std::vector<std::string> requestsOf(const std::string& set) {
        std::vector<std::string> lines = updateserver::RecordedRequests(set);
        for (std::string& line : lines) {
            unsigned long long first = 0, last = 0;
            char after = 0;
            if (std::sscanf(line.c_str(), "GET big.pak.bz2 bytes=%llu-%llu%c", &first, &last, &after) == 2) line = "GET big.pak.bz2 chunks";
        }
        return lines;
    }

    void check(const Row& row) {
        const std::string set = setName(row);
        const bool withSelf = row.stage == Stage::Self;
        // The game folder is the current directory: emptied, not removed.
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        installOldVersion(row.stage);
        serveWhole(set, row.stage);
        breakServer(set, row);
        updateserver::RecordRequests(set);

        const bool inProcess = row.stage == Stage::List || row.stage == Stage::Signature || row.stage == Stage::Self;
        const bool stall = row.answer == Answer::StallForGood || row.answer == Answer::StallOnce;
        const std::string address = updateserver::SetUrl(set);
        const Outcome outcome = inProcess ? runHere(address, row.stage) : runChild(address);

        std::vector<std::string> requests = {"GET files.xml"};
        requests.insert(requests.end(), row.requests.begin(), row.requests.end());
        EXPECT_EQ(requestsOf(set), requests);
        // How the run ended, as the headless runner's exit code tells it: a failure with one
        // line that names the file, or the list, and a silent server as such.
        EXPECT_EQ(outcome.outcome, row.whole ? RunOutcome::Updated : RunOutcome::Failed);
        if (!inProcess && !row.whole) {
            EXPECT_TRUE(outcome.verdict.starts_with("headless-runner: update failed: ")) << outcome.verdict;
            if (stall) {
                EXPECT_TRUE(outcome.verdict.ends_with(": the update server stopped answering (no byte for 1 s)")) << outcome.verdict;
            }
        }
        if (row.whole) {
            EXPECT_EQ(outcome.messages, "");
            if (withSelf) {
                EXPECT_TRUE(outcome.scriptStarted);
                EXPECT_EQ(readFile(game / "Launcher.exe"), kNewLauncher);
            } else {
                EXPECT_EQ(outcome.status, "Download complete, You may start the game");
                EXPECT_TRUE(readFile(game / "big.pak") == newBig(row.stage)) << "big.pak is not the new version";
                EXPECT_EQ(readFile(game / "data" / "b.txt"), kB);
                EXPECT_EQ(storedOnDisk(), kPublished);
            }
            return;
        }
        if (row.box.back() == '*') EXPECT_EQ(outcome.messages.rfind(row.box.substr(0, row.box.size() - 1), 0), 0u) << outcome.messages;
        else EXPECT_EQ(outcome.messages, row.box + "\n");
        // A list the run could read, yet not as a list, leaves the status line empty.
        const bool listUnread = row.stage == Stage::List && row.answer != Answer::ConnectionCut && !stall;
        EXPECT_EQ(outcome.status, listUnread ? "" : "Could not update files");
        EXPECT_FALSE(outcome.scriptStarted);
        EXPECT_FALSE(std::filesystem::exists(game / "update.bat"));
        EXPECT_EQ(storedOnDisk(), kInstalled) << "data.dat moved on";
        // Each file is the installed copy or the whole new one, never what arrived of it, and
        // nothing unfinished is left beside it.
        const struct {
            std::filesystem::path path;
            std::string installed, published;
        } files[] = {{"big.pak", oldBig(row.stage), newBig(row.stage)}, {"data/a.txt", kOldA, kA}, {"data/b.txt", kOldB, kB}};
        for (const auto& file : files) {
            const std::string now = readFile(game / file.path);
            EXPECT_TRUE(now == file.installed || now == file.published) << file.path << " holds neither version";
        }
        EXPECT_FALSE(std::filesystem::exists(game / "Launcher.exe")) << "the launcher's next copy was not proven";
        // The chunks of a file with an index that did arrive wait under its resume name, to be
        // taken up at the next start; nothing else is left beside a file.
        const std::filesystem::path resume = game / StagedFile::ResumeName(u"big.pak").u16();
        for (const auto& item : std::filesystem::recursive_directory_iterator(game))
            if (!(row.stage == Stage::Range && item.path() == resume)) {
                EXPECT_NE(item.path().extension(), ".new") << item.path();
            }

        // The whole server again: a normal run, trusting data.dat, repairs every file.
        updateserver::ClearFault(set, faultedFile(row.stage));
        serveWhole(set, row.stage);
        const Outcome repair = runHere(address, row.stage);
        EXPECT_EQ(repair.messages, "");
        if (withSelf) {
            EXPECT_TRUE(repair.scriptStarted);
            EXPECT_EQ(readFile(game / "Launcher.exe"), kNewLauncher);
            return;
        }
        EXPECT_TRUE(readFile(game / "big.pak") == newBig(row.stage)) << "big.pak is not the new version";
        EXPECT_EQ(readFile(game / "data" / "a.txt"), kA);
        EXPECT_EQ(readFile(game / "data" / "b.txt"), kB);
        EXPECT_EQ(storedOnDisk(), kPublished);
    }

    void checkStage(Stage stage) {
        int rows = 0;
        for (const Row& row : rows_) {
            if (row.stage != stage) continue;
            SCOPED_TRACE(std::string(stageName(row.stage)) + ": " + row.name);
            check(row);
            ++rows;
        }
        EXPECT_GT(rows, 0) << "the table has no row of the stage " << stageName(stage);
    }

    const std::vector<Row>& rows_ = table();
    String publicKey_;

    static const std::vector<Row>& table() {
        const std::string big = "GET big.pak.bz2", both = "POST download.php data\\a.txt.bz2*data\\b.txt.bz2",
                          onlyB = "POST download.php data\\b.txt.bz2", self = "GET Launcher.exe.bz2", list = "GET files.xml",
                          sig = "GET files.xml.sig", index = "GET big.pak.bz2.idx", chunks = "GET big.pak.bz2 chunks";
        const std::string unable = "[Unable to download...] ", xml = "[Error in XML file!] *";
        const std::string caseHint = "\nPath is case-sensitive - try to correct it.";
        const std::string silent = unable + "The update server stopped answering: ";
        // A well-formed page reads as a list of entries without digests.
        const std::string noHash = "[" + Application->Title.ToUtf8() + "] Invalid hash: ";
        // A request taken up from byte `from` of its stream.
        const auto from = [](const std::string& request, std::int64_t byte) { return request + " bytes=" + std::to_string(byte) + "-"; };
        const auto onceAt = [](Stage stage) { return stallPoint(stage, Answer::StallOnce); };
        static const std::vector<Row> rows = {
            // A list cut or silent is asked for again whole, three times in all.
            {Stage::List, Answer::Empty200, "empty 200", false, xml, {}},
            {Stage::List, Answer::Empty500, "empty 500", false, xml, {}},
            {Stage::List, Answer::StreamCut, "list cut, matching length", false, xml, {}},
            {Stage::List, Answer::ConnectionCut, "connection cut", false, unable, {list, list}},
            {Stage::List, Answer::NoLength, "no length", true, "", {big, both}},
            {Stage::List, Answer::ErrorPage, "error page", false, noHash, {}},
            {Stage::List, Answer::Slow, "slow body", true, "", {big, both}},
            {Stage::List, Answer::StallForGood, "silent for good", false, silent + "files.xml", {list, list}},
            {Stage::List, Answer::StallOnce, "silent once", true, "", {list, big, both}},

            {Stage::Signature, Answer::StallForGood, "silent for good", false, silent + "files.xml.sig", {sig, sig, sig}},
            {Stage::Signature, Answer::StallOnce, "silent once", true, "", {sig, sig, big, both}},

            // A stream cut or silent is taken up by a range from the byte it reached.
            {Stage::Single, Answer::Empty200, "empty 200", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::Empty500, "empty 500", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::StreamCut, "stream cut, matching length", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::ConnectionCut, "connection cut", false, unable + "big.pak", {big, from(big, 20), from(big, 20)}},
            {Stage::Single, Answer::NoLength, "no length", true, "", {big, both}},
            {Stage::Single, Answer::ErrorPage, "error page", false, unable + "big.pak", {big}},
            {Stage::Single, Answer::Slow, "slow body", true, "", {big, both}},
            {Stage::Single, Answer::StallForGood, "silent for good", false, silent + "big.pak", {big, from(big, 20), from(big, 20)}},
            {Stage::Single, Answer::StallOnce, "silent once", true, "", {big, from(big, onceAt(Stage::Single)), both}},

            // An answer that ends early is asked for again from the entry it stopped at, three
            // times in all.
            {Stage::Batch, Answer::Empty200, "empty 200", false, unable + "data\\a.txt" + caseHint, {big, both, both, both}},
            {Stage::Batch, Answer::Empty500, "empty 500", false, unable + "data\\a.txt" + caseHint, {big, both, both, both}},
            {Stage::Batch, Answer::StreamCut, "second stream cut, matching length", false, unable + "data\\b.txt" + caseHint,
             {big, both, onlyB, onlyB}},
            {Stage::Batch, Answer::ConnectionCut, "connection cut", false, unable + "data\\a.txt" + caseHint, {big, both, both, both}},
            {Stage::Batch, Answer::NoLength, "no length", true, "", {big, both}},
            {Stage::Batch, Answer::ErrorPage, "error page", false, unable + "<!DOCTYPE html>*", {big, both, both, both}},
            {Stage::Batch, Answer::Slow, "slow body", true, "", {big, both}},
            {Stage::Batch, Answer::Empty200Once, "one empty answer, then a whole one", true, "", {big, both, both}},
            {Stage::Batch, Answer::CutInSecondOnce, "one answer cut in its second stream", true, "", {big, both, onlyB}},
            {Stage::Batch, Answer::StallForGood, "silent for good", false, silent + "data\\a.txt", {big, both, both, both}},
            {Stage::Batch, Answer::StallOnce, "silent once in its second stream", true, "", {big, both, onlyB}},

            // The chunks are taken up from what arrived: the index again, then what is missing.
            {Stage::Range, Answer::StallForGood, "silent for good", false, silent + "big.pak", {index, chunks, index, chunks, index, chunks}},
            {Stage::Range, Answer::StallOnce, "silent once", true, "", {index, chunks, index, chunks, both}},

            {Stage::Self, Answer::Empty200, "empty 200", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::Empty500, "empty 500", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::StreamCut, "stream cut, matching length", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::ConnectionCut, "connection cut", false, unable + "Launcher.exe", {self, from(self, 20), from(self, 20)}},
            {Stage::Self, Answer::NoLength, "no length", true, "", {self}},
            {Stage::Self, Answer::ErrorPage, "error page", false, unable + "Launcher.exe", {self}},
            {Stage::Self, Answer::Slow, "slow body", true, "", {self}},
            {Stage::Self, Answer::StallForGood, "silent for good", false, silent + "Launcher.exe", {self, from(self, 20), from(self, 20)}},
            {Stage::Self, Answer::StallOnce, "silent once", true, "", {self, from(self, onceAt(Stage::Self))}},
        };
        return rows;
    }
};

} // namespace

// One test a stage, so that shards share the table: its rows mostly wait out silences.
TEST_F(Integrity, TheListAgainstEveryBadAnswer) { checkStage(Stage::List); }
TEST_F(Integrity, TheSignatureAgainstEveryBadAnswer) { checkStage(Stage::Signature); }
TEST_F(Integrity, ALargeFileAgainstEveryBadAnswer) { checkStage(Stage::Single); }
TEST_F(Integrity, ABatchAgainstEveryBadAnswer) { checkStage(Stage::Batch); }
TEST_F(Integrity, TheRangesOfAFileAgainstEveryBadAnswer) { checkStage(Stage::Range); }
TEST_F(Integrity, TheSelfEntryAgainstEveryBadAnswer) { checkStage(Stage::Self); }

// A large file without a chunk index whose server fell silent is taken up by a range from the
// byte it reached, only where the server answers that range with the very bytes asked for;
// otherwise it is fetched whole again, and every time the file is proven whole.
TEST_F(Integrity, ASilentLargeFileIsTakenUpByARangeOnlyWhereOneIsServed) {
    const std::int64_t reached = stallPoint(Stage::Single, Answer::StallOnce);
    const std::string big = "GET big.pak.bz2", rest = big + " bytes=" + std::to_string(reached) + "-";
    const std::string both = "POST download.php data\\a.txt.bz2*data\\b.txt.bz2";
    const struct {
        const char* name;
        bool ignoreRanges, misplaceRange;
        std::vector<std::string> requests;
    } cases[] = {
        {"ranges served", false, false, {"GET files.xml", big, rest, both}},
        // The whole stream answers the range and falls silent again at the same byte: the file
        // starts again with it, and the next request asks for the whole stream.
        {"ranges ignored", true, false, {"GET files.xml", big, rest, big, both}},
        // A 206 for bytes from the start of the stream: not one of them is taken.
        {"a range from another byte", false, true, {"GET files.xml", big, rest, big, both}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = "integrity.range." + std::to_string(&c - cases);
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        installOldVersion(Stage::Single);
        serveWhole(set, Stage::Single);
        updateserver::Fault fault;
        fault.stallAfter = reached;
        fault.ignoreRanges = c.ignoreRanges;
        fault.misplaceRange = c.misplaceRange;
        fault.times = c.ignoreRanges || c.misplaceRange ? 2 : 1;
        updateserver::InjectFault(set, "big.pak.bz2", fault);
        updateserver::RecordRequests(set);

        const Outcome outcome = runChild(updateserver::SetUrl(set));
        EXPECT_EQ(outcome.messages, "");
        EXPECT_EQ(outcome.outcome, RunOutcome::Updated);
        EXPECT_EQ(requestsOf(set), c.requests);
        EXPECT_TRUE(readFile(game / "big.pak") == kBig) << "big.pak is not the new version";
        EXPECT_TRUE(readFile(game / "data" / "b.txt") == kB) << "b.txt is not the new version";
        EXPECT_EQ(storedOnDisk(), kPublished);
        for (const auto& item : std::filesystem::recursive_directory_iterator(game)) EXPECT_NE(item.path().extension(), ".new") << item.path();
    }
}
