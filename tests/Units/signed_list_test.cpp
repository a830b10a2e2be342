// Lists signed by the publisher: a launcher that holds the publisher's key trusts a list only with
// its signature over the exact bytes, never an older one than it installed, and checks every file
// by SHA-256 as well. Without a key nothing changes, not even a request.
#include "EngineFixture.h"
#include "ListSignature.h"
#include "ReleaseSerial.h"
#include "Shell.h"
#include "Signing.h"
#include "UpdateServer.h"

#include <functional>
#include <sstream>

using namespace enginetest;

namespace {

// Keys and source files lie beside the game folder, not in it, so a test can empty the game folder
// between cases and still publish again.
class SignedList : public EngineTest {
public:
    void SetUp() override {
        EngineTest::SetUp();
        keys_ = game.parent_path() / "keys";
        source_ = game.parent_path() / "signed-source";
        std::filesystem::create_directories(keys_);
        // The returned text is what the launcher gets as its key setting; the .pem path is what
        // signing reads later. The second pair gives signatures that are well formed but made by a
        // different key.
        publisherKey_ = String::FromUtf8(publish::NewKey(keys_ / "publisher.pem"));
        otherKey_ = String::FromUtf8(publish::NewKey(keys_ / "other.pem"));
        writeFile(source_ / "a.txt", "alpha");
        writeFile(source_ / "data" / "b.txt", "bravo");
        writeFile(source_ / "Launcher.exe", "the next launcher");
    }

    // A set published from the source and signed with `key` ("publisher", "other" or "" for none).
    std::string publishSet(const std::string& set, const std::string& key, double timestamp, bool withSelf = false,
                           std::optional<std::uint64_t> serial = std::nullopt) {
        updateserver::PublishOptions options;
        options.timestamp = timestamp;
        options.serial = serial;
        // An empty name leaves signKey unset, which publishes the set without a signature.
        if (!key.empty()) options.signKey = keys_ / (key + ".pem");
        // Without a self entry the executable has to leave the source folder, or it would be there
        // as an ordinary file to publish. The removal lasts for the rest of the test, so a later
        // call with withSelf would no longer find it.
        if (withSelf) options.self = "Launcher.exe";
        else std::filesystem::remove(source_ / "Launcher.exe");
        return updateserver::PublishSet(set, source_, options);
    }

    static std::string listOf(const std::string& set) { return readFile(updateserver::SetFolder(set) / "files.xml"); }
    // Swaps the list only and leaves files.xml.sig as it was, so any changed byte makes the two
    // disagree.
    static void serveList(const std::string& set, const std::string& list) { updateserver::PlaceFile(set, "files.xml", list); }
    // Signs with the publisher's key whatever key the set was published with. Tests use it when
    // the altered list must pass the signature check and fail, or be accepted, for another reason.
    void signList(const std::string& set, const std::string& list) {
        serveList(set, list);
        updateserver::PlaceFile(set, "files.xml.sig", publish::SigningKey(keys_ / "publisher.pem").Sign(list));
    }

    // What one run left behind: the message boxes as one line each, the requests recorded for the
    // set, and whether anything was launched through the shell.
    struct Outcome {
        std::string messages;
        std::vector<std::string> requests;
        bool scriptStarted;
    };

    Outcome run(const std::string& set, const String& key, std::optional<std::uint64_t> minSerial = std::nullopt) {
        // Cleared first, so that a table of cases sharing one fixture sees only the messages of
        // the current run.
        messages.Clear();
        // The recorder has to exist before the thread runs and live until its calls are read,
        // because a non-empty call list is what counts as a started script.
        sys::ShellRecorder shell;
        updateserver::RecordRequests(set);
        DownloadSettings s = settings(String::FromUtf8(updateserver::SetUrl(set)));
        s.publicKey = key;
        s.minSerial = minSerial;
        // The thread gets the address of storedTimestamp, so a run can move it on, and the tests
        // read the result from the same variable.
        TDownloaderThread thread(true, s, &taskbarInterface, &storedTimestamp);
        runToEnd(thread);
        // The messages start empty and are filled by the loop below, as "[caption] text" with a
        // line end after each box.
        Outcome outcome{{}, updateserver::RecordedRequests(set), !shell.Calls().empty()};
        for (const auto& box : messages.Messages()) outcome.messages += "[" + box.caption.ToUtf8() + "] " + box.text.ToUtf8() + "\n";
        return outcome;
    }

