#pragma once
// One bzip2 stream decoded on every processor while it arrives. The caller's thread cuts the
// arriving bytes at the block magics; workers decode the blocks with libbzip2, each wrapped as a
// stream of its own, and check each block's CRC; the caller takes the output back in stream order
// and the stream's combined CRC is checked at its end. A magic that lies inside compressed data
// shows when the block before it does not end there. That is rare in an honest stream and can
// happen thousands of times in each block of a hostile one, so that block is then decoded once on
// the caller's thread, from its start and on past each false magic as its bits arrive, until it
// ends at a true one, while the stretches behind it wait; the workers go on from there. Any stream
// that bzip2 writes decodes. Whatever the stream holds, each of its bytes goes through libbzip2
// twice at most (besides a few dozen bytes that wrap each stretch a worker decodes), and memory
// stays bounded by a fixed number of blocks in flight and one step of input.
#include <bzlib.h>
#include <cstdint>
#include <memory>
#include <vector>

class ParallelDecoder {
public:
    struct Options {
        unsigned workers = 0;  // 0: one per processor
        // Bit offsets in the stream that the finder takes for block magics (`falseStarts`) or for
        // the end marker (`falseEnds`) besides the ones it finds, as compressed data holding the
        // same bits would make it: what follows a wrong candidate can thus be tested.
        std::vector<std::uint64_t> falseStarts, falseEnds;
    };

    ParallelDecoder();
    explicit ParallelDecoder(Options options);
    // Stops the workers.
    ~ParallelDecoder();
    ParallelDecoder(const ParallelDecoder&) = delete;
    ParallelDecoder& operator=(const ParallelDecoder&) = delete;

    // BZ2_bzDecompress on `io`, the same contract: takes input from next_in and avail_in, writes
    // output to next_out and avail_out, counts both in total_in and total_out, and returns BZ_OK,
    // BZ_STREAM_END with the last output, or libbzip2's error code (BZ_DATA_ERROR_MAGIC for input
    // that is no bzip2 stream, BZ_DATA_ERROR for damaged data) after the output that comes before
    // the damage. Bytes after the stream are not taken. A call with input or output pending
    // returns only once it has taken input or written output, and the stream's last byte is taken
    // only together with its end: a caller who calls while input is left gets all the output.
    int Decompress(bz_stream& io);

    // For tests and diagnostics, read between calls: the bytes that libbzip2 has taken in over
    // every decode of every block, and the most bytes of the stream held at once.
    std::uint64_t BytesDecoded() const;
    std::size_t MostBytesHeld() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
