// The image progress bar, read back from the pixels of the window it paints into.
#include "ALProgressBar.h"
#include "Forms.h"
#include "SkinFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The tests compare exact colours, so these four must stay distinct from each other and from the
// magenta of the form.
constexpr TRGBA kBackground{20, 20, 30, 255};
constexpr TRGBA kBar{200, 40, 40, 255};
constexpr TRGBA kPeak{40, 220, 40, 255};
constexpr TRGBA kDecoration{40, 40, 220, 255};

// A window with one bar at (0, 0), its background and bar images solid colours of its size.
struct BarFixture {
    // Declared before the bar, which takes it as owner. The destructor deletes the form only.
    TForm* form = new TForm(nullptr);
    TALProgressBar* bar = new TALProgressBar(form);

    BarFixture(int width, int height) {
        // None of the image colours, so a pixel the bar failed to paint cannot pass for
        // background.
        form->Color = RGBColor(255, 0, 255);
        form->SetClientSize(width + 10, height + 10);
        bar->SetParent(form);
        // Both images die when the constructor returns, so the tests rely on the setters taking
        // copies.
        const TPngImage background = SolidPng(width, height, kBackground);
        const TPngImage image = SolidPng(width, height, kBar);
        // Also sizes the control: it takes on the width and height of the image, so no SetBounds
        // is needed here.
        bar->SetBackground(&background);
        bar->SetBar(&image);
    }
    ~BarFixture() { delete form; }

    TColor At(int x, int y) const { return form->Surface()->GetPixel(x, y); }
    // Pixels of the bar colour along a row or a column.
    int BarPixelsInRow(int y) const {
        // Counts matching pixels wherever they are, so it does not prove that the run is unbroken
        // or where it starts. The bar sits at (0, 0), so window and bar coordinates agree.
        int n = 0;
        for (int x = 0; x < bar->Width(); ++x) n += At(x, y) == ToColor(kBar);
        return n;
    }
    int BarPixelsInColumn(int x) const {
        int n = 0;
        for (int y = 0; y < bar->Height(); ++y) n += At(x, y) == ToColor(kBar);
        return n;
    }
};

} // namespace

TEST(ProgressBar, DefaultsAtConstruction) {
    // Built without owner or parent, so the defaults may not depend on a window.
    TALProgressBar bar(nullptr);
    EXPECT_EQ(bar.Width(), 200);
    EXPECT_EQ(bar.Height(), 20);
    EXPECT_EQ(bar.Min(), 0);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.Position(), 0);
    EXPECT_EQ(bar.Direction(), pdLeftToRight);
    EXPECT_TRUE(bar.Background()->Empty());
    EXPECT_TRUE(bar.Peak()->Empty());
    EXPECT_TRUE(bar.Visible());
    EXPECT_TRUE(bar.Enabled());
}

