// Portable part of the forms and the application object.
#include "Forms.h"

#include "Exception.h"
#include "System.h"

namespace {
TApplication application;
}

TApplication* Application = &application;

TForm::TForm(TComponent* owner) : TWinControl(owner) {}

void TForm::Close() {
    Hide();
    // Only the main form ends the loop; another form is just hidden and, since nothing is freed
    // here, can be shown again.
    if (Application->MainForm == this) Application->Terminate();
}

void TApplication::ShowException(const std::exception& error) const {
    // An Exception already carries its text as a String; another error offers only the bytes of
    // what(), read as UTF-8.
    const auto* ours = dynamic_cast<const Exception*>(&error);
    sys::MsgBox(ours ? ours->Message : String::FromUtf8(error.what()), Title, sys::IconError);
}
