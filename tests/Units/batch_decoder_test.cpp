// The batch decoder against what bzip2 wrote: the streams of an answer back to back, fed in pieces
// of any size, with wrong end markers handed to its finder or held in the compressed data itself
// (by the thousand, at a cost in work and memory that must not grow with them), with streams too
// long to hold, and the reports for an answer that is cut, damaged or no stream where one should
// begin.
#include "BatchDecoder.h"
#include "Bzip2Blocks.h"
#include "EngineFixture.h"
#include "SampleData.h"

#include <optional>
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
Answer decode(BatchDecoder& decoder, const std::string& answer, const std::vector<std::size_t>& cuts,
              std::size_t outputSize = 65536) {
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

Answer decode(const std::string& answer, const std::vector<std::size_t>& cuts, BatchDecoder::Options options,
              std::size_t outputSize = 65536) {
    BatchDecoder decoder(std::move(options));
    return decode(decoder, answer, cuts, outputSize);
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

// Every block holds the end marker's magic, 0x177245385090, in its list of used bytes.
std::string endMagicInEveryBlock(std::size_t size, std::uint64_t seed) {
    return withUsedWords({0x1772, 0x4538, 0x5090}, 0, size, seed);
}

// The stream's first block holds "BZh9" at byte 20, where an end marker at bit 80 would be
// followed by the next stream: its list of used bytes starts at bit 153 and spells it from bit 160.
constexpr std::uint64_t kEndBeforeHeader = 80;
std::string headerInFirstBlock(std::size_t size, std::uint64_t seed) {
    return withUsedWords({0x0084, 0xB4D0, 0x7200}, 4, size, seed);
}

std::size_t endMagicsIn(const std::string& bytes) {
    std::size_t count = 0;
    std::uint64_t from = 0;
    while (auto magic = bzblocks::FindMagic(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), from)) {
        count += magic->kind == bzblocks::MagicKind::End;
        from = magic->bit + 1;
    }
    return count;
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
    // After every piece, exactly the streams whose last byte arrived have ended: on the workers,
    // and after an end marker in the first stream that turns out false, on the caller's thread.
    std::vector<std::size_t> ends;
    std::string answer;
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
        answer += bzip2(kFiles[i], kLevels[i]);
        ends.push_back(answer.size());
    }
    for (const bool falseEnd : {false, true}) {
        BatchDecoder::Options options{.workers = 2, .falseEnds = {}};
        if (falseEnd) options.falseEnds = {40};
        BatchDecoder decoder(std::move(options));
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
            ASSERT_EQ(ended, whole) << "after " << cut << " bytes" << (falseEnd ? ", a false end" : "");
        }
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

// A hostile server can fill a stream with the end marker's bits. However many, each compressed
// byte goes through libbzip2 twice at most here, and what is held does not grow with the stream:
// a stream before its first false marker at most.
TEST(BatchDecoder, FalseEndsCostLinearWorkAndFlatMemory) {
    const std::vector<std::string> files = {kFiles[0], randomBytes(4 << 20, 7), kFiles[5], kFiles[4]};
    std::string answer;
    std::vector<std::uint64_t> starts;
    for (const std::string& file : files) {
        starts.push_back(answer.size());
        answer += bzip2(file);
    }
    const std::uint64_t longStart = starts[1], longEnd = starts[2];
    const struct {
        const char* name;
        std::uint64_t from, every;  // bytes into the long stream
        unsigned workers;
        std::size_t piece;
        std::size_t mostHeld;
    } cases[] = {
        {"from its start", 1000, 1000, 2, 65536, 256 << 10},
        {"from 2 MB on, the stream held whole up to there", 2 << 20, 777, 3, 4099, (2 << 20) + (256 << 10)},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> ends;
        for (std::uint64_t at = longStart + c.from; at + 100 < longEnd; at += c.every) ends.push_back(at * 8 + at % 7);
        ASSERT_GT(ends.size(), 2500u) << c.name;
        BatchDecoder decoder({.workers = c.workers, .falseEnds = ends});
        const Answer decoded = decode(decoder, answer, every(c.piece, answer.size()));
        EXPECT_EQ(decoded.result, BZ_OK) << c.name;
        EXPECT_TRUE(decoded.streams == files) << c.name << ": " << decoded.streams.size() << " streams";
        EXPECT_GE(decoder.BytesDecoded(), answer.size()) << c.name;
        EXPECT_LE(decoder.BytesDecoded(), 2 * answer.size()) << c.name;
        EXPECT_LE(decoder.MostBytesHeld(), c.mostHeld) << c.name;
    }
}

// The same bits in real compressed data, as any server could send: in every block's header.
TEST(BatchDecoder, AStreamWhoseEveryBlockHoldsTheEndMarkerBits) {
    const std::vector<std::string> files = {kFiles[0], endMagicInEveryBlock(4 << 20, 5), kFiles[5]};
    const std::string marked = bzip2(files[1], 1);
    ASSERT_GE(endMagicsIn(marked), 42u);  // one in each block, and the real end
    const std::string answer = bzip2(files[0]) + marked + bzip2(files[2]);
    for (unsigned workers : {1u, 3u}) {
        BatchDecoder decoder({.workers = workers, .falseEnds = {}});
        const Answer decoded = decode(decoder, answer, every(16384, answer.size()));
        EXPECT_EQ(decoded.result, BZ_OK) << workers << " workers";
        EXPECT_TRUE(decoded.streams == files) << workers << " workers: " << decoded.streams.size() << " streams";
        EXPECT_LE(decoder.BytesDecoded(), 2 * answer.size()) << workers << " workers";
        EXPECT_LE(decoder.MostBytesHeld(), std::size_t{256} << 10) << workers << " workers";
    }
}

// A false end marker that what looks like a header follows: the finder takes a stream to begin
// there and goes on to the streams after it, which the workers decode while a long stream before
// them keeps the front. Once the front turns out not to end, all of that is decoded again on the
// caller's thread, in order, and what follows is reported as it would be otherwise.
TEST(BatchDecoder, AFalseEndThatAHeaderFollows) {
    const std::vector<std::string> files = {randomBytes(512 << 10, 11), headerInFirstBlock(20000, 3), kFiles[0], kFiles[5], kFiles[4]};
    std::string streams;
    for (const std::string& file : files) streams += bzip2(file);
    const std::size_t marked = bzip2(files[0]).size();
    ASSERT_EQ(streams.substr(marked + 20, 4), "BZh9");
    const std::string missing = "Missing data\\c.dat.bz2", another = bzip2(kFiles[0]);
    std::string damaged = bzip2(kFiles[5]);
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
    const struct {
        const char* name;
        std::string after;
        std::uint64_t streams;  // the answer may hold
        int result;
        std::optional<std::size_t> left;  // untaken at the error, when the answer comes in one piece
    } cases[] = {
        {"nothing after them", "", 5, BZ_OK, std::nullopt},
        {"a missing file after them", missing, 6, BZ_DATA_ERROR_MAGIC, missing.size()},
        {"a stream after the streams it may hold", another, 5, BZ_SEQUENCE_ERROR, another.size()},
        {"a damaged stream after them", damaged, 6, BZ_DATA_ERROR, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string answer = streams + c.after;
        for (unsigned workers : {1u, 3u}) {
            for (std::size_t piece : {answer.size(), std::size_t{65536}}) {
                const std::string name = std::string(c.name) + ", " + std::to_string(workers) + " workers, pieces of " + std::to_string(piece);
                BatchDecoder decoder({.workers = workers, .streams = c.streams, .falseEnds = {marked * 8 + kEndBeforeHeader}});
                const Answer decoded = decode(decoder, answer, every(piece, answer.size()));
                EXPECT_EQ(decoded.result, c.result) << name;
                EXPECT_TRUE(decoded.streams == files) << name << ": " << decoded.streams.size() << " streams";
                if (c.result == BZ_DATA_ERROR_MAGIC) {
                    EXPECT_EQ(c.after.compare(0, decoder.Unexpected().size(), decoder.Unexpected()), 0) << name;
                    EXPECT_FALSE(decoder.Unexpected().empty()) << name;
                }
                if (piece == answer.size() && c.left) {
                    EXPECT_EQ(decoded.left, *c.left) << name;
                }
                if (piece == answer.size() && c.result == BZ_DATA_ERROR_MAGIC) {
                    EXPECT_EQ(decoder.Unexpected(), c.after) << name;
                }
            }
        }
    }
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
    // Each once more with an end marker in the first stream that turns out false: from there on
    // the answer is decoded on the caller's thread, and must report the same.
    for (const auto& c : cases) {
        for (const bool falseEnd : {false, true}) {
            for (std::size_t piece : {c.answer.size(), std::size_t{5}}) {
                BatchDecoder::Options options{.workers = 2, .streams = c.streams, .falseEnds = {}};
                if (falseEnd) options.falseEnds = {40};
                BatchDecoder decoder(std::move(options));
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
                const std::string name = std::string(c.name) + ", pieces of " + std::to_string(piece) + (falseEnd ? ", a false end" : "");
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
}
