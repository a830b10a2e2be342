// download.php under PHP's built-in server, asked as the launcher asks it: a POST of "files=" and
// the percent-encoded bzip2 of "*"-separated items with "\" separators.
#include "Helpers.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

const std::string kUnicodeName = "data\\\xC3\x9Cn\xC3\xAF c\xC3\xB6" "de.txt";  // data\Ünï cöde.txt

// One published set shared by the batch tests: nested folders, a non-ASCII name, an empty file.
class Batch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TempFolder source("batch_source");
        WriteFile(source / "a.txt", "alpha\n");
        WriteFile(source / "empty.bin", "");
        WriteFile(source / U8("data/sub/deep.dat"), RandomBytes(300000, 7));
        WriteFile(source / U8("data/\xC3\x9Cn\xC3\xAF c\xC3\xB6" "de.txt"), "unicode\n");
        url_ = updateserver::PublishSet("download_batch", source.path()) + "download.php";
        // A file beside the set that only a path leaving the set's folder could reach.
        WriteFile(updateserver::WebRoot() / "outside.bz2", Bzip2("secret"));
    }

    static std::string Stream(const std::string& item) {
        std::string relative = item;
        for (char& c : relative)
            if (c == '\\') c = '/';
        return ReadFile(updateserver::SetFolder("download_batch") / U8(relative));
    }

    static std::string url_;
};

std::string Batch::url_;

TEST_F(Batch, AnswersTheStreamsBackToBackInRequestOrder) {
    const std::vector<std::string> items = {"data\\sub\\deep.dat.bz2", "a.txt.bz2", kUnicodeName + ".bz2", "empty.bin.bz2"};
    const Response response = Post(url_, BatchBody(items));
    ASSERT_EQ(response.curlCode, CURLE_OK);
    EXPECT_EQ(response.status, 200);

    std::string expected;
    for (const std::string& item : items) expected += Stream(item);
    EXPECT_EQ(response.body, expected);

    std::string rest;
    const std::vector<std::string> files = Bunzip2Streams(response.body, &rest);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], RandomBytes(300000, 7));
    EXPECT_EQ(files[1], "alpha\n");
    EXPECT_EQ(files[2], "unicode\n");
    EXPECT_EQ(files[3], "");
    EXPECT_EQ(rest, "");
}

TEST_F(Batch, AnAbsentItemIsAnsweredMissingAndEndsTheAnswer) {
    const Response response = Post(url_, BatchBody({"a.txt.bz2", "data\\gone.bin.bz2", "empty.bin.bz2"}));
    ASSERT_EQ(response.curlCode, CURLE_OK);
    EXPECT_EQ(response.body, Stream("a.txt.bz2") + "Missing data\\gone.bin.bz2");
}

// Names that would leave the set's folder, or that are not a published stream, are never
// opened: the answer is Missing and the item, as for an absent file.
TEST_F(Batch, RefusesItemsOutsideItsFolderAsMissing) {
    const std::vector<std::string> refused = {
        "..\\outside.bz2",
        "../outside.bz2",
        "data\\..\\..\\outside.bz2",
        "\\outside.bz2",
        "/etc/hostname.bz2",
        "C:\\outside.bz2",
        "C:outside.bz2",
        "a.txt.bz2:stream.bz2",
        std::string("a.txt.bz2\0.bz2", 14),
        "A.TXT.bz2",            // names are case-sensitive on the server
        "data\\.\\sub\\deep.dat.bz2",
        "data\\\\sub\\deep.dat.bz2",
        "download.php",         // not a stream
        "files.xml",
        "data\\sub",
        "nul.bz2",
        "",
    };
    for (const std::string& item : refused) {
        const Response response = Post(url_, BatchBody({item, "a.txt.bz2"}));
        EXPECT_EQ(response.curlCode, CURLE_OK) << item;
        EXPECT_EQ(response.body, "Missing " + item) << "item: " << item;
    }
}

