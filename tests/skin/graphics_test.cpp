// PNG images, bitmaps, canvases and pictures.
#include "Exception.h"
#include "Graphics.h"
#include "SkinFixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Palette, colour bytes and alpha all draw from one generator seeded by the caller, so adding or
// moving a Next() call changes every byte after it. The type decides which of the three parts
// exist.
TPngImage NoisyPng(TPngColorType type, int width, int height, std::uint32_t seed) {
    Noise noise(seed);
    TPngImage image(type, width, height);
    if (type == COLOR_PALETTE) {
        for (auto& entry : image.Palette) entry = {noise.Next(), noise.Next(), noise.Next()};
        // Only indices 0 to 2 get an alpha here. PNG treats palette entries beyond the end of a
        // tRNS table as opaque, and the 128 is what makes the transparency partial rather than all
        // or nothing.
        image.PaletteAlpha = {0, 128, 255};
    }
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.Scanline(y);
        // Writes raw bytes, so the meaning follows the type: a palette index, a grey level or one
        // of three colour channels. A 13 pixel RGB row takes 39 bytes. Alpha is not among them,
        // since it has its own scanline.
        for (int i = 0; i < width * image.ColorBytesPerPixel(); ++i) row[i] = noise.Next();
        // The pointer is null for types without an alpha channel, which are then left with their
        // colour bytes alone.
        if (std::uint8_t* alpha = image.AlphaScanline(y))
            for (int x = 0; x < width; ++x) alpha[x] = noise.Next();
    }
    return image;
}

// Compares resolved colours through PixelRGBA, so two images can match whatever their storage. The
// sizes are asserted first because the loop indexes b with the bounds of a. A failed ASSERT leaves
// only this helper, and the calling test carries on.
void ExpectSamePixels(const TGraphic& a, const TGraphic& b, const std::string& what) {
    ASSERT_EQ(a.Width(), b.Width()) << what;
    ASSERT_EQ(a.Height(), b.Height()) << what;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(a.PixelRGBA(x, y), b.PixelRGBA(x, y)) << what << " " << x << "," << y;
}

} // namespace

TEST(PngImage, RoundTripsEveryColourType) {
    const struct {
        TPngColorType type;
        // Counts colour bytes without alpha: RGB with alpha still gives 3 and grey with alpha
        // gives 1.
        int colourBytes;
        TPngTransparencyMode mode;
        const char* what;
    } cases[] = {
        {COLOR_RGB, 3, ptmNone, "RGB"},
        {COLOR_RGBALPHA, 3, ptmPartial, "RGB with alpha"},
        {COLOR_GRAYSCALE, 1, ptmNone, "grey"},
        {COLOR_GRAYSCALEALPHA, 1, ptmPartial, "grey with alpha"},
        {COLOR_PALETTE, 1, ptmPartial, "palette with partial tRNS"},
    };
    for (const auto& c : cases) {
        const TPngImage original = NoisyPng(c.type, 13, 5, 42);
        TMemoryStream stream;
        original.SaveToStream(stream);
        // Saving leaves the position at the end of the data, so without this rewind the load would
        // find nothing to read.
        stream.SetPosition(0);
        TPngImage loaded;
        loaded.LoadFromStream(stream);
        EXPECT_EQ(loaded.ColorType(), c.type) << c.what;
        EXPECT_EQ(loaded.ColorBytesPerPixel(), c.colourBytes) << c.what;
        EXPECT_EQ(loaded.TransparencyMode(), c.mode) << c.what;
        ExpectSamePixels(loaded, original, c.what);
    }
}

