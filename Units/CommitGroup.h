#pragma once
// Proven small files put in place together. Flushing thousands of files one by one costs seconds
// on a real disk; a group flushes its files' bytes at once (one call for the whole file system
// where the system has one, else each file on a few threads), then moves each over its target,
// then flushes each of their folders once. Until Settle a target is the old file, after it the
// new one for good: a kill or a power cut finds no other.
#include "String.h"
#include "System.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

class CommitGroup {
public:
    // The most bytes that wait in a group before it settles.
    static constexpr std::int64_t kMostBytes = 256 * 1048576;

    CommitGroup() = default;
    ~CommitGroup();  // what was never settled is removed: no staging name is left behind
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    // Takes over a proven file written at `staging` through `handle`, to be moved over `target`.
    void Add(sys::FileHandle handle, const String& staging, const String& target, std::int64_t size);
    // Whether enough waits that it should settle now: open handles and unflushed bytes stay
    // bounded, and so does the time its first file has waited (what a kill or the close button
    // would lose of a slow download).
    bool Full() const;
    bool Empty() const { return pending_.empty(); }

    struct Failure {
        String target;
        unsigned error = 0;
    };
    // Flushes every file, moves each over its target, flushes their folders. A file that could not
    // be flushed or moved is removed and its target stays as it was; the first such failure is
    // returned. The group is empty afterwards.
    std::optional<Failure> Settle();
    // Removes every file waiting; no target changes.
    void Drop();

private:
    struct Pending {
        sys::FileHandle handle;  // closed at once where the file system is flushed as a whole
        String staging, target;
    };
    std::vector<Pending> pending_;
    std::int64_t bytes_ = 0;
    std::size_t openHandles_ = 0;
    std::chrono::steady_clock::time_point firstAdded_;
    // Where the file system is flushed as a whole: a flush started early, on a thread of its own,
    // once enough has been written, so that the disk writes while the next files arrive and the
    // flush of Settle finds little left. It proves nothing itself: Settle flushes again.
    std::thread earlyFlush_;
    std::atomic<bool> earlyFlushOver_{false};
    std::int64_t bytesSinceEarlyFlush_ = 0;
    void startEarlyFlush(const String& folder);
    void endEarlyFlush();
};
