// Win32 forms: a borderless window that shows the form's surface and feeds the mouse to its
// controls; the application's message loop, which also runs the calls threads hand over.
#include "Forms.h"

#include "Exception.h"
#include "System.h"
#include "Thread.h"

namespace {

const wchar_t* const formClass = L"VelkarionForm";
const wchar_t* const wakeClass = L"VelkarionWake";
constexpr UINT wakeMessage = WM_APP + 1;
// Taken during static initialisation, which runs on the main thread, so that any thread can later
// post to this one.
const DWORD mainThreadId = ::GetCurrentThreadId();
HWND wakeWindow = nullptr;

// The message loop runs calls handed over by threads even inside modal loops (message boxes),
// since those dispatch window messages too.
LRESULT CALLBACK wakeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == wakeMessage) {
        CheckSynchronize(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// Creates a message-only window once and registers the callback that wakes the main thread.
// Posting to a window matters: a modal loop dispatches such a message to wakeProc, whereas a
// thread message has no window and would be dropped there. The fallback WM_NULL only makes
// GetMessageW return, after which Run calls CheckSynchronize itself.
void ensureWakeWindow() {
    if (wakeWindow) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = wakeProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = wakeClass;
    ::RegisterClassExW(&wc);
    wakeWindow = ::CreateWindowExW(0, wakeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWakeMainThread([] {
        if (wakeWindow)
            ::PostMessageW(wakeWindow, wakeMessage, 0, 0);
        else
            ::PostThreadMessageW(mainThreadId, WM_NULL, 0, 0);
    });
}

TShiftState shiftOf(WPARAM keys) {
    TShiftState shift = 0;
    if (keys & MK_SHIFT) shift |= ssShift;
    if (keys & MK_CONTROL) shift |= ssCtrl;
    if (keys & MK_LBUTTON) shift |= ssLeft;
    if (keys & MK_RBUTTON) shift |= ssRight;
    if (keys & MK_MBUTTON) shift |= ssMiddle;
    return shift;
}

// The cast to short keeps the sign. While the mouse is captured, the pointer may be left of or
// above the window: a low word of 0xFFFB must give -5, not 65531.
int xOf(LPARAM lParam) { return static_cast<short>(LOWORD(lParam)); }
int yOf(LPARAM lParam) { return static_cast<short>(HIWORD(lParam)); }

} // namespace

TForm::~TForm() {
    if (Application->MainForm == this) Application->MainForm = nullptr;
    // The user data is cleared before the window is destroyed, so the messages DestroyWindow sends
    // find no form in windowProc and go to the default procedure, not to a half-destroyed object.
    if (handle_) {
        ::SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
        ::DestroyWindow(handle_);
        handle_ = nullptr;
    }
}

HWND TForm::Handle() {
    if (!handle_) createHandle();
    return handle_;
}

// The result of CreateWindowExW is not used: windowProc stores the handle at WM_NCCREATE, so that
// handle_ is already valid for the messages that arrive while the window is being created.
void TForm::createHandle() {
    static ATOM atom = 0;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (!atom) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = formClass;
        atom = ::RegisterClassExW(&wc);
    }
    ensureWakeWindow();
    // A popup has neither border nor caption, which makes the client area the whole window. The
    // system menu and minimise box styles still let the taskbar button minimise it.
    TCreateParams params{WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX, 0, nullptr};
    // The first form shown gets its handle before Show sets MainForm, so it has no owner here
    // unless MainForm was set beforehand.
    if (Application->MainFormOnTaskBar && Application->MainForm && Application->MainForm != this)
        params.WndParent = Application->MainForm->Handle();
    CreateParams(params);
    ::CreateWindowExW(params.ExStyle, formClass, caption_.w_str(), params.Style, Left(), Top(), Width(), Height(),
                      params.WndParent, nullptr, instance, this);
    if (!handle_) throw Exception(u"The window could not be created (error " + IntToStr(::GetLastError()) + u")");
}

void TForm::CreateParams(TCreateParams&) {}

LRESULT CALLBACK TForm::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->handle_ = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent before WM_NCCREATE, or after the destructor cleared the user data, have no
    // form to go to.
    if (!form) return ::DefWindowProcW(window, message, wParam, lParam);
    // Nothing may unwind through the system's code: an error of a handler is shown here.
    try {
        return form->WndProc(message, wParam, lParam);
    } catch (const Exception& e) {
        sys::MsgBox(e.Message, form->Caption(), sys::IconError);
    } catch (const std::exception& e) {
        sys::MsgBox(String::FromUtf8(e.what()), form->Caption(), sys::IconError);
    }
    // Reached only after an error was shown; the message then counts as handled and the default
    // handler does not see it.
    return 0;
}

LRESULT TForm::DefaultHandler(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(handle_, message, wParam, lParam);
}

