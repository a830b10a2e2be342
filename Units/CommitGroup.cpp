#include "CommitGroup.h"

#include "StagedFile.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace {

// Bounds of what waits: handles stay far below any limit of open files, and a kill loses little.
// Where the file system is flushed as a whole no handle stays open, and each flush waits for all
// the disk's writes: the fewer, the better.
constexpr std::size_t kMostFiles = 20000;
constexpr std::size_t kMostOpenHandles = 256;
constexpr std::chrono::seconds kLongestWait{2};
// What is written before a flush starts early.
constexpr std::int64_t kEarlyFlushBytes = 16 * 1048576;
// Flushes of single files in flight at once: a disk takes several together in one journal commit.
constexpr unsigned kFlushThreads = 8;

// Whether the system flushes a whole file system at once, so that no handle need stay open.
#ifdef _WIN32
constexpr bool kWholeFileSystemFlush = false;
#else
constexpr bool kWholeFileSystemFlush = true;
#endif

} // namespace

CommitGroup::~CommitGroup() {
    Drop();
    endEarlyFlush();
}

void CommitGroup::startEarlyFlush(const String& folder) {
    // One at a time, and never waited for here: the next starts once the last is over.
    if (earlyFlush_.joinable() && !earlyFlushOver_) return;
    endEarlyFlush();
    bytesSinceEarlyFlush_ = 0;
    earlyFlushOver_ = false;
    earlyFlush_ = std::thread([this, folder] {
        sys::FlushFileSystem(folder);
        earlyFlushOver_ = true;
    });
}

void CommitGroup::endEarlyFlush() {
    if (earlyFlush_.joinable()) earlyFlush_.join();
}

void CommitGroup::Add(sys::FileHandle handle, const String& staging, const String& target, std::int64_t size) {
    if (kWholeFileSystemFlush) {
        sys::CloseFileHandle(handle);
        handle = sys::InvalidFile;
    } else {
        ++openHandles_;
    }
    if (pending_.empty()) firstAdded_ = std::chrono::steady_clock::now();
    pending_.push_back({handle, staging, target});
    bytes_ += size;
    bytesSinceEarlyFlush_ += size;
    if (kWholeFileSystemFlush && bytesSinceEarlyFlush_ >= kEarlyFlushBytes) startEarlyFlush(StagedFile::FolderOf(target));
}

bool CommitGroup::Full() const {
    return pending_.size() >= kMostFiles || openHandles_ >= kMostOpenHandles || bytes_ >= kMostBytes ||
           (!pending_.empty() && std::chrono::steady_clock::now() - firstAdded_ >= kLongestWait);
}

std::optional<CommitGroup::Failure> CommitGroup::Settle() {
    std::optional<Failure> failure;
    endEarlyFlush();
    if (pending_.empty()) return failure;
    // The files' bytes first. Where the file system is flushed as a whole, its one call covers
    // every file; where it fails or there is none, each file is flushed, reopened when closed.
    std::vector<unsigned> flushError(pending_.size(), 0);
    if (!kWholeFileSystemFlush || !sys::FlushFileSystem(StagedFile::FolderOf(pending_.front().target))) {
        std::atomic<std::size_t> next{0};
        const auto flushSome = [&] {
            for (std::size_t i; (i = next++) < pending_.size();) {
                Pending& file = pending_[i];
                sys::FileHandle handle = file.handle;
                if (handle == sys::InvalidFile) handle = sys::OpenForRead(file.staging);
                if (handle == sys::InvalidFile || !sys::FlushFile(handle)) flushError[i] = sys::LastErrorCode();
                if (handle != file.handle) sys::CloseFileHandle(handle);
            }
        };
        const unsigned threads = std::min<unsigned>(kFlushThreads, static_cast<unsigned>(pending_.size()));
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t) workers.emplace_back(flushSome);
        flushSome();
        for (std::thread& worker : workers) worker.join();
    }
    // Then the names: each file moves over its target, and every folder that changed is flushed once.
    std::set<std::u16string> folders;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& file = pending_[i];
        sys::CloseFileHandle(file.handle);
        file.handle = sys::InvalidFile;
        unsigned error = flushError[i];
        if (error == 0 && !sys::MoveFileOver(file.staging, file.target)) error = sys::LastErrorCode();
        if (error != 0) {
            sys::RemoveFile(file.staging);
            if (!failure) failure = Failure{file.target, error};
            continue;
        }
        folders.insert(StagedFile::FolderOf(file.target).u16());
    }
    // One more flush of the whole file system covers every folder at once, where a flush per
    // folder would commit the disk's journal once for each.
    if (!kWholeFileSystemFlush || !sys::FlushFileSystem(StagedFile::FolderOf(pending_.front().target)))
        for (const std::u16string& folder : folders) sys::FlushFolder(String(folder));
    pending_.clear();
    bytes_ = 0;
    openHandles_ = 0;
    return failure;
}

void CommitGroup::Drop() {
    for (Pending& file : pending_) {
        sys::CloseFileHandle(file.handle);
        sys::RemoveFile(file.staging);
    }
    pending_.clear();
    bytes_ = 0;
    openHandles_ = 0;
}
