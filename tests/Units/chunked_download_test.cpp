// A large file with a chunk index, brought up to date from what the game holds: every kind of
// change meets every way a server may answer, and each time the file ends as the new version
// exactly, by a bounded number of requests; ranges alone where the server serves them. A lost
// connection is taken up from what arrived, in the same run and at the next start.
#include "ChunkedStream.h"
#include "EngineFixture.h"
#include "InstalledIndexes.h"
#include "ListSignature.h"
#include "Publish.h"
#include "RunnerChild.h"
#include "StagedFile.h"
#include "UpdateServer.h"

#include <functional>
#include <set>

using namespace enginetest;

namespace {

const std::string kBase = gameLike(1600000, 5);

std::string edited(std::string content) {
    for (std::size_t at : {std::size_t{200000}, std::size_t{900000}, std::size_t{1400000}}) content.replace(at, 3000, randomBytes(3000, at));
    return content;
}

class ChunkedDownload : public EngineTest {
public:
    // The set serves `content` as big.pak, listed above the single-request limit with its index.
    // `index` may be changed on the way (then the list vouches for the changed one); `indexDigest`
    // replaces the digest the list gives.
    void serve(const std::string& set, const std::string& content, const std::function<void(chunks::ChunkIndex&)>& changeIndex = {},
               const std::string& indexDigest = "") {
        Compressed compressed = compressedAtChunks(content);
        if (changeIndex) changeIndex(compressed.index);
        const std::string index = chunks::WriteIndex(compressed.index);
        updateserver::PlaceFile(set, "big.pak.bz2", compressed.stream);
        updateserver::PlaceFile(set, "big.pak.bz2.idx", index);
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        updateserver::PlaceFile(set, "files.xml",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files serial=\"5\">\n  <file path=\"big.pak\" hash=\"" +
                                    hexMd5(content) + "\" size=\"" + std::to_string(singleFileLimit + 1) + "\" timestamp=\"" +
                                    timestampHex(200) + "\" index-size=\"" + std::to_string(index.size()) + "\" index-sha256=\"" +
                                    (indexDigest.empty() ? hexOf(sha256Of(index)) : indexDigest) + "\"/>\n</files>\n");
        streamSize_ = compressed.stream.size();
        updateserver::RecordRequests(set);
    }

    void install(const std::string* installed, const std::string* earlierAttempt) {
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        if (installed) writeFile(game / "big.pak", *installed);
        if (earlierAttempt) writeFile(game / StagedFile::ResumeName(u"big.pak").u16(), *earlierAttempt);
        storeTimestamp(String((game / "data.dat").u16string()), 100);
    }

    void runHere(const std::string& set) {
        messages.Clear();
        taskbar.values.clear();
        storedTimestamp = readStoredTimestamp(String((game / "data.dat").u16string()));
        TDownloaderThread thread(true, settings(String::FromUtf8(updateserver::SetUrl(set))), &taskbarInterface, &storedTimestamp);
        runToEnd(thread);
        // What was fetched never passes what is expected: the total follows every attempt.
        for (const auto& [done, expected] : taskbar.values) EXPECT_LE(done, expected);
    }

    struct Requests {
        int whole = 0, ranges = 0, indexes = 0, all = 0;
        int streams = 0;  // of the stream, a range from a byte to its end included
        std::uint64_t rangeBytes = 0;
    };
    static Requests requestsOf(const std::string& set) {
        Requests seen;
        for (const std::string& line : updateserver::RecordedRequests(set)) {
            ++seen.all;
            if (line == "GET big.pak.bz2") ++seen.whole;
            if (line == "GET big.pak.bz2" || line.ends_with("-")) ++seen.streams;
            if (line == "GET big.pak.bz2.idx") ++seen.indexes;
            unsigned long long first = 0, last = 0;
            if (std::sscanf(line.c_str(), "GET big.pak.bz2 bytes=%llu-%llu", &first, &last) == 2) {
                ++seen.ranges;
                seen.rangeBytes += last + 1 - first;
            }
        }
        return seen;
    }

    bool nothingLeftBeside() const {
        for (const auto& item : std::filesystem::directory_iterator(game))
            if (item.path().extension() == ".new") return false;
        return true;
    }

    std::size_t streamSize_ = 0;
};

} // namespace

