// Content-defined chunks, their index, and streams whose blocks end at chunk ends: the cuts follow
// the content, the index reads back only whole and consistent, the stream is a bzip2 stream like
// any other, and unchanged chunks keep their blocks from one publication to the next, but only
// blocks whose CRC is their chunk's.
#include "BlockCompressor.h"
#include "ChunkDecoder.h"
#include "ChunkIndex.h"
#include "Chunker.h"
#include "EngineFixture.h"
#include "ListSignature.h"
#include "ChunkedStream.h"
#include "SampleData.h"

#include <bzlib.h>
#include <cstdio>
#include <set>

using namespace enginetest;

namespace {

// The pieces of `content` as one Chunker cuts them, in order; joined they give the content again.
// The chunker lives through the whole loop because a chunk may begin in one portion of the input
// and end in a later one.
std::vector<std::string> cut(const std::string& content) {
    std::vector<std::string> pieces;
    chunks::Chunker chunker;
    std::string piece;
    const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
    // The size of a portion follows from its position, so every run feeds the same ones: 1 byte at
    // 0, 32 at 1, 1024 at 33, 32768 at 1057, and never more than 70000 or than what is left.
    for (std::size_t at = 0; at < content.size();) {
        // In pieces of odd sizes: where the input breaks must not move a cut.
        const std::size_t size = std::min<std::size_t>(content.size() - at, 1 + (at * 31) % 70000);
        std::size_t taken = 0;
        while (taken < size) {
            bool ended = false;
            // Next may take less than it is offered, since it stops where a chunk ends; the rest
            // is offered again as the start of the next chunk. The loop ends only because each
            // call takes at least one byte.
            const std::size_t n = chunker.Next(data + at + taken, size - taken, ended);
            piece.append(content, at + taken, n);
            taken += n;
            // The exchange hands the finished piece over and leaves an empty one for the next
            // chunk to grow in.
            if (ended) pieces.push_back(std::exchange(piece, std::string()));
        }
        at += size;
    }
    // The end of the content is not reported as a cut, so the bytes after the last cut are added
    // here. Empty content gives no pieces at all.
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// Decodes a whole stream in one call. The buffer has one byte more than expected, so a stream that
// decodes to one byte too many comes back visibly longer. On an error a text is returned instead,
// which differs from the content it is compared with.
std::string bunzip2(const std::string& stream, std::size_t expected) {
    std::string out(expected + 1, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(stream.data()), static_cast<unsigned>(stream.size()), 0, 0) != BZ_OK)
        return "(not a stream libbzip2 reads)";
    // libbzip2 has replaced the room given in `length` by the number of bytes it wrote.
    out.resize(length);
    return out;
}

} // namespace

TEST(Chunks, TheBlockCrcIsBzip2s) {
    EXPECT_EQ(bzblocks::Crc("123456789", 9), 0xFC891918u);  // CRC-32/BZIP2's check value
    // In pieces of every length it is the same; and it is the CRC that libbzip2 keeps of a block.
    const std::string content = randomBytes(100000, 8);
    // The CRC of the first part is passed on as the start for the second. The splits lie just
    // below, at and above 8 bytes, and the last leaves 34463 of the 100000 bytes for the second
    // call.
    for (std::size_t split : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{65537}})
        EXPECT_EQ(bzblocks::Crc(content.data() + split, content.size() - split, bzblocks::Crc(content.data(), split)),
                  bzblocks::Crc(content.data(), content.size()))
            << split;
    const std::string stream = bzip2(content);
    const auto block = bzblocks::SoleBlock(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->crc, bzblocks::Crc(content.data(), content.size()));
}

