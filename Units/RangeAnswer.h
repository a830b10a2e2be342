#pragma once
// What the header lines of an answer to a range request say, read strictly: the status, the
// range a 206 holds, the length a 200 announces. Every range route reads them here.
#include <cstdint>
#include <optional>
#include <string_view>

// The status of a status line ("HTTP/1.1 206 Partial Content"): its three digits; nothing for a
// line that is not a status line, 0 for one without a readable status.
std::optional<int> statusOfLine(std::string_view line);

// "Content-Range: bytes FIRST-LAST/WHOLE", in any case of the name; WHOLE may be "*" (unknown).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::optional<std::uint64_t> whole;
};
// Nothing for another header, and for a Content-Range that is not exactly that form (no signs,
// no blanks inside the numbers, LAST not before FIRST, LAST inside WHOLE).
std::optional<ContentRange> contentRangeOf(std::string_view line);

// The value of a "Content-Length:" header line; nothing for another header or a value that is
// not a decimal number that fits.
std::optional<std::int64_t> contentLengthOf(std::string_view line);
