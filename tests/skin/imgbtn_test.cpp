// The image button: frame cutting against frames built here, the mismatch message, the states.
#include "Exception.h"
#include "Forms.h"
#include "ImgBtn.h"
#include "SkinFixtures.h"
#include "System.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Frames of `count` × (width × height) with colours and alpha that differ per pixel and frame.
std::vector<TPngImage> MakeFrames(int width, int height, unsigned count, std::uint32_t seed) {
    // One generator runs on through all the frames, which is why they differ from each other.
    Noise noise(seed);
    std::vector<TPngImage> frames;
    for (unsigned k = 0; k < count; ++k) {
        TPngImage frame(COLOR_RGBALPHA, width, height);
        // Elements of a braced list are evaluated left to right, so the four Next() calls always
        // fill R, G, B and A in that order.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) frame.SetPixelRGBA(x, y, {noise.Next(), noise.Next(), noise.Next(), noise.Next()});
        frames.push_back(frame);
    }
    return frames;
}

// The strip format: band 0 is frame 0, band k the colour bytes of frame k XOR frame k - 1; the
// alpha of bands 1 and beyond is noise that must not reach any frame.
TPngImage MakeStrip(const std::vector<TPngImage>& frames) {
    // Needs at least one frame, and all of them the size of the first, since that size is used to
    // read every frame and place every band.
    const int w = frames[0].Width();
    const int h = frames[0].Height();
    Noise noise(99);
    TPngImage strip(COLOR_RGBALPHA, w, h * static_cast<int>(frames.size()));
    for (std::size_t k = 0; k < frames.size(); ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // XOR undoes itself, so a cutter rebuilds frame k by applying band k to the
                // finished frame k - 1. With red 0xF0 before and 0x3C now the band holds 0xCC, and
                // 0xF0 ^ 0xCC is 0x3C again. One wrong frame therefore spoils all that follow.
                TRGBA p = frames[k].PixelRGBA(x, y);
                if (k > 0) {
                    const TRGBA before = frames[k - 1].PixelRGBA(x, y);
                    // The operands of ^ are promoted to int, and a braced list rejects the
                    // narrowing back to a byte without the casts.
                    p = {static_cast<std::uint8_t>(p.R ^ before.R), static_cast<std::uint8_t>(p.G ^ before.G),
                         static_cast<std::uint8_t>(p.B ^ before.B), noise.Next()};
                }
                // Bands are stacked downwards: with h = 7, row 3 of frame 2 lands in strip row 17.
                strip.SetPixelRGBA(x, static_cast<int>(k) * h + y, p);
            }
    return strip;
}

// Gives null both for an empty picture and for a graphic that is not a PNG. The graphic still
// belongs to the picture, so callers must not delete it.
TPngImage* PngOf(TPicture* picture) {
    return dynamic_cast<TPngImage*>(picture->Graphic());
}

// A window with one button of `width` × `height` at (10, 10).
struct ButtonFixture {
    // Must be declared before the button, because members are initialised in this order and the
    // button takes the form as its owner. Only the form is deleted at the end.
    TForm* form = new TForm(nullptr);
    TImgBtn* button = new TImgBtn(form);

    ButtonFixture(int width, int height) {
        form->SetClientSize(100, 100);
        // The mismatch message quotes this name, so the expected text in PicturesThatAreNotStrips
        // depends on it.
        button->Name = u"StartBtn";
        button->SetParent(form);
        button->SetBounds(10, 10, width, height);
    }
    ~ButtonFixture() { delete form; }
};

} // namespace

TEST(ImageButton, CutsADeltaStripIntoTheFramesItWasMadeFrom) {
    sys::MessageBoxRecorder boxes;
    const std::vector<TPngImage> frames = MakeFrames(9, 7, 6, 1);
    ButtonFixture f(9, 7);
    // Has to come before Assign, which cuts at once with the count then in force. With a count of
    // 1 this 9 × 42 strip would be reported as a mismatch.
    f.button->SetFramesCount(6);
    f.button->UpPict()->Assign(MakeStrip(frames));

    ASSERT_EQ(f.button->UpFrames().size(), 6u);
    EXPECT_TRUE(boxes.Messages().empty());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        // A null here means that the frame is missing or is no PNG, so it is asserted before its
        // pixels are read.
        const TPngImage* cut = PngOf(f.button->UpFrames()[k]);
        ASSERT_NE(cut, nullptr);
        ASSERT_EQ(cut->Width(), 9);
        ASSERT_EQ(cut->Height(), 7);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x) {
                const TRGBA want = frames[k].PixelRGBA(x, y);
                const TRGBA got = cut->PixelRGBA(x, y);
                ASSERT_EQ(got.R, want.R) << "frame " << k << " at " << x << "," << y;
                ASSERT_EQ(got.G, want.G) << "frame " << k << " at " << x << "," << y;
                ASSERT_EQ(got.B, want.B) << "frame " << k << " at " << x << "," << y;
                // The deltas carry colour only. The noise in the alpha of the later bands would
                // show up here if it were applied.
                ASSERT_EQ(got.A, frames[0].PixelRGBA(x, y).A) << "every frame has the alpha of band 0";
            }
    }
}

