/*
 * Detects a second start from the same folder through a named mutex, and finds the first start's
 * window through a window property. Both are derived from one hash of the normalised folder name,
 * so separate processes reach the same values without exchanging data. The window can be found
 * only after the first process has called MarkWindow.
 */
#include "OneLauncher.h"

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

const wchar_t* const kWindowMark = L"VelkarionLauncherFolder";

// The folder as Windows compares names, hashed (FNV-1a): the same folder whatever case or
// separator it was started with.
std::uint64_t folderKey(const String& folder) {
    // For example, "c:/Game/" and "C:\GAME" both end as "C:\GAME" and so give the same key.
    std::u16string name = folder.u16();
    while (!name.empty() && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
    for (char16_t& c : name)
        if (c == u'/') c = u'\\';
    if (!name.empty()) ::CharUpperBuffW(reinterpret_cast<wchar_t*>(name.data()), static_cast<DWORD>(name.size()));
    std::uint64_t hash = 14695981039346656037ull;
    for (char16_t c : name) {
        hash = (hash ^ (c & 0xFF)) * 1099511628211ull;
        hash = (hash ^ (c >> 8)) * 1099511628211ull;
    }
    return hash;
}

} // namespace

OneLauncher::OneLauncher(const String& folder) {
    const std::uint64_t key = folderKey(folder);
    // Setting the lowest bit keeps the mark from being zero, which GetPropW returns for windows
    // without the property.
    key_ = static_cast<ULONG_PTR>(key) | 1;
    wchar_t name[64];
    std::swprintf(name, 64, L"Local\\VelkarionLauncher.%016llx", static_cast<unsigned long long>(key));
    // The mutex is never owned or waited on; its mere existence is the signal. It disappears when
    // the last handle closes, including when a process ends abnormally.
    mutex_ = ::CreateMutexW(nullptr, FALSE, name);
    // GetLastError must be read straight after CreateMutexW, before another call can change it. If
    // no mutex could be made, the launcher counts as the only one.
    anotherRuns_ = mutex_ && ::GetLastError() == ERROR_ALREADY_EXISTS;
}

OneLauncher::~OneLauncher() {
    if (mutex_) ::CloseHandle(mutex_);
}

void OneLauncher::MarkWindow(HWND window) const {
    ::SetPropW(window, kWindowMark, reinterpret_cast<HANDLE>(key_));
}

bool OneLauncher::BringForward() const {
    struct Search {
        ULONG_PTR key;
        HWND found;
    } search{key_, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            if (reinterpret_cast<ULONG_PTR>(::GetPropW(window, kWindowMark)) != s->key) return TRUE;
            s->found = window;
            // Returning FALSE ends the enumeration at the first match.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) return false;
    if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
    ::SetForegroundWindow(search.found);
    return true;
}
