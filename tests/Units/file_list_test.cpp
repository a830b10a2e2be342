/*
 * Covers reading the XML file list into an ordered set of entries, and the helpers that convert
 * texts, judge paths and order transfers. The list tests build XML with entry() and list() and run
 * it through parse(), which returns the entries, the self entry and the message boxes shown
 * meanwhile. Failures take two routes: XML that cannot be used gives ok == false and one message,
 * while a bad hash or timestamp throws an Exception out of parse(). The helper tests call their
 * function directly, mostly over a table of inputs and expected answers.
 */
#include "DownloaderThread.h"
#include "Exception.h"
#include "System.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The 32 digits stand for 16 bytes, 0x01 to 0xEF twice over. The second half is in capitals, so
// the tests using it also need both cases of hex digits to be accepted.
constexpr const char* kHash = "0123456789abcdef0123456789ABCDEF";

// Holds copies of everything a test looks at, because the stream, the set and the recorder end
// with parse().
struct Parsed {
    bool ok = false;
    std::vector<File> files;
    File self;
    std::vector<sys::RecordedMessage> messages;
};

enum class Reading { InPlace, Copied };

// As the launcher reads a downloaded list (in place), or as the tools read one from any stream.
Parsed parse(const std::string& xml, std::optional<std::uint64_t>* serial = nullptr, Reading reading = Reading::InPlace) {
    // The recorder exists before the parsing starts, so boxes are collected instead of shown. When
    // the parser throws, the collected messages are lost with it and the caller sees just the
    // exception.
    sys::MessageBoxRecorder recorder;
    TMemoryStream stream;
    stream.WriteBuffer(xml.data(), static_cast<std::int64_t>(xml.size()));
    // Writing leaves the position at the end of the stream; without the rewind a reader that
    // starts at the current position would find nothing.
    stream.SetPosition(0);
    FileSet set = makeFileSet();
    Parsed result;
    result.ok = reading == Reading::InPlace ? parseFileListInPlace(stream, set, result.self, serial)
                                            : parseFileList(stream, set, result.self, serial);
    // The files come out in the order of the set, not of the XML, and the tests index them
    // accordingly.
    result.files.assign(set.begin(), set.end());
    result.messages = recorder.Messages();
    return result;
}

// Attributes go in as written, with no escaping, so a test can pass entities or malformed values
// on purpose.
std::string entry(const std::string& element, const std::string& attributes) {
    return "<" + element + " " + attributes + "/>";
}

std::string list(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n" + body + "\n</files>\n";
}

// Copying the bytes gives the double with exactly this bit pattern, which a numeric conversion
// would not: 1 becomes the smallest positive value, not 1.0.
double fromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// The element name counts only in the first place: the second self element is an ordinary file
// entry. Its timestamp holds the bits of a double in hex, where 3FF is the biased exponent 1023
// for 2 to the power 0, giving 1.0. An empty once attribute is enough to set the flag.
TEST(FileList, SelfEntryOnlyAsFirstChild) {
    const auto parsed = parse(list(entry("self", "path=\"Launcher.exe\" hash=\"" + std::string(kHash) + "\" size=\"77\"") +
                                   entry("self", "path=\"self\" hash=\"" + std::string(kHash) + "\" timestamp=\"3FF0000000000000\" once=\"\"")));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.self.path, u"Launcher.exe");
    EXPECT_EQ(parsed.self.size, 77);
    EXPECT_EQ(parsed.self.hash[0], 0x01);
    EXPECT_EQ(parsed.self.hash[15], 0xEF);
    ASSERT_EQ(parsed.files.size(), 1u);
    EXPECT_EQ(parsed.files[0].path, u"self");
    EXPECT_EQ(parsed.files[0].timestamp, 1.0);
    EXPECT_TRUE(parsed.files[0].once);
    EXPECT_FALSE(parsed.files[0].critical);
}