LRESULT TForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_ERASEBKGND:
        // Claims the background is erased. WM_PAINT covers the invalid area from the surface
        // anyway, so erasing first would only flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint also validates the area; without it the system would keep sending WM_PAINT.
        // Surface and client coordinates are the same, so the rectangle serves as both source and
        // target.
        HDC dc = ::BeginPaint(handle_, &ps);
        const RECT& r = ps.rcPaint;
        ::BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, Surface()->DC(), r.left, r.top, SRCCOPY);
        ::EndPaint(handle_, &ps);
        return 0;
    }
    case WM_MOUSEMOVE:
        // A tracking request is used up by the WM_MOUSELEAVE it produces, so the flag is reset
        // there and the next move asks again. A failed request is also retried on the next move.
        if (!tracking_) {
            TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, handle_, 0};
            tracking_ = ::TrackMouseEvent(&track) != FALSE;
        }
        MouseMoveAt(xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_MOUSELEAVE:
        tracking_ = false;
        MouseExit();
        return 0;
    case WM_LBUTTONDOWN:
        MouseDownAt(mbLeft, xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_RBUTTONDOWN:
        MouseDownAt(mbRight, xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_MBUTTONDOWN:
        MouseDownAt(mbMiddle, xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_LBUTTONUP:
        MouseUpAt(mbLeft, xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_RBUTTONUP:
        MouseUpAt(mbRight, xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_MBUTTONUP:
        MouseUpAt(mbMiddle, xOf(lParam), yOf(lParam), shiftOf(wParam));
        return 0;
    case WM_SETCURSOR:
        if (LOWORD(lParam) == HTCLIENT) {
            ::SetCursor(::LoadCursorW(nullptr, CurrentCursor() == crHandPoint ? IDC_HAND : IDC_ARROW));
            return TRUE;
        }
        break;
    case WM_WINDOWPOSCHANGED: {
        // The bounds follow every move, also when a form handles WM_MOVE itself.
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        // Only the position is taken over; the size stays the form's own. The qualified call
        // bypasses TForm::SetBounds, and syncing_ keeps any nested call to it from moving the
        // window again. The break matters too: the default handler is what sends WM_MOVE and
        // WM_SIZE.
        if (!(pos->flags & SWP_NOMOVE)) {
            syncing_ = true;
            TWinControl::SetBounds(pos->x, pos->y, Width(), Height());
            syncing_ = false;
        }
        break;
    }
    case WM_MOVE: {
        RECT r;
        if (::GetWindowRect(handle_, &r)) {
            // Follow the system's move without moving the window again.
            syncing_ = true;
            TWinControl::SetBounds(r.left, r.top, Width(), Height());
            syncing_ = false;
        }
        break;
    }
    case WM_SIZE:
        // Back from the taskbar: the owned forms that minimising hid come back with it.
        if (wParam == SIZE_RESTORED && Application->MainForm == this) ::ShowOwnedPopups(handle_, TRUE);
        break;
    case WM_CLOSE:
        // Returning without the default handler keeps the window alive, since that would destroy
        // it; Close only hides it.
        Close();
        return 0;
    default:
        break;
    }
    return DefaultHandler(message, wParam, lParam);
}

// Capture keeps moves and the button release coming while the pointer is outside the window. It is
// released only if this window still holds it, so that another window's capture is left alone.
void TForm::CaptureChanged(bool captured) {
    if (!handle_) return;
    if (captured)
        ::SetCapture(handle_);
    else if (::GetCapture() == handle_)
        ::ReleaseCapture();
}

void TForm::SetCaption(const String& caption) {
    caption_ = caption;
    if (handle_) ::SetWindowTextW(handle_, caption_.w_str());
}

void TForm::SetBounds(int left, int top, int width, int height) {
    TWinControl::SetBounds(left, top, width, height);
    // Without a window the bounds are merely stored, and createHandle uses them later.
    if (handle_ && !syncing_)
        ::SetWindowPos(handle_, nullptr, Left(), Top(), Width(), Height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::Show() {
    Handle();
    if (!shownOnce_ && CenterOnScreen) {
        RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        // Centres within the work area, which excludes the taskbar. With a work area from 60 to
        // 1920 and a width of 800, left is 60 + (1860 - 800) / 2 = 590. The handle exists by now,
        // so this moves the real window.
        SetBounds(work.left + (work.right - work.left - Width()) / 2, work.top + (work.bottom - work.top - Height()) / 2,
                  Width(), Height());
    }
    if (!Application->MainForm) Application->MainForm = this;
    shownOnce_ = true;
    showing_ = true;
    // The surface is filled before the window appears, and UpdateWindow then has it painted at
    // once instead of waiting for the message loop.
    PaintAll();
    ::ShowWindow(handle_, SW_SHOW);
    ::UpdateWindow(handle_);
}

void TForm::Hide() {
    showing_ = false;
    if (handle_) ::ShowWindow(handle_, SW_HIDE);
}

// Only marks the area as invalid; the copy to the screen happens at the next WM_PAINT, so several
// calls before it are merged.
void TForm::Present(const TRect& area) {
    if (!handle_) return;
    RECT r{area.Left, area.Top, area.Right, area.Bottom};
    ::InvalidateRect(handle_, &r, FALSE);
}

void TApplication::ProcessMessages() {
    ensureWakeWindow();
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // PeekMessageW has removed WM_QUIT from the queue, so Run would never see it; the flag
            // passes it on.
            terminated_ = true;
            break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    CheckSynchronize(0);
}

void TApplication::Run() {
    ensureWakeWindow();
    MSG message;
    while (!terminated_) {
        CheckSynchronize(0);
        // A call just run may have terminated the application; testing here avoids going into the
        // blocking GetMessageW.
        if (terminated_) break;
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        // Zero means WM_QUIT and -1 an error; both end the loop.
        if (got <= 0) break;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

void TApplication::Minimize() {
    // Handle() would create a window just to minimise it, hence the test first.
    if (!MainForm || !MainForm->HandleAllocated()) return;
    // Windows hides owned windows with their minimised owner; Wine leaves them: hide them here.
    ::ShowOwnedPopups(MainForm->Handle(), FALSE);
    ::ShowWindow(MainForm->Handle(), SW_MINIMIZE);
}

void TApplication::Terminate() {
    // The flag is set before the message is posted, so that a loop woken from GetMessageW finds it
    // set. WM_NULL itself does nothing when dispatched.
    terminated_ = true;
    ::PostThreadMessageW(mainThreadId, WM_NULL, 0, 0);
}
