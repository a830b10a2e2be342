#pragma once
// The embedded web browser, as the least the launcher needs of one: a child window of its form
// with the browser's state (ready state, location) and its three events. Nothing in the launcher
// loads a page into it; whoever hosts a page engine in it reports the page's progress through
// DocumentComplete, BeforeNavigate2 and NewWindow2, which fire the events.
#include "Controls.h"
#include "String.h"

#include <functional>

#include <windows.h>

class TWebBrowser : public TObject {
public:
    // The ready state of a completely loaded page (READYSTATE_COMPLETE).
    static constexpr int ReadyStateComplete = 4;

    using DocumentCompleteEvent = std::function<void(TObject* sender, void* frame, const String& url)>;
    using BeforeNavigate2Event =
        std::function<void(TObject* sender, void* frame, const String& url, int flags, const String& targetFrame,
                           const String& postData, const String& headers, bool& cancel)>;
    using NewWindow2Event = std::function<void(TObject* sender, void** frame, bool& cancel)>;

    // A hidden child window of `parent`.
    explicit TWebBrowser(HWND parent);
    ~TWebBrowser() override;
    TWebBrowser(const TWebBrowser&) = delete;
    TWebBrowser& operator=(const TWebBrowser&) = delete;

    HWND Handle() const { return handle_; }
    void SetBounds(int left, int top, int width, int height);
    TRect BoundsRect() const;
    bool Visible() const;
    void Show();
    void Hide();
    // Puts the window above its siblings.
    void BringToFront();

    int ReadyState() const { return readyState_; }
    const String& LocationURL() const { return location_; }

    DocumentCompleteEvent OnDocumentComplete;
    BeforeNavigate2Event OnBeforeNavigate2;
    NewWindow2Event OnNewWindow2;

    // What a page engine reports: a document reached `readyState` at `url`; a navigation to `url`
    // is about to start (true when it may go on); a page asks for a new window (true when it may).
    void DocumentComplete(const String& url, int readyState);
    bool BeforeNavigate2(const String& url);
    bool NewWindow2();

private:
    HWND handle_ = nullptr;
    int readyState_ = 0;
    String location_;
};
