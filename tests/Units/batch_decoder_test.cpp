// The batch decoder against what bzip2 wrote: the streams of an answer back to back, fed in pieces
// of any size, with wrong end markers handed to its finder, with streams too long to hold, and the
// reports for an answer that is cut, damaged or no stream where one should begin.
#include "BatchDecoder.h"
#include "Bzip2Blocks.h"
#include "EngineFixture.h"
#include "SampleData.h"

#include <utility>

using namespace enginetest;

namespace {

struct Answer {
    std::vector<std::string> streams;  // the output of each stream that ended, in order
    std::string partial;               // output of a stream that did not end
    int result = BZ_OK;                // the last result other than BZ_OK and BZ_STREAM_END
    std::size_t left = 0;              // input not taken
};

std::vector<std::size_t> every(std::size_t piece, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < size; at += piece) cuts.push_back(at);
    cuts.push_back(size);
    return cuts;
}

// Feeds the answer as the extraction does: each piece until it is taken, a stream's output
// collected up to its end. Stops at the first error.
Answer decode(const std::string& answer, const std::vector<std::size_t>& cuts, BatchDecoder::Options options,
              std::size_t outputSize = 65536) {
    BatchDecoder decoder(std::move(options));
    Answer decoded;
    std::vector<char> buffer(outputSize);
    bz_stream io{};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        io.next_in = const_cast<char*>(answer.data() + at);
        io.avail_in = static_cast<unsigned>(cut - at);
        while (io.avail_in > 0) {
            io.next_out = buffer.data();
            io.avail_out = static_cast<unsigned>(buffer.size());
            const int result = decoder.Decompress(io);
            decoded.partial.append(buffer.data(), buffer.size() - io.avail_out);
            if (result == BZ_STREAM_END) {
                decoded.streams.push_back(std::move(decoded.partial));
                decoded.partial.clear();
            } else if (result != BZ_OK) {
                decoded.result = result;
                decoded.left = io.avail_in + (answer.size() - cut);
                return decoded;
            }
        }
        at = cut;
    }
    return decoded;
}

Answer decode(const std::string& answer, std::size_t piece, unsigned workers) {
    return decode(answer, every(piece, answer.size()), {.workers = workers, .falseEnds = {}});
}

// Bit offsets of the magics (blocks' and end markers') in `bytes`.
std::vector<std::uint64_t> magicsOf(const std::string& bytes) {
    std::vector<std::uint64_t> bits;
    std::uint64_t from = 0;
    while (auto magic = bzblocks::FindMagic(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), from)) {
        bits.push_back(magic->bit);
        from = magic->bit + 1;
    }
    return bits;
}

// Files of a batch: empty, tiny, several blocks (level 1), and one whose output is far larger
// than its stream.
const std::vector<std::string> kFiles = {
    "first file\n" + std::string(3000, 'x'),
    "",
    text(350000, 21),
    std::string(9000000, 'z') + "end",
    "tiny",
    text(5000, 3),
};
const int kLevels[] = {9, 9, 1, 9, 9, 9};

std::string answerOf(const std::vector<std::string>& files) {
    std::string answer;
    for (std::size_t i = 0; i < files.size(); ++i) answer += bzip2(files[i], kLevels[i % std::size(kLevels)]);
    return answer;
}

} // namespace

TEST(BatchDecoder, EveryStreamComesOutWholeWhateverThePiecesItArrivesIn) {
    const std::string answer = answerOf(kFiles);
    for (unsigned workers : {1u, 2u, 4u}) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4099}, std::size_t{65536}, answer.size()}) {
            if (piece == 1 && workers != 2) continue;  // byte by byte is slow; once is enough
            const Answer decoded = decode(answer, piece, workers);
            EXPECT_EQ(decoded.result, BZ_OK) << workers << " workers, pieces of " << piece;
            // Once the last byte is taken, every stream has given all its output.
            ASSERT_EQ(decoded.streams.size(), kFiles.size()) << workers << " workers, pieces of " << piece;
            for (std::size_t i = 0; i < kFiles.size(); ++i)
                EXPECT_TRUE(decoded.streams[i] == kFiles[i]) << "file " << i << ", " << workers << " workers, pieces of " << piece;
            EXPECT_TRUE(decoded.partial.empty());
        }
    }
    // A small output buffer, as a caller with little room gives.
    const Answer decoded = decode(answer, every(4099, answer.size()), {.workers = 2, .falseEnds = {}}, 1000);
    EXPECT_EQ(decoded.streams, kFiles);
}

