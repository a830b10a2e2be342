// Headless Linux backend of the system interface: no windows; message boxes are printed to stderr.
#include "System.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <string>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sys {

namespace detail {
// The low four bits of the flags hold the button set and the icon sits above them, so ButtonsYesNo
// with IconQuestion, 0x24, masks to 4 and is answered AnswerYes. OK and OK/Cancel boxes are both
// answered AnswerOk, so nothing here waits for a person.
int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    std::fprintf(stderr, "[%s] %s\n", caption.ToUtf8().c_str(), text.ToUtf8().c_str());
    std::fflush(stderr);
    return (flags & 0xF) == ButtonsYesNo ? AnswerYes : AnswerOk;
}
} // namespace detail

void ExitProcess(unsigned code) {
    // _Exit skips the flushing that a normal exit does, so buffered output of every stdio stream
    // is written out first or it would be lost.
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(code));
}

// Nanoseconds of the monotonic clock, which setting the wall clock does not move: 2 s and 500 ns
// give 2,000,000,500. PerformanceFrequency must stay at the matching ticks per second, since
// callers divide by it.
std::int64_t PerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t PerformanceFrequency() {
    return 1'000'000'000;
}

namespace {

// The next code point of `units` from `i`, surrogate pairs joined, folded to lower case.
char32_t nextFolded(const std::u16string& units, std::size_t& i) {
    // Created once, on first use, and kept for the life of the process. Folding thus does not
    // depend on the locale the program has set, unless this one cannot be created; then towlower
    // with the current locale stands in.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    char32_t cp = units[i++];
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    // A high surrogate without a low one after it is kept as a single unit, so malformed text
    // still advances. For a valid pair, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // and the index moves by two.
    if (cp >= 0xD800 && cp <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i++] - 0xDC00);
    return utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8))
                : static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
}

} // namespace

int CompareTextIgnoreCase(const String& a, const String& b) {
    // Folded code point by code point, without copies: the file set sorts tens of thousands of paths.
    const std::u16string& x = a.u16();
    const std::u16string& y = b.u16();
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        char16_t ux = x[i], uy = y[j];
        if (ux < 0x80 && uy < 0x80) {  // the common case: no locale needed
            if (ux >= u'A' && ux <= u'Z') ux += 32;
            if (uy >= u'A' && uy <= u'Z') uy += 32;
            if (ux != uy) return ux < uy ? -1 : 1;
            ++i, ++j;
            continue;
        }
        // As soon as one side is not ASCII, both go through nextFolded, which moves each index by
        // one or two units. The two indexes can therefore differ from here on.
        const char32_t cx = nextFolded(x, i);
        const char32_t cy = nextFolded(y, j);
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    // One text is a prefix of the other once folded: the longer sorts after it, so "ab" comes
    // before "ABC".
    if (i < x.size()) return 1;
    if (j < y.size()) return -1;
    return 0;
}

unsigned ProcessId() {
    return static_cast<unsigned>(getpid());
}

String ExePath() {
    std::string buffer(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink writes no terminator and returns the length, which is why the buffer is cut to it
    // below. On failure the caller gets an empty path.
    if (length <= 0) return String();
    buffer.resize(static_cast<std::size_t>(length));
    return String::FromUtf8(buffer);
}

std::string NativePath(const String& path) {
    std::string utf8 = path.ToUtf8();
    for (char& c : utf8)
        if (c == '\\') c = '/';
    return utf8;
}

// The sharing argument is unnamed because POSIX opens have no share modes: others can open the
// file whatever the caller asks. O_CLOEXEC keeps the descriptor from leaking into programs started
// by this one.
FileHandle OpenForWrite(const String& path, bool) {
    const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? InvalidFile : fd;
}

FileHandle OpenForRead(const String& path) {
    const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? InvalidFile : fd;
}

// One read, repeated only when a signal interrupts it, so fewer bytes than asked for can arrive
// before the end. True with zero bytes read means the end of the file.
bool ReadBytes(FileHandle file, void* buffer, std::uint32_t count, std::uint32_t* read) {
    ssize_t done;
    do done = ::read(static_cast<int>(file), buffer, count);
    while (done < 0 && errno == EINTR);
    *read = done < 0 ? 0 : static_cast<std::uint32_t>(done);
    return done >= 0;
}

// Loops until the whole count is there, unlike ReadBytes, so a short result with true means that
// the file ended. pread leaves the descriptor's own position alone here. On an error the bytes
// already read are still reported.
bool ReadBytesAt(FileHandle file, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* read) {
    std::uint32_t total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < count) {
        const ssize_t done = ::pread(static_cast<int>(file), bytes + total, count - total, static_cast<off_t>(offset + total));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            *read = total;
            return false;
        }
        if (done == 0) break;
        total += static_cast<std::uint32_t>(done);
    }
    *read = total;
    return true;
}

// write may take only part of the data, so the rest is offered again from where it stopped. True
// means that every byte was accepted; otherwise `written` tells how many were.
bool WriteBytes(FileHandle file, const void* buffer, std::uint32_t count, std::uint32_t* written) {
    std::uint32_t total = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (total < count) {
        const ssize_t done = ::write(static_cast<int>(file), bytes + total, count - total);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        total += static_cast<std::uint32_t>(done);
    }
    *written = total;
    return total == count;
}

