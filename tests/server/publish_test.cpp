// publish, in-process and as the executable: what it writes, checked against independent tools
// (libbzip2 and OpenSSL here; md5sum and bzip2 -t where they exist), and what it refuses.
#include "BuildPaths.h"
#include "Exception.h"
#include "Helpers.h"
#include "PublishRun.h"
#include "ChunkIndex.h"
#include "Publish.h"
#include "Signing.h"
#include "Verify.h"
#include "VerifyCopy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <bit>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

const std::string kUnicode = "data/\xC3\x9Cn\xC3\xAF c\xC3\xB6" "de.txt";         // data/Ünï cöde.txt
const std::string kUnicodeListed = "data\\\xC3\x9Cn\xC3\xAF c\xC3\xB6" "de.txt";  // as listed
constexpr std::int64_t kSingleFileLimit = 9437184;

void setModified(const fs::path& file, std::int64_t secondsSinceEpoch) {
    const std::chrono::sys_seconds when{std::chrono::seconds(secondsSinceEpoch)};
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

struct ListEntry {
    std::string element;  // self, critical, file
    std::string hash;
    std::int64_t size = -1;
    std::string timestamp;
    bool once = false;
    bool hasTimestamp = false;
    std::string sha256;
    std::int64_t length = -1;  // unpacked bytes, in a signed list
};

// files.xml read back with pugixml, by path; `order` keeps the document order of paths.
std::map<std::string, ListEntry> readList(const fs::path& out, std::vector<std::string>* order = nullptr) {
    pugi::xml_document document;
    const std::string text = ReadFile(out / "files.xml");
    EXPECT_TRUE(document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
    std::map<std::string, ListEntry> entries;
    for (pugi::xml_node node : document.document_element().children()) {
        ListEntry entry;
        entry.element = node.name();
        entry.hash = node.attribute("hash").value();
        entry.size = node.attribute("size").as_llong(-1);
        entry.timestamp = node.attribute("timestamp").value();
        entry.hasTimestamp = !node.attribute("timestamp").empty();
        entry.once = !node.attribute("once").empty();
        entry.sha256 = node.attribute("sha256").value();
        entry.length = node.attribute("length").as_llong(-1);
        const std::string path = node.attribute("path").value();
        EXPECT_TRUE(entries.emplace(path, entry).second) << "listed twice: " << path;
        if (order) order->push_back(path);
    }
    return entries;
}

#ifndef _WIN32
std::string listedToRelative(std::string listed) {
    for (char& c : listed)
        if (c == '\\') c = '/';
    return listed;
}

std::string run(const std::string& command, int* status) {
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char block[4096];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, n);
    *status = pclose(pipe);
    return output;
}

// The same output through md5sum and bzip2, which share no code with publish.
void checkWithTools(const fs::path& source, const fs::path& out) {
    for (const auto& [listed, entry] : readList(out)) {
        const std::string relative = listedToRelative(listed);
        const fs::path stream = out / (relative + ".bz2");
        SCOPED_TRACE(relative);
        int status = -1;
        const std::string sum = run("md5sum < '" + (source / relative).string() + "'", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(sum.substr(0, 32), entry.hash);
        run("bzip2 -t '" + stream.string() + "' 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(run("bzip2 -dc '" + stream.string() + "' | md5sum", &status).substr(0, 32), entry.hash);
    }
}
#endif

// A small game: nested folders, a non-ASCII name, an empty file, a file whose .bz2 is larger
// than the launcher's single-request limit, the launcher itself.
class PublishTree : public ::testing::Test {
protected:
    PublishTree() : source_("publish_source"), out_("publish_out") {}

    void SetUp() override {
        files_ = {
            {"readme.txt", "Welcome to Velkarion\n"},
            {"empty.bin", ""},
            {"data/sub/deep.dat", RandomBytes(5000, 1) + std::string(20000, 'z')},
            {kUnicode, "unicode\n"},
            {"system/game.exe", "MZ" + RandomBytes(3000, 2)},
            {"system/config.ini", "[video]\nwidth=800\n"},
            {"Launcher.exe", "MZ launcher " + RandomBytes(2000, 3)},
        };
        for (const auto& [relative, content] : files_) Add(relative, content);
    }

    void Add(const std::string& relative, const std::string& content) {
        files_[relative] = content;
        WriteFile(source_ / U8(relative), content);
        setModified(source_ / U8(relative), when_);
        modified_[relative] = when_;
        when_ += 3600;
    }

    // Compressing it takes a while, so only the tests of the output carry it.
    void AddLargeFile() { Add("big/large.pak", RandomBytes(kSingleFileLimit + 100000, 4)); }

    publish::Options Options() const {
        publish::Options options;
        options.source = source_.path();
        options.out = out_.path();
        options.critical = {"system\\*.exe"};
        options.once = {"*.ini"};
        options.self = "Launcher.exe";
        return options;
    }

    fs::path Stream(const std::string& relative) const { return out_ / U8(relative + ".bz2"); }

    TempFolder source_;
    TempFolder out_;
    std::map<std::string, std::string> files_;  // relative path with "/" -> content
    std::map<std::string, std::int64_t> modified_;
    std::int64_t when_ = 1700000000;
};

TEST_F(PublishTree, WritesAListAndOneBzip2StreamPerFile) {
    AddLargeFile();
    publish::Options options = Options();
    options.threads = 2;
    options.largeFile = 20000;  // the large file and deep.dat have their blocks compressed on both threads
    const publish::Report report = publish::Publish(options);
    EXPECT_EQ(report.compressed.size(), files_.size());
    EXPECT_TRUE(report.warnings.empty());

    std::vector<std::string> order;
    const auto list = readList(out_.path(), &order);
    ASSERT_EQ(list.size(), files_.size());
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "Launcher.exe") << "the self element comes first";

    for (const auto& [relative, content] : files_) {
        std::string listed = relative;
        for (char& c : listed)
            if (c == '/') c = '\\';
        SCOPED_TRACE(listed);
        ASSERT_EQ(list.count(listed), 1u);
        const ListEntry& entry = list.at(listed);
        EXPECT_EQ(entry.hash, Md5Hex(content));
        const std::string stream = ReadFile(Stream(relative));
        EXPECT_EQ(entry.size, static_cast<std::int64_t>(stream.size()));
        EXPECT_EQ(stream.substr(0, 4), "BZh9") << "bzip2 with 900k blocks";
        std::string rest;
        EXPECT_EQ(Bunzip2Streams(stream, &rest), std::vector<std::string>{content});
        EXPECT_EQ(rest, "");

        const bool self = relative == "Launcher.exe";
        EXPECT_EQ(entry.element, self ? "self" : relative == "system/game.exe" ? "critical" : "file");
        EXPECT_EQ(entry.once, relative == "system/config.ini");
        EXPECT_EQ(entry.hasTimestamp, !self);
        if (!self) {
            EXPECT_EQ(entry.timestamp, publish::TimestampText(static_cast<double>(modified_.at(relative))));
        }
    }
    EXPECT_GT(list.at("big\\large.pak").size, kSingleFileLimit);
    EXPECT_EQ(publish::TimestampText(1.0), "3FF0000000000000");

    // The list is UTF-8 text: the non-ASCII name appears as its own bytes.
    EXPECT_NE(ReadFile(out_ / "files.xml").find(kUnicodeListed), std::string::npos);
    EXPECT_EQ(ReadFile(out_ / "download.php"), ReadFile(HostPath(BuildPath("DOWNLOAD_PHP"))));
#ifndef _WIN32
    checkWithTools(source_.path(), out_.path());
#endif
}


TEST_F(PublishTree, RepublishingRecompressesOnlyWhatChangedAndRemovesWhatIsGone) {
    publish::Publish(Options());
    WriteFile(out_ / "index.html", "the operator's own page\n");
    const auto before = readList(out_.path());

    // Marks every stream, to see which ones the second run writes.
    const auto marked = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds(1000000000)});
    for (const auto& [relative, content] : files_) fs::last_write_time(Stream(relative), marked);

    WriteFile(source_ / "readme.txt", "Welcome back\n");                 // changed, same modification time
    setModified(source_ / "readme.txt", modified_["readme.txt"]);
    fs::remove_all(source_ / "data" / "sub");                           // gone, with its folder
    WriteFile(source_ / "added.txt", "new\n");                          // new
    setModified(source_ / "added.txt", 1600000000);                     // older than the published ones
    fs::resize_file(Stream("empty.bin"), 3);                            // a damaged stream is written again

    const publish::Report report = publish::Publish(Options());
    EXPECT_EQ(std::set<std::string>(report.compressed.begin(), report.compressed.end()),
              (std::set<std::string>{"readme.txt", "added.txt", "empty.bin"}));
    EXPECT_EQ(report.removed, std::vector<std::string>{"data\\sub\\deep.dat"});
    EXPECT_EQ(report.kept.size(), files_.size() - 3);

    for (const auto& [relative, content] : files_) {
        SCOPED_TRACE(relative);
        if (relative == "data/sub/deep.dat") continue;
        const bool rewritten = relative == "readme.txt" || relative == "empty.bin";
        EXPECT_EQ(fs::last_write_time(Stream(relative)) != marked, rewritten);
    }
    EXPECT_FALSE(fs::exists(out_ / "data" / "sub"));
    EXPECT_TRUE(fs::exists(Stream(kUnicode)));
    EXPECT_EQ(ReadFile(out_ / "index.html"), "the operator's own page\n");

    const auto after = readList(out_.path());
    EXPECT_EQ(after.count("data\\sub\\deep.dat"), 0u);
    EXPECT_EQ(after.at("readme.txt").hash, Md5Hex("Welcome back\n"));
    EXPECT_EQ(Bunzip2Streams(ReadFile(Stream("readme.txt"))), std::vector<std::string>{"Welcome back\n"});
    EXPECT_EQ(after.at("system\\game.exe").timestamp, before.at("system\\game.exe").timestamp);

    // Players who installed the first release hold its newest timestamp: every changed file,
    // whatever its modification time, must be later than that to be fetched.
    double newestBefore = 0;
    for (const auto& [listed, entry] : before)
        if (entry.hasTimestamp) newestBefore = std::max(newestBefore, std::bit_cast<double>(std::stoull(entry.timestamp, nullptr, 16)));
    for (const std::string listed : {"readme.txt", "added.txt", "empty.bin"})
        EXPECT_GT(std::bit_cast<double>(std::stoull(after.at(listed).timestamp, nullptr, 16)), newestBefore) << listed;
}

