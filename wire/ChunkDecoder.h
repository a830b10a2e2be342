#pragma once
// The blocks of indexed chunks (ChunkIndex.h), decoded on worker threads while they arrive: each
// block is wrapped as a stream of its own, decoded with libbzip2, and its output checked against
// the chunk's length and SHA-256 before it is given back, in the order the blocks came.
#include "ChunkIndex.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace chunks {

class ChunkDecoder {
public:
    // `workers` 0: one per processor.
    explicit ChunkDecoder(unsigned workers = 0);
    // Stops the workers; what was not taken is dropped.
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;

    // Queues the block of `chunk`: `bytes` hold it from bit `from` on, chunk.bits long.
    void Add(std::string bytes, std::uint64_t from, const IndexedChunk& chunk, int level);
    // Whether as many chunks wait as the memory allows: take one with Next before adding more.
    bool Full() const;
    // Whether any chunk was added and not taken.
    bool Pending() const;
    // The content of the oldest chunk not taken, waiting for it; nothing when its block did not
    // decode to that chunk.
    std::optional<std::string> Next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace chunks
