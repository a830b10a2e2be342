// A file is written beside its target and replaces it only once it is proven; until then, and
// whatever happens to it, the installed copy stays as it was.
#include "CommitGroup.h"
#include "DiskSpace.h"
#include "EngineFixture.h"
#include "ReleaseSerial.h"
#include "StagedFile.h"

using namespace enginetest;

namespace {

// The tests that touch the disk share this fixture: files are laid down and read back under
// `game`, while `Open` is given names relative to it. The space and serial tables further down use
// plain `TEST`, since they only pass values to functions.
class Staged : public EngineTest {
protected:
    // Hands the whole string over in one call and passes on only the success flag. The count in
    // `written` is not looked at, so the tests judge the bytes by the size or by reading the file
    // back.
    static bool write(StagedFile& file, const std::string& bytes) {
        std::uint32_t written = 0;
        return file.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
    }
};

} // namespace

TEST_F(Staged, TheTargetChangesOnlyWhenTheFileIsCommitted) {
    writeFile(game / "a.dat", "installed");
    {
        // The inner scope ends the object's life before the last two checks, so they see the disk
        // as it is once the destructor has run too.
        StagedFile file;
        unsigned error = 0;
        ASSERT_TRUE(file.Open(u"a.dat", false, &error));
        ASSERT_TRUE(write(file, "the new "));
        ASSERT_TRUE(write(file, "content"));
        // Two writes follow each other in one file: 8 bytes of "the new " and 7 of "content" make
        // 15.
        EXPECT_EQ(file.Size(), 15);
        // Read while all 15 bytes are written but not committed: they stand in a.dat.new, and the
        // target still has its old content.
        EXPECT_EQ(readFile(game / "a.dat"), "installed");
        EXPECT_TRUE(std::filesystem::exists(game / "a.dat.new"));
        ASSERT_TRUE(file.Commit(&error));
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(readFile(game / "a.dat"), "the new content");
    EXPECT_FALSE(std::filesystem::exists(game / "a.dat.new"));

    // Discarded, or dropped unfinished: the target stays, nothing is left beside it.
    for (const bool discard : {true, false}) {
        {
            // The first pass calls `Discard`, the second leaves the cleanup to the destructor at
            // the closing brace. Both must end alike, so the checks stand after the scope.
            StagedFile file;
            unsigned error = 0;
            ASSERT_TRUE(file.Open(u"a.dat", false, &error));
            ASSERT_TRUE(write(file, "EVIL PAYLOAD"));
            if (discard) file.Discard();
        }
        // The expected text is what the first half of this test committed, so these passes depend
        // on it having run.
        EXPECT_EQ(readFile(game / "a.dat"), "the new content") << (discard ? "discarded" : "dropped");
        EXPECT_FALSE(std::filesystem::exists(game / "a.dat.new")) << (discard ? "discarded" : "dropped");
    }
}

TEST_F(Staged, KeptBesideItLeavesTheTargetAlone) {
    writeFile(game / "Launcher.exe", "running");
    StagedFile file;
    unsigned error = 0;
    // With true as the second argument, the commit puts the file under the name `NextCopyName`
    // gives instead of over the target, as needed when the target is the running program.
    ASSERT_TRUE(file.Open(u"Launcher.exe", true, &error));
    ASSERT_TRUE(write(file, "next build"));
    ASSERT_TRUE(file.Commit(&error));
    EXPECT_EQ(readFile(game / "Launcher.exe"), "running");
    EXPECT_EQ(readFile(game / StagedFile::NextCopyName(u"Launcher.exe").u16()), "next build");
    EXPECT_FALSE(std::filesystem::exists(game / "Launcher.exe.new"));
}

TEST_F(Staged, ATargetThatCannotBeReplacedFailsWithItsCode) {
    // A folder stands where the file should go: it cannot be written now...
    std::filesystem::create_directories(game / "taken.dat");
    StagedFile file;
    unsigned error = 0;
    // The folder is already there, so `Open` itself refuses. It must leave the object closed and
    // no staging file behind, because the same object is opened again below.
    EXPECT_FALSE(file.Open(u"taken.dat", false, &error));
    EXPECT_NE(error, 0u);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(game / "taken.dat.new"));

    // ...or only once the file is whole: the commit fails, and nothing is left beside it.
    error = 0;
    // Nothing is called late.dat yet, so this open succeeds. The error was set back to 0 first, so
    // that a non-zero code further down can only come from the commit.
    ASSERT_TRUE(file.Open(u"late.dat", false, &error));
    ASSERT_TRUE(write(file, "content"));
    // The folder appears between the last write and the commit. It has a child, so the check after
    // the commit can tell that the folder was left with its content.
    std::filesystem::create_directories(game / "late.dat" / "inside");
    EXPECT_FALSE(file.Commit(&error));
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(game / "late.dat" / "inside"));
    EXPECT_FALSE(std::filesystem::exists(game / "late.dat.new"));
}

