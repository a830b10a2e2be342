#pragma once
// How long a transfer may wait for the server, and how often an attempt that was cut or stalled
// is taken up again. A large file on a slow line may take hours while bytes flow: there is no
// limit on a transfer's total time, only on its silences.
#include "String.h"

#include <chrono>
#include <cstdint>
#include <optional>

// The longest a transfer may go without a byte (or a connection may take to be made) before its
// attempt ends as a cut connection does. A checked value: it only holds seconds from 1 to
// MaxSeconds, whatever it was read from.
class StallLimit {
public:
    // Long enough for a slow player's line and a busy server; short enough that a player notices.
    static constexpr std::uint32_t DefaultSeconds = 30;
    static constexpr std::uint32_t MaxSeconds = 3600;

    StallLimit() = default;
    // Nothing outside 1 to MaxSeconds.
    static std::optional<StallLimit> FromSeconds(std::uint64_t seconds);
    // A limit written out as the runner and Pack-Smith take it: decimal digits only, no sign, no
    // blanks. Nothing for any other text, the empty one included.
    static std::optional<StallLimit> Parse(const String& text);

    std::uint32_t Seconds() const { return seconds_; }
    std::chrono::seconds Duration() const { return std::chrono::seconds(seconds_); }
    bool operator==(const StallLimit&) const = default;

private:
    explicit StallLimit(std::uint32_t seconds) : seconds_(seconds) {}
    std::uint32_t seconds_ = DefaultSeconds;
};

// Requests for the same bytes, the first included, when the connection is cut or stalls.
constexpr int kTransferTries = 3;

// The pause before try `attempt` + 1: `attempt` seconds at the default limit, shorter in the same
// proportion under a shorter one (a server that falls silent sooner is asked again sooner), never
// longer.
std::chrono::milliseconds pauseAfterTry(int attempt, StallLimit limit);