void CloseFileHandle(FileHandle file) {
    if (file != InvalidFile) ::close(static_cast<int>(file));
}

bool CanWrite(const String& path) {
    // Without O_CREAT and O_TRUNC the probe neither creates the file nor empties it. A missing
    // file or folder gives ENOENT and counts as writable, while a program being executed typically
    // gives ETXTBSY and does not.
    const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    return true;
}

bool MoveFileOver(const String& from, const String& to) {
    // rename replaces the target atomically but only within one file system, so the temporary file
    // has to be on the same one as its target. Durability of the new name needs FlushFolder
    // afterwards.
    return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool FlushFile(FileHandle file) {
    int result;
    do result = ::fsync(static_cast<int>(file));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

namespace {

// Runs `flush` on a descriptor of `folder` opened for reading.
template <typename Flush>
bool onFolder(const String& folder, Flush flush) {
    const std::string path = NativePath(folder.IsEmpty() ? String(u".") : folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    do result = flush(fd);
    while (result != 0 && errno == EINTR);
    // close may overwrite errno, and LastErrorCode reads it after the return, so the flush's own
    // error is put back.
    const int error = errno;
    ::close(fd);
    errno = error;
    return result == 0;
}

} // namespace

bool FlushFileSystem(const String& folder) {
    return onFolder(folder, [](int fd) { return ::syncfs(fd); });
}

bool FlushFolder(const String& folder) {
    return onFolder(folder, [](int fd) { return ::fsync(fd); });
}

void StartWriteBack(FileHandle file) {
    // Only asks the kernel to begin; a file system that does not take it loses nothing.
    ::sync_file_range(static_cast<int>(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool RemoveFile(const String& path) {
    return ::unlink(NativePath(path).c_str()) == 0;
}

std::int64_t FileSize(FileHandle file) {
    struct stat info {};
    return ::fstat(static_cast<int>(file), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

std::optional<std::uint64_t> FileLength(const String& path) {
    struct stat info {};
    // Folders and devices count as no file; a symbolic link is followed to what it points at.
    if (::stat(NativePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint64_t> FreeDiskSpace(const String& folder) {
    struct statvfs info {};
    const std::string path = NativePath(folder.IsEmpty() ? String(u".") : folder);
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail leaves out blocks reserved for the superuser, and is counted in units of f_frsize:
    // 1,000 blocks of 4,096 bytes are 4,096,000. The cast comes first so that the product is 64
    // bits wide.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

String VolumeName(const String& folder) {
    // The mount point: the highest folder above `folder` on the same device.
    char* resolved = ::realpath(NativePath(folder.IsEmpty() ? String(u".") : folder).c_str(), nullptr);
    // realpath needs the folder to exist; when it cannot be resolved, the caller's own text is
    // returned as the name.
    if (!resolved) return folder;
    std::string path(resolved);
    std::free(resolved);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return String::FromUtf8(path);
    const dev_t device = info.st_dev;
    // Climbs while the parent is on the same device. With a disk mounted at /mnt/data,
    // /mnt/data/games moves up to /mnt/data, then stops because /mnt has another device number.
    while (path != "/") {
        const std::size_t slash = path.find_last_of('/');
        const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
        struct stat above {};
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != device) break;
        path = parent;
    }
    return String::FromUtf8(path);
}

FileFault ClassifyFileError(unsigned code) {
    switch (code) {
    case ENOSPC:
    case EDQUOT:
    // A file grown past the size limit is told to the player as a full disk.
    case EFBIG:
        return FileFault::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // a folder where the file goes, which Windows denies as well
        return FileFault::AccessDenied;
    case ETXTBSY:
    case EBUSY:
        return FileFault::InUse;
    case ENAMETOOLONG:
        return FileFault::PathTooLong;
    default:
        return FileFault::Other;
    }
}

bool PathTooLongForSystem(const String& path) {
    const std::string native = NativePath(path);
    // The system's limit of 4,096 bytes includes the terminator. Lengths are in UTF-8 bytes, not
    // characters, so accented names reach the limits sooner.
    if (native.size() > 4095) return true;
    std::size_t start = 0;
    for (std::size_t slash; (slash = native.find('/', start)) != std::string::npos; start = slash + 1)
        if (slash - start > 255) return true;
    // The loop measures only names followed by a slash; this is the last one. In "a/bcd" the loop
    // checks "a", leaves start at 2, and 5 - 2 = 3 is measured here.
    return native.size() - start > 255;
}

bool MakeDirectory(const String& path) {
    // Creates one level only: the parent must exist, and an existing folder is a failure with
    // EEXIST.
    return ::mkdir(NativePath(path).c_str(), 0755) == 0;
}

unsigned LastErrorCode() {
    // errno belongs to the calling thread and later calls may change it, so read it right after
    // the failure.
    return static_cast<unsigned>(errno);
}

} // namespace sys