#ifndef _WIN32
// A file that yields less than its size (read failing part way): the answer ends with what was
// read, so the launcher sees that stream unfinished; nothing follows it, not even Missing.
TEST_F(Batch, AFileThatCannotBeReadWholeEndsTheAnswer) {
    const fs::path shortRead = "/sys/devices/system/cpu/online";  // sysfs: 4096 bytes by its size, a few in fact
    std::ifstream in(shortRead, std::ios::binary);
    const std::string yields((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!fs::exists(shortRead) || fs::file_size(shortRead) <= yields.size()) GTEST_SKIP() << "no such file here";
    const fs::path link = updateserver::SetFolder("download_batch") / "short.bin.bz2";
    fs::remove(link);
    fs::create_symlink(shortRead, link);
    const Response response = Post(url_, BatchBody({"a.txt.bz2", "short.bin.bz2", "empty.bin.bz2", "gone.bz2"}));
    fs::remove(link);
    ASSERT_EQ(response.curlCode, CURLE_OK);
    EXPECT_EQ(response.body, Stream("a.txt.bz2") + yields);
}
#endif

TEST_F(Batch, RejectsRequestsThatAreNotABatchWithAPlainText) {
    struct Case {
        const char* what;
        std::string body;  // empty: a GET
        long status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a GET", "", 400, "Expected a POST with the field \"files\".\n"},
        {"no files field", "other=1", 400, "Expected a POST with the field \"files\".\n"},
        {"not bzip2", "files=plain%20text", 400, "The field \"files\" is not bzip2 data.\n"},
        {"bzip2 cut short", "files=" + Bzip2(std::string(5000, 'a')).substr(0, 20), 400,
         "The field \"files\" is not bzip2 data.\n"},
        {"a list that expands beyond its cap", BatchBody({std::string(9 * 1024 * 1024, 'a')}), 413,
         "The list of files is longer than 8388608 bytes.\n"},
    };
    for (const Case& c : cases) {
        const Response response = c.body.empty() ? Get(url_) : Post(url_, c.body);
        EXPECT_EQ(response.curlCode, CURLE_OK) << c.what;
        EXPECT_EQ(response.status, c.status) << c.what;
        EXPECT_EQ(response.body, c.text) << c.what;
        EXPECT_EQ(Bunzip2Streams(response.body).size(), 0u) << c.what;
    }
}

// A file larger than the memory PHP gives the request (the router sets 16 MB), in a batch of
// exactly the largest answer: a script that read a whole file into memory could not send it.
TEST(BatchStreaming, SendsAFileLargerThanTheScriptMayHoldInMemory) {
    TempFolder source("large_source");
    WriteFile(source / "small.txt", "small\n");
    const std::string url = updateserver::PublishSet("download_large", source.path()) + "download.php";
    const std::string small = ReadFile(updateserver::SetFolder("download_large") / "small.txt.bz2");
    const fs::path large = updateserver::SetFolder("download_large") / "large.bin.bz2";
    WriteFile(large, "");
    const std::uintmax_t size = 27u * 1024 * 1024 - small.size();  // download.php's MAX_ANSWER_BYTES in all
    fs::resize_file(large, size);
    updateserver::Fault limited;
    limited.memoryLimit = "16M";
    updateserver::InjectFault("download_large", "download.php", limited);

    const Response response = Post(url, BatchBody({"large.bin.bz2", "small.txt.bz2"}));
    ASSERT_EQ(response.curlCode, CURLE_OK);
    ASSERT_EQ(response.body.size(), size + small.size());
    EXPECT_EQ(response.body.find_first_not_of('\0'), size);
    EXPECT_EQ(Bunzip2Streams(response.body.substr(size)), std::vector<std::string>{"small\n"});
}

// The faults that tests of the launcher inject, as a client sees them.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        TempFolder source("faults_source");
        WriteFile(source / "a.bin", RandomBytes(200000, 3));
        url_ = updateserver::PublishSet("faults", source.path());
        stream_ = ReadFile(updateserver::SetFolder("faults") / "a.bin.bz2");
    }
    std::string url_;
    std::string stream_;
};

TEST_F(Faults, ErrorPagesTakeThePlaceOfTheListOrAStream) {
    for (const std::string item : {"files.xml", "a.bin.bz2"}) {
        for (const int status : {404, 500}) {
            updateserver::InjectFault("faults", item, updateserver::ErrorPage(status));
            const Response response = Get(url_ + item);
            EXPECT_EQ(response.curlCode, CURLE_OK);
            EXPECT_EQ(response.status, status) << item;
            EXPECT_EQ(response.body, *updateserver::ErrorPage(status).body) << item;
            EXPECT_TRUE(response.HasHeader("Content-Length")) << item;
        }
        updateserver::ClearFault("faults", item);
        const Response healed = Get(url_ + item);
        EXPECT_EQ(healed.status, 200);
        EXPECT_EQ(healed.body, ReadFile(updateserver::SetFolder("faults") / item));
    }
}

