#include "EngineFixture.h"
#include "ExistingFiles.h"

#include <algorithm>
#include <set>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace enginetest;

namespace {

class Check : public EngineTest {
protected:
    std::unique_ptr<TDownloaderThread> makeThread() {
        return std::make_unique<TDownloaderThread>(true, settings(u"http://127.0.0.1:1/"), &taskbarInterface, &storedTimestamp);
    }
    // Runs the check on this (the main) thread; returns the paths left to download.
    std::vector<std::u16string> check(TransferList& list, bool useTimestamps, double stored, std::int64_t* total = nullptr) {
        auto thread = makeThread();
        checkFiles(thread.get(), list, useTimestamps, stored);
        while (CheckSynchronize()) {}
        if (total) *total = thread->total;
        std::vector<std::u16string> paths;
        for (const File& f : list) paths.push_back(f.path.u16());
        return paths;
    }
};

const std::string kContent = "the content on the server";

// The check reads only the digest, never the compressed size: no compression per entry.
File listed(const char16_t* path, bool critical, bool once, double timestamp, std::int64_t size = 100) {
    static const std::string digest = hexMd5(kContent);
    File f(false, false, path, digest.c_str(), size, timestamp);
    f.critical = critical;
    f.once = once;
    return f;
}

} // namespace

