#include "Exception.h"
#include "ListSignature.h"
#include "Resources.h"
#include "Settings.h"
#include "SettingsRecord.h"
#include "SettingsWriter.h"
#include "System.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::vector<std::u16string> sample = {u"reserved text", u"https://updates.example/velkarion/", u"Velkarion", u"0", u"1",
                                            u"system\\Velkarion.exe"};

std::string u8(const std::u16string& text) {
    return String(text).ToUtf8();
}

// A publisher's key as publish prints it.
std::u16string sampleKey() {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(11 * i + 3);
    return String::FromUtf8(publicKeyText(key)).u16();
}

std::vector<std::u16string> sampleWith(std::initializer_list<std::u16string> after) {
    std::vector<std::u16string> texts = sample;
    texts.insert(texts.end(), after);
    return texts;
}

Settings sentinel() {
    Settings s;
    s.reserved = u"keep";
    s.address = u"keep";
    s.shortcutName = u"keep";
    s.gameExe = u"keep";
    s.skipShortcut = false;
    s.reservedFlag = true;
    s.publicKey = u"keep";
    s.minSerial = 42;
    s.stallLimit = StallLimit::FromSeconds(7);
    s.storedTimestamp = 42.5;
    return s;
}

void expectSame(const Settings& a, const Settings& b) {
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.shortcutName, b.shortcutName);
    EXPECT_EQ(a.gameExe, b.gameExe);
    EXPECT_EQ(a.skipShortcut, b.skipShortcut);
    EXPECT_EQ(a.reservedFlag, b.reservedFlag);
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_EQ(a.minSerial, b.minSerial);
    EXPECT_EQ(a.stallLimit, b.stallLimit);
    EXPECT_EQ(a.mirrors, b.mirrors);
    EXPECT_EQ(a.storedTimestamp, b.storedTimestamp);
}

} // namespace

TEST(SettingsRecord, ValuesLandInTheirFieldsInStoredOrder) {
    const std::vector<std::u16string> texts = {u"r", u"http://a.example/", u"Gra – Ünïcode 𝄞", u"0", u"0", u"bin\\game.exe"};
    Settings read;
    read.storedTimestamp = 3.25;
    ASSERT_TRUE(RestoreSettings(record::Stored(texts), read));
    EXPECT_EQ(read.reserved, u"r");
    EXPECT_EQ(read.address, u"http://a.example/");
    EXPECT_EQ(read.shortcutName, String(u"Gra – Ünïcode 𝄞"));
    EXPECT_FALSE(read.skipShortcut);
    EXPECT_FALSE(read.reservedFlag);
    EXPECT_EQ(read.gameExe, u"bin\\game.exe");
    EXPECT_EQ(read.storedTimestamp, 3.25) << "the record never carries the stored timestamp";
}

TEST(SettingsRecord, SixEmptyCountsGiveEmptyTextsAndBothFlagsSet) {
    const auto stored = record::Stored({u"", u"", u"", u"", u"", u""});
    ASSERT_EQ(stored.size(), 12u);
    Settings read = sentinel();
    ASSERT_TRUE(RestoreSettings(stored, read));
    EXPECT_TRUE(read.reserved.IsEmpty());
    EXPECT_TRUE(read.address.IsEmpty());
    EXPECT_TRUE(read.shortcutName.IsEmpty());
    EXPECT_TRUE(read.gameExe.IsEmpty());
    EXPECT_TRUE(read.skipShortcut);
    EXPECT_TRUE(read.reservedFlag);
}

TEST(SettingsRecord, FlagIsSetUnlessItsTextIsExactlyZero) {
    const struct {
        std::u16string text;
        bool set;
    } cases[] = {
        {u"0", false}, {u"1", true}, {u"00", true}, {u" 0", true}, {u"0 ", true}, {u"", true}, {u"O", true}, {u"０", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsFlag(c.text), c.set) << "flag text \"" << u8(c.text) << "\"";
        // Both flag positions follow the same rule, each on its own.
        Settings read;
        ASSERT_TRUE(RestoreSettings(record::Stored({u"", u"", u"", c.text, u"0", u""}), read));
        EXPECT_EQ(read.skipShortcut, c.set) << "skip-shortcut text \"" << u8(c.text) << "\"";
        EXPECT_FALSE(read.reservedFlag);
        ASSERT_TRUE(RestoreSettings(record::Stored({u"", u"", u"", u"0", c.text, u""}), read));
        EXPECT_FALSE(read.skipShortcut);
        EXPECT_EQ(read.reservedFlag, c.set) << "reserved flag text \"" << u8(c.text) << "\"";
    }
}

