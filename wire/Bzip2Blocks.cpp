/*
 * Finds, cuts out, wraps and rejoins bzip2 blocks at bit precision, since a block can start and
 * end in the middle of a byte. ReadBits and BitWriter do the bit work that the rest builds on.
 * FindMagic yields candidate positions, WrapBlock turns a cut-out block into a stream of its own,
 * and StreamJoiner strings blocks described by BlockBits, such as SoleBlock returns, into one
 * stream. Both writers run CombineCrc over the blocks in stream order, because the end marker must
 * carry that result. WorkAreas recycles libbzip2's memory from one stream to the next.
 */
#include "Bzip2Blocks.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace bzblocks {

namespace {

std::uint64_t lowBits(unsigned count) {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    return count >= 64 ? ~0ull : (1ull << count) - 1;
}

const std::uint8_t* asBytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Bytes 1 and 2 from a magic's first byte lie wholly inside it at every one of the 8 bit offsets:
// one table lookup per byte rules out almost every position.
class MagicFilter {
public:
    MagicFilter() {
        for (std::uint64_t magic : {kBlockMagic, kEndMagic})
            for (unsigned shift = 0; shift < 8; ++shift) {
                // `shift` is the bit offset of the magic within byte 0, so bytes 1 and 2 hold the
                // magic's bits 24 + shift to 39 + shift, counted from the lowest. At offset 0 the
                // block magic 0x314159265359 gives the pair 0x4159.
                const auto pair = static_cast<unsigned>(magic >> (24 + shift) & 0xFFFF);
                words_[pair >> 6] |= 1ull << (pair & 63);
            }
    }
    // Reads two bytes beyond `byte`; FindMagic only asks where six bytes remain. A hit still needs
    // the full comparison, a miss is final.
    bool MayStartIn(const std::uint8_t* byte) const {
        const unsigned pair = static_cast<unsigned>(byte[1]) << 8 | byte[2];
        return (words_[pair >> 6] >> (pair & 63) & 1) != 0;
    }

private:
    // One bit for each 16-bit pair: 1024 words of 64 bits.
    std::array<std::uint64_t, 1024> words_{};
};

// A block of one to a few hundred bytes for each remainder of its length in bits modulo 8, from
// libbzip2 itself.
struct Aligner {
    std::string stream;
    BlockBits block;
    std::size_t output = 0;
};

// Slot r holds a block whose length leaves r modulo 8. Slot 0 stays empty, since a block that
// already ends on a byte boundary needs no aligner. The table is built on the first call by
// compressing ever longer inputs until slots 1 to 7 are filled; the first, shortest input for a
// remainder is kept.
const std::array<Aligner, 8>& aligners() {
    static const std::array<Aligner, 8> table = [] {
        std::array<Aligner, 8> found{};
        std::string input;
        unsigned missing = 7;
        for (int n = 1; n <= 255 && missing > 0; ++n) {
            input.push_back(static_cast<char>(n * 97 % 256));  // one more distinct byte each time
            // libbzip2 asks for room of 1% plus 600 bytes beyond the input; 700 covers that for
            // inputs up to 255 bytes.
            std::string stream(input.size() + 700, '\0');
            auto length = static_cast<unsigned>(stream.size());
            if (BZ2_bzBuffToBuffCompress(stream.data(), &length, input.data(), static_cast<unsigned>(input.size()), 1, 0, 0) != BZ_OK)
                continue;
            stream.resize(length);
            const std::optional<BlockBits> block = SoleBlock(asBytes(stream), stream.size());
            if (!block) continue;
            Aligner& slot = found[block->count % 8];
            if (block->count % 8 == 0 || !slot.stream.empty()) continue;
            slot = {stream, *block, input.size()};
            --missing;
        }
        if (missing > 0) throw std::logic_error("libbzip2 wrote no block of some length modulo 8");
        return found;
    }();
    return table;
}

} // namespace

// The complement on entry undoes the one on exit, so Crc(b, n, Crc(a, m)) is the CRC of a followed
// by b. A size of 0 returns `crc` unchanged.
std::uint32_t Crc(const void* data, std::size_t size, std::uint32_t crc) {
    // Eight bytes at a time: table k gives the CRC of a byte followed by k zero bytes.
    static const std::array<std::array<std::uint32_t, 256>, 8> tables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i << 24;
            for (int bit = 0; bit < 8; ++bit) value = value & 0x80000000u ? value << 1 ^ 0x04C11DB7u : value << 1;
            t[0][i] = value;
        }
        for (std::size_t k = 1; k < 8; ++k)
            for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = t[k - 1][i] << 8 ^ t[0][t[k - 1][i] >> 24];
        return t;
    }();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t value = ~crc;
    const auto word = [](const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    };
    for (; size >= 8; size -= 8, bytes += 8) {
        // The running value overlaps only the first four bytes. The first byte has seven more
        // behind it and so uses table 7; the eighth has none and uses table 0.
        const std::uint32_t one = value ^ word(bytes), two = word(bytes + 4);
        value = tables[7][one >> 24] ^ tables[6][one >> 16 & 255] ^ tables[5][one >> 8 & 255] ^ tables[4][one & 255] ^
                tables[3][two >> 24] ^ tables[2][two >> 16 & 255] ^ tables[1][two >> 8 & 255] ^ tables[0][two & 255];
    }
    for (; size > 0; --size, ++bytes) value = value << 8 ^ tables[0][(value >> 24) ^ *bytes];
    return ~value;
}