TEST_F(Check, DecisionTable) {
    // The file on disk: missing, current content, or changed content.
    enum Disk { Missing, Current, Changed };
    const struct {
        const char* name;
        Disk disk;
        bool critical, once, useTimestamps;
        double timestamp;
        bool download;
    } cases[] = {
        {"missing normal", Missing, false, false, true, 1.0, true},
        {"missing once", Missing, false, true, true, 1.0, true},
        {"existing once with other content", Changed, false, true, false, 1.0, false},
        {"critical, current content", Current, true, false, true, 1.0, false},
        {"critical, changed content, old timestamp", Changed, true, false, true, 1.0, true},
        {"normal, changed, timestamp equal to stored", Changed, false, false, true, 7.0, false},
        {"normal, current, timestamp newer than stored", Current, false, false, true, 7.5, true},
        {"full check, current content", Current, false, false, false, 7.5, false},
        {"full check, changed content, old timestamp", Changed, false, false, false, 1.0, true},
        {"critical once with changed content", Changed, true, true, false, 1.0, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(game / "f.dat");
        if (c.disk != Missing) writeFile(game / "f.dat", c.disk == Current ? kContent : "damaged");
        TransferList list{listed(u"f.dat", c.critical, c.once, c.timestamp)};
        const auto left = check(list, c.useTimestamps, 7.0);
        EXPECT_EQ(!left.empty(), c.download) << c.name;
    }
    EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(Check, KeepsWhatToFetchInOrderWithTheEndEntryAndItsTotal) {
    writeFile(game / "here.dat", kContent);
    TransferList list{listed(u"a.dat", false, false, 1, 100), listed(u"here.dat", false, false, 1, 40), listed(u"b.dat", false, false, 1, 250)};
    std::int64_t total = 0;
    EXPECT_EQ(check(list, false, 0, &total), (std::vector<std::u16string>{u"a.dat", u"b.dat", u""}));
    EXPECT_EQ(total, 350);
    EXPECT_EQ(lblStatus->Tag, kTextChecking);
    EXPECT_EQ(lblStatus->Caption(), u"") << "the status is cleared after the check";
    EXPECT_EQ(total_progress->Max(), 3);
}

TEST_F(Check, EverythingCurrentLeavesNothingAtAll) {
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) writeFile(game / name, kContent);
    TransferList list{listed(u"a.dat", false, false, 1), listed(u"b.dat", true, false, 1), listed(u"c.dat", false, false, 1)};
    std::int64_t total = -1;
    EXPECT_TRUE(check(list, false, 0, &total).empty());
    EXPECT_EQ(total, 0);
}

TEST_F(Check, AnEntryListedWithSizeZeroStopsEveryChecker) {
    writeFile(game / "b.dat", kContent);
    writeFile(game / "d.dat", kContent);
    TransferList list{listed(u"a.dat", false, false, 1, 10), listed(u"b.dat", false, false, 1, 0),
                      listed(u"c.dat", false, false, 1, 30), listed(u"d.dat", false, false, 1, 40)};
    std::int64_t total = 0;
    // c.dat and d.dat are not examined: both are fetched, though d.dat is current.
    EXPECT_EQ(check(list, false, 0, &total), (std::vector<std::u16string>{u"a.dat", u"c.dat", u"d.dat", u""}));
    EXPECT_EQ(total, 80);
}

TEST_F(Check, CriticalEntriesAreCheckedFirst) {
    TransferList list{listed(u"a.dat", false, false, 1), listed(u"b.dat", true, false, 1), listed(u"c.dat", false, false, 1),
                      listed(u"d.dat", true, false, 1)};
    // Critical entries keep their order; the others are exchanged out of their way.
    EXPECT_EQ(check(list, false, 0), (std::vector<std::u16string>{u"b.dat", u"d.dat", u"c.dat", u"a.dat", u""}));
}

TEST_F(Check, PathsThatWouldLeaveTheFolderAreNeverLookedAt) {
    writeFile(game.parent_path() / "outside.dat", kContent);
    TransferList list{listed(u"..\\outside.dat", false, true, 1)};
    // Had it been looked at, the existing once file would have been current.
    EXPECT_EQ(check(list, false, 0), (std::vector<std::u16string>{u"..\\outside.dat", u""}));
    std::filesystem::remove(game.parent_path() / "outside.dat");

    // A run of them in one folder outside, long enough for a folder to be read, either way of
    // checking: none is looked at, by itself or in a listing.
    std::vector<std::u16string> expected;
    for (int n = 0; n < 8; ++n) {
        writeFile(game.parent_path() / ("outside" + std::to_string(n) + ".dat"), kContent);
        expected.push_back(u"..\\outside" + String::FromUtf8(std::to_string(n)).u16() + u".dat");
    }
    expected.push_back(u"");
    for (const bool useTimestamps : {false, true}) {
        TransferList run;
        for (std::size_t n = 0; n + 1 < expected.size(); ++n) run.push_back(listed(expected[n].c_str(), false, true, 1));
        EXPECT_EQ(check(run, useTimestamps, 7.0), expected) << "timestamps " << useTimestamps;
    }
    for (int n = 0; n < 8; ++n) std::filesystem::remove(game.parent_path() / ("outside" + std::to_string(n) + ".dat"));
}

TEST_F(Check, HashFileDigestsAndNamesWhatItCannotOpen) {
    writeFile(game / "big.bin", std::string(200000, 'q'));
    std::uint8_t digest[16];
    ASSERT_TRUE(hashFile(u"big.bin", digest));
    const auto expected = md5(std::string(200000, 'q'));
    EXPECT_TRUE(std::equal(digest, digest + 16, expected.begin()));
    EXPECT_FALSE(hashFile(u"missing.bin", digest));
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"missing.bin");
    EXPECT_EQ(shown[0].flags, sys::ButtonsOk);
    EXPECT_EQ(shown[0].caption, u"2") << "file not found, on both systems";
}

#ifdef _WIN32
TEST_F(Check, ALockedFileIsNamedWithItsCodeAndFetched) {
    writeFile(game / "locked.dat", kContent);
    HANDLE exclusive = CreateFileW(L"locked.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    TransferList list{listed(u"locked.dat", true, false, 1)};
    EXPECT_EQ(check(list, true, 7.0), (std::vector<std::u16string>{u"locked.dat", u""}));
    CloseHandle(exclusive);
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"locked.dat");
    EXPECT_EQ(shown[0].caption, u"32");
}
#endif

