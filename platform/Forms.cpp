// Portable part of the forms and the application object.
#include "Forms.h"

namespace {
TApplication application;
}

TApplication* Application = &application;

TForm::TForm(TComponent* owner) : TWinControl(owner) {}

void TForm::Close() {
    Hide();
    if (Application->MainForm == this) Application->Terminate();
}