TEST(SettingsRecord, BytesAfterTheSixthValueAreIgnored) {
    const std::vector<std::vector<std::uint8_t>> trailers = {
        {0x7F},                        // half a code unit
        {0x05, 0x00},                  // a count with nothing behind it
        std::vector<std::uint8_t>(1000, 0xFF),
    };
    for (const auto& trailing : trailers) {
        Settings read;
        ASSERT_TRUE(RestoreSettings(record::Stored(sample, trailing), read)) << trailing.size() << " trailing bytes";
        EXPECT_EQ(read.address, String(sample[1]));
        EXPECT_EQ(read.gameExe, String(sample[5])) << trailing.size() << " trailing bytes";
    }
}

TEST(SettingsRecord, KeyRepeatsOverLongRecords) {
    // Over 512 bytes the key starts again: a value beyond it only reads back when both sides agree.
    const std::u16string longAddress = u"https://updates.example/" + std::u16string(700, u'x') + u"/";
    const std::u16string longest(65535, u'y');
    Settings read;
    ASSERT_TRUE(RestoreSettings(record::Stored({u"", longAddress, u"", u"1", u"0", longest}), read));
    EXPECT_EQ(read.address, String(longAddress));
    EXPECT_EQ(read.gameExe.Length(), 65535u) << "a count of 65535 is the longest text";
    EXPECT_TRUE(read.skipShortcut);
}

TEST(SettingsRecord, RecordCutShortIsRefusedWithoutTouchingTheTarget) {
    const auto whole = record::Stored(sample);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        Settings read = sentinel();
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(RestoreSettings(cut, read)) << "record cut to " << length << " of " << whole.size() << " bytes";
        expectSame(read, sentinel());
    }
    Settings read;
    EXPECT_TRUE(RestoreSettings(whole, read));
}

TEST(SettingsRecord, CountRunningPastTheEndIsRefused) {
    // Each value's count in turn claims one unit more than the record holds, or the most it can.
    for (std::size_t value = 0; value < 6; ++value) {
        for (const bool most : {false, true}) {
            auto plain = record::Plain(sample);
            std::size_t at = 0;
            for (std::size_t v = 0; v < value; ++v) at += 2 + 2 * sample[v].size();
            std::size_t after = 0;
            for (std::size_t v = value; v < 6; ++v) after += 1 + sample[v].size();
            const unsigned count = most ? 0xFFFF : static_cast<unsigned>(after);  // one more than what is left
            plain[at] = static_cast<std::uint8_t>(count & 0xFF);
            plain[at + 1] = static_cast<std::uint8_t>(count >> 8);
            Settings read = sentinel();
            EXPECT_FALSE(RestoreSettings(record::Scrambled(plain), read)) << "value " << value + 1 << (most ? ", count 65535" : "");
            expectSame(read, sentinel());
        }
    }
}

