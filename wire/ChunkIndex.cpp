/*
 * Turns a chunk index into bytes and back, and works out where blocks lie in the stream.
 * WriteIndex and ReadIndex must go through the fields in the same order, since nothing in the
 * bytes names them. WriteIndex checks nothing; ReadIndex rejects whatever doesn't add up, so later
 * arithmetic on its result can rely on the lengths. Block positions aren't stored but follow from
 * summing the bit lengths before them.
 */
#include "ChunkIndex.h"

#include "Bzip2Blocks.h"
#include "Chunker.h"

namespace chunks {

namespace {

constexpr std::string_view kMagic = "VKCI";
constexpr std::uint16_t kVersion = 1;
// 48 bytes of header and 40 per chunk; both must change along with the fields written and read
// below.
constexpr std::size_t kHeaderSize = 4 + 2 + 2 + 5 * 4 + 2 * 8 + 4;
constexpr std::size_t kChunkSize = 4 + 4 + 32;

void put(std::string& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Does no bounds checks: ReadIndex compares sizes before it reads the header and again before the
// chunks.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t Take(unsigned count) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[at_ + i])) << (8 * i);
        at_ += count;
        return value;
    }
    void Take(std::uint8_t* into, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) into[i] = static_cast<std::uint8_t>(bytes_[at_ + i]);
        at_ += count;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

} // namespace

// One differing parameter can move the cuts, so all of them must match.
bool ChunkIndex::CutAsHere() const {
    return minSize == kMinSize && averageSize == kAverageSize && maxSize == kMaxSize && gearVersion == kGearVersion && level == 9;
}

// Adds up all earlier blocks on each call, so a loop over many chunks should keep its own running
// sum. With `i` equal to the number of chunks it gives the end marker's start.
std::uint64_t ChunkIndex::BlockStart(std::size_t i) const {
    std::uint64_t bit = bzblocks::kHeaderBits;
    for (std::size_t j = 0; j < i; ++j) bit += chunks[j].bits;
    return bit;
}

std::string WriteIndex(const ChunkIndex& index) {
    std::string out(kMagic);
    put(out, kVersion, 2);
    put(out, 0, 2);
    for (std::uint32_t value : {index.minSize, index.averageSize, index.maxSize, index.gearVersion, index.level}) put(out, value, 4);
    put(out, index.length, 8);
    put(out, index.streamLength, 8);
    put(out, index.chunks.size(), 4);
    for (const IndexedChunk& chunk : index.chunks) {
        put(out, chunk.length, 4);
        put(out, chunk.bits, 4);
        out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
    }
    return out;
}

std::optional<ChunkIndex> ReadIndex(std::string_view bytes) {
    if (bytes.size() < kHeaderSize || bytes.substr(0, 4) != kMagic) return std::nullopt;
    Reader in(bytes.substr(4));
    if (in.Take(2) != kVersion || in.Take(2) != 0) return std::nullopt;
    ChunkIndex index;
    index.minSize = static_cast<std::uint32_t>(in.Take(4));
    index.averageSize = static_cast<std::uint32_t>(in.Take(4));
    index.maxSize = static_cast<std::uint32_t>(in.Take(4));
    index.gearVersion = static_cast<std::uint32_t>(in.Take(4));
    index.level = static_cast<std::uint32_t>(in.Take(4));
    index.length = in.Take(8);
    index.streamLength = in.Take(8);
    const std::uint64_t count = in.Take(4);
    if (index.level < 1 || index.level > 9 || index.maxSize == 0) return std::nullopt;
    // An exact size, checked before the resize, keeps a wrong count from claiming memory the input
    // doesn't back. Three chunks need 48 + 3 * 40 = 168 bytes.
    if (bytes.size() != kHeaderSize + count * kChunkSize) return std::nullopt;

    const std::uint64_t longestBlock = bzblocks::MaxBlockBits(static_cast<int>(index.level));
    std::uint64_t length = 0, bits = bzblocks::kHeaderBits;
    index.chunks.resize(count);
    for (IndexedChunk& chunk : index.chunks) {
        chunk.length = static_cast<std::uint32_t>(in.Take(4));
        chunk.bits = static_cast<std::uint32_t>(in.Take(4));
        in.Take(chunk.sha256.data(), chunk.sha256.size());
        // A block must be longer than its magic and CRC, which take 80 bits.
        if (chunk.length == 0 || chunk.length > index.maxSize || chunk.bits <= bzblocks::kMagicBits + 32 || chunk.bits > longestBlock)
            return std::nullopt;
        length += chunk.length;
        bits += chunk.bits;
    }
    // The blocks and the end marker fill the stream, padded to its last byte.
    if (length != index.length || (bits + bzblocks::kEndBits + 7) / 8 != index.streamLength) return std::nullopt;
    return index;
}

} // namespace chunks
