#pragma once
// The bzip2 format at the level of its blocks. A stream is "BZh" and a level digit (the block size
// in units of 100,000 bytes), then blocks that each start with a 48-bit magic at any bit offset and
// carry the CRC of their output, then an end marker: a second magic and the combined CRC of all
// blocks, padded to a whole byte. Each block decodes on its own, so blocks can be cut out of a
// stream and decoded apart, or encoded apart and joined into one stream.
#include <bzlib.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bzblocks {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr unsigned kMagicBits = 48;
constexpr std::uint64_t kHeaderBits = 32;
// The end marker: its magic and the combined CRC.
constexpr unsigned kEndBits = 80;

// The combined CRC of a stream after one more block.
constexpr std::uint32_t CombineCrc(std::uint32_t combined, std::uint32_t blockCrc) {
    return (combined << 1 | combined >> 31) ^ blockCrc;
}

// `count` bits (at most 57) from bit `bit` on, the first one most significant. The bytes holding
// them must exist.
std::uint64_t ReadBits(const std::uint8_t* data, std::uint64_t bit, unsigned count);

enum class MagicKind { Block, End };
struct Magic {
    std::uint64_t bit;
    MagicKind kind;
};

// The first block or end magic that starts at bit `from` or later and lies wholly within the first
// `size` bytes of `data`. Compressed data can hold the same bits by chance: a magic found is only a
// candidate.
std::optional<Magic> FindMagic(const std::uint8_t* data, std::size_t size, std::uint64_t from);

// An upper bound on the bits of one block of a stream of `level`, magic included: libbzip2 takes
// at most 100,000 × level symbols of at most 20 bits, besides the block's tables. A stretch without
// a magic that is longer cannot be a block.
std::uint64_t MaxBlockBits(int level);

// The CRC that bzip2 keeps of a block's output (CRC-32, polynomial 0x04C11DB7, not reflected), of
// `size` bytes after `crc` of the bytes before them; start with Crc(data, size).
std::uint32_t Crc(const void* data, std::size_t size, std::uint32_t crc = 0);

// Bits appended most significant first, collected in whole bytes.
class BitWriter {
public:
    // The low `count` bits of `value`; `count` at most 56.
    void Put(std::uint64_t value, unsigned count);
    // `count` bits of `data` from bit `from` on.
    void Append(const std::uint8_t* data, std::uint64_t from, std::uint64_t count);
    // Zero bits up to the next byte boundary.
    void PadToByte();
    std::uint64_t BitCount() const { return taken_ * 8 + bytes_.size() * 8 + pending_; }
    // The whole bytes written and not yet taken.
    const std::string& Bytes() const { return bytes_; }
    std::string TakeBytes();
    // Forgets everything, keeping the buffer's memory.
    void Clear();

private:
    std::string bytes_;
    std::uint64_t taken_ = 0;  // bytes handed out by TakeBytes
    std::uint64_t bits_ = 0;   // the `pending_` bits not yet in a whole byte
    unsigned pending_ = 0;
};

// Where the bits of one block lie, and the CRC of its output.
struct BlockBits {
    std::uint64_t from = 0;
    std::uint64_t count = 0;
    std::uint32_t crc = 0;
};

// The block of a stream that holds exactly one, as libbzip2 writes it for an input of up to one
// block; nothing when `stream` is not such a stream.
std::optional<BlockBits> SoleBlock(const std::uint8_t* stream, std::size_t size);

// One block of a stream, as a stream of its own that libbzip2 decodes: the header of `level`, the
// block, and an end marker with the block's CRC as the combined one. A tiny block whose output is
// dropped goes ahead of it, chosen so that the block ends on a byte boundary: a decoder fed the
// bytes up to `blockEnd` can then have reached the block's end only if the block ends exactly
// there, and not by reading bits of the end marker.
struct WrappedBlock {
    BitWriter stream;
    std::size_t blockEnd = 0;
    std::size_t skipOutput = 0;  // output of the aligning block, ahead of the block's own
};
// `data` holds the block in its bits from `from` on, `count` bits long, magic and CRC included.
void WrapBlock(const std::uint8_t* data, std::uint64_t from, std::uint64_t count, int level, WrappedBlock& wrapped);

// One stream written from blocks that were encoded apart: the header, the blocks' bits back to
// back and the end marker with their combined CRC.
class StreamJoiner {
public:
    explicit StreamJoiner(int level);
    // Adds the block whose bits lie in `data` as `block` says.
    void Add(const std::uint8_t* data, const BlockBits& block);
    // The whole bytes of the stream so far, for writing them out while blocks still come.
    std::string TakeBytes() { return out_.TakeBytes(); }
    // Ends the stream; returns its remaining bytes.
    std::string Finish();

private:
    BitWriter out_;
    std::uint32_t combined_ = 0;
};

// libbzip2's allocations for the streams of one thread, kept from stream to stream: allocating
// and the kernel zeroing megabytes per block would cost more than a small block's coding.
class WorkAreas {
public:
    WorkAreas() = default;
    WorkAreas(const WorkAreas&) = delete;
    WorkAreas& operator=(const WorkAreas&) = delete;
    ~WorkAreas();
    // Makes `stream` allocate from these areas; set before libbzip2's init call.
    void Attach(bz_stream& stream);

private:
    static void* Allocate(void* opaque, int items, int size);
    static void Release(void* opaque, void* memory);

    struct Area {
        void* memory;
        std::size_t size;
        bool used;
    };
    std::vector<Area> areas_;
};

} // namespace bzblocks
