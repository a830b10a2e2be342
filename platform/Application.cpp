/*
 * Holds the one application object and shows caught errors in message boxes.
 */
#include "Application.h"

#include "Exception.h"
#include "System.h"

namespace {
TApplication application;
} // namespace

TApplication* Application = &application;

void TApplication::ShowException(const std::exception& error) const {
    // Errors of other types carry only what(), which is decoded as UTF-8.
    const auto* ours = dynamic_cast<const Exception*>(&error);
    const String text = ours ? ours->Message : String::FromUtf8(error.what());
    sys::MsgBox(text, Title, sys::IconError);
}
