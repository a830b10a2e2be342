/*
 * Wraps a plain child window and relays page events to handlers that the owner assigns. Geometry
 * and visibility are read back from the window itself, while the ready state and location are just
 * what DocumentComplete last reported. Events without a handler are skipped, and navigation and
 * new windows are then allowed.
 */
#include "WebBrowser.h"

#include "Exception.h"

TWebBrowser::TWebBrowser(HWND parent) {
    // The window starts hidden because WS_VISIBLE is left out, and has no size until SetBounds is
    // called. STATIC is a system class, so none has to be registered.
    handle_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    if (!handle_) throw Exception(u"The browser window could not be created (error " + IntToStr(::GetLastError()) + u")");
}

TWebBrowser::~TWebBrowser() {
    if (handle_) ::DestroyWindow(handle_);
}

void TWebBrowser::SetBounds(int left, int top, int width, int height) {
    ::SetWindowPos(handle_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

TRect TWebBrowser::BoundsRect() const {
    RECT r{};
    ::GetWindowRect(handle_, &r);
    // GetWindowRect gives screen coordinates; mapping both corners into the parent's client area
    // yields the coordinates that SetBounds takes.
    POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
    ::MapWindowPoints(nullptr, ::GetParent(handle_), corners, 2);
    return Rect(corners[0].x, corners[0].y, corners[1].x, corners[1].y);
}

bool TWebBrowser::Visible() const {
    // Tests the window's own style bit, so the answer stays true while a parent is hidden, unlike
    // IsWindowVisible.
    return (::GetWindowLongW(handle_, GWL_STYLE) & WS_VISIBLE) != 0;
}

void TWebBrowser::Show() {
    ::ShowWindow(handle_, SW_SHOWNA);
}

void TWebBrowser::Hide() {
    ::ShowWindow(handle_, SW_HIDE);
}

void TWebBrowser::BringToFront() {
    ::SetWindowPos(handle_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TWebBrowser::DocumentComplete(const String& url, int readyState) {
    // State and location are stored before the event fires, so a handler that queries the browser
    // sees the new values.
    readyState_ = readyState;
    location_ = url;
    if (OnDocumentComplete) OnDocumentComplete(this, nullptr, url);
}

bool TWebBrowser::BeforeNavigate2(const String& url) {
    bool cancel = false;
    if (OnBeforeNavigate2) OnBeforeNavigate2(this, nullptr, url, 0, String(), String(), String(), cancel);
    // Handlers set a cancel flag, but the caller is told whether to go on, hence the negation.
    return !cancel;
}

bool TWebBrowser::NewWindow2() {
    bool cancel = false;
    void* frame = nullptr;
    if (OnNewWindow2) OnNewWindow2(this, &frame, cancel);
    return !cancel;
}