TEST(FileList, SelfEntryWithoutSizeHasMinusOneAndNoSelfEntryMeansEmptyPath) {
    auto parsed = parse(list(entry("self", "path=\"L.exe\" hash=\"" + std::string(kHash) + "\"")));
    ASSERT_TRUE(parsed.ok);
    // A size of -1 tells a self entry that omits its size from no self entry at all, where the
    // size is 0 and the path empty.
    EXPECT_EQ(parsed.self.size, -1);
    parsed = parse(list(entry("file", "path=\"a\" hash=\"" + std::string(kHash) + "\"")));
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.self.path.IsEmpty());
    EXPECT_EQ(parsed.self.size, 0);
}

TEST(FileList, OrderedCaseInsensitivelyAndFirstDuplicateWins) {
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    const auto parsed = parse(list(entry("file", "path=\"b.txt\" size=\"1\"" + h) + entry("file", "path=\"Data\\A.bin\" size=\"2\"" + h) +
                                   entry("file", "path=\"A.txt\" size=\"3\"" + h) + entry("file", "path=\"data\\a.bin\" size=\"4\"" + h) +
                                   entry("file", "path=\"c.txt\" size=\"5\"" + h)));
    ASSERT_TRUE(parsed.ok);
    std::vector<std::u16string> paths;
    for (const File& f : parsed.files) paths.push_back(f.path.u16());
    // A comparison by character code would put "Data" before "b.txt", as capitals have lower
    // codes. The entry at index 3 also keeps the spelling of the first duplicate, not that of the
    // second.
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"A.txt", u"b.txt", u"c.txt", u"Data\\A.bin"}));
    EXPECT_EQ(parsed.files[3].size, 2) << "the first of two paths equal but for case stays";
}

// A long list out of order: every entry lands in its place, the first of equal paths stays.
TEST(FileList, ALongShuffledListIsOrderedAndKeepsTheFirstOfEachPath) {
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    const auto name = [](std::size_t i, bool upper) {
        char text[16];
        std::snprintf(text, sizeof text, upper ? "F%04zu" : "f%04zu", i);
        return std::string(text);
    };
    constexpr std::size_t kCount = 1000;
    std::string entries;
    std::vector<std::int64_t> firstSize(kCount);
    std::int64_t position = 0;
    // 7919 is prime to 1000: each path once, in an order of long cycles; then every tenth again.
    for (std::size_t n = 0; n < kCount; ++n) {
        // The order begins 0, 919, 838. Sizes count up from 1 in that order, so firstSize tells
        // which occurrence of a path was kept.
        const std::size_t i = n * 7919 % kCount;
        firstSize[i] = ++position;
        entries += entry("file", "path=\"" + name(i, n % 2 == 0) + "\" size=\"" + std::to_string(position) + "\"" + h);
    }
    // A hundred repeats in small letters. Their first occurrences fall on values of n that are
    // multiples of ten, so they were written in capitals: each repeat is equal to its original but
    // for case, and its size of 99999 must not appear in the result.
    for (std::size_t i = 0; i < kCount; i += 10) entries += entry("file", "path=\"" + name(i, false) + "\" size=\"99999\"" + h);
    const auto parsed = parse(list(entries));
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.files.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        // Four digits with leading zeros make the order of the texts the order of the numbers, so
        // index i must hold path i.
        EXPECT_EQ(sys::CompareTextIgnoreCase(parsed.files[i].path, String::FromUtf8(name(i, false))), 0) << i;
        EXPECT_EQ(parsed.files[i].size, firstSize[i]) << name(i, false);
    }
}