TEST(BatchDecoder, EachPieceGivesTheStreamsThatEndedInIt) {
    // After every piece, exactly the streams whose last byte arrived have ended.
    std::vector<std::size_t> ends;
    std::string answer;
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
        answer += bzip2(kFiles[i], kLevels[i]);
        ends.push_back(answer.size());
    }
    BatchDecoder decoder({.workers = 2, .falseEnds = {}});
    std::vector<char> buffer(65536);
    bz_stream io{};
    std::size_t ended = 0, at = 0;
    for (std::size_t cut : every(3001, answer.size())) {
        io.next_in = const_cast<char*>(answer.data() + at);
        io.avail_in = static_cast<unsigned>(cut - at);
        at = cut;
        while (io.avail_in > 0) {
            io.next_out = buffer.data();
            io.avail_out = static_cast<unsigned>(buffer.size());
            const int result = decoder.Decompress(io);
            ASSERT_TRUE(result == BZ_OK || result == BZ_STREAM_END) << result;
            if (result == BZ_STREAM_END) ++ended;
        }
        const auto whole = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        ASSERT_EQ(ended, whole) << "after " << cut << " bytes";
    }
}

TEST(BatchDecoder, AWrongEndMarkerLeavesTheOutputRight) {
    const std::vector<std::string> files = {kFiles[0], kFiles[2], kFiles[5], kFiles[4]};
    std::string answer;
    std::vector<std::uint64_t> starts;  // answer bit of each stream
    for (std::size_t i = 0; i < files.size(); ++i) {
        starts.push_back(answer.size() * 8);
        answer += bzip2(files[i], i == 1 ? 1 : 9);
    }
    const auto inner = magicsOf(bzip2(files[1], 1));  // the second stream's blocks and end
    ASSERT_EQ(inner.size(), 5u);
    const std::uint64_t second = starts[1], last = starts[3];
    const struct {
        const char* name;
        std::vector<std::uint64_t> ends;
    } cases[] = {
        {"in the middle of a block", {second + (inner[1] + inner[2]) / 2}},
        {"in the first block", {second + inner[0] + 5000}},
        {"just after a block's magic", {second + inner[2] + 1}},
        {"on a byte boundary, where the next stream's header cannot follow", {second + (inner[3] / 8 + 10) * 8}},
        {"two in one stream", {second + inner[1] + 100, second + inner[3] + 100}},
        {"in two streams", {starts[0] + 200, second + inner[2] + 300}},
        {"in the last stream", {last + 40}},
        {"in the first stream's header region", {starts[0] + 33}},
    };
    for (const auto& c : cases) {
        for (unsigned workers : {1u, 3u}) {
            for (std::size_t piece : {answer.size(), std::size_t{4099}, std::size_t{97}}) {
                const Answer decoded = decode(answer, every(piece, answer.size()), {.workers = workers, .falseEnds = c.ends});
                EXPECT_EQ(decoded.result, BZ_OK) << c.name << ", " << workers << " workers, pieces of " << piece;
                EXPECT_TRUE(decoded.streams == files) << c.name << ", " << workers << " workers, pieces of " << piece << ": "
                                                      << decoded.streams.size() << " streams";
            }
        }
    }
}

TEST(BatchDecoder, AStreamTooLongToHoldIsDecodedAsItArrives) {
    const std::string answer = answerOf(kFiles);
    for (std::size_t longest : {std::size_t{1}, std::size_t{20000}}) {
        for (std::size_t piece : {std::size_t{4099}, std::size_t{100000}, answer.size()}) {
            const Answer decoded = decode(answer, every(piece, answer.size()), {.workers = 2, .longestHeldStream = longest, .falseEnds = {}});
            EXPECT_EQ(decoded.result, BZ_OK) << "longest " << longest << ", pieces of " << piece;
            EXPECT_TRUE(decoded.streams == kFiles) << "longest " << longest << ", pieces of " << piece << ": " << decoded.streams.size()
                                                   << " streams";
        }
    }
    // Together with a wrong end marker in the long stream.
    const std::string first = bzip2(kFiles[0]);
    const auto inner = magicsOf(bzip2(kFiles[2], 1));
    const Answer decoded = decode(answer, every(4099, answer.size()),
                                  {.workers = 2, .longestHeldStream = 20000, .falseEnds = {(first.size() + 14) * 8 + inner[1] + 77}});
    EXPECT_TRUE(decoded.streams == kFiles);
}

