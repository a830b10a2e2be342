#include "StagedFile.h"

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
    return true;
}

bool StagedFile::Write(const void* data, std::uint32_t count, std::uint32_t* written) {
    *written = 0;
    const bool ok = sys::WriteBytes(handle_, data, count, written) && *written == count;
    size_ += *written;
    return ok;
}

bool StagedFile::Commit(unsigned* error) {
    sys::CloseFileHandle(handle_);
    handle_ = sys::InvalidFile;
    if (proveOnly_) {
        sys::RemoveFile(staging_);
        return true;
    }
    if (keepBeside_ || sys::MoveFileOver(staging_, target_)) return true;
    *error = sys::LastErrorCode();
    sys::RemoveFile(staging_);
    return false;
}

void StagedFile::Keep() {
    sys::CloseFileHandle(handle_);
    handle_ = sys::InvalidFile;
}

void StagedFile::Discard() {
    if (handle_ == sys::InvalidFile) return;
    sys::CloseFileHandle(handle_);
    handle_ = sys::InvalidFile;
    sys::RemoveFile(staging_);
}
