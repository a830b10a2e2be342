// libFuzzer target: the block finder, the wrapping of blocks as streams of their own and the
// parallel decoder, against libbzip2's sequential decoder. The input describes a stream (its
// content compressed in blocks joined into one stream, or raw bytes after a bzip2 header), damage
// to it, wrong block candidates for the finder and the pieces it arrives in. Whatever the stream:
// the finder finds exactly the magics a bit-by-bit search finds, and the parallel decoder ends a
// stream exactly when the sequential one does, with the same output, and otherwise never gives
// more than the sequential one does.
#include "Bzip2Blocks.h"
#include "DecoderFeed.h"
#include "ParallelDecoder.h"

#include <bzlib.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using decoderfeed::Decoded;

// Small output buffers: the parallel decoder hands its output over in many calls.
constexpr std::size_t kOutputSize = 16384;

Decoded sequential(const std::string& stream, std::size_t piece) {
    return decoderfeed::sequential(stream, decoderfeed::every(piece, stream.size()), kOutputSize);
}

std::string compress(const std::string& content, int level) {
    std::string out(content.size() + content.size() / 100 + 700, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(content.data()), static_cast<unsigned>(content.size()), level, 0, 0) != BZ_OK)
        std::abort();
    out.resize(length);
    return out;
}

const std::uint8_t* bytesOf(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

void check(bool condition) {
    if (!condition) std::abort();
}

// The finder against a 48-bit window slid one bit at a time.
void checkFinder(const std::string& stream) {
    std::vector<std::uint64_t> found;
    std::uint64_t from = 0;
    while (auto magic = bzblocks::FindMagic(bytesOf(stream), stream.size(), from)) {
        found.push_back(magic->bit);
        from = magic->bit + 1;
    }
    std::vector<std::uint64_t> expected;
    std::uint64_t window = 0;
    for (std::uint64_t bit = 0; bit < stream.size() * 8; ++bit) {
        window = (window << 1 | (bytesOf(stream)[bit / 8] >> (7 - bit % 8) & 1)) & 0xFFFFFFFFFFFF;
        if (bit >= 47 && (window == bzblocks::kBlockMagic || window == bzblocks::kEndMagic)) expected.push_back(bit - 47);
    }
    check(found == expected);
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t Take(unsigned bytes) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < bytes; ++i) value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
        return value;
    }
    std::string Rest() const { return std::string(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), size_ - std::min(at_, size_)); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint32_t mode = input.Take(1);
    const int level = 1 + static_cast<int>(mode % 3);
    const bool raw = (mode & 0x80) != 0;
    const unsigned workers = 1 + (mode >> 2) % 3;
    const unsigned parts = 1 + input.Take(1) % 8;
    const std::size_t piece = 1 + input.Take(2) % 8192;
    struct Change {
        unsigned kind;
        std::uint32_t at;
    };
    std::vector<Change> changes(input.Take(1) % 6);
    for (Change& change : changes) change = {input.Take(1) % 5, input.Take(3)};
    const std::string content = input.Rest();

    // The stream: the content in blocks encoded apart and joined, or raw bytes after a header.
    std::string stream;
    if (raw) {
        stream = "BZh" + std::string(1, static_cast<char>('0' + level)) + content;
    } else {
        bzblocks::StreamJoiner joiner(level);
        const std::size_t step = content.size() / parts + 1;
        for (std::size_t at = 0; at < content.size(); at += step) {
            const std::string alone = compress(content.substr(at, step), level);
            const auto block = bzblocks::SoleBlock(bytesOf(alone), alone.size());
            check(block.has_value());
            joiner.Add(bytesOf(alone), *block);
        }
        stream = joiner.TakeBytes() + joiner.Finish();
        check(sequential(stream, stream.size()).output == content);
    }

    // Damage, wrong candidates and cuts.
    ParallelDecoder::Options options;
    options.workers = workers;
    bool damaged = raw;
    for (const Change& change : changes) {
        const std::uint64_t bit = change.at % (stream.size() * 8);
        switch (change.kind) {
        case 0:
            stream[bit / 8] = static_cast<char>(stream[bit / 8] ^ (0x80 >> (bit % 8)));
            damaged = true;
            break;
        case 1:
            stream.resize(static_cast<std::size_t>(bit / 8));
            damaged = true;
            break;
        case 2:
        case 3:
            options.falseStarts.push_back(bit);
            break;
        default:
            options.falseEnds.push_back(bit);
            break;
        }
        if (stream.empty()) return 0;
    }
    checkFinder(stream);

    const Decoded expected = sequential(stream, piece);
    Decoded decoded;
    {
        ParallelDecoder decoder(options);
        decoded = decoderfeed::feed([&](bz_stream& io) { return decoder.Decompress(io); }, stream, decoderfeed::every(piece, stream.size()), kOutputSize);
    }
    if (!damaged) check(expected.result == BZ_STREAM_END);
    check((decoded.result == BZ_STREAM_END) == (expected.result == BZ_STREAM_END));
    if (expected.result == BZ_STREAM_END) {
        check(decoded.output == expected.output);
        check(decoded.left == expected.left);
    } else {
        check(expected.output.compare(0, decoded.output.size(), decoded.output) == 0);
        check(decoded.output.size() <= expected.output.size());
    }
    return 0;
}