TEST(ProgressBar, FilledLengthFollowsTheIntegerFormula) {
    // From -big to big is 2^63, one more than a signed 64-bit integer can hold, and the distance
    // 2^62 times 512 is 2^71. The calculation needs wider arithmetic than its inputs for the last
    // two rows.
    constexpr std::int64_t big = std::int64_t{1} << 62;
    const struct {
        std::int64_t min, max, position;
        // Expected pixels out of 512: (position - min) * 512 / (max - min), cut down to a whole
        // number. With 0, 3 and 1 that is 512 / 3 = 170. A position above max fills the bar, and
        // max at or below min leaves it empty.
        int filled;
        const char* what;
    } cases[] = {
        {0, 100, 0, 0, "position at min"},
        {0, 100, 100, 512, "position at max"},
        {0, 100, 150, 512, "position above max is a full bar"},
        {0, 100, 50, 256, "half"},
        {0, 3, 1, 170, "truncation: 512/3"},
        {0, 3, 2, 341, "truncation: 1024/3"},
        {-50, 50, 0, 256, "negative range"},
        {-150, -50, -100, 256, "wholly negative range"},
        {10, 10, 5, 0, "max equal to min, position below"},
        {10, 10, 50, 0, "max equal to min, position above: no division"},
        {10, 5, 7, 0, "max below min"},
        {100, 0, 50, 0, "max below min, position between"},
        {0, 100, -5, 0, "position below min"},
        {0, 1'000'000'000'000, 999'999'999'999, 511, "large byte counts"},
        {-big, big, 0, 256, "range wider than 64-bit products allow"},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, 256, "full 64-bit range"},
    };
    for (const auto& c : cases) {
        BarFixture f(512, 8);
        // Setters in an order that never divides on the way.
        f.bar->SetMin(c.min);
        f.bar->SetMax(c.max);
        f.bar->SetPosition(c.position);
        // Rows 0 and 7 are the top and bottom of the 8 pixel bar, so the fill must reach its full
        // height.
        EXPECT_EQ(f.BarPixelsInRow(0), c.filled) << c.what;
        EXPECT_EQ(f.BarPixelsInRow(7), c.filled) << c.what;
        // The next two checks pin the edge: the last filled pixel, then the first one after it.
        // The conditions keep x inside the bar, as it would be -1 for an empty bar and 512 for a
        // full one.
        if (c.filled > 0) {
            EXPECT_EQ(f.At(c.filled - 1, 3), ToColor(kBar)) << c.what;
        }
        if (c.filled < 512) {
            EXPECT_EQ(f.At(c.filled, 3), ToColor(kBackground)) << c.what;
        }
    }
}

TEST(ProgressBar, DirectionsRevealTheirRectangle) {
    // 40 × 20, a quarter: F = 10 across, 5 down.
    const struct {
        TProgressDirection direction;
        // The part of the bar image that shows, measured from the side where progress starts.
        // Right to left begins at 40 - 10 = 30 and bottom to top at 20 - 5 = 15.
        TRect revealed;
        const char* what;
    } cases[] = {
        {pdLeftToRight, Rect(0, 0, 10, 20), "left to right"},
        {pdRightToLeft, Rect(30, 0, 40, 20), "right to left"},
        {pdTopToBottom, Rect(0, 0, 40, 5), "top to bottom"},
        {pdBottomToTop, Rect(0, 15, 40, 20), "bottom to top"},
        {static_cast<TProgressDirection>(7), Rect(0, 15, 40, 20), "an unnamed value acts as bottom to top"},
    };
    for (const auto& c : cases) {
        BarFixture f(40, 20);
        f.bar->SetProgressDirection(c.direction);
        f.bar->SetPosition(25);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) {
                // The right and bottom edges do not belong to the rectangle, so Rect(0, 0, 10, 20)
                // covers columns 0 to 9.
                const bool inside = c.revealed.Contains({x, y});
                ASSERT_EQ(f.At(x, y), ToColor(inside ? kBar : kBackground)) << c.what << " at " << x << "," << y;
            }
    }
}

TEST(ProgressBar, PeakRidesOnTheMovingEnd) {
    // A 7 × 4 peak at F = 100 on 512 × 8: P = (97, 2, 103, 6), one pixel narrower than the image.
    BarFixture f(512, 8);
    // Half of 7 is 3 in whole numbers, so the peak spans 100 - 3 to 100 + 3 and loses a column.
    // Vertically (8 - 4) / 2 = 2 puts it in rows 2 to 5.
    const TPngImage peak = SolidPng(7, 4, kPeak);
    f.bar->SetPeak(&peak);
    // With max equal to the width, a position is also the number of filled pixels.
    f.bar->SetMax(512);
    f.bar->SetPosition(100);
    for (int y = 0; y < 8; ++y)
        for (int x = 90; x < 110; ++x) {
            const bool inPeak = x >= 97 && x < 103 && y >= 2 && y < 6;
            // The peak is tested first because it is painted over both the bar and the background.
            const TColor expected = inPeak ? ToColor(kPeak) : x < 100 ? ToColor(kBar) : ToColor(kBackground);
            ASSERT_EQ(f.At(x, y), expected) << x << "," << y;
        }

    // Offsets move it; other directions centre it across the bar.
    f.bar->SetPeakX(-10);
    f.bar->SetPeakY(1);
    // The offsets shift P to columns 87 to 92 and rows 3 to 6. These are two opposite corners,
    // followed by one pixel just right of it and one just above. Both of those lie left of 100, so
    // they show the bar.
    EXPECT_EQ(f.At(87, 3), ToColor(kPeak));
    EXPECT_EQ(f.At(92, 6), ToColor(kPeak));
    EXPECT_EQ(f.At(93, 3), ToColor(kBar));
    EXPECT_EQ(f.At(92, 2), ToColor(kBar));
}

