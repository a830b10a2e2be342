// What download.php answers at and past its caps, which follow the launcher's own batching rule:
// no more bytes than the largest batch a launcher sends, each file once, no more names than a
// batch of the smallest streams holds. Each refusal is a short text before any stream byte.
#include "DownloaderThread.h"
#include "Helpers.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

// A launcher adds entries of at most singleFileLimit while the sizes collected stay within
// batchLimit, and the entry that passes it closes the batch.
constexpr std::int64_t kLargestBatch = std::int64_t{batchLimit} + singleFileLimit;
constexpr std::size_t kSmallestStream = 14;  // an empty file's bzip2 stream
constexpr std::size_t kMostItems = batchLimit / kSmallestStream + 1;

const std::string kTooLarge = "The files named add up to more than " + std::to_string(kLargestBatch) + " bytes.\n";
const std::string kRepeated = "The request names a file more than once.\n";
const std::string kTooMany = "The request names more than " + std::to_string(kMostItems) + " files.\n";

// The list text naming `name` `count` times: as the one item of BatchBody, the whole list.
std::string Repeated(const std::string& name, std::size_t count) {
    std::string list = name;
    list.reserve(count * (name.size() + 1));
    for (std::size_t i = 1; i < count; ++i) list += "*" + name;
    return list;
}

// One set: a few published files, and streams of the sizes that matter here (zeros, as sparse
// files; download.php sends bytes, it does not read them as bzip2). "fill1.bz2"... hold exactly
// batchLimit in pieces of at most singleFileLimit, "last.bz2" is one more entry of
// singleFileLimit: together the largest batch a launcher sends. "byte.bz2" is one byte.
class BatchCaps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TempFolder source("caps_source");
        WriteFile(source / "a.txt", "alpha\n");
        WriteFile(source / U8("data/b.txt"), "beta\n");
        WriteFile(source / "empty.bin", "");
        url_ = updateserver::PublishSet("download_caps", source.path()) + "download.php";
        std::int64_t left = batchLimit;
        for (int i = 1; left > 0; ++i) {
            const std::int64_t size = std::min<std::int64_t>(left, singleFileLimit);
            fill_.push_back("fill" + std::to_string(i) + ".bz2");
            Sparse(fill_.back(), size);
            left -= size;
        }
        Sparse("last.bz2", singleFileLimit);
        Sparse("byte.bz2", 1);
    }

    static void Sparse(const std::string& name, std::int64_t size) {
        const fs::path file = updateserver::SetFolder("download_caps") / name;
        WriteFile(file, "");
        fs::resize_file(file, static_cast<std::uintmax_t>(size));
    }

    static std::string Stream(const std::string& item) {
        std::string relative = item;
        for (char& c : relative)
            if (c == '\\') c = '/';
        return ReadFile(updateserver::SetFolder("download_caps") / U8(relative));
    }

    static std::vector<std::string> LargestBatch() {
        std::vector<std::string> items = fill_;
        items.push_back("last.bz2");
        return items;
    }

    static std::vector<std::string> Joined(std::vector<std::string> items, const std::vector<std::string>& more) {
        items.insert(items.end(), more.begin(), more.end());
        return items;
    }

    static std::string url_;
    static std::vector<std::string> fill_;
};

std::string BatchCaps::url_;
std::vector<std::string> BatchCaps::fill_;

TEST_F(BatchCaps, AnswersBatchesUpToTheLargestAndRefusesTheRestBeforeAnyStream) {
    static_assert(kLargestBatch == 28311552 && kMostItems == 1348170);
    ASSERT_EQ(Stream("empty.bin.bz2").size(), kSmallestStream) << "the item cap counts on the shortest stream";
    struct Case {
        const char* what;
        std::vector<std::string> items;
        long status;
        std::string text;  // the refusal; empty: the answer is the items' streams, then `tail`
        std::string tail = "";
    };
    std::vector<std::string> pairs;  // more names that repeat than are compared at a time
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 5000; ++i) pairs.push_back("n" + std::to_string(i) + ".bz2");
    const std::vector<Case> cases = {
        {"a normal batch", {"data\\b.txt.bz2", "a.txt.bz2", "empty.bin.bz2"}, 200, ""},
        {"the largest batch, exactly at the cap", LargestBatch(), 200, ""},
        {"one byte past the cap", Joined(LargestBatch(), {"byte.bz2"}), 413, kTooLarge},
        {"one byte past the cap, that byte first", Joined({"byte.bz2"}, LargestBatch()), 413, kTooLarge},
        {"past the cap, then a missing item", Joined(LargestBatch(), {"byte.bz2", "gone.bz2"}), 413, kTooLarge},
        // Nothing after a missing item is sent, so it does not count.
        {"at the cap, a missing item, then more", Joined(LargestBatch(), {"gone.bz2", "byte.bz2"}), 200, "",
         "Missing gone.bz2"},
        {"a stream twice", {"a.txt.bz2", "empty.bin.bz2", "a.txt.bz2"}, 400, kRepeated},
        {"one stream 2,000 times", {Repeated("a.txt.bz2", 2000)}, 400, kRepeated},
        {"a name twice, with either separator", {"data\\b.txt.bz2", "data/b.txt.bz2"}, 400, kRepeated},
        {"a missing name twice", {"a.txt.bz2", "gone.bz2", "gone.bz2"}, 400, kRepeated},
        {"thousands of names, each twice", pairs, 400, kRepeated},
        // A list at the item cap is checked for repeats; one item more is refused unread.
        {"as many items as a batch can hold", {Repeated("a", kMostItems)}, 400, kRepeated},
        {"one item more", {Repeated("a", kMostItems + 1)}, 413, kTooMany},
    };
    for (const Case& c : cases) {
        const Response response = Post(url_, BatchBody(c.items));
        ASSERT_EQ(response.curlCode, CURLE_OK) << c.what;
        EXPECT_EQ(response.status, c.status) << c.what;
        if (c.text.empty()) {
            std::string expected;
            for (const std::string& item : c.items) {
                if (item == "gone.bz2") break;
                expected += Stream(item);
            }
            expected += c.tail;
            EXPECT_EQ(response.body.size(), expected.size()) << c.what;
            EXPECT_TRUE(response.body == expected) << c.what << ": the answer begins " << response.body.substr(0, 100);
        } else {
            EXPECT_TRUE(response.body == c.text) << c.what << ": the answer begins " << response.body.substr(0, 100);
            EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=UTF-8") << c.what;
        }
    }
}

} // namespace