TEST_F(PublishTree, ATimestampDatesTheChangedFilesAndMustBeLaterThanThePublishedOnes) {
    publish::Options options = Options();
    options.timestamp = 1800000000.0;
    publish::Publish(options);
    EXPECT_EQ(readList(out_.path()).at("readme.txt").timestamp, publish::TimestampText(1800000000.0));

    WriteFile(source_ / "readme.txt", "second release\n");
    options.timestamp = 1800000000.0;
    const std::string listBefore = ReadFile(out_ / "files.xml");
    EXPECT_THROW(publish::Publish(options), Exception);
    EXPECT_EQ(ReadFile(out_ / "files.xml"), listBefore) << "a refused run leaves the list as it was";

    options.timestamp = 1800000500.0;
    publish::Publish(options);
    const auto list = readList(out_.path());
    EXPECT_EQ(list.at("readme.txt").timestamp, publish::TimestampText(1800000500.0));
    EXPECT_EQ(list.at("empty.bin").timestamp, publish::TimestampText(1800000000.0)) << "unchanged files keep theirs";
}

TEST_F(PublishTree, ReportsProgressUpToEveryFileAndByte) {
    publish::Options options = Options();
    std::vector<publish::Progress> seen;
    options.progress = [&](const publish::Progress& progress) { seen.push_back(progress); };
    options.threads = 3;
    publish::Publish(options);
    ASSERT_FALSE(seen.empty());
    std::int64_t bytes = 0;
    for (const auto& [relative, content] : files_) bytes += static_cast<std::int64_t>(content.size());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].filesDone, seen[i - 1].filesDone);
        EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone);
    }
    EXPECT_EQ(seen.back().filesDone, static_cast<std::int64_t>(files_.size()));
    EXPECT_EQ(seen.back().filesTotal, static_cast<std::int64_t>(files_.size()));
    EXPECT_EQ(seen.back().bytesDone, bytes);
    EXPECT_EQ(seen.back().bytesTotal, bytes);
}

