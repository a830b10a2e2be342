/*
 * Turns the update list into planned sizes, reduces them to one worst-case figure and compares it
 * with the free space of the application's folder. A shortfall is noted as the run's failure
 * before the player is told.
 */
#include "DiskSpace.h"

#include "CommitGroup.h"
#include "Controls.h"
#include "DownloaderThread.h"
#include "LocalFailure.h"
#include "System.h"

#include <algorithm>

namespace {

// A file takes whole blocks of the disk.
constexpr std::uint64_t kBlockBytes = 4096;

// Rounds up to whole blocks: 1 becomes 4096, 4096 stays, 0 stays 0.
std::uint64_t inBlocks(std::uint64_t bytes) {
    return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

} // namespace

std::uint64_t spaceNeeded(const std::vector<PlannedFile>& files) {
    std::uint64_t growth = 0, largestTwice = 0, smallTwice = 0;
    for (const PlannedFile& file : files) {
        const std::uint64_t newBytes = inBlocks(file.newBytes), oldBytes = inBlocks(file.oldBytes);
        // A file that shrinks adds nothing, and its saving is not set against the growth of
        // others.
        if (newBytes > oldBytes) growth += newBytes - oldBytes;
        // From 4096 to 12288 bytes, growth is 8192 and this 4096: together the whole new copy.
        const std::uint64_t twice = std::min(newBytes, oldBytes);
        if (file.large) largestTwice = std::max(largestTwice, twice);
        else smallTwice += twice;
    }
    return growth + std::max(largestTwice, std::min<std::uint64_t>(smallTwice, CommitGroup::kMostBytes));
}

bool enoughSpaceForUpdate(TDownloaderThread* thread, const TransferList& files) {
    std::vector<PlannedFile> planned;
    planned.reserve(files.size());
    for (const File& entry : files) {
        // Skips the end entry, whose path is empty.
        if (entry.path.IsEmpty() || entry.size == 0) continue;
        // A list without lengths gives the streams' sizes only: the least the files can take.
        const auto listed = entry.length.value_or(entry.size);
        planned.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(listed, 0)), sys::FileLength(entry.path).value_or(0),
                           entry.size > singleFileLimit});
    }
    const std::optional<std::uint64_t> free = sys::FreeDiskSpace(sys::AppFolder());
    const std::uint64_t needed = spaceNeeded(planned);
    // Free space that cannot be read does not stop the update.
    if (!free || *free >= needed) return true;
    const String message = notEnoughSpaceText(needed, *free);
    thread->noteFailure(RunOutcome::Failed, message);
    thread->localFailure = true;
    sys::MsgBox(message, u"Unable to download...", sys::IconError);
    thread->setStatusText(kTextCouldNotUpdate);
    thread->handOver();
    return false;
}