// Attributes that are left out give 0 or false. The timestamp 4014000000000000 has the exponent
// 0x401, or 1025 - 1023 = 2, and the fraction 1.25, hence 4 * 1.25 = 5.0. A hash longer than 32
// digits passes here, while the self entry is refused for the same.
TEST(FileList, EntryAttributes) {
    const struct {
        const char* name;
        std::string xml;
        bool critical, once;
        std::int64_t size;
        double timestamp;
    } cases[] = {
        {"critical without timestamp", entry("critical", "path=\"x\" size=\"10\" hash=\"" + std::string(kHash) + "\""), true, false, 10, 0.0},
        {"once whatever its value", entry("critical", "path=\"x\" once=\"no\" hash=\"" + std::string(kHash) + "\""), true, true, 0, 0.0},
        {"timestamp 5.0", entry("file", "path=\"x\" timestamp=\"4014000000000000\" hash=\"" + std::string(kHash) + "\""), false, false, 0, 5.0},
        {"smallest positive double", entry("file", "path=\"x\" timestamp=\"1\" hash=\"" + std::string(kHash) + "\""), false, false, 0, fromBits(1)},
        {"hexadecimal size as pugixml reads it", entry("file", "path=\"x\" size=\" 0x10\" hash=\"" + std::string(kHash) + "\""), false, false, 16, 0.0},
        {"negative size", entry("file", "path=\"x\" size=\"-5\" hash=\"" + std::string(kHash) + "\""), false, false, -5, 0.0},
        {"34-character hash of a normal entry", entry("file", "path=\"x\" hash=\"" + std::string(kHash) + "zz\""), false, false, 0, 0.0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(list(c.xml));
        ASSERT_TRUE(parsed.ok) << c.name;
        ASSERT_EQ(parsed.files.size(), 1u) << c.name;
        const File& f = parsed.files[0];
        EXPECT_EQ(f.critical, c.critical) << c.name;
        EXPECT_EQ(f.once, c.once) << c.name;
        EXPECT_EQ(f.size, c.size) << c.name;
        // Comparing doubles for equality is right here, since the value is taken from its bits and
        // not computed.
        EXPECT_EQ(f.timestamp, c.timestamp) << c.name;
    }
}

// The path holds Polish and Arabic letters, so a conversion through a single-byte code page could
// not keep all of them.
TEST(FileList, NonAsciiPathsArriveAsTheirUtf8) {
    const auto parsed = parse(list(entry("file", "path=\"dane\\Zażółć تحديث.pak\" hash=\"" + std::string(kHash) + "\"")));
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.files.size(), 1u);
    EXPECT_EQ(parsed.files[0].path, u"dane\\Zażółć تحديث.pak");
}

TEST(FileList, ListsThatCannotBeUsedShowTheParsersMessage) {
    // In the HTML page the hr element is still open when the closing body tag arrives, which is
    // the mismatch reported. The entry with the timestamp element also has a hash that would
    // throw, so the element must be noticed before that hash is decoded.
    const struct {
        const char* name;
        std::string body;
        const char16_t* text;
    } cases[] = {
        {"empty body", "", u"No document element found"},
        {"html error page", "<html><body><h1>404 Not Found</h1><hr></body>", u"Start-end tags mismatch"},
        {"timestamp element inside an entry", list("<file path=\"a\" hash=\"x\"><timestamp/></file>"), u"Invalid XML (contains <timestamp />)!"},
        {"timestamp as the document element", "<timestamp/>", u"Invalid XML (contains <timestamp />)!"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.body);
        EXPECT_FALSE(parsed.ok) << c.name;
        ASSERT_EQ(parsed.messages.size(), 1u) << c.name;
        EXPECT_EQ(parsed.messages[0].text, c.text) << c.name;
        EXPECT_EQ(parsed.messages[0].caption, u"Error in XML file!") << c.name;
        EXPECT_EQ(parsed.messages[0].flags, sys::IconError) << c.name;
    }
}