// The key is a seventh text and the floor an eighth: launchers that stop after the sixth or the
// seventh read what they always read, and records written before either still read.
TEST(SettingsRecord, KeyAndFloorFollowTheSixValues) {
    const std::u16string key = sampleKey();
    const struct {
        const char* name;
        std::vector<std::uint8_t> stored;
        std::u16string publicKey;
        std::optional<std::uint64_t> minSerial;
    } cases[] = {
        {"six values, as before the key", record::Stored(sample), u"", std::nullopt},
        {"a key, as before the floor", record::Stored(sampleWith({key})), key, std::nullopt},
        {"a key and a floor", record::Stored(sampleWith({key, u"1797375703"})), key, 1797375703},
        {"the highest floor", record::Stored(sampleWith({key, u"18446744073709551615"})), key, UINT64_MAX},
        {"a floor of 0", record::Stored(sampleWith({key, u"0"})), key, 0},
        {"an empty floor", record::Stored(sampleWith({key, u""})), key, std::nullopt},
        {"a floor without a key", record::Stored(sampleWith({u"", u"12"})), u"", 12},
        {"a key, then a count with nothing behind it", record::Stored(sampleWith({key}), {0x05, 0x00}), key, std::nullopt},
        {"a key, then half a code unit", record::Stored(sampleWith({key}), {0x31}), key, std::nullopt},
    };
    for (const auto& c : cases) {
        Settings read = sentinel();
        ASSERT_TRUE(RestoreSettings(c.stored, read)) << c.name;
        EXPECT_EQ(read.publicKey, String(c.publicKey)) << c.name;
        EXPECT_EQ(read.minSerial, c.minSerial) << c.name;
        EXPECT_EQ(read.gameExe, String(sample[5])) << c.name;
        EXPECT_EQ(read.storedTimestamp, 42.5) << c.name;
    }
}

// The stall limit is a ninth text: launchers that stop after the key or the floor read what they
// always read, and empty texts before it stand for a key and a floor that are not there.
TEST(SettingsRecord, StallLimitFollowsTheFloor) {
    const std::u16string key = sampleKey();
    const struct {
        const char* name;
        std::vector<std::uint8_t> stored;
        std::u16string publicKey;
        std::optional<std::uint64_t> minSerial;
        std::optional<std::uint32_t> seconds;
    } cases[] = {
        {"a key and a floor, as before the stall limit", record::Stored(sampleWith({key, u"12"})), key, 12, std::nullopt},
        {"a key, a floor and a stall limit", record::Stored(sampleWith({key, u"12", u"45"})), key, 12, 45},
        {"a stall limit alone", record::Stored(sampleWith({u"", u"", u"45"})), u"", std::nullopt, 45},
        {"the shortest", record::Stored(sampleWith({u"", u"", u"1"})), u"", std::nullopt, 1},
        {"the longest", record::Stored(sampleWith({u"", u"", u"3600"})), u"", std::nullopt, 3600},
        {"an empty stall limit", record::Stored(sampleWith({key, u"", u""})), key, std::nullopt, std::nullopt},
        {"a floor, then half a code unit", record::Stored(sampleWith({key, u"12"}), {0x31}), key, 12, std::nullopt},
    };
    for (const auto& c : cases) {
        Settings read = sentinel();
        ASSERT_TRUE(RestoreSettings(c.stored, read)) << c.name;
        EXPECT_EQ(read.publicKey, String(c.publicKey)) << c.name;
        EXPECT_EQ(read.minSerial, c.minSerial) << c.name;
        EXPECT_EQ(read.stallLimit ? std::optional<std::uint32_t>(read.stallLimit->Seconds()) : std::nullopt, c.seconds) << c.name;
    }
}

// Pack-Smith writes the stall limit only as digits within its bounds: anything else is a damaged
// record.
TEST(SettingsRecord, StallLimitThatIsNoNumberOfSecondsIsRefused) {
    for (const std::u16string limit : {u"0", u"3601", u"99999999999999999999", u"30s", u"-5", u" 5", u"5 ", u"none"}) {
        Settings read = sentinel();
        EXPECT_FALSE(RestoreSettings(record::Stored(sampleWith({u"", u"", limit})), read)) << u8(limit);
        expectSame(read, sentinel());
    }
}

