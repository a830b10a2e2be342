/*
 * Checks the downloader's small helpers against tables of inputs and exact results: texts for
 * speed and amount, file addresses, pauses between tries, and the reading of HTTP header lines.
 * Each case calls its functions directly, without a connection, and shares no state with the
 * others, so their order does not matter. The header readers answer with an empty optional when a
 * line is not theirs or cannot be read exactly, which keeps a real 0 apart from no answer.
 */
#include "DownloaderThread.h"
#include "RangeAnswer.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

TEST(TransferTexts, SpeedRule) {
    // The unit is chosen before rounding, in steps of 1000. So 999.6 is still below 1000 and
    // prints as "1000 B/s", while exactly 1000 becomes "1 KB/s". Megabytes alone carry a decimal:
    // 12345678 gives 12.3.
    const struct {
        double speed;
        const char16_t* text;
    } cases[] = {
        {0, u"0 B/s"},
        {999.4, u"999 B/s"},
        {999.6, u"1000 B/s"},
        {1000, u"1 KB/s"},
        {999999, u"1000 KB/s"},
        {1000000, u"1.0 MB/s"},
        {12345678, u"12.3 MB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(speedText(c.speed), c.text) << c.speed;
}

TEST(TransferTexts, AmountRule) {
    // Each amount picks its own unit, so one text can mix MB and GB. Gigabytes begin above
    // 1000000000, not at it: that value prints as "1000 MB", one byte more as "1.0 GB". Megabytes
    // are whole numbers, so 2400000 gives 2. With a total of 0 the percentage is left out, as
    // there is nothing to divide by.
    const struct {
        std::int64_t received, total;
        const char16_t* text;
    } cases[] = {
        {2400000, 10000000, u"2 MB of 10 MB (24%)"},
        {1500000000, 3000000000, u"1.5 GB of 3.0 GB (50%)"},
        {1000000000, 2000000000, u"1000 MB of 2.0 GB (50%)"},
        {1000000001, 2000000000, u"1.0 GB of 2.0 GB (50%)"},
        {0, 0, u"0 MB of 0 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(amountText(c.received, c.total), c.text) << c.received;
}

TEST(TransferTexts, FileAddressKeepsSeparatorsAndEscapesTheRest) {
    // Backslashes become slashes, and ".bz2" follows the name. Other characters are escaped as
    // UTF-8 bytes, so one letter can give two escapes: "ż" becomes %C5%BC. A percent sign in a
    // name is itself escaped, so "%2F" turns into "%252F" and cannot be read as a separator.
    const struct {
        const char16_t* path;
        const char* address;
    } cases[] = {
        {u"data\\My File.txt", "http://h/u/data/My%20File.txt.bz2"},
        {u"game.exe", "http://h/u/game.exe.bz2"},
        {u"system\\Game Data.bin", "http://h/u/system/Game%20Data.bin.bz2"},
        {u"a\\b\\c~d_e-f.g", "http://h/u/a/b/c~d_e-f.g.bz2"},
        {u"dane\\żółw%2F.pak", "http://h/u/dane/%C5%BC%C3%B3%C5%82w%252F.pak.bz2"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileAddress(u"http://h/u/", c.path), c.address) << String(c.path);
}

// The pauses between tries follow the stall limit: a second, then two, at the default; shorter in
// proportion under a shorter limit, so that a short limit also means short pauses; never longer.
TEST(TransferLimits, PausesBetweenTriesFollowTheStallLimit) {
    // The pause is the try's number times 1000 ms, scaled by limit / 30 and capped at a limit of
    // 30. Fractions are cut: a limit of 1 gives 1000 / 30 = 33 and 2000 / 30 = 66.
    const struct {
        std::uint32_t limit;
        int attempt;
        long long milliseconds;
    } cases[] = {
        {30, 1, 1000}, {30, 2, 2000}, {1, 1, 33}, {1, 2, 66}, {15, 2, 1000}, {3600, 1, 1000}, {3600, 2, 2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pauseAfterTry(c.attempt, *StallLimit::FromSeconds(c.limit)).count(), c.milliseconds) << c.limit << " s, try " << c.attempt;
    EXPECT_EQ(StallLimit().Seconds(), 30u) << "the default";
    // Limits run from 1 to 3600 seconds, and outside that range FromSeconds returns nothing. The
    // loop above may dereference its result because its limits all lie within the range.
    EXPECT_FALSE(StallLimit::FromSeconds(0));
    EXPECT_FALSE(StallLimit::FromSeconds(3601));
}

TEST(RangeAnswer, StatusLines) {
    // There are three outcomes: the status, 0 for a status line whose number cannot be read, and
    // no value for a line of another kind. The "HTTP/" prefix must match in case, unlike the
    // header names below.
    const struct {
        const char* line;
        std::optional<int> status;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", 206},
        {"HTTP/2 200\r\n", 200},
        {"HTTP/1.1 404 Not Found\r\n", 404},
        {"HTTP/1.1 20\r\n", 0},     // too short to hold a status
        {"HTTP/1.1 2x6 Odd\r\n", 0},
        {"HTTP/1.1\r\n", 0},
        {"Content-Range: bytes 0-1/2\r\n", std::nullopt},
        {"http/1.1 206\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOfLine(c.line), c.status) << c.line;
}

TEST(RangeAnswer, ContentRangeIsReadExactlyOrNotAtAll) {
    const std::uint64_t big = 9223372036854775807ull;  // the largest a stream may be
    // The last position is inclusive and must lie below the whole: 0-0/1 fits, 0-9/9 does not. A
    // whole of "*" is accepted and read as unknown. Numbers above the signed 64-bit maximum are
    // refused even where they would fit the unsigned fields. In rows with read false, the values
    // after it are not compared.
    const struct {
        const char* line;
        bool read;
        std::uint64_t first, last;
        std::optional<std::uint64_t> whole;
    } cases[] = {
        {"Content-Range: bytes 100-199/1000\r\n", true, 100, 199, 1000},
        {"content-range:bytes 0-0/1\r\n", true, 0, 0, 1},
        {"CONTENT-RANGE: bytes 5-9/*\r\n", true, 5, 9, std::nullopt},
        {"Content-Range: bytes 0-9223372036854775806/9223372036854775807\r\n", true, 0, big - 1, big},
        // Whatever a lenient reader would turn into another range is refused.
        {"Content-Range: bytes -5-9/10\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes +5-9/10\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes 5- 9/10\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes 9-5/10\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes 0-9/9\r\n", false, 0, 0, std::nullopt},      // past the whole
        {"Content-Range: bytes 0-9/10 junk\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes 0-9\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: items 0-9/10\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes */10\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes 0-18446744073709551616/18446744073709551617\r\n", false, 0, 0, std::nullopt},
        {"Content-Range: bytes 0-9223372036854775808/9223372036854775809\r\n", false, 0, 0, std::nullopt},
        {"Content-Length: 10\r\n", false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ContentRange> range = contentRangeOf(c.line);
        // A wrong answer ends the test here, because the lines below dereference the range.
        ASSERT_EQ(range.has_value(), c.read) << c.line;
        if (!range) continue;
        EXPECT_EQ(range->first, c.first) << c.line;
        EXPECT_EQ(range->last, c.last) << c.line;
        EXPECT_EQ(range->whole, c.whole) << c.line;
    }
}

TEST(RangeAnswer, ContentLength) {
    // The same strictness applies here: the signed 64-bit maximum is read and one more is refused.
    // A length of 0 is a real answer, and a list such as "12, 12" is refused even though its
    // values agree.
    EXPECT_EQ(contentLengthOf("Content-Length: 1234\r\n"), 1234);
    EXPECT_EQ(contentLengthOf("content-length:0\r\n"), 0);
    EXPECT_EQ(contentLengthOf("Content-Length: 9223372036854775807\r\n"), INT64_MAX);
    EXPECT_EQ(contentLengthOf("Content-Length: 9223372036854775808\r\n"), std::nullopt);
    EXPECT_EQ(contentLengthOf("Content-Length: -1\r\n"), std::nullopt);
    EXPECT_EQ(contentLengthOf("Content-Length: 12, 12\r\n"), std::nullopt);
    EXPECT_EQ(contentLengthOf("Content-Range: bytes 0-1/2\r\n"), std::nullopt);
}
