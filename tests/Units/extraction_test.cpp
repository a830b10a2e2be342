#include "EngineFixture.h"
#include "LocalFailure.h"
#include "SampleData.h"
#include "StagedFile.h"

#include <algorithm>

using namespace enginetest;

namespace {

class Extraction : public EngineTest {
protected:
    // A download of `list` (closed by the end entry) set up as the batch stage does it.
    void begin(TDownloaderThread& thread, TransferList& list) {
        list.push_back(File());
        thread.current = list.begin();
        thread.hasCurrent = true;
        thread.received = 0;
        thread.total = 0;
        for (const File& f : list) thread.total += f.size;
        thread.fields.SetTotalPos(0).SetTotalMax(thread.total);
        thread.handOver();
        thread.lastTick = sys::PerformanceCounter();
        thread.groupCommits = true;
    }

    // Feeds `body` in blocks of `blockSize`, then puts what was proven in place as the download
    // stage does when its requests end; returns false when the callback stopped.
    static bool feed(TDownloaderThread& thread, const std::string& body, std::size_t blockSize) {
        bool whole = true;
        for (std::size_t at = 0; at < body.size() && whole; at += blockSize) {
            std::string block = body.substr(at, blockSize);
            whole = extractCallback(block.data(), 1, block.size(), &thread) == block.size();
        }
        return thread.settleProven() && whole;
    }

    // The tests push the bytes in from their own thread, so nothing has to answer at the address
    // in the settings.
    std::unique_ptr<TDownloaderThread> makeThread() {
        return std::make_unique<TDownloaderThread>(true, settings(u"http://127.0.0.1:1/"), &taskbarInterface, &storedTimestamp);
    }
};

// Long runs of one letter pack into very short streams, which keeps the test that tries all block
// sizes affordable. Unpacked, the two contents are 3011 and 5032 bytes.
const std::string kFirst = "first file\n" + std::string(3000, 'x');
const std::string kSecond = "second file, somewhat different\n" + std::string(5000, 'y');
// A file fetched by a request of its own: listed above singleFileLimit, several blocks long.
const std::string kLarge = text(600000, 3);

// Only the listed size is raised, past the limit that selects the handling of large files; path
// and digest still fit the real content. The size therefore no longer tells the length of the
// stream.
File largeEntry(const String& path, const std::string& content) {
    File entry = entryFor(path, content);
    entry.size += singleFileLimit;
    return entry;
}

} // namespace

// The border between the two streams has to be found wherever it falls: at the start of a block,
// inside one or at its end. Sizes from one byte up to the whole body in a single call cover all of
// these.
TEST_F(Extraction, StreamsBackToBackInBlocksOfEverySize) {
    const std::string body = bzip2(kFirst) + bzip2(kSecond);
    for (std::size_t blockSize = 1; blockSize <= body.size(); ++blockSize) {
        // Files of the previous round must go, or a round that wrote nothing would pass on the old
        // ones. The folder is made anew here because begin() does not create the folders of the
        // entries.
        std::filesystem::remove(game / "a.dat");
        std::filesystem::remove_all(game / "dir");
        std::filesystem::create_directories(game / "dir");
        auto thread = makeThread();
        TransferList list{entryFor(u"a.dat", kFirst), entryFor(u"dir\\b.dat", kSecond)};
        begin(*thread, list);
        ASSERT_TRUE(feed(*thread, body, blockSize)) << "block size " << blockSize;
        ASSERT_EQ(readFile(game / "a.dat"), kFirst) << "block size " << blockSize;
        ASSERT_EQ(readFile(game / "dir" / "b.dat"), kSecond) << "block size " << blockSize;
        ASSERT_TRUE(thread->current->path.IsEmpty()) << "did not reach the end entry";
        ASSERT_FALSE(thread->digestMismatch);
        // The count is of compressed bytes taken in, so it equals the length of the body although
        // the two files together hold 8043 bytes.
        ASSERT_EQ(thread->received, static_cast<std::int64_t>(body.size()));
    }
    EXPECT_TRUE(messages.Messages().empty());
    // The label carries its text number negated in Tag, and it still names the last real file:
    // reaching the end entry leaves it as it was.
    EXPECT_EQ(lblStatus->Tag, -kTextDownloading);
    EXPECT_EQ(lblStatus->Caption(), u"Downloading dir\\b.dat");
}

