/*
 * Makes stall limits from numbers or text through one range check, which yields nothing outside 1
 * to MaxSeconds, and scales the pause between attempts to the limit.
 */
#include "TransferLimits.h"

#include "file_utils.h"

#include <algorithm>

std::optional<StallLimit> StallLimit::FromSeconds(std::uint64_t seconds) {
    if (seconds < 1 || seconds > MaxSeconds) return std::nullopt;
    return StallLimit(static_cast<std::uint32_t>(seconds));
}

std::optional<StallLimit> StallLimit::Parse(const String& text) {
    const std::optional<std::uint64_t> seconds = parseDecimalCount(text);
    if (!seconds) return std::nullopt;
    return FromSeconds(*seconds);
}

std::chrono::milliseconds pauseAfterTry(int attempt, StallLimit limit) {
    // From 30 seconds up the unit is 1000 ms; at 10 it is 333, so 666 ms follow try 2.
    const std::int64_t unit = std::min<std::int64_t>(1000, std::int64_t{limit.Seconds()} * 1000 / StallLimit::DefaultSeconds);
    return std::chrono::milliseconds(std::int64_t{attempt} * unit);
}
