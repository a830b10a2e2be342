// The largest batch download.php accepts, end to end through whichever server the fixture runs:
// the web server and PHP in front of the script must let it through whole.
#include "Helpers.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <random>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

constexpr std::size_t kMaxListBytes = 8 * 1024 * 1024;  // download.php's MAX_LIST_BYTES
constexpr std::size_t kLongestName = 255;               // a file name's limit on Linux

// A list of exactly the script's cap, of names as random as a file name can be, so that bzip2
// barely shrinks it and percent-encoding more than doubles it: a body beyond the defaults of
// nginx (1 MB) and PHP (8 MB). Every name is a hard link to one published stream, so the answer
// shows that each name arrived intact and in order.
TEST(BatchLimits, TheLargestListItAcceptsIsAnsweredWhole) {
    TempFolder source("largest_source");
    WriteFile(source / "empty.bin", "");
    const std::string url = updateserver::PublishSet("download_largest", source.path()) + "download.php";
    const fs::path folder = updateserver::SetFolder("download_largest");
    const std::string stream = ReadFile(folder / "empty.bin.bz2");

    // count names of at most kLongestName bytes, joined by "*", fill the cap exactly.
    const std::size_t count = (kMaxListBytes + 1 + kLongestName) / (kLongestName + 1);
    const std::size_t nameBytes = kMaxListBytes - (count - 1);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'()+,-;=@[]^_`{}~";
    std::mt19937 random(15);
    std::vector<std::string> items;
    std::size_t listBytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = nameBytes / count + (i < nameBytes % count ? 1 : 0);
        std::string name;
        while (name.size() + 4 < length) name += alphabet[random() % alphabet.size()];
        name += ".bz2";
        fs::create_hard_link(folder / "empty.bin.bz2", folder / U8(name));
        listBytes += name.size() + (i ? 1 : 0);
        items.push_back(std::move(name));
    }
    ASSERT_EQ(listBytes, kMaxListBytes);
    const std::string body = BatchBody(items);
    ASSERT_GT(body.size(), kMaxListBytes) << "the body is not larger than PHP's default post_max_size (8M)";

    const Response response = Post(url, body);
    ASSERT_EQ(response.curlCode, CURLE_OK);
    EXPECT_EQ(response.status, 200) << response.body.substr(0, 200);
    std::string expected;
    expected.reserve(stream.size() * count);
    for (std::size_t i = 0; i < count; ++i) expected += stream;
    EXPECT_EQ(response.body.size(), expected.size());
    EXPECT_TRUE(response.body == expected) << "the answer begins: " << response.body.substr(0, 200);

    fs::remove_all(folder);
}

} // namespace
