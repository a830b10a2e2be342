#pragma once
// The one narrow interface between our code and the operating system. The Win32 backend makes
// the real calls; the Linux backend is headless (no windows; message boxes go to the recorder or
// to stderr). Every other part of the program reaches the system through here.
#include "String.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sys {

// Message box flags and answers, with the values of the Win32 API (named apart from its macros).
enum : unsigned {
    ButtonsOk = 0x0,
    ButtonsOkCancel = 0x1,
    ButtonsYesNo = 0x4,
    IconError = 0x10,
    IconQuestion = 0x20,
    IconWarning = 0x30,
    IconInformation = 0x40,
};
enum : int { AnswerOk = 1, AnswerCancel = 2, AnswerYes = 6, AnswerNo = 7 };

// A modal message box without an owner window, shown from whichever thread meets it.
// Returns the button pressed (AnswerOk when only OK is offered).
int MsgBox(const String& text, const String& caption, unsigned flags);

struct RecordedMessage {
    String text;
    String caption;
    unsigned flags;
};

// While alive, message boxes of every thread are recorded instead of shown, and answered with
// `answer`. Tests install one, since a real modal box would block them.
class MessageBoxRecorder {
public:
    explicit MessageBoxRecorder(int answer = AnswerOk);
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<RecordedMessage> Messages() const;
    void Clear();

private:
    friend int MsgBox(const String&, const String&, unsigned);
    int answer_;
};

// Ends the process at once with the exit code; no destructors run.
[[noreturn]] void ExitProcess(unsigned code);

std::int64_t PerformanceCounter();
std::int64_t PerformanceFrequency();

// Locale-aware comparison of the user's locale, ignoring case: <0, 0 or >0. The headless backend
// compares the case-folded texts by code point.
int CompareTextIgnoreCase(const String& a, const String& b);

unsigned ProcessId();

// Full path of the running executable, and its folder with a trailing separator.
String ExePath();
String ExeFolder();

// The path separator of this system, as the engine writes files with it.
constexpr char16_t PathDelimiter =
#ifdef _WIN32
    u'\\';
#else
    u'/';
#endif

} // namespace sys
