// The launcher's two windows in this process, as the program entry makes them, with settings made
// at run time: what a screenshot cannot show (the region's holes, the drag mask, the hit test, the
// windows following each other, a language switch), the buttons and links, the status texts of
// whole runs against the local update server, and the desktop shortcut.
#include "BuildPaths.h"
#include "Exception.h"
#include "InterfaceTexts.h"
#include "Links.h"
#include "MainWnd.h"
#include "Misc.h"
#include "Resources.h"
#include "Settings.h"
#include "SettingsWriter.h"
#include "Shell.h"
#include "System.h"
#include "TestPrograms.h"
#include "Texts.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string screenshotDir = BuildPath("SCREENSHOT_DIR");
// Resolved at the start, in the folder the tests start in (where a death test's child starts too).
const fs::path packBuilder = programs::Built(BuildPath("PACK_BUILDER_EXE"));
const fs::path launcherArt = programs::Built(BuildPath("LAUNCHER_ART_DIR"));

// The launcher's skin less image `missing`, made by pack-builder from the artwork's table: a sound,
// sealed pack that simply lacks the picture.
std::vector<std::uint8_t> skinWithout(std::int32_t missing) {
    programs::Scratch folder("skin");
    {
        std::ifstream table(launcherArt / "pack.txt");
        std::ofstream list(folder / "pack.txt");
        std::string file;
        for (std::int32_t id = 0; table >> id >> file;)
            if (id != missing) list << id << ' ' << (launcherArt / file).string() << '\n';
    }
    const auto made = programs::Run(packBuilder, {u"--list", (folder / "pack.txt").u16string(), u"--output",
                                                  (folder / "skin.pack").u16string()});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return programs::ReadBytes(folder / "skin.pack");
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// What the player sees of the two windows, kept as an artefact: the window image blended over a
// quiet desktop colour, and over it what the foreground window painted inside its region, less
// its see-through white. (A screen capture of a virtual display without a compositing manager
// leaves windows with per-pixel alpha out.)
void screenshot(const std::string& name) {
    TMainForm& fg = *MainFormFG;
    TPngImage window;
    fg.pack->GetImage(-1, window);
    TBitmap shot(fg.Width(), fg.Height(), pf24bit);
    shot.Canvas()->Brush.Color = RGBColor(38, 44, 56);
    shot.Canvas()->FillRect(Bounds(0, 0, shot.Width(), shot.Height()));
    shot.Canvas()->Draw(0, 0, window);
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    ::GetWindowRgn(fg.Handle(), region);
    for (int y = 0; y < shot.Height(); ++y)
        for (int x = 0; x < shot.Width(); ++x) {
            const TColor colour = fg.Surface()->GetPixel(x, y);
            if (::PtInRegion(region, x, y) && colour != clWhite) shot.PutPixel(x, y, colour);
        }
    ::DeleteObject(region);
    fs::create_directories(screenshotDir);
    TPngImage png;
    png.Assign(shot);
    png.SaveToFile(String::FromUtf8(screenshotDir + "/" + name + ".png"));
}

bool samePixels(const TGraphic* a, const TPngImage& b) {
    if (!a || a->Width() != b.Width() || a->Height() != b.Height()) return false;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            if (!(a->PixelRGBA(x, y) == b.PixelRGBA(x, y))) return false;
    return true;
}

class LauncherWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As the program entry does: the shell's objects live in a single-threaded apartment.
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }

    void SetUp() override {
        game = fs::temp_directory_path() / ("shell_tests." + std::to_string(sys::ProcessId())) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(game);
        fs::create_directories(game);
        // The engine works in the current folder, which the launcher's shortcut makes its own.
        previousDirectory = fs::current_path();
        fs::current_path(game);
        sys::SetAppFolder(String(game.u16string()));
        wanted.address = u"http://127.0.0.1:9/";  // nothing listens there
        wanted.gameExe = u"bin\\VelkarionGame.exe";
        wanted.skipShortcut = true;
    }

    void TearDown() override {
        close();
        sys::UnregisterRcData(SettingsResourceId);
        sys::SetAppFolder(String());
        fs::current_path(previousDirectory);
        std::error_code ignored;
        fs::remove_all(game, ignored);
    }

    // Starts the launcher as its entry does: the backdrop, the foreground window, both shown.
    void open() {
        sys::RegisterRcData(SettingsResourceId, packsmith::EncodeSettings(wanted));
        CreateLauncherWindows();
    }

    void close() {
        delete MainFormFG;
        MainFormFG = nullptr;
        delete MainForm;
        MainForm = nullptr;
    }

    // Serves the windows until the run has ended and enabled the buttons.
    void runToEnd() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            Application->ProcessMessages();
            if (MainFormFG->downloader->Finished() && MainFormFG->StartBtn->Enabled()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Application->ProcessMessages();
        ASSERT_TRUE(MainFormFG->downloader->Finished()) << "the run did not end";
    }

    void pump(int milliseconds) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < limit) {
            Application->ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The screen point of client point (x, y) of the windows.
    LPARAM screenAt(int x, int y) const { return MAKELPARAM(MainFormFG->Left() + x, MainFormFG->Top() + y); }

    int messagesCaptioned(const String& caption) const {
        int count = 0;
        for (const auto& message : boxes.Messages()) count += message.caption == caption;
        return count;
    }

    fs::path game, previousDirectory;
    Settings wanted;
    sys::MessageBoxRecorder boxes;
    sys::ShellRecorder shell;
};

