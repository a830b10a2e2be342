// Win32 timers: thread timers that tick from the message loop of the main thread.
#include "Controls.h"

#include <map>

namespace {

std::map<UINT_PTR, TTimer*>& timers() {
    static std::map<UINT_PTR, TTimer*> map;
    return map;
}

void CALLBACK timerProc(HWND, UINT, UINT_PTR id, DWORD) {
    const auto it = timers().find(id);
    if (it != timers().end()) it->second->Tick();
}

void stop(std::uintptr_t id) {
    ::KillTimer(nullptr, id);
    timers().erase(id);
}

} // namespace

TTimer::~TTimer() {
    if (handle_) stop(handle_);
}

void TTimer::update() {
    if (handle_) stop(handle_);
    handle_ = 0;
    active_ = enabled_ && interval_ != 0 && onTimer_;
    if (!active_) return;
    handle_ = ::SetTimer(nullptr, 0, interval_, timerProc);
    if (handle_)
        timers()[handle_] = this;
    else
        active_ = false;
}

void ProcessTimers() {
    // Win32 timers tick from the message loop.
}
