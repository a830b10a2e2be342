// Deciding which listed files are current, on one checker thread per processor.
#include "FileCheck.h"

#include "ALProgressBar.h"
#include "System.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/md5.h>
#include <vector>

// MD5 through the low-level calls: one context per file, no allocation per block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool hashFile(const String& path, std::uint8_t digest[16]) {
    const sys::FileHandle handle = sys::OpenForRead(path);
    if (handle == sys::InvalidFile) {
        const unsigned code = sys::LastErrorCode();
        sys::MsgBox(path, IntToStr(code), sys::ButtonsOk);
        return false;
    }
    MD5_CTX context;
    if (MD5_Init(&context) != 1) {
        sys::CloseFileHandle(handle);
        return false;
    }
    std::vector<std::uint8_t> block(65536);
    std::uint32_t read = 0;
    // A read error ends the loop like the end of the file: the digest then differs.
    while (sys::ReadBytes(handle, block.data(), static_cast<std::uint32_t>(block.size()), &read) && read > 0) {
        if (MD5_Update(&context, block.data(), read) != 1) {
            sys::CloseFileHandle(handle);
            return false;
        }
    }
    sys::CloseFileHandle(handle);
    return MD5_Final(digest, &context) == 1;
}

#pragma GCC diagnostic pop

TCheckerThread::TCheckerThread(bool createSuspended, double storedTimestamp_, int useTimestamps_, TransferList* files_,
                               int* nextIndex_, TMutex* mutex_, TALProgressBar* total_progress_)
    : TThread(true),
      useTimestamps(useTimestamps_),
      storedTimestamp(storedTimestamp_),
      files(files_),
      nextIndex(nextIndex_),
      mutex(mutex_),
      total_progress(total_progress_) {
    if (!createSuspended) Start();
}

namespace {
// Checkers take entries in order but report out of order (a digest waits for the main thread,
// a queued report may run later): the bar only moves forward.
void advanceCheckBar(TALProgressBar* bar, int index) {
    if (index > bar->Position()) bar->SetPosition(index);
}
}  // namespace

void TCheckerThread::showCheckProgress() {
    advanceCheckBar(total_progress, progress);
}

// Entries a checker takes at once: one lock per stretch rather than per entry, which with a
// checker per processor would keep them waiting on each other.
constexpr int kEntriesPerTake = 32;
// Entries between a checker's reports to the bar: each report wakes the main thread, which on a
// list of 50,000 current entries took the processor from the checkers about 1,500 times.
constexpr int kEntriesPerReport = 1024;

void TCheckerThread::Execute() {
    int reported = -kEntriesPerReport;
    for (;;) {
        mutex->Acquire();
        const int first = *nextIndex;
        // Every checker stops at the first entry of size 0, normally the end entry. Entries from
        // the index on are no one else's yet.
        int end = first;
        while (end - first < kEntriesPerTake && (*files)[static_cast<std::size_t>(end)].size != 0) ++end;
        const bool stop = end == first;
        *nextIndex = end;
        progress = first;
        if (!stop && first - reported >= kEntriesPerReport) {
            // The call may still run while the check's owner destroys this thread: it keeps nothing of it.
            Queue([bar = total_progress, first] { advanceCheckBar(bar, first); });
            reported = first;
        }
        mutex->Release();
        if (stop) return;
        for (int i = first; i < end; ++i) check((*files)[static_cast<std::size_t>(i)]);
    }
}

void TCheckerThread::check(File& entry) {
    // A path that would leave the folder is never looked at: it counts as missing.
    if (!isSafeRelativePath(entry.path) || !existing.Exists(entry.path)) return;
    if (entry.once) {
        entry.size = 0;
        return;
    }
    if (entry.critical || useTimestamps == 0) {
        Synchronize([this] { showCheckProgress(); });
        std::uint8_t digest[16];
        if (hashFile(entry.path, digest) && std::equal(digest, digest + 16, entry.hash.begin())) entry.size = 0;
        return;
    }
    if (entry.timestamp <= storedTimestamp) entry.size = 0;
}

void checkFiles(TDownloaderThread* thread, TransferList& files, bool useTimestamps, double storedTimestamp) {
    if (thread->Terminated()) return;

    // Critical entries first, keeping their order.
    std::size_t i = 0;
    while (i < files.size() && files[i].critical) ++i;
    for (std::size_t pos = i + 1; pos < files.size(); ++pos) {
        if (files[pos].critical) {
            std::swap(files[i], files[pos]);
            ++i;
        }
    }

    thread->setStatusText(kTextChecking);
    thread->fields.SetTotalMax(static_cast<std::int64_t>(files.size())).SetTotalPos(0);
    thread->handOver();

    auto mutex = std::make_unique<TMutex>();
    int nextIndex = 0;
    files.push_back(File());

    std::vector<std::unique_ptr<TCheckerThread>> checkers;
    const unsigned count = TThread::ProcessorCount();
    for (unsigned n = 0; n < count; ++n)
        checkers.push_back(std::make_unique<TCheckerThread>(false, storedTimestamp, useTimestamps ? 1 : 0, &files,
                                                            &nextIndex, mutex.get(), thread->total_progress));
    while (!checkers.empty()) {
        checkers.back()->WaitFor();
        checkers.pop_back();
    }
    // A freed checker's queued reports are withdrawn, its report of the end entry too when the
    // main thread had not run it yet: the bar is taken to the end entry once all have ended.
    TThread::Synchronize(thread, [bar = thread->total_progress, end = static_cast<int>(files.size()) - 1] {
        advanceCheckBar(bar, end);
    });

    thread->total = 0;
    for (const File& entry : files) thread->total += entry.size;
    std::erase_if(files, [](const File& entry) { return entry.size == 0; });
    if (!files.empty()) files.push_back(File());

    thread->fields.SetStatus(String());
    thread->handOver();
}
