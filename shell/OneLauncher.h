#pragma once
// One launcher per game folder. Two runs at once would write the same files, and the second
// could take the place of the first one's next copy; a second start (a double click, a shortcut
// clicked twice) brings the running launcher's window forward and ends instead.
#include "String.h"

#include <windows.h>

class OneLauncher {
public:
    // Claims `folder` (the launcher's own) for this process, for as long as the object lives.
    explicit OneLauncher(const String& folder);
    ~OneLauncher();
    OneLauncher(const OneLauncher&) = delete;
    OneLauncher& operator=(const OneLauncher&) = delete;

    // Whether another launcher holds the folder already.
    bool AnotherRuns() const { return anotherRuns_; }
    // Marks `window` as this folder's launcher window, for a second start to find.
    void MarkWindow(HWND window) const;
    // Restores the window of the launcher that holds the folder and brings it to the front; false
    // when it has none yet.
    bool BringForward() const;

private:
    HANDLE mutex_ = nullptr;
    bool anotherRuns_ = false;
    ULONG_PTR key_ = 0;  // the folder's mark, never 0
};
