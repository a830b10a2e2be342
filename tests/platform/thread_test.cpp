#include "Exception.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A worker whose body is given by the test.
class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void(LambdaThread&)> body) : TThread(true), body_(std::move(body)) {}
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
        workers.push_back(std::make_unique<LambdaThread>([&, w](LambdaThread& self) {
            for (int i = 0; i < kCalls; ++i) {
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
        worker.Terminate();
    }
    EXPECT_TRUE(sawTerminate);
}

TEST(Thread, SynchronizeOnTheMainThreadRunsAtOnce) {
    int calls = 0;
    TThread::Synchronize(nullptr, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(TThread::IsMainThread());
    EXPECT_GE(TThread::ProcessorCount(), 1u);
}

TEST(Thread, CheckSynchronizeWakesUpForACallThatArrivesWhileItWaits) {
    std::atomic<bool> done{false};
    LambdaThread worker([&](LambdaThread& self) {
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
        LambdaThread worker([&](LambdaThread& self) { self.Queue([&] { ran = true; }); });
        worker.Start();
        while (!worker.Finished()) std::this_thread::yield();  // the main thread runs no call meanwhile
    }
    while (CheckSynchronize()) {}
    EXPECT_FALSE(ran) << "a queued call outlived its thread";
}
