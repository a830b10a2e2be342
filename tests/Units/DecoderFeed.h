#pragma once
// Feeding a bzip2 stream to a decoder with BZ2_bzDecompress's contract, piece by piece as the
// extraction does, and libbzip2's own sequential decoder as the reference; for the parallel
// decoder's tests and its fuzz target.
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace decoderfeed {

struct Decoded {
    int result = BZ_OK;
    std::string output;
    std::size_t left = 0;  // input not taken
};

// Where the pieces of a stream of `size` bytes end when each is `piece` bytes long.
inline std::vector<std::size_t> every(std::size_t piece, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < size; at += piece) cuts.push_back(at);
    cuts.push_back(size);
    return cuts;
}

// Calls while input is left and stops at the first result other than BZ_OK. `cuts` are where
// pieces end, ascending; output is taken `outputSize` bytes at a time.
template <typename Decompress>
Decoded feed(Decompress decompress, const std::string& stream, const std::vector<std::size_t>& cuts, std::size_t outputSize = 65536) {
    Decoded decoded;
    std::vector<char> buffer(outputSize);
    bz_stream io{};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        io.next_in = const_cast<char*>(stream.data() + at);
        io.avail_in = static_cast<unsigned>(cut - at);
        while (io.avail_in > 0) {
            io.next_out = buffer.data();
            io.avail_out = static_cast<unsigned>(buffer.size());
            decoded.result = decompress(io);
            decoded.output.append(buffer.data(), buffer.size() - io.avail_out);
            if (decoded.result != BZ_OK) {
                decoded.left = io.avail_in + (stream.size() - cut);
                return decoded;
            }
        }
        at = cut;
    }
    return decoded;
}

// libbzip2's sequential decoder, fed the same way.
inline Decoded sequential(const std::string& stream, const std::vector<std::size_t>& cuts, std::size_t outputSize = 65536) {
    bz_stream bz{};
    BZ2_bzDecompressInit(&bz, 0, 0);
    const Decoded decoded = feed(
        [&](bz_stream& io) {
            bz.next_in = io.next_in;
            bz.avail_in = io.avail_in;
            bz.next_out = io.next_out;
            bz.avail_out = io.avail_out;
            const int result = BZ2_bzDecompress(&bz);
            io.next_in = bz.next_in;
            io.avail_in = bz.avail_in;
            io.next_out = bz.next_out;
            io.avail_out = bz.avail_out;
            return result;
        },
        stream, cuts, outputSize);
    BZ2_bzDecompressEnd(&bz);
    return decoded;
}

} // namespace decoderfeed