TEST(BatchDecoder, FaultsAreReportedAfterTheStreamsBeforeThem) {
    const std::string one = bzip2(kFiles[0]), two = bzip2(kFiles[5]);
    std::string damaged = two;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
    const std::string missing = "Missing data\\c.dat.bz2";
    const struct {
        const char* name;
        std::string answer;
        std::uint64_t streams;  // the answer may hold
        std::size_t ended;      // streams that give all their output
        int result;
        std::size_t left;  // untaken at the error
        std::string unexpected;
    } cases[] = {
        {"an error page instead of the answer", "<html><body>Not Found</body></html>", 3, 0, BZ_DATA_ERROR_MAGIC, 35,
         "<html><body>Not Found</body></html>"},
        {"a missing file after two", one + two + missing, 3, 2, BZ_DATA_ERROR_MAGIC, missing.size(), missing},
        {"text that begins like a header", one + "BZh" + "x", 3, 1, BZ_DATA_ERROR_MAGIC, 4, "BZhx"},
        {"a level digit that is none", one + "BZh0" + two.substr(4), 3, 1, BZ_DATA_ERROR_MAGIC, two.size(), "BZh0" + two.substr(4)},
        {"a damaged stream after one", one + damaged + one, 3, 1, BZ_DATA_ERROR, 0, ""},
        {"a stream cut short", one + two.substr(0, two.size() - 3), 3, 1, BZ_OK, 0, ""},
        {"cut inside the next header", one + "BZ", 3, 1, BZ_OK, 0, ""},
        {"bytes after the streams it may hold", one + two + "trailing", 2, 2, BZ_SEQUENCE_ERROR, 8, ""},
        {"a stream after the streams it may hold", one + two + one, 2, 2, BZ_SEQUENCE_ERROR, one.size(), ""},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.answer.size(), std::size_t{5}}) {
            BatchDecoder decoder({.workers = 2, .streams = c.streams, .falseEnds = {}});
            Answer decoded;
            std::vector<char> buffer(65536);
            bz_stream io{};
            std::size_t at = 0;
            for (std::size_t cut : every(piece, c.answer.size())) {
                io.next_in = const_cast<char*>(c.answer.data() + at);
                io.avail_in = static_cast<unsigned>(cut - at);
                while (io.avail_in > 0 && decoded.result == BZ_OK) {
                    io.next_out = buffer.data();
                    io.avail_out = static_cast<unsigned>(buffer.size());
                    const int result = decoder.Decompress(io);
                    decoded.partial.append(buffer.data(), buffer.size() - io.avail_out);
                    if (result == BZ_STREAM_END) {
                        decoded.streams.push_back(std::exchange(decoded.partial, std::string()));
                    } else if (result != BZ_OK) {
                        decoded.result = result;
                        decoded.left = io.avail_in + (c.answer.size() - cut);
                    }
                }
                if (decoded.result != BZ_OK) break;
                at = cut;
            }
            const std::string name = std::string(c.name) + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(decoded.result, c.result) << name;
            EXPECT_EQ(decoded.streams.size(), c.ended) << name;
            if (c.ended >= 1) {
                EXPECT_TRUE(decoded.streams[0] == kFiles[0]) << name;
            }
            // All of it when it came in one piece; otherwise what came of it up to that piece's end.
            if (c.result == BZ_DATA_ERROR_MAGIC && piece == c.answer.size()) {
                EXPECT_EQ(decoder.Unexpected(), c.unexpected) << name;
                EXPECT_EQ(decoded.left, c.left) << name;
            } else if (c.result == BZ_DATA_ERROR_MAGIC) {
                EXPECT_FALSE(decoder.Unexpected().empty()) << name;
                EXPECT_EQ(c.unexpected.compare(0, decoder.Unexpected().size(), decoder.Unexpected()), 0) << name;
            }
            if (c.result == BZ_SEQUENCE_ERROR) {
                EXPECT_EQ(decoded.left, c.left) << name;
            }
        }
    }
}