TEST_F(ChunkedDownload, EveryChangeAgainstEveryServerEndsAsTheNewVersion) {
    const std::string inserted = kBase.substr(0, 800000) + randomBytes(200000, 77) + kBase.substr(800000);
    std::string damaged = kBase;
    damaged[700000] = static_cast<char>(damaged[700000] ^ 1);
    const std::string longer = kBase + text(400000, 6);
    const struct Change {
        const char* name;
        std::string installed;       // empty: none
        std::string earlierAttempt;  // what an earlier attempt left; empty: nothing
        std::string published;
    } changes[] = {
        {"three edits", kBase, "", edited(kBase)},
        {"an insertion", kBase, "", inserted},
        {"cut short", longer, "", kBase},
        {"a new file", "", "", kBase},
        {"the installed copy damaged in one chunk", damaged, "", kBase},
        {"an earlier attempt's first 60%", "", kBase.substr(0, 960000), kBase},
    };
    enum Server { Ranges, NoRanges, RangeCut, NoIndex, IndexDigestWrong, ChunkDigestWrong };
    const struct {
        const char* name;
        Server server;
    } servers[] = {
        {"ranges served", Ranges},
        {"ranges ignored", NoRanges},
        {"a range answer cut", RangeCut},
        {"the index missing", NoIndex},
        {"the index's digest wrong", IndexDigestWrong},
        {"a chunk's digest wrong", ChunkDigestWrong},
    };
    int n = 0;
    for (const Change& change : changes) {
        for (const auto& server : servers) {
            SCOPED_TRACE(std::string(change.name) + ", " + server.name);
            const std::string set = "chunked." + std::to_string(n++);
            install(change.installed.empty() ? nullptr : &change.installed, change.earlierAttempt.empty() ? nullptr : &change.earlierAttempt);
            serve(set, change.published, server.server == ChunkDigestWrong ? [](chunks::ChunkIndex& index) { index.chunks[2].sha256[0] ^= 1; }
                                                                             : std::function<void(chunks::ChunkIndex&)>(),
                  server.server == IndexDigestWrong ? std::string(64, 'a') : "");
            if (server.server == NoIndex) updateserver::RemoveFile(set, "big.pak.bz2.idx");
            if (server.server == NoRanges || server.server == RangeCut) {
                updateserver::Fault fault;
                fault.ignoreRanges = server.server == NoRanges;
                if (server.server == RangeCut) {
                    fault.cutAfter = 1000;
                    fault.times = 1;
                }
                updateserver::InjectFault(set, "big.pak.bz2", fault);
            }

            runHere(set);
            EXPECT_EQ(lblStatus->Caption(), u"Download complete, You may start the game");
            EXPECT_TRUE(readFile(game / "big.pak") == change.published) << "not the new version";
            EXPECT_EQ(storedTimestamp, 200);
            EXPECT_TRUE(nothingLeftBeside());
            EXPECT_EQ(messages.Messages().size(), 0u);

            const bool held = !change.installed.empty() || !change.earlierAttempt.empty();
            const Requests seen = requestsOf(set);
            EXPECT_LE(seen.all, 8) << "requests without bound";
            if (server.server == Ranges && held) {
                EXPECT_EQ(seen.whole, 0) << "fetched whole";
                EXPECT_LT(seen.rangeBytes, streamSize_) << "ranges of everything";
            } else if (server.server == RangeCut && held) {
                EXPECT_EQ(seen.whole, 0) << "a cut range is taken up by ranges";
            } else if (server.server == RangeCut) {
                EXPECT_LE(seen.whole, 2);  // the cut one and, when nothing of it could be used, once more
            } else {
                EXPECT_EQ(seen.whole, 1) << "fetched whole once";
            }
        }
    }
}

TEST_F(ChunkedDownload, OnlyTheChangedChunksAreFetched) {
    const std::string set = "chunked.edits";
    install(&kBase, nullptr);
    const std::string next = edited(kBase);
    serve(set, next);
    runHere(set);
    ASSERT_TRUE(readFile(game / "big.pak") == next);
    const Requests seen = requestsOf(set);
    EXPECT_EQ(seen.whole, 0);
    EXPECT_EQ(seen.indexes, 1);
    EXPECT_LE(seen.ranges, 3);
    // The blocks of the new chunks that the old copy lacks, and at most a small gap between two.
    const Compressed& published = compressedAtChunks(next);
    std::set<chunks::Digest> held;
    for (const auto& chunk : compressedAtChunks(kBase).index.chunks) held.insert(chunk.sha256);
    std::uint64_t missingBits = 0;
    for (const auto& chunk : published.index.chunks)
        if (!held.count(chunk.sha256)) missingBits += chunk.bits;
    EXPECT_GT(missingBits, 0u);
    EXPECT_LE(seen.rangeBytes, missingBits / 8 + static_cast<std::uint64_t>(seen.ranges) * (16384 + 2));
}