TEST_F(Faults, ABodyCutShortFailsTheTransferAfterThatManyBytes) {
    updateserver::Fault cut;
    cut.cutAfter = 1000;
    updateserver::InjectFault("faults", "a.bin.bz2", cut);
    const Response response = Get(url_ + "a.bin.bz2");
    EXPECT_EQ(response.curlCode, CURLE_PARTIAL_FILE);
    EXPECT_EQ(response.body, stream_.substr(0, 1000));
}

TEST_F(Faults, SlowAndLengthlessBodiesArriveWhole) {
    updateserver::Fault slow;
    slow.delayMs = 20;
    slow.chunkBytes = 40000;
    updateserver::Fault lengthless;
    lengthless.withoutContentLength = true;
    for (const updateserver::Fault& fault : {slow, lengthless}) {
        updateserver::InjectFault("faults", "a.bin.bz2", fault);
        const Response response = Get(url_ + "a.bin.bz2");
        EXPECT_EQ(response.curlCode, CURLE_OK);
        EXPECT_EQ(response.body, stream_);
        EXPECT_EQ(response.HasHeader("Content-Length"), !fault.withoutContentLength);
    }
}

// Objects carry the site's cache rules here too (kept for ever when found, never otherwise), and
// the faults apply to them as to any stream.
TEST_F(Faults, ApplyToObjectsUnderTheSiteCacheRules) {
    const std::string pack = RandomBytes(150000, 4);
    const std::string path = ObjectPath(pack, ".pack");
    updateserver::PlaceFile("faults", path, pack);
    updateserver::Fault cut;
    cut.cutAfter = 1000;
    struct Case {
        std::string what;
        std::optional<updateserver::Fault> fault;
        std::vector<std::string> request;
        long status;
        std::string body;
        std::string cacheControl;
        int curlCode = CURLE_OK;
    };
    const std::vector<Case> cases = {
        {"whole", std::nullopt, {}, 200, pack, "public, max-age=31536000, immutable"},
        {"range", std::nullopt, {"Range: bytes=70000-70099"}, 206, pack.substr(70000, 100), "public, max-age=31536000, immutable"},
        {"error page", updateserver::ErrorPage(500), {}, 500, *updateserver::ErrorPage(500).body, "no-store"},
        {"not found", updateserver::ErrorPage(404), {"Range: bytes=0-9"}, 404, *updateserver::ErrorPage(404).body, "no-store"},
        {"cut", cut, {}, 200, pack.substr(0, 1000), "public, max-age=31536000, immutable", CURLE_PARTIAL_FILE},
        {"cut in a range", cut, {"Range: bytes=900-1999"}, 206, pack.substr(900, 100), "public, max-age=31536000, immutable",
         CURLE_PARTIAL_FILE},
    };
    for (const Case& c : cases) {
        if (c.fault) updateserver::InjectFault("faults", path, *c.fault);
        const Response response = Get(url_ + path, c.request);
        if (c.fault) updateserver::ClearFault("faults", path);
        EXPECT_EQ(response.curlCode, c.curlCode) << c.what;
        EXPECT_EQ(response.status, c.status) << c.what;
        EXPECT_EQ(response.body, c.body) << c.what;
        EXPECT_EQ(response.Header("Cache-Control"), c.cacheControl) << c.what;
    }

    // A name that nothing was written to yet: a cache must not keep that answer.
    updateserver::RemoveFile("faults", path);
    const Response missing = Get(url_ + path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Header("Cache-Control"), "no-store");
}

TEST_F(Faults, ApplyToTheAnswersOfDownloadPhp) {
    const std::string batch = BatchBody({"a.bin.bz2"});
    updateserver::Fault cut;
    cut.cutAfter = 500;
    updateserver::InjectFault("faults", "download.php", cut);
    Response response = Post(url_ + "download.php", batch);
    EXPECT_EQ(response.curlCode, CURLE_PARTIAL_FILE);
    EXPECT_EQ(response.body, stream_.substr(0, 500));

    updateserver::InjectFault("faults", "download.php", updateserver::ErrorPage(500));
    response = Post(url_ + "download.php", batch);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, *updateserver::ErrorPage(500).body);

    updateserver::ClearFault("faults", "download.php");
    updateserver::RemoveFile("faults", "a.bin.bz2");
    response = Post(url_ + "download.php", batch);
    EXPECT_EQ(response.body, "Missing a.bin.bz2");
}

} // namespace