TEST(PngImage, ReadsUpToIendAndLeavesTheStreamThere) {
    // Two images back to back, as in the image pack: each load stops at its IEND.
    const TPngImage first = NoisyPng(COLOR_RGBALPHA, 4, 3, 1);
    const TPngImage second = NoisyPng(COLOR_RGB, 6, 2, 2);
    TMemoryStream stream;
    first.SaveToStream(stream);
    // Saving starts at the current position and stops after its last byte, so this is both the end
    // of the first image and the start of the second.
    const std::int64_t firstEnd = stream.Position();
    second.SaveToStream(stream);
    const std::uint8_t tail[] = {1, 2, 3};
    // Three bytes that belong to no image. A loader that reads ahead to the end of the stream
    // would miss the expected Size() - 3.
    stream.WriteBuffer(tail, 3);

    stream.SetPosition(0);
    TPngImage a;
    a.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), firstEnd);
    TPngImage b;
    b.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), stream.Size() - 3);
    ExpectSamePixels(a, first, "first");
    ExpectSamePixels(b, second, "second");
}

TEST(PngImage, BadDataRaisesAndLeavesTheImageAsItWas) {
    const TPngImage good = NoisyPng(COLOR_RGB, 5, 5, 3);
    TMemoryStream valid;
    good.SaveToStream(valid);
    const std::vector<std::uint8_t> bytes = valid.Bytes();

    // Loads damaged data into an image that already holds known pixels. The load has to throw and
    // leave both size and colour alone, so a loader may not overwrite the image before the whole
    // input has been checked.
    const auto corrupt = [&](const char* what, std::vector<std::uint8_t> data) {
        TPngImage image = SolidPng(2, 2, TRGBA{9, 8, 7, 255});
        TMemoryStream stream;
        // An empty vector may return a null data pointer, so the write is skipped and the stream
        // simply stays empty.
        if (!data.empty()) stream.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
        stream.SetPosition(0);
        EXPECT_THROW(image.LoadFromStream(stream), Exception) << what;
        EXPECT_EQ(image.Width(), 2) << what;
        EXPECT_EQ(image.PixelRGBA(1, 1), (TRGBA{9, 8, 7, 255})) << what;
    };
    corrupt("empty", {});
    corrupt("cut in the middle", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    // The closing IEND chunk is 12 bytes: length, type and CRC, 4 each. Dropping 4 removes just
    // the CRC, so every pixel is present and the load must still fail.
    corrupt("cut before IEND", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 4));
    std::vector<std::uint8_t> flipped = bytes;
    // The signature takes 8 bytes and the IHDR chunk 25, so offset 40 falls on the last type
    // letter of the chunk that follows. The CRC covers the type as well as the data.
    flipped[40] ^= 0x20;  // inside IHDR or IDAT: a CRC error
    corrupt("a changed byte", flipped);
    std::vector<std::uint8_t> notPng = bytes;
    // Byte 1 is the P of the PNG signature.
    notPng[1] = 'X';
    corrupt("no signature", notPng);
}

TEST(PngImage, RemoveTransparencyKeepsTheColours) {
    TPngImage image = NoisyPng(COLOR_RGBALPHA, 4, 4, 5);
    // RemoveTransparency works in place, so the comparison needs a copy taken beforehand.
    const TPngImage before = image;
    image.RemoveTransparency();
    EXPECT_EQ(image.ColorType(), COLOR_RGB);
    EXPECT_EQ(image.TransparencyMode(), ptmNone);
    EXPECT_EQ(image.AlphaScanline(0), nullptr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const TRGBA a = before.PixelRGBA(x, y);
            // The colours must come through untouched, neither blended with a background nor
            // scaled by the old alpha.
            EXPECT_EQ(image.PixelRGBA(x, y), (TRGBA{a.R, a.G, a.B, 255}));
        }

    // Palette transparency sits in the table and not in a channel, so this takes another route to
    // the same result: alpha 255 whichever index the noise chose.
    TPngImage palette = NoisyPng(COLOR_PALETTE, 3, 3, 6);
    palette.RemoveTransparency();
    EXPECT_EQ(palette.TransparencyMode(), ptmNone);
    EXPECT_EQ(palette.PixelRGBA(0, 0).A, 255);
}

