// A run with mirrors: when the address in use cannot be reached, falls silent past its tries or
// answers 5xx, the rest of the run goes to the next address and the update ends as against a
// whole server; with a key, a mirror whose list is unsigned or older than what is installed is
// passed over. A 404 is the server's word about a file, not a server down: no other address is
// asked. When every address fails, the one failure names them all.
//
// Runs go through the headless runner, given --address once per address, with a stall limit of
// one second so that silences and the pauses between tries cost the table little.
#include "EngineFixture.h"
#include "ListSignature.h"
#include "Publish.h"
#include "RunnerChild.h"
#include "Signing.h"
#include "UpdateServer.h"

#include <algorithm>
#include <array>

using namespace enginetest;

namespace {

const std::string kBig = numbered("big", 4000), kA = numbered("a", 300), kB = numbered("b", 300);
constexpr double kInstalled = 100.0, kPublished = 200.0, kOlderList = 50.0;
constexpr std::uint32_t kStallSeconds = 1;
// Nothing listens there: the connection is refused at once.
const std::string kDeadAddress = "http://127.0.0.1:9/";

// How the primary address fails, or which of its files does.
enum class Primary { Refuses, StallsOnList, List500, Single500, Batch500, OlderSignedList, WrongSignature, FileMissing, BothDown };

struct Row {
    const char* name;
    Primary primary;
    bool signedLists;  // the run has the publisher's key
    bool updated;      // the second address served, the tree is the published one
    bool mirrorAsked;  // the second set of the server saw requests
};

const std::array<Row, 9> kRows = {{
    {"refuses connections", Primary::Refuses, false, true, true},
    {"stalls on the list", Primary::StallsOnList, false, true, true},
    {"500 for the list", Primary::List500, false, true, true},
    {"500 for a large file", Primary::Single500, false, true, true},
    {"500 for a batch", Primary::Batch500, false, true, true},
    {"an older signed list", Primary::OlderSignedList, true, true, true},
    {"a wrong signature", Primary::WrongSignature, true, true, true},
    {"404 for a file", Primary::FileMissing, false, false, false},
    {"every address down", Primary::BothDown, false, false, false},
}};

class Mirrors : public EngineTest {
protected:
    static std::string entry(const char* element, const std::string& path, const std::string& content, std::int64_t size, double timestamp) {
        return std::string("<") + element + " path=\"" + path + "\" hash=\"" + hexMd5(content) + "\" sha256=\"" + hexOf(sha256Of(content)) +
               "\" size=\"" + std::to_string(size) + "\" timestamp=\"" + timestampHex(timestamp) + "\"/>\n";
    }

    // big.pak is listed above the single-file limit: it has a request of its own; the rest go in a batch.
    static std::string listXml(double timestamp) {
        return "<?xml version=\"1.0\"?>\n<files>\n" + entry("file", "big.pak", kBig, 9437185, timestamp) +
               entry("file", "data\\a.txt", kA, static_cast<std::int64_t>(bzip2(kA).size()), timestamp) +
               entry("file", "data\\b.txt", kB, static_cast<std::int64_t>(bzip2(kB).size()), timestamp) + "</files>\n";
    }

    void serve(const std::string& set, double timestamp) {
        updateserver::PlaceFile(set, "big.pak.bz2", bzip2(kBig));
        updateserver::PlaceFile(set, "data\\a.txt.bz2", bzip2(kA));
        updateserver::PlaceFile(set, "data\\b.txt.bz2", bzip2(kB));
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        const std::string list = listXml(timestamp);
        updateserver::PlaceFile(set, "files.xml", list);
        updateserver::PlaceFile(set, "files.xml.sig", publish::SigningKey(keyFile()).Sign(list));
    }

    std::filesystem::path keyFile() {
        const std::filesystem::path file = game.parent_path() / "publisher.pem";
        if (!std::filesystem::exists(file)) publicKey_ = publish::NewKey(file);
        return file;
    }