// The mirrors are a tenth text after the stall limit: what Pack-Smith writes reads back in order,
// after empty texts for the values before them that are missing, and a record without them (or
// with an empty tenth text) reads as none.
TEST(SettingsRecord, MirrorsFollowTheStallLimit) {
    const std::vector<String> two = {u"https://mirror-a.example/velkarion/", u"HTTP://10.0.0.2:8080/v/"};
    const struct {
        const char* name;
        std::optional<std::uint32_t> seconds;
        std::u16string publicKey;
        std::vector<String> mirrors;
    } cases[] = {
        {"no mirrors", 45, sampleKey(), {}},
        {"one mirror alone", std::nullopt, u"", {two[0]}},
        {"two mirrors after a key and a limit", 90, sampleKey(), two},
    };
    for (const auto& c : cases) {
        Settings wanted;
        wanted.address = u"https://updates.example/velkarion/";
        wanted.gameExe = u"game.exe";
        wanted.publicKey = c.publicKey;
        if (c.seconds) wanted.stallLimit = StallLimit::FromSeconds(*c.seconds);
        wanted.mirrors = c.mirrors;
        EXPECT_TRUE(packsmith::SettingsRefusals(wanted).empty()) << c.name;
        Settings read = sentinel();
        ASSERT_TRUE(RestoreSettings(packsmith::EncodeSettings(wanted), read)) << c.name;
        EXPECT_EQ(read.address, wanted.address) << c.name;
        EXPECT_EQ(read.publicKey, wanted.publicKey) << c.name;
        EXPECT_EQ(read.stallLimit, wanted.stallLimit) << c.name;
        EXPECT_EQ(read.mirrors, c.mirrors) << c.name;
    }
    // Written before mirrors: a stall limit and nothing after it, or an empty tenth text.
    for (const auto& stored : {record::Stored(sampleWith({u"", u"", u"45"})), record::Stored(sampleWith({u"", u"", u"45", u""}))}) {
        Settings read = sentinel();
        read.mirrors = two;
        ASSERT_TRUE(RestoreSettings(stored, read));
        EXPECT_TRUE(read.mirrors.empty());
        EXPECT_EQ(read.address, String(u"https://updates.example/velkarion/"));
    }
}

// Only addresses the engine can use are mirrors: Pack-Smith refuses any other, and a record
// carrying one is damaged.
TEST(SettingsRecord, MirrorThatIsNoUpdateAddressIsRefused) {
    for (const std::u16string mirrors :
         {u"https://mirror.example/v", u"ftp://mirror.example/v/", u"mirror.example/v/", u"https:///", u"https://a.example/ https://b.example/v",
          u"https://a.example/  https://b.example/", u"https://a.example/ ", u" https://a.example/", u"https://a.example/\tx/"}) {
        Settings read = sentinel();
        EXPECT_FALSE(RestoreSettings(record::Stored(sampleWith({u"", u"", u"", mirrors})), read)) << u8(mirrors);
        expectSame(read, sentinel());
    }
    for (const String mirror : {u"https://mirror.example/v", u"ftp://mirror.example/v/", u"https://a.example/ b/"}) {
        Settings wanted;
        wanted.address = u"https://updates.example/";
        wanted.gameExe = u"game.exe";
        wanted.mirrors = {u"https://fine.example/", mirror};
        EXPECT_EQ(packsmith::SettingsRefusals(wanted).size(), 1u) << mirror.ToUtf8();
    }
}

// Pack-Smith writes the floor only as digits; any other whole text is a damaged record, refused
// like one cut short rather than read as no floor.
TEST(SettingsRecord, FloorThatIsNoSerialIsRefused) {
    for (const std::u16string floor : {u"12a", u"-1", u"+1", u" 1", u"1 ", u"18446744073709551616", u"0x10", u"none"}) {
        Settings read = sentinel();
        EXPECT_FALSE(RestoreSettings(record::Stored(sampleWith({sampleKey(), floor})), read)) << u8(floor);
        expectSame(read, sentinel());
    }
}

TEST(ReadSettingsString, ReturnsTheTextAndMovesPastIt) {
    const std::u16string units = {3, u'a', u'b', u'c', 0, 1, u'z'};
    const char16_t* cursor = units.data();
    const char16_t* const end = units.data() + units.size();
    EXPECT_EQ(ReadSettingsString(cursor, end), u"abc");
    EXPECT_EQ(cursor, units.data() + 4);
    EXPECT_EQ(ReadSettingsString(cursor, end), u"");
    EXPECT_EQ(cursor, units.data() + 5);
    EXPECT_EQ(ReadSettingsString(cursor, end), u"z");
    EXPECT_EQ(cursor, end);
    EXPECT_THROW(ReadSettingsString(cursor, end), Exception);
    EXPECT_EQ(cursor, end);

    const std::u16string tooLong = {5, u'a', u'b'};
    const char16_t* at = tooLong.data();
    EXPECT_THROW(ReadSettingsString(at, tooLong.data() + tooLong.size()), Exception);
    EXPECT_EQ(at, tooLong.data()) << "a refused text leaves the cursor where it was";
}

