// What server/nginx.conf and server/php-fpm.conf promise operators, checked against nginx with
// php-fpm running them (scripts/update-server --nginx): only the list, its signature, the
// content-named objects, the streams and download.php are served; PHP runs download.php and
// nothing else; caches must revalidate the list and the streams, whose names stay the same across
// publications, and may keep an object for ever but no answer for a name that is not there; a
// body beyond the largest batch is refused before PHP reads it.
#include "ContentNames.h"
#include "Helpers.h"
#include "Signing.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cctype>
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

// Objects by hand, as publish lays them out: objects/<h0h1>/<SHA-256 of the bytes><suffix>, in a
// set of their own so that no publication in these tests touches them.
const std::string kObjects = "site_objects";
const std::string kForEver = "public, max-age=31536000, immutable";

// The same name with its digits changed: a well-formed object name that nothing was written to.
std::string OtherName(std::string path) {
    const std::size_t at = path.rfind('/') + 1;
    path[at + 10] = path[at + 10] == '0' ? '1' : '0';
    return path;
}

class Objects : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pack_ = RandomBytes(70000, 7);
        index_ = "VKCI the chunk index of a large file";
        stream_ = Bzip2("a large file's stream");
        for (const auto& [path, bytes] : Placed()) {
            updateserver::PlaceFile(kObjects, path, *bytes);
            // An update address deeper in the site has its objects beside its list too.
            updateserver::PlaceFile(kObjects, "deeper/address/" + path, *bytes);
        }
    }

    // Each object's path and bytes.
    static std::vector<std::pair<std::string, const std::string*>> Placed() {
        return {{PackPath(), &pack_},
                {ObjectPath(index_, objects::kIndexSuffix), &index_},
                {ObjectPath(stream_, objects::kStreamSuffix), &stream_}};
    }
    static std::string PackPath() { return ObjectPath(pack_, objects::kPackSuffix); }
    static std::string Url(const std::string& path) { return updateserver::SetUrl(kObjects) + path; }

    static std::string pack_, index_, stream_;
};

std::string Objects::pack_, Objects::index_, Objects::stream_;

// Caches keep an object for ever: its name is the digest of its bytes.
TEST_F(Objects, AreServedWholeAndKeptForEver) {
    auto cases = Placed();
    cases.emplace_back("deeper/address/" + PackPath(), &pack_);
    for (const auto& [path, bytes] : cases) {
        const Response first = Get(Url(path));
        EXPECT_EQ(first.curlCode, CURLE_OK) << path;
        EXPECT_EQ(first.status, 200) << path;
        EXPECT_EQ(first.body, *bytes) << path;
        EXPECT_EQ(first.Header("Cache-Control"), kForEver) << path;
        EXPECT_EQ(first.Header("Content-Type"), "application/octet-stream") << path;
        EXPECT_EQ(first.Header("Accept-Ranges"), "bytes") << path;
        const std::string tag = first.Header("ETag");
        ASSERT_FALSE(tag.empty()) << path;
        const Response again = Get(Url(path), {"If-None-Match: " + tag});
        EXPECT_EQ(again.status, 304) << path;
        EXPECT_EQ(again.body, "") << path;
        EXPECT_EQ(again.Header("Cache-Control"), kForEver) << path;
    }
}

// Launchers read the small files of a pack by single ranges.
TEST_F(Objects, AnswerRangesOfAPack) {
    struct Case {
        std::string range;
        long status;
        std::size_t first, count;  // of the pack, for a 206
    };
    const std::string size = std::to_string(pack_.size());
    const std::vector<Case> cases = {
        {"bytes=1000-1999", 206, 1000, 1000},
        {"bytes=0-0", 206, 0, 1},
        {"bytes=69000-", 206, 69000, 1000},
        {"bytes=69990-80000", 206, 69990, 10},
        {"bytes=" + size + "-", 416, 0, 0},
    };
    for (const Case& c : cases) {
        const Response response = Get(Url(PackPath()), {"Range: " + c.range});
        EXPECT_EQ(response.status, c.status) << c.range;
        if (c.status != 206) continue;
        EXPECT_EQ(response.Header("Cache-Control"), kForEver) << c.range;
        EXPECT_EQ(response.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                        std::to_string(c.first + c.count - 1) + "/" + size)
            << c.range;
        EXPECT_EQ(response.body, pack_.substr(c.first, c.count)) << c.range;
    }
}