std::uint64_t ReadBits(const std::uint8_t* data, std::uint64_t bit, unsigned count) {
    const std::uint64_t first = bit / 8;
    const unsigned skip = static_cast<unsigned>(bit % 8);
    // The bytes touched by the range: for bit 13 and count 5, skip is 5 and two bytes are read,
    // then shifted right by 16 - 5 - 5 = 6. With skip 7 and count 57 this comes to exactly 64
    // bits, the most `value` can hold.
    const unsigned bytes = (skip + count + 7) / 8;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = value << 8 | data[first + i];
    return value >> (bytes * 8 - skip - count) & lowBits(count);
}

std::optional<Magic> FindMagic(const std::uint8_t* data, std::size_t size, std::uint64_t from) {
    static const MagicFilter filter;
    // Without this check the unsigned subtraction below would wrap around for short input.
    if (size < kMagicBits / 8) return std::nullopt;
    const std::uint64_t last = static_cast<std::uint64_t>(size) * 8 - kMagicBits;  // the last bit a magic can start at
    for (std::uint64_t byte = from / 8; byte * 8 <= last; ++byte) {
        if (!filter.MayStartIn(data + byte)) continue;
        for (std::uint64_t bit = byte * 8; bit < byte * 8 + 8 && bit <= last; ++bit) {
            // `from` may lie inside a byte; the filter works on whole bytes, so earlier bits are
            // skipped here.
            if (bit < from) continue;
            const std::uint64_t bits = ReadBits(data, bit, kMagicBits);
            if (bits == kBlockMagic) return Magic{bit, MagicKind::Block};
            if (bits == kEndMagic) return Magic{bit, MagicKind::End};
        }
    }
    return std::nullopt;
}

std::uint64_t MaxBlockBits(int level) {
    // For level 9 the bound comes to 18,295,429 bits, which fits the 32-bit length of an index
    // entry.
    const std::uint64_t symbols = 100000ull * static_cast<std::uint64_t>(level) + 1;
    // Selectors (up to 32,767 of up to 7 bits), six code tables of 258 lengths written as steps,
    // and the header, mapping table and counts.
    return symbols * 20 + 32767 * 7 + 6 * 258 * 42 + 1024;
}

// Fewer than 8 bits are pending between calls, so 56 more make at most 63 and nothing is lost off
// the top of `bits_`. With 3 pending and 8 added, one byte goes out and 3 bits stay.
void BitWriter::Put(std::uint64_t value, unsigned count) {
    bits_ = bits_ << count | (value & lowBits(count));
    pending_ += count;
    while (pending_ >= 8) {
        pending_ -= 8;
        bytes_.push_back(static_cast<char>(bits_ >> pending_));
    }
    bits_ &= lowBits(pending_);
}

void BitWriter::Append(const std::uint8_t* data, std::uint64_t from, std::uint64_t count) {
    // Up to the source's next byte boundary bit by bit, then whole source bytes.
    const std::uint64_t lead = std::min<std::uint64_t>((8 - from % 8) % 8, count);
    if (lead > 0) Put(ReadBits(data, from, static_cast<unsigned>(lead)), static_cast<unsigned>(lead));
    from += lead;
    count -= lead;
    const std::uint8_t* source = data + from / 8;
    const std::size_t whole = static_cast<std::size_t>(count / 8);
    // The source is now at a byte boundary. If the output is too, bytes are copied as they are;
    // otherwise each output byte straddles two source bytes.
    if (pending_ == 0) {
        bytes_.append(reinterpret_cast<const char*>(source), whole);
    } else {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + whole);
        char* out = bytes_.data() + at;
        const unsigned keep = pending_;
        auto carry = static_cast<unsigned>(bits_);
        for (std::size_t i = 0; i < whole; ++i) {
            const unsigned byte = source[i];
            // With 3 bits kept, an output byte is those 3 followed by the top 5 of the source
            // byte, whose low 3 are carried on. Whole bytes leave the number of pending bits
            // unchanged, so `pending_` needs no update.
            out[i] = static_cast<char>(carry << (8 - keep) | byte >> keep);
            carry = byte & ((1u << keep) - 1);
        }
        bits_ = carry;
    }
    const auto rest = static_cast<unsigned>(count % 8);
    // The remaining bits are the top ones of the next source byte.
    if (rest > 0) Put(source[whole] >> (8 - rest), rest);
}

void BitWriter::PadToByte() {
    if (pending_ > 0) Put(0, 8 - pending_);
}

std::string BitWriter::TakeBytes() {
    // Counting the bytes handed out keeps BitCount running over the whole stream. Pending bits
    // stay behind for the next byte.
    taken_ += bytes_.size();
    std::string whole;
    whole.swap(bytes_);
    return whole;
}

