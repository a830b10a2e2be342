// Updates over HTTPS, the way every real update address serves them: nginx with a certificate of
// a throwaway test CA, given to the run as its certificate authorities, and servers whose
// certificates a run must refuse (tests/support/https-server). Native runs meet libcurl with
// OpenSSL, Windows runs under Wine libcurl with Schannel.
#include "EngineFixture.h"
#include "Forms.h"
#include "Publish.h"
#include "SampleData.h"
#include "Shell.h"
#include "Signing.h"
#include "UpdateServer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace enginetest;

namespace {

std::string firstLineOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

class Https : public EngineTest {
protected:
    std::string setName(const std::string& suffix = "") const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("https.") + info->name() + suffix;
    }

    std::filesystem::path source() const { return game.parent_path() / (game.filename().string() + ".source"); }

    static std::string testCa() { return readFile(updateserver::StateFile("tls/ca.pem")); }

    // The messages of one run, as "[caption] text" lines.
    std::string run(const std::string& address, const std::string& ca, const String& publicKey = String(), bool useObjects = true) {
        messages.Clear();
        DownloadSettings s = settings(String::FromUtf8(address));
        s.caCertificates = ca;
        s.publicKey = publicKey;
        s.useObjects = useObjects;
        TDownloaderThread thread(true, s, &taskbarInterface, &storedTimestamp);
        runToEnd(thread);
        std::string shown;
        for (const auto& message : messages.Messages()) shown += "[" + message.caption.ToUtf8() + "] " + message.text.ToUtf8() + "\n";
        return shown;
    }

    // Where nginx's log ends now: what it notes later is this test's.
    static std::streamoff logEnd() {
        std::ifstream log(updateserver::StateFile("access.log"), std::ios::binary | std::ios::ate);
        return log ? static_cast<std::streamoff>(log.tellg()) : 0;
    }

    // The requests nginx answered for set `set` since `from`, as "METHOD uri STATUS", in order.
    static std::vector<std::string> answered(const std::string& set, std::streamoff from) {
        std::ifstream log(updateserver::StateFile("access.log"), std::ios::binary);
        log.seekg(from);
        std::vector<std::string> requests;
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::string method, uri, status;
            words >> method >> uri >> status;
            if (uri.rfind("/" + set + "/", 0) == 0) requests.push_back(method + " " + uri.substr(set.size() + 2) + " " + status);
        }
        return requests;
    }

    static std::size_t count(const std::vector<std::string>& requests, const std::string& request) {
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), request));
    }

    // Requests for objects whose name ends with `suffix` ("bz2 200", "pack 206").
    static std::size_t objects(const std::vector<std::string>& requests, const std::string& suffix) {
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const std::string& request) {
            return request.rfind("GET objects/", 0) == 0 && request.size() > suffix.size() &&
                   request.compare(request.size() - suffix.size() - 1, std::string::npos, "." + suffix) == 0;
        }));
    }

    bool gameFolderEmpty() const { return std::filesystem::is_empty(game); }
};

// What libcurl says of each refused certificate differs with its TLS library: OpenSSL's verifier,
// or Schannel's chain check against the authorities given.
#ifdef _WIN32
constexpr bool kSchannel = true;
#else
constexpr bool kSchannel = false;
#endif

// Wine's Schannel (8.0) checks no server certificate by itself: what Windows refuses against the
// system's store, Wine lets through. Only libcurl's own check against the CAs given runs there.
bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

} // namespace

