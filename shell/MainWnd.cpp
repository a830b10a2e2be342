/*
 * Builds two stacked windows from one form class: a layered backdrop that shows the skin's window
 * image, and a foreground with the controls, the embedded browser and the download worker. Both
 * start from the same layout tables, then FormCreate sends them separate ways. The backdrop must
 * come first, since it loads the settings that the foreground's worker needs. Afterwards hit tests
 * and move messages keep the windows together, while clicks start the game, a new check, a
 * language change or a web page.
 */
#include "MainWnd.h"

#include "Exception.h"
#include "Links.h"
#include "Misc.h"
#include "Settings.h"
#include "Shell.h"
#include "System.h"
#include "TaskbarList.h"
#include "Texts.h"

#include <windowsx.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

// The constructor fills these through its `reference` argument. The code tells the two windows
// apart by comparing `this` with MainForm, so MainForm must be set before its FormCreate runs.
TMainForm* MainForm = nullptr;
TMainForm* MainFormFG = nullptr;
// Shared by both windows: true if the last answered hit test fell on a drag area of the
// foreground. WMMove reads it to decide which window leads.
bool dragHit = false;

namespace {

// The image pack's resource, which also carries the pictures of the layout.
constexpr std::uint16_t PackResource = 1;
// The marker cannot be -1, because that is the pack's id for the window image.
constexpr int NoPicture = INT_MIN;

enum class Kind { Image, ProgressBar, Button, Label, Panel };
using Click = void (TMainForm::*)(TObject*);

// One control of the form's layout; the table's order is the order of the form's control list.
struct ControlSpec {
    // Becomes the control's Name, by which createLayout finds it again for the members, the labels
    // and the bars. The spelling must match in those places.
    const char16_t* name;
    Kind kind;
    int left, top, width, height;
    // Has several uses: nonzero makes a visible control other than a button a drag area, lblStatus
    // keeps the index of its text here, and the language buttons keep their language base.
    int tag;
    bool visible, enabled;
    TCursor cursor;
    Click click;
    // Pack images of the button's displayed picture and its over, down, up and disabled pictures.
    int picture, over, down, up, dis;
};

constexpr int N = NoPicture;
// The cancel, full-check and start buttons have no pictures here, because ApplyLanguage gives them
// the faces of the chosen language.
const ControlSpec layout[] = {
    {u"background", Kind::Image, 0, 0, 860, 600, 0, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"file_progress", Kind::ProgressBar, 72, 488, 512, 8, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"CloseBtn", Kind::Button, 792, 49, 15, 15, 0, true, true, crHandPoint, &TMainForm::CloseBtnClick, 10, 11, 12, 10, N},
    {u"total_progress", Kind::ProgressBar, 72, 498, 512, 8, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"MinBtn", Kind::Button, 770, 49, 15, 15, 0, true, true, crHandPoint, &TMainForm::MinBtnClick, 13, 14, 15, 13, N},
    {u"ForumBtn", Kind::Button, 866, 8, 18, 18, 0, false, false, crDefault, &TMainForm::ForumBtnClick, N, N, N, N, N},
    {u"FbBtn", Kind::Button, 986, 35, 47, 33, 0, false, false, crDefault, &TMainForm::FbBtnClick, N, N, N, N, N},
    {u"downloadStatus", Kind::Label, 429, 470, 155, 12, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"StartBtn", Kind::Button, 719, 451, 93, 94, 0, true, false, crHandPoint, &TMainForm::StartBtnClick, N, N, N, N, N},
    {u"FullCheckBtn", Kind::Button, 604, 469, 98, 26, 0, true, false, crHandPoint, &TMainForm::FullCheckBtnClick, N, N, N, N, N},
    {u"lblStatus", Kind::Label, 72, 511, 508, 17, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"engBtn", Kind::Button, 949, 35, 19, 12, 0, false, false, crDefault, &TMainForm::engBtnClick, 22, 23, 24, 22, 25},
    {u"secondlangBtn", Kind::Button, 924, 35, 19, 12, 100, false, false, crDefault, &TMainForm::secondlangBtnClick, 26, 27, 28, 26, 29},
    {u"speedStatus", Kind::Label, 72, 470, 125, 12, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"fileProgress", Kind::Label, 886, 83, 120, 17, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"totalProgress", Kind::Label, 886, 106, 120, 17, 1, true, true, crDefault, nullptr, N, N, N, N, N},
    {u"WebsiteBtn", Kind::Button, 51, 48, 20, 16, 0, true, true, crHandPoint, &TMainForm::WebsiteBtnClick, 16, 17, 18, 16, N},
    {u"AccountBtn", Kind::Button, 866, 32, 15, 16, 0, false, false, crDefault, nullptr, N, N, N, N, N},
    {u"DiscordBtn", Kind::Button, 77, 48, 20, 16, 0, true, true, crHandPoint, &TMainForm::DiscordBtnClick, 19, 20, 21, 19, N},
    {u"CancelBtn", Kind::Button, 604, 500, 98, 26, 0, true, true, crHandPoint, &TMainForm::CancelBtnClick, N, N, N, N, N},
    {u"Panel1", Kind::Panel, 924, 8, 752, 21, 0, false, true, crDefault, nullptr, N, N, N, N, N},
};

// The labels' text: Cambria until the language names its face; ClearType on the status lines.
struct LabelSpec {
    const char16_t* name;
    int height;
    TColor color;
    TFontQuality quality;
    TAlignment alignment;
    const char16_t* caption;
};
const LabelSpec labels[] = {
    {u"lblStatus", -13, RGBColor(162, 162, 171), fqClearType, taLeftJustify, u"Loading..."},
    {u"downloadStatus", -11, RGBColor(162, 162, 171), fqClearType, taRightJustify, u""},
    {u"speedStatus", -11, RGBColor(162, 162, 171), fqClearType, taLeftJustify, u""},
    {u"fileProgress", -15, RGBColor(204, 195, 168), fqDefault, taLeftJustify, u"File Progress"},
    {u"totalProgress", -15, RGBColor(204, 195, 168), fqDefault, taLeftJustify, u"Total Progress"},
};

// The bars' groove, bar and peak images in the pack.
struct BarSpec {
    const char16_t* name;
    int background, bar, peak;
};
const BarSpec bars[] = {
    {u"file_progress", 30, 31, 33},
    {u"total_progress", 30, 32, 33},
};

// The faces of the cancel, full-check and start buttons, at the language's base plus the offset.
enum Pictures : unsigned { Dis = 1, Up = 2, Down = 4, Over = 8 };
// Says in which state of the button a face also becomes the displayed picture, so that a language
// change does not show an enabled face on a disabled button.
enum class Shown { Always, IfDisabled, IfEnabled, Never };
struct FaceSpec {
    int offset;
    TImgBtn* TMainForm::*button;
    unsigned pictures;
    Shown shown;
};
// With a language base of 100, the start button's up and down pictures are image 100 + 56 = 156;
// with base 0 they are image 56.
const FaceSpec faces[] = {
    {50, &TMainForm::CancelBtn, Dis | Up | Down, Shown::Always},
    {51, &TMainForm::CancelBtn, Over, Shown::Never},
    {52, &TMainForm::FullCheckBtn, Dis, Shown::IfDisabled},
    {53, &TMainForm::FullCheckBtn, Up | Down, Shown::IfEnabled},
    {54, &TMainForm::FullCheckBtn, Over, Shown::Never},
    {55, &TMainForm::StartBtn, Dis, Shown::IfDisabled},
    {56, &TMainForm::StartBtn, Up | Down, Shown::IfEnabled},
    {57, &TMainForm::StartBtn, Over, Shown::Never},
};

// Gives the first control of that name, or null if there is none.
TControl* findControl(TWinControl& form, std::u16string_view name) {
    for (int i = 0; i < form.ControlCount(); ++i)
        if (form.Controls(i)->Name.view() == name) return form.Controls(i);
    return nullptr;
}

// The member becomes null if the name is not found or belongs to a control of another type.
template <class T>
void bind(TWinControl& form, T*& member, std::u16string_view name) {
    member = dynamic_cast<T*>(findControl(form, name));
}

// Only web addresses go to the shell: a page or a build setting must not make it run a program
// or open a local file.
bool isWebAddress(const String& address) {
    return address.StartsWithIgnoringAsciiCase(u"http://") || address.StartsWithIgnoringAsciiCase(u"https://");
}

// Does nothing for other addresses. The shell call gets no owner window as long as the main form
// has no handle.
void openLink(const String& address) {
    if (!isWebAddress(address)) return;
    TForm* owner = Application->MainForm;
    sys::OpenAddress(address, owner && owner->HandleAllocated() ? owner->Handle() : nullptr);
}

// The fully transparent pixels of `picture`, placed at (left, top): one rectangle per run of them
// in a row. Toggling the region by this set is toggling it pixel by pixel, in one call.
HRGN transparentPixels(const TPngImage& picture, int left, int top) {
    std::vector<RECT> runs;
    for (int y = 0; y < picture.Height(); ++y) {
        const std::uint8_t* alpha = picture.AlphaScanline(y);
        // The loop header has no step, because both branches below move x forward themselves.
        for (int x = 0; x < picture.Width();) {
            if (alpha[x] != 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < picture.Width() && alpha[x] == 0) ++x;
            // Right and bottom are exclusive. For a picture at (10, 20), transparent pixels 3 to 5
            // of row 2 give the rectangle 13, 22, 16, 23.
            runs.push_back({left + start, top + y, left + x, top + y + 1});
        }
    }
    // Null means that there is nothing to cut out, and the caller must test for it.
    if (runs.empty()) return nullptr;
    // One block holds the header and the rectangles right behind it, as ExtCreateRegion expects:
    // three runs take 32 + 3 * 16 = 80 bytes.
    std::vector<std::uint8_t> buffer(sizeof(RGNDATAHEADER) + runs.size() * sizeof(RECT));
    auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
    data->rdh.dwSize = sizeof(RGNDATAHEADER);
    data->rdh.iType = RDH_RECTANGLES;
    data->rdh.nCount = static_cast<DWORD>(runs.size());
    data->rdh.nRgnSize = static_cast<DWORD>(runs.size() * sizeof(RECT));
    // Starts inside out, so that the first run sets all four sides and later runs can only widen
    // the bounds.
    data->rdh.rcBound = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (const RECT& r : runs) {
        data->rdh.rcBound.left = std::min(data->rdh.rcBound.left, r.left);
        data->rdh.rcBound.top = std::min(data->rdh.rcBound.top, r.top);
        data->rdh.rcBound.right = std::max(data->rdh.rcBound.right, r.right);
        data->rdh.rcBound.bottom = std::max(data->rdh.rcBound.bottom, r.bottom);
    }
    std::memcpy(data->Buffer, runs.data(), runs.size() * sizeof(RECT));
    // No transform is applied. The new region belongs to the caller, who must delete it.
    return ::ExtCreateRegion(nullptr, static_cast<DWORD>(buffer.size()), data);
}

// Widens `region` in place. CombineRgn copies the shape, so the temporary part can be deleted at
// once.
void addRect(HRGN region, const TRect& rect) {
    HRGN part = ::CreateRectRgn(rect.Left, rect.Top, rect.Right, rect.Bottom);
    ::CombineRgn(region, region, part, RGN_OR);
    ::DeleteObject(part);
}

} // namespace