TEST(SettingsResource, MissingResourceShowsOneMessageThenRaises) {
    sys::MessageBoxRecorder recorder;
    try {
        Settings read(64001);
        FAIL() << "a missing resource was read";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message, u"No resource!");
    }
    const auto messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"No settings. Please use Pack-Smith.exe");
    EXPECT_EQ(messages[0].caption, u"Error");
    EXPECT_EQ(messages[0].flags, unsigned{sys::IconError});
}

TEST(SettingsResource, LoadSettingsWithoutResourceFailsAndKeepsTheGlobal) {
#ifndef _WIN32
    sys::UnregisterRcData(SettingsResourceId);
#endif
    sys::MessageBoxRecorder recorder;
    settings = sentinel();
    EXPECT_FALSE(LoadSettings());
    expectSame(settings, sentinel());
    EXPECT_EQ(recorder.Messages().size(), 1u);
    settings = Settings();
}

#ifndef _WIN32
// The headless registry stands in for the executable's resources.
TEST(SettingsResource, ReadsTheRegisteredResource) {
    sys::RegisterRcData(64002, record::Stored(sample));
    sys::MessageBoxRecorder recorder;
    const Settings read(64002, 7.0);
    EXPECT_EQ(read.address, String(sample[1]));
    EXPECT_EQ(read.gameExe, String(sample[5]));
    EXPECT_FALSE(read.skipShortcut);
    EXPECT_TRUE(read.reservedFlag);
    EXPECT_EQ(read.storedTimestamp, 7.0);
    EXPECT_TRUE(recorder.Messages().empty());
    sys::UnregisterRcData(64002);
}

TEST(SettingsResource, RecordCutShortIsRefusedLikeAMissingOne) {
    const auto whole = record::Stored(sample);
    sys::RegisterRcData(64003, std::vector<std::uint8_t>(whole.begin(), whole.end() - 3));
    sys::MessageBoxRecorder recorder;
    try {
        Settings read(64003);
        FAIL() << "a record cut short was read";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message, u"No resource!");
    }
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_EQ(recorder.Messages()[0].text, u"No settings. Please use Pack-Smith.exe");
    sys::UnregisterRcData(64003);
}
#endif

TEST(PackSmithWriter, WritesCountedTextsScrambledWithTheSharedKey) {
    Settings wanted;
    wanted.reserved = u"r";
    wanted.address = u"https://updates.example/" + String(std::u16string(600, u'p')) + u"/";
    wanted.shortcutName = u"Velkarion 𝄞";
    wanted.gameExe = u"system\\Velkarion.exe";
    wanted.skipShortcut = true;
    const auto stored = packsmith::EncodeSettings(wanted);
    EXPECT_EQ(stored, record::Stored({u"r", wanted.address.u16(), u"Velkarion 𝄞", u"1", u"0", u"system\\Velkarion.exe"}));

    Settings read;
    ASSERT_TRUE(RestoreSettings(stored, read));
    EXPECT_EQ(read.address, wanted.address);
    EXPECT_TRUE(read.skipShortcut);
    EXPECT_FALSE(read.reservedFlag);
}

