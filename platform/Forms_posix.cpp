// Headless forms: no window; the surface is painted for tests and tools to read.
#include "Forms.h"

#include "Thread.h"

TForm::~TForm() {
    // Show may have stored this form here; clearing it avoids a dangling pointer and lets the next
    // form shown take the role.
    if (Application->MainForm == this) Application->MainForm = nullptr;
}

void TForm::SetCaption(const String& caption) {
    caption_ = caption;
}

void TForm::SetBounds(int left, int top, int width, int height) {
    TWinControl::SetBounds(left, top, width, height);
}

void TForm::Show() {
    if (!Application->MainForm) Application->MainForm = this;
    shownOnce_ = true;
    showing_ = true;
    PaintAll();
}

void TForm::Hide() {
    showing_ = false;
}

void TForm::Present(const TRect&) {}

void TApplication::ProcessMessages() {
    CheckSynchronize(0);
    ProcessTimers();
}

void TApplication::Run() {
    while (!terminated_) {
        CheckSynchronize(5);
        // The flag is tested only at the top of the loop, so when a handed-over call terminates,
        // due timers still tick once before Run returns.
        ProcessTimers();
    }
}

void TApplication::Minimize() {}

void TApplication::Terminate() {
    terminated_ = true;
}