TEST(Chunks, CutsFollowTheContentAndResynchroniseAfterAChange) {
    const std::string content = gameLike(6 << 20, 1);
    const std::vector<std::string> pieces = cut(content);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        joined += pieces[i];
        EXPECT_LE(pieces[i].size(), chunks::kMaxSize) << i;
        // The last piece ends with the content and not at a cut, so it alone may be shorter than
        // the minimum.
        if (i + 1 < pieces.size()) {
            EXPECT_GE(pieces[i].size(), chunks::kMinSize) << i;
        }
    }
    EXPECT_TRUE(joined == content);
    EXPECT_GT(pieces.size(), content.size() / chunks::kMaxSize);
    EXPECT_EQ(cut(content), pieces) << "the same content is cut the same way";

    // 1,000 bytes inserted early: the chunks before stay, and after the next few cuts so do all.
    std::string changed = content;
    changed.insert(2 << 20, randomBytes(1000, 99));
    const std::vector<std::string> after = cut(changed);
    // As a set, each piece of the new cut counts once at most, wherever it stood before. Order is
    // not looked at here; the comparison of the first three pieces does that.
    std::set<std::string> before(pieces.begin(), pieces.end());
    std::size_t kept = 0;
    for (const std::string& piece : after) kept += before.count(piece);
    // At most four pieces of the new cut may be unknown to the old one: the one with the insertion
    // and those until the cuts meet again.
    EXPECT_GE(kept + 4, after.size()) << kept << " of " << after.size() << " chunks kept";
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3), std::vector<std::string>(pieces.begin(), pieces.begin() + 3));
}

TEST(Chunks, TheIndexReadsBackOnlyWholeAndConsistent) {
    const Compressed compressed = compressAtChunks(gameLike(3 << 20, 2));
    const std::string bytes = chunks::WriteIndex(compressed.index);
    const auto read = chunks::ReadIndex(bytes);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->CutAsHere());
    EXPECT_EQ(read->length, std::uint64_t{3} << 20);
    EXPECT_EQ(read->streamLength, compressed.stream.size());
    ASSERT_EQ(read->chunks.size(), compressed.index.chunks.size());
    for (std::size_t i = 0; i < read->chunks.size(); ++i) {
        EXPECT_EQ(read->chunks[i].length, compressed.index.chunks[i].length);
        EXPECT_EQ(read->chunks[i].bits, compressed.index.chunks[i].bits);
        EXPECT_EQ(read->chunks[i].sha256, compressed.index.chunks[i].sha256);
    }

    // Each call changes one byte in a fresh copy, so a case differs from the valid index in that
    // place alone.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        std::string copy = bytes;
        copy[at] = static_cast<char>(value);
        return copy;
    };
    // The chunk entries begin after 48 bytes. The cases below use the first 8 bytes of an entry: 4
    // for the chunk's length, then 4 for its block's bits, lowest byte first, so 10 00 00 00 is 16
    // bits.
    constexpr std::size_t header = 48, firstChunk = header;
    // Replaced fields keep their width, so the index keeps its size and is not refused for that.
    // Strings with zero bytes are given their length of 4, as they would otherwise end at the
    // first zero.
    const struct {
        const char* name;
        std::string bytes;
    } malformed[] = {
        {"empty", ""},
        {"another magic", changed(0, 'X')},
        {"another version", changed(4, 2)},
        {"one byte short", bytes.substr(0, bytes.size() - 1)},
        {"one byte more", bytes + "x"},
        {"no chunks but their count", bytes.substr(0, header)},
        {"a level of 0", changed(24, 0)},
        {"a chunk of no bytes", bytes.substr(0, firstChunk) + std::string(4, '\0') + bytes.substr(firstChunk + 4)},
        {"a chunk longer than the largest", bytes.substr(0, firstChunk) + std::string("\x01\x00\x08\x00", 4) + bytes.substr(firstChunk + 4)},
        {"a block of a few bits", bytes.substr(0, firstChunk + 4) + std::string("\x10\x00\x00\x00", 4) + bytes.substr(firstChunk + 8)},
        {"a block longer than a block can be", bytes.substr(0, firstChunk + 4) + std::string("\xFF\xFF\xFF\x0F", 4) + bytes.substr(firstChunk + 8)},
        {"lengths that do not add up", changed(firstChunk, static_cast<std::uint8_t>(bytes[firstChunk] ^ 1))},
        {"blocks that do not fill the stream", changed(36, static_cast<std::uint8_t>(bytes[36] + 1))},
    };
    for (const auto& c : malformed) EXPECT_FALSE(chunks::ReadIndex(c.bytes)) << c.name;
}