TEST(ProgressBar, PeakIsBlendedAndCentredVertically) {
    BarFixture f(20, 40);
    TPngImage peak = SolidPng(8, 6, TRGBA{0, 0, 0, 0}, COLOR_RGBALPHA);
    for (int x = 0; x < 8; ++x) peak.SetPixelRGBA(x, 0, kPeak);  // opaque top row only
    f.bar->SetPeak(&peak);
    f.bar->SetProgressDirection(pdBottomToTop);
    // 50 of 100 on a height of 40 puts the moving end at y = 20. Half the peak's height is 3,
    // giving rows 17 to 22, and half its width is 4 around the centre 10, giving columns 6 to 13.
    f.bar->SetPosition(50);  // F = 20; P = (6, 17, 14, 23)
    EXPECT_EQ(f.At(6, 17), ToColor(kPeak));
    EXPECT_EQ(f.At(13, 17), ToColor(kPeak));
    EXPECT_EQ(f.At(5, 17), ToColor(kBackground));
    // Row 18 is above the moving end at 20, so the background shows through. Row 22 is below it,
    // so the bar does.
    EXPECT_EQ(f.At(6, 18), ToColor(kBackground)) << "transparent rows of the peak show what is below";
    EXPECT_EQ(f.At(6, 22), ToColor(kBar));
}

TEST(ProgressBar, NoPeakAtTheEnds) {
    const struct {
        std::int64_t position;
        const char* what;
    } cases[] = {{0, "at min"}, {100, "at max"}, {130, "above max"}};
    for (const auto& c : cases) {
        BarFixture f(64, 8);
        // As tall as the bar, so a peak drawn by mistake would cross row 4. Centred on either end,
        // half of its 6 columns would still be inside the bar and be found by the scan.
        const TPngImage peak = SolidPng(6, 8, kPeak);
        f.bar->SetPeak(&peak);
        f.bar->SetPosition(c.position);
        for (int x = 0; x < 64; ++x) ASSERT_NE(f.At(x, 4), ToColor(kPeak)) << c.what << " x=" << x;
    }
}

TEST(ProgressBar, DecorationIsDrawnWhateverThePosition) {
    BarFixture f(64, 8);
    const TPngImage decoration = SolidPng(4, 2, kDecoration);
    f.bar->SetDecorX(30);
    f.bar->SetDecorY(3);
    f.bar->SetDecoration(&decoration);
    // The 4 × 2 image covers columns 30 to 33 and rows 3 and 4, so these are its two opposite
    // corners and then the first pixel to the right.
    EXPECT_EQ(f.At(30, 3), ToColor(kDecoration));
    EXPECT_EQ(f.At(33, 4), ToColor(kDecoration));
    EXPECT_EQ(f.At(34, 4), ToColor(kBackground));
    f.bar->SetPosition(100);
    EXPECT_EQ(f.At(30, 3), ToColor(kDecoration)) << "on top of the bar";
    EXPECT_EQ(f.At(29, 3), ToColor(kBar));
}

