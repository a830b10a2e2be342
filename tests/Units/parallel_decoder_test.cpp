// The parallel decoder against libbzip2's own sequential decoder: the same output for what bzip2
// writes, fed in pieces of any size, with wrong block candidates handed to its finder or held in
// the compressed data itself (by the thousand, at a cost in work and memory that must not grow
// with them), and the same reports for damaged and cut streams.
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

// Wrong candidates in every block of `stream`, `every` bytes apart from 100 bytes after each magic
// to 100 bytes before the next, at each bit offset in turn: block magics, end markers, or both.
enum class Kinds { Starts, Ends, Both };
ParallelDecoder::Options candidatesInEveryBlock(const std::string& stream, std::uint64_t every, Kinds kinds, unsigned workers) {
    ParallelDecoder::Options options{.workers = workers, .falseStarts = {}, .falseEnds = {}};
    const auto magics = magicsOf(stream);
    bool end = kinds == Kinds::Ends;
    for (std::size_t b = 0; b + 1 < magics.size(); ++b) {
        for (std::uint64_t at = magics[b] / 8 + 100; at * 8 + 800 < magics[b + 1]; at += every) {
            (end ? options.falseEnds : options.falseStarts).push_back(at * 8 + at % 8);
            if (kinds == Kinds::Both) end = !end;
        }
    }
    return options;
}

// Bytes whose every block holds `magic`'s bits in its list of used bytes (see withUsedWords).
std::string magicInEveryBlock(std::uint64_t magic, std::size_t size, std::uint64_t seed) {
    return withUsedWords({static_cast<std::uint16_t>(magic >> 32), static_cast<std::uint16_t>(magic >> 16), static_cast<std::uint16_t>(magic)}, 0,
                         size, seed);
}