// Far more entries than processors: every checker takes its share from the shared index, and
// what comes out is exactly the missing and changed files, each once, with their total. With
// timestamps, a changed file that is not critical stays: only its existence is asked, mostly of
// its folder's listing.
TEST_F(Check, ThousandsOfEntriesOnEveryChecker) {
    const auto missing = [](int n) { return n % 11 == 0; };
    const auto changed = [](int n) { return n % 7 == 0; };
    const auto critical = [](int n) { return n % 13 == 0; };
    const auto pathOf = [](int n) { return "d" + std::to_string(n % 10) + "/f" + std::to_string(n) + ".dat"; };
    for (int n = 0; n < 3000; ++n)
        if (!missing(n)) writeFile(game / pathOf(n), changed(n) ? "damaged" : kContent);
    for (const bool useTimestamps : {false, true}) {
        TransferList list;
        std::set<std::u16string> expected;
        std::int64_t expectedTotal = 0;
        for (int n = 0; n < 3000; ++n) {
            std::u16string path = String::FromUtf8(pathOf(n)).u16();
            std::replace(path.begin(), path.end(), u'/', u'\\');
            list.push_back(listed(path.c_str(), critical(n), false, 1, 1000 + n));
            if (missing(n) || (changed(n) && (critical(n) || !useTimestamps))) {
                expected.insert(path);
                expectedTotal += 1000 + n;
            }
        }
        std::int64_t total = 0;
        std::vector<std::u16string> left = check(list, useTimestamps, 1, &total);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.back(), u"") << "the end entry closes the list";
        left.pop_back();
        EXPECT_EQ(std::set<std::u16string>(left.begin(), left.end()), expected) << "timestamps " << useTimestamps;
        EXPECT_EQ(left.size(), expected.size()) << "an entry came out twice";
        EXPECT_EQ(total, expectedTotal);
        EXPECT_EQ(total_progress->Max(), 3000);
        EXPECT_EQ(total_progress->Position(), 3000) << "the bar ends at the end entry";
    }
    EXPECT_TRUE(messages.Messages().empty());
}

// A listed file exists exactly when FileExists says so, whether it is answered from its folder's
// listing or asked of the system: files, folders, names in another case, links, files added after
// the listing, in the game folder itself and below it.
TEST_F(Check, ExistenceFromFolderListingsAgreesWithTheSystem) {
    for (int n = 0; n < 6; ++n) writeFile(game / "many" / ("f" + std::to_string(n) + ".dat"), kContent);
    writeFile(game / "many" / "Upper.dat", kContent);
    writeFile(game / "root.dat", kContent);
    std::filesystem::create_directories(game / "many" / "sub");
#ifndef _WIN32
    std::filesystem::create_symlink("f0.dat", game / "many" / "link.dat");
    std::filesystem::create_symlink("sub", game / "many" / "folderlink.dat");
    std::filesystem::create_symlink("nowhere", game / "many" / "dangling.dat");
#endif
    ExistingFiles existing;
    const auto agrees = [&](const char16_t* path) {
        const bool expected = FileExists(path);
        EXPECT_EQ(existing.Exists(path), expected) << String(path).ToUtf8();
    };
    // A run long enough for the folder to be read, then every kind of name in it.
    for (const char16_t* path : {u"many\\f0.dat", u"many\\f1.dat", u"many\\f2.dat", u"many\\f3.dat", u"many\\f4.dat", u"many\\f5.dat",
                                 u"many\\f6.dat", u"many\\Upper.dat", u"many\\upper.dat", u"many\\UPPER.DAT", u"many\\sub",
                                 u"many\\link.dat", u"many\\folderlink.dat", u"many\\dangling.dat", u"many/f1.dat", u"root.dat",
                                 u"missing.dat", u"none\\a.dat", u"none\\b.dat", u"none\\c.dat", u"none\\d.dat", u"none\\e.dat"})
        agrees(path);
    writeFile(game / "many" / "late.dat", kContent);
    agrees(u"many\\late.dat");
    // Once read, a folder answers from its listing: a file removed after it still counts, as one
    // removed after its own look would.
    std::filesystem::remove(game / "many" / "f2.dat");
    EXPECT_TRUE(existing.Exists(u"many\\f2.dat")) << "the folder was not read";
}
