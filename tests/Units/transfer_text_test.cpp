#include "DownloaderThread.h"

#include <gtest/gtest.h>

TEST(TransferTexts, SpeedRule) {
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
    EXPECT_FALSE(StallLimit::FromSeconds(0));
    EXPECT_FALSE(StallLimit::FromSeconds(3601));
}
