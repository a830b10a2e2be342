#include "Thread.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// Static initialisation runs on the main thread.
const std::thread::id mainThreadId = std::this_thread::get_id();

struct PendingCall {
    TThread::Method method;
    const TThread* owner = nullptr;
    // Set for Synchronize: the worker waits until `done`.
    bool waited = false;
    bool done = false;
    std::exception_ptr error;
};

std::mutex queueMutex;
std::condition_variable callArrived;
std::condition_variable callDone;
std::deque<std::shared_ptr<PendingCall>> pending;
// The call the main thread is running, so that a thread being destroyed can wait for it.
std::shared_ptr<PendingCall> running;
std::function<void()> wakeMainThread;
// Counts finished threads, so that a main thread waiting for calls also wakes when one ends.
std::uint64_t threadsFinished = 0;

void handOver(const std::shared_ptr<PendingCall>& call) {
    // The main thread drains the whole queue when it wakes: only the first call of a batch wakes it.
    std::function<void()> wake;
    bool first;
    {
        std::lock_guard lock(queueMutex);
        first = pending.empty();
        pending.push_back(call);
        if (first) wake = wakeMainThread;
    }
    if (!first) return;
    callArrived.notify_all();
    if (wake) wake();
}

} // namespace

TThread::TThread(bool createSuspended) {
    if (!createSuspended) Start();
}

TThread::~TThread() {
    if (started_) {
        Terminate();
        WaitFor();
    }
    if (thread_.joinable()) thread_.join();
    // Queued calls of this thread must not run after it is gone.
    std::unique_lock lock(queueMutex);
    std::erase_if(pending, [this](const auto& call) { return call->owner == this && !call->waited; });
    callDone.wait(lock, [this] { return !running || running->owner != this || IsMainThread(); });
}

void TThread::Start() {
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void TThread::run() {
    try {
        Execute();
    } catch (...) {
        // The class library keeps the error with the thread; ours report their own errors in Execute.
    }
    {
        std::lock_guard lock(finishMutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
    // Wake a main thread that waits for calls (WaitFor's loop, a runner's message loop).
    {
        std::lock_guard lock(queueMutex);
        ++threadsFinished;
    }
    callArrived.notify_all();
}

int TThread::WaitFor() {
    if (!started_) return ReturnValue;
    if (IsMainThread()) {
        while (!finished_) CheckSynchronize(10);
    } else {
        std::unique_lock lock(finishMutex_);
        finishedChanged_.wait(lock, [this] { return finished_.load(); });
    }
    if (thread_.joinable()) thread_.join();
    return ReturnValue;
}

void TThread::Synchronize(const Method& method) {
    Synchronize(this, method);
}

void TThread::Synchronize(TThread* thread, const Method& method) {
    if (IsMainThread()) {
        method();
        return;
    }
    auto call = std::make_shared<PendingCall>();
    call->method = method;
    call->owner = thread;
    call->waited = true;
    handOver(call);
    std::unique_lock lock(queueMutex);
    callDone.wait(lock, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

void TThread::Queue(Method method) {
    Queue(this, std::move(method));
}

void TThread::Queue(TThread* thread, Method method) {
    if (IsMainThread()) {
        method();
        return;
    }
    auto call = std::make_shared<PendingCall>();
    call->method = std::move(method);
    call->owner = thread;
    handOver(call);
}

// The processors this process may run on: threads for the others of the machine (outside its
// affinity mask or its container's CPU set) would only take turns on these.
unsigned TThread::ProcessorCount() {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned count = 0;
        for (; process; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
#else
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    const unsigned count = std::thread::hardware_concurrency();
    return count ? count : 1;
#endif
}

bool TThread::IsMainThread() {
    return std::this_thread::get_id() == mainThreadId;
}

bool CheckSynchronize(int timeoutMs) {
    std::unique_lock lock(queueMutex);
    if (pending.empty() && timeoutMs > 0) {
        const std::uint64_t finishedBefore = threadsFinished;
        callArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !pending.empty() || threadsFinished != finishedBefore; });
    }
    // Calls run one at a time, each taken from the queue only when it runs, so that a thread that
    // is destroyed meanwhile can withdraw its queued calls. A queued call's error belongs to the
    // main thread; it is raised after the calls already pending ran, so that no worker is left waiting.
    bool ranAny = false;
    std::exception_ptr queuedError;
    std::size_t left = pending.size();
    while (left-- > 0 && !pending.empty()) {
        const auto call = pending.front();
        pending.pop_front();
        running = call;
        lock.unlock();
        try {
            call->method();
        } catch (...) {
            if (call->waited) call->error = std::current_exception();
            else if (!queuedError) queuedError = std::current_exception();
        }
        lock.lock();
        call->done = true;
        running.reset();
        ranAny = true;
        callDone.notify_all();
    }
    // Calls that arrived meanwhile woke nobody: ask the loop to come back for them.
    std::function<void()> wake = pending.empty() ? nullptr : wakeMainThread;
    lock.unlock();
    if (wake) wake();
    if (queuedError) std::rethrow_exception(queuedError);
    return ranAny;
}

void SetWakeMainThread(std::function<void()> wake) {
    std::lock_guard lock(queueMutex);
    wakeMainThread = std::move(wake);
}