// The region a pixel-by-pixel walk gives: Panel1, then every visible control but the background,
// each fully transparent pixel of a partly transparent button toggled as it comes.
std::vector<bool> expectedRegion(TMainForm& form) {
    const int width = form.Width(), height = form.Height();
    std::vector<bool> inside(static_cast<std::size_t>(width * height), false);
    const auto fill = [&](const TRect& r) {
        const TRect c = r.Intersect(Bounds(0, 0, width, height));
        for (int y = c.Top; y < c.Bottom; ++y)
            for (int x = c.Left; x < c.Right; ++x) inside[static_cast<std::size_t>(y * width + x)] = true;
    };
    fill(form.Panel1->BoundsRect());
    for (int i = 0; i < form.ControlCount(); ++i) {
        TControl* control = form.Controls(i);
        if (!control->Visible() || control == form.background) continue;
        fill(control->BoundsRect());
        auto* button = dynamic_cast<TImgBtn*>(control);
        const auto* png = button ? dynamic_cast<const TPngImage*>(button->Picture()->Graphic()) : nullptr;
        if (!png || !png->HasAlphaChannel()) continue;
        for (int y = 0; y < png->Height(); ++y)
            for (int x = 0; x < png->Width(); ++x) {
                const int px = control->Left() + x, py = control->Top() + y;
                if (png->AlphaScanline(y)[x] == 0 && px < width && py < height)
                    inside[static_cast<std::size_t>(py * width + px)] = !inside[static_cast<std::size_t>(py * width + px)];
            }
    }
    return inside;
}

} // namespace

