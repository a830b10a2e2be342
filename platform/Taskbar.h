#pragma once
// Progress on the taskbar button. The Windows shell implements it with the taskbar-list object;
// headless programs and tests give their own or none.
#include <cstdint>

// The values of the Win32 progress states.
enum class TaskbarState : unsigned { NoProgress = 0, Indeterminate = 1, Normal = 2, Error = 4, Paused = 8 };

class TTaskbarProgress {
public:
    virtual ~TTaskbarProgress() = default;
    virtual void SetProgressState(TaskbarState state) = 0;
    virtual void SetProgressValue(std::uint64_t completed, std::uint64_t total) = 0;
};