// With the block as long as the first stream, no byte of the second has arrived when the first
// ends. The callback must still close a.dat and open the next target at once, not wait for further
// data.
TEST_F(Extraction, AStreamEndingWithItsBlockLeavesTheNextFileOpen) {
    auto thread = makeThread();
    TransferList list{entryFor(u"a.dat", kFirst), entryFor(u"b.dat", kSecond)};
    begin(*thread, list);
    const std::string first = bzip2(kFirst);
    ASSERT_TRUE(feed(*thread, first, first.size()));
    EXPECT_EQ(thread->current->path, u"b.dat");
    EXPECT_TRUE(thread->file.IsOpen());
    EXPECT_TRUE(std::filesystem::exists(game / "b.dat.new")) << "written beside its name until it is proven";
    EXPECT_FALSE(std::filesystem::exists(game / "b.dat"));
    ASSERT_TRUE(feed(*thread, bzip2(kSecond), 100));
    EXPECT_EQ(readFile(game / "b.dat"), kSecond);
    // Both bars are checked after the end entry became current: the file bar keeps the range of
    // the last real entry, and the total bar stands at the count of received bytes.
    EXPECT_EQ(file_progress->Max(), list[1].size);
    EXPECT_EQ(total_progress->Position(), thread->received);
}

// The same name is treated by its place in the list: as the first entry it is written under the
// name StagedFile gives for the next copy, and the plain name is not created. As the second entry
// it ends up under its own name.
TEST_F(Extraction, TheRunningExecutablesNameGoesToNewOnlyAsFirstFile) {
    const String exe = sys::ExePath();
    const String name = exe.SubString(exe.view().find_last_of(u"\\/") + 1);
    auto thread = makeThread();
    TransferList list{entryFor(name, kFirst), entryFor(u"b.dat", kSecond)};
    begin(*thread, list);
    ASSERT_TRUE(feed(*thread, bzip2(kFirst) + bzip2(kSecond), 512));
    EXPECT_EQ(readFile(game / StagedFile::NextCopyName(name).u16()), kFirst);
    EXPECT_FALSE(std::filesystem::exists(game / name.u16()));

    // A fresh thread and list put the name second; the copy left by the first half has another
    // name and does not affect the check.
    auto later = makeThread();
    TransferList second{entryFor(u"b.dat", kSecond), entryFor(name, kFirst)};
    begin(*later, second);
    ASSERT_TRUE(feed(*later, bzip2(kSecond) + bzip2(kFirst), 512));
    EXPECT_EQ(readFile(game / name.u16()), kFirst) << "later in the list the name is written directly";
}

TEST_F(Extraction, AWrongDigestIsReportedAndTheTransferGoesOn) {
    auto thread = makeThread();
    File wrong = entryFor(u"a.dat", kFirst);
    // Flipping all eight bits of one byte makes the listed digest differ from that of kFirst,
    // while the stream itself remains intact. The mismatch is thus found at the end of the stream,
    // and the callback goes on to b.dat and returns true.
    wrong.hash[0] ^= 0xFF;
    TransferList list{wrong, entryFor(u"b.dat", kSecond)};
    begin(*thread, list);
    ASSERT_TRUE(feed(*thread, bzip2(kFirst) + bzip2(kSecond), 4096));
    EXPECT_EQ(readFile(game / "b.dat"), kSecond);
    EXPECT_TRUE(thread->digestMismatch);
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Hashes mismatch!");
    EXPECT_EQ(shown[0].caption, u"a.dat");
    EXPECT_EQ(shown[0].flags, sys::IconError);
}