TEST(PngImage, ResizeKeepsTheTopLeftWithItsAlpha) {
    const TPngImage strip = NoisyPng(COLOR_RGBALPHA, 6, 12, 7);
    TPngImage top = strip;
    // Cuts the first 4 of 12 rows, as one would take the first band of a vertical strip.
    top.Resize(6, 4);
    ASSERT_EQ(top.Width(), 6);
    ASSERT_EQ(top.Height(), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(top.PixelRGBA(x, y), strip.PixelRGBA(x, y));

    TPngImage grown = strip;
    grown.Resize(8, 13);
    // (5, 11) is the old bottom right corner and (7, 12) the new one, so the pair covers both kept
    // and added pixels.
    EXPECT_EQ(grown.PixelRGBA(5, 11), strip.PixelRGBA(5, 11));
    EXPECT_EQ(grown.PixelRGBA(7, 12), (TRGBA{0, 0, 0, 0})) << "new pixels are transparent black";
}

TEST(Canvas, BlendsStretchesAndCopies) {
    TBitmap target(8, 8, pf24bit);
    target.Canvas()->Brush.Color = RGBColor(0, 0, 200);
    target.Canvas()->FillRect(Rect(0, 0, 8, 8));

    // Half-transparent red over blue.
    target.Canvas()->Draw(0, 0, SolidPng(1, 1, TRGBA{255, 0, 0, 128}, COLOR_RGBALPHA));
    // Red is 255 * 128 / 255 = 128. Blue is 200 * 127 / 255 = 99.6 and is expected as 100, so the
    // blend rounds instead of truncating.
    EXPECT_EQ(target.GetPixel(0, 0), RGBColor(128, 0, 100));
    // Fully transparent leaves it, opaque replaces it.
    target.Canvas()->Draw(1, 0, SolidPng(1, 1, TRGBA{255, 255, 255, 0}, COLOR_RGBALPHA));
    EXPECT_EQ(target.GetPixel(1, 0), RGBColor(0, 0, 200));

    // A 2 × 2 picture stretched onto 4 × 4: each pixel becomes a 2 × 2 block.
    TPngImage quad(COLOR_RGB, 2, 2);
    // A different red in each pixel tells which source pixel a target pixel came from.
    quad.SetPixelRGBA(0, 0, {10, 0, 0, 255});
    quad.SetPixelRGBA(1, 0, {20, 0, 0, 255});
    quad.SetPixelRGBA(0, 1, {30, 0, 0, 255});
    quad.SetPixelRGBA(1, 1, {40, 0, 0, 255});
    target.Canvas()->StretchDraw(Rect(4, 4, 8, 8), quad);
    // Target (5, 5) is offset 1 in the rectangle and 1 * 2 / 4 gives source column 0. Target (6,
    // 5) is offset 2 and gives column 1. The exact values also rule out smoothing between
    // neighbours.
    EXPECT_EQ(target.GetPixel(5, 5), RGBColor(10, 0, 0));
    EXPECT_EQ(target.GetPixel(6, 5), RGBColor(20, 0, 0));
    EXPECT_EQ(target.GetPixel(5, 7), RGBColor(30, 0, 0));
    EXPECT_EQ(target.GetPixel(7, 7), RGBColor(40, 0, 0));

    // Copying ignores alpha and leaves alone what lies beyond the source.
    TBitmap copy(8, 8, pf24bit);
    copy.Canvas()->Brush.Color = RGBColor(1, 1, 1);
    copy.Canvas()->FillRect(Rect(0, 0, 8, 8));
    // The source is 2 pixels wide but 4 are asked for, so columns 2 and 3 have nothing to copy and
    // keep the fill.
    copy.Canvas()->CopyRect(Rect(0, 0, 4, 4), SolidPng(2, 4, TRGBA{50, 60, 70, 0}, COLOR_RGBALPHA), Rect(0, 0, 4, 4));
    EXPECT_EQ(copy.GetPixel(1, 3), RGBColor(50, 60, 70));
    EXPECT_EQ(copy.GetPixel(2, 3), RGBColor(1, 1, 1));
    // (7, 3) lies 3 right and 3 down in its rectangle, which is (7, 7) in the source.
    copy.Canvas()->CopyRect(Rect(4, 0, 8, 4), *target.Canvas(), Rect(4, 4, 8, 8));
    EXPECT_EQ(copy.GetPixel(7, 3), RGBColor(40, 0, 0));
}

TEST(Canvas, OriginAndClipConfineDrawing) {
    TBitmap target(10, 10, pf32bit);
    TCanvas canvas;
    // The origin shifts drawing, while the clip is given in target coordinates: 3 to 6 with the
    // far edge excluded, so 3 × 3 pixels. The oversized fill below must be cut down to those 9.
    canvas.SetTarget(&target, {3, 3}, Rect(3, 3, 6, 6));
    canvas.Brush.Color = clWhite;
    canvas.FillRect(Rect(-5, -5, 50, 50));
    int white = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) white += target.GetPixel(x, y) == clWhite;
    EXPECT_EQ(white, 9);
    EXPECT_EQ(target.GetPixel(3, 3), clWhite);
    EXPECT_EQ(canvas.Pixel(0, 0), clWhite) << "canvas coordinates start at the origin";
    EXPECT_EQ(target.GetPixel(6, 6), clBlack);
}