// Failed downloads end the process: the headless runner lives through them in a child process.
TEST_F(ChunkedDownload, ALostConnectionIsTakenUpFromWhatArrivedAtTheNextStart) {
    const std::string set = "chunked.resume";
    install(nullptr, nullptr);
    const std::string index = (serve(set, kBase), readFile(updateserver::SetFolder(set) / "big.pak.bz2.idx"));
    // Every answer of the stream ends at 80% of it, the index cannot be had and a range is answered
    // with the whole stream: the few tries of the run all fail.
    updateserver::Fault fault;
    fault.cutAfter = static_cast<std::int64_t>(streamSize_ * 8 / 10);
    fault.ignoreRanges = true;
    updateserver::InjectFault(set, "big.pak.bz2", fault);
    updateserver::RemoveFile(set, "big.pak.bz2.idx");
    const RunnerOutcome failed = runRunner(updateserver::SetUrl(set));
    EXPECT_EQ(failed.messages, "[Unable to download...] big.pak\n");
    EXPECT_EQ(failed.status, "Could not update files");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(failed.verdict.starts_with("headless-runner: update failed: big.pak: ")) << failed.verdict;
    EXPECT_FALSE(std::filesystem::exists(game / "big.pak")) << "nothing unfinished under its name";
    EXPECT_EQ(readStoredTimestamp(String((game / "data.dat").u16string())), 100);
    EXPECT_TRUE(std::filesystem::exists(game / StagedFile::ResumeName(u"big.pak").u16())) << "what arrived is kept";
    const Requests first = requestsOf(set);
    EXPECT_EQ(first.streams, 3) << "three tries, no more";
    EXPECT_EQ(first.whole, 2) << "after a range answered whole, the whole stream is asked for";
    EXPECT_LE(first.all, 7);

    // The next start: only what is missing.
    updateserver::ClearFault(set, "big.pak.bz2");
    updateserver::PlaceFile(set, "big.pak.bz2.idx", index);
    updateserver::RecordRequests(set);
    const RunnerOutcome resumed = runRunner(updateserver::SetUrl(set));
    EXPECT_EQ(resumed.messages, "");
    EXPECT_EQ(resumed.status, "Download complete, You may start the game");
    EXPECT_EQ(resumed.exitCode, 0);
    EXPECT_TRUE(readFile(game / "big.pak") == kBase);
    EXPECT_TRUE(nothingLeftBeside());
    const Requests second = requestsOf(set);
    EXPECT_EQ(second.whole, 0);
    // The fifth that never arrived, and at most the block that the cut went through.
    std::uint64_t largestBlock = 0;
    for (const auto& chunk : compressedAtChunks(kBase).index.chunks) largestBlock = std::max<std::uint64_t>(largestBlock, chunk.bits / 8 + 2);
    EXPECT_LE(second.rangeBytes, streamSize_ - streamSize_ * 8 / 10 + largestBlock) << "fetched again what had arrived";
    EXPECT_GE(second.rangeBytes, streamSize_ / 10);
}

// The index of the copy installed is kept beside data.dat, so that the next update places the copy's
// chunks without reading it whole: kept after a whole install and after one by chunks, and when it
// does not describe the copy (the copy changed here, the kept file is not an index), the copy is
// cut after all and the file still ends as the new version.
TEST_F(ChunkedDownload, TheInstalledCopysIndexIsKeptAndTheFileItMakesDecides) {
    const auto kept = [] {
        const std::optional<chunks::ChunkIndex> index = installedindexes::Find(u"game.exe", u"BIG.pak");
        return index ? chunks::WriteIndex(*index) : std::string("none");
    };
    const auto published = [](const std::string& content) { return chunks::WriteIndex(compressedAtChunks(content).index); };
    const std::string set = "chunked.kept";
    install(nullptr, nullptr);
    serve(set, kBase);
    runHere(set);
    ASSERT_TRUE(readFile(game / "big.pak") == kBase);
    EXPECT_TRUE(kept() == published(kBase)) << "kept after a whole install";

    // Every release is listed with the same timestamp: the next one is newer than the stored one.
    const auto release = [&](const std::string& content) {
        serve(set, content);
        storeTimestamp(String((game / "data.dat").u16string()), 100);
        runHere(set);
    };
    std::string version = edited(kBase);
    release(version);
    ASSERT_TRUE(readFile(game / "big.pak") == version);
    EXPECT_EQ(requestsOf(set).whole, 0);
    EXPECT_TRUE(kept() == published(version)) << "kept after an update by chunks";

    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"the copy changed where the kept index says a reused chunk lies",
         [&] {
             std::string copy = readFile(game / "big.pak");
             copy.replace(50000, 100, randomBytes(100, 9));
             writeFile(game / "big.pak", copy);
         }},
        {"the kept file is no index", [&] { writeFile(game / "data.dat.chunks", "VKII not an index at all"); }},
    };
    std::size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        ++round;
        version.replace(1000000 + 10000 * round, 2000, randomBytes(2000, 40 + round));
        release(version);
        EXPECT_EQ(messages.Messages().size(), 0u);
        EXPECT_TRUE(readFile(game / "big.pak") == version);
        EXPECT_EQ(requestsOf(set).whole, 0) << "the chunks of the copy were found by cutting it";
        EXPECT_TRUE(kept() == published(version));
        EXPECT_TRUE(nothingLeftBeside());
    }
}