// A cache may ask for an object a moment before its upload ends: the 404 must not be kept, or the
// object stays missing at the edge for a year.
TEST_F(Objects, AMissingObjectIsNotKeptAndIsServedOnceUploaded) {
    const std::string bytes = RandomBytes(3000, 8);
    const std::string path = ObjectPath(bytes, objects::kPackSuffix);
    const Response missing = Get(Url(path));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Header("Cache-Control"), "no-store");
    updateserver::PlaceFile(kObjects, path, bytes);
    const Response uploaded = Get(Url(path));
    EXPECT_EQ(uploaded.status, 200);
    EXPECT_EQ(uploaded.body, bytes);
    EXPECT_EQ(uploaded.Header("Cache-Control"), kForEver);
}

// Only exact object names are served from an objects folder, whatever lies there; lists/ is
// publish's history of lists, never served. A game's own folder named "objects" keeps its
// path-named streams (the launchers from before objects fetch them).
TEST_F(Objects, NothingButObjectNamesIsServedFromTheirFolders) {
    const std::string pack = PackPath();
    const std::string folder = pack.substr(0, pack.rfind('/') + 1);
    const std::string hex = pack.substr(folder.size(), 64);
    std::string capitals = hex;
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string path;
        bool placed;  // kSecret lies there
        long status;
        std::string cacheControl;
    };
    const std::vector<Case> cases = {
        {folder + hex + ".pack.part", true, 404, "no-store"},    // an upload not yet renamed
        {folder + capitals + ".pack", true, 404, "no-store"},
        {folder + hex.substr(1) + ".pack", true, 404, "no-store"},
        {folder + hex + "0.pack", true, 404, "no-store"},
        {folder + hex + ".zip", true, 404, "no-store"},
        {folder + hex + ".bz2.idx", true, 404, "no-store"},      // a path-named index's suffix
        {folder + hex.substr(1) + ".bz2", true, 404, "no-store"}, // a path-named stream's suffix
        {folder + "files.xml", true, 404, "no-store"},
        {folder + "download.php", true, 404, "no-store"},
        {OtherName(pack), false, 404, "no-store"},               // an object's name, nothing there
        {"objects/" + hex + ".pack", true, 404, ""},             // no two-digit folder
        {"objects/", false, 404, ""},
        {folder, false, 404, "no-store"},
        {"lists/1797375703.xml", true, 404, ""},
        {"data/objects/tree.mdl.bz2", true, 200, "public, no-cache"},
    };
    for (const Case& c : cases)
        if (c.placed) updateserver::PlaceFile(kObjects, c.path, kSecret);
    for (const Case& c : cases) {
        const Response response = Get(Url(c.path));
        EXPECT_EQ(response.curlCode, CURLE_OK) << c.path;
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.Header("Cache-Control"), c.cacheControl) << c.path;
        EXPECT_EQ(response.body.find("executed"), std::string::npos) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(response.body, kSecret) << c.path;
        } else {
            EXPECT_EQ(response.body.find("private text"), std::string::npos) << c.path;
        }
    }
}

// The staging address serves the next release's objects too, for the operators' checks, and no
// cache keeps them there.
TEST_F(Objects, StagingServesObjectsUncached) {
    const fs::path staging = updateserver::WebRoot().parent_path() / "staging";
    const std::string path = ObjectPath(pack_, objects::kPackSuffix);
    WriteFile(staging / kObjects / U8(path), pack_);
    const Response response = Get(updateserver::BaseUrl() + "staging/" + kObjects + "/" + path, {"Range: bytes=5-9"});
    fs::remove_all(staging / kObjects);
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, pack_.substr(5, 5));
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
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
