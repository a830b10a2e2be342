#pragma once
// One bzip2 stream (900k blocks) written on several threads: the input is cut into blocks, the
// blocks are compressed apart and their bits joined, with the combined CRC computed from theirs,
// so every bzip2 decoder reads the stream. Cut where libbzip2 would end its blocks, the stream is
// byte for byte the one libbzip2 writes for the whole input in one go. Cut at content-defined
// chunk ends (Chunker.h), every chunk is one block, and blocks of an earlier stream can stand in
// for chunks that did not change.
#include "Bzip2Blocks.h"
#include "ChunkIndex.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bzblocks {

// The blocks of an earlier stream by the SHA-256 of their chunk: its index and the stream's file.
// Safe to ask from several threads.
class EarlierBlocks {
public:
    // Nothing usable when the index does not describe the stream (another length) or was cut
    // otherwise than here.
    EarlierBlocks(const chunks::ChunkIndex& index, std::filesystem::path stream);
    ~EarlierBlocks();
    EarlierBlocks(const EarlierBlocks&) = delete;
    EarlierBlocks& operator=(const EarlierBlocks&) = delete;

    // The bytes that hold the block of the chunk with this digest and where in them it lies;
    // false when there is none, or the file cannot be read.
    bool Find(const chunks::Digest& sha256, std::string& bytes, BlockBits& block) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class BlockCompressor {
public:
    enum class Cuts { AsLibbzip2, AtChunks };

    // `write` receives the stream's bytes in order, on the thread that calls Add and Finish. With
    // `Cuts::AtChunks`, `earlier` (may be null, must outlive the compressor) gives blocks to reuse.
    BlockCompressor(unsigned threads, std::function<void(const char* data, std::size_t size)> write, Cuts cuts = Cuts::AsLibbzip2,
                    const EarlierBlocks* earlier = nullptr);
    // Stops the threads; a stream not finished is dropped.
    ~BlockCompressor();
    BlockCompressor(const BlockCompressor&) = delete;
    BlockCompressor& operator=(const BlockCompressor&) = delete;

    // The next bytes of input. Waits while the blocks in flight hold their share of memory.
    void Add(const char* data, std::size_t size);
    // Compresses the rest and writes the end of the stream. Raises Exception (platform) when
    // libbzip2 fails, and what `write` raises.
    void Finish();

    // With Cuts::AtChunks, after Finish: every chunk in order, as the index lists it.
    const std::vector<chunks::IndexedChunk>& Chunks() const;
    // How many of them took an earlier block.
    std::size_t Reused() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace bzblocks
