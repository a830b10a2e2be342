/*
 * Opens addresses and starts processes through Win32, unless a recorder is installed. Each entry
 * point first offers its call to record(), and goes on to the system only when that returns false.
 * The recorder, the calls and the prepared answer are shared by all threads under one mutex.
 * Without Win32, an unrecorded call does nothing and a start reports failure.
 */
#include "Shell.h"

#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace sys {

namespace {
std::mutex recorderMutex;
// Null while calls really go to the system; the object is not owned here.
ShellRecorder* recorder = nullptr;
std::vector<RecordedShellCall> calls;
bool startAnswer = true;  // what a recorded start returns

// Checks for a recorder and stores the call under one lock, so the recorder cannot vanish in
// between. False means that the caller has to do the work itself.
bool record(RecordedShellCall::Kind kind, const String& target, const String& folder = String()) {
    std::lock_guard lock(recorderMutex);
    if (!recorder) return false;
    calls.push_back({kind, target, folder});
    return true;
}

// Takes the lock again because record() has already released it; the mutex is not recursive, so
// never call this while holding it.
bool recordedStart() {
    std::lock_guard lock(recorderMutex);
    return startAnswer;
}
} // namespace

// The list and the answer are shared by all recorders, so a new one takes over and starts empty.
ShellRecorder::ShellRecorder(bool started) {
    std::lock_guard lock(recorderMutex);
    recorder = this;
    startAnswer = started;
    calls.clear();
}

ShellRecorder::~ShellRecorder() {
    std::lock_guard lock(recorderMutex);
    recorder = nullptr;
    calls.clear();
}

// Returns a copy, which stays usable while other threads go on recording.
std::vector<RecordedShellCall> ShellRecorder::Calls() const {
    std::lock_guard lock(recorderMutex);
    return calls;
}

void OpenAddress(const String& address, [[maybe_unused]] void* owner) {
    if (record(RecordedShellCall::Open, address)) return;
#ifdef _WIN32
    ::ShellExecuteW(static_cast<HWND>(owner), L"open", address.w_str(), nullptr, nullptr, SW_SHOW);
#endif
}

bool StartProgram(const String& path) {
    if (record(RecordedShellCall::Start, path)) return recordedStart();
#ifdef _WIN32
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    // The program's name goes apart from the command line, so a blank in it cannot make the
    // system look for another program; the command line repeats it quoted as argument 0.
    std::u16string line = u"\"" + path.u16() + u"\"";
    // On success the two handles are ours and are closed at once; that does not end the new
    // process, it only gives up waiting for it.
    if (!::CreateProcessW(path.w_str(), reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
#else
    return false;
#endif
}

bool StartHidden(const String& commandLine, const String& folder) {
    if (record(RecordedShellCall::StartHidden, commandLine, folder)) return recordedStart();
#ifdef _WIN32
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    std::u16string line = commandLine.u16();  // CreateProcessW may write into it
    // With no separate program name, the system takes it from the start of the command line, so a
    // path with blanks needs quotes there.
    if (!::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, folder.IsEmpty() ? nullptr : folder.w_str(), &startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
#else
    return false;
#endif
}

} // namespace sys