// The launcher parses the downloaded bytes where they lie; what it takes or refuses, and the
// parser's message, are those of the copying reader, however the list is cut or encoded.
TEST(FileList, InPlaceReadingAgreesWithTheCopyingReader) {
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    // The list mixes an entity, a comment and single quotes, so the cuts further down fall into
    // each of these. It has to stay pure ASCII for the UTF-16 versions to be right.
    const std::string whole = list(entry("self", "path=\"Launcher.exe\"" + h) + entry("file", "path=\"a&amp;b\"" + h + " size=\"3\"") +
                                   "<!-- note --><critical path='c'" + h + "/>");
    std::vector<std::pair<std::string, std::string>> bodies = {
        {"whole", whole},
        {"UTF-8 mark", "\xEF\xBB\xBF" + whole},
        {"UTF-8 mark alone", "\xEF\xBB\xBF"},
        {"empty", ""},
        {"NUL inside", whole.substr(0, 60) + std::string(1, '\0') + whole.substr(60)},
        {"NUL first", std::string(1, '\0') + whole},
    };
    std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
    // For ASCII, a UTF-16 unit is the character and a zero byte; the byte order decides which
    // comes first, as the mark in front announces.
    for (const char c : whole) {
        utf16le += c, utf16le += '\0';
        utf16be += '\0', utf16be += c;
    }
    bodies.emplace_back("UTF-16 LE", utf16le);
    bodies.emplace_back("UTF-16 BE", utf16be);
    // Cut at every byte: the parser's message about where it ended depends on the last byte.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) bodies.emplace_back("cut at " + std::to_string(cut), whole.substr(0, cut));

    for (const auto& [name, body] : bodies) {
        // The two readings get a stream each from parse(), so a reader that decodes entities
        // inside its own buffer cannot disturb the other one's input.
        const Parsed inPlace = parse(body, nullptr, Reading::InPlace);
        const Parsed copied = parse(body, nullptr, Reading::Copied);
        EXPECT_EQ(inPlace.ok, copied.ok) << name;
        // The sizes are asserted before the loops, because the loops index both sides by the count
        // of one.
        ASSERT_EQ(inPlace.messages.size(), copied.messages.size()) << name;
        for (std::size_t i = 0; i < inPlace.messages.size(); ++i) EXPECT_EQ(inPlace.messages[i].text, copied.messages[i].text) << name;
        EXPECT_EQ(inPlace.self.path, copied.self.path) << name;
        ASSERT_EQ(inPlace.files.size(), copied.files.size()) << name;
        for (std::size_t i = 0; i < inPlace.files.size(); ++i) {
            EXPECT_EQ(inPlace.files[i].path, copied.files[i].path) << name;
            EXPECT_EQ(inPlace.files[i].size, copied.files[i].size) << name;
            EXPECT_EQ(inPlace.files[i].critical, copied.files[i].critical) << name;
        }
    }
    // The whole list, read either way, is the list.
    const Parsed read = parse("\xEF\xBB\xBF" + whole);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.self.path, u"Launcher.exe");
    ASSERT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.files[0].path, u"a&b");
    EXPECT_EQ(read.files[1].path, u"c");
    EXPECT_TRUE(read.files[1].critical);
    EXPECT_TRUE(parse(utf16le).ok);
}

TEST(FileList, CommentsAndInstructionsAreIgnoredButTextIsAnEntry) {
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    auto parsed = parse(list(entry("file", "path=\"a\"" + h) + "<!-- note --><?pi x?>" + entry("file", "path=\"b\"" + h)));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.files.size(), 2u);
    // A text node between the entries is taken for an entry. It has no hash attribute, so the
    // error is the one for an empty hash.
    try {
        parse(list(entry("file", "path=\"a\"" + h) + "stray text"));
        FAIL() << "text between entries was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message, u"Invalid hash: ");
    }
}

