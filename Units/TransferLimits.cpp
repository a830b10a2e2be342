#include "TransferLimits.h"

#include <algorithm>

std::optional<StallLimit> StallLimit::FromSeconds(std::uint64_t seconds) {
    if (seconds < 1 || seconds > MaxSeconds) return std::nullopt;
    return StallLimit(static_cast<std::uint32_t>(seconds));
}

std::optional<StallLimit> StallLimit::Parse(const String& text) {
    if (text.IsEmpty()) return std::nullopt;
    std::uint64_t seconds = 0;
    for (const char16_t unit : text.view()) {
        if (unit < u'0' || unit > u'9') return std::nullopt;
        seconds = seconds * 10 + static_cast<std::uint64_t>(unit - u'0');
        // Past the bound already: no need to read on (nor to overflow).
        if (seconds > MaxSeconds) return std::nullopt;
    }
    return FromSeconds(seconds);
}

std::chrono::milliseconds pauseAfterTry(int attempt, StallLimit limit) {
    const std::int64_t unit = std::min<std::int64_t>(1000, std::int64_t{limit.Seconds()} * 1000 / StallLimit::DefaultSeconds);
    return std::chrono::milliseconds(std::int64_t{attempt} * unit);
}