void CreateLauncherWindows() {
    Application->MainFormOnTaskBar = true;
    // Restoring the pack and proving its digest is the costliest step of the start: done once, for
    // both windows.
    const auto pack = std::make_shared<TPngPack>(PackResource);
    // The result is not stored here because the constructor hands the form out through its second
    // argument. This one must be built first: the second form takes the foreground's path only
    // because MainForm is already set.
    new TMainForm(nullptr, &MainForm, pack);
    new TMainForm(nullptr, &MainFormFG, pack);
    MainForm->Show();
    // Shown second, so that it comes up in front of the backdrop.
    MainFormFG->Show();
}

// ---- construction -----------------------------------------------------------------------------

TMainForm::TMainForm(TComponent* owner, TMainForm** reference, std::shared_ptr<TPngPack> skin)
    : TForm(owner), pack(std::move(skin)) {
    // Comes before FormCreate, which uses the members that the layout binds.
    createLayout();
    texts = std::make_unique<TStringList>();
    dragMask = std::make_unique<TBitmap>();
    languageBase = 0;
    // Known to the program only once it is built: a form whose construction failed must not be
    // left behind for the entry to destroy.
    *reference = this;
    // The backdrop is built first and so becomes the application's main form, the one whose
    // closing ends the message loop.
    if (!Application->MainForm) Application->MainForm = this;
    // An error in this step is shown but does not undo the construction: the form stays, with as
    // much set up as was done before the error.
    try {
        FormCreate(this);
    } catch (const std::exception& error) {
        Application->ShowException(error);
    }
}