TEST(ProgressBar, SetBackgroundTakesTheImageSizeAndDropsTransparency) {
    TForm form(nullptr);
    form.SetClientSize(100, 40);
    auto* bar = new TALProgressBar(&form);
    bar->SetParent(&form);
    bar->SetBounds(5, 6, 200, 20);
    // Fully transparent blue: without its alpha it is plain blue.
    const TPngImage background = SolidPng(30, 9, TRGBA{0, 0, 255, 0}, COLOR_RGBALPHA);
    bar->SetBackground(&background);
    // The position set before is kept and only the size changes, from 200 × 20 to 30 × 9.
    EXPECT_EQ(bar->BoundsRect(), Bounds(5, 6, 30, 9));
    EXPECT_FALSE(bar->Background()->HasAlphaChannel());
    EXPECT_EQ(form.Surface()->GetPixel(5, 6), RGBColor(0, 0, 255));
    // The last pixel of the resized bar: 5 + 30 - 1 = 34 and 6 + 9 - 1 = 14.
    EXPECT_EQ(form.Surface()->GetPixel(34, 14), RGBColor(0, 0, 255));
    EXPECT_EQ(form.Surface()->GetPixel(35, 14), form.Color) << "nothing painted beyond the new size";

    // The bar loses its transparency too; the peak keeps it.
    const TPngImage bar0 = SolidPng(30, 9, TRGBA{255, 0, 0, 0}, COLOR_RGBALPHA);
    bar->SetBar(&bar0);
    EXPECT_FALSE(bar->Bar()->HasAlphaChannel());
    // The peak is blended over what lies below it, so it needs the alpha that the other two images
    // give up.
    bar->SetPeak(&bar0);
    EXPECT_TRUE(bar->Peak()->HasAlphaChannel());
}

TEST(ProgressBar, BufferIsNotClearedBetweenPaints) {
    // A background narrower than the control, written in place as a stored design does (no
    // resize, no setter): where it does not reach, the previous paint stays.
    BarFixture f(40, 8);
    *f.bar->Background() = SolidPng(20, 8, kBackground);
    // Paints all 40 columns in the bar colour, which gives the next paint something recognisable
    // to leave behind.
    f.bar->SetPosition(100);
    EXPECT_EQ(f.BarPixelsInRow(4), 40);
    // An empty bar paints only the background image, and that ends at column 19.
    f.bar->SetPosition(0);
    EXPECT_EQ(f.At(5, 4), ToColor(kBackground));
    EXPECT_EQ(f.At(30, 4), ToColor(kBar)) << "the full bar of the previous paint remains right of the background";
}

TEST(ProgressBar, BarImageSmallerThanTheControlLeavesTheRestAlone) {
    BarFixture f(40, 8);
    const TPngImage shortBar = SolidPng(10, 8, kBar);
    // A full bar reveals 40 columns but the image has 10. It is drawn at its own size and not
    // stretched, so the background stays visible from column 10 on.
    f.bar->SetBar(&shortBar);
    f.bar->SetPosition(100);
    EXPECT_EQ(f.BarPixelsInRow(4), 10);
    EXPECT_EQ(f.At(20, 4), ToColor(kBackground));
}

TEST(ProgressBar, EverySetterRepaintsAtOnce) {
    BarFixture f(100, 8);
    f.bar->SetPosition(30);
    // The surface is read straight after each setter with no paint call between, so a setter that
    // only stored its value would fail here.
    EXPECT_EQ(f.BarPixelsInRow(0), 30);
    f.bar->SetMax(200);
    // The same position in twice the range: 30 * 100 / 200 = 15.
    EXPECT_EQ(f.BarPixelsInRow(0), 15);
    f.bar->SetMin(-100);
    EXPECT_EQ(f.BarPixelsInRow(0), 43);  // 130 * 100 / 300
    f.bar->SetProgressDirection(pdRightToLeft);
    // The 43 pixels now start from the right and cover columns 57 to 99, so the two ends have
    // swapped colours.
    EXPECT_EQ(f.At(99, 0), ToColor(kBar));
    EXPECT_EQ(f.At(0, 0), ToColor(kBackground));
}
