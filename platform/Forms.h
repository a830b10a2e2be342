#pragma once
// A top-level window whose controls paint into its surface, and the application's message loop.
// The Win32 backend makes a borderless window that shows the surface and feeds the mouse to the
// controls; the headless backend has no window: the surface is there for tests to read, and
// input comes from MouseMoveAt, MouseDownAt and MouseUpAt.
#include "Controls.h"

#include <atomic>
#include <exception>

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    const String& Caption() const { return caption_; }
    void SetCaption(const String& caption);
    // Borderless: the client area is the whole window.
    void SetClientSize(int width, int height) { SetBounds(Left(), Top(), width, height); }
    int ClientWidth() const { return Width(); }
    int ClientHeight() const { return Height(); }
    void SetBounds(int left, int top, int width, int height) override;

    // Centre the window on the screen when it is first shown.
    bool CenterOnScreen = true;

    // Paints every control and shows the window.
    void Show();
    void Hide();
    bool Showing() const { return showing_; }
    // Hides the window; closing the application's main form ends the message loop.
    void Close();

    void Present(const TRect& area) override;

#ifdef _WIN32
    // The window; created on first use.
    HWND Handle();
    bool HandleAllocated() const { return handle_ != nullptr; }

protected:
    // The styles and the owner of the window about to be created; a form may change them.
    struct TCreateParams {
        DWORD Style;
        DWORD ExStyle;
        HWND WndParent;
    };
    virtual void CreateParams(TCreateParams& params);

    // Every message of the window. The default paints from the surface, feeds the mouse to the
    // controls, sets their cursors, and leaves the rest to DefaultHandler.
    virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT DefaultHandler(UINT message, WPARAM wParam, LPARAM lParam);
    void CaptureChanged(bool captured) override;

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void createHandle();

    HWND handle_ = nullptr;
    bool tracking_ = false;
    bool syncing_ = false;
#endif

private:
    String caption_;
    bool showing_ = false;
    bool shownOnce_ = false;
};

class TApplication {
public:
    // The first form shown, unless set otherwise; closing it ends Run.
    TForm* MainForm = nullptr;
    // The main form owns the taskbar button: every other form is created as an owned window of
    // it, so it has no button of its own and is minimised and hidden with the main form.
    bool MainFormOnTaskBar = false;

    // Runs what is pending: window messages (Win32), calls handed over by threads, due timers.
    void ProcessMessages();
    // Runs the loop until Terminate is called or the main form closes.
    void Run();
    // Ends Run at its next turn (any thread).
    void Terminate();
    // Minimises the main form, and its owned forms with it.
    void Minimize();
    bool Terminated() const { return terminated_; }
    // The standard error message: the error's own text, the error icon, the title as caption.
    void ShowException(const std::exception& error) const;

    String Title = u"Launcher";

private:
    std::atomic<bool> terminated_{false};
};

extern TApplication* Application;