TEST(Chunks, AStreamCutAtChunksIsAnOrdinaryStreamWithABlockPerChunk) {
    const std::string content = gameLike(3 << 20, 3);
    const Compressed compressed = compressAtChunks(content);
    EXPECT_TRUE(bunzip2(compressed.stream, content.size()) == content);
#ifndef _WIN32
    // And the bzip2 tool reads it as it reads its own.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("chunks_test." + std::to_string(sys::ProcessId()) + ".bz2");
    writeFile(file, compressed.stream);
    std::FILE* pipe = popen(("bzip2 -dc '" + file.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char block[65536];
    // The pipe is read to its end before pclose waits for the tool, which would otherwise stall on
    // a full pipe. The exit code then tells whether the tool accepted the stream.
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) decoded.append(block, n);
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove(file);
    EXPECT_TRUE(decoded == content);
#endif

    // Every block decodes alone to its chunk; a block taken for another chunk decodes to nothing.
    chunks::ChunkDecoder decoder(2);
    const chunks::ChunkIndex& index = compressed.index;
    // Where the current chunk begins in the content: the sum of the lengths before it.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        // Blocks begin and end at any bit, so whole bytes are cut out and the bit within the first
        // is passed along. A block of 5000 bits at bit 1003 begins at bit 3 of byte 125 and needs
        // (3 + 5000 + 7) / 8 = 626 bytes.
        const std::uint64_t start = index.BlockStart(i);
        decoder.Add(compressed.stream.substr(start / 8, (start % 8 + index.chunks[i].bits + 7) / 8), start % 8, index.chunks[i], 9);
        const auto chunk = decoder.Next();
        ASSERT_TRUE(chunk) << i;
        EXPECT_TRUE(*chunk == content.substr(offset, index.chunks[i].length)) << i;
        offset += index.chunks[i].length;
    }
    const std::uint64_t start = index.BlockStart(1);
    // The bytes and the bit offset are those of block 1, but the entry is that of chunk 0, so what
    // is decoded cannot match it.
    decoder.Add(compressed.stream.substr(start / 8, (start % 8 + index.chunks[1].bits + 7) / 8), start % 8, index.chunks[0], 9);
    EXPECT_FALSE(decoder.Next());
}

TEST(Chunks, UnchangedChunksKeepTheirBlocksAndALyingIndexChangesNothing) {
    const std::string first = gameLike(4 << 20, 4);
    const Compressed earlier = compressAtChunks(first);
    const std::filesystem::path stream = std::filesystem::temp_directory_path() / ("chunks_reuse." + std::to_string(sys::ProcessId()) + ".bz2");
    writeFile(stream, earlier.stream);

    std::string next = first;
    // Each edit replaces as many bytes as it writes, so everything outside the three places keeps
    // its position too.
    for (std::size_t at : {std::size_t{300000}, std::size_t{2000000}, std::size_t{3500000}}) next.replace(at, 5000, randomBytes(5000, at));
    {
        const bzblocks::EarlierBlocks blocks(earlier.index, stream);
        const Compressed again = compressAtChunks(next, &blocks);
        EXPECT_TRUE(bunzip2(again.stream, next.size()) == next);
        // Six blocks may be new, two for each edit, as an edit can lie across a cut or move one.
        EXPECT_GE(again.reused + 6, again.index.chunks.size()) << again.reused << " of " << again.index.chunks.size();
        EXPECT_GT(again.reused, 0u);
    }

    // An index that gives two chunks each other's blocks: a block whose CRC is not its chunk's is
    // never taken. An index of another stream (another length): none is.
    chunks::ChunkIndex lying = earlier.index;
    // Only the digests change places, so lengths and bits still describe the stream. Looking up
    // the content of chunk 6 now leads to the block of chunk 5; its CRC differs, and the chunk has
    // to be compressed anew. The other blocks can still be reused.
    std::swap(lying.chunks[5].sha256, lying.chunks[6].sha256);
    {
        const bzblocks::EarlierBlocks blocks(lying, stream);
        const Compressed again = compressAtChunks(next, &blocks);
        EXPECT_TRUE(bunzip2(again.stream, next.size()) == next);
        EXPECT_GT(again.reused, 0u);
    }
    // One byte more and the file no longer has the stream length that the index states. The result
    // must still decode to the new content, with every block compressed anew.
    writeFile(stream, earlier.stream + "x");
    {
        const bzblocks::EarlierBlocks blocks(earlier.index, stream);
        const Compressed again = compressAtChunks(next, &blocks);
        EXPECT_TRUE(bunzip2(again.stream, next.size()) == next);
        EXPECT_EQ(again.reused, 0u);
    }
    std::filesystem::remove(stream);
}