std::size_t magicsOfKind(const std::string& stream, bzblocks::MagicKind kind) {
    std::size_t count = 0;
    std::uint64_t from = 0;
    while (auto magic = bzblocks::FindMagic(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), from)) {
        count += magic->kind == kind;
        from = magic->bit + 1;
    }
    return count;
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
        // Where the block's decode ends, within the byte that holds the real magic's first bits.
        {"several within the byte before a block's magic", {b2 - 7, b2 - 4, b2 - 1}, {}},
        {"end markers within the byte before a block's magic", {}, {b2 - 7, b2 - 4, b2 - 1}},
        {"just before the end marker", {end - 3}, {end - 1}},
        {"one at each bit of a stretch", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> starts = c.starts;
        if (starts.empty() && c.ends.empty())
            for (std::uint64_t bit = b1 + 64; bit < b1 + 64 + 3000; ++bit) starts.push_back(bit);
        for (unsigned workers : {1u, 3u}) {
            for (std::size_t piece : {stream.size(), std::size_t{4099}, std::size_t{97}}) {
                const Decoded decoded = parallel(stream, every(piece, stream.size()), {.workers = workers, .falseStarts = starts, .falseEnds = c.ends});
                EXPECT_EQ(decoded.result, BZ_STREAM_END) << c.name << ", " << workers << " workers, pieces of " << piece;
                EXPECT_TRUE(decoded.output == kManyBlocks) << c.name << ", " << workers << " workers, pieces of " << piece;
                EXPECT_EQ(decoded.left, 0u) << c.name << ", " << workers << " workers, pieces of " << piece;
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
    // Each once more with wrong candidates in the first two blocks and the last, whose decodes
    // then read on past them, on the caller's thread.
    const std::vector<std::uint64_t> wrong = {magics[1] + 5000, magics[2] + 300, magics[3] + 7000};
    for (const auto& c : cases) {
        const Decoded expected = sequential(c.stream, 4099);
        ASSERT_EQ(expected.result, c.result) << c.name;
        for (unsigned workers : {1u, 3u}) {
            for (const bool wrongOnes : {false, true}) {
                const std::string name = std::string(c.name) + ", " + std::to_string(workers) + " workers" + (wrongOnes ? ", wrong candidates" : "");
                const Decoded decoded = parallel(c.stream, every(4099, c.stream.size()),
                                                 {.workers = workers, .falseStarts = wrongOnes ? wrong : std::vector<std::uint64_t>{}, .falseEnds = {}});
                EXPECT_EQ(decoded.result, expected.result) << name;
                EXPECT_TRUE(decoded.output == expected.output) << name << ": " << decoded.output.size() << " bytes of output against "
                                                                << expected.output.size();
                // What an error leaves of the input is never used.
                if (c.result == BZ_STREAM_END) {
                    EXPECT_EQ(decoded.left, expected.left) << name;
                }
            }
        }
    }
}

TEST(ParallelDecoder, ACutStreamWaitsForMoreAndGivesOnlyWholeBlocks) {
    const std::string stream = bzip2(kManyBlocks, kManyBlocksLevel);
    const auto magics = magicsOf(stream);
    // In the header, before a magic, after one, in a block, in the end marker, all but the last byte.
    const std::size_t lengths[] = {3, magics[1] / 8 - 1, magics[1] / 8 + 12, (magics[2] + magics[3]) / 16, magics[4] / 8 + 2, stream.size() - 1};
    // Each also with wrong candidates in the blocks it is cut in and in the end marker's.
    const std::vector<std::uint64_t> wrong = {magics[1] + 3000, magics[2] + 3000, magics[4] - 200};
    for (std::size_t length : lengths) {
        const std::string cut = stream.substr(0, length);
        for (unsigned workers : {1u, 3u}) {
            for (const bool wrongOnes : {false, true}) {
                const std::string name = "cut after " + std::to_string(length) + " bytes" + (wrongOnes ? ", wrong candidates" : "");
                const Decoded decoded = parallel(cut, every(4099, cut.size()),
                                                 {.workers = workers, .falseStarts = {}, .falseEnds = wrongOnes ? wrong : std::vector<std::uint64_t>{}});
                EXPECT_EQ(decoded.result, BZ_OK) << name;
                EXPECT_LE(decoded.output.size(), sequential(cut, 4099).output.size()) << name;
                EXPECT_EQ(decoded.output, kManyBlocks.substr(0, decoded.output.size())) << name;
            }
        }
    }
}

// A hostile server can fill a stream's blocks with the bits of magics, thousands in each. However
// many, each compressed byte goes through libbzip2 twice at most, and what is held stays under a
// fixed amount.
TEST(ParallelDecoder, FalseMagicsCostLinearWorkAndFlatMemory) {
    const std::string small = randomBytes(1 << 20, 7), large = randomBytes(2 << 20, 8);
    const struct {
        const char* name;
        const std::string& content;
        int level;
        std::uint64_t every;
        Kinds kinds;
        unsigned workers;
        std::size_t piece, outputSize;
        std::size_t mostHeld;
    } cases[] = {
        {"block magics every 500 bytes", small, 1, 500, Kinds::Starts, 2, 65536, 65536, 128 << 10},
        {"end markers every 500 bytes", small, 1, 500, Kinds::Ends, 2, 65536, 65536, 128 << 10},
        {"block magics every 17 bytes", small, 1, 17, Kinds::Starts, 3, 65536, 65536, 128 << 10},
        {"block magics every 6 bytes", small, 1, 6, Kinds::Starts, 3, 65536, 65536, 128 << 10},
        {"both every 17 bytes, in small pieces, with little room", small, 1, 17, Kinds::Both, 3, 4099, 1000, 128 << 10},
        {"block magics every 500 bytes in blocks of level 9", large, 9, 500, Kinds::Starts, 3, 65536, 65536, 128 << 10},
    };
    for (const auto& c : cases) {
        const std::string stream = bzip2(c.content, c.level);
        ParallelDecoder::Options options = candidatesInEveryBlock(stream, c.every, c.kinds, c.workers);
        ASSERT_GT(options.falseStarts.size() + options.falseEnds.size(), 2000u) << c.name;
        ParallelDecoder decoder(std::move(options));
        const Decoded decoded = feed([&](bz_stream& io) { return decoder.Decompress(io); }, stream, every(c.piece, stream.size()), c.outputSize);
        EXPECT_EQ(decoded.result, BZ_STREAM_END) << c.name;
        EXPECT_TRUE(decoded.output == c.content) << c.name;
        EXPECT_EQ(decoded.left, 0u) << c.name;
        EXPECT_GE(decoder.BytesDecoded(), stream.size()) << c.name;
        EXPECT_LE(decoder.BytesDecoded(), 2 * stream.size()) << c.name;
        EXPECT_LE(decoder.MostBytesHeld(), c.mostHeld) << c.name;
    }
}

// The same bits in real compressed data, as any server could send: in every block's header.
TEST(ParallelDecoder, AStreamWhoseEveryBlockHoldsMagicBits) {
    const struct {
        const char* name;
        std::uint64_t magic;
        bzblocks::MagicKind kind;
        int level;
    } cases[] = {
        {"a block's magic", bzblocks::kBlockMagic, bzblocks::MagicKind::Block, 1},
        {"an end marker's magic", bzblocks::kEndMagic, bzblocks::MagicKind::End, 1},
        {"a block's magic, in blocks of level 9", bzblocks::kBlockMagic, bzblocks::MagicKind::Block, 9},
    };
    for (const auto& c : cases) {
        const std::string content = magicInEveryBlock(c.magic, 4 << 20, 5);
        const std::string stream = bzip2(content, c.level);
        // bzip2 fills a block with up to 100,000 × level - 19 bytes; none of these repeats.
        const std::size_t perBlock = 100000 * static_cast<std::size_t>(c.level) - 19;
        const std::size_t blocks = (content.size() + perBlock - 1) / perBlock;
        ASSERT_EQ(magicsOfKind(stream, c.kind), blocks + (c.kind == bzblocks::MagicKind::Block ? blocks : 1)) << c.name;
        for (unsigned workers : {1u, 3u}) {
            ParallelDecoder decoder({.workers = workers, .falseStarts = {}, .falseEnds = {}});
            const Decoded decoded = feed([&](bz_stream& io) { return decoder.Decompress(io); }, stream, every(16384, stream.size()));
            EXPECT_EQ(decoded.result, BZ_STREAM_END) << c.name << ", " << workers << " workers";
            EXPECT_TRUE(decoded.output == content) << c.name << ", " << workers << " workers";
            EXPECT_EQ(decoded.left, 0u) << c.name << ", " << workers << " workers";
            EXPECT_LE(decoder.BytesDecoded(), 2 * stream.size()) << c.name << ", " << workers << " workers";
            // A few blocks at most.
            EXPECT_LE(decoder.MostBytesHeld(), 4 * stream.size() / blocks) << c.name << ", " << workers << " workers";
        }
    }
}
