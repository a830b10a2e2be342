#pragma once
// The parallel check: one checker per processor takes entries one at a time from a shared index.
#include "DownloaderThread.h"
#include "ExistingFiles.h"

#include <atomic>

class TCheckerThread : public TThread {
public:
    TCheckerThread(bool createSuspended, double storedTimestamp, int useTimestamps, TransferList* files,
                   int* nextIndex, TMutex* mutex, TALProgressBar* total_progress);
    // Main thread: shows the index last taken on the total bar (the taskbar does not follow).
    void showCheckProgress();

protected:
    void Execute() override;

private:
    // Whether `entry` is current: its size is then 0.
    void check(File& entry);

    int useTimestamps;
    double storedTimestamp;
    TransferList* files;
    int* nextIndex;
    TMutex* mutex;
    TALProgressBar* total_progress;
    ExistingFiles existing;
    std::atomic<std::int64_t> progress{0};
};
