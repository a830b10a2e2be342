// The parallel decoder against libbzip2's own sequential decoder: the same output for what bzip2
// writes, fed in pieces of any size, with wrong block candidates handed to its finder, and the
// same reports for damaged and cut streams.
#include "Bzip2Blocks.h"
#include "DecoderFeed.h"
#include "EngineFixture.h"
#include "ParallelDecoder.h"
#include "SampleData.h"

using namespace enginetest;

namespace {

using decoderfeed::Decoded;
using decoderfeed::every;
using decoderfeed::feed;

Decoded parallel(const std::string& stream, const std::vector<std::size_t>& cuts, ParallelDecoder::Options options) {
    ParallelDecoder decoder(std::move(options));
    return feed([&](bz_stream& io) { return decoder.Decompress(io); }, stream, cuts);
}

Decoded parallel(const std::string& stream, std::size_t piece, unsigned workers) {
    ParallelDecoder::Options options;
    options.workers = workers;
    return parallel(stream, every(piece, stream.size()), options);
}

Decoded sequential(const std::string& stream, std::size_t piece) {
    return decoderfeed::sequential(stream, every(piece, stream.size()));
}

// Bit offsets of the magics of a stream: its blocks' and, last, its end marker's.
std::vector<std::uint64_t> magicsOf(const std::string& stream) {
    std::vector<std::uint64_t> bits;
    std::uint64_t from = 0;
    while (auto magic = bzblocks::FindMagic(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), from)) {
        bits.push_back(magic->bit);
        from = magic->bit + 1;
    }
    return bits;
}

// Text followed by a tail of growing length, until the last block ends on a byte boundary or not.
std::string endingOnAByteBoundary(bool onBoundary) {
    const std::string body = text(150000, 11);
    for (std::size_t tail = 0;; ++tail) {
        const std::string content = body + text(tail, 12);
        if ((magicsOf(bzip2(content, 1)).back() % 8 == 0) == onBoundary) return content;
    }
}

const std::string kManyBlocks = text(350000, 21);  // four blocks at level 1
const int kManyBlocksLevel = 1;

} // namespace

TEST(ParallelDecoder, DecodesWhatBzip2WritesToTheSameBytes) {
    const struct {
        const char* name;
        std::string content;
        int level;
    } cases[] = {
        {"one block", text(20000, 1), 9},
        {"many blocks", text(1000000, 2), 1},
        {"the largest blocks", randomBytes(1000000, 3), 9},
        {"random data", randomBytes(300000, 4), 1},
        {"repeated records", records(1500000, 5), 9},
        // Blocks of 5 MB of output each: more than may wait behind the block being delivered.
        {"highly repetitive data", std::string(20 << 20, '\0'), 1},
        {"the last block ending on a byte boundary", endingOnAByteBoundary(true), 1},
        {"the last block ending inside a byte", endingOnAByteBoundary(false), 1},
        {"empty input", "", 9},
    };
    for (const auto& c : cases) {
        const std::string stream = bzip2(c.content, c.level);
        ASSERT_EQ(sequential(stream, 65536).output, c.content) << c.name;
        // Each number of workers, and each way of feeding: all at once, in pieces as libcurl hands
        // them over, in odd pieces.
        const std::pair<unsigned, std::size_t> runs[] = {{1, 65536}, {2, 4099}, {3, stream.size()}};
        for (const auto& [workers, piece] : runs) {
            const Decoded decoded = parallel(stream, piece, workers);
            EXPECT_EQ(decoded.result, BZ_STREAM_END) << c.name << ", " << workers << " workers, pieces of " << piece;
            EXPECT_TRUE(decoded.output == c.content) << c.name << ", " << workers << " workers, pieces of " << piece;
            EXPECT_EQ(decoded.left, 0u) << c.name;
        }
    }
}

TEST(ParallelDecoder, PiecesOfEverySizeAcrossTheBlockBoundaries) {
    // A stream of real blocks, fed in pieces of 1 to 64 bytes around each of its magics.
    const std::string stream = bzip2(kManyBlocks, kManyBlocksLevel);
    const auto magics = magicsOf(stream);
    for (std::size_t piece = 1; piece <= 64; ++piece) {
        std::vector<std::size_t> cuts;
        for (std::uint64_t magic : magics) {
            const std::size_t byte = static_cast<std::size_t>(magic / 8);
            for (std::size_t at = byte > 100 ? byte - 100 : 1; at < std::min(stream.size(), byte + 100); at += piece)
                if (cuts.empty() || at > cuts.back()) cuts.push_back(at);
        }
        cuts.push_back(stream.size());
        const Decoded decoded = parallel(stream, cuts, {.workers = 2, .falseStarts = {}, .falseEnds = {}});
        ASSERT_EQ(decoded.result, BZ_STREAM_END) << "pieces of " << piece;
        ASSERT_TRUE(decoded.output == kManyBlocks) << "pieces of " << piece;
    }

    // A stream of many small blocks, fed in pieces of every size up to its whole. Level 1: each
    // of the thousands of decoders sets up a decoder's tables of one level's size.
    bzblocks::StreamJoiner joiner(1);
    std::string small, content;
    for (int i = 0; i < 12; ++i) {
        const std::string part = text(100 + 37 * static_cast<std::size_t>(i), 30 + static_cast<std::uint64_t>(i));
        const std::string alone = bzip2(part, 1);
        joiner.Add(reinterpret_cast<const std::uint8_t*>(alone.data()), *bzblocks::SoleBlock(reinterpret_cast<const std::uint8_t*>(alone.data()), alone.size()));
        content += part;
    }
    small = joiner.Finish();
    for (std::size_t piece = 1; piece <= small.size(); ++piece) {
        const Decoded decoded = parallel(small, piece, 2);
        ASSERT_EQ(decoded.result, BZ_STREAM_END) << "pieces of " << piece;
        ASSERT_EQ(decoded.output, content) << "pieces of " << piece;
    }
}

