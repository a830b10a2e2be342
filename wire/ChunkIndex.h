#pragma once
// The chunk index of a large file: lies beside its .bz2 as "<path>.bz2.idx" and says where each
// content-defined chunk's block lies in the stream, so that a launcher holding some chunks already
// fetches only the others, by ranges of the same .bz2. The list vouches for the index with its
// size and SHA-256.
//
// Format, little-endian:
//   "VKCI", version (u16, 1), 0 (u16)
//   the chunker's minimum, average and maximum size and gear version (u32 each), bzip2 level (u32)
//   the unpacked length and the .bz2's length (u64 each), the number of chunks (u32)
//   per chunk: its length (u32), the bits of its block in the stream (u32), its SHA-256 (32 bytes)
// The first block starts right after the stream's 4-byte header, each next one where the one
// before ends; the stream's end marker follows the last.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chunks {

using Digest = std::array<std::uint8_t, 32>;

struct IndexedChunk {
    std::uint32_t length = 0;  // unpacked bytes
    std::uint32_t bits = 0;    // of its block in the stream, magic and CRC included
    Digest sha256{};
};

struct ChunkIndex {
    std::uint32_t minSize = 0, averageSize = 0, maxSize = 0, gearVersion = 0, level = 0;
    std::uint64_t length = 0;        // of the unpacked file
    std::uint64_t streamLength = 0;  // of the .bz2
    std::vector<IndexedChunk> chunks;

    // Whether its chunks were cut as this program cuts them (Chunker.h) and its blocks are 900k.
    bool CutAsHere() const;
    // The bit at which chunk `i`'s block starts in the stream.
    std::uint64_t BlockStart(std::size_t i) const;
};

// The index's bytes.
std::string WriteIndex(const ChunkIndex& index);
// The index in `bytes`; nothing when they are not one whole, consistent index: a wrong header, a
// chunk of no bytes or longer than the largest, a block longer than one block can be, lengths
// that do not add up to the file's, blocks that do not fill the stream.
std::optional<ChunkIndex> ReadIndex(std::string_view bytes);

// The name of a file's index on the server, beside its stream: "<stream>.idx".
constexpr std::string_view kIndexSuffix = ".idx";

} // namespace chunks
