// What server/nginx.conf and server/php-fpm.conf promise operators, checked against nginx with
// php-fpm running them (scripts/update-server --nginx): only the list, its signature, the streams
// and download.php are served; PHP runs download.php and nothing else; caches must revalidate the
// list and the streams, whose names stay the same across publications; a body beyond the
// largest batch is refused before PHP reads it.
#include "Helpers.h"
#include "Signing.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

// Placed beside a publication: none of it may be served, and PHP files must not run.
const std::string kSecret = "<?php echo 'exec' . 'uted'; ?> private text\n";

class Site : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TempFolder source("site_source");
        WriteFile(source / "a.txt", "alpha\n");
        WriteFile(source / U8("data/b.bin"), RandomBytes(5000, 1));
        publish::NewKey(keys_.path() / "publisher.pem");
        url_ = updateserver::PublishSet("site", source.path(), Signed());
        // Published an hour ago: validators (ETag, Last-Modified) count whole seconds, and the
        // next release in these tests follows within the same one.
        const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& entry : fs::recursive_directory_iterator(updateserver::SetFolder("site")))
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), earlier);
        for (const char* name : {"other.php", "data/tool.php", "index.php", "signing.key", "private.pem", ".htaccess",
                                 ".git/config", ".git/packed.bz2", "data/.hidden.bz2", ".env", "files.xml~",
                                 "download.php.bak", "a.txt.bz2.fault", "a.txt.bz2.fault-body", "requests.journal",
                                 "notes.txt", "index.html"})
            updateserver::PlaceFile("site", name, kSecret);
        updateserver::PlaceFile("site", "data/b.bin.bz2.idx", "VKCI the chunk index of b.bin");
    }

    static updateserver::PublishOptions Signed() {
        updateserver::PublishOptions options;
        options.signKey = keys_.path() / "publisher.pem";
        return options;
    }

    static std::string File(const std::string& relative) {
        return ReadFile(updateserver::SetFolder("site") / U8(relative));
    }

    static TempFolder keys_;
    static std::string url_;
};

TempFolder Site::keys_("site_keys");
std::string Site::url_;

TEST_F(Site, ServesOnlyTheListTheStreamsAndDownloadPhp) {
    struct Case {
        std::string path;
        long status;
    };
    const std::vector<Case> cases = {
        {"files.xml", 200},
        {"files.xml.sig", 200},
        {"a.txt.bz2", 200},
        {"data/b.bin.bz2", 200},
        {"data/b.bin.bz2.idx", 200},
        {"download.php", 400},  // run: a GET gets the script's own refusal
        {"other.php", 404},
        {"data/tool.php", 404},
        {"index.php", 404},
        {"signing.key", 404},
        {"private.pem", 404},
        {".htaccess", 404},
        {".git/config", 404},
        {".git/packed.bz2", 404},
        {"data/.hidden.bz2", 404},
        {".env", 404},
        {"files.xml~", 404},
        {"download.php.bak", 404},
        {"a.txt.bz2.fault", 404},
        {"a.txt.bz2.fault-body", 404},
        {"requests.journal", 404},
        {"notes.txt", 404},
        {"index.html", 404},
        {"", 404},                        // no folder listing
        {"data/", 404},
        {"download.php/a.txt.bz2", 404},  // no path info into the script
        {"a.txt.bz2/download.php", 404},
        {"data/download.php", 404},       // only a download.php that exists is handed to PHP
        {"DOWNLOAD.PHP", 404},
        {"FILES.XML", 404},
    };
    for (const Case& c : cases) {
        const Response response = Get(url_ + c.path);
        EXPECT_EQ(response.curlCode, CURLE_OK) << c.path;
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body.find("private text"), std::string::npos) << c.path;
        EXPECT_EQ(response.body.find("executed"), std::string::npos) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(response.body, File(c.path)) << c.path;
        }
    }
}