TEST_F(PublishTree, RefusesBadOptionsAndNamesTheCulprit) {
    struct Case {
        const char* what;
        std::function<void(publish::Options&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"self not in the source", [](publish::Options& o) { o.self = "Missing.exe"; }, "\"Missing.exe\""},
        {"output inside the source", [&](publish::Options& o) { o.out = source_ / "out"; }, "inside the source folder"},
        {"source missing", [&](publish::Options& o) { o.source = source_ / "nothing"; }, "does not exist"},
    };
    for (const Case& c : cases) {
        publish::Options options = Options();
        c.change(options);
        try {
            publish::Publish(options);
            ADD_FAILURE() << c.what << ": published";
        } catch (const Exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(out_ / "files.xml")) << c.what;
    }
}

TEST(PublishNames, RefusesWhatWindowsCannotStoreOrTheLauncherRefuses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"data\\game.dat", true},
        {"\xC3\x9Cn\xC3\xAF c\xC3\xB6" "de.txt", true},
        {"cone.d\\x.txt", true},
        {"con.d\\x.txt", false},          // only the part before the first dot counts
        {"console.dat", true},
        {"com10", true},
        {"..\\up.txt", false},
        {"data\\..\\x", false},
        {".\\x", false},
        {"\\rooted.txt", false},
        {"C:\\drive.txt", false},
        {"C:drive.txt", false},
        {"file.txt:stream", false},
        {"data\\\\double", false},
        {"a<b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"a\"b", false},
        {"a/b", false},
        {"tab\there", false},
        {"trailing.", false},
        {"trailing ", false},
        {"CON", false},
        {"data\\nul.txt", false},
        {"Aux .dat", false},
        {"COM1.log", false},
        {"lpt9", false},
        {"COM\xC2\xB9", false},
        {"bad\xFF" "utf8", false},
        {"\xC3", false},
        {"", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},   // one name
        {std::string(200, 'a') + "\\" + std::string(200, 'b'), true},
        {std::string(4100, 'a'), false},
    };
    for (const auto& [listed, fine] : cases)
        EXPECT_EQ(publish::RefusalReason(listed).empty(), fine) << listed << ": " << publish::RefusalReason(listed);
}