TEST_F(LauncherWindows, TheForegroundWindowIsCutToItsControlsAndDragsWithTheBackdrop) {
    open();
    // Before any message runs, the controls are as the region was cut from them.
    TMainForm& fg = *MainFormFG;
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(::GetWindowRgn(fg.Handle(), region), ERROR) << "the foreground window has a region";
    const std::vector<bool> expected = expectedRegion(fg);
    int wrong = 0, holes = 0;
    for (int y = 0; y < fg.Height(); ++y)
        for (int x = 0; x < fg.Width(); ++x) {
            const bool in = ::PtInRegion(region, x, y) != FALSE;
            wrong += in != expected[static_cast<std::size_t>(y * fg.Width() + x)];
            holes += !in && fg.StartBtn->BoundsRect().Contains({x, y});
        }
    ::DeleteObject(region);
    EXPECT_EQ(wrong, 0) << "pixels where the region differs from toggling pixel by pixel";
    EXPECT_GT(holes, 100) << "the round start button's transparent corners are holes";

    // The pair: a layered backdrop that owns the foreground window and has no controls, and one
    // skin, loaded once, for both.
    EXPECT_EQ(MainForm->ControlCount(), 0);
    EXPECT_EQ(MainForm->pack, fg.pack);
    EXPECT_TRUE(::GetWindowLongW(MainForm->Handle(), GWL_EXSTYLE) & WS_EX_LAYERED);
    EXPECT_EQ(::GetWindow(fg.Handle(), GW_OWNER), MainForm->Handle());
    COLORREF key = 0;
    DWORD flags = 0;
    ASSERT_TRUE(::GetLayeredWindowAttributes(fg.Handle(), &key, nullptr, &flags));
    EXPECT_EQ(key, RGB(255, 255, 255));
    EXPECT_TRUE(flags & LWA_COLORKEY);
    EXPECT_EQ(::GetProcAddress(::GetModuleHandleW(nullptr), "MainForm"), reinterpret_cast<FARPROC>(&MainForm));
    EXPECT_EQ(::GetProcAddress(::GetModuleHandleW(nullptr), "MainFormFG"), reinterpret_cast<FARPROC>(&MainFormFG));

    // The drag mask: white over the bars and the labels of the client area, nowhere else.
    const std::vector<TControl*> dragAreas = {fg.file_progress, fg.total_progress, fg.downloadStatus, fg.lblStatus,
                                              fg.speedStatus};
    int maskErrors = 0;
    for (int y = 0; y < fg.Height(); ++y)
        for (int x = 0; x < fg.Width(); ++x) {
            bool drag = false;
            for (TControl* control : dragAreas) drag = drag || control->BoundsRect().Contains({x, y});
            maskErrors += (fg.dragMask->ScanLine(y)[x] != 0) != drag;
        }
    EXPECT_EQ(maskErrors, 0);

    // The hit test: a label drags, a button clicks, the backdrop drags anywhere, nothing answers
    // while a modal box has disabled the window.
    struct Case {
        const char* where;
        TMainForm* window;
        int x, y;
        LRESULT answer;
        bool dragHit;
    };
    const Case cases[] = {
        {"status line", &fg, 100, 518, HTCAPTION, true},
        {"total bar", &fg, 300, 501, HTCAPTION, true},
        {"start button", &fg, 765, 498, HTCLIENT, false},
        {"close button", &fg, 799, 56, HTCLIENT, false},
        {"backdrop", MainForm, 430, 250, HTCAPTION, false},
    };
    for (const Case& c : cases) {
        dragHit = !c.dragHit;
        EXPECT_EQ(::SendMessageW(c.window->Handle(), WM_NCHITTEST, 0, screenAt(c.x, c.y)), c.answer) << c.where;
        EXPECT_EQ(dragHit, c.dragHit) << c.where;
    }
    ::EnableWindow(fg.Handle(), FALSE);
    EXPECT_EQ(::SendMessageW(fg.Handle(), WM_NCHITTEST, 0, screenAt(100, 518)), HTNOWHERE);
    ::EnableWindow(fg.Handle(), TRUE);

    // Moving: the backdrop takes the foreground window along; the foreground window takes the
    // backdrop along only when it was hit on a drag area.
    const auto at = [](TMainForm* form) {
        RECT r{};
        ::GetWindowRect(form->Handle(), &r);
        return std::pair{r.left, r.top};
    };
    const auto [left, top] = at(MainForm);
    ::SetWindowPos(MainForm->Handle(), nullptr, left + 40, top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(at(&fg), (std::pair{left + 40, top + 30})) << "the foreground window follows the backdrop";
    ::SendMessageW(fg.Handle(), WM_NCHITTEST, 0, screenAt(100, 518));
    ::SetWindowPos(fg.Handle(), nullptr, left - 20, top - 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(at(MainForm), (std::pair{left - 20, top - 10})) << "dragged by a label, the backdrop follows";
    ::SendMessageW(fg.Handle(), WM_NCHITTEST, 0, screenAt(765, 498));
    ::SetWindowPos(fg.Handle(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(at(MainForm), (std::pair{left - 20, top - 10})) << "moved without a drag hit, the backdrop stays";
    ::SetWindowPos(fg.Handle(), nullptr, left - 20, top - 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

    // Nothing listens at the address: one message, text 3, both buttons usable again.
    runToEnd();
    EXPECT_EQ(messagesCaptioned(u"Unable to download..."), 1);
    EXPECT_EQ(fg.lblStatus->Tag, 3);
    EXPECT_EQ(fg.lblStatus->Caption(), String(interface_texts::kEnglish[3]));
    EXPECT_TRUE(fg.StartBtn->Enabled());
    EXPECT_TRUE(fg.FullCheckBtn->Enabled());
    pump(300);
    screenshot("unreachable-server");
}

// A skin without one of the layout's pictures ends the start before any window shows: a message
// that names the picture, exit code 1, and no crash on the way out.
TEST_F(LauncherWindows, ASkinWithoutAPictureOfTheLayoutEndsTheStartNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        std::int32_t missing;
        const char* message;  // gtest's simple regular expression on Windows
    } cases[] = {
        {25, "\\[Error\\] The image pack has no image 25 \\(a picture of engBtn\\)\\."},
        {32, "\\[Error\\] The image pack has no image 32 \\(a picture of total_progress\\)\\."},
    };
    for (const auto& c : cases) {
        sys::RegisterRcData(1, skinWithout(c.missing));
        EXPECT_EXIT(
            {
                sys::SetConsoleMessageBoxes(true);
                open();
            },
            testing::ExitedWithCode(1), c.message)
            << "without image " << c.missing;
    }
    sys::UnregisterRcData(1);
}

TEST_F(LauncherWindows, LanguagesComeFromTheStringTableAndCarryTheStatusPathOver) {
    // The string table holds the same texts as the list they are made from.
    TStringList texts;
    for (int base : {0, 100}) {
        LoadLanguage(texts, base);
        ASSERT_EQ(texts.Count(), interface_texts::kCount) << "language " << base;
        for (int i = 0; i < interface_texts::kCount; ++i)
            EXPECT_EQ(texts[i], String((base ? interface_texts::kArabic : interface_texts::kEnglish)[i]))
                << "entry " << base + i;
    }
    LoadLanguage(texts, 200);
    EXPECT_EQ(texts.Count(), 0) << "there is no third language";

    open();
    runToEnd();
    TMainForm& fg = *MainFormFG;
    const String face = FaceName(interface_texts::kEnglish[0]);
    EXPECT_EQ(fg.lblStatus->Font.Name, face);

    // A download that stopped on an error leaves its path on the status line. The second
    // language's entry holds "%s" where the path goes; it is never shown.
    const String english = u"Downloading data\\maps\\ashen_vale.pak";
    const String arabic = u"تحميل data\\maps\\ashen_vale.pak";
    fg.lblStatus->Tag = -4;
    fg.lblStatus->SetCaption(english);

    fg.engBtnClick(fg.engBtn);
    EXPECT_EQ(fg.lblStatus->Caption(), english) << "the current language";

    fg.secondlangBtnClick(fg.secondlangBtn);
    EXPECT_EQ(fg.languageBase, 100);
    EXPECT_EQ(fg.lblStatus->Caption(), arabic);
    EXPECT_EQ(fg.fileProgress->Caption(), String(interface_texts::kArabic[11]));
    EXPECT_EQ(fg.totalProgress->Caption(), String(interface_texts::kArabic[12]));
    for (TLabel* label : {fg.lblStatus, fg.downloadStatus, fg.speedStatus, fg.fileProgress, fg.totalProgress})
        EXPECT_EQ(label->Font.Name, FaceName(interface_texts::kArabic[0])) << label->Name;
    // The faces of the second language: 150 to 157 (the start and full-check buttons are enabled).
    TPngImage face150, face151, face155, face156;
    fg.pack->GetImage(150, face150);
    fg.pack->GetImage(151, face151);
    fg.pack->GetImage(155, face155);
    fg.pack->GetImage(156, face156);
    EXPECT_TRUE(samePixels(fg.CancelBtn->Picture()->Graphic(), face150));
    EXPECT_TRUE(samePixels(fg.CancelBtn->OverPict()->Graphic(), face151));
    EXPECT_TRUE(samePixels(fg.StartBtn->DisPict()->Graphic(), face155));
    EXPECT_TRUE(samePixels(fg.StartBtn->UpPict()->Graphic(), face156));
    pump(400);
    screenshot("arabic");

    fg.engBtnClick(fg.engBtn);
    EXPECT_EQ(fg.lblStatus->Caption(), english) << "and back";
    EXPECT_EQ(fg.fileProgress->Caption(), String(u"File Progress"));

    // A status line the texts do not manage keeps its caption and fonts.
    fg.lblStatus->Tag = 0;
    fg.lblStatus->SetCaption(u"kept");
    fg.secondlangBtnClick(fg.secondlangBtn);
    EXPECT_EQ(fg.lblStatus->Caption(), String(u"kept"));
    EXPECT_EQ(fg.lblStatus->Font.Name, face);
}

TEST_F(LauncherWindows, ButtonsStartTheGameOpenOnlyWebAddressesAndMinimise) {
    wanted.gameExe = u"Game Folder\\VelkarionGame.exe";
    open();
    runToEnd();
    TMainForm& fg = *MainFormFG;

    fg.WebsiteBtnClick(fg.WebsiteBtn);
    fg.DiscordBtnClick(fg.DiscordBtn);
    fg.FbBtnClick(fg.FbBtn);  // an empty address: nothing to open
    auto calls = shell.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target, String(links::Website));
    EXPECT_EQ(calls[1].target, String(links::Discord));

    // The embedded browser: before a page completes, nothing is redirected or refused.
    ASSERT_TRUE(fg.browser);
    EXPECT_FALSE(fg.browser->Visible());
    EXPECT_EQ(fg.browser->BoundsRect(), fg.Panel1->BoundsRect());
    EXPECT_TRUE(fg.browser->BeforeNavigate2(u"https://velkarion.example/news"));
    EXPECT_TRUE(fg.browser->NewWindow2());
    fg.browser->DocumentComplete(u"https://velkarion.example/", 3);
    EXPECT_FALSE(fg.pageLoaded) << "not yet complete";
    fg.browser->DocumentComplete(u"https://velkarion.example/", TWebBrowser::ReadyStateComplete);
    EXPECT_TRUE(fg.pageLoaded);
    EXPECT_TRUE(fg.browser->Visible());
    // After it, links go to the user's browser, and only web addresses go anywhere.
    EXPECT_FALSE(fg.browser->BeforeNavigate2(u"HTTPS://velkarion.example/news"));
    EXPECT_FALSE(fg.browser->BeforeNavigate2(u"file:///C:/windows/system32/calc.exe"));
    EXPECT_FALSE(fg.browser->BeforeNavigate2(u"javascript:alert(1)"));
    calls = shell.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].target, String(u"HTTPS://velkarion.example/news"));
    EXPECT_FALSE(fg.browser->NewWindow2());
    ASSERT_EQ(messagesCaptioned(u"NewWindow2"), 1);
    for (const auto& message : boxes.Messages())
        if (message.caption == String(u"NewWindow2")) {
            EXPECT_EQ(message.text, String(u"https://velkarion.example/"));
        }

    // Minimising takes the foreground window along.
    fg.MinBtnClick(fg.MinBtn);
    pump(200);
    EXPECT_TRUE(::IsIconic(MainForm->Handle()));
    EXPECT_FALSE(::IsWindowVisible(fg.Handle()));
    ::ShowWindow(MainForm->Handle(), SW_RESTORE);
    pump(200);

    // Start: the game's whole path, then the launcher closes.
    fg.StartBtnClick(fg.StartBtn);
    calls = shell.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].kind, sys::RecordedShellCall::Start);
    EXPECT_EQ(calls[3].target, sys::ExeFolder() + u"Game Folder\\VelkarionGame.exe");
    EXPECT_FALSE(MainForm->Showing()) << "the main form is closed";
}