// Launchers fetch the chunks of a large file that they lack as ranges of its stream.
TEST_F(Site, ServesRangesOfTheStreams) {
    const std::string stream = File("data/b.bin.bz2");
    const Response range = Get(url_ + "data/b.bin.bz2", {"Range: bytes=10-1009"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.Header("Content-Range"), "bytes 10-1009/" + std::to_string(stream.size()));
    EXPECT_EQ(range.body, stream.substr(10, 1000));
    const Response beyond = Get(url_ + "data/b.bin.bz2", {"Range: bytes=" + std::to_string(stream.size()) + "-"});
    EXPECT_EQ(beyond.status, 416);
}

// A cache in front (a CDN, a proxy) may keep the list and the streams but must ask before each
// use: after a publication the same name answers the new content.
TEST_F(Site, CachesRevalidateTheListAndTheStreams) {
    struct Case {
        std::string path;
        std::string cacheControl;
        std::string contentType;
    };
    const std::vector<Case> cases = {
        {"files.xml", "no-cache", "text/xml"},
        {"files.xml.sig", "no-cache", "application/octet-stream"},
        {"a.txt.bz2", "public, no-cache", "application/octet-stream"},
    };
    std::vector<std::string> tags;
    for (const Case& c : cases) {
        const Response first = Get(url_ + c.path);
        EXPECT_EQ(first.status, 200) << c.path;
        EXPECT_EQ(first.Header("Cache-Control"), c.cacheControl) << c.path;
        EXPECT_EQ(first.Header("Content-Type"), c.contentType) << c.path;
        EXPECT_EQ(first.Header("Server"), "nginx") << c.path;
        const std::string tag = first.Header("ETag");
        ASSERT_FALSE(tag.empty()) << c.path;
        const Response again = Get(url_ + c.path, {"If-None-Match: " + tag});
        EXPECT_EQ(again.status, 304) << c.path;
        EXPECT_EQ(again.body, "") << c.path;
        tags.push_back(tag);
    }

    TempFolder source("site_source_2");
    WriteFile(source / "a.txt", "alpha, second release\n");
    WriteFile(source / U8("data/b.bin"), RandomBytes(5000, 1));
    updateserver::PublishOptions next = Signed();
    next.keepExisting = true;
    updateserver::PublishSet("site", source.path(), next);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Response revalidated = Get(url_ + cases[i].path, {"If-None-Match: " + tags[i]});
        EXPECT_EQ(revalidated.status, 200) << cases[i].path;
        EXPECT_EQ(revalidated.body, File(cases[i].path)) << cases[i].path;
    }
    EXPECT_EQ(Bunzip2Streams(File("a.txt.bz2")), std::vector<std::string>{"alpha, second release\n"});
}

TEST_F(Site, BatchAnswersAreNeverCachedAndDoNotNameTheirServer) {
    const Response response = Post(url_ + "download.php", BatchBody({"a.txt.bz2"}));
    ASSERT_EQ(response.curlCode, CURLE_OK);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, File("a.txt.bz2"));
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
    EXPECT_FALSE(response.HasHeader("X-Powered-By"));
    EXPECT_EQ(response.Header("Server"), "nginx");
}

// The pool's open_basedir: download.php opens nothing outside the update files, not even through
// a link that a careless upload left in the folder.
TEST_F(Site, DownloadPhpReadsNothingOutsideTheUpdateFolder) {
    TempFolder outside("site_outside");
    WriteFile(outside / "secret.bin.bz2", Bzip2("private text"));
    const fs::path link = updateserver::SetFolder("site") / "linked.bz2";
    fs::remove(link);
    fs::create_symlink(outside / "secret.bin.bz2", link);
    const Response response = Post(url_ + "download.php", BatchBody({"a.txt.bz2", "linked.bz2"}));
    fs::remove(link);
    ASSERT_EQ(response.curlCode, CURLE_OK);
    EXPECT_EQ(response.body, File("a.txt.bz2") + "Missing linked.bz2");
}

// nginx refuses a body beyond what the largest batch can be (32m) and one on any other address,
// before PHP reads it; the answer is nginx's page, not the script's text.
TEST_F(Site, RefusesBodiesBeyondTheLargestBatch) {
    struct Case {
        std::string path;
        std::size_t bytes;
        long status;
    };
    const std::vector<Case> cases = {
        {"download.php", 33u * 1024 * 1024, 413},
        {"files.xml", 2048, 413},
        {"a.txt.bz2", 2048, 413},
    };
    for (const Case& c : cases) {
        const Response response = Post(url_ + c.path, "files=" + std::string(c.bytes - 6, 'a'));
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body.find("Expected a POST"), std::string::npos) << c.path;
    }
}

} // namespace
