// The bzip2 format at the level of blocks: magics found at every bit offset, a block decoded on
// its own, blocks encoded apart joined into one stream. libbzip2 judges every stream made here.
#include "Bzip2Blocks.h"
#include "EngineFixture.h"
#include "SampleData.h"

#include <bzlib.h>
#include <set>

using namespace enginetest;

namespace {

const std::uint8_t* bytesOf(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool bitAt(const std::string& data, std::uint64_t bit) {
    return (static_cast<unsigned char>(data[bit / 8]) >> (7 - bit % 8) & 1) != 0;
}

void writeBits(std::string& data, std::uint64_t bit, std::uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++bit) {
        const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        auto& byte = reinterpret_cast<unsigned char&>(data[bit / 8]);
        byte = (value >> (count - 1 - i) & 1) ? byte | mask : byte & ~mask;
    }
}

// Every magic, found by sliding a 48-bit window one bit at a time.
std::vector<std::pair<std::uint64_t, bzblocks::MagicKind>> magicsBitByBit(const std::string& data) {
    std::vector<std::pair<std::uint64_t, bzblocks::MagicKind>> found;
    std::uint64_t window = 0;
    for (std::uint64_t bit = 0; bit < data.size() * 8; ++bit) {
        window = (window << 1 | (bitAt(data, bit) ? 1 : 0)) & 0xFFFFFFFFFFFF;
        if (bit + 1 < 48) continue;
        if (window == bzblocks::kBlockMagic) found.emplace_back(bit + 1 - 48, bzblocks::MagicKind::Block);
        if (window == bzblocks::kEndMagic) found.emplace_back(bit + 1 - 48, bzblocks::MagicKind::End);
    }
    return found;
}

std::vector<std::pair<std::uint64_t, bzblocks::MagicKind>> magicsFound(const std::string& data, std::uint64_t from = 0) {
    std::vector<std::pair<std::uint64_t, bzblocks::MagicKind>> found;
    while (auto magic = bzblocks::FindMagic(bytesOf(data), data.size(), from)) {
        found.emplace_back(magic->bit, magic->kind);
        from = magic->bit + 1;
    }
    return found;
}

// libbzip2 on a whole stream: its result and output.
std::pair<int, std::string> bunzip2(const std::string& stream, std::size_t length) {
    bz_stream bz{};
    BZ2_bzDecompressInit(&bz, 0, 0);
    bz.next_in = const_cast<char*>(stream.data());
    bz.avail_in = static_cast<unsigned>(length);
    std::string output;
    int result = BZ_OK;
    do {
        char buffer[65536];
        bz.next_out = buffer;
        bz.avail_out = sizeof buffer;
        result = BZ2_bzDecompress(&bz);
        output.append(buffer, sizeof buffer - bz.avail_out);
    } while (result == BZ_OK && bz.avail_out == 0);
    BZ2_bzDecompressEnd(&bz);
    return {result, output};
}

} // namespace

TEST(Bzip2Blocks, FindsEveryMagicAtEveryBitOffsetAndNothingElse) {
    std::string data = randomBytes(6000, 1);
    for (unsigned shift = 0; shift < 8; ++shift) {
        writeBits(data, 8 * (100 + 600 * shift) + shift, bzblocks::kBlockMagic, 48);
        writeBits(data, 8 * (400 + 600 * shift) + shift, bzblocks::kEndMagic, 48);
    }
    writeBits(data, 0, bzblocks::kBlockMagic, 48);                           // at the very start
    writeBits(data, 8 * data.size() - 48 - 3, bzblocks::kEndMagic, 48);      // ending 3 bits before the end
    writeBits(data, 8 * 5000 + 1, bzblocks::kBlockMagic, 48);                // two close together
    writeBits(data, 8 * 5000 + 1 + 50, bzblocks::kBlockMagic, 48);

    const auto expected = magicsBitByBit(data);
    ASSERT_GE(expected.size(), 20u);
    EXPECT_EQ(magicsFound(data), expected);
    // From any magic on, the search finds it and all after it.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(magicsFound(data, expected[i].first), std::vector(expected.begin() + static_cast<std::ptrdiff_t>(i), expected.end()));
    // A magic whose last byte has not arrived is not found yet.
    const std::string cut = data.substr(0, data.size() - 1);
    EXPECT_EQ(magicsFound(cut), std::vector(expected.begin(), expected.end() - 1));
}