TEST_F(LauncherWindows, StartDoesNotStartTheLauncherItself) {
    const String self = sys::ExePath();
    wanted.gameExe = self.SubString(self.LastIndexOf(u'\\') + 1);
    open();
    runToEnd();
    MainFormFG->StartBtnClick(MainFormFG->StartBtn);
    EXPECT_TRUE(shell.Calls().empty());
    EXPECT_FALSE(MainForm->Showing());
}

TEST_F(LauncherWindows, TheShortcutPointsAtTheLauncherUnlessTheSettingsSkipIt) {
    const String desktop = Misc::DesktopFolder();
    ASSERT_FALSE(desktop.IsEmpty());
    const fs::path link = fs::path((desktop + u"\\Velkarion Shell Test.lnk").u16());
    std::error_code ignored;
    fs::remove(link, ignored);

    wanted.shortcutName = u"Velkarion Shell Test";
    wanted.skipShortcut = true;
    open();
    EXPECT_FALSE(fs::exists(link)) << "skipShortcut is set";
    close();

    wanted.skipShortcut = false;
    open();
    ASSERT_TRUE(fs::exists(link)) << (boxes.Messages().empty() ? std::string() : boxes.Messages()[0].text.ToUtf8());
    close();

    IShellLinkW* shellLink = nullptr;
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                             reinterpret_cast<void**>(&shellLink))));
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    ASSERT_TRUE(SUCCEEDED(file->Load(link.wstring().c_str(), STGM_READ)));
    wchar_t text[MAX_PATH * 2] = {};
    int icon = -1;
    shellLink->GetPath(text, MAX_PATH * 2, nullptr, 0);
    EXPECT_EQ(String(text), sys::ExePath());
    shellLink->GetWorkingDirectory(text, MAX_PATH * 2);
    EXPECT_EQ(String(text), sys::ExeFolder());
    shellLink->GetDescription(text, MAX_PATH * 2);
    EXPECT_EQ(String(text), String(u"Velkarion"));
    shellLink->GetIconLocation(text, MAX_PATH * 2, &icon);
    EXPECT_EQ(String(text), sys::ExePath());
    EXPECT_EQ(icon, 0);
    file->Release();
    shellLink->Release();
    fs::remove(link, ignored);

    // No name, no shortcut and no error.
    EXPECT_NO_THROW(Misc::CreateDesktopIcon(sys::ExePath(), String(), sys::ExeFolder(), u"Velkarion"));
    EXPECT_FALSE(fs::exists(fs::path((desktop + u"\\.lnk").u16())));
}