void BitWriter::Clear() {
    bytes_.clear();
    taken_ = 0;
    bits_ = 0;
    pending_ = 0;
}

std::optional<BlockBits> SoleBlock(const std::uint8_t* stream, std::size_t size) {
    const std::uint64_t smallest = kHeaderBits + kMagicBits + 32 + kEndBits;
    // The size is tested first, so the four header bytes exist. The smallest length is 192 bits,
    // which also keeps `end` below from wrapping.
    if (size * 8 < smallest || stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' || stream[3] < '1' || stream[3] > '9')
        return std::nullopt;
    if (ReadBits(stream, kHeaderBits, kMagicBits) != kBlockMagic) return std::nullopt;
    const auto crc = static_cast<std::uint32_t>(ReadBits(stream, kHeaderBits + kMagicBits, 32));
    // The end marker finishes in the last byte, followed by at most 7 zero bits; with one block
    // its combined CRC is the block's.
    const std::uint64_t total = static_cast<std::uint64_t>(size) * 8;
    // The padding isn't recorded anywhere, so each possible length is tried; both the end magic
    // and the CRC must match. The block then runs from bit 32 up to `end`.
    for (unsigned padding = 0; padding < 8; ++padding) {
        const std::uint64_t end = total - padding - kEndBits;
        if (end < kHeaderBits + kMagicBits + 32) break;
        if (ReadBits(stream, end, kMagicBits) == kEndMagic && ReadBits(stream, end + kMagicBits, 32) == crc)
            return BlockBits{kHeaderBits, end - kHeaderBits, crc};
    }
    return std::nullopt;
}

// Needs at least the block's magic and CRC in `data`, and a one-digit `level`. `wrapped` is
// overwritten, so one object can serve many blocks.
void WrapBlock(const std::uint8_t* data, std::uint64_t from, std::uint64_t count, int level, WrappedBlock& wrapped) {
    BitWriter& out = wrapped.stream;
    out.Clear();
    out.Put(static_cast<std::uint64_t>('B') << 16 | 'Z' << 8 | 'h', 24);
    out.Put(static_cast<std::uint64_t>('0' + level), 8);
    std::uint32_t combined = 0;
    wrapped.skipOutput = 0;
    // For a block of 1003 bits, 1035 % 8 is 3, so the aligner from slot 5 goes first and the block
    // ends on a whole byte.
    const auto misaligned = static_cast<unsigned>((kHeaderBits + count) % 8);
    if (misaligned != 0) {
        const Aligner& aligner = aligners()[8 - misaligned];
        out.Append(asBytes(aligner.stream), aligner.block.from, aligner.block.count);
        combined = CombineCrc(combined, aligner.block.crc);
        wrapped.skipOutput = aligner.output;
    }
    out.Append(data, from, count);
    wrapped.blockEnd = static_cast<std::size_t>(out.BitCount() / 8);
    // The block's CRC is read from its own bits, right after the magic, and must be combined after
    // the aligner's.
    combined = CombineCrc(combined, static_cast<std::uint32_t>(ReadBits(data, from + kMagicBits, 32)));
    out.Put(kEndMagic, kMagicBits);
    out.Put(combined, 32);
    out.PadToByte();
}

StreamJoiner::StreamJoiner(int level) {
    out_.Put(static_cast<std::uint64_t>('B') << 16 | 'Z' << 8 | 'h', 24);
    out_.Put(static_cast<std::uint64_t>('0' + level), 8);
}

// The combined CRC rotates with each block, so blocks must be added in the order of their output.
void StreamJoiner::Add(const std::uint8_t* data, const BlockBits& block) {
    out_.Append(data, block.from, block.count);
    combined_ = CombineCrc(combined_, block.crc);
}

// Returns only what TakeBytes has not handed out already; nothing may be added afterwards.
std::string StreamJoiner::Finish() {
    out_.Put(kEndMagic, kMagicBits);
    out_.Put(combined_, 32);
    out_.PadToByte();
    return out_.TakeBytes();
}

WorkAreas::~WorkAreas() {
    for (const Area& area : areas_) std::free(area.memory);
}

// The stream keeps a pointer to this object, which must therefore outlive the stream's end call.
void WorkAreas::Attach(bz_stream& stream) {
    stream.bzalloc = Allocate;
    stream.bzfree = Release;
    stream.opaque = this;
}

void* WorkAreas::Allocate(void* opaque, int items, int size) {
    auto* self = static_cast<WorkAreas*>(opaque);
    const std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    // Only an exact size match is reused, and its old contents are not cleared. The list has no
    // lock, so one object must not serve two threads at once.
    for (Area& area : self->areas_)
        if (!area.used && area.size == bytes) {
            area.used = true;
            return area.memory;
        }
    void* memory = std::malloc(bytes);
    if (memory) self->areas_.push_back({memory, bytes, true});
    return memory;
}

void WorkAreas::Release(void* opaque, void* memory) {
    for (Area& area : static_cast<WorkAreas*>(opaque)->areas_)
        if (area.memory == memory) area.used = false;
}

} // namespace bzblocks
