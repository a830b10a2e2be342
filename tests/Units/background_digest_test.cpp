#include "BackgroundDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
    std::string text;
    char pair[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

} // namespace

// The digests of the pieces are those of their bytes back to back, however they are cut, and
// more pieces than the thread lets wait go through.
TEST(BackgroundDigest, DigestsOfThePiecesInOrder) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        const char* md5;
        const char* sha256;
    } cases[] = {
        {"nothing", {}, "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc whole", {"abc"}, "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc cut", {"a", "", "b", "c"}, "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a million a's in 1,000 pieces", std::vector<std::string>(1000, std::string(1000, 'a')), "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        for (const bool withSha256 : {false, true}) {
            BackgroundDigest digest(withSha256);
            for (const std::string& piece : c.pieces) digest.Add(piece);
            const BackgroundDigest::Digests digests = digest.Finish();
            ASSERT_TRUE(digests.ok) << c.name;
            EXPECT_EQ(hex(digests.md5), c.md5) << c.name;
            if (withSha256) EXPECT_EQ(hex(digests.sha256), c.sha256) << c.name;
            else EXPECT_EQ(hex(digests.sha256), std::string(64, '0')) << c.name;
        }
    }
}

// Buffers taken back for reuse come refilled: the digest is of what they hold when handed over,
// never of what they held before, whatever length they had.
TEST(BackgroundDigest, ReusedBuffersCarryTheirNewBytes) {
    BackgroundDigest digest(true);
    std::size_t reused = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string piece = digest.Spare();
        if (piece.capacity() != 0) ++reused;
        // Lengths that rise and fall, so that a buffer is cut short and lengthened in turn.
        piece.resize(i % 2 == 0 ? 1500 : 500);
        std::fill(piece.begin(), piece.end(), 'a');
        digest.Add(std::move(piece));
    }
    const BackgroundDigest::Digests digests = digest.Finish();
    ASSERT_TRUE(digests.ok);
    // A million a's.
    EXPECT_EQ(hex(digests.md5), "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(hex(digests.sha256), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_GT(reused, 0u) << "no buffer came back for reuse";
}