TEST(ImageButton, StartButtonStripOfSixtyFrames) {
    sys::MessageBoxRecorder boxes;
    const std::vector<TPngImage> frames = MakeFrames(93, 94, 60, 7);
    const TPngImage strip = MakeStrip(frames);
    // 60 bands of 94 rows, the height that also appears in the captions of the mismatch test.
    ASSERT_EQ(strip.Height(), 5640);
    ButtonFixture f(93, 94);
    f.button->SetFramesCount(60);
    f.button->OverPict()->Assign(strip);
    ASSERT_EQ(f.button->OverFrames().size(), 60u);
    // The first delta, one in the middle and the last. Frame 59 is right only if all 59 deltas
    // before and including its own were applied in order.
    for (std::size_t k : {std::size_t{1}, std::size_t{30}, std::size_t{59}}) {
        const TPngImage* cut = PngOf(f.button->OverFrames()[k]);
        // ToColor leaves alpha out of the comparison. It has to, as cut frames carry the alpha of
        // band 0 and not their own. (92, 93) is the last pixel of a frame.
        EXPECT_EQ(ToColor(cut->PixelRGBA(92, 93)), ToColor(frames[k].PixelRGBA(92, 93))) << k;
        EXPECT_EQ(ToColor(cut->PixelRGBA(0, 50)), ToColor(frames[k].PixelRGBA(0, 50))) << k;
    }
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST(ImageButton, PicturesThatAreNotStrips) {
    const struct {
        int width, height;
        unsigned frames;
        TPngColorType type;
        bool bitmap;
        // The caption gives the picture's size, then the expected strip: button width by button
        // height times the count, so 94 * 60 = 5640. When the colour type is what fails, both
        // halves read the same.
        const char* caption;  // null: no message
        const char* what;
    } cases[] = {
        {93, 100, 60, COLOR_RGB, false, "93x100; 93x5640", "the example of a wrong height"},
        {94, 5640, 60, COLOR_RGB, false, "94x5640; 93x5640", "wrong width"},
        {93, 94, 60, COLOR_RGB, false, nullptr, "a still picture of the button's size"},
        {93, 94 * 2, 1, COLOR_RGB, false, "93x188; 93x94", "one frame: any other size is a mismatch"},
        {93, 5640, 60, COLOR_PALETTE, false, "93x5640; 93x5640", "a palette strip offers no three colour bytes"},
        {93, 5640, 60, COLOR_GRAYSCALE, false, "93x5640; 93x5640", "a grey strip offers no three colour bytes"},
        {93, 5640, 60, COLOR_GRAYSCALEALPHA, false, "93x5640; 93x5640", "grey with alpha neither"},
        {93, 5640, 60, COLOR_RGB, false, nullptr, "an RGB strip without alpha is cut"},
        {50, 50, 60, COLOR_RGB, true, nullptr, "not a PNG: silently no frames"},
    };
    for (const auto& c : cases) {
        sys::MessageBoxRecorder boxes;
        ButtonFixture f(93, 94);
        f.button->SetFramesCount(c.frames);
        if (c.bitmap) {
            // 50 × 50 fits neither the button nor a strip, yet no message may appear: the size
            // only matters for a PNG.
            f.button->DownPict()->Assign(TBitmap(c.width, c.height));
        } else {
            f.button->DownPict()->Assign(TPngImage(c.type, c.width, c.height));
        }
        const auto messages = boxes.Messages();
        // Restates the rule for these rows, and only the 93 × 5640 RGB row meets it. The still
        // picture gives no message either but yields no frames, so an absent caption alone does
        // not mean a cut.
        const bool cut = c.type == COLOR_RGB && !c.bitmap && c.width == 93 && c.height == 94 * static_cast<int>(c.frames) && c.frames > 1;
        EXPECT_EQ(f.button->DownFrames().size(), cut ? c.frames : 0u) << c.what;
        if (!c.caption) {
            EXPECT_TRUE(messages.empty()) << c.what;
            // Nothing was reported, so there is no messages[0] to look at.
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].caption, String::FromUtf8(c.caption)) << c.what;
        // The text contains Polish letters, so it is converted from UTF-8 explicitly.
        EXPECT_EQ(messages[0].text, String::FromUtf8("Wymiarowości się nie zgadzają w \"StartBtn\".")) << c.what;
        EXPECT_EQ(messages[0].flags, sys::ButtonsOk) << c.what;
    }
}

