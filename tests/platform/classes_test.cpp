/*
 * Exercises the streams, the string list and the folder listing, in memory and on real files.
 * Tests that touch the disk work below one temporary folder named after the process id, so runs
 * side by side do not meet. It is created when a test first asks for it and removed by a global
 * environment once the tests have run. Paths are built with std::filesystem and turned into String
 * just before they reach the code under test.
 */
#include "Classes.h"
#include "Exception.h"
#include "FolderFiles.h"
#include "System.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Only names the folder and creates nothing, so the removal at the end can use it even when no
// test made the folder.
std::filesystem::path tempDirPath() {
    return std::filesystem::temp_directory_path() / ("platform_tests." + std::to_string(sys::ProcessId()));
}

std::filesystem::path tempDir() {
    auto dir = tempDirPath();
    std::filesystem::create_directories(dir);
    return dir;
}

// The folder goes when the tests end.
class TempDirRemoval : public ::testing::Environment {
public:
    // With an error_code, remove_all reports a failure there instead of throwing, so a file that
    // cannot be deleted does not disturb the finished run.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(tempDirPath(), ignored);
    }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest owns
// the object and deletes it, so nothing here may.
const auto* const tempDirRemoval = ::testing::AddGlobalTestEnvironment(new TempDirRemoval);

// Going through UTF-16 keeps names such as "Zażółć" whole; a narrow string would depend on the
// system's code page on Windows.
String toString(const std::filesystem::path& path) {
    return String(path.u16string());
}

} // namespace

TEST(MemoryStream, WritesReadsAndSeeks) {
    TMemoryStream stream;
    stream.WriteBuffer("abcdef", 6);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.Seek(2, TSeekOrigin::soBeginning), 2);
    char two[2];
    stream.ReadBuffer(two, 2);
    EXPECT_EQ(std::string(two, 2), "cd");
    EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soEnd), 5);
    char rest[4];
    // One byte is left after position 5 of 6: Read returns the 1 it got, while ReadBuffer insists
    // on the full count and throws.
    EXPECT_EQ(stream.Read(rest, 4), 1);
    EXPECT_THROW(stream.ReadBuffer(rest, 1), EStreamError);
    stream.SetPosition(1);
    // Writing inside the stream overwrites in place: bytes 1 to 3 change, "ef" stays and the size
    // is still 6.
    stream.WriteBuffer("XYZ", 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 6), "aXYZef");
}

TEST(FileStream, CreatesWritesAndReadsBackANonAsciiPath) {
    const auto path = tempDir() / std::filesystem::path(u"Zażółć تحديث.bin");
    {
        TFileStream out(toString(path), fmCreate);
        // The length is passed because the data starts with a zero byte.
        out.WriteBuffer("\x00\x01\x02\xFF", 4);
    }
    TFileStream in(toString(path), fmOpenRead);
    EXPECT_EQ(in.Size(), 4);
    unsigned char bytes[4];
    in.ReadBuffer(bytes, 4);
    EXPECT_EQ(bytes[3], 0xFF);
    EXPECT_TRUE(FileExists(toString(path)));
    EXPECT_FALSE(DirectoryExists(toString(path)));
    EXPECT_TRUE(DirectoryExists(toString(path.parent_path())));
}

TEST(FileStream, OpeningAMissingFileRaisesAnErrorNamingIt) {
    // The parent folder is missing too, so fmCreate further down must fail as well: it creates a
    // file, not the folders above it.
    const String path = toString(tempDir() / "no-such-folder" / "missing.txt");
    try {
        TFileStream in(path, fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_TRUE(e.Message.StartsWith(u"Cannot open file \"")) << e.what();
        EXPECT_NE(e.Message.IndexOf(path.view()), String::npos) << e.what();
    }
    EXPECT_THROW(TFileStream(path, fmCreate), EFOpenError);
}

// A folder's listing holds its files in their own spelling, nothing else: not its folders, not
// a name in another case; a folder that holds more than asked for says so and keeps what it read.
TEST(FolderFiles, HoldsTheFilesOfAFolderAsSpelled) {
    const auto folder = tempDir() / "listed";
    std::filesystem::create_directories(folder / "inner");
    for (const auto* name : {u"a.dat", u"Zażółć.bin", u"B.txt"}) std::ofstream(folder / std::filesystem::path(name)) << "x";

    FolderFiles files;
    ASSERT_TRUE(files.Read(toString(folder), 100));
    EXPECT_EQ(files.Count(), 3u);
    EXPECT_TRUE(files.Has(u"a.dat"));
    EXPECT_TRUE(files.Has(u"Zażółć.bin"));
    EXPECT_TRUE(files.Has(u"B.txt"));
    EXPECT_FALSE(files.Has(u"b.txt")) << "another spelling is left to the system";
    EXPECT_FALSE(files.Has(u"inner")) << "a folder is no file";
    EXPECT_FALSE(files.Has(u"missing.dat"));

    // Six entries at least (with "." and ".." where the system lists them): two are too few.
    EXPECT_FALSE(files.Read(toString(folder), 2));
    // Which entries come first is up to the system, and they may be folders, so only the upper
    // limit is certain.
    EXPECT_LE(files.Count(), 2u);
    EXPECT_FALSE(files.Read(toString(folder / "no-such-folder"), 100));
    // A failed read must not leave names from the reads before it.
    EXPECT_EQ(files.Count(), 0u);
}

TEST(StringList, SplitsAtEveryLineEnding) {
    TStringList list;
    // CR, LF and CRLF each end one line, and the ending after "four" adds no empty fifth line.
    // Text() then writes CRLF after each line, whichever ending came in.
    list.SetText(u"one\rtwo\nthree\r\nfour\r\n");
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list[0], u"one");
    EXPECT_EQ(list[3], u"four");
    EXPECT_EQ(list.Text(), u"one\r\ntwo\r\nthree\r\nfour\r\n");
    list.SetText(u"a\n\nb");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[1], u"");
}

TEST(StringList, LoadFromStreamHonoursByteOrderMarks) {
    // The UTF-16 cases contain zero bytes, so their length is spelled out: 2 for the mark and 2
    // for each of 10 units make 22. The Arabic letter is U+062A, D8 AA in UTF-8.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf-8 without mark", "<a>\xD8\xAA</a>\nx"},
        {"utf-8 with mark", "\xEF\xBB\xBF<a>\xD8\xAA</a>\nx"},
        {"utf-16 le", std::string("\xFF\xFE<\0a\0>\0\x2A\x06<\0/\0a\0>\0\n\0x\0", 22)},
        {"utf-16 be", std::string("\xFE\xFF\0<\0a\0>\x06\x2A\0<\0/\0a\0>\0\n\0x", 22)},
    };
    for (const auto& c : cases) {
        TMemoryStream stream;
        stream.WriteBuffer(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()));
        // Writing left the position at the end, so it goes back to the start before loading.
        stream.SetPosition(0);
        TStringList list;
        list.LoadFromStream(stream);
        ASSERT_EQ(list.Count(), 2) << c.name;
        EXPECT_EQ(list[0], u"<a>\u062A</a>") << c.name;
        EXPECT_EQ(list[1], u"x") << c.name;
    }
}