    // The launcher's key setting for words "publisher" and "other"; other words stand as they are.
    String keysOf(const std::string& words) const {
        // Words are joined again with single spaces: "publisher x" becomes the publisher's key, a
        // blank and "x". An empty input gives an empty setting, which is how a case asks for a
        // launcher without a key.
        std::string keys;
        std::istringstream in(words);
        for (std::string word; in >> word;)
            keys += (keys.empty() ? "" : " ") + (word == "publisher" ? publisherKey_.ToUtf8() : word == "other" ? otherKey_.ToUtf8() : word);
        return String::FromUtf8(keys);
    }

    std::filesystem::path keys_;
    std::filesystem::path source_;
    String publisherKey_, otherKey_;
};

// Changes the first occurrence only. The throw makes a case fail when the text is absent, instead
// of quietly testing an unaltered list.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at == std::string::npos) throw std::runtime_error("no " + what + " in the list");
    return text.replace(at, what.size(), with);
}

// These have the exact form that run builds, brackets and line end included, so a comparison also
// proves that no second box appeared.
const std::string kNotSigned = "[Unable to download...] The update list is not signed by the publisher.\n";
const std::string kOlder = "[Unable to download...] The update list is older than the installed game.\n";

} // namespace

TEST_F(SignedList, TrustsOnlyTheListThePublisherSigned) {
    // Refused means the list itself was turned down, so no file is requested. WrongDigest means
    // the list was accepted but a file did not match it; the run still counts as failed.
    enum Expect { Installed, Refused, WrongDigest };
    const struct {
        const char* name;
        // Serves the set; returns the launcher's keys ("publisher", "other", or a text as it stands).
        std::function<std::string(SignedList&, const std::string& set)> serve;
        double installed;  // the stored timestamp before the run
        Expect expect;
        std::string message;
        // Compared as a prefix, since file requests may follow. A key setting with an unusable
        // word in it stops after files.xml: the signature is not even requested, although the
        // other key in the setting may be good.
        std::vector<std::string> requestsBeforeFiles;
    } cases[] = {
        {"a signed list", [](SignedList& t, const std::string& set) { t.publishSet(set, "publisher", 100); return "publisher"; },
         0, Installed, "", {"GET files.xml", "GET files.xml.sig"}},
        {"one byte of the list changed",
         [](SignedList& t, const std::string& set) {
             t.publishSet(set, "publisher", 100);
             // The replacement has the same length, and the signature on the server still belongs
             // to the original bytes.
             serveList(set, replaced(listOf(set), "a.txt", "A.txt"));
             return "publisher";
         },
         0, Refused, kNotSigned, {"GET files.xml", "GET files.xml.sig"}},
        {"the signature of another key", [](SignedList& t, const std::string& set) { t.publishSet(set, "other", 100); return "publisher"; },
         0, Refused, kNotSigned, {"GET files.xml", "GET files.xml.sig"}},
        {"either of two keys, while the publisher moves to a new one",
         [](SignedList& t, const std::string& set) { t.publishSet(set, "other", 100); return "publisher other"; },
         0, Installed, "", {"GET files.xml", "GET files.xml.sig"}},
        {"two keys, one of them no key", [](SignedList& t, const std::string& set) { t.publishSet(set, "publisher", 100); return "publisher x"; },
         0, Refused, kNotSigned, {"GET files.xml"}},
        {"no signature",
         [](SignedList& t, const std::string& set) {
             t.publishSet(set, "publisher", 100);
             updateserver::RemoveFile(set, "files.xml.sig");
             return "publisher";
         },
         0, Refused, kNotSigned, {"GET files.xml", "GET files.xml.sig"}},
        {"a signature of 63 bytes",
         [](SignedList& t, const std::string& set) {
             t.publishSet(set, "publisher", 100);
             // A valid 64-byte signature without its last byte.
             updateserver::PlaceFile(set, "files.xml.sig", readFile(updateserver::SetFolder(set) / "files.xml.sig").substr(0, 63));
             return "publisher";
         },
         0, Refused, kNotSigned, {"GET files.xml", "GET files.xml.sig"}},
        {"a signature of 65 bytes",
         [](SignedList& t, const std::string& set) {
             t.publishSet(set, "publisher", 100);
             // The first 64 bytes are still a valid signature, so a check that ignored what
             // follows them would wrongly accept this one.
             updateserver::PlaceFile(set, "files.xml.sig", readFile(updateserver::SetFolder(set) / "files.xml.sig") + "x");
             return "publisher";
         },
         0, Refused, kNotSigned, {"GET files.xml", "GET files.xml.sig"}},
        {"an older signed list replayed over a later release",
         [](SignedList& t, const std::string& set) { t.publishSet(set, "publisher", 100); return "publisher"; },
         300, Refused, kOlder, {"GET files.xml", "GET files.xml.sig"}},
        {"a key that is no key", [](SignedList& t, const std::string& set) { t.publishSet(set, "publisher", 100); return "not a key"; },
         0, Refused, kNotSigned, {"GET files.xml"}},
        {"the MD5 matches, the SHA-256 does not",
         [](SignedList& t, const std::string& set) {
             t.publishSet(set, "publisher", 100);
             std::string list = listOf(set);
             // The search starts at the file's name so that it finds that entry's digest, and the
             // 8 characters of sha256=" are skipped to land on its first digit.
             const std::size_t at = list.find("sha256=\"", list.find("a.txt")) + 8;
             // A '0' becomes '1' and any other digit becomes '0', so the digest differs whatever
             // it was.
             list[at] = list[at] == '0' ? '1' : '0';
             // Signing again keeps the signature valid, which leaves the digest as the sole reason
             // for failure. The entry for data\b.txt is intact, so only a.txt is reported.
             t.signList(set, list);
             return "publisher";
         },
         0, WrongDigest, "[a.txt] Hashes mismatch!\n", {"GET files.xml", "GET files.xml.sig"}},
        {"a signed list without SHA-256 digests",
         [](SignedList& t, const std::string& set) {
             // Publishing without a key gives a list without SHA-256 digests; signing it
             // afterwards shows that a valid signature does not make up for them, and both files
             // are reported.
             t.publishSet(set, "", 100);
             t.signList(set, listOf(set));
             return "publisher";
         },
         0, WrongDigest, "[a.txt] Hashes mismatch!\n[data\\b.txt] Hashes mismatch!\n", {"GET files.xml", "GET files.xml.sig"}},
        {"no key and no signature: as ever, without asking for one",
         [](SignedList& t, const std::string& set) { t.publishSet(set, "", 100); return ""; }, 0, Installed, "", {"GET files.xml"}},
        {"no key: a signed list is read as ever",
         [](SignedList& t, const std::string& set) { t.publishSet(set, "publisher", 100); return ""; }, 0, Installed, "",
         {"GET files.xml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the folder but keeps it. data.dat and serial.dat live here too, so leftovers
        // would carry one case's state into the next.
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        storedTimestamp = c.installed;
        // The row's index makes the name, "signed.0" for the first, so no case is served files
        // published by another.
        const std::string set = "signed." + std::to_string(&c - cases);
        const std::string holder = c.serve(*this, set);
        const String key = keysOf(holder);
        const double storedBefore = storedTimestamp;

        const Outcome outcome = run(set, key);
        EXPECT_EQ(outcome.messages, c.message);
        // An assertion that stops the test, because the iterator arithmetic below would run past
        // the end of a shorter request list.
        ASSERT_GE(outcome.requests.size(), c.requestsBeforeFiles.size());
        EXPECT_EQ(std::vector<std::string>(outcome.requests.begin(), outcome.requests.begin() + static_cast<std::ptrdiff_t>(c.requestsBeforeFiles.size())),
                  c.requestsBeforeFiles);
        // Buttons enabled, bars full: the run reached its end in every case.
        EXPECT_TRUE(StartBtn->Enabled());
        EXPECT_EQ(total_progress->Position(), 1);
        if (c.expect == Installed) {
            EXPECT_EQ(lblStatus->Caption(), u"Download complete, You may start the game");
            EXPECT_EQ(readFile(game / "a.txt"), "alpha");
            EXPECT_EQ(readFile(game / "data" / "b.txt"), "bravo");
            // Every row publishes with timestamp 100, so an installed list moves the stored 0 to
            // 100. The replayed list meets a stored 300 instead, and 100 is below that.
            EXPECT_EQ(storedTimestamp, 100);
            continue;
        }
        EXPECT_EQ(lblStatus->Caption(), u"Could not update files");
        EXPECT_EQ(lblStatus->Tag, kTextCouldNotUpdate);
        EXPECT_EQ(storedTimestamp, storedBefore) << "data.dat moved on";
        EXPECT_FALSE(std::filesystem::exists(game / "data.dat"));
        // WrongDigest rows are left out here, since their list was accepted and the run goes on to
        // the files.
        if (c.expect == Refused) {
            EXPECT_EQ(outcome.requests, c.requestsBeforeFiles) << "nothing but the list is fetched";
            EXPECT_TRUE(std::filesystem::is_empty(game)) << "no file is touched";
        }
    }
}

// The floor that Pack-Smith embeds: a launcher that has kept no release yet takes no signed list
// below it, nor one without a serial; once a release is kept, the higher of the two is the bar.
TEST_F(SignedList, AFloorHoldsBackOldListsWhereNoReleaseIsKept) {
    const std::uint64_t floor = 50;
    const struct {
        const char* name;
        std::optional<std::uint64_t> listSerial;  // none: the serial attribute taken off, the list signed again
        std::optional<std::uint64_t> keptSerial;  // serial.dat before the run (another list's), none: no file
        std::string key;
        // None and 0 are different settings: a floor of 0 still refuses a list without a serial,
        // while no floor at all takes it.
        std::optional<std::uint64_t> floor;
        bool installed;
        // An accepted list with a serial raises this to its own number, a refused one leaves it
        // alone. With 80 kept and a floor of 50 the bar is 80, so 60 fails and 81 passes; with 30
        // kept the bar is 50, so 40 fails.
        std::optional<std::uint64_t> keptAfter;  // serial.dat after the run
    } cases[] = {
        {"nothing kept, a list below the floor", 49, std::nullopt, "publisher", floor, false, std::nullopt},
        {"nothing kept, a list at the floor", 50, std::nullopt, "publisher", floor, true, 50},
        {"nothing kept, a list above the floor", 51, std::nullopt, "publisher", floor, true, 51},
        {"nothing kept, a list without a serial", std::nullopt, std::nullopt, "publisher", floor, false, std::nullopt},
        {"nothing kept, a floor of 0 and a list without a serial", std::nullopt, std::nullopt, "publisher", 0, false, std::nullopt},
        {"kept above the floor, a list between them", 60, 80, "publisher", floor, false, 80},
        {"kept above the floor, a higher list", 81, 80, "publisher", floor, true, 81},
        {"kept below the floor, a list between them", 40, 30, "publisher", floor, false, 30},
        {"kept below the floor, a list at the floor", 50, 30, "publisher", floor, true, 50},
        // What the floor closes: without it the first signed list is taken, however old.
        {"no floor, nothing kept, an old list", 49, std::nullopt, "publisher", std::nullopt, true, 49},
        {"no floor, nothing kept, a list without a serial", std::nullopt, std::nullopt, "publisher", std::nullopt, true, std::nullopt},
        // Without a key no serial is judged, so neither is the floor: the list is read as ever.
        {"no key: the floor does nothing", 49, std::nullopt, "", floor, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& item : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(item.path());
        storedTimestamp = 0;
        const std::string set = "floor." + std::to_string(&c - cases);
        // A row without a serial is published with 7 first, so that the attribute to be cut out
        // below has a known text.
        publishSet(set, "publisher", 100, false, c.listSerial.value_or(7));
        // Cutting the attribute changes the signed bytes. Without a new signature the list would
        // be refused as unsigned, and the serial rule would never be reached.
        if (!c.listSerial) signList(set, replaced(listOf(set), " serial=\"7\"", ""));
        const String kept = String((game / "serial.dat").u16string());
        std::array<std::uint8_t, 32> otherList{};
        // A recognisable pattern in place of a real list digest, so that a rewritten record shows
        // even if its serial stays the same.
        otherList.fill(0xA5);
        // Has to come after the folder was emptied, which would delete the record, and before the
        // run that reads it.
        if (c.keptSerial) writeAcceptedRelease(kept, {*c.keptSerial, otherList});

        const Outcome outcome = run(set, keysOf(c.key), c.floor);
        const auto keptAfter = readAcceptedRelease(kept);
        EXPECT_EQ(keptAfter ? std::optional<std::uint64_t>(keptAfter->serial) : std::nullopt, c.keptAfter);
        if (c.installed) {
            EXPECT_EQ(outcome.messages, "");
            EXPECT_EQ(lblStatus->Caption(), u"Download complete, You may start the game");
            EXPECT_EQ(readFile(game / "a.txt"), "alpha");
            EXPECT_EQ(storedTimestamp, 100);
            continue;
        }
        // A list without a serial is reported with the same message as one whose serial is too
        // low.
        EXPECT_EQ(outcome.messages, kOlder);
        EXPECT_EQ(lblStatus->Caption(), u"Could not update files");
        EXPECT_EQ(outcome.requests, (std::vector<std::string>{"GET files.xml", "GET files.xml.sig"})) << "nothing but the list is fetched";
        EXPECT_FALSE(std::filesystem::exists(game / "a.txt"));
        EXPECT_FALSE(std::filesystem::exists(game / "data.dat"));
        EXPECT_EQ(storedTimestamp, 0);
        // The serial was compared above; this also holds the digest to its old value, in the rows
        // that had a record to begin with.
        if (keptAfter && c.keptSerial) {
            EXPECT_EQ(keptAfter->listDigest, otherList) << "the kept release was rewritten";
        }
    }
}

// A self entry changed on the way (another executable's digest) breaks the signature: the new
// executable is never fetched, no script is written or started.
TEST_F(SignedList, ATamperedSelfEntryIsNeverFetchedOrStarted) {
    const std::string set = "signed.self";
    publishSet(set, "publisher", 100, true);
    const std::string list = listOf(set);
    // Starting from the self element skips the hashes of the ordinary files, and 6 is the length
    // of hash=" in front of the digest.
    const std::size_t at = list.find("hash=\"", list.find("<self")) + 6;
    // An MD5 in hex has 32 characters, so the new digest takes exactly the place of the old one
    // and the rest of the list is unchanged.
    serveList(set, list.substr(0, at) + hexMd5("a program of someone else's") + list.substr(at + 32));

    const Outcome outcome = run(set, publisherKey_);
    EXPECT_EQ(outcome.messages, kNotSigned);
    EXPECT_EQ(outcome.requests, (std::vector<std::string>{"GET files.xml", "GET files.xml.sig"}));
    EXPECT_FALSE(outcome.scriptStarted);
    EXPECT_FALSE(std::filesystem::exists(game / "update.bat"));
    EXPECT_FALSE(std::filesystem::exists(game / "Launcher.exe"));

    // The untouched signed list does replace the launcher.
    serveList(set, list);
    // With the original bytes back, the signature that stayed on the server fits again without new
    // signing. This run shows that the altered digest alone caused the refusal.
    const Outcome whole = run(set, publisherKey_);
    EXPECT_EQ(whole.messages, "");
    EXPECT_TRUE(whole.scriptStarted);
    EXPECT_EQ(readFile(game / "Launcher.exe"), "the next launcher");
}

// 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
// padding sign, 44 in all.
TEST(PublicKey, TheBase64OfThirtyTwoBytesAndNothingElse) {
    PublicKey key{};
    // The cast keeps the low 8 bits, so the values wrap: index 7 gives 264, stored as 8. As 37 is
    // odd, all 32 bytes differ, and a swapped or lost byte would show.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const std::string text = publicKeyText(key);
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(parsePublicKey(String::FromUtf8(text)), key);
    // The 43rd character carries the last 4 bits and 2 that must be zero: setting one gives another
    // text that decodes to the same key.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string nonCanonical = text;
    // Index 42 is the 43rd character. The last key byte is 1152 modulo 256, or 128, whose low four
    // bits are zero, so the character is 'A'; setting the lowest bit of its index turns it into
    // 'B'.
    nonCanonical[42] = alphabet[alphabet.find(text[42]) | 1];
    // Several bad texts keep the length of 44, so a length check alone would let them through. The
    // "33 bytes" row takes 40 characters, which carry 30 bytes, and adds four that carry three
    // more without any padding.
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"as printed", text, true},
        {"empty", "", false},
        {"one character short", text.substr(1), false},
        {"without its padding", text.substr(0, 43), false},
        {"33 bytes", publicKeyText(key).substr(0, 40) + "AAAA", false},
        {"a character outside base64", "!" + text.substr(1), false},
        {"blank inside", text.substr(0, 20) + " " + text.substr(21), false},
        {"a last character with bits beyond the key", nonCanonical, false},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePublicKey(String::FromUtf8(c.text)).has_value(), c.valid) << c.name;
}