TMainForm::~TMainForm() {
    browser.reset();
    // The worker was given the address of `taskbar` and works with the texts, so it must go before
    // both.
    downloader.reset();
    taskbar = nullptr;
    taskbarList_.reset();
    dragMask.reset();
    texts.reset();
}

// Runs for both windows. It creates the controls from the table, binds them to the members by
// name, then gives the labels and bars their looks. The backdrop deletes its controls again later.
void TMainForm::createLayout() {
    SetCaption(u"Velkarion Official");
    SetClientSize(860, 600);
    Color = clBtnFace;

    // The layout's pictures come from the image pack, as the start-up ones do.
    TPngImage image;
    // Loads one pack image into the shared `image` and assigns it. Entries marked NoPicture leave
    // the button's picture as it is.
    const auto take = [&](int id, TPicture* picture, const char16_t* control) {
        if (id == NoPicture) return;
        layoutPicture(id, control, image);
        picture->Assign(image);
    };

    for (const ControlSpec& spec : layout) {
        TControl* control = nullptr;
        switch (spec.kind) {
        case Kind::Image: {
            auto* picture = new TImage(this);
            picture->SetAutoSize(true);
            control = picture;
            break;
        }
        case Kind::ProgressBar:
            control = new TALProgressBar(this);
            break;
        case Kind::Button:
            control = new TImgBtn(this);
            break;
        case Kind::Label:
            control = new TLabel(this);
            break;
        case Kind::Panel: {
            auto* panel = new TPanel(this);
            panel->BevelOuter = bvNone;
            panel->SetCaption(u"Panel1");
            control = panel;
            break;
        }
        }
        control->Name = spec.name;
        control->SetVisible(spec.visible);
        control->SetParent(this);
        control->SetBounds(spec.left, spec.top, spec.width, spec.height);
        control->Tag = spec.tag;
        control->Cursor = spec.cursor;
        // Turns the table's member pointer into a call on this very form. A row without a handler
        // leaves OnClick unset.
        if (spec.click) control->OnClick = [this, click = spec.click](TObject* sender) { (this->*click)(sender); };
        if (auto* button = dynamic_cast<TImgBtn*>(control)) {
            button->SetAutoSize(true);
            take(spec.over, button->OverPict(), spec.name);
            take(spec.down, button->DownPict(), spec.name);
            take(spec.up, button->UpPict(), spec.name);
            take(spec.dis, button->DisPict(), spec.name);
            take(spec.picture, button->Picture(), spec.name);
        }
        if (!spec.enabled) control->SetEnabled(false);
    }

    // The code below and the later steps use most of these members without a null test, so their
    // names and types must match rows of the layout table.
    bind(*this, background, u"background");
    bind(*this, downloadStatus, u"downloadStatus");
    bind(*this, file_progress, u"file_progress");
    bind(*this, CloseBtn, u"CloseBtn");
    bind(*this, CancelBtn, u"CancelBtn");
    bind(*this, total_progress, u"total_progress");
    bind(*this, MinBtn, u"MinBtn");
    bind(*this, ForumBtn, u"ForumBtn");
    bind(*this, FbBtn, u"FbBtn");
    bind(*this, engBtn, u"engBtn");
    bind(*this, secondlangBtn, u"secondlangBtn");
    bind(*this, StartBtn, u"StartBtn");
    bind(*this, FullCheckBtn, u"FullCheckBtn");
    bind(*this, lblStatus, u"lblStatus");
    bind(*this, speedStatus, u"speedStatus");
    bind(*this, Panel1, u"Panel1");
    bind(*this, fileProgress, u"fileProgress");
    bind(*this, totalProgress, u"totalProgress");
    bind(*this, WebsiteBtn, u"WebsiteBtn");
    bind(*this, AccountBtn, u"AccountBtn");
    bind(*this, DiscordBtn, u"DiscordBtn");

    // Must be set before createForeground calls OnTimer, which cuts the frames.
    StartBtn->SetFramesCount(60);
    StartBtn->SetInterval(30);

    for (const LabelSpec& spec : labels) {
        // Used without a test: each name in `labels` must be a Label row of the layout, and
        // likewise each name in `bars` a ProgressBar row.
        auto* label = dynamic_cast<TLabel*>(findControl(*this, spec.name));
        label->Font.Name = u"Cambria";
        label->Font.Height = spec.height;
        label->Font.Color = spec.color;
        label->Font.Quality = spec.quality;
        label->Alignment = spec.alignment;
        label->BiDiMode = bdLeftToRight;
        label->Transparent = true;
        label->SetCaption(spec.caption);
    }
    for (const BarSpec& spec : bars) {
        auto* bar = dynamic_cast<TALProgressBar*>(findControl(*this, spec.name));
        layoutPicture(spec.background, spec.name, image);
        bar->SetBackground(&image);
        layoutPicture(spec.bar, spec.name, image);
        bar->SetBar(&image);
        layoutPicture(spec.peak, spec.name, image);
        bar->SetPeak(&image);
        bar->SetMax(100);
    }
}

