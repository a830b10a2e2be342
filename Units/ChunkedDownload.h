#pragma once
// A large file whose list entry names a chunk index, brought up to date from what the player
// holds already: the chunks of the installed copy, and of what an earlier attempt wrote, are
// copied; the others are fetched by ranges of the same .bz2 and decoded on every processor. The
// new file is written beside its target and replaces it only once its whole digest matches.
#include "DownloaderThread.h"

enum class ChunkedOutcome {
    Installed,  // the file is in place and `current` has moved on to the next entry
    WholeFile,  // this way cannot serve (no local copy, no usable index, no ranges): fetch it whole
    Retry,      // the connection was lost; what arrived is kept for the next attempt
    Failed,     // a failure that has been reported (the disk is full, the file is in use)
};

// What the download's total counts for a large file: its listed size at first, then what its
// attempts have fetched and what the next one will fetch, so that the amount never passes it.
struct FileTally {
    explicit FileTally(const TDownloaderThread* thread);
    // From now on the file is expected to cost what it fetched so far and `more`.
    void Expect(TDownloaderThread* thread, std::int64_t more);

    std::int64_t startReceived;
    std::int64_t counted;
};

// Brings `thread->current` up to date by its chunks. Its progress: the file bar over the new
// file (reused chunks count at once), the amount and speed over the bytes actually fetched, and
// a detail line of how much was reused and fetched.
ChunkedOutcome fetchByChunks(TDownloaderThread* thread, FileTally& tally);

// After `entry`, a large file with a chunk index, was installed whole: its index is fetched and kept
// (InstalledIndexes.h), so that its next update need not read it to find its chunks; what was kept
// for an older copy goes when the index cannot be had.
void keepIndexOf(TDownloaderThread* thread, File entry);
// Before a file is fetched whole: an earlier attempt's file waits under its resume name, and the
// staging name is free for the new attempt.
void keepEarlierAttempt(const String& path);
