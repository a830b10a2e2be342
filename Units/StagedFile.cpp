#include "StagedFile.h"

#include "CommitGroup.h"

namespace {

// A large file's pages are sent to the disk while it arrives, so that its flush does not wait
// for all of them at the end.
constexpr std::int64_t kWriteBackBytes = 16 * 1048576;

} // namespace

String StagedFile::StagingName(const String& target) {
    return target + u".new";
}

String StagedFile::ResumeName(const String& target) {
    return StagingName(StagingName(target));
}

String StagedFile::NextCopyName(const String& target) {
    // The process id alone may come round again once this process has ended; with the moment it
    // was first asked, no other run gets the same name.
    static const String tag = IntToStr(sys::ProcessId()) + u"-" + IntToStr(sys::PerformanceCounter());
    return target + u"." + tag + u".new";
}

String StagedFile::FolderOf(const String& path) {
    const std::size_t slash = path.view().find_last_of(u"\\/");
    return slash == String::npos ? String() : path.SubString(0, slash + 1);
}

bool StagedFile::WriteWhole(const String& path, std::string_view bytes, unsigned* error) {
    StagedFile file;
    if (!file.Open(path, false, error)) return false;
    std::uint32_t written = 0;
    if (!file.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written)) {
        *error = sys::LastErrorCode();
        return false;  // discarded as it goes
    }
    return file.Commit(error);
}

StagedFile::~StagedFile() {
    Discard();
}

bool StagedFile::Open(const String& target, bool keepBeside, unsigned* error) {
    Discard();
    // Asked first: a file the game holds fails now, before anything is downloaded for it.
    if (!keepBeside && !sys::CanWrite(target)) {
        *error = sys::LastErrorCode();
        return false;
    }
    const String staging = keepBeside ? NextCopyName(target) : StagingName(target);
    handle_ = sys::OpenForWrite(staging, false);
    if (handle_ == sys::InvalidFile) {
        *error = sys::LastErrorCode();
        return false;
    }
    target_ = target;
    staging_ = staging;
    keepBeside_ = keepBeside;
    size_ = 0;
    sinceWriteBack_ = 0;
    return true;
}

bool StagedFile::Write(const void* data, std::uint32_t count, std::uint32_t* written) {
    *written = 0;
    const bool ok = sys::WriteBytes(handle_, data, count, written) && *written == count;
    size_ += *written;
    sinceWriteBack_ += *written;
    if (sinceWriteBack_ >= kWriteBackBytes) {
        sys::StartWriteBack(handle_);
        sinceWriteBack_ = 0;
    }
    return ok;
}

bool StagedFile::Commit(unsigned* error) {
    if (proveOnly_) {
        Discard();
        return true;
    }
    const bool flushed = sys::FlushFile(handle_);
    const unsigned flushError = sys::LastErrorCode();
    sys::CloseFileHandle(handle_);
    handle_ = sys::InvalidFile;
    if (!flushed) {
        *error = flushError;
        sys::RemoveFile(staging_);
        return false;
    }
    if (keepBeside_) return true;
    if (!sys::MoveFileOver(staging_, target_)) {
        *error = sys::LastErrorCode();
        sys::RemoveFile(staging_);
        return false;
    }
    sys::FlushFolder(FolderOf(target_));
    return true;
}

bool StagedFile::CommitWith(CommitGroup& group, unsigned* error) {
    if (proveOnly_ || keepBeside_) return Commit(error);
    group.Add(handle_, staging_, target_, size_);
    handle_ = sys::InvalidFile;
    return true;
}

void StagedFile::Keep() {
    // Kept to be read again: what it holds is on the disk before any move takes it up.
    if (handle_ != sys::InvalidFile) sys::FlushFile(handle_);
    sys::CloseFileHandle(handle_);
    handle_ = sys::InvalidFile;
}

void StagedFile::Discard() {
    if (handle_ == sys::InvalidFile) return;
    sys::CloseFileHandle(handle_);
    handle_ = sys::InvalidFile;
    sys::RemoveFile(staging_);
}
