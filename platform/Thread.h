#pragma once
// Threads with calls handed to the main thread, as the class library has them. The main thread
// runs pending calls from its loop (CheckSynchronize); a worker either waits for its call to run
// (Synchronize) or leaves it queued (Queue).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TThread {
public:
    using Method = std::function<void()>;

    explicit TThread(bool createSuspended);
    // A thread that is still running is asked to stop and waited for.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts a thread created suspended; does nothing for one already started.
    void Start();
    // Asks the thread to stop; Execute decides when to look.
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    bool Finished() const { return finished_; }
    // Waits until Execute has returned. On the main thread, pending calls keep running meanwhile,
    // so a worker waiting in Synchronize cannot deadlock against it.
    int WaitFor();

    int ReturnValue = 0;

    // Runs `method` on the main thread and returns after it ran. An exception it raises is raised
    // again here. On the main thread itself the method runs at once.
    void Synchronize(const Method& method);
    static void Synchronize(TThread* thread, const Method& method);
    // Hands `method` to the main thread and returns at once.
    void Queue(Method method);
    static void Queue(TThread* thread, Method method);

    // The processors this process may run on (its affinity mask): at least 1.
    static unsigned ProcessorCount();
    static bool IsMainThread();

protected:
    virtual void Execute() = 0;

private:
    void run();

    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::mutex finishMutex_;
    std::condition_variable finishedChanged_;
};

// Runs the calls that threads have handed to the main thread. Waits up to `timeoutMs` for the
// first one when none is pending; a thread that ends meanwhile also ends the wait. Returns true
// when at least one call ran. Main thread only.
bool CheckSynchronize(int timeoutMs = 0);

// Called (from any thread) whenever a call is handed to the main thread, so that a window's
// message loop can wake up and call CheckSynchronize. Null to remove.
void SetWakeMainThread(std::function<void()> wake);

// A lock shared by threads, as the class library's mutex object.
class TMutex {
public:
    void Acquire() { mutex_.lock(); }
    void Release() { mutex_.unlock(); }
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};
