// Win32 backend of the system interface.
#include "System.h"

#include <windows.h>

namespace sys {

namespace detail {
int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    return ::MessageBoxW(nullptr, text.w_str(), caption.w_str(), flags | MB_TASKMODAL);
}
} // namespace detail

void ExitProcess(unsigned code) {
    ::ExitProcess(code);
}

std::int64_t PerformanceCounter() {
    LARGE_INTEGER value;
    ::QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::int64_t PerformanceFrequency() {
    LARGE_INTEGER value;
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

int CompareTextIgnoreCase(const String& a, const String& b) {
    const int result = ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.w_str(), static_cast<int>(a.Length()),
                                        b.w_str(), static_cast<int>(b.Length()));
    return result - CSTR_EQUAL;
}

unsigned ProcessId() {
    return ::GetCurrentProcessId();
}

String ExePath() {
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                                  static_cast<DWORD>(buffer.size()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return String(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace sys