TEST(FileList, BadHashesAndTimestampsRaiseErrors) {
    // The message quotes the hash in full as it was listed. For timestamps it shows the digits
    // with 0x in front, so an empty attribute is reported as '0x'; a missing one is no error, as
    // other tests show.
    const struct {
        const char* name;
        std::string xml;
        const char16_t* message;
    } cases[] = {
        {"self hash of 34 characters", entry("self", "path=\"L.exe\" hash=\"" + std::string(kHash) + "00\""), u"Invalid hash: 0123456789abcdef0123456789ABCDEF00"},
        {"short hash", entry("file", "path=\"a\" hash=\"0123\""), u"Invalid hash: 0123"},
        {"missing hash", entry("file", "path=\"a\""), u"Invalid hash: "},
        {"non-hex digit", entry("file", "path=\"a\" hash=\"g123456789abcdef0123456789abcdef\""), u"Invalid hash: g123456789abcdef0123456789abcdef"},
        {"empty timestamp", entry("file", "path=\"a\" timestamp=\"\" hash=\"" + std::string(kHash) + "\""), u"'0x' is not a valid integer value"},
        {"timestamp not hex", entry("file", "path=\"a\" timestamp=\"12z\" hash=\"" + std::string(kHash) + "\""), u"'0x12z' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        try {
            parse(list(c.xml));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, c.message) << c.name;
        }
    }
}

// Without a path attribute the path is empty. Two such entries are equal to the set, so the first
// stays, with size 1.
TEST(FileList, MissingPathGivesOneEmptyEntry) {
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    const auto parsed = parse(list(entry("file", "size=\"1\"" + h) + entry("file", "size=\"2\"" + h)));
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.files.size(), 1u);
    EXPECT_EQ(parsed.files[0].size, 1);
}

TEST(FileUtils, ConversionsWarnAndCutTooLongTexts) {
    sys::MessageBoxRecorder recorder;
    // The warning sets in at 8191 characters even though all of them come back; 8190 pass without
    // one. Both lengths are needed to fix the limit.
    const std::string longUtf8(8191, 'a');
    EXPECT_EQ(std::char_traits<char16_t>::length(fromUtf8(longUtf8.c_str())), 8191u);
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_EQ(recorder.Messages()[0].caption, u"Warning");
    EXPECT_EQ(recorder.Messages()[0].flags, sys::IconWarning);
    recorder.Clear();

    EXPECT_EQ(std::char_traits<char16_t>::length(fromUtf8(std::string(8190, 'a').c_str())), 8190u);
    EXPECT_TRUE(recorder.Messages().empty());

    // 2-byte characters: 2047 of them fill 4094 bytes; one more would not fit whole.
    const String polish(std::u16string(2048, u'ż'));
    const char* cut = toUtf8(polish);
    EXPECT_EQ(std::strlen(cut), 4094u);
    EXPECT_EQ(String::FromUtf8(cut).Length(), 2047u);
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_TRUE(recorder.Messages()[0].text.StartsWith(u"Too long: \"żż"));
}