TEST(PublishNames, RefusesTheLaunchersOwnFiles) {
    const struct {
        const char* listed;
        const char* gameExe;
        const char* reason;  // a word of the reason; nothing when the name is fine
    } cases[] = {
        {"data.dat", "", "beside the game program"},
        {"maps\\Data.DAT", "", "--game-exe"},
        {"maps\\data.dat", "system/game.exe", nullptr},
        {"system\\data.dat", "system/game.exe", "beside the game program"},
        {"system\\serial.dat", "system\\game.exe", "serial.dat"},
        {"serial.dat", "", "serial.dat"},
        {"update.bat", "", "update.bat"},
        {"tools\\update.bat", "", nullptr},
        {"files.xml", "", "update list"},
        {"files.xml.sig", "game.exe", "update list"},
        {"data\\files.xml", "", nullptr},
        {"Launcher.exe.new", "", ".new"},
        {"data\\patch.NEW", "", ".new"},
        {"data\\news.txt", "", nullptr},
        {"game.exe", "game.exe", nullptr},
    };
    for (const auto& c : cases) {
        const std::string reason = publish::OwnFileReason(c.listed, c.gameExe);
        if (!c.reason) {
            EXPECT_EQ(reason, "") << c.listed;
            continue;
        }
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.listed << ": " << reason;
    }
}

TEST_F(PublishTree, RefusesToListTheLaunchersOwnFiles) {
    Add("bin/data.dat", "a player's state, copied from a test install");
    publish::Options options = Options();
    try {
        publish::Publish(options);
        ADD_FAILURE() << "published";
    } catch (const Exception& error) {
        EXPECT_NE(std::string(error.what()).find("\"bin\\data.dat\""), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(out_ / "files.xml"));
    // Where the game program is not, the name is the game's own.
    options.gameExe = "system\\game.exe";
    publish::Publish(options);
    EXPECT_EQ(readList(out_.path()).count("bin\\data.dat"), 1u);
}

#ifndef _WIN32
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix);

// Only Linux can hold these names: publish must refuse them rather than list what the launcher
// or Windows would refuse or mangle.
TEST(PublishNames, RefusesSuchFilesWithAMessageNamingThem) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"data/back\\slash.txt"}, "\"data\\back\\slash.txt\""},
        {{"data/aux.dat"}, "\"data\\aux.dat\""},
        {{"ends with dot."}, "\"ends with dot.\""},
        {{"Data/A.bin", "data/a.bin"}, "only in case"},
        {{"colon:name"}, "\"colon:name\""},
    };
    for (const auto& [names, message] : cases) {
        TempFolder source("names_source");
        TempFolder out("names_out");
        WriteFile(source / "fine.txt", "fine");
        for (const std::string& name : names) WriteFile(source / name, "x");
        publish::Options options;
        options.source = source.path();
        options.out = out.path();
        try {
            publish::Publish(options);
            ADD_FAILURE() << names.front() << ": published";
        } catch (const Exception& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
        EXPECT_FALSE(fs::exists(out / "files.xml"));
    }
}

