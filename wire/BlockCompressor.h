#pragma once
// One bzip2 stream (900k blocks) written on several threads. The input is cut exactly where
// libbzip2 would end a block, the blocks are compressed apart and their bits joined, with the
// combined CRC computed from theirs: the stream is, byte for byte, the one libbzip2 writes for
// the whole input in one go, and every bzip2 decoder reads it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace bzblocks {

class BlockCompressor {
public:
    // `write` receives the stream's bytes in order, on the thread that calls Add and Finish.
    BlockCompressor(unsigned threads, std::function<void(const char* data, std::size_t size)> write);
    // Stops the threads; a stream not finished is dropped.
    ~BlockCompressor();
    BlockCompressor(const BlockCompressor&) = delete;
    BlockCompressor& operator=(const BlockCompressor&) = delete;

    // The next bytes of input. Waits while the blocks in flight hold their share of memory.
    void Add(const char* data, std::size_t size);
    // Compresses the rest and writes the end of the stream. Raises Exception (platform) when
    // libbzip2 fails, and what `write` raises.
    void Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace bzblocks
