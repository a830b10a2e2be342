#pragma once
// The answer of a batch - bzip2 streams back to back, one per file - decoded on every processor
// while it arrives. The caller's thread cuts the arriving bytes after each end marker, where the
// next stream's header must follow; workers decode the streams whole with libbzip2, which checks
// their CRCs; the caller takes the output back in answer order, stream by stream. An end marker's
// bits can lie inside compressed data: the stream before it then does not end there. That is rare
// in an honest answer and can happen thousands of times in a hostile one, so once a marker has
// turned out false, the caller's thread decodes the rest of the answer in order as it arrives:
// that stream again from its start, without the output it gave, and every stream after it. A
// stream too long to hold is decoded there as it arrives too. Each byte of the answer thus goes
// through libbzip2 a few times at most, and memory stays bounded by a fixed amount of input and
// output in flight, whatever the answer holds.
#include <bzlib.h>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

class BatchDecoder {
public:
    struct Options {
        unsigned workers = 0;  // 0: one per processor
        // How many streams the answer holds at most: the bytes after the last one are not taken.
        std::uint64_t streams = std::numeric_limits<std::uint64_t>::max();
        // A stream that grows past this many bytes before it is found whole is decoded on the
        // caller's thread as it arrives, in constant memory.
        std::size_t longestHeldStream = 16 << 20;
        // Bit offsets in the answer that the finder takes for end markers besides the ones it
        // finds, as compressed data holding the same bits would make it.
        std::vector<std::uint64_t> falseEnds;
    };

    BatchDecoder();
    explicit BatchDecoder(Options options);
    // Stops the workers.
    ~BatchDecoder();
    BatchDecoder(const BatchDecoder&) = delete;
    BatchDecoder& operator=(const BatchDecoder&) = delete;

    // BZ2_bzDecompress's contract, one stream after the other: takes input from next_in and
    // avail_in, writes output to next_out and avail_out, and returns BZ_OK, BZ_STREAM_END with the
    // last output of each stream (the next call goes on with the next stream), or libbzip2's error
    // code after all the output before the fault: BZ_DATA_ERROR_MAGIC where a stream should begin
    // and something else does (Unexpected() holds it, and it is not taken), BZ_DATA_ERROR for a
    // damaged stream. total_out counts the output; total_in is not kept.
    // Input that was not taken must be left as it is for the next call. The input's last byte is
    // taken only once every stream that ended before it has given all its output: a caller who
    // calls while input is left gets all of it.
    int Decompress(bz_stream& io);
    // The bytes of the stream whose output comes next that have arrived so far.
    std::uint64_t StreamBytesIn() const;
    // After BZ_DATA_ERROR_MAGIC: what arrived where a stream should have begun, up to the end of
    // the input of that call.
    const std::string& Unexpected() const;

    // For tests and diagnostics, read between calls: the compressed bytes that libbzip2 has taken
    // in over every decode of every stream, and the most bytes of the answer held at once (streams
    // kept for the workers and bytes kept for a stream decoded on the caller's thread).
    std::uint64_t BytesDecoded() const;
    std::size_t MostBytesHeld() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
