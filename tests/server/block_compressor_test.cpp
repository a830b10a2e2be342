// The block compressor writes, byte for byte, the stream libbzip2 writes for the whole input in one
// go: its blocks end where libbzip2's do, whatever the runs of equal bytes around the ends, the
// number of threads or the pieces the input comes in.
#include "BlockCompressor.h"
#include "Helpers.h"

#include <bzlib.h>
#include <gtest/gtest.h>

using namespace helpers;

namespace {

std::string oneGo(const std::string& input) {
    std::string out(input.size() + input.size() / 100 + 700, '\0');
    auto length = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(input.data()), static_cast<unsigned>(input.size()), 9, 0, 0), BZ_OK);
    out.resize(length);
    return out;
}

std::string inBlocks(const std::string& input, unsigned threads, std::size_t piece) {
    std::string out;
    bzblocks::BlockCompressor compressor(threads, [&out](const char* data, std::size_t size) { out.append(data, size); });
    for (std::size_t at = 0; at < input.size(); at += piece) compressor.Add(input.data() + at, std::min(piece, input.size() - at));
    compressor.Finish();
    return out;
}

// Bytes without two equal neighbours: libbzip2's first stage takes each as one, so the block fills
// after exactly 100,000 × 9 − 19 of them.
std::string withoutRuns(std::size_t size, unsigned seed) {
    std::string bytes = RandomBytes(size, seed);
    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (bytes[i] == bytes[i - 1]) bytes[i] = static_cast<char>(bytes[i] + 1);
    return bytes;
}

constexpr std::size_t kFull = 900000 - 19;

} // namespace

TEST(BlockCompressor, WritesTheStreamLibbzip2WritesInOneGo) {
    std::string text;
    while (text.size() < 1500000) text += "the keep of the north gate, " + std::to_string(text.size() % 977) + "\n";
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"nothing", ""},
        {"one byte", "x"},
        {"text over two blocks", text},
        {"random bytes over three blocks", RandomBytes(2000000, 1)},
        {"zeros: blocks of 46 MB", std::string(50 << 20, '\0')},
        {"a block that fills one byte before the end", withoutRuns(kFull, 2)},
        {"a block that fills with the last byte", withoutRuns(kFull + 1, 3)},
        {"a block that fills with the byte before the last", withoutRuns(kFull + 2, 4)},
        {"a run across the end of a block", withoutRuns(kFull - 10, 5) + std::string(300, 'a') + withoutRuns(5000, 6)},
        {"a run of 255 ending where the block fills", withoutRuns(kFull - 5, 7) + std::string(255, 'b') + "c" + withoutRuns(100, 8)},
        {"runs of every length from 1 to 300", [] {
             std::string runs;
             while (runs.size() < 2500000)
                 for (std::size_t length = 1; length <= 300; ++length) runs += std::string(length, static_cast<char>('a' + length % 26));
             return runs;
         }()},
    };
    for (const auto& c : cases) {
        const std::string expected = oneGo(c.input);
        const std::pair<unsigned, std::size_t> runs[] = {{1, 1 << 20}, {2, 4099}, {3, c.input.size() + 1}};
        for (const auto& [threads, piece] : runs) {
            EXPECT_TRUE(inBlocks(c.input, threads, piece) == expected) << c.name << ", " << threads << " threads, pieces of " << piece;
        }
    }
}
