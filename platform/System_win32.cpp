// Win32 backend of the system interface.
#include "System.h"

#include <windows.h>

namespace sys {

namespace detail {
// Without an owner window, MB_TASKMODAL disables the calling thread's other top-level windows
// while the box is open. The flags and the answer pass through unchanged because the interface
// uses the Win32 values.
int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    return ::MessageBoxW(nullptr, text.w_str(), caption.w_str(), flags | MB_TASKMODAL);
}
} // namespace detail

void ExitProcess(unsigned code) {
    ::ExitProcess(code);
}

std::int64_t PerformanceCounter() {
    LARGE_INTEGER value;
    ::QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::int64_t PerformanceFrequency() {
    LARGE_INTEGER value;
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

int CompareTextIgnoreCase(const String& a, const String& b) {
    const int result = ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.w_str(), static_cast<int>(a.Length()),
                                        b.w_str(), static_cast<int>(b.Length()));
    // CompareStringW answers 1, 2 or 3 for less, equal or greater; subtracting CSTR_EQUAL, which
    // is 2, gives -1, 0 or 1. The order is that of the user's language, not of code points, so it
    // can differ from the headless backend's.
    return result - CSTR_EQUAL;
}

unsigned ProcessId() {
    return ::GetCurrentProcessId();
}

String ExePath() {
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                                  static_cast<DWORD>(buffer.size()));
        // A truncated path returns the full buffer size, so only a smaller length proves that the
        // path fitted. Otherwise the buffer doubles, from 260 to 520 and on, and the call is
        // repeated. A failure returns 0 and ends as an empty string.
        if (length < buffer.size()) {
            buffer.resize(length);
            return String(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

FileHandle OpenForWrite(const String& path, bool shareWrite) {
    const DWORD share = FILE_SHARE_READ | (shareWrite ? FILE_SHARE_WRITE : 0);
    // CREATE_ALWAYS empties an existing file as soon as it is opened, before anything is written.
    HANDLE handle = ::CreateFileW(path.w_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? InvalidFile : reinterpret_cast<FileHandle>(handle);
}

FileHandle OpenForRead(const String& path) {
    // Sharing deletion lets another program rename or remove the file while it is being read here.
    HANDLE handle = ::CreateFileW(path.w_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? InvalidFile : reinterpret_cast<FileHandle>(handle);
}

bool ReadBytes(FileHandle file, void* buffer, std::uint32_t count, std::uint32_t* read) {
    DWORD done = 0;
    const BOOL ok = ::ReadFile(reinterpret_cast<HANDLE>(file), buffer, count, &done, nullptr);
    *read = done;
    return ok != FALSE;
}

bool ReadBytesAt(FileHandle file, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* read) {
    // For a handle opened without overlapped mode, this structure only supplies the position,
    // split in two halves: offset 0x100000010 becomes Offset 0x10 and OffsetHigh 1. The read still
    // blocks until it is done.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const BOOL ok = ::ReadFile(reinterpret_cast<HANDLE>(file), buffer, count, &done, &at);
    *read = done;
    // With an explicit position, reading at or past the end fails with ERROR_HANDLE_EOF. It is
    // turned into success with zero bytes, as the headless backend reports it.
    return ok != FALSE || ::GetLastError() == ERROR_HANDLE_EOF;
}

bool WriteBytes(FileHandle file, const void* buffer, std::uint32_t count, std::uint32_t* written) {
    DWORD done = 0;
    const BOOL ok = ::WriteFile(reinterpret_cast<HANDLE>(file), buffer, count, &done, nullptr);
    *written = done;
    return ok != FALSE;
}

void CloseFileHandle(FileHandle file) {
    // InvalidFile has the same value as INVALID_HANDLE_VALUE, so the result of a failed open may
    // be passed here without effect.
    if (file != InvalidFile) ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool CanWrite(const String& path) {
    // OPEN_EXISTING neither creates nor empties the file. The open fails with a sharing violation
    // if another program holds it without sharing writes, and that makes the answer false.
    HANDLE handle = ::CreateFileW(path.w_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A missing folder counts as writable too, as nothing holds a file that is not there.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    ::CloseHandle(handle);
    return true;
}

bool MoveFileOver(const String& from, const String& to) {
    // MoveFileEx rather than ReplaceFile: ReplaceFile needs the target to exist (a fresh install
    // has none), takes over the old file's attributes and rights, and has failures that leave the
    // target under its backup name. One move, written through, is one journaled change of NTFS.
    return ::MoveFileExW(from.w_str(), to.w_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool FlushFile(FileHandle file) {
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(file)) != FALSE;
}

bool FlushFileSystem(const String&) {
    // Only a whole volume can be flushed at once, which takes an administrator and every
    // program's writes: each file is flushed instead.
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

bool FlushFolder(const String& folder) {
    const String path = folder.IsEmpty() ? String(u".") : folder;
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, and FlushFileBuffers needs
    // write access, hence GENERIC_WRITE on a folder.
    HANDLE handle = ::CreateFileW(path.w_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const BOOL flushed = ::FlushFileBuffers(handle);
    // Kept across CloseHandle, which may set an error of its own, so that LastErrorCode tells why
    // the flush failed.
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    ::SetLastError(error);
    return flushed != FALSE;
}

void StartWriteBack(FileHandle) {}

bool RemoveFile(const String& path) {
    return ::DeleteFileW(path.w_str()) != FALSE;
}

std::int64_t FileSize(FileHandle file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size) ? size.QuadPart : -1;
}

std::optional<std::uint64_t> FileLength(const String& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The attributes are read without opening the file, so one that another program holds
    // exclusively can normally still be measured. A folder counts as no file.
    if (!::GetFileAttributesExW(path.w_str(), GetFileExInfoStandard, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // The high half is widened before the shift, which would otherwise push it out of 32 bits:
    // high 1 and low 5 give 4,294,967,301.
    return static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

std::optional<std::uint64_t> FreeDiskSpace(const String& folder) {
    ULARGE_INTEGER available{};
    const String path = folder.IsEmpty() ? String(u".") : folder;
    // The first output is what the calling user may use, so disk quotas are taken into account;
    // the totals for the whole disk are not asked for.
    if (!::GetDiskFreeSpaceExW(path.w_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

String VolumeName(const String& folder) {
    const String path = folder.IsEmpty() ? String(u".") : folder;
    std::u16string full(32768, u'\0');
    const DWORD length = ::GetFullPathNameW(path.w_str(), static_cast<DWORD>(full.size()), reinterpret_cast<wchar_t*>(full.data()), nullptr);
    // Zero is a failure, and a length not below the buffer size is the size that would be needed.
    // In both cases the path is returned as it was given.
    if (length == 0 || length >= full.size()) return path;
    full.resize(length);
    std::u16string volume(full.size() + 1, u'\0');
    if (!::GetVolumePathNameW(reinterpret_cast<const wchar_t*>(full.c_str()), reinterpret_cast<wchar_t*>(volume.data()),
                              static_cast<DWORD>(volume.size())))
        return String(std::move(full));
    // The call fills the buffer up to a terminator and returns no length, so the string is cut
    // there before its last character is looked at.
    volume.resize(std::char_traits<char16_t>::length(volume.c_str()));
    // "C:\" is told as "C:"; a share or a mounted folder keeps its path.
    if (volume.size() > 1 && volume.back() == u'\\') volume.pop_back();
    return String(std::move(volume));
}

FileFault ClassifyFileError(unsigned code) {
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which mingw's headers lack
        return FileFault::DiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return FileFault::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // Windows refuses to truncate or change a file in certain ways while a program has it mapped
    // into memory, so that is told as a file in use.
    case ERROR_USER_MAPPED_FILE:
        return FileFault::InUse;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return FileFault::PathTooLong;
    default:
        return FileFault::Other;
    }
}

bool PathTooLongForSystem(const String& path) {
    // MAX_PATH, 260, includes the terminator: 259 characters pass and 260 do not. The text as
    // given is checked first, so a long path counts as too long even if resolving its ".." parts
    // would shorten it.
    if (path.Length() >= MAX_PATH) return true;
    std::u16string full(32768, u'\0');
    const DWORD length = ::GetFullPathNameW(path.w_str(), static_cast<DWORD>(full.size()), reinterpret_cast<wchar_t*>(full.data()), nullptr);
    // A short relative path can still be too long once the current folder is put in front. If the
    // buffer were too small, the size returned would exceed MAX_PATH as well, so one test covers
    // both; a failure returns 0 and answers false.
    return length >= MAX_PATH;
}

bool MakeDirectory(const String& path) {
    // Creates only the last folder of the path; it fails if the parent is missing or the folder
    // already exists.
    return ::CreateDirectoryW(path.w_str(), nullptr) != FALSE;
}

unsigned LastErrorCode() {
    // The code is kept per thread and later API calls may replace it, so it has to be fetched on
    // the thread that failed, before anything else is called.
    return ::GetLastError();
}

} // namespace sys