TEST(ImageButton, FramesCountAndTheLazyCut) {
    sys::MessageBoxRecorder boxes;
    ButtonFixture f(10, 10);
    f.button->SetFramesCount(0);
    EXPECT_EQ(f.button->FramesCount(), 1u) << "0 is stored as 1";

    // A strip of 3 frames while the count is 1: reported at once, and again at the first tick.
    f.button->UpPict()->Assign(MakeStrip(MakeFrames(10, 10, 3, 5)));
    EXPECT_EQ(boxes.Messages().size(), 1u);
    // Setting the count left a cut pending. This tick carries it out and meets the same 10 × 30
    // picture where 10 × 10 is expected.
    f.button->OnTimer(nullptr);
    EXPECT_EQ(boxes.Messages().size(), 2u) << "the first tick cuts every picture";
    f.button->OnTimer(nullptr);
    EXPECT_EQ(boxes.Messages().size(), 2u) << "later ticks do not";

    // The two zeros behave differently: the first call in this test left a cut pending for the
    // next tick, while this one must not ask for another.
    f.button->SetFramesCount(0);
    f.button->OnTimer(nullptr);
    EXPECT_EQ(boxes.Messages().size(), 2u) << "a count of 0 leaves the cut as it was";

    // A valid new count rewinds the index and puts the cut off to the next tick. The strip then
    // fits, as 3 * 10 = 30, so no third message appears.
    f.button->SetFramesCount(3);
    EXPECT_EQ(f.button->Frame(), 0u);
    EXPECT_TRUE(f.button->UpFrames().empty()) << "nothing is cut before the next tick";
    f.button->OnTimer(nullptr);
    EXPECT_EQ(boxes.Messages().size(), 2u);
    EXPECT_EQ(f.button->UpFrames().size(), 3u);
    // A tick shows the current frame and then moves the index on, so after showing frame 0 it
    // stands at 1.
    EXPECT_EQ(f.button->Frame(), 1u);
}

TEST(ImageButton, TimerPlaysTheFramesOfTheCurrentState) {
    const std::vector<TPngImage> up = MakeFrames(8, 8, 4, 11);
    const std::vector<TPngImage> over = MakeFrames(8, 8, 4, 12);
    ButtonFixture f(8, 8);
    f.button->SetFramesCount(4);
    f.button->UpPict()->Assign(MakeStrip(up));
    f.button->OverPict()->Assign(MakeStrip(over));
    // Looks the graphic up again on each call, since ticks and mouse events may replace it.
    const auto shown = [&] { return ToColor(f.button->Picture()->Graphic()->PixelRGBA(3, 3)); };

    f.button->OnTimer(nullptr);  // shows up frame 0
    EXPECT_EQ(shown(), ToColor(up[0].PixelRGBA(3, 3)));
    f.button->OnTimer(nullptr);
    // Three ticks have now shown frames 0, 1 and 2 and left the index at 3.
    f.button->OnTimer(nullptr);
    EXPECT_EQ(shown(), ToColor(up[2].PixelRGBA(3, 3)));
    // The index runs on into the hover frames.
    f.form->MouseMoveAt(12, 12);
    EXPECT_EQ(f.button->State(), ibsOver);
    // Changing state shows frame 3 of the new set at once but does not move the index. The next
    // tick therefore shows frame 3 again, and only the one after it shows frame 0.
    EXPECT_EQ(shown(), ToColor(over[3].PixelRGBA(3, 3)));
    f.button->OnTimer(nullptr);
    EXPECT_EQ(shown(), ToColor(over[3].PixelRGBA(3, 3)));
    f.button->OnTimer(nullptr);
    EXPECT_EQ(shown(), ToColor(over[0].PixelRGBA(3, 3))) << "the index wraps";
}