    // The primary's address after its fault is in place.
    std::string breakPrimary(const std::string& set, Primary primary) {
        updateserver::Fault fault;
        switch (primary) {
        case Primary::Refuses:
            return kDeadAddress;
        case Primary::StallsOnList:
            fault.stallAfter = 20;
            updateserver::InjectFault(set, "files.xml", fault);
            break;
        case Primary::List500:
        case Primary::BothDown:
            updateserver::InjectFault(set, "files.xml", updateserver::ErrorPage(500));
            break;
        case Primary::Single500:
            updateserver::InjectFault(set, "big.pak.bz2", updateserver::ErrorPage(500));
            break;
        case Primary::Batch500:
            updateserver::InjectFault(set, "download.php", updateserver::ErrorPage(500));
            break;
        case Primary::OlderSignedList:
            serve(set, kOlderList);
            break;
        case Primary::WrongSignature:
            updateserver::PlaceFile(set, "files.xml.sig", publish::SigningKey(keyFile()).Sign("another list"));
            break;
        case Primary::FileMissing:
            updateserver::RemoveFile(set, "big.pak.bz2");
            break;
        }
        return updateserver::SetUrl(set);
    }

    void check(const Row& row, std::size_t number) {
        const std::string primarySet = "mirrors." + std::to_string(number) + ".primary";
        const std::string mirrorSet = "mirrors." + std::to_string(number) + ".mirror";
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        writeFile(game / "big.pak", "big, as installed");
        writeFile(game / "data" / "a.txt", "a, as installed");
        writeFile(game / "data" / "b.txt", "b, as installed");
        storeTimestamp(String((game / "data.dat").u16string()), kInstalled);

        serve(primarySet, kPublished);
        serve(mirrorSet, kPublished);
        const std::string primary = breakPrimary(primarySet, row.primary);
        // Every address down: the second refuses connections too.
        const std::string second = row.primary == Primary::BothDown ? "http://127.0.0.1:1/" : updateserver::SetUrl(mirrorSet);
        updateserver::RecordRequests(mirrorSet);

        std::vector<std::u16string> options = {u"--address", String::FromUtf8(second).u16(), u"--stall-limit",
                                               String(IntToStr(kStallSeconds)).u16()};
        if (row.signedLists) options.insert(options.end(), {u"--public-key", String::FromUtf8(publicKey_).u16()});
        const RunnerOutcome outcome = runRunner(primary, options);

        EXPECT_EQ(outcome.exitCode, row.updated ? 0 : 1) << outcome.verdict << "\n" << outcome.messages;
        EXPECT_EQ(!updateserver::RecordedRequests(mirrorSet).empty(), row.mirrorAsked);
        if (row.updated) {
            EXPECT_EQ(readFile(game / "big.pak"), kBig);
            EXPECT_EQ(readFile(game / "data" / "a.txt"), kA);
            EXPECT_EQ(readFile(game / "data" / "b.txt"), kB);
            EXPECT_EQ(outcome.messages, "");
            return;
        }
        // The files stay as installed but for what arrived whole and proven.
        EXPECT_EQ(readFile(game / "data" / "a.txt"), "a, as installed");
        const std::size_t boxes = std::count(outcome.messages.begin(), outcome.messages.end(), '[');
        EXPECT_EQ(boxes, 1u) << outcome.messages;
        const std::string tried = "Tried: " + primary + ", " + second;
        if (row.primary == Primary::BothDown) {
            EXPECT_NE(outcome.verdict.find(tried), std::string::npos) << outcome.verdict;
            EXPECT_NE(outcome.messages.find(tried), std::string::npos) << outcome.messages;
        } else {
            // Not a server down: failed as with one address, naming the file and no other address.
            EXPECT_NE(outcome.verdict.find("big.pak"), std::string::npos) << outcome.verdict;
            EXPECT_EQ(outcome.verdict.find("Tried:"), std::string::npos) << outcome.verdict;
            EXPECT_EQ(readFile(game / "big.pak"), "big, as installed");
        }
    }

    std::string publicKey_;
};

TEST_F(Mirrors, TheNextAddressTakesOverFromOneThatIsDown) {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        SCOPED_TRACE(kRows[i].name);
        check(kRows[i], i);
    }
}

} // namespace