// Every certificate a run meets: only the one issued by the authority it was given for the host it
// asked is trusted. Any other ends the run before anything is written, with the address and
// libcurl's reason in the message.
TEST_F(Https, OnlyACertificateOfTheGivenAuthorityForTheHostIsTrusted) {
    writeFile(source() / "readme.txt", "over https");
    writeFile(source() / "data" / "a.bin", randomBytes(30000, 1));
    const std::string set = setName();
    updateserver::PublishSet(set, source());

    const struct {
        const char* name;
        const char* server;  // "" for nginx with the test CA's certificate, else a faulty certificate's server
        bool byAddress;      // asked for by 127.0.0.1 rather than by localhost (the certificate names both)
        bool caGiven;        // the test CA given to the run; otherwise the system's store
        const char* reason;  // libcurl's reason with OpenSSL; nullptr: installs
        const char* schannelReason;
    } cases[] = {
        {"issued by the CA given, for the host name", "", false, true, nullptr, nullptr},
        // libcurl 7.88 checks the host itself when it is given CAs, against the DNS names alone.
        {"issued by the CA given, for the address", "", true, true, nullptr,
         "failed to match connection hostname (127.0.0.1) against server certificate names"},
        {"issued by the test CA, which the system's store does not hold", "", false, false, "unable to get local issuer certificate",
         "SEC_E_UNTRUSTED_ROOT"},
        {"issued for another host name", "wrong-host", false, true, "no alternative certificate subject name matches target host name 'localhost'",
         "failed to match connection hostname (localhost) against server certificate names"},
        {"expired", "expired", false, true, "certificate has expired", "CERT_TRUST_IS_NOT_TIME_VALID"},
        {"self-signed, not given", "self-signed", false, true, "self-signed certificate", "CERT_TRUST_IS_UNTRUSTED_ROOT"},
        {"issued by another CA", "other-ca", false, true, "unable to get local issuer certificate", "CERT_TRUST_IS_PARTIAL_CHAIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.caGiven && underWine()) {
            std::printf("not under Wine: %s (Wine's Schannel accepts any certificate without the CAs given)\n", c.name);
            continue;
        }
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        storedTimestamp = 0.0;
        std::string base = *c.server ? firstLineOf(updateserver::StateFile(std::string("cases/") + c.server + ".url")) : updateserver::BaseUrl();
        ASSERT_EQ(base.rfind("https://localhost:", 0), 0u) << base;
        if (c.byAddress) base.replace(8, 9, "127.0.0.1");
        const std::string address = base + set + "/";

        const std::string shown = run(address, c.caGiven ? testCa() : std::string());
        const char* reason = kSchannel ? c.schannelReason : c.reason;
        if (!reason) {
            EXPECT_EQ(shown, "");
            EXPECT_EQ(lblStatus->Caption(), u"Download complete, You may start the game");
            EXPECT_EQ(readFile(game / "readme.txt"), "over https");
            EXPECT_TRUE(readFile(game / "data" / "a.bin") == randomBytes(30000, 1));
            continue;
        }
        EXPECT_EQ(shown.rfind("[Unable to download...] No secure connection to " + address + "\n", 0), 0u) << shown;
        EXPECT_NE(shown.find(reason), std::string::npos) << shown;
        EXPECT_EQ(lblStatus->Caption(), u"Could not update files");
        EXPECT_EQ(lblStatus->Tag, kTextCouldNotUpdate);
        EXPECT_TRUE(StartBtn->Enabled());
        EXPECT_TRUE(gameFolderEmpty());
    }
}

