/*
 * Turns single header lines of an HTTP answer into numbers. The two header readers check the name
 * first, then walk one position, `at`, through the line with small helpers that move it by
 * reference. A header that breaks the form at any step gives no value rather than a partial one.
 * No state is kept between lines, so joining a status with the range that follows it is left to
 * the caller.
 */
#include "RangeAnswer.h"

#include "DownloaderThread.h"

#include <limits>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

void skipBlanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && isBlank(text[at])) ++at;
}

// The decimal number at `at` (moved past its digits): digits only, within `limit`.
std::optional<std::uint64_t> number(std::string_view text, std::size_t& at, std::uint64_t limit) {
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const std::optional<std::uint64_t> value = parseDecimalCount(text.substr(first, at - first));
    if (!value || *value > limit) return std::nullopt;
    return value;
}

// Only blanks and the line's end after `at`.
bool endsAt(std::string_view text, std::size_t at) {
    for (; at < text.size(); ++at)
        if (!isBlank(text[at]) && !isLineEnd(text[at])) return false;
    return true;
}

// Values within the range of int64_t can be cast to signed, and adding 1 to an inclusive last byte
// cannot wrap.
constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

} // namespace

std::optional<int> statusOfLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const std::size_t blank = line.find(' ');
    // Three characters must follow the blank: in "HTTP/2 206" it is at 6 and the size is 10, so 6
    // + 4 just fits.
    if (blank == std::string_view::npos || blank + 4 > line.size()) return 0;
    int status = 0;
    for (std::size_t i = blank + 1; i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

std::optional<ContentRange> contentRangeOf(std::string_view line) {
    constexpr std::string_view name = "content-range:";
    if (!isHeader(line, name)) return std::nullopt;
    std::size_t at = name.size();
    skipBlanks(line, at);
    if (!line.substr(at).starts_with("bytes ")) return std::nullopt;
    at += 6;
    skipBlanks(line, at);
    ContentRange range;
    const std::optional<std::uint64_t> first = number(line, at, kLargest);
    // The size is checked before the index, as the digits may run to the end of the line.
    if (!first || at >= line.size() || line[at] != '-') return std::nullopt;
    ++at;
    const std::optional<std::uint64_t> last = number(line, at, kLargest);
    if (!last || *last < *first || at >= line.size() || line[at] != '/') return std::nullopt;
    ++at;
    range.first = *first;
    range.last = *last;
    if (at < line.size() && line[at] == '*') {
        ++at;
    } else {
        range.whole = number(line, at, kLargest);
        // LAST is inclusive, so the whole must be larger: 0-99/100 passes, 0-99/99 does not.
        if (!range.whole || *range.whole <= *last) return std::nullopt;
    }
    // Further text refuses the line; the CR LF that a header line may still carry does not.
    if (!endsAt(line, at)) return std::nullopt;
    return range;
}

std::optional<std::int64_t> contentLengthOf(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (!isHeader(line, name)) return std::nullopt;
    std::size_t at = name.size();
    skipBlanks(line, at);
    const std::optional<std::uint64_t> length = number(line, at, kLargest);
    if (!length || !endsAt(line, at)) return std::nullopt;
    return static_cast<std::int64_t>(*length);
}