TEST(PackSmithWriter, FloorSurvivesEncodingAndOldReadersSeeWhatTheyKnew) {
    Settings wanted;
    wanted.address = u"https://updates.example/";
    wanted.gameExe = u"system\\Velkarion.exe";
    wanted.publicKey = sampleKey();
    const auto withKey = packsmith::EncodeSettings(wanted);
    Settings plain = wanted;
    plain.publicKey = String();
    const auto sixValues = packsmith::EncodeSettings(plain);

    for (const std::uint64_t floor : {std::uint64_t{0}, std::uint64_t{1797375703}, UINT64_MAX}) {
        wanted.minSerial = floor;
        const auto stored = packsmith::EncodeSettings(wanted);
        EXPECT_EQ(stored, record::Stored({u"", u"https://updates.example/", u"", u"0", u"0", u"system\\Velkarion.exe", sampleKey(),
                                          String::FromUtf8(std::to_string(floor)).u16()}));
        Settings read;
        ASSERT_TRUE(RestoreSettings(stored, read));
        EXPECT_EQ(read.minSerial, floor);
        EXPECT_EQ(read.publicKey, wanted.publicKey);
        // The scrambling goes by position, so a launcher that reads up to the key finds the very
        // bytes of a record written without the floor, and ignores what follows, as it always did.
        ASSERT_GT(stored.size(), withKey.size());
        EXPECT_TRUE(std::equal(withKey.begin(), withKey.end(), stored.begin())) << floor;
    }

    // Without a key the floor keeps the key's place with an empty text, which every launcher that
    // reads a key takes for none; launchers from before the key read the six values.
    plain.minSerial = 12;
    const auto floorOnly = packsmith::EncodeSettings(plain);
    EXPECT_EQ(floorOnly, record::Stored({u"", u"https://updates.example/", u"", u"0", u"0", u"system\\Velkarion.exe", u"", u"12"}));
    EXPECT_TRUE(std::equal(sixValues.begin(), sixValues.end(), floorOnly.begin()));
    Settings read;
    ASSERT_TRUE(RestoreSettings(floorOnly, read));
    EXPECT_TRUE(read.publicKey.IsEmpty());
    EXPECT_EQ(read.minSerial, std::uint64_t{12});

    plain.minSerial.reset();
    EXPECT_EQ(packsmith::EncodeSettings(plain).size(), sixValues.size()) << "no key, no floor: six values as ever";
}

TEST(PackSmithWriter, StallLimitSurvivesEncodingAndOldReadersSeeWhatTheyKnew) {
    const std::vector<std::u16string> six = {u"", u"https://updates.example/", u"", u"0", u"0", u"system\\Velkarion.exe"};
    const struct {
        const char* name;
        std::u16string publicKey;
        std::optional<std::uint64_t> minSerial;
        std::vector<std::u16string> before;  // the seventh and eighth texts
    } cases[] = {
        {"alone", u"", std::nullopt, {u"", u""}},
        {"after a key", sampleKey(), std::nullopt, {sampleKey(), u""}},
        {"after a key and a floor", sampleKey(), 1797375703, {sampleKey(), u"1797375703"}},
    };
    for (const auto& c : cases) {
        Settings wanted;
        wanted.address = u"https://updates.example/";
        wanted.gameExe = u"system\\Velkarion.exe";
        wanted.publicKey = c.publicKey;
        wanted.minSerial = c.minSerial;
        const auto without = packsmith::EncodeSettings(wanted);
        wanted.stallLimit = StallLimit::FromSeconds(45);
        const auto stored = packsmith::EncodeSettings(wanted);
        std::vector<std::u16string> texts = six;
        texts.insert(texts.end(), c.before.begin(), c.before.end());
        texts.push_back(u"45");
        EXPECT_EQ(stored, record::Stored(texts)) << c.name;
        // By position again: a launcher that stops before the stall limit reads the record it
        // would have been given without one.
        ASSERT_GT(stored.size(), without.size());
        EXPECT_TRUE(std::equal(without.begin(), without.end(), stored.begin())) << c.name;
        Settings read;
        ASSERT_TRUE(RestoreSettings(stored, read)) << c.name;
        EXPECT_EQ(read.stallLimit, wanted.stallLimit) << c.name;
        EXPECT_EQ(read.publicKey, wanted.publicKey) << c.name;
        EXPECT_EQ(read.minSerial, wanted.minSerial) << c.name;
    }
}