// One whole update over HTTPS from nginx, every kind of transfer: the list and its signature, a
// large file as an object, the small ones by ranges of their pack, and the same from a launcher
// without objects (the path-named large file, two batches); then the large file changed in one
// place, its chunk index and the changed chunk by a range of its object; then a new launcher,
// fetched and handed to its script.
TEST_F(Https, AWholeSignedUpdateWithEveryKindOfTransfer) {
    const std::filesystem::path keys = game.parent_path() / "keys";
    std::filesystem::create_directories(keys);
    const String publicKey = String::FromUtf8(publish::NewKey(keys / "publisher.pem"));
    updateserver::PublishOptions options;
    options.signKey = keys / "publisher.pem";

    // Above the single-request limit once compressed, and over one batch's worth of small files.
    std::string large = randomBytes(9 * 1048576 + 600000, 7);
    writeFile(source() / "data" / "large.pak", large);
    for (int i = 0; i < 26; ++i) writeFile(source() / "maps" / ("zone" + std::to_string(i) + ".map"), randomBytes(800000, 100 + i));
    const std::string set = setName();
    const std::string address = updateserver::PublishSet(set, source(), options);
    const std::streamoff since = logEnd();
    ASSERT_EQ(address.rfind("https://", 0), 0u);

    EXPECT_EQ(run(address, testCa(), publicKey), "");
    EXPECT_EQ(lblStatus->Caption(), u"Download complete, You may start the game");
    EXPECT_TRUE(readFile(game / "data" / "large.pak") == large);
    for (int i = 0; i < 26; ++i) EXPECT_TRUE(readFile(game / "maps" / ("zone" + std::to_string(i) + ".map")) == randomBytes(800000, 100 + i)) << i;
    std::vector<std::string> requests = answered(set, since);
    EXPECT_EQ(count(requests, "GET files.xml 200"), 1u);
    EXPECT_EQ(count(requests, "GET files.xml.sig 200"), 1u);
    EXPECT_EQ(objects(requests, "bz2 200"), 1u);
    EXPECT_GE(objects(requests, "pack 206"), 1u);
    EXPECT_EQ(objects(requests, "idx 200"), 1u);  // kept for the next update of the large file
    EXPECT_EQ(requests.size(), 3 + objects(requests, "bz2 200") + objects(requests, "pack 206"));

    // A launcher from before objects, into an empty folder: the path-named ways.
    for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
    storedTimestamp = 0.0;
    const std::streamoff pathNamed = logEnd();
    EXPECT_EQ(run(address, testCa(), publicKey, false), "");
    EXPECT_TRUE(readFile(game / "data" / "large.pak") == large);
    for (int i = 0; i < 26; ++i) EXPECT_TRUE(readFile(game / "maps" / ("zone" + std::to_string(i) + ".map")) == randomBytes(800000, 100 + i)) << i;
    requests = answered(set, pathNamed);
    EXPECT_EQ(count(requests, "GET data/large.pak.bz2 200"), 1u);
    EXPECT_EQ(count(requests, "POST download.php 200"), 2u);
    EXPECT_EQ(objects(requests, "bz2 200") + objects(requests, "pack 206"), 0u);

    // A few bytes of the large file change: its index, then only the changed chunk by a range.
    large.replace(4000000, 5000, randomBytes(5000, 8));
    writeFile(source() / "data" / "large.pak", large);
    options.keepExisting = true;
    updateserver::PublishSet(set, source(), options);
    EXPECT_EQ(run(address, testCa(), publicKey), "");
    EXPECT_EQ(lblStatus->Caption(), u"Download complete, You may start the game");
    EXPECT_TRUE(readFile(game / "data" / "large.pak") == large);
    requests = answered(set, since);
    EXPECT_EQ(objects(requests, "idx 200"), 2u);  // the first run's, and the new release's
    EXPECT_GE(objects(requests, "bz2 206"), 1u);
    EXPECT_EQ(objects(requests, "bz2 200"), 1u);  // the first run's only

    // A new launcher: fetched and handed to update.bat, which is started; the run ends there.
    writeFile(source() / "Launcher.exe", "the next launcher");
    options.self = "Launcher.exe";
    updateserver::PublishSet(set, source(), options);
    sys::ShellRecorder shell;
    EXPECT_EQ(run(address, testCa(), publicKey), "");
    EXPECT_EQ(readFile(game / "Launcher.exe"), "the next launcher");
    ASSERT_EQ(shell.Calls().size(), 1u);
    EXPECT_EQ(shell.Calls()[0].target, u"\"" + sys::AppFolder() + u"update.bat\"");
    EXPECT_EQ(objects(answered(set, since), "bz2 200"), 2u);  // the first run's large file and the launcher
    EXPECT_TRUE(Application->Terminated());
}
