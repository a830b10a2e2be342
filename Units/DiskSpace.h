#pragma once
// Whether an update fits on the game's disk, asked once before its first file is requested.
#include "file_utils.h"

#include <cstdint>
#include <vector>

class TDownloaderThread;

// A file the update writes: its listed length, and the length of the copy it replaces (0: none).
struct PlannedFile {
    std::uint64_t newBytes = 0;
    std::uint64_t oldBytes = 0;
    bool large = false;  // fetched by a request of its own and put in place at once
};

// The most the update adds to the disk at any moment: what the files grow by, and what stands
// twice while a new copy waits beside its old one (the largest file alone, or the small files
// that wait to be put in place together).
std::uint64_t spaceNeeded(const std::vector<PlannedFile>& files);

// Before the first request for `files` (closed by the end entry): true when they fit. Otherwise
// the player is told what is needed, what is free and where, and the run fails.
bool enoughSpaceForUpdate(TDownloaderThread* thread, const TransferList& files);