// Proven files put in place together: until the group settles every target is the old file, and
// after it every one is the new file but those that could not be moved, which stay old.
TEST_F(Staged, AGroupPutsItsFilesInPlaceOnlyWhenItSettles) {
    writeFile(game / "a.dat", "old a");
    writeFile(game / "sub" / "b.dat", "old b");
    std::filesystem::create_directories(game / "taken.dat" / "inside");  // no file can replace it
    // Each row names one file twice: `path` is the UTF-16 name with backslashes given to `Open`,
    // `target` the same place for the checks on disk. The blocked file stands third, with c.dat
    // after it, so a group that gave up at its first failure in this order would leave c.dat
    // missing.
    const struct {
        const char16_t* path;
        std::filesystem::path target;
        const char* content;
    } files[] = {
        {u"a.dat", "a.dat", "new a"},
        {u"sub\\b.dat", std::filesystem::path("sub") / "b.dat", "new b"},
        {u"taken.dat", "taken.dat", "never"},
        {u"sub\\c.dat", std::filesystem::path("sub") / "c.dat", "new c"},
    };
    CommitGroup group;
    for (const auto& f : files) {
        StagedFile file;
        unsigned error = 0;
        // The content "never" doubles as the mark of the blocked row, so changing that text in the
        // table means changing it here.
        const bool taken = std::string(f.content) == "never";
        if (taken) {  // as if the folder had appeared once the file was proven
            // `Open` refuses a name held by a folder, as the test above shows. The folder is
            // therefore taken away for the open and put back before the file joins the group.
            std::filesystem::remove_all(game / "taken.dat");
            ASSERT_TRUE(file.Open(f.path, false, &error));
            std::filesystem::create_directories(game / "taken.dat" / "inside");
        } else {
            ASSERT_TRUE(file.Open(f.path, false, &error));
        }
        ASSERT_TRUE(write(file, f.content));
        // The `StagedFile` is closed here and destroyed at the end of each pass, so from now on
        // the group alone has to carry what the later move needs.
        ASSERT_TRUE(file.CommitWith(group, &error));
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(readFile(game / "a.dat"), "old a") << "nothing moves before the group settles";
    EXPECT_EQ(readFile(game / "sub" / "b.dat"), "old b");
    // c.dat had no old version, so before the group settles it must not exist at all.
    EXPECT_FALSE(std::filesystem::exists(game / "sub" / "c.dat"));

    const std::optional<CommitGroup::Failure> failed = group.Settle();
    ASSERT_TRUE(failed);
    // The failure names the target in the form that was given to `Open`, not as a full path.
    EXPECT_EQ(failed->target, u"taken.dat");
    EXPECT_NE(failed->error, 0u);
    // Settling empties the group even when a file failed: the blocked one is not kept for another
    // try.
    EXPECT_TRUE(group.Empty());
    EXPECT_EQ(readFile(game / "a.dat"), "new a");
    EXPECT_EQ(readFile(game / "sub" / "b.dat"), "new b");
    EXPECT_EQ(readFile(game / "sub" / "c.dat"), "new c");
    EXPECT_TRUE(std::filesystem::is_directory(game / "taken.dat" / "inside"));
    // This covers the blocked file as well: its staging file is removed although it never reached
    // its target.
    for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(game / (f.target.string() + ".new"))) << f.target;

    // A group that never settles (the run stopped) leaves the targets and no staging file.
    {
        // Declared before the file, so it is destroyed after it. The staged file is already closed
        // by then, and removing a.dat.new falls to the group's end.
        CommitGroup dropped;
        StagedFile file;
        unsigned error = 0;
        ASSERT_TRUE(file.Open(u"a.dat", false, &error));
        ASSERT_TRUE(write(file, "EVIL PAYLOAD"));
        ASSERT_TRUE(file.CommitWith(dropped, &error));
    }
    EXPECT_EQ(readFile(game / "a.dat"), "new a");
    EXPECT_FALSE(std::filesystem::exists(game / "a.dat.new"));
}

