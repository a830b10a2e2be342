// The sample game of the demo and the end-to-end tests: a small window that says the game runs,
// and a marker file beside the program ("game-started.txt": its command line and current folder)
// that tells a script the launcher started it. It closes itself after a few seconds (6, or
// VELKARION_GAME_SECONDS: the demo keeps it open while it takes its picture).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// Painting redraws the whole client area from scratch. Closing runs in two steps: the timer or a
// close request destroys the window, and the resulting WM_DESTROY posts the quit message that ends
// the loop in WinMain.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(window, &paint);
        RECT client;
        ::GetClientRect(window, &client);
        HBRUSH night = ::CreateSolidBrush(RGB(18, 20, 30));
        ::FillRect(dc, &client, night);
        ::DeleteObject(night);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, RGB(231, 194, 119));
        // A negative height asks for characters 28 units high, not a line cell of that height.
        HFONT font = ::CreateFontW(-28, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"DejaVu Serif");
        // The previous font is kept so that it can be selected back before the new one is deleted;
        // GDI does not delete a font still selected into a device context.
        HGDIOBJ old = ::SelectObject(dc, font);
        ::DrawTextW(dc, L"Velkarion is running", -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        ::SelectObject(dc, old);
        ::DeleteObject(font);
        ::EndPaint(window, &paint);
        return 0;
    }
    case WM_TIMER:
    case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

void writeMarker() {
    wchar_t exe[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    std::wstring marker(exe);
    // Keeps everything up to and including the last backslash: "C:\Game\a.exe" has it at index 7,
    // so 8 characters stay. With no backslash, npos + 1 wraps to 0 and the bare file name is left.
    marker = marker.substr(0, marker.find_last_of(L'\\') + 1) + L"game-started.txt";
    wchar_t folder[MAX_PATH * 4] = {};
    ::GetCurrentDirectoryW(MAX_PATH * 4, folder);
    const std::wstring text = std::wstring(L"commandline=") + ::GetCommandLineW() + L"\r\nfolder=" + folder + L"\r\n";
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes the count include the terminating zero, so the string is one shorter:
    // "ab" gives size 3 and 2 characters. A failed count of 0 gives an empty string.
    std::string utf8(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    ::CloseHandle(file);
}

UINT secondsOpen() {
    wchar_t text[16] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"VELKARION_GAME_SECONDS", text, 16);
    // An unset variable gives length 0, and one too long for the buffer gives the size it needs,
    // at least 16; both count as 0 here.
    const long seconds = length > 0 && length < 16 ? std::wcstol(text, nullptr, 10) : 0;
    // "90" gives 90, while "abc", "-5" and "3601" fall back to 6.
    return seconds > 0 && seconds <= 3600 ? static_cast<UINT>(seconds) : 6;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    writeMarker();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"VelkarionSampleGame";
    ::RegisterClassExW(&wc);
    HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"Velkarion (sample game)", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 640, 360, nullptr, nullptr, instance, nullptr);
    ::ShowWindow(window, show);
    ::SetTimer(window, 1, secondsOpen() * 1000, nullptr);
    MSG message;
    // GetMessageW returns 0 for the quit message and -1 on an error, so comparing with > 0 ends
    // the loop on both.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