TEST(ParallelDecoder, AWrongCandidateLeavesTheOutputRight) {
    const std::string stream = bzip2(kManyBlocks, kManyBlocksLevel);
    const auto magics = magicsOf(stream);
    ASSERT_EQ(magics.size(), 5u);
    const std::uint64_t b0 = magics[0], b1 = magics[1], b2 = magics[2], b3 = magics[3], end = magics[4];
    const struct {
        const char* name;
        std::vector<std::uint64_t> starts, ends;
    } cases[] = {
        {"just after a block's magic", {b1 + 1}, {}},
        {"in a block's tables", {b1 + 300}, {}},
        {"in the middle of a block", {(b1 + b2) / 2}, {}},
        {"in the first block", {b0 + 5000}, {}},
        {"just before the next magic", {b2 - 1}, {}},
        {"too close to the block's start to be one", {b1 + 20, b1 + 90}, {}},
        {"two so close that both stretches together are too short", {b1 + 10, b1 + 30}, {}},
        {"in every block", {(b0 + b1) / 2, (b1 + b2) / 2, (b2 + b3) / 2, (b3 + end) / 2}, {}},
        {"two in one block", {b2 + 40000, b2 + 90000}, {}},
        {"an end marker inside the last block", {}, {(b3 + end) / 2}},
        {"an end marker inside an earlier block", {}, {(b1 + b2) / 2}},
        {"both kinds in one block", {b3 + 10000}, {b3 + 30000}},
    };
    for (const auto& c : cases) {
        for (unsigned workers : {1u, 3u}) {
            for (std::size_t piece : {stream.size(), std::size_t{4099}}) {
                const Decoded decoded = parallel(stream, every(piece, stream.size()), {.workers = workers, .falseStarts = c.starts, .falseEnds = c.ends});
                EXPECT_EQ(decoded.result, BZ_STREAM_END) << c.name << ", " << workers << " workers, pieces of " << piece;
                EXPECT_TRUE(decoded.output == kManyBlocks) << c.name << ", " << workers << " workers, pieces of " << piece;
            }
        }
    }
}

TEST(ParallelDecoder, DamageIsReportedAsTheSequentialDecoderReportsIt) {
    const std::string stream = bzip2(kManyBlocks, kManyBlocksLevel);
    const auto magics = magicsOf(stream);
    const auto flip = [&stream](std::uint64_t bit) {
        std::string damaged = stream;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
        return damaged;
    };
    const struct {
        const char* name;
        std::string stream;
        int result;
    } cases[] = {
        {"a bit of a block's data", flip((magics[1] + magics[2]) / 2), BZ_DATA_ERROR},
        {"a bit of a block's tables", flip(magics[2] + 200), BZ_DATA_ERROR},
        {"a block's stored CRC", flip(magics[1] + 48 + 7), BZ_DATA_ERROR},
        {"a block's magic", flip(magics[2] + 10), BZ_DATA_ERROR},
        {"the combined CRC", flip(magics[4] + 48 + 30), BZ_DATA_ERROR},
        {"no magic after the header", flip(40), BZ_DATA_ERROR},
        {"a level digit that is none", "BZh0" + stream.substr(4), BZ_DATA_ERROR_MAGIC},
        {"an error page", "<!DOCTYPE html><html><body>Not Found</body></html>", BZ_DATA_ERROR_MAGIC},
        {"trailing bytes after the stream", stream + "trailing", BZ_STREAM_END},
    };
    for (const auto& c : cases) {
        const Decoded expected = sequential(c.stream, 4099);
        ASSERT_EQ(expected.result, c.result) << c.name;
        for (unsigned workers : {1u, 3u}) {
            const Decoded decoded = parallel(c.stream, 4099, workers);
            EXPECT_EQ(decoded.result, expected.result) << c.name << ", " << workers << " workers";
            EXPECT_TRUE(decoded.output == expected.output) << c.name << ", " << workers << " workers: " << decoded.output.size()
                                                            << " bytes of output against " << expected.output.size();
            // What an error leaves of the input is never used.
            if (c.result == BZ_STREAM_END) {
                EXPECT_EQ(decoded.left, expected.left) << c.name << ", " << workers << " workers";
            }
        }
    }
}

TEST(ParallelDecoder, ACutStreamWaitsForMoreAndGivesOnlyWholeBlocks) {
    const std::string stream = bzip2(kManyBlocks, kManyBlocksLevel);
    const auto magics = magicsOf(stream);
    // In the header, before a magic, after one, in a block, in the end marker, all but the last byte.
    const std::size_t lengths[] = {3, magics[1] / 8 - 1, magics[1] / 8 + 12, (magics[2] + magics[3]) / 16, magics[4] / 8 + 2, stream.size() - 1};
    for (std::size_t length : lengths) {
        const std::string cut = stream.substr(0, length);
        for (unsigned workers : {1u, 3u}) {
            const Decoded decoded = parallel(cut, 4099, workers);
            EXPECT_EQ(decoded.result, BZ_OK) << "cut after " << length << " bytes";
            EXPECT_LE(decoded.output.size(), sequential(cut, 4099).output.size()) << "cut after " << length << " bytes";
            EXPECT_EQ(decoded.output, kManyBlocks.substr(0, decoded.output.size())) << "cut after " << length << " bytes";
        }
    }
}