TEST(PackSmithWriter, AFloorWithoutAKeyIsRefused) {
    Settings wanted;
    wanted.address = u"https://updates.example/";
    wanted.gameExe = u"game.exe";
    wanted.minSerial = 100;
    const auto refusals = packsmith::SettingsRefusals(wanted);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].ToUtf8().find("without a public key"), std::string::npos) << refusals[0];
    EXPECT_EQ(packsmith::SettingsWarnings(wanted), refusals);

    wanted.publicKey = sampleKey();
    EXPECT_TRUE(packsmith::SettingsWarnings(wanted).empty());
    EXPECT_TRUE(packsmith::SettingsRefusals(wanted).empty());
}

TEST(PackSmithWriter, DescriptionShowsTheFloor) {
    Settings shown;
    shown.address = u"https://updates.example/";
    shown.gameExe = u"game.exe";
    EXPECT_NE(packsmith::DescribeSettings(shown).ToUtf8().find("\nmin serial:    none\n"), std::string::npos) << packsmith::DescribeSettings(shown);
    shown.publicKey = sampleKey();
    EXPECT_NE(packsmith::DescribeSettings(shown).ToUtf8().find("\nmin serial:    none (a new installation takes any list signed with the key)\n"),
              std::string::npos)
        << packsmith::DescribeSettings(shown);
    shown.minSerial = UINT64_MAX;
    EXPECT_NE(packsmith::DescribeSettings(shown).ToUtf8().find("\nmin serial:    18446744073709551615\n"), std::string::npos)
        << packsmith::DescribeSettings(shown);
}

TEST(PackSmithWriter, RefusesATextLongerThanACountHolds) {
    Settings wanted;
    wanted.gameExe = String(std::u16string(65536, u'g'));
    EXPECT_THROW(packsmith::EncodeSettings(wanted), Exception);
    wanted.gameExe = String(std::u16string(65535, u'g'));
    EXPECT_NO_THROW(packsmith::EncodeSettings(wanted));
}

TEST(PackSmithWriter, WarnsAboutWhatTheLauncherWouldRefuse) {
    const struct {
        const char16_t* address;
        const char16_t* gameExe;
        const char16_t* shortcut;
        const char* warning;  // a part of the one expected warning, or null for none
        bool refused;         // the launcher would refuse it: never written
    } cases[] = {
        {u"http://updates.example/game/", u"game.exe", u"Velkarion", nullptr, false},
        {u"HTTPS://updates.example/", u"bin\\game.exe", u"", nullptr, false},
        {u"http://updates.example/game", u"game.exe", u"", "does not end with \"/\"", true},
        {u"ftp://updates.example/", u"game.exe", u"", "neither http", false},
        {u"http://user:secret@updates.example/", u"game.exe", u"", "user name or password", false},
        {u"http://updates.example/a@b/", u"game.exe", u"", nullptr, false},
        {u"http://updates.example/", u"", u"", "game program is empty", true},
        {u"http://updates.example/", u"bin/game.exe", u"", "contains \"/\"", false},
        {u"http://updates.example/", u"C:\\Games\\game.exe", u"", "not relative", true},
        {u"http://updates.example/", u"game.exe", u"Velk:arion", "shortcut name", true},
    };
    for (const auto& c : cases) {
        Settings wanted;
        wanted.address = c.address;
        wanted.gameExe = c.gameExe;
        wanted.shortcutName = c.shortcut;
        const auto warnings = packsmith::SettingsWarnings(wanted);
        if (!c.warning) {
            EXPECT_TRUE(warnings.empty()) << String(c.address) << " / " << String(c.gameExe) << ": " << (warnings.empty() ? "" : warnings[0].ToUtf8());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << String(c.address) << " / " << String(c.gameExe);
        EXPECT_NE(warnings[0].ToUtf8().find(c.warning), std::string::npos) << warnings[0];
        const auto refusals = packsmith::SettingsRefusals(wanted);
        EXPECT_EQ(refusals.size(), c.refused ? 1u : 0u) << warnings[0];
        if (c.refused && !refusals.empty()) {
            EXPECT_EQ(refusals[0], warnings[0]);
        }
    }
}