TEST(Bzip2Blocks, AWrappedBlockDecodesAloneAndEndsExactlyAtItsByte) {
    // One-block streams of growing inputs give blocks of every length modulo 8; a stream of many
    // blocks gives blocks that start at other bit offsets.
    std::vector<std::pair<std::string, std::string>> streams;  // stream, content
    for (int n = 1; n <= 60; ++n) {
        const std::string content = text(static_cast<std::size_t>(n) * 31, static_cast<std::uint64_t>(n));
        streams.emplace_back(bzip2(content, 1), content);
    }
    const std::string many = text(350000, 7);
    streams.emplace_back(bzip2(many, 1), many);

    std::set<std::uint64_t> lengthsModulo8;
    for (const auto& [stream, content] : streams) {
        const auto magics = magicsFound(stream);
        ASSERT_GE(magics.size(), 2u);
        std::string output;
        for (std::size_t i = 0; i + 1 < magics.size(); ++i) {
            const std::uint64_t from = magics[i].first, count = magics[i + 1].first - from;
            lengthsModulo8.insert(count % 8);
            bzblocks::WrappedBlock wrapped;
            bzblocks::WrapBlock(bytesOf(stream), from, count, stream[3] - '0', wrapped);
            const std::string& alone = wrapped.stream.Bytes();
            const auto [result, decoded] = bunzip2(alone, alone.size());
            ASSERT_EQ(result, BZ_STREAM_END) << "block " << i << " of a stream of " << content.size() << " bytes";
            output += decoded.substr(wrapped.skipOutput);
            // The block's output can start only once its last byte is there.
            EXPECT_EQ(bunzip2(alone, wrapped.blockEnd - 1).second.size(), wrapped.skipOutput);
            EXPECT_GT(bunzip2(alone, wrapped.blockEnd).second.size(), wrapped.skipOutput);
        }
        EXPECT_EQ(output, content);
    }
    EXPECT_EQ(lengthsModulo8.size(), 8u);
}

TEST(Bzip2Blocks, BlocksEncodedApartJoinIntoOneStream) {
    const std::vector<std::string> parts = {"a", text(1000, 2), randomBytes(50000, 3), std::string(100000, '\0'), text(300000, 4)};
    bzblocks::StreamJoiner joiner(9);
    std::string joined, content;
    for (const std::string& part : parts) {
        const std::string alone = bzip2(part);
        const auto block = bzblocks::SoleBlock(bytesOf(alone), alone.size());
        ASSERT_TRUE(block) << part.size() << " bytes";
        joiner.Add(bytesOf(alone), *block);
        joined += joiner.TakeBytes();
        content += part;
    }
    joined += joiner.Finish();
    // libbzip2 checks each block's CRC and the combined one.
    EXPECT_EQ(bunzip2(joined, joined.size()), std::make_pair(BZ_STREAM_END, content));
    EXPECT_EQ(magicsFound(joined).size(), parts.size() + 1);

    // No block at all is the stream of empty input.
    EXPECT_EQ(bzblocks::StreamJoiner(9).Finish(), bzip2(""));
    // Only a stream of exactly one block has a sole block.
    const std::string two = bzip2(text(150000, 5), 1);
    EXPECT_FALSE(bzblocks::SoleBlock(bytesOf(two), two.size()));
    EXPECT_FALSE(bzblocks::SoleBlock(bytesOf(bzip2("")), bzip2("").size()));
    const std::string page = "<!DOCTYPE html><html>no stream here</html>";
    EXPECT_FALSE(bzblocks::SoleBlock(bytesOf(page), page.size()));
}
