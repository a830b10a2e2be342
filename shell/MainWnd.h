#pragma once
// The launcher's window: two instances of one form class, stacked. The first, MainForm, is the
// backdrop: the window image with per-pixel alpha as a layered window, owner of the taskbar
// button, no controls. The second, MainFormFG, owned by it, holds every control, is cut down to
// them by its window region and keys out pure white; the backdrop shows through everywhere else.
// Dragging either window moves both.
#include "ALProgressBar.h"
#include "Classes.h"
#include "Controls.h"
#include "DownloaderThread.h"
#include "Forms.h"
#include "ImgBtn.h"
#include "Pngpack.h"
#include "Taskbar.h"
#include "WebBrowser.h"

#include <memory>

// A window message with the answer its handler gives.
struct TMessage {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};

class TMainForm : public TForm {
public:
    // Builds the layout from the pictures of `pack`, then runs FormCreate with `*reference` already
    // pointing at the new form. The first form created becomes the application's main form. A
    // picture of the layout that the pack lacks or cannot decode is shown in a message naming it,
    // and the process ends with exit code 1. An error raised in FormCreate is shown in the
    // standard error message and ends FormCreate; the form stays as it got.
    TMainForm(TComponent* owner, TMainForm** reference, std::shared_ptr<TPngPack> pack);
    // Frees the browser, then the worker (a running one is asked to stop and waited for), then
    // the drag mask and the texts, lets go of its share of the pack, then frees the controls.
    ~TMainForm() override;

    // The controls, in the layout's order of declaration. The backdrop destroys its own and
    // leaves these null.
    TImage* background = nullptr;
    TLabel* downloadStatus = nullptr;
    TALProgressBar* file_progress = nullptr;
    TImgBtn* CloseBtn = nullptr;
    TImgBtn* CancelBtn = nullptr;
    TALProgressBar* total_progress = nullptr;
    TImgBtn* MinBtn = nullptr;
    TImgBtn* ForumBtn = nullptr;
    TImgBtn* FbBtn = nullptr;
    TImgBtn* engBtn = nullptr;
    TImgBtn* secondlangBtn = nullptr;
    TImgBtn* StartBtn = nullptr;
    TImgBtn* FullCheckBtn = nullptr;
    TLabel* lblStatus = nullptr;
    TLabel* speedStatus = nullptr;
    TPanel* Panel1 = nullptr;
    TLabel* fileProgress = nullptr;
    TLabel* totalProgress = nullptr;
    TImgBtn* WebsiteBtn = nullptr;
    TImgBtn* AccountBtn = nullptr;
    TImgBtn* DiscordBtn = nullptr;

    // Progress on the taskbar button, or null (Windows before 7, or no taskbar object).
    TTaskbarProgress* taskbar = nullptr;
    // The interface texts of the current language, index 0 to 17.
    std::unique_ptr<TStringList> texts;
    // String-table identifier of the current language's entry 0: 0 or 100.
    int languageBase = 0;
    // The skin, loaded and proved once and shared by both windows.
    std::shared_ptr<TPngPack> pack;
    // Foreground window: white over the labels and bars (drag areas), black elsewhere.
    std::unique_ptr<TBitmap> dragMask;
    std::unique_ptr<TDownloaderThread> downloader;
    std::unique_ptr<TWebBrowser> browser;
    bool pageLoaded = false;

    void FormCreate(TObject* sender);

    // Routes WM_MOVE to WMMove (not passed on) and WM_NCHITTEST to WMNCHitTest.
    void Dispatch(TMessage& message);
    void WMNCHitTest(TMessage& message);
    void WMMove();

    // Reloads `texts` for languageBase and shows them: the status line again (with `path` as the
    // variable part of an entry that has one, as the run composes it), the label fonts, the
    // progress captions and the faces of the cancel, full-check and start buttons.
    void ApplyLanguage(const String& path);
    void engBtnClick(TObject* sender);
    void secondlangBtnClick(TObject* sender);

    void CloseBtnClick(TObject* sender);
    void CancelBtnClick(TObject* sender);
    void MinBtnClick(TObject* sender);
    void WebsiteBtnClick(TObject* sender);
    void DiscordBtnClick(TObject* sender);
    void ForumBtnClick(TObject* sender);
    void FbBtnClick(TObject* sender);
    void AccountBtnClick(TObject* sender);
    // Starts the game (unless it is this very program) and closes the launcher either way.
    void StartBtnClick(TObject* sender);
    // Replaces the finished worker by one that checks every file by its digest.
    void FullCheckBtnClick(TObject* sender);

    void WebDocumentComplete(TObject* sender, void* frame, const String& url);
    void WebBeforeNavigate2(TObject* sender, void* frame, const String& url, int flags, const String& targetFrame,
                            const String& postData, const String& headers, bool& cancel);
    void WebNewWindow2(TObject* sender, void** frame, bool& cancel);

protected:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void createLayout();
    void layoutPicture(int id, const char16_t* control, TPngImage& image);
    void createBackdrop();
    void createForeground();
    void buildRegion();
    void buildDragMask();
    void createBrowser();
    void startDownloader(bool fullCheck);
    void languageClick(TImgBtn* button);

    std::unique_ptr<TTaskbarProgress> taskbarList_;
};

// The two instances, exported from the executable under these names.
extern "C" {
extern __declspec(dllexport) TMainForm* MainForm;
extern __declspec(dllexport) TMainForm* MainFormFG;
}

// The start of the program: the image pack is loaded, the main form owns the taskbar button and
// every other form; the backdrop, then the foreground window are made, then both are shown
// together (a start that fails shows its message without a half-built window behind it).
void CreateLauncherWindows();

// Whether the most recent hit test of the foreground window found a drag area.
extern bool dragHit;

