// pack-builder as the build and the artists run it.
#include "BuildPaths.h"
#include "PackWriter.h"
#include "Pngpack.h"
#include "TestPrograms.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Both paths come from the build's configuration, so the tests drive the built executable on the
// built images instead of looking for them from the working directory.
const fs::path builder = programs::Built(BuildPath("PACK_BUILDER_EXE"));
const fs::path images = programs::Built(BuildPath("IMAGES_DIR"));

std::u16string arg(const fs::path& path) {
    return path.u16string();
}

} // namespace

TEST(PackBuilder, ListFileAndPairsMakeTheSamePackAsTheWriter) {
    programs::Scratch folder;
    fs::create_directories(folder / "art");
    programs::CopyOver(images / "window.png", folder / "art" / "window.png");
    {
        // The stream lives in its own block so that it is closed, and its bytes are on file,
        // before the builder reads the list.
        std::ofstream list(folder / "images.txt");
        // One list mixes the forms an entry may take: a comment, a CRLF ending, a blank line,
        // leading spaces, a tab as separator, and a relative path next to one taken from the
        // images folder.
        list << "# the window first: its record is the one at offset 0\n"
             << "-1 art/window.png\r\n"
             << "\n"
             << "  50\t" << (images / "button.png").string() << "\n";
    }
    // The hexadecimal id 0x96 is 9 * 16 + 6 = 150, the third id of the expected pack below. Giving
    // it as a pair also shows that list entries and pairs join into one pack, list first here.
    const auto result = programs::Run(builder, {u"--list", arg(folder / "images.txt"), u"--image", u"0x96", arg(images / "grey.png"),
                                                u"--output", arg(folder / "out.pack")});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "");

    // The writer called in-process gets the same ids and bytes in the same order, and the two
    // packs must match byte for byte.
    const auto expected = pack::BuildPack({{-1, programs::ReadBytes(images / "window.png")},
                                           {50, programs::ReadBytes(images / "button.png")},
                                           {150, programs::ReadBytes(images / "grey.png")}});
    EXPECT_EQ(programs::ReadBytes(folder / "out.pack"), expected);

    const auto shown = programs::Run(builder, {u"--show", arg(folder / "out.pack")});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.output.find("3 records"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("id 150 at offset"), std::string::npos) << shown.output;
}

TEST(PackBuilder, RefusesBadInputAndWritesNothing) {
    programs::Scratch folder;
    programs::WriteBytes(folder / "text.png", {'n', 'o', 't', ' ', 'p', 'n', 'g'});
    auto cut = programs::ReadBytes(images / "window.png");
    // A PNG ends with a 12-byte IEND chunk, so losing 20 bytes takes that and 8 bytes before it,
    // while the signature at the start stays right.
    cut.resize(cut.size() - 20);
    programs::WriteBytes(folder / "cut.png", cut);
    {
        std::ofstream list(folder / "bad.txt");
        list << "12\n";
    }
    const auto grey = arg(images / "grey.png");
    // 4294967296 is 2^32, one more than 32 bits can hold. A file that is missing gives 1, while an
    // image that is there but unusable gives 3; a bad list line counts as a bad argument and is
    // reported with its line number.
    const struct {
        std::vector<std::u16string> args;
        const char* complaint;
        int exitCode;  // 1 failed, 2 bad arguments, 3 refused
    } cases[] = {
        {{u"--image", u"1", arg(folder / "text.png")}, "text.png", 3},
        {{u"--image", u"1", arg(folder / "cut.png")}, "cut.png", 3},
        {{u"--image", u"1", arg(folder / "missing.png")}, "missing.png", 1},
        {{u"--image", u"one", grey}, "\"one\" is not an image id", 2},
        {{u"--image", u"4294967296", grey}, "does not fit", 2},
        {{u"--list", arg(folder / "bad.txt")}, "bad.txt:1", 2},
        {{u"--list", arg(folder / "no-list.txt")}, "no-list.txt", 1},
        {{u"--image", u"1"}, "needs a value", 2},
        {{u"--fast"}, "Unknown argument \"--fast\"", 2},
        {{}, "No images", 2},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // The output goes in front so that "--image 1" stays last and really lacks its value;
        // appended, "--output" would follow it. The empty case is left with an output and no
        // images.
        args.insert(args.begin(), {u"--output", arg(folder / "out.pack")});
        const auto result = programs::Run(builder, args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.complaint;
        EXPECT_NE(result.output.find(c.complaint), std::string::npos) << result.output;
        // The cases share one output path, so a pack left behind by one would also fail those
        // after it.
        EXPECT_FALSE(fs::exists(folder / "out.pack")) << c.complaint;
    }
}

TEST(PackBuilder, WarnsAboutARepeatedIdAndKeepsTheLastImage) {
    programs::Scratch folder;
    const auto result = programs::Run(builder, {u"--image", u"5", arg(images / "window.png"), u"--image", u"5", arg(images / "grey.png"),
                                                u"--output", arg(folder / "out.pack")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("id 5 is given more than once"), std::string::npos) << result.output;
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(programs::ReadBytes(folder / "out.pack")));
    TMemoryStream& stream = pack.ImageStream(5);
    // The stream stands where the image found for id 5 starts. window.png fills the pack from
    // offset 0, so a position equal to its size means that grey.png, given last, was found.
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(programs::ReadBytes(images / "window.png").size()));
}

TEST(PackBuilder, ShowRefusesABrokenPack) {
    programs::Scratch folder;
    auto stored = pack::BuildPack({{1, programs::ReadBytes(images / "grey.png")}});
    // XOR with 1 changes the byte whatever its value and keeps the pack's length.
    stored[0] ^= 1;
    programs::WriteBytes(folder / "broken.pack", stored);
    const auto result = programs::Run(builder, {u"--show", arg(folder / "broken.pack")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("not a sound image pack"), std::string::npos) << result.output;
}
