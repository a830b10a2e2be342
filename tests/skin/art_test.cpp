// The artwork the build makes: every image of the pack's table exists with the size its place in
// the layout asks for, nothing is pure white, the window image has soft edges, and the start
// button's strips cut into their sixty frames.
#include "BuildPaths.h"
#include "Forms.h"
#include "ImgBtn.h"
#include "SkinFixtures.h"
#include "System.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string artDir = BuildPath("ART_DIR");

// The name is relative to the artwork folder, so a file name from the pack table can be passed in
// unchanged.
TPngImage LoadArt(const std::string& name) {
    TPngImage image;
    image.LoadFromFile(String::FromUtf8(artDir + "/" + name));
    return image;
}

// Reads each line as an id and a file name; the name ends at the first blank, so file names can't
// contain spaces. A file that can't be opened gives an empty table, which the caller notices
// through its list of required ids.
std::map<int, std::string> PackTable() {
    std::ifstream file(artDir + "/pack.txt");
    std::map<int, std::string> table;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        int id = 0;
        std::string name;
        // Lines that don't begin with a number and a name, blank ones among them, are skipped
        // without a failure.
        if (!(fields >> id >> name)) continue;
        // emplace keeps the first entry of a repeated id, so the repeat has to be reported here or
        // it would vanish.
        EXPECT_TRUE(table.emplace(id, name).second) << "id " << id << " twice";
    }
    return table;
}

struct Size {
    int width, height;
};

// The first matching prefix wins, so "start-dis" has to stand before "start": otherwise the single
// disabled picture would be measured against the strip's 93 by 5640 (sixty frames of 94 rows). A
// name that matches nothing gives 0 by 0 and so fails the size checks.
Size ExpectedSize(const std::string& name) {
    const std::pair<const char*, Size> places[] = {
        {"window", {860, 600}},  {"close", {15, 15}},      {"min", {15, 15}},     {"website", {20, 16}},
        {"community", {20, 16}}, {"lang", {19, 12}},       {"bar", {512, 8}},     {"peak", {12, 8}},
        {"cancel", {98, 26}},    {"fullcheck", {98, 26}}, {"start-dis", {93, 94}}, {"start", {93, 94 * 60}},
    };
    for (const auto& [prefix, size] : places)
        if (name.rfind(prefix, 0) == 0) return size;
    return {0, 0};
}

} // namespace

TEST(Artwork, PackTableNamesEveryImageInTheSizeOfItsPlace) {
    const auto table = PackTable();
    // The loop further down only visits rows that exist, so a missing id has to be caught here.
    for (int id : {-1, 50, 51, 52, 53, 54, 55, 56, 57, 150, 151, 152, 153, 154, 155, 156, 157})
        EXPECT_TRUE(table.count(id)) << "id " << id << " missing";
    for (const auto& [id, name] : table) {
        const TPngImage image = LoadArt(name);
        const Size size = ExpectedSize(name);
        EXPECT_EQ(image.Width(), size.width) << name;
        EXPECT_EQ(image.Height(), size.height) << name;
        EXPECT_EQ(image.ColorType(), COLOR_RGBALPHA) << name;
        for (int y = 0; y < image.Height(); ++y)
            for (int x = 0; x < image.Width(); ++x) {
                const TRGBA p = image.PixelRGBA(x, y);
                // White is the colour key of the foreground window, so a visible white pixel would
                // become a hole; white with alpha 0 is allowed. The assertion ends the whole test
                // at the first such pixel instead of reporting a large area pixel by pixel.
                ASSERT_FALSE(p.A > 0 && p.R == 255 && p.G == 255 && p.B == 255)
                    << name << ": pure white at " << x << "," << y << " would be see-through";
            }
    }
}

TEST(Artwork, WindowImageHasAnIrregularOutlineWithSoftEdges) {
    const TPngImage window = LoadArt("window.png");
    EXPECT_EQ(window.PixelRGBA(0, 0).A, 0);
    EXPECT_EQ(window.PixelRGBA(859, 599).A, 0);
    EXPECT_EQ(window.PixelRGBA(200, 2).A, 0) << "beside the crest";
    EXPECT_LT(window.PixelRGBA(430, 4).A, 255) << "the soft edge above the crest";
    EXPECT_EQ(window.PixelRGBA(430, 12).A, 255) << "the crest";
    EXPECT_EQ(window.PixelRGBA(430, 585).A, 255) << "the point below the console";
    // Every control of the layout lies on opaque ground.
    for (const TRect& place : {Bounds(72, 488, 512, 8), Bounds(72, 498, 512, 8), Bounds(792, 49, 15, 15),
                               Bounds(770, 49, 15, 15), Bounds(51, 48, 20, 16), Bounds(77, 48, 20, 16),
                               Bounds(719, 451, 93, 94), Bounds(604, 469, 98, 26), Bounds(604, 500, 98, 26),
                               Bounds(72, 511, 508, 17), Bounds(72, 470, 125, 12), Bounds(429, 470, 155, 12)})
        for (TPoint corner : {TPoint{place.Left, place.Top}, TPoint{place.Right - 1, place.Bottom - 1}})
            EXPECT_EQ(window.PixelRGBA(corner.X, corner.Y).A, 255) << corner.X << "," << corner.Y;
    // Across the left edge the alpha rises through translucent values to opaque.
    std::set<int> levels;
    // Collects the distinct alpha values in the first 40 pixels of row 300. A hard cut would give
    // just two, 0 and 255.
    for (int x = 0; x < 40; ++x) levels.insert(window.PixelRGBA(x, 300).A);
    EXPECT_GT(levels.size(), 8u) << "a soft edge, not a hard cut";
    EXPECT_TRUE(levels.count(0));
    EXPECT_TRUE(levels.count(255));
}

TEST(Artwork, StartStripsCutIntoAPulse) {
    // Declared outside the loop so that it collects the messages of all four strips for the check
    // at the end.
    sys::MessageBoxRecorder boxes;
    for (const char* name : {"start-up-en.png", "start-over-en.png", "start-up-ar.png", "start-over-ar.png"}) {
        TForm form(nullptr);
        form.SetClientSize(100, 100);
        auto* start = new TImgBtn(&form);
        start->SetParent(&form);
        start->SetBounds(0, 0, 93, 94);
        start->SetFramesCount(60);
        start->UpPict()->Assign(LoadArt(name));
        ASSERT_EQ(start->UpFrames().size(), 60u) << name;
        // The cast is unchecked and relies on frames being PNG images; the size assertion above
        // keeps indexes up to 59 in range.
        const auto frame = [&](int k) { return static_cast<TPngImage*>(start->UpFrames()[k]->Graphic()); };
        // The halo: dim at frame 0, bright halfway, almost back by the last frame.
        const TRGBA first = frame(0)->PixelRGBA(46, 4);
        const TRGBA middle = frame(30)->PixelRGBA(46, 4);
        const TRGBA last = frame(59)->PixelRGBA(46, 4);
        // Red ends at 255, so this can pass only if frame 0 has at most 154 there.
        EXPECT_GT(middle.R, first.R + 100) << name;
        // Frame 59 is followed by frame 0 when the pulse repeats, so a larger difference would
        // show as a jump.
        EXPECT_LT(std::abs(last.R - first.R), 10) << name;
        EXPECT_GT(first.A, 0) << name;
    }
    EXPECT_TRUE(boxes.Messages().empty());
}
