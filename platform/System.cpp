// The parts of the system interface that both backends share: the message-box recorder.
#include "System.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sys {

namespace detail {
// Shows a real message box (backend).
int ShowMessageBox(const String& text, const String& caption, unsigned flags);
} // namespace detail

namespace {
// Atomic because MsgBox() reads it without taking the mutex.
std::atomic<bool> consoleMessageBoxes{false};
std::mutex recorderMutex;
// Not owned; a recorder registers itself when built and withdraws when destroyed.
MessageBoxRecorder* activeRecorder = nullptr;
std::vector<RecordedMessage> recorded;
} // namespace

MessageBoxRecorder::MessageBoxRecorder(int answer) : answer_(answer) {
    std::lock_guard lock(recorderMutex);
    // The newest recorder takes over, and messages kept for an earlier one are dropped.
    activeRecorder = this;
    recorded.clear();
}

MessageBoxRecorder::~MessageBoxRecorder() {
    std::lock_guard lock(recorderMutex);
    // A recorder that has been replaced must not switch off its successor, though the shared list
    // is emptied either way.
    if (activeRecorder == this) activeRecorder = nullptr;
    recorded.clear();
}

std::vector<RecordedMessage> MessageBoxRecorder::Messages() const {
    std::lock_guard lock(recorderMutex);
    return recorded;
}

void MessageBoxRecorder::Clear() {
    std::lock_guard lock(recorderMutex);
    recorded.clear();
}

int MsgBox(const String& text, const String& caption, unsigned flags) {
    // A console program prints them even while a recorder listens: death tests read them there.
    if (consoleMessageBoxes) {
        std::fprintf(stderr, "[%s] %s\n", caption.ToUtf8().c_str(), text.ToUtf8().c_str());
        std::fflush(stderr);
        // Nobody is asked, so the answer is OK whichever buttons the flags request.
        return AnswerOk;
    }
    {
        // The inner block frees the lock before a real box opens; otherwise other threads would
        // wait on it until the user answers.
        std::lock_guard lock(recorderMutex);
        if (activeRecorder) {
            recorded.push_back({text, caption, flags});
            return activeRecorder->answer_;
        }
    }
    return detail::ShowMessageBox(text, caption, flags);
}

void SetConsoleMessageBoxes(bool console) {
    consoleMessageBoxes = console;
}

namespace {
std::mutex appFolderMutex;
String appFolderOverride;
} // namespace

String AppFolder() {
    {
        std::lock_guard lock(appFolderMutex);
        // An empty override means none is set, so SetAppFolder() with an empty text brings back
        // the executable's folder.
        if (!appFolderOverride.IsEmpty()) return appFolderOverride;
    }
    return ExeFolder();
}

void SetAppFolder(const String& folder) {
    String withSeparator = folder;
    // Callers can append a file name directly, since a folder is stored with a separator at its
    // end. Either slash counts as one already present.
    if (!withSeparator.IsEmpty() && !withSeparator.EndsWith(u"\\") && !withSeparator.EndsWith(u"/")) withSeparator += PathDelimiter;
    std::lock_guard lock(appFolderMutex);
    appFolderOverride = withSeparator;
}

String ExeFolder() {
    const String path = ExePath();
    const std::size_t slash = path.view().find_last_of(u"\\/");
    // Keeps the separator: "/opt/app/run" has its last slash at 8, so the first 9 units give
    // "/opt/app/". A path without any slash gives an empty text.
    return slash == String::npos ? String() : path.SubString(0, slash + 1);
}

} // namespace sys
