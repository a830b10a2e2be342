#pragma once
// Progress on the launcher's taskbar button through the system's taskbar-list object, shown on
// the button of the application's main form (read at every call).
#include "Taskbar.h"

#include <memory>

// The taskbar object, or null on Windows before 7 or when the system cannot make one.
std::unique_ptr<TTaskbarProgress> CreateTaskbarList();