TEST(FileUtils, PathsThatWouldLeaveTheFolderAreRefused) {
    // The refusals follow Windows naming. A device name counts in any folder, in any case and with
    // any extension, but COM10 and console.txt are ordinary names. Trailing dots and blanks are
    // dropped by Windows, so "aux " would be the device and ".. " the parent folder; a leading
    // blank is kept and allowed. A colon may introduce a drive or an alternate stream. In the
    // "tab" entry, \t is a real tab character, refused as a control character.
    const struct {
        const char16_t* path;
        bool safe;
    } cases[] = {
        {u"system\\game.dat", true},
        {u"a..b\\c", true},
        {u"console.txt", true},
        {u"COM10", true},
        {u"C:\\Windows\\win.ini", false},
        {u"c:evil.txt", false},
        {u"\\Windows\\x", false},
        {u"/etc/passwd", false},
        {u"..\\outside.txt", false},
        {u"data\\..\\..\\x", false},
        {u"data/../x", false},
        {u"game.dat:stream", false},
        {u"NUL", false},
        {u"data\\con.txt", false},
        {u"Com1", false},
        {u"lpt9.log", false},
        {u"aux ", false},
        {u"", false},
        {u".. \\x", false},
        {u"...\\x", false},
        {u"data.\\x", false},
        {u"game.dat.", false},
        {u"game.dat ", false},
        {u"data\\\\x", false},
        {u".\\game.dat", false},
        {u"data\\", false},
        {u"\\\\?\\C:\\x", false},
        {u"\\\\server\\share\\x", false},
        {u"game?.dat", false},
        {u"game*.dat", false},
        {u"a|b", false},
        {u"tab\there", false},
        {u" leading blank.dat", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeRelativePath(c.path), c.safe) << String(c.path);
}

// What signed lists add: the release serial on the root, the unpacked length per entry. Anything
// but plain decimal digits counts as absent.
TEST(FileList, ReleaseSerialAndUnpackedLengths) {
    // One value serves as serial and as length, which differ in range: 18446744073709551615 is the
    // largest unsigned 64-bit number and fits the serial, but not the signed length. One more fits
    // neither. The null attribute means left out, as opposed to present and empty.
    const struct {
        const char* attribute;
        std::optional<std::uint64_t> serial;
        std::optional<std::int64_t> length;
    } cases[] = {
        {"\"1797375703\"", 1797375703u, 1797375703},
        {"\"0\"", 0u, 0},
        {"\"18446744073709551615\"", 18446744073709551615u, std::nullopt},  // too long for a length
        {"\"18446744073709551616\"", std::nullopt, std::nullopt},
        {"\"\"", std::nullopt, std::nullopt},
        {"\"-1\"", std::nullopt, std::nullopt},
        {"\" 7\"", std::nullopt, std::nullopt},
        {"\"7x\"", std::nullopt, std::nullopt},
        {"\"0x10\"", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    for (const auto& c : cases) {
        const std::string value = c.attribute ? c.attribute : "";
        const std::string root = c.attribute ? "<files serial=" + value + ">" : "<files>";
        const std::string length = c.attribute ? " length=" + value : "";
        // Starting from a value that no case expects shows that the parser resets the serial when
        // the attribute is absent or unusable. Neither is a reason to refuse the list.
        std::optional<std::uint64_t> serial = 12345;
        const auto parsed = parse(root + entry("self", "path=\"L.exe\"" + h + length) + entry("file", "path=\"a\"" + h + length) + "</files>", &serial);
        ASSERT_TRUE(parsed.ok) << value;
        EXPECT_EQ(serial, c.serial) << value;
        ASSERT_EQ(parsed.files.size(), 1u);
        EXPECT_EQ(parsed.files[0].length, c.length) << value;
        EXPECT_EQ(parsed.self.length, c.length) << value;
    }
}

TEST(FileUtils, TheLaunchersOwnFilesAreNoEntries) {
    // The folder of the game executable decides where data.dat, serial.dat and data.dat.chunks
    // belong to the launcher; update.bat, files.xml and its signature do so in the root folder,
    // wherever the game is. Names ending in .new count in any folder, as files are written under
    // such names until proven. Spelling must not matter: case, slashes, doubled separators, "."
    // parts and trailing dots or blanks all lead to the same file.
    const struct {
        const char16_t* path;
        const char16_t* gameExe;
        bool own;
    } cases[] = {
        {u"system\\data.dat", u"system\\game.exe", true},
        {u"SYSTEM\\Data.DAT", u"system\\game.exe", true},
        {u"system/data.dat", u"system\\game.exe", true},
        {u"system\\.\\data.dat", u"system\\game.exe", true},
        {u"system\\\\data.dat", u"system\\game.exe", true},
        {u"system\\data.dat. ", u"system\\game.exe", true},  // Windows drops the dot and the blank
        {u"system\\serial.dat", u"system\\game.exe", true},
        {u"system\\Data.dat.Chunks", u"system\\game.exe", true},
        {u"data.dat.chunks", u"system\\game.exe", false},
        {u"data.dat", u"system\\game.exe", false},  // not where this launcher keeps its own
        {u"maps\\data.dat", u"system\\game.exe", false},
        {u"data.dat", u"game.exe", true},
        {u"serial.dat", u"C:game.exe", true},
        {u"update.bat", u"system\\game.exe", true},
        {u"Update.BAT", u"game.exe", true},
        {u"system\\update.bat", u"system\\game.exe", false},
        {u"files.xml", u"game.exe", true},
        {u"files.xml.sig", u"game.exe", true},
        {u"data\\files.xml", u"game.exe", false},
        {u"Launcher.exe.new", u"game.exe", true},
        {u"data\\map.NEW", u"game.exe", true},
        {u"data\\map.new.", u"game.exe", true},
        {u"data\\new", u"game.exe", false},
        {u"data\\map.news", u"game.exe", false},
        {u"system\\game.exe", u"system\\game.exe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLauncherOwnFile(c.path, c.gameExe), c.own) << String(c.path) << " with the game at " << String(c.gameExe);
}

TEST(FileUtils, LargeFilesComeFirstInTheirOrder) {
    TransferList files;
    // 9437184 is 9 * 1024 * 1024, and a file of exactly that size still counts as small. One byte
    // more is large. Within both groups the list order is kept, so 5 stays before 9437184.
    for (std::int64_t size : {10000000LL, 5LL, 9437185LL, 9437184LL}) {
        File f;
        f.size = size;
        files.push_back(f);
    }
    largeFilesFirst(files);
    std::vector<std::int64_t> sizes;
    for (const File& f : files) sizes.push_back(f.size);
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{10000000, 9437185, 5, 9437184}));
}

// A listed object or pack becomes a name of 32 bytes, never text: whatever else the list holds
// there leaves the entry to its path-named stream.
TEST(FileList, ObjectAndPackNamesAreDigestsOrNothing) {
    // 64 digits for the 32 bytes of a name. Unlike the hash attribute, a name is taken in small
    // letters only.
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        std::string value;
        std::string offset;
        bool named;         // the object and the pack are taken
        bool offsetTaken;   // the pack is taken with its offset
    } cases[] = {
        {"a digest", hex, "4096", true, true},
        {"upper case", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", "0", false, false},
        {"one digit short", hex.substr(1), "0", false, false},
        {"one digit more", hex + "0", "0", false, false},
        {"a path in its place", "../../etc/passwd", "0", false, false},
        {"digits then a path", hex.substr(0, 60) + "/../", "0", false, false},
        {"an offset past what a list may give", hex, "1099511627777", true, false},
        {"an offset of no digits", hex, "-1", true, false},
        {"no offset", hex, "", true, false},
    };
    const std::string h = " hash=\"" + std::string(kHash) + "\"";
    for (const auto& c : cases) {
        // An empty offset in the table leaves the attribute out altogether.
        const std::string offset = c.offset.empty() ? "" : " offset=\"" + c.offset + "\"";
        const auto parsed = parse(list(entry("self", "path=\"L.exe\"" + h + " object=\"" + c.value + "\"") +
                                       entry("file", "path=\"big\"" + h + " object=\"" + c.value + "\"") +
                                       entry("file", "path=\"small\"" + h + " pack=\"" + c.value + "\"" + offset)));
        ASSERT_TRUE(parsed.ok) << c.name;
        ASSERT_EQ(parsed.files.size(), 2u) << c.name;
        // The set is ordered by path, so "big" comes first and "small" second.
        const File& big = parsed.files[0];
        const File& small = parsed.files[1];
        EXPECT_EQ(big.object.has_value(), c.named) << c.name;
        EXPECT_EQ(parsed.self.object.has_value(), c.named) << c.name;
        if (c.named) {
            EXPECT_EQ(objects::HexName(*big.object), hex) << c.name;
        }
        EXPECT_FALSE(big.pack) << c.name;
        ASSERT_EQ(small.pack.has_value(), c.offsetTaken) << c.name;
        if (c.offsetTaken) {
            // The first two digits of the name, here 01, form the folder in which the object lies.
            EXPECT_EQ(objects::ObjectPath(small.pack->name, objects::kPackSuffix), "objects/01/" + hex + ".pack") << c.name;
            // The number can be fixed because just the first case has its pack taken.
            EXPECT_EQ(small.pack->offset, 4096) << c.name;
        }
    }
}
