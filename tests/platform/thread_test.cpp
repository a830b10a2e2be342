/*
 * Checks how worker threads hand calls to the main thread, and how they start, stop and are
 * destroyed. Synchronize returns after its call has run, Queue returns at once, and the calls run
 * when the main thread is in CheckSynchronize or waits in WaitFor. Tests that must hold calls back
 * therefore spin on a flag with yield, which runs none. The last concern is the processor count,
 * tested by narrowing the affinity for a moment.
 */
#include "Exception.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// A worker whose body is given by the test.
class LambdaThread : public TThread {
public:
    // The thread does not run until Start, so body_ is in place before Execute can call it,
    // although the base is constructed first.
    explicit LambdaThread(std::function<void(LambdaThread&)> body) : TThread(true), body_(std::move(body)) {}
    // Waiting has to happen here: once this destructor is over, body_ is destroyed, and a thread
    // still in Execute would be using it.
    ~LambdaThread() override { WaitFor(); }
    using TThread::Terminated;

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(LambdaThread&)> body_;
};

} // namespace

TEST(Thread, SynchronizeAndQueueFromSeveralThreadsKeepEachThreadsOrder) {
    constexpr int kWorkers = 4;
    constexpr int kCalls = 200;
    std::vector<std::pair<int, int>> seen;  // touched on the main thread only
    std::atomic<int> lateSynchronize{0};

    std::vector<std::unique_ptr<LambdaThread>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // w is captured by value because the loop changes it; the shared results are captured by
        // reference and outlive the workers' run.
        workers.push_back(std::make_unique<LambdaThread>([&, w](LambdaThread& self) {
            for (int i = 0; i < kCalls; ++i) {
                // Queued and synchronized calls alternate, so a Synchronize that overtook the
                // Queue before it would show up as a wrong order.
                if (i % 2 == 0) {
                    self.Queue([&seen, w, i] { seen.emplace_back(w, i); });
                } else {
                    bool ran = false;
                    self.Synchronize([&] { seen.emplace_back(w, i); ran = true; });
                    if (!ran) ++lateSynchronize;
                }
            }
        }));
    }
    for (auto& worker : workers) worker->Start();
    for (auto& worker : workers) worker->WaitFor();  // pumps calls meanwhile: no deadlock
    while (CheckSynchronize()) {}

    EXPECT_EQ(lateSynchronize, 0) << "Synchronize returned before its call ran";
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWorkers * kCalls));
    // next[w] is the index expected from worker w, whose calls may be mixed with those of others.
    // After a mismatch it continues from what was seen: 0, 2, 3 reports the 2 once and accepts the
    // 3.
    std::vector<int> next(kWorkers, 0);
    for (const auto& [w, i] : seen) {
        EXPECT_EQ(i, next[w]) << "worker " << w << " out of order";
        next[w] = i + 1;
    }
}

TEST(Thread, QueueReturnsWithoutWaitingForTheMainThread) {
    std::atomic<bool> queued{false};
    bool ran = false;
    LambdaThread worker([&](LambdaThread& self) {
        self.Queue([&] { ran = true; });
        // Set only after Queue has returned. If Queue waited for the main thread, which is
        // spinning below, the test would hang here.
        queued = true;
    });
    worker.Start();
    while (!queued) std::this_thread::yield();  // the main thread runs no call meanwhile
    EXPECT_FALSE(ran);
    worker.WaitFor();
    while (CheckSynchronize()) {}
    EXPECT_TRUE(ran);
}

TEST(Thread, SynchronizeRaisesTheCallsErrorInTheWorker) {
    String caught;
    LambdaThread worker([&](LambdaThread& self) {
        try {
            // The call throws on the main thread, yet the error must arrive in the worker's own
            // catch.
            self.Synchronize([] { throw Exception(u"No such image!"); });
        } catch (const Exception& e) {
            caught = e.Message;
        }
    });
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(caught, u"No such image!");
}

TEST(Thread, DestroyingARunningThreadAsksItToStopAndWaits) {
    std::atomic<bool> started{false};
    std::atomic<bool> sawTerminate{false};
    {
        LambdaThread worker([&](LambdaThread& self) {
            started = true;
            while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawTerminate = true;
        });
        worker.Start();
        while (!started) std::this_thread::yield();
        // The body loops until Terminated is true and the destructor waits for the body, so the
        // request has to come before the block ends.
        worker.Terminate();
    }
    EXPECT_TRUE(sawTerminate);
}

TEST(Thread, SynchronizeOnTheMainThreadRunsAtOnce) {
    int calls = 0;
    // No CheckSynchronize follows, so the call must have run inside Synchronize itself.
    TThread::Synchronize(nullptr, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(TThread::IsMainThread());
}

// Threads "one per processor" are for the processors the process may run on, not for every one
// of the machine.
TEST(Thread, ProcessorCountIsOfTheProcessorsTheProcessMayRunOn) {
    const unsigned all = TThread::ProcessorCount();
    ASSERT_GE(all, 1u);
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    // Keeps only the lowest set bit: for 1100 the negated value ends in 0100, and the AND leaves
    // 0100.
    const DWORD_PTR one = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), one));
    const unsigned restricted = TThread::ProcessorCount();
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
#else
    cpu_set_t allowed, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&one);
    // Picks the first processor that is allowed, since processor 0 need not be.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned restricted = TThread::ProcessorCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
#endif
    EXPECT_EQ(restricted, 1u);
    // The full count returns once the affinity is restored, so the restricted value must not
    // stick.
    EXPECT_EQ(TThread::ProcessorCount(), all);
}

TEST(Thread, CheckSynchronizeWakesUpForACallThatArrivesWhileItWaits) {
    std::atomic<bool> done{false};
    LambdaThread worker([&](LambdaThread& self) {
        // The pause gives the main thread time to be waiting in CheckSynchronize before the call
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        self.Synchronize([&] { done = true; });
    });
    worker.Start();
    while (!done) CheckSynchronize(1000);
    worker.WaitFor();
    EXPECT_TRUE(done);
}

TEST(Thread, QueuedCallsOfADestroyedThreadNeverRun) {
    bool ran = false;
    {
        // The main thread polls Finished instead of calling WaitFor at this point, because WaitFor
        // runs waiting calls and could run the very one that must be dropped.
        LambdaThread worker([&](LambdaThread& self) { self.Queue([&] { ran = true; }); });
        worker.Start();
        while (!worker.Finished()) std::this_thread::yield();  // the main thread runs no call meanwhile
    }
    while (CheckSynchronize()) {}
    EXPECT_FALSE(ran) << "a queued call outlived its thread";
}