// Whole runs against the local update server: what the status line says, what lands on disk.
TEST_F(LauncherWindows, RunsInstallReportUpToDateAndRepairInAFullCheck) {
    const fs::path source = game.parent_path() / "source";
    fs::remove_all(source);
    writeFile(source / "bin" / "VelkarionGame.exe", std::string(4000, 'g'));
    writeFile(source / "data" / "maps" / "ashen_vale.pak", std::string(200000, 'm'));
    writeFile(source / "readme.txt", "Velkarion\r\n");
    updateserver::PublishOptions options;
    options.timestamp = 1700000000.0;
    wanted.address = String::FromUtf8(updateserver::PublishSet("shell-window-runs", source, options));

    open();
    runToEnd();
    EXPECT_EQ(MainFormFG->lblStatus->Tag, 6);
    EXPECT_EQ(MainFormFG->lblStatus->Caption(), String(interface_texts::kEnglish[6]));
    EXPECT_EQ(MainFormFG->total_progress->Position(), MainFormFG->total_progress->Max());
    for (const char* file : {"bin/VelkarionGame.exe", "data/maps/ashen_vale.pak", "readme.txt"})
        EXPECT_TRUE(readFile(game / file) == readFile(source / file)) << file;
    const double stamp = 1700000000.0;
    EXPECT_EQ(readFile(game / "bin" / "data.dat"), std::string(reinterpret_cast<const char*>(&stamp), 8));
    EXPECT_TRUE(boxes.Messages().empty());
    pump(300);
    screenshot("fresh-install");
    close();

    open();
    EXPECT_EQ(settings.storedTimestamp, stamp) << "the next start reads data.dat where the run wrote it";
    runToEnd();
    EXPECT_EQ(MainFormFG->lblStatus->Tag, 7);
    EXPECT_EQ(MainFormFG->lblStatus->Caption(), String(interface_texts::kEnglish[7]));

    // The same size, other bytes: only a digest finds it.
    writeFile(game / "data" / "maps" / "ashen_vale.pak", std::string(200000, 'x'));
    MainFormFG->FullCheckBtnClick(MainFormFG->FullCheckBtn);
    EXPECT_FALSE(MainFormFG->StartBtn->Enabled());
    runToEnd();
    EXPECT_EQ(MainFormFG->lblStatus->Tag, 6);
    EXPECT_TRUE(readFile(game / "data" / "maps" / "ashen_vale.pak") == readFile(source / "data" / "maps" / "ashen_vale.pak"))
        << "the full check repaired the file";
}
