#include "Chunker.h"

namespace chunks {

namespace {

// Normalised chunking: a cut is harder to meet before the average size and easier after it, which
// keeps most chunks near the average. The hash's top bits depend on its last 64 bytes.
constexpr std::uint64_t topBits(unsigned count) {
    return ~0ull << (64 - count);
}
constexpr std::uint64_t kMaskBefore = topBits(18);  // one cut in 256 KiB of positions
constexpr std::uint64_t kMaskAfter = topBits(14);   // one cut in 16 KiB

} // namespace

const std::array<std::uint64_t, 256>& GearTable() {
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> values{};
        std::uint64_t state = 0x56454C4B4152494Full;  // "VELKARIO"
        for (std::uint64_t& value : values) {
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            value = z ^ (z >> 31);
        }
        return values;
    }();
    return table;
}

std::size_t Chunker::Next(const std::uint8_t* data, std::size_t size, bool& cut) {
    const std::array<std::uint64_t, 256>& gear = GearTable();
    for (std::size_t n = 0; n < size; ++n) {
        const std::uint32_t at = length_++;
        // The first bytes of a chunk are never hashed: no cut can fall there.
        if (at >= kMinSize) {
            hash_ = (hash_ << 1) + gear[data[n]];
            if ((hash_ & (at < kAverageSize ? kMaskBefore : kMaskAfter)) == 0 || length_ == kMaxSize) {
                hash_ = 0;
                length_ = 0;
                cut = true;
                return n + 1;
            }
        }
    }
    cut = false;
    return size;
}

} // namespace chunks