TEST(Bitmap, FormatsSizesAndGreyLevels) {
    TBitmap bitmap(5, 3, pf32bit);
    bitmap.PutPixel(4, 2, RGBColor(200, 100, 50));
    bitmap.PutPixel(0, 0, clWhite);
    EXPECT_EQ(bitmap.Stride(), 20);
    bitmap.SetPixelFormat(pf24bit);
    // 5 pixels of 3 bytes make 15, rounded up to 16. At 4 bytes a pixel the 20 above needed no
    // padding.
    EXPECT_EQ(bitmap.Stride(), 16) << "rows padded to 4 bytes";
    EXPECT_EQ(bitmap.GetPixel(4, 2), RGBColor(200, 100, 50));
    // Drops row 2 and adds columns 5 and 6, which must come up black.
    bitmap.SetSize(7, 2);
    EXPECT_EQ(bitmap.GetPixel(0, 0), clWhite) << "resizing keeps the top-left part";
    EXPECT_EQ(bitmap.GetPixel(6, 1), clBlack);
    bitmap.SetPixelFormat(pf8bit);
    EXPECT_EQ(bitmap.GetPixel(0, 0), clWhite) << "white stays white in grey levels";
    EXPECT_EQ(bitmap.GetPixel(1, 0), clBlack);
    // The height is now 2, so row 2 is the first one past the end.
    EXPECT_THROW(bitmap.ScanLine(2), Exception);
}

TEST(Picture, ReportsEveryChangeWithItselfAsSender) {
    TPicture picture;
    std::vector<TObject*> senders;
    picture.OnChange = [&](TObject* sender) { senders.push_back(sender); };
    const TPngImage image = SolidPng(3, 2, TRGBA{1, 2, 3, 255});
    picture.Assign(image);
    EXPECT_EQ(picture.Width(), 3);
    ASSERT_NE(dynamic_cast<TPngImage*>(picture.Graphic()), nullptr);
    TMemoryStream stream;
    image.SaveToStream(stream);
    stream.SetPosition(0);
    picture.LoadFromStream(stream);
    // Holds no graphic, so assigning it clears the target. That still counts as a change and is
    // the third report.
    TPicture other;
    picture.Assign(&other);
    EXPECT_EQ(picture.Graphic(), nullptr);
    // Counted before the last Assign below, which would report a fourth time.
    ASSERT_EQ(senders.size(), 3u);
    for (TObject* sender : senders) EXPECT_EQ(sender, &picture);
    // The picture holds a copy, not the caller's image.
    picture.Assign(image);
    EXPECT_NE(picture.Graphic(), &image);
}