// Every refused name at once, a line each, and a folder's name once for all its files: an operator
// mends them in one go.
TEST(PublishNames, TellsEveryRefusedNameAtOnce) {
    TempFolder source("names_all_source");
    TempFolder out("names_all_out");
    WriteFile(source / "fine.txt", "fine");
    for (const char* name : {"data/aux.dat", "colon:name", "bad:folder/one.txt", "bad:folder/two.txt", "update.bat"})
        WriteFile(source / name, "x");
    publish::Options options;
    options.source = source.path();
    options.out = out.path();
    try {
        publish::Publish(options);
        ADD_FAILURE() << "published";
    } catch (const publish::Refused& refusal) {
        const std::string text = refusal.Message.ToUtf8();
        for (const char* named : {"\"data\\aux.dat\"", "\"colon:name\"", "\"bad:folder\"", "\"update.bat\""})
            EXPECT_EQ(linesStarting(text, std::string("Cannot publish ") + named).size(), 1u) << named << "\n" << text;
        EXPECT_EQ(text.find("one.txt"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    }
    EXPECT_FALSE(fs::exists(out / "files.xml"));
    std::string output;
    EXPECT_EQ(runPublish("\"" + source.path().string() + "\" \"" + out.path().string() + "\"", &output), 3);
    EXPECT_EQ(linesStarting(output, "publish: Cannot publish ").size(), 4u) << output;
}
#endif

TEST(PublishGlobs, MatchNamesAnywhereOrWholePaths) {
    struct Case {
        const char* glob;
        const char* listed;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*.dll", "bin\\x.dll", true},
        {"*.dll", "x.DLL", true},
        {"*.dll", "x.dll.bak", false},
        {"system/*.exe", "system\\game.exe", true},
        {"system\\*.exe", "system\\game.exe", true},
        {"system/*.exe", "system\\sub\\game.exe", false},
        {"system/*.exe", "other\\system\\game.exe", false},
        {"data/**", "data\\a\\b\\c.bin", true},
        {"data/**/*.bin", "data\\c.bin", true},
        {"data/**/*.bin", "data\\a\\b\\c.bin", true},
        {"data/**/*.bin", "database\\c.bin", false},
        {"save?.dat", "save1.dat", true},
        {"save?.dat", "save10.dat", false},
        {"?ber.txt", "\xC3\xBC" "ber.txt", true},
        {"readme.txt", "docs\\README.TXT", true},
        {"docs/readme.txt", "readme.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(publish::GlobMatches(c.glob, c.listed), c.matches) << c.glob << " vs " << c.listed;
}

TEST_F(PublishTree, WarnsAboutGlobsThatMatchNothing) {
    publish::Options options = Options();
    options.critical.push_back("nowhere/*.exe");
    const publish::Report report = publish::Publish(options);
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_NE(report.warnings[0].find("nowhere/*.exe"), std::string::npos);
}

TEST_F(PublishTree, CommandLinePublishesAndReportsErrors) {
    const std::string source = "\"" + source_.path().string() + "\"";
    const std::string out = "\"" + out_.path().string() + "\"";
    std::string output;
    EXPECT_EQ(runPublish(source + " " + out + " --critical system/*.exe --once *.ini --self Launcher.exe --timestamp 1750000000 --serial 77 --quiet",
                         &output),
              0)
        << output;
    EXPECT_NE(output.find("Published 7 files"), std::string::npos) << output;
    EXPECT_NE(output.find("release serial 77."), std::string::npos) << output;
    const auto list = readList(out_.path());
    EXPECT_EQ(list.at("Launcher.exe").element, "self");
    EXPECT_EQ(list.at("system\\game.exe").element, "critical");
    EXPECT_TRUE(list.at("system\\config.ini").once);
    EXPECT_EQ(list.at("readme.txt").timestamp, publish::TimestampText(1750000000.0));

    output.clear();
    EXPECT_EQ(runPublish(source, &output), 2);
    EXPECT_NE(output.find("usage: publish SOURCE_DIR OUT_DIR"), std::string::npos) << output;
    output.clear();
    EXPECT_EQ(runPublish(source + " " + out + " --timestamp soon", &output), 2);
    EXPECT_NE(output.find("--timestamp"), std::string::npos) << output;
    for (const char* serial : {"0", "-5", "12x", "99999999999999999999"}) {
        output.clear();
        EXPECT_EQ(runPublish(source + " " + out + " --serial " + serial, &output), 2) << serial;
        EXPECT_NE(output.find("--serial wants a whole number"), std::string::npos) << output;
    }
    output.clear();
    EXPECT_EQ(runPublish(source + " " + out + " --serial 77 --quiet", &output), 3);
    EXPECT_NE(output.find("not higher than the last release's (77)"), std::string::npos) << output;
    output.clear();
    EXPECT_EQ(runPublish(source + " " + out + " --self Nothing.exe", &output), 1);
    EXPECT_NE(output.find("\"Nothing.exe\""), std::string::npos) << output;
}

// OpenSSL directly, as another program would check a publication: the public key from its text,
// the signature over the list's exact bytes, the SHA-256 of each file.
bool verifiesWith(const std::string& publicKeyText, const std::string& message, const std::string& signature) {
    unsigned char raw[33];
    if (publicKeyText.size() != 44 || EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(publicKeyText.data()), 44) != 33)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid = key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

TEST_F(PublishTree, ASignedListCarriesSha256AndItsSignatureBesideIt) {
    TempFolder keys("publish_keys");
    const std::string publicKey = publish::NewKey(keys / "publisher.pem");
#ifndef _WIN32
    EXPECT_EQ(fs::status(keys / "publisher.pem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_THROW(publish::NewKey(keys / "publisher.pem"), Exception) << "an existing key is never overwritten";
    EXPECT_EQ(publish::SigningKey(keys / "publisher.pem").PublicKeyText(), publicKey);

    publish::Options options = Options();
    options.signKey = keys / "publisher.pem";
    publish::Publish(options);
    const std::string list = ReadFile(out_ / "files.xml");
    const std::string signature = ReadFile(out_ / "files.xml.sig");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifiesWith(publicKey, list, signature));
    EXPECT_FALSE(verifiesWith(publish::NewKey(keys / "other.pem"), list, signature));
    for (const auto& [listed, entry] : readList(out_.path())) {
        std::string relative = listed;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_EQ(entry.sha256, sha256Hex(files_.at(relative))) << listed;
        EXPECT_EQ(entry.length, static_cast<std::int64_t>(files_.at(relative).size())) << listed;
    }

    // A release that only removes the newest file keeps the newest timestamp: a launcher with the
    // key refuses a list older than the release it installed.
    const auto before = readList(out_.path());
    std::string newest;
    for (const auto& [listed, entry] : before)
        if (entry.hasTimestamp && (newest.empty() || entry.timestamp > before.at(newest).timestamp)) newest = listed;
    std::string relative = newest;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    fs::remove(source_ / U8(relative));
    publish::Publish(options);
    std::string newestAfter;
    for (const auto& [listed, entry] : readList(out_.path()))
        if (entry.hasTimestamp && entry.timestamp > newestAfter) newestAfter = entry.timestamp;
    EXPECT_EQ(newestAfter, before.at(newest).timestamp);
    EXPECT_TRUE(verifiesWith(publicKey, ReadFile(out_ / "files.xml"), ReadFile(out_ / "files.xml.sig")));

    // Published again without the key: no digest and no signature of an older list are left.
    options.signKey.clear();
    publish::Publish(options);
    EXPECT_FALSE(fs::exists(out_ / "files.xml.sig"));
    for (const auto& [listed, entry] : readList(out_.path())) {
        EXPECT_EQ(entry.sha256, "") << listed;
        EXPECT_EQ(entry.length, -1) << listed;
    }
}

// Text of many words, fast to make and to compress, different for every seed.
std::string wordsText(std::size_t size, unsigned seed) {
    static const char* const words[] = {"the", "keep", "of", "dragon", "stone", "gate", "north", "quest", "gold", "shield"};
    std::string out;
    out.reserve(size + 16);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    while (out.size() < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out += words[(state >> 33) % 10];
        out += (state >> 40) % 7 == 0 ? '\n' : ' ';
    }
    out.resize(size);
    return out;
}

// A file of 8 MiB and more gets a stream cut at chunks and an index beside it, named by the list;
// the next publication takes the blocks of unchanged chunks from the stream it replaces.
TEST_F(PublishTree, LargeFilesGetAChunkIndexThatFollowsTheirStream) {
    const std::string large = wordsText(9 << 20, 1);
    Add("big/world.pak", large);
    const auto indexOf = [&] { return chunks::ReadIndex(ReadFile(Stream("big/world.pak") += ".idx")); };
    // An attribute of the large file's entry; empty when it has none.
    const auto listed = [&](const char* name) {
        pugi::xml_document document;
        const std::string text = ReadFile(out_ / "files.xml");
        document.load_buffer(text.data(), text.size());
        return std::string(document.document_element().find_child_by_attribute("path", "big\\world.pak").attribute(name).value());
    };

    publish::Options options = Options();
    options.chunks = false;
    publish::Publish(options);
    EXPECT_FALSE(fs::exists(Stream("big/world.pak") += ".idx")) << "no index without chunks";
    const std::string timestamp = listed("timestamp");

    // Published with chunks, the unchanged file gets its index and keeps its timestamp.
    options.chunks = true;
    publish::Publish(options);
    auto index = indexOf();
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->CutAsHere());
    EXPECT_EQ(index->length, large.size());
    EXPECT_EQ(index->streamLength, fs::file_size(Stream("big/world.pak")));
    EXPECT_GT(index->chunks.size(), 40u);
    const std::string indexBytes = ReadFile(Stream("big/world.pak") += ".idx");
    EXPECT_EQ(listed("index-size"), std::to_string(indexBytes.size()));
    EXPECT_EQ(listed("index-sha256"), sha256Hex(indexBytes));
    EXPECT_EQ(listed("timestamp"), timestamp) << "the content did not change";
    EXPECT_EQ(Bunzip2Streams(ReadFile(Stream("big/world.pak"))), std::vector<std::string>{large});
    std::uint64_t offset = 0;
    for (const auto& chunk : index->chunks) {
        std::string hex;
        for (std::uint8_t byte : chunk.sha256) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 15];
        }
        EXPECT_EQ(sha256Hex(large.substr(offset, chunk.length)), hex) << offset;
        offset += chunk.length;
    }

    // A small change: the stream changes near it, and the chunks elsewhere keep their blocks.
    std::string changed = large;
    changed.replace(5 << 20, 1000, wordsText(1000, 2));
    Add("big/world.pak", changed);
    const std::string before = ReadFile(Stream("big/world.pak"));
    publish::Publish(options);
    const std::string after = ReadFile(Stream("big/world.pak"));
    EXPECT_EQ(Bunzip2Streams(after), std::vector<std::string>{changed});
    const auto next = indexOf();
    ASSERT_TRUE(next);
    std::size_t sameBlocks = 0;
    for (std::size_t i = 0; i < std::min(index->chunks.size(), next->chunks.size()); ++i)
        sameBlocks += index->chunks[i].sha256 == next->chunks[i].sha256 && index->BlockStart(i) == next->BlockStart(i);
    EXPECT_GE(sameBlocks + 3, index->chunks.size() * 5 / 9) << "the blocks before the change moved";
    EXPECT_TRUE(before.substr(0, before.size() / 3) == after.substr(0, before.size() / 3)) << "the first blocks, bit for bit";

    // Gone from the source, or published without chunks: no index is left behind.
    options.chunks = false;
    publish::Publish(options);
    EXPECT_FALSE(fs::exists(Stream("big/world.pak") += ".idx"));
    EXPECT_EQ(listed("index-size"), "");
    options.chunks = true;
    publish::Publish(options);
    ASSERT_TRUE(fs::exists(Stream("big/world.pak") += ".idx"));
    fs::remove(source_ / U8("big/world.pak"));
    publish::Publish(options);
    EXPECT_FALSE(fs::exists(Stream("big/world.pak") += ".idx"));
    EXPECT_FALSE(fs::exists(Stream("big/world.pak")));
}

// Launchers that hold the key never take a list whose serial is not above the one they
// installed: every publication raises it, also one that changes nothing.
TEST_F(PublishTree, EveryPublicationRaisesTheReleaseSerial) {
    const auto serialOf = [&] {
        pugi::xml_document document;
        const std::string text = ReadFile(out_ / "files.xml");
        document.load_buffer(text.data(), text.size());
        return document.document_element().attribute("serial").as_ullong();
    };
    publish::Options options = Options();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const publish::Report first = publish::Publish(options);
    EXPECT_GE(first.serial, now) << "a new folder starts from the clock, not from 1";
    EXPECT_EQ(serialOf(), first.serial);
    EXPECT_EQ(publish::Publish(options).serial, first.serial + 1) << "twice within a second";
    EXPECT_EQ(serialOf(), first.serial + 1);

    // A serial given must rise too; a refused one leaves the list as it was.
    options.serial = first.serial + 1;
    const std::string listBefore = ReadFile(out_ / "files.xml");
    EXPECT_THROW(publish::Publish(options), Exception);
    EXPECT_EQ(ReadFile(out_ / "files.xml"), listBefore);
    options.serial = 9000000000000ull;
    EXPECT_EQ(publish::Publish(options).serial, 9000000000000ull);
    options.serial.reset();
    EXPECT_EQ(publish::Publish(options).serial, 9000000000001ull) << "the clock never takes it back";
    EXPECT_EQ(serialOf(), 9000000000001ull);
}

TEST_F(PublishTree, CommandLineMakesKeysAndSigns) {
    TempFolder keys("publish_cli_keys");
    // Its folder is made when it is not there yet.
    const std::string keyFile = "\"" + (keys / "new folder" / "k.pem").string() + "\"";
    std::string printed;
    ASSERT_EQ(runPublish("--new-key " + keyFile, &printed), 0) << printed;
    const std::string publicKey = printed.substr(0, printed.find_first_of("\r\n"));
    EXPECT_EQ(publicKey.size(), 44u) << printed;
    std::string output;
    EXPECT_EQ(runPublish("--new-key " + keyFile, &output), 1);
    EXPECT_NE(output.find("never overwritten"), std::string::npos) << output;

    const std::string source = "\"" + source_.path().string() + "\"";
    const std::string out = "\"" + out_.path().string() + "\"";
    output.clear();
    EXPECT_EQ(runPublish(source + " " + out + " --sign-key " + keyFile + " --quiet", &output), 0) << output;
    EXPECT_TRUE(verifiesWith(publicKey, ReadFile(out_ / "files.xml"), ReadFile(out_ / "files.xml.sig")));

    WriteFile(keys / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    output.clear();
    EXPECT_EQ(runPublish(source + " " + out + " --sign-key \"" + (keys / "not-a-key.pem").string() + "\" --quiet", &output), 1);
    EXPECT_NE(output.find("holds no Ed25519 private key"), std::string::npos) << output;
}

// Every file of a folder with its content, by its path inside it.
std::map<std::string, std::string> folderContent(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) files[item.path().lexically_relative(folder).generic_string()] = ReadFile(item.path());
    return files;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(prefix)) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST_F(PublishTree, CommandLineExitCodesTellFailuresRefusalsAndBadArguments) {
    TempFolder keys("publish_exit_keys");
    const std::string publicKey = publish::NewKey(keys / "publisher.pem");
    const std::string otherKey = publish::NewKey(keys / "other.pem");
    publish::Options options = Options();
    options.signKey = keys / "publisher.pem";
    options.serial = 50;
    publish::Publish(options);

    const std::string source = "\"" + source_.path().string() + "\"";
    const std::string out = "\"" + out_.path().string() + "\"";
    const std::string sign = " --sign-key \"" + (keys / "publisher.pem").string() + "\" --quiet";
    const struct {
        const char* what;
        std::string arguments;
        int code;
        std::string line;  // a line of the error output, or of the output for code 0
    } cases[] = {
        {"one folder only", source, 2, "publish: give SOURCE_DIR and OUT_DIR"},
        {"an unknown option", source + " " + out + " --fast", 2, "publish: unknown option --fast"},
        {"a key to verify with, nothing to verify", source + " " + out + " --public-key " + publicKey, 2,
         "publish: --public-key goes with --verify"},
        {"--verify with a release", "--verify " + out + " --dry-run", 2, "publish: --verify takes a folder"},
        {"--verify of no folder", "--verify \"" + (out_ / "nothing").string() + "\"", 2, "publish: no folder"},
        {"a serial that does not rise", source + " " + out + sign + " --serial 50", 3,
         "publish: The serial 50 is not higher than the last release's (50)"},
        {"a launcher that is not there", source + " " + out + sign + " --self Nothing.exe", 1,
         "publish: --self \"Nothing.exe\" is not a file of the source folder"},
        {"a folder signed by another key", "--verify " + out + " --public-key " + otherKey, 3,
         "publish: " + out_.path().string() + ": files.xml.sig: not the publisher's signature"},
        {"a sound folder", "--verify " + out + " --public-key " + otherKey + " --public-key " + publicKey, 0, "Verified "},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(runPublish(c.arguments, &output), c.code) << c.what << "\n" << output;
        EXPECT_EQ(linesStarting(output, c.line).size(), 1u) << c.what << "\n" << output;
    }
    EXPECT_EQ(readList(out_.path()).size(), files_.size()) << "the refused runs left the release alone";
}

TEST_F(PublishTree, ADryRunWritesNothingAndTellsWhatTheRealRunChanges) {
    publish::Publish(Options());
    Add("readme.txt", "Welcome back\n");
    Add("maps/new.map", "a new map");
    fs::remove(source_ / "empty.bin");
    files_.erase("empty.bin");
    const auto before = folderContent(out_.path());

    const std::string folders = "\"" + source_.path().string() + "\" \"" + out_.path().string() + "\" --self Launcher.exe";
    std::string dry;
    ASSERT_EQ(runPublish(folders + " --dry-run --quiet", &dry), 0) << dry;
    EXPECT_TRUE(folderContent(out_.path()) == before) << "a dry run wrote into the folder";
    const std::string expected = "added maps/new.map\nchanged readme.txt\nremoved empty.bin\n";
    std::string told;
    for (const char* kind : {"added ", "changed ", "removed "})
        for (const std::string& line : linesStarting(dry, kind)) told += line + "\n";
    EXPECT_EQ(told, expected) << dry;
    EXPECT_EQ(linesStarting(dry, "Would publish 7 files to ").size(), 1u) << dry;

    TempFolder changes("publish_changes");
    std::string real;
    ASSERT_EQ(runPublish(folders + " --quiet --changes \"" + (changes / "purge.txt").string() + "\"", &real), 0) << real;
    EXPECT_EQ(ReadFile(changes / "purge.txt"), expected);
    EXPECT_EQ(readList(out_.path()).count("maps\\new.map"), 1u);
    EXPECT_FALSE(fs::exists(Stream("empty.bin")));
}

TEST_F(PublishTree, VerifyFindsEveryFaultOfAFolderBeforeItGoesLive) {
    TempFolder keys("publish_verify_keys");
    const std::string publicKey = publish::NewKey(keys / "publisher.pem");
    publish::Options options = Options();
    options.signKey = keys / "publisher.pem";
    publish::Publish(options);
    const std::string firstSignature = ReadFile(out_ / "files.xml.sig");
    Add("readme.txt", "the second release\n");
    publish::Publish(options);

    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> damage;
        bool withKey;
        std::vector<std::string> problems;
        bool refused;
    };
    const auto verifyEach = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const publish::VerifyReport report = verifyDamagedCopy(out_.path(), c.damage, c.withKey ? publicKey : std::string());
            expectProblems(report, c.problems, c.what);
            EXPECT_EQ(report.refused, c.refused) << c.what;
            EXPECT_EQ(report.entries, static_cast<std::int64_t>(files_.size())) << c.what;
        }
    };
    verifyEach({
        {"a sound folder", [](const fs::path&) {}, true, {}, false},
        {"a stream missing", [](const fs::path& f) { fs::remove(f / "readme.txt.bz2"); }, true, {"readme.txt: its .bz2 is missing"}, false},
        {"a stream cut", [](const fs::path& f) { fs::resize_file(f / "data/sub/deep.dat.bz2", 200); }, true,
         {"data\\sub\\deep.dat: its .bz2 has 200 bytes, the list says "}, false},
        {"a stream that is another file's", [](const fs::path& f) {
             // The list says the size of this one: only the digest tells.
             const std::size_t size = ReadFile(f / "readme.txt.bz2").size();
             std::string other;
             for (char c = 'a'; c <= 'z' && other.size() != size; ++c)
                 if (c != 'e') other = Bzip2(std::string("the second releas") + c + "\n");
             ASSERT_EQ(other.size(), size) << "no other text of a stream this long";
             WriteFile(f / "readme.txt.bz2", other);
         }, true, {"readme.txt: it unpacks to another MD5 than the list's"}, false},
        {"download.php missing", [](const fs::path& f) { fs::remove(f / "download.php"); }, true,
         {"download.php: missing (launchers fetch small files through it)"}, false},
        {"the signature of the release before", [&](const fs::path& f) { WriteFile(f / "files.xml.sig", firstSignature); }, true,
         {"files.xml.sig: not the publisher's signature of this files.xml (another release's, or damaged)"}, true},
        {"no signature", [](const fs::path& f) { fs::remove(f / "files.xml.sig"); }, true, {"files.xml.sig: missing"}, true},
        {"no signature, and no key to want one", [](const fs::path& f) { fs::remove(f / "files.xml.sig"); }, false, {}, false},
    });

    // A large file's stream takes a while to unpack, and every verification unpacks every stream:
    // it joins in a third release, for the cases of its own.
    AddLargeFile();
    publish::Publish(options);
    verifyEach({
        {"a sound folder with a large file", [](const fs::path&) {}, true, {}, false},
        {"a chunk index missing", [](const fs::path& f) { fs::remove(f / "big/large.pak.bz2.idx"); }, true,
         {"big\\large.pak: its chunk index (.bz2.idx) is missing"}, false},
    });
}

} // namespace