TEST_F(Staged, AWholeWriteLeavesTheOldFileOrTheNewOne) {
    // `WriteWhole` is given the full path here, unlike `Open`, which gets names relative to the
    // game folder.
    const String path = String((game / "state.dat").u16string());
    unsigned error = 0;
    ASSERT_TRUE(StagedFile::WriteWhole(path, "first", &error));
    // The first call creates the file and this one replaces it, so both ways are covered.
    ASSERT_TRUE(StagedFile::WriteWhole(path, "second, longer", &error));
    EXPECT_EQ(readFile(game / "state.dat"), "second, longer");
    EXPECT_FALSE(std::filesystem::exists(game / "state.dat.new"));
    // A target that cannot be replaced: the old stays, nothing beside it, and the system's code.
    std::filesystem::create_directories(game / "held.dat" / "inside");
    EXPECT_FALSE(StagedFile::WriteWhole(String((game / "held.dat").u16string()), "x", &error));
    EXPECT_NE(error, 0u);
    EXPECT_FALSE(std::filesystem::exists(game / "held.dat.new"));
}

TEST(DiskSpace, AnUpdateNeedsWhatItAddsAndWhatStandsTwiceAtOnce) {
    constexpr std::uint64_t MiB = 1048576, GiB = 1024 * MiB;
    // A row lists each file as new length, old length and whether it counts as large. The need is
    // the growth plus the most that stands twice at once, which for one file is the smaller of its
    // lengths. From 1 GiB to 3 GiB that is 2 + 1 = 3 GiB. Two large files take the larger overlap,
    // not the sum, and small ones count together up to `kMostBytes`. Lengths round up to 4096-byte
    // blocks, so 10000 becomes 12288.
    const struct {
        const char* name;
        std::vector<PlannedFile> files;
        std::uint64_t needed;
    } cases[] = {
        {"nothing", {}, 0},
        {"a fresh install, in whole blocks", {{10000, 0, false}, {1, 0, false}}, 12288 + 4096},
        {"a large file replaced by one as long", {{GiB, GiB, true}}, GiB},
        {"two large files: one stands twice at a time", {{GiB, GiB, true}, {2 * GiB, 2 * GiB, true}}, 2 * GiB},
        {"a large file grows", {{3 * GiB, GiB, true}}, 2 * GiB + GiB},
        {"a file shrinks: the smaller stands twice", {{4096, 10 * MiB, true}}, 4096},
        {"small files stand twice up to a group's worth", {std::vector<PlannedFile>(300, PlannedFile{MiB, MiB, false})},
         static_cast<std::uint64_t>(CommitGroup::kMostBytes)},
        {"small files and a larger large one", {{MiB, MiB, false}, {GiB, GiB, true}}, GiB},
    };
    for (const auto& c : cases) EXPECT_EQ(spaceNeeded(c.files), c.needed) << c.name;
}

TEST_F(Staged, TheAcceptedReleaseIsReadBackOnlyWhole) {
    AcceptedRelease release;
    // Eight different bytes, so any other byte order in the file would show.
    release.serial = 0x0102030405060708u;
    // The largest value is 31 * 7 = 217, which fits a byte, so all 32 differ and a shifted or
    // swapped digest cannot pass.
    for (std::size_t i = 0; i < release.listDigest.size(); ++i) release.listDigest[i] = static_cast<std::uint8_t>(i * 7);
    const String path = String((game / "serial.dat").u16string());
    EXPECT_FALSE(readAcceptedRelease(path)) << "no file, no serial";
    writeAcceptedRelease(path, release);
    const std::string bytes = readFile(game / "serial.dat");
    // 8 bytes of serial and 32 of digest, with nothing before, between or after them.
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)) << "little-endian serial first";
    const auto read = readAcceptedRelease(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->serial, release.serial);
    EXPECT_EQ(read->listDigest, release.listDigest);
    EXPECT_FALSE(std::filesystem::exists(game / "serial.dat.new"));
    // Empty, the serial alone, one byte short and one byte over: only the exact length of 40 is
    // read.
    for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{39}, std::size_t{41}}) {
        writeFile(game / "serial.dat", std::string(size, '\x01'));
        EXPECT_FALSE(readAcceptedRelease(path)) << size << " bytes";
    }
}