// Returns only with `image` filled. A missing image and one that cannot be read get different
// messages, and both end the process.
void TMainForm::layoutPicture(int id, const char16_t* control, TPngImage& image) {
    // Without its pictures the layout cannot stand: a skin that lacks one ends the start, naming it.
    const auto fail = [](const String& text) {
        sys::MsgBox(text, u"Error", sys::IconError);
        Application->Terminate();
        // The message loop does not run yet while the windows are being built, so the process is
        // ended right here.
        sys::ExitProcess(1);
    };
    const String picture = u"image " + IntToStr(id) + u" (a picture of " + control + u")";
    if (!pack->HasImage(id)) fail(u"The image pack has no " + picture + u".");
    try {
        pack->GetImage(id, image);
    } catch (const Exception& error) {
        fail(u"The image pack's " + picture + u" cannot be read: " + error.Message);
    }
}

// The constructor has already stored `this`, so the first form finds itself in MainForm and the
// second one does not.
void TMainForm::FormCreate(TObject*) {
    if (this == MainForm)
        createBackdrop();
    else
        createForeground();
}

void TMainForm::createBackdrop() {
    // The foreground does not load the settings itself. Its worker and the start button use what
    // is read here, so a failure ends the program before a second window exists.
    if (!LoadSettings()) {
        Application->Terminate();
        sys::ExitProcess(1);
    }
    if (!settings.skipShortcut) CreateShortcut(settings.shortcutName, sys::ExeFolder(), u"Velkarion");

    TPngImage picture;
    pack->GetImage(-1, picture);
    // The constructor catches this and shows it. Without an alpha channel the loop below would
    // have no alpha rows to read.
    if (picture.ColorType() != COLOR_RGBALPHA) throw Exception(u"The window image has no alpha channel");
    // The window takes the size of the picture in place of the layout's 860 x 600.
    SetClientSize(picture.Width(), picture.Height());

    // Premultiplied alpha, as layered windows take it.
    TBitmap bitmap(picture.Width(), picture.Height(), pf32bit);
    for (int y = 0; y < picture.Height(); ++y) {
        std::uint8_t* row = bitmap.ScanLine(y);
        const std::uint8_t* colour = picture.Scanline(y);
        const std::uint8_t* alpha = picture.AlphaScanline(y);
        for (int x = 0; x < picture.Width(); ++x) {
            const int a = alpha[x];
            // The picture has its colours as red, green, blue and the bitmap as blue, green, red,
            // hence the swapped indexes. A colour of 200 with alpha 128 becomes 200 * 128 / 255,
            // rounded to 100.
            row[4 * x + 0] = static_cast<std::uint8_t>(::MulDiv(colour[3 * x + 2], a, 255));
            row[4 * x + 1] = static_cast<std::uint8_t>(::MulDiv(colour[3 * x + 1], a, 255));
            row[4 * x + 2] = static_cast<std::uint8_t>(::MulDiv(colour[3 * x + 0], a, 255));
            row[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
    ::GdiFlush();

    // The layered style must be set before UpdateLayeredWindow, which fails on a window without
    // it.
    HWND window = Handle();
    ::SetWindowLongW(window, GWL_EXSTYLE, ::GetWindowLongW(window, GWL_EXSTYLE) | WS_EX_LAYERED);
    SIZE size{picture.Width(), picture.Height()};
    POINT source{0, 0};
    // A constant alpha of 255 leaves the transparency to the pixels' own alpha.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    HDC dc = ::GetDC(window);
    ::UpdateLayeredWindow(window, dc, nullptr, &size, bitmap.DC(), &source, 0, &blend, ULW_ALPHA);
    ::ReleaseDC(window, dc);

    // The backdrop only shows the window image.
    while (ControlCount() > 0) delete Controls(ControlCount() - 1);
    // The loop above ends because a deleted control leaves the form's list. The members are
    // cleared so that none of them points to a deleted control.
    background = nullptr;
    downloadStatus = speedStatus = lblStatus = fileProgress = totalProgress = nullptr;
    file_progress = total_progress = nullptr;
    CloseBtn = CancelBtn = MinBtn = ForumBtn = FbBtn = engBtn = secondlangBtn = StartBtn = FullCheckBtn = nullptr;
    WebsiteBtn = AccountBtn = DiscordBtn = nullptr;
    Panel1 = nullptr;
}

// The order matters: ApplyLanguage brings the button faces whose transparent pixels buildRegion
// cuts out, and the worker starts last because it uses the texts, the taskbar and the buttons
// prepared before it.
void TMainForm::createForeground() {
    LoadFonts();
    ApplyLanguage(String());
    // Cut the start button's frames at its designed size now: the worker may enable it before
    // the button's timer first ticks.
    StartBtn->OnTimer(nullptr);
    buildRegion();

    // Pure white is see-through, on top of the region.
    Color = clWhite;
    HWND window = Handle();
    ::SetWindowLongW(window, GWL_EXSTYLE, ::GetWindowLongW(window, GWL_EXSTYLE) | WS_EX_LAYERED);
    ::SetLayeredWindowAttributes(window, RGB(255, 255, 255), 0, LWA_COLORKEY);

    taskbarList_ = CreateTaskbarList();
    // The plain pointer is what the worker is given the address of; taskbarList_ keeps the
    // ownership. It may be null, as the next test shows.
    taskbar = taskbarList_.get();
    if (taskbar) taskbar->SetProgressState(TaskbarState::NoProgress);

    StartBtn->SetEnabled(false);
    FullCheckBtn->SetEnabled(false);
    buildDragMask();
    createBrowser();
    startDownloader(false);
}

// Limits the window to the rectangles of its visible controls and the browser's place, less the
// transparent pixels of the buttons. Elsewhere the backdrop shows and takes the mouse.
void TMainForm::buildRegion() {
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    // The panel is hidden and the loop below would skip it, but the browser takes over its bounds
    // and needs them in the region.
    addRect(region, Panel1->BoundsRect());

    TPngImage window;
    pack->GetImage(-1, window);
    background->Picture()->Assign(window);

    for (int i = 0; i < ControlCount(); ++i) {
        TControl* control = Controls(i);
        // The background is left out because its rectangle would fill the window and undo the
        // shaping.
        if (!control->Visible() || control == background) continue;
        addRect(region, control->BoundsRect());
        auto* button = dynamic_cast<TImgBtn*>(control);
        if (!button) continue;
        // This is the displayed picture, so the holes follow the face that ApplyLanguage has just
        // chosen.
        const auto* picture = dynamic_cast<const TPngImage*>(button->Picture()->Graphic());
        if (!picture || picture->TransparencyMode() != ptmPartial || !picture->HasAlphaChannel()) continue;
        // XOR removes these pixels only because the button's rectangle was added just before. Done
        // the other way round, the rectangle would fill the holes again.
        if (HRGN holes = transparentPixels(*picture, control->Left(), control->Top())) {
            ::CombineRgn(region, region, holes, RGN_XOR);
            ::DeleteObject(holes);
        }
    }
    // The system owns the region from here on.
    ::SetWindowRgn(Handle(), region, TRUE);
}

void TMainForm::buildDragMask() {
    // One byte per pixel, so that WMNCHitTest can look up a point with ScanLine(y)[x]; nonzero
    // means that the window can be dragged there.
    dragMask->SetPixelFormat(pf8bit);
    dragMask->SetSize(Width(), Height());
    for (int y = 0; y < dragMask->Height(); ++y) std::memset(dragMask->ScanLine(y), 0, static_cast<std::size_t>(Width()));
    const TRect whole = Bounds(0, 0, dragMask->Width(), dragMask->Height());
    for (int i = 0; i < ControlCount(); ++i) {
        TControl* control = Controls(i);
        // This leaves the visible labels and progress bars, which have tag 1. The type test is
        // needed as well, because a button may carry a tag for another reason, such as the 100 of
        // secondlangBtn.
        if (!control->Visible() || control->Tag == 0 || dynamic_cast<TImgBtn*>(control)) continue;
        // Clipping keeps the memset inside the mask. For file_progress it fills columns 72 to 583
        // of rows 488 to 495.
        const TRect area = control->BoundsRect().Intersect(whole);
        for (int y = area.Top; y < area.Bottom; ++y)
            std::memset(dragMask->ScanLine(y) + area.Left, 0xFF, static_cast<std::size_t>(area.Width()));
    }
}

void TMainForm::createBrowser() {
    // Lets the first page load inside the control; the navigation handlers hold back until this
    // turns true.
    pageLoaded = false;
    browser = std::make_unique<TWebBrowser>(Handle());
    const TRect bounds = Panel1->BoundsRect();
    browser->SetBounds(bounds.Left, bounds.Top, bounds.Width(), bounds.Height());
    // The handlers keep a plain `this`. That holds because the form owns the browser and releases
    // it first in its destructor.
    browser->OnDocumentComplete = [this](TObject* sender, void* frame, const String& url) {
        WebDocumentComplete(sender, frame, url);
    };
    browser->OnBeforeNavigate2 = [this](TObject* sender, void* frame, const String& url, int flags,
                                        const String& targetFrame, const String& postData, const String& headers,
                                        bool& cancel) {
        WebBeforeNavigate2(sender, frame, url, flags, targetFrame, postData, headers, cancel);
    };
    browser->OnNewWindow2 = [this](TObject* sender, void** frame, bool& cancel) { WebNewWindow2(sender, frame, cancel); };
    // Stays hidden until WebDocumentComplete has a finished page to show.
    browser->Hide();
}

// Serves both the first run and the full check. Assigning the new worker destroys the previous
// one.
void TMainForm::startDownloader(bool fullCheck) {
    DownloadSettings run = makeDownloadSettings(*this, *texts, settings.address, settings.gameExe, fullCheck);
    run.publicKey = settings.publicKey;
    run.minSerial = settings.minSerial;
    // Without a limit in the settings, the value from makeDownloadSettings stays.
    if (settings.stallLimit) run.stallLimit = *settings.stallLimit;
    run.mirrors = settings.mirrors;
    // The worker gets the addresses of `taskbar` and the stored timestamp, so both must outlive
    // it.
    auto worker = std::make_unique<TDownloaderThread>(true, run, &taskbar, &settings.storedTimestamp);
    downloader = std::move(worker);
    // Started only after the assignment, so `downloader` already names the worker while it runs,
    // which languageClick relies on.
    downloader->Start();
}

// ---- messages ---------------------------------------------------------------------------------

LRESULT TMainForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The result starts at 0, which is what the sender gets when a handler returns without setting
    // one.
    TMessage record{message, wParam, lParam, 0};
    Dispatch(record);
    return record.Result;
}

// WM_MOVE ends here and is not passed on to TForm; other messages reach it unless a handler
// answers them.
void TMainForm::Dispatch(TMessage& message) {
    switch (message.Msg) {
    case WM_MOVE:
        WMMove();
        break;
    case WM_NCHITTEST:
        WMNCHitTest(message);
        break;
    default:
        message.Result = TForm::WndProc(message.Msg, message.WParam, message.LParam);
        break;
    }
}

void TMainForm::WMNCHitTest(TMessage& message) {
    // A modal message box is open: no answer (HTNOWHERE).
    if (!::IsWindowEnabled(Handle())) return;
    // The whole backdrop counts as a title bar, so it can be dragged by any point. Clearing the
    // flag makes it the leader of the move.
    if (this == MainForm) {
        dragHit = false;
        message.Result = HTCAPTION;
        return;
    }
    // The message carries screen coordinates, which can be negative left of or above the main
    // monitor; the macros keep the sign. A cursor at 300 over a window at 200 gives x = 100.
    const int x = GET_X_LPARAM(message.LParam) - Left();
    const int y = GET_Y_LPARAM(message.LParam) - Top();
    // The range tests must stay in front of the lookup, which would otherwise read outside the
    // mask.
    const bool drag = x >= 0 && y >= 0 && x < dragMask->Width() && y < dragMask->Height() && dragMask->ScanLine(y)[x] != 0;
    if (drag) {
        dragHit = true;
        message.Result = HTCAPTION;
        return;
    }
    dragHit = false;
    message.Result = TForm::WndProc(message.Msg, message.WParam, message.LParam);
}

// Puts the other window at the same place. When the foreground is dragged, the backdrop follows
// and its own move message comes back to the foreground, which already stands there, so the chain
// ends.
void TMainForm::WMMove() {
    if (!::IsWindowEnabled(Handle())) return;
    // The foreground window leads only when it is dragged itself; when the backdrop moves it, the
    // last hit test was the backdrop's.
    if (this != MainForm && !dragHit) return;
    RECT rect;
    if (!::GetWindowRect(Handle(), &rect)) return;
    // Before the foreground exists this falls back to MainForm, which is then this window itself,
    // and the next test leaves.
    TMainForm* other = this == MainForm && MainFormFG ? MainFormFG : MainForm;
    if (!other || other == this) return;
    ::SetWindowPos(other->Handle(), HWND_TOP, rect.left, rect.top, 0, 0, SWP_NOSIZE);
}

// ---- texts and languages ----------------------------------------------------------------------

void TMainForm::ApplyLanguage(const String& path) {
    // Refills the list for the current base, so languageBase must be set before the call.
    LoadLanguage(*texts, languageBase);
    const String face = FaceName((*texts)[0]);
    // The tag tells which text the status line shows: a positive one is its index, a negative one
    // means that the text also names a file. With -5, text 5 is combined with `path`. Zero leaves
    // the caption and the fonts alone.
    if (const int tag = lblStatus->Tag; tag != 0) {
        lblStatus->SetCaption(tag < 0 ? statusCaption((*texts)[-tag], path) : statusCaption((*texts)[tag], String()));
        for (TLabel* label : {lblStatus, downloadStatus, speedStatus, totalProgress, fileProgress}) {
            label->Font.Name = face;
            label->Invalidate();
        }
    }
    fileProgress->SetCaption((*texts)[11]);
    totalProgress->SetCaption((*texts)[12]);

    TPngImage image;
    for (const FaceSpec& spec : faces) {
        TImgBtn* button = this->*spec.button;
        pack->GetImage(languageBase + spec.offset, image);
        if (spec.pictures & Dis) button->DisPict()->Assign(image);
        if (spec.pictures & Up) button->UpPict()->Assign(image);
        if (spec.pictures & Down) button->DownPict()->Assign(image);
        if (spec.pictures & Over) button->OverPict()->Assign(image);
        // Of the faces of one button, the one that fits its present state goes on display at once;
        // the others wait in their slots.
        const bool show = spec.shown == Shown::Always || (spec.shown == Shown::IfDisabled && !button->Enabled()) ||
                          (spec.shown == Shown::IfEnabled && button->Enabled());
        if (show) button->Picture()->Assign(image);
    }
}

void TMainForm::languageClick(TImgBtn* button) {
    if (button->Tag == languageBase) return;
    // A running worker reads the texts without a lock: the list is not rebuilt under it.
    if (downloader && !downloader->Finished()) return;
    const int tag = lblStatus->Tag;
    // The file name must be taken out of the old caption while the old text is still loaded,
    // because ApplyLanguage replaces the list.
    const String path = tag < 0 ? statusPath(lblStatus->Caption(), (*texts)[-tag]) : String();
    // The button's tag is the base itself: 0 for engBtn and 100 for secondlangBtn.
    languageBase = button->Tag;
    ApplyLanguage(path);
}

void TMainForm::engBtnClick(TObject*) {
    languageClick(engBtn);
}

void TMainForm::secondlangBtnClick(TObject*) {
    languageClick(secondlangBtn);
}

// ---- buttons ----------------------------------------------------------------------------------

void TMainForm::CloseBtnClick(TObject*) {
    // Ends the process at once, without closing the forms or waiting for a running worker.
    sys::ExitProcess(0);
}

void TMainForm::CancelBtnClick(TObject*) {
    sys::ExitProcess(0);
}

void TMainForm::MinBtnClick(TObject*) {
    Application->Minimize();
}

void TMainForm::WebsiteBtnClick(TObject*) {
    openLink(links::Website);
}

void TMainForm::DiscordBtnClick(TObject*) {
    openLink(links::Discord);
}

void TMainForm::ForumBtnClick(TObject*) {
    openLink(links::Forum);
}

void TMainForm::FbBtnClick(TObject*) {
    openLink(links::Fb);
}

void TMainForm::AccountBtnClick(TObject*) {
    openLink(links::Account);
}

void TMainForm::StartBtnClick(TObject*) {
    // The parts are joined as they are, so gameExe is taken relative to the launcher's folder.
    const String path = sys::ExeFolder() + settings.gameExe;
    // A game path naming the launcher itself must not start a second launcher.
    if (!::GetModuleHandleW(path.w_str())) sys::StartProgram(path);
    // Closes the launcher whether or not a program was started.
    if (Application->MainForm) Application->MainForm->Close();
}

void TMainForm::FullCheckBtnClick(TObject*) {
    // Both buttons are disabled before the worker starts, so that neither the game nor a second
    // check can be started by a click meanwhile.
    StartBtn->SetEnabled(false);
    FullCheckBtn->SetEnabled(false);
    startDownloader(true);
}

// ---- the embedded browser ---------------------------------------------------------------------

void TMainForm::WebDocumentComplete(TObject*, void*, const String&) {
    // The event also comes for single frames of a page; the control's state is complete only when
    // the whole page is.
    if (browser->ReadyState() != TWebBrowser::ReadyStateComplete) return;
    pageLoaded = true;
    browser->Show();
    Panel1->SendToBack();
    browser->BringToFront();
    ::InvalidateRect(Handle(), nullptr, FALSE);
}

void TMainForm::WebBeforeNavigate2(TObject*, void*, const String& url, int, const String&, const String&,
                                   const String&, bool& cancel) {
    // Until the first page is complete, its own navigations pass. After that they are cancelled in
    // the control, and web addresses open through the shell instead.
    if (!pageLoaded) return;
    cancel = true;
    openLink(url);
}

void TMainForm::WebNewWindow2(TObject*, void**, bool& cancel) {
    if (!pageLoaded) return;
    cancel = true;
    // The event brings no address of the new window, so the box shows that of the page now loaded.
    sys::MsgBox(browser->LocationURL(), u"NewWindow2", sys::IconInformation);
}