// Whatever goes wrong with a stream, the installed copy stays as it was and nothing of the stream
// is left under any name once the download is given up; only a proven file replaces it.
TEST_F(Extraction, AnUnprovenFileNeverReplacesTheInstalledCopy) {
    const std::string served = "EVIL PAYLOAD " + kFirst;
    const std::string stream = bzip2(served);
    std::string damaged = stream;
    // One bit is flipped in the middle of the compressed data. The decoder fails on it before any
    // digest can be compared, which is why the table expects no mismatch message for this case.
    damaged[stream.size() / 2] = static_cast<char>(damaged[stream.size() / 2] ^ 0x20);
    const std::string large = bzip2(kLarge, 1);
    const auto listed = [](const std::string& content, bool isLarge) {
        return isLarge ? largeEntry(u"a.dat", content) : entryFor(u"a.dat", content);
    };
    const auto withLength = [](File entry, std::int64_t length) {
        entry.length = length;
        return entry;
    };
    const auto withSha256 = [](File entry, std::uint8_t first) {
        // The braces set the first byte and leave the other 31 at zero.
        entry.sha256 = std::array<std::uint8_t, 32>{first};
        return entry;
    };
    // The served content has 13 + 3011 = 3024 bytes, so the case with one byte too many lists 3023
    // and is refused for its length although its MD5 fits.
    const std::int64_t servedLength = static_cast<std::int64_t>(served.size());
    // Two kinds of failure are told apart. A stream that unpacks to something other than what was
    // listed sets the mismatch flag; one that is cut, damaged or no bzip2 at all does not, and is
    // left to the caller. The ten bytes missing from the short stream belong to the end mark and
    // checksum that close a bzip2 stream, so its end is not reached.
    const struct {
        const char* name;
        File entry;
        std::string body;
        bool key;        // the launcher holds a publisher's key: SHA-256 is checked too
        bool replaced;   // the proven file takes the target's place
        bool mismatch;   // "Hashes mismatch!" is shown (other failures the caller reports)
    } cases[] = {
        {"proven", listed(served, false), stream, false, true, false},
        {"proven, exactly its length", withLength(listed(served, false), servedLength), stream, false, true, false},
        {"proven large file", listed(kLarge, true), large, false, true, false},
        {"another content", listed(kFirst, false), stream, false, false, true},
        {"another large file", listed(kSecond, true), large, false, false, true},
        {"the MD5 matches, the SHA-256 not", withSha256(listed(served, false), 0x55), stream, true, false, true},
        {"one byte longer than listed", withLength(listed(served, false), servedLength - 1), stream, false, false, true},
        {"a large file longer than listed", withLength(listed(kLarge, true), 1000), large, false, false, true},
        {"cut short", listed(served, false), stream.substr(0, stream.size() - 10), false, false, false},
        {"a large file cut short", listed(kLarge, true), large.substr(0, large.size() / 2), false, false, false},
        {"damaged", listed(served, false), damaged, false, false, false},
        {"an error page", listed(served, false), "<html>502 Bad Gateway</html>", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(game / "a.dat", "installed");
        messages.Clear();
        DownloadSettings s = settings(u"http://127.0.0.1:1/");
        if (c.key) s.publicKey = u"a key";
        TDownloaderThread thread(true, s, &taskbarInterface, &storedTimestamp);
        TransferList list{c.entry};
        begin(thread, list);
        // The result is dropped on purpose of the table: a cut stream is accepted block by block,
        // while an error page stops the callback, and the checks below must hold for both.
        feed(thread, c.body, 4096);
        // An empty path means that the stream ended and the entry is settled. Otherwise its file
        // may still be open under the .new name, and abandonEntry() has to close and remove it for
        // the checks that follow.
        if (!thread.current->path.IsEmpty()) abandonEntry(&thread);  // the download is given up

        const std::string proven = c.entry.size > singleFileLimit ? kLarge : served;
        // Comparing inside EXPECT_TRUE keeps a failure from printing the 600000 bytes of the large
        // content.
        EXPECT_TRUE(readFile(game / "a.dat") == (c.replaced ? proven : "installed"));
        EXPECT_FALSE(std::filesystem::exists(game / "a.dat.new"));
        EXPECT_FALSE(thread.file.IsOpen());
        EXPECT_EQ(thread.digestMismatch, c.mismatch);
        const auto shown = messages.Messages();
        // Other failures may show boxes of their own, so the search is for this one text and not
        // for an empty recorder.
        const bool mismatchShown = std::any_of(shown.begin(), shown.end(), [](const auto& box) { return box.text == u"Hashes mismatch!"; });
        EXPECT_EQ(mismatchShown, c.mismatch);
        if (c.replaced) {
            EXPECT_TRUE(shown.empty());
        }
    }
}

TEST_F(Extraction, AnAnswerCutInsideAStreamIsTakenUpAndTheBarsNeverMoveBack) {
    // The second stream is several times longer than a block of the answers.
    const std::string second = text(30000, 7), third = "third\n" + text(20000, 5);
    const std::string one = bzip2(kFirst), two = bzip2(second), three = bzip2(third);
    ASSERT_GT(two.size(), 3000u);
    for (std::size_t cutAt : {std::size_t{1}, two.size() / 2, two.size() - 1}) {
        auto thread = makeThread();
        TransferList list{entryFor(u"a.dat", kFirst), entryFor(u"b.dat", second), entryFor(u"c.dat", third)};
        begin(*thread, list);
        std::vector<std::int64_t> shown;
        const auto feedRecording = [&](const std::string& body, std::size_t blockSize) {
            for (std::size_t at = 0; at < body.size(); at += blockSize) {
                std::string block = body.substr(at, blockSize);
                ASSERT_EQ(extractCallback(block.data(), 1, block.size(), thread.get()), block.size());
                shown.push_back(total_progress->Position());
            }
            // The request ends: what it proved is put in place.
            ASSERT_TRUE(thread->settleProven());
        };
        // The first answer ends inside the second stream; the request again starts from it.
        feedRecording(one + two.substr(0, cutAt), 700);
        EXPECT_EQ(readFile(game / "a.dat"), kFirst) << "cut at " << cutAt;
        EXPECT_EQ(thread->current->path, u"b.dat") << "cut at " << cutAt;
        ASSERT_TRUE(restartEntry(thread.get()));
        EXPECT_EQ(thread->received, static_cast<std::int64_t>(one.size())) << "the unfinished stream's bytes leave the count";
        feedRecording(two + three, 300);
        EXPECT_EQ(readFile(game / "b.dat"), second) << "cut at " << cutAt;
        EXPECT_EQ(readFile(game / "c.dat"), third) << "cut at " << cutAt;
        EXPECT_TRUE(thread->current->path.IsEmpty()) << "cut at " << cutAt;
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "cut at " << cutAt;
        EXPECT_EQ(shown.back(), thread->total) << "cut at " << cutAt;
        EXPECT_FALSE(std::filesystem::exists(game / "b.dat.new"));
    }
    EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(Extraction, BytesAfterTheLastStreamStopTheTransfer) {
    auto thread = makeThread();
    TransferList list{entryFor(u"a.dat", kFirst)};
    begin(*thread, list);
    const std::string body = bzip2(kFirst) + "trailing";
    // Stream and trailing bytes come in one block, so the callback meets the surplus right after
    // reaching the end entry. The file finished before it stays in place.
    EXPECT_FALSE(feed(*thread, body, body.size()));
    EXPECT_EQ(readFile(game / "a.dat"), kFirst);
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    // In bzlib, -2 is BZ_PARAM_ERROR.
    EXPECT_EQ(shown[0].caption, u"BZ_Error: -2");
    EXPECT_EQ(shown[0].flags, sys::ButtonsOk);
}

TEST_F(Extraction, AnAnswerThatIsNoStreamIsKeptForTheCaller) {
    auto thread = makeThread();
    TransferList list{entryFor(u"a.dat", kFirst), entryFor(u"b.dat", kSecond)};
    begin(*thread, list);
    const std::string first = bzip2(kFirst);
    const std::string missing = "Missing\nb.dat.bz2";
    // The text follows the first stream in the same block. The callback stops without a message
    // box, keeps the text in serverError and leaves it out of the received count, so the caller
    // can decide what to do.
    EXPECT_FALSE(feed(*thread, first + missing, first.size() + missing.size()));
    EXPECT_EQ(thread->bzResult, BZ_DATA_ERROR_MAGIC);
    EXPECT_EQ(serverError, String::FromUtf8(missing)) << "what came where the stream should have begun";
    EXPECT_EQ(thread->received, static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(readFile(game / "b.dat.new"), "") << "the file is begun, beside its name";
    EXPECT_FALSE(std::filesystem::exists(game / "b.dat"));
    EXPECT_TRUE(messages.Messages().empty());

    // A later body that starts with that file's stream goes on into it.
    ASSERT_TRUE(feed(*thread, bzip2(kSecond), 1000));
    EXPECT_EQ(readFile(game / "b.dat"), kSecond);
    EXPECT_FALSE(std::filesystem::exists(game / "b.dat.new"));
}

TEST_F(Extraction, TargetsThatCannotBeOpenedStopTheTransfer) {
    std::filesystem::create_directories(game / "taken.dat");  // a folder where the file should go
    const struct {
        const char* name;
        TransferList list;
        const char16_t* text;
        unsigned flags;
    } cases[] = {
        {"first file leaves the folder", {entryFor(u"..\\outside.dat", kFirst)}, nullptr, sys::IconError},
        {"first file is a folder", {entryFor(u"taken.dat", kFirst)}, u"a folder stands there", sys::IconError},
        {"later file leaves the folder", {entryFor(u"a.dat", kFirst), entryFor(u"..\\outside.dat", kSecond)}, u"..\\outside.dat", sys::ButtonsOk},
        {"later file is a device", {entryFor(u"a.dat", kFirst), entryFor(u"data\\NUL", kSecond)}, u"data\\NUL", sys::ButtonsOk},
    };
    for (auto c : cases) {
        messages.Clear();
        auto thread = makeThread();
        begin(*thread, c.list);
        EXPECT_FALSE(feed(*thread, bzip2(kFirst) + bzip2(kSecond), 100000)) << c.name;
        const auto shown = messages.Messages();
        ASSERT_EQ(shown.size(), 1u) << c.name;
        // A folder where the file goes is told as a file that may not be written, on every system.
        const String expected = !c.text                                  ? texts[kTextFileInUse]
                                : String(c.text) == u"a folder stands there" ? localFailureText(u"taken.dat", sys::ErrorAccessDenied)
                                                                         : String(c.text);
        EXPECT_EQ(shown[0].text, expected) << c.name;
        EXPECT_EQ(shown[0].flags, c.flags) << c.name;
        EXPECT_FALSE(shown[0].caption.IsEmpty()) << c.name << ": the system error code";
    }
    EXPECT_FALSE(std::filesystem::exists(game.parent_path() / "outside.dat"));
}

TEST_F(Extraction, FoldersAreCreatedParentsFirstAndNeverOutside) {
    auto thread = makeThread();
    // The list is closed by hand, as begin() is not used. It names folder a twice and has one file
    // without a folder; neither may raise a message, and the two paths that lead out are passed
    // over in silence.
    TransferList list{entryFor(u"a\\b\\x.dat", kFirst), entryFor(u"a\\y.dat", kFirst), entryFor(u"z.dat", kFirst),
                      entryFor(u"..\\escape\\e.dat", kFirst), entryFor(u"c:\\drive\\d.dat", kFirst), File()};
    createDirectories(thread.get(), list);
    EXPECT_TRUE(std::filesystem::is_directory(game / "a" / "b"));
    EXPECT_FALSE(std::filesystem::exists(game.parent_path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists(game / "c:"));
    EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(Extraction, ALargeFileComesOutWholeWhateverTheBlocksItArrivesIn) {
    // Decoded on every processor; the small file after it, in the same body, as always.
    const std::string large = bzip2(kLarge, 1);
    const std::string body = large + bzip2(kFirst);
    // The last two sizes matter most: one ends a block exactly with the large stream, the other
    // puts the whole small stream behind it in the same block, so the surplus must be handed on to
    // the next entry.
    for (std::size_t blockSize : {std::size_t{1}, std::size_t{4096}, std::size_t{16384}, large.size(), body.size()}) {
        auto thread = makeThread();
        TransferList list{largeEntry(u"big.pak", kLarge), entryFor(u"a.dat", kFirst)};
        begin(*thread, list);
        ASSERT_TRUE(feed(*thread, body, blockSize)) << "block size " << blockSize;
        EXPECT_TRUE(readFile(game / "big.pak") == kLarge) << "block size " << blockSize;
        EXPECT_EQ(readFile(game / "a.dat"), kFirst) << "block size " << blockSize;
        EXPECT_TRUE(thread->current->path.IsEmpty()) << "block size " << blockSize;
        EXPECT_FALSE(thread->digestMismatch);
        EXPECT_EQ(thread->received, static_cast<std::int64_t>(body.size()));
    }
    EXPECT_TRUE(messages.Messages().empty());
}

// Four ways to fail, told apart by whether the blocks were accepted, whether the stream ended, and
// who reports it. In bzlib, -4 is BZ_DATA_ERROR. A cut stream shows nothing, since the callback
// cannot know that no more will come.
TEST_F(Extraction, ALargeFileFailsAsAnyOtherDoes) {
    const std::string large = bzip2(kLarge, 1);
    std::string damaged = large;
    damaged[large.size() / 2] = static_cast<char>(damaged[large.size() / 2] ^ 0x10);
    const std::string page = "<html><body>500 Internal Server Error</body></html>";
    File wrongDigest = largeEntry(u"big.pak", kLarge);
    wrongDigest.hash[3] ^= 0x01;
    const struct {
        const char* name;
        File entry;
        std::string body;
        bool accepted;     // the callback took every block
        bool ended;        // the stream ended: the end entry is current
        String caption;    // of the one message, if any
        String text;       // of that message, when it is fixed
        String kept;       // the server's text kept for the caller
    } cases[] = {
        {"wrong digest", wrongDigest, large, true, true, u"big.pak", u"Hashes mismatch!", u""},
        {"damaged block", largeEntry(u"big.pak", kLarge), damaged, false, false, u"BZ_Error: -4", u"", u""},
        {"cut stream", largeEntry(u"big.pak", kLarge), large.substr(0, large.size() - 100), true, false, u"", u"", u""},
        {"error page", largeEntry(u"big.pak", kLarge), page, false, false, u"", u"", String::FromUtf8(page)},
    };
    for (const auto& c : cases) {
        messages.Clear();
        serverError = String();  // as each request begins
        auto thread = makeThread();
        TransferList list{c.entry};
        begin(*thread, list);
        EXPECT_EQ(feed(*thread, c.body, 16384), c.accepted) << c.name;
        EXPECT_EQ(thread->current->path.IsEmpty(), c.ended) << c.name;
        EXPECT_EQ(serverError, c.kept) << c.name;
        const auto shown = messages.Messages();
        ASSERT_EQ(shown.size(), c.caption.IsEmpty() ? 0u : 1u) << c.name;
        if (!c.caption.IsEmpty()) {
            EXPECT_EQ(shown[0].caption, c.caption) << c.name;
            if (!c.text.IsEmpty()) {
                EXPECT_EQ(shown[0].text, c.text) << c.name;
            }
        }
        // Called in all cases, also after the wrong digest, where the end entry is already
        // current. It keeps a half-written big.pak from reaching the next round.
        abandonEntry(thread.get());
    }
}