TEST(ReleaseSerial, AListIsNeverOlderThanTheReleaseKeptOrTheFloor) {
    std::array<std::uint8_t, 32> listA{}, listB{};
    // The lists differ in their last byte only, so a comparison that stops early would take them
    // for the same.
    listB[31] = 1;
    const AcceptedRelease kept{100, listA};
    // No floor is not a floor of 0: without a serial or a kept release, the first gives `NoSerial`
    // and the second `Older`.
    const std::optional<std::uint64_t> noFloor;
    // The higher of kept serial and floor is the bar. Reaching the floor is enough, but an equal
    // kept serial passes only with the same list, as `Same`. With 100 kept and a floor of 150, 120
    // is `Older` although it beats the kept one, and 150 is `Newer`.
    const struct {
        const char* name;
        std::optional<std::uint64_t> serial;
        std::array<std::uint8_t, 32> list;
        std::optional<AcceptedRelease> kept;
        std::optional<std::uint64_t> floor;
        ReleaseVerdict verdict;
    } cases[] = {
        {"first serial", 7, listA, std::nullopt, noFloor, ReleaseVerdict::Newer},
        {"higher", 101, listB, kept, noFloor, ReleaseVerdict::Newer},
        {"the same list again", 100, listA, kept, noFloor, ReleaseVerdict::Same},
        {"the same serial on another list", 100, listB, kept, noFloor, ReleaseVerdict::Older},
        {"lower", 99, listA, kept, noFloor, ReleaseVerdict::Older},
        {"no serial after one", std::nullopt, listA, kept, noFloor, ReleaseVerdict::Older},
        {"no serial on either side", std::nullopt, listA, std::nullopt, noFloor, ReleaseVerdict::NoSerial},
        // Nothing kept: the floor alone is the bar.
        {"first serial below the floor", 49, listA, std::nullopt, 50, ReleaseVerdict::Older},
        {"first serial at the floor", 50, listA, std::nullopt, 50, ReleaseVerdict::Newer},
        {"first serial above the floor", 51, listA, std::nullopt, 50, ReleaseVerdict::Newer},
        {"no serial under a floor", std::nullopt, listA, std::nullopt, 50, ReleaseVerdict::Older},
        {"no serial under a floor of 0", std::nullopt, listA, std::nullopt, 0, ReleaseVerdict::Older},
        {"the largest serial", UINT64_MAX, listA, std::nullopt, UINT64_MAX, ReleaseVerdict::Newer},
        // Kept above the floor: the kept serial decides.
        {"kept above the floor, the kept list", 100, listA, kept, 50, ReleaseVerdict::Same},
        {"kept above the floor, between them", 70, listB, kept, 50, ReleaseVerdict::Older},
        {"kept above the floor, higher", 101, listB, kept, 50, ReleaseVerdict::Newer},
        // Floor above the kept serial: even the kept list itself no longer passes.
        {"floor above the kept, the kept list", 100, listA, kept, 150, ReleaseVerdict::Older},
        {"floor above the kept, between them", 120, listB, kept, 150, ReleaseVerdict::Older},
        {"floor above the kept, at the floor", 150, listB, kept, 150, ReleaseVerdict::Newer},
    };
    for (const auto& c : cases) EXPECT_EQ(judgeRelease(c.serial, c.list, c.kept, c.floor), c.verdict) << c.name;
}

TEST(ReleaseSerial, ParsesOnlyTheDecimalsPublishPrints) {
    // Leading zeros are accepted, signs, spaces and other notations are not. The largest 64-bit
    // value passes and one more is refused. Twenty nines have as many digits as that largest
    // value, so counting digits would not catch the overflow.
    const struct {
        const char16_t* text;
        std::optional<std::uint64_t> serial;
    } cases[] = {
        {u"0", 0},
        {u"1797375703", 1797375703},
        {u"007", 7},
        {u"18446744073709551615", UINT64_MAX},
        {u"18446744073709551616", std::nullopt},
        {u"99999999999999999999", std::nullopt},
        {u"", std::nullopt},
        {u"-1", std::nullopt},
        {u"+1", std::nullopt},
        {u" 1", std::nullopt},
        {u"1 ", std::nullopt},
        {u"1e9", std::nullopt},
        {u"0x10", std::nullopt},
        {u"\uFF11", std::nullopt},  // a full-width digit
    };
    // An empty optional never equals one that holds 0, so refused text and a true "0" stay apart.
    for (const auto& c : cases) EXPECT_EQ(parseReleaseSerial(String(c.text)), c.serial) << String(c.text).ToUtf8();
}