TEST(ImageButton, IntervalZeroStopsTheTimer) {
    ButtonFixture f(8, 8);
    EXPECT_TRUE(f.button->Timer()->Active());
    EXPECT_EQ(f.button->Timer()->Interval(), 1000u);
    f.button->SetInterval(30);
    EXPECT_EQ(f.button->Timer()->Interval(), 30u);
    EXPECT_TRUE(f.button->Timer()->Active());
    f.button->SetInterval(0);
    EXPECT_FALSE(f.button->Timer()->Active());

    // Frames cut on a picture change still show on mouse events.
    const std::vector<TPngImage> over = MakeFrames(8, 8, 2, 3);
    // With the timer stopped no tick will carry out a pending cut, so the count must be in place
    // before Assign cuts by itself.
    f.button->SetFramesCount(2);
    f.button->OverPict()->Assign(MakeStrip(over));
    f.form->MouseMoveAt(12, 12);
    EXPECT_EQ(ToColor(f.button->Picture()->Graphic()->PixelRGBA(1, 1)), ToColor(over[0].PixelRGBA(1, 1)));
}

TEST(ImageButton, OnlyItsOwnPicturesMayReportChanges) {
    ButtonFixture f(8, 8);
    // A picture that belongs to no button, so it must be refused as a sender.
    TPicture stranger;
    try {
        f.button->OnChange(&stranger);
        // Reached only if nothing was thrown. FAIL returns from the test instead of throwing, so
        // the handler below cannot swallow it.
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message, u"Invalid picture!");
    }
    EXPECT_NO_THROW(f.button->OnChange(f.button->UpPict()));
}

namespace {

// Four different opaque colours, so a single pixel of the window tells which picture is showing.
constexpr TRGBA kUp{10, 10, 200, 255};
constexpr TRGBA kOver{10, 200, 10, 255};
constexpr TRGBA kDown{200, 10, 10, 255};
constexpr TRGBA kDis{90, 90, 90, 255};

// A still button with four solid pictures, at (10, 10) size 10 × 10, counting its clicks.
struct StateFixture : ButtonFixture {
    // Counts OnClick calls. The handler captures this fixture's address, so the fixture must stay
    // where it was built and not be copied.
    int clicks = 0;
    StateFixture() : ButtonFixture(10, 10) {
        button->UpPict()->Assign(SolidPng(10, 10, kUp));
        button->OverPict()->Assign(SolidPng(10, 10, kOver));
        button->DownPict()->Assign(SolidPng(10, 10, kDown));
        button->DisPict()->Assign(SolidPng(10, 10, kDis));
        button->SetAutoSize(true);
        button->OnClick = [this](TObject*) { ++clicks; };
    }
    // Reads the window's surface in the middle of the button, so a state that changes without a
    // repaint is caught too.
    TColor Shown() const { return form->Surface()->GetPixel(15, 15); }
};

enum Step { Enter, Leave, LeftDown, LeftUp, LeftUpOutside, RightDown, RightUp, Disable, Enable };

// Mouse steps go through the form, which has to find the button under the pointer. (15, 15) is
// inside it, and (50, 50) is outside it but still within the 100 × 100 window.
void Apply(StateFixture& f, Step step) {
    switch (step) {
    case Enter: f.form->MouseMoveAt(15, 15); break;
    case Leave: f.form->MouseMoveAt(50, 50); break;
    case LeftDown: f.form->MouseDownAt(mbLeft, 15, 15); break;
    case LeftUp: f.form->MouseUpAt(mbLeft, 15, 15); break;
    case LeftUpOutside: f.form->MouseUpAt(mbLeft, 50, 50); break;
    case RightDown: f.form->MouseDownAt(mbRight, 15, 15); break;
    case RightUp: f.form->MouseUpAt(mbRight, 15, 15); break;
    case Disable: f.button->SetEnabled(false); break;
    case Enable: f.button->SetEnabled(true); break;
    }
}

} // namespace

