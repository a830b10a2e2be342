// The Win32 backend: a real window shows the surface its controls paint, window messages reach
// the controls, and a capture of the window is kept as an artefact of the run.
#include "ALProgressBar.h"
#include "BuildPaths.h"
#include "Forms.h"
#include "ImgBtn.h"
#include "SkinFixtures.h"
#include "System.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string artDir = BuildPath("ART_DIR");
const std::string screenshotDir = BuildPath("SCREENSHOT_DIR");

TPngImage LoadArt(const std::string& name) {
    TPngImage image;
    image.LoadFromFile(String::FromUtf8(artDir + "/" + name));
    return image;
}

// What the window shows, read back through its device context.
TBitmap Capture(HWND window, int width, int height) {
    TBitmap shot(width, height, pf24bit);
    HDC dc = ::GetDC(window);
    ::BitBlt(shot.DC(), 0, 0, width, height, dc, 0, 0, SRCCOPY);
    ::ReleaseDC(window, dc);
    ::GdiFlush();
    return shot;
}

bool SameAt(const TBitmap& a, const TBitmap& b, TPoint p) {
    return a.GetPixel(p.X, p.Y) == b.GetPixel(p.X, p.Y);
}

LPARAM At(int x, int y) {
    return MAKELPARAM(x, y);
}

} // namespace

TEST(Win32Window, ShowsWhatTheControlsPaintAndFeedsThemTheMouse) {
    sys::MessageBoxRecorder boxes;
    TForm form(nullptr);
    form.SetCaption(u"Velkarion skin test");
    form.Color = RGBColor(12, 10, 14);
    form.SetClientSize(640, 130);

    // The console of the window image as the backdrop of both controls.
    auto* back = new TImage(&form);
    back->SetParent(&form);
    back->SetBounds(-40, -440, 860, 600);
    back->Picture()->Assign(LoadArt("window.png"));

    auto* bar = new TALProgressBar(&form);
    bar->SetParent(&form);
    bar->SetBounds(12, 48, 512, 8);
    const TPngImage groove = LoadArt("bar-back.png");
    const TPngImage gold = LoadArt("bar-file.png");
    const TPngImage spark = LoadArt("peak.png");
    bar->SetBackground(&groove);
    bar->SetBar(&gold);
    bar->SetPeak(&spark);
    bar->SetPosition(70);

    auto* label = new TLabel(&form);
    label->SetParent(&form);
    label->SetBounds(12, 71, 400, 17);
    label->Font.Name = u"Tahoma";
    label->Font.Height = -13;
    label->Font.Color = RGBColor(162, 162, 171);
    label->Font.Quality = fqClearType;

    auto* start = new TImgBtn(&form);
    start->Name = u"StartBtn";
    start->SetParent(&form);
    start->SetBounds(536, 18, 93, 94);
    start->SetAutoSize(true);
    start->Cursor = crHandPoint;
    start->SetFramesCount(60);
    start->SetInterval(0);  // frames advance only when the test says so
    start->UpPict()->Assign(LoadArt("start-up-en.png"));
    start->OverPict()->Assign(LoadArt("start-over-en.png"));
    start->DisPict()->Assign(LoadArt("start-dis-en.png"));
    int clicks = 0;
    start->OnClick = [&](TObject*) { ++clicks; };
    // The first tick cuts at the designed size; enabling shows the whole strip until the next.
    start->OnTimer(nullptr);
    start->SetEnabled(true);
    for (int tick = 0; tick < 30; ++tick) start->OnTimer(nullptr);
    ASSERT_EQ(start->Height(), 94);

    form.Show();
    HWND window = form.Handle();
    ASSERT_TRUE(::IsWindowVisible(window));
    RECT client{};
    ::GetClientRect(window, &client);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 130);

    label->SetCaption(u"Downloading data\\maps\\ashen_vale.pak");
    // The window takes a moment to be mapped on the display: wait for it to show the surface.
    const TPoint probes[] = {{20, 52}, {300, 52}, {582, 65}, {50, 100}, {5, 5}};
    TBitmap shot;
    bool shown = false;
    for (int attempt = 0; attempt < 100 && !shown; ++attempt) {
        Application->ProcessMessages();
        shot = Capture(window, 640, 130);
        shown = true;
        for (TPoint p : probes) shown = shown && SameAt(shot, *form.Surface(), p);
        if (!shown) ::Sleep(50);
    }
    ::CreateDirectoryW(String::FromUtf8(screenshotDir).w_str(), nullptr);
    TPngImage png;
    png.Assign(shot);
    png.SaveToFile(String::FromUtf8(screenshotDir + "/skin-window.png"));
    ASSERT_TRUE(shown) << "the window does not show its surface; see " << screenshotDir;

    // The bar is gold up to 70 % and the groove after it; the label's text was drawn by GDI.
    EXPECT_EQ(shot.GetPixel(20, 53), RGBColor(gold.PixelRGBA(8, 5).R, gold.PixelRGBA(8, 5).G, gold.PixelRGBA(8, 5).B));
    EXPECT_EQ(shot.GetPixel(500, 53), RGBColor(groove.PixelRGBA(488, 5).R, groove.PixelRGBA(488, 5).G,
                                               groove.PixelRGBA(488, 5).B));
    int inked = 0;
    for (int y = 71; y < 88; ++y)
        for (int x = 12; x < 200; ++x) inked += shot.GetPixel(x, y) != ToColor(back->Picture()->Graphic()->PixelRGBA(x + 40, y + 440));
    EXPECT_GT(inked, 50) << "the caption is drawn";

    // Mouse messages of the real window reach the button.
    ::SendMessageW(window, WM_MOUSEMOVE, 0, At(582, 65));
    EXPECT_EQ(start->State(), ibsOver);
    ::SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, IDC_HAND));
    ::SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, At(582, 65));
    EXPECT_EQ(start->State(), ibsDown);
    EXPECT_EQ(::GetCapture(), window) << "a press captures the mouse";
    ::SendMessageW(window, WM_LBUTTONUP, 0, At(583, 66));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(start->State(), ibsUp);
    EXPECT_NE(::GetCapture(), window);

    // The hover frames, captured for the record.
    ::SendMessageW(window, WM_MOUSEMOVE, 0, At(582, 65));
    ::UpdateWindow(window);
    png.Assign(Capture(window, 640, 130));
    png.SaveToFile(String::FromUtf8(screenshotDir + "/skin-window-hover.png"));
    EXPECT_TRUE(boxes.Messages().empty());
}
