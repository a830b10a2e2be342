// Headless Linux backend of the system interface: no windows; message boxes are printed to stderr.
#include "System.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <string>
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

} // namespace sys