TEST(ImageButton, StateTransitions) {
    const struct {
        std::vector<Step> steps;
        TImgBtnState state;
        TRGBA shown;
        // Kept apart from the state because the two can disagree. After a left press and a right
        // release the button is still ibsDown but no longer pressed, and that is why a following
        // Leave brings it back to normal while a Leave during a press does not.
        bool pressed;
        int clicks;
        const char* what;
    } cases[] = {
        {{Enter}, ibsOver, kOver, false, 0, "entering shows hover"},
        {{Enter, Leave}, ibsUp, kUp, false, 0, "leaving shows normal"},
        {{Enter, LeftDown}, ibsDown, kDown, true, 0, "a press shows pressed"},
        {{Enter, LeftDown, LeftUp}, ibsUp, kUp, false, 1, "a release inside clicks and shows normal, not hover"},
        {{Enter, LeftDown, Leave}, ibsDown, kDown, true, 0, "leaving while pressed changes nothing"},
        {{Enter, LeftDown, Leave, Enter}, ibsDown, kDown, true, 0, "coming back while pressed changes nothing"},
        {{Enter, LeftDown, Leave, LeftUpOutside}, ibsUp, kUp, false, 0, "released outside: normal, no click"},
        {{Enter, LeftDown, Leave, Enter, LeftUp}, ibsUp, kUp, false, 1, "dragged out and back, released inside: click"},
        {{Enter, RightDown}, ibsOver, kOver, false, 0, "the right button does not press"},
        {{Enter, LeftDown, RightUp}, ibsDown, kDown, false, 0, "a right release clears the press, keeps the picture"},
        {{Enter, LeftDown, RightUp, Leave}, ibsUp, kUp, false, 0, "after that, leaving shows normal again"},
        {{Disable}, ibsDisabled, kDis, false, 0, "disabled"},
        {{Disable, Enter}, ibsDisabled, kDis, false, 0, "a disabled button ignores entering"},
        {{Disable, Enter, LeftDown, LeftUp}, ibsDisabled, kDis, false, 0, "and gets no presses, so no click"},
        {{Enter, Disable, Leave}, ibsDisabled, kDis, false, 0, "and ignores leaving"},
        {{Disable, Enable}, ibsUp, kUp, false, 0, "enabling shows normal"},
        {{Disable, Enter, Enable, LeftDown, LeftUp}, ibsUp, kUp, false, 1, "enabled again it clicks"},
    };
    for (const auto& c : cases) {
        // A new fixture for each row, so no press, hover or click count carries over to the next.
        StateFixture f;
        for (Step step : c.steps) Apply(f, step);
        EXPECT_EQ(f.button->State(), c.state) << c.what;
        EXPECT_EQ(f.Shown(), ToColor(c.shown)) << c.what;
        EXPECT_EQ(f.button->Pressed(), c.pressed) << c.what;
        EXPECT_EQ(f.clicks, c.clicks) << c.what;
    }
}

TEST(ImageButton, EnabledFollowsSetEnabledAndTheDesignPictureShowsUntilTheFirstEvent) {
    StateFixture f;
    f.button->Picture()->Assign(SolidPng(10, 10, TRGBA{1, 2, 3, 255}));
    EXPECT_EQ(f.Shown(), RGBColor(1, 2, 3)) << "the design's picture";
    EXPECT_TRUE(f.button->Enabled());
    f.button->SetEnabled(false);
    EXPECT_FALSE(f.button->Enabled());
    // The qualified name calls the base class version, which must agree with the button's own
    // answer.
    EXPECT_FALSE(f.button->TControl::Enabled());
    // Disabling has already put the disabled picture on screen. The tick must keep it there and
    // not bring back the design's picture.
    f.button->OnTimer(nullptr);
    EXPECT_EQ(f.Shown(), ToColor(kDis));
}

TEST(ImageButton, AWholeStripShownBySetEnabledSizesTheButtonUntilTheNextTick) {
    sys::MessageBoxRecorder boxes;
    ButtonFixture f(8, 8);
    f.button->SetAutoSize(true);
    f.button->SetFramesCount(3);
    f.button->UpPict()->Assign(MakeStrip(MakeFrames(8, 8, 3, 4)));
    f.button->OnTimer(nullptr);  // the first tick cuts at the designed size
    ASSERT_EQ(f.button->UpFrames().size(), 3u);
    // Shows the uncut 8 × 24 picture, and automatic sizing makes the button 24 high. The cut has
    // to be done by now: at that height the strip would pass for a still picture of the button's
    // size and give no frames.
    f.button->SetEnabled(true);
    EXPECT_EQ(f.button->Height(), 24) << "the whole strip is shown";
    // The frames cut earlier are still 8 × 8, so showing one shrinks the button again without a
    // new cut or a message.
    f.button->OnTimer(nullptr);
    EXPECT_EQ(f.button->Height(), 8) << "a frame again";
    EXPECT_TRUE(boxes.Messages().empty());
}
