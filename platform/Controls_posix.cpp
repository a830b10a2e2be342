// Headless timers: a list of running timers whose ticks ProcessTimers runs when they are due.
#include "Controls.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct RunningTimer {
    TTimer* timer;
    std::uintptr_t id;
    Clock::time_point due;
};

std::vector<RunningTimer> running;
std::uintptr_t lastId = 0;

void stop(std::uintptr_t id) {
    std::erase_if(running, [id](const RunningTimer& t) { return t.id == id; });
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
    handle_ = ++lastId;
    running.push_back({this, handle_, Clock::now() + std::chrono::milliseconds(interval_)});
}

void ProcessTimers() {
    const auto now = Clock::now();
    std::vector<std::uintptr_t> due;
    for (const RunningTimer& t : running)
        if (t.due <= now) due.push_back(t.id);
    for (std::uintptr_t id : due) {
        // An earlier tick may have stopped or freed this timer.
        auto it = std::find_if(running.begin(), running.end(), [id](const RunningTimer& t) { return t.id == id; });
        if (it == running.end()) continue;
        it->due = now + std::chrono::milliseconds(it->timer->Interval());
        it->timer->Tick();
    }
}
