#pragma once
// Content-defined chunks: a file is cut where a rolling hash of its last bytes (FastCDC's gear
// hash) meets a condition, so a change moves only the cuts near it and the chunks before and
// after it stay the same. publish cuts a large file this way and gives every chunk a bzip2 block
// of its own; the launcher cuts its old copy the same way to find the chunks it already holds.
// The parameters are part of the format: the chunk index names them, and a launcher uses an index
// only when they are its own.
#include <array>
#include <cstddef>
#include <cstdint>

namespace chunks {

// Sizes of a chunk. The largest, even with every byte a run that bzip2's first stage lengthens by a
// quarter, fits one block of 900,000 bytes.
constexpr std::uint32_t kMinSize = 32 * 1024;
constexpr std::uint32_t kAverageSize = 128 * 1024;
constexpr std::uint32_t kMaxSize = 512 * 1024;
// The version of the gear table below; another table would cut elsewhere.
constexpr std::uint32_t kGearVersion = 1;

// The 256 random values the hash adds, one per byte value (from SplitMix64, a fixed seed).
const std::array<std::uint64_t, 256>& GearTable();

// Cuts a stream of bytes into chunks as they come.
class Chunker {
public:
    // How many of the `size` bytes belong to the current chunk. `cut` says whether the chunk ends
    // after them; otherwise all were taken and the chunk goes on with the next bytes.
    std::size_t Next(const std::uint8_t* data, std::size_t size, bool& cut);
    // Bytes taken into the current chunk so far.
    std::uint32_t Pending() const { return length_; }

private:
    std::uint64_t hash_ = 0;
    std::uint32_t length_ = 0;
};

} // namespace chunks
