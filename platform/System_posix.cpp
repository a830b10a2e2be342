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
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace detail {
int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    std::fprintf(stderr, "[%s] %s\n", caption.ToUtf8().c_str(), text.ToUtf8().c_str());
    std::fflush(stderr);
    return (flags & 0xF) == ButtonsYesNo ? AnswerYes : AnswerOk;
}
} // namespace detail

void ExitProcess(unsigned code) {
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(code));
}

std::int64_t PerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t PerformanceFrequency() {
    return 1'000'000'000;
}

namespace {

std::u32string foldCase(const String& text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const std::u16string& units = text.u16();
    std::u32string folded;
    folded.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        folded += utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8))
                       : static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
    }
    return folded;
}

} // namespace

int CompareTextIgnoreCase(const String& a, const String& b) {
    const int order = foldCase(a).compare(foldCase(b));
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

unsigned ProcessId() {
    return static_cast<unsigned>(getpid());
}

String ExePath() {
    std::string buffer(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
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

FileHandle OpenForWrite(const String& path, bool) {
    const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? InvalidFile : fd;
}

FileHandle OpenForRead(const String& path) {
    const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? InvalidFile : fd;
}

bool ReadBytes(FileHandle file, void* buffer, std::uint32_t count, std::uint32_t* read) {
    ssize_t done;
    do done = ::read(static_cast<int>(file), buffer, count);
    while (done < 0 && errno == EINTR);
    *read = done < 0 ? 0 : static_cast<std::uint32_t>(done);
    return done >= 0;
}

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

bool MakeDirectory(const String& path) {
    return ::mkdir(NativePath(path).c_str(), 0755) == 0;
}

bool StartHidden(const String&) {
    return false;
}

unsigned LastErrorCode() {
    return static_cast<unsigned>(errno);
}

} // namespace sys
