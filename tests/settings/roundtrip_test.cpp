// Pack-Smith writes the settings, and the stand-in launcher reads them with the launcher's own
// reader: on Windows into a copy of the executable through the resource-update API (run under
// Wine), on the headless build as the raw resource that the stand-in registers.
#include "BuildPaths.h"
#include "Settings.h"
#include "SettingsRecord.h"
#include "ListSignature.h"
#include "TestPrograms.h"

#ifdef _WIN32
#include "ResourceUpdate.h"

#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace fs = std::filesystem;
using programs::Report;
using programs::Values;

namespace {

// Tests leave this file as it is: the programs they start as the launcher are copies of it in a
// scratch folder.
const fs::path standin = programs::Built(BuildPath("STANDIN_EXE"));
const fs::path packSmith = programs::Built(BuildPath("PACK_SMITH_EXE"));

#ifdef _WIN32
const char16_t* const launcherName = u"Launcher.exe";
#else
const char16_t* const launcherName = u"Launcher";
#endif

// A launcher folder: the stand-in configured with Pack-Smith, as an operator would.
struct Installation {
    // Declared first because the initialisers of launcher and raw use it. The folder disappears
    // with the object, so a report or a configured copy has to be read while the Installation is
    // still alive.
    programs::Scratch folder{"install"};
    fs::path launcher = folder / launcherName;
    fs::path raw = folder / "settings.bin";  // headless build: the resource the stand-in registers

    programs::Result Configure(std::vector<std::u16string> options) {
#ifdef _WIN32
        options.insert(options.end(), {u"--launcher", standin.u16string(), u"--output", launcher.u16string()});
#else
        options.insert(options.end(), {u"--raw", raw.u16string()});
        programs::CopyOver(standin, launcher);
#endif
        return programs::Run(packSmith, options);
    }

    // Stored bytes written without Pack-Smith, for records it would never write.
    void ConfigureRaw([[maybe_unused]] const std::vector<std::uint8_t>& stored) {
#ifdef _WIN32
        programs::CopyOver(standin, launcher);
        // Must follow the copy: the resource goes into the launcher's own file, and copying
        // afterwards would overwrite it again.
        packsmith::WriteRcData(launcher.u16string(), SettingsResourceId, stored);
#else
        programs::CopyOver(standin, launcher);
        programs::WriteBytes(raw, stored);
#endif
    }

    // Leaves a launcher that has no settings. Removing a file that doesn't exist is no error for
    // fs::remove, so this also works on a fresh folder where raw was never written.
    void Unconfigured() {
        programs::CopyOver(standin, launcher);
        fs::remove(raw);
    }

    // Starts the launcher; returns its exit code and its report.
    std::pair<int, Report> Start() {
        const fs::path report = folder / "report.txt";
        std::vector<std::u16string> args{report.u16string()};
#ifndef _WIN32
        if (fs::exists(raw)) args.insert(args.end(), {u"--resource", u"64832", raw.u16string()});
#endif
        args.push_back(u"settings");
        // Run waits for the process to end, so the report is complete when it is read on the next
        // line.
        const auto result = programs::Run(launcher, args);
        return {result.exitCode, programs::ReadReport(report)};
    }
};

// Expects the key exactly once. Otherwise it returns a text such as "<0 values of address>", which
// matches no expected value and shows in the failure output whether the line was missing or
// repeated.
std::string one(const Report& report, const std::string& key) {
    const auto values = Values(report, key);
    if (values.size() == 1) return values[0];
    std::ostringstream problem;
    problem << '<' << values.size() << " values of " << key << '>';
    return problem.str();
}

std::string hexOf(double value) {
    std::uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    std::string text;
    for (const auto b : bytes) {
        static const char digits[] = "0123456789abcdef";
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A publisher's key as publish prints it.
std::u16string sampleKey() {
    // The bytes fall by three (200, 197, 194 and so on), so neighbours differ and a shifted or
    // reordered key would not compare equal. Every call builds the same text, which lets a test
    // call it once for the option and again for the expected value.
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 - 3 * i);
    return String::FromUtf8(publicKeyText(key)).u16();
}

} // namespace

TEST(PackSmithRoundTrip, LauncherReadsWhatPackSmithWrote) {
    const struct {
        std::vector<std::u16string> options;
        const char* reserved;
        const char* shortcutName;
        const char* skip;
        const char* reservedFlag;
        std::string publicKey;
        std::string minSerial;
        // Last, and with a default, so that rows without a --stall-limit can simply leave it out.
        std::string stallLimit = "none";
    } cases[] = {
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe", u"--shortcut",
          u"Velkarion – Ünïcode 𝄞", u"--skip-shortcut", u"--reserved-flag", u"--reserved", u"spare text"},
         "spare text", "Velkarion – Ünïcode 𝄞", "1", "1", "", "none"},
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe"}, "", "", "0", "0", "", "none"},
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe", u"--public-key", sampleKey()},
         "", "", "0", "0", String(sampleKey()).ToUtf8(), "none"},
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe", u"--public-key", sampleKey(),
          u"--min-serial", u"1797375703", u"--shortcut", u"Velkarion"},
         "", "Velkarion", "0", "0", String(sampleKey()).ToUtf8(), "1797375703"},
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe", u"--min-serial",
          u"18446744073709551615", u"--public-key", sampleKey()},
         "", "", "0", "0", String(sampleKey()).ToUtf8(), "18446744073709551615"},
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe", u"--stall-limit", u"90"},
         "", "", "0", "0", "", "none", "90"},
        {{u"--address", u"https://updates.example/velkarion/", u"--game", u"system\\Velkarion.exe", u"--public-key", sampleKey(),
          u"--min-serial", u"12", u"--stall-limit", u"3600"},
         "", "", "0", "0", String(sampleKey()).ToUtf8(), "12", "3600"},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so that no settings, report or launcher from the row before
        // can make this one pass.
        Installation install;
        const auto configured = install.Configure(c.options);
        ASSERT_EQ(configured.exitCode, 0) << configured.output;
        // The output holds stdout and stderr together, so a warning on either stream fails the row
        // even though the exit code is 0.
        EXPECT_EQ(configured.output, "") << "no warning for sound settings";

        const auto [code, report] = install.Start();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(Values(report, "message").empty());
        EXPECT_EQ(one(report, "address"), "https://updates.example/velkarion/");
        EXPECT_EQ(one(report, "gameExe"), "system\\Velkarion.exe");
        EXPECT_EQ(one(report, "reserved"), c.reserved);
        EXPECT_EQ(one(report, "shortcutName"), c.shortcutName);
        EXPECT_EQ(one(report, "skipShortcut"), c.skip);
        EXPECT_EQ(one(report, "reservedFlag"), c.reservedFlag);
        EXPECT_EQ(one(report, "publicKey"), c.publicKey);
        EXPECT_EQ(one(report, "minSerial"), c.minSerial);
        EXPECT_EQ(one(report, "stallLimit"), c.stallLimit);
        // No data.dat is written in this test, so the timestamp has to come out as eight zero
        // bytes. StoredTimestampComesFromDataDatBesideTheGameProgram covers the other values.
        EXPECT_EQ(one(report, "storedTimestamp"), hexOf(0.0));
    }
}

TEST(PackSmithRoundTrip, PrintsTheSettingsBack) {
    Installation install;
    ASSERT_EQ(install.Configure({u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--shortcut", u"Gra Ü",
                                 u"--skip-shortcut", u"--public-key", sampleKey(), u"--min-serial", u"1797375703", u"--stall-limit",
                                 u"120", u"--address", u"https://mirror-a.example/v/", u"--address", u"http://mirror-b.example/"}).exitCode, 0);
#ifdef _WIN32
    // Reads back from wherever Configure put the settings on this build: the resource inside the
    // launcher here, the raw file on the headless build.
    const auto printed = programs::Run(packSmith, {u"--print", install.launcher.u16string()});
#else
    const auto printed = programs::Run(packSmith, {u"--print-raw", install.raw.u16string()});
#endif
    EXPECT_EQ(printed.exitCode, 0) << printed.output;
    for (const char* line : {"address:       http://updates.example/\n", "shortcut name: Gra Ü\n", "skip shortcut: yes\n",
                             "reserved flag: no\n", "game program:  game.exe\n"})
        EXPECT_NE(printed.output.find(line), std::string::npos) << line << "in:\n" << printed.output;
    EXPECT_NE(printed.output.find("public key:    " + String(sampleKey()).ToUtf8() + "\n"), std::string::npos) << printed.output;
    EXPECT_NE(printed.output.find("min serial:    1797375703\n"), std::string::npos) << printed.output;
    EXPECT_NE(printed.output.find("stall limit:   120 s\n"), std::string::npos) << printed.output;
    // The first --address is the primary, the others mirrors in the order given.
    EXPECT_NE(printed.output.find("mirrors:       https://mirror-a.example/v/ http://mirror-b.example/\n"), std::string::npos) << printed.output;
}

// Resources written before the stall limit, the floor or the key still read: in the launcher, and
// in Pack-Smith's print of them.
TEST(PackSmithRoundTrip, ResourcesWrittenBeforeTheFloorStillRead) {
    // Values are told apart by position alone: the address is second, the shortcut name third and
    // the game program sixth. The key, the floor and the stall limit follow as seventh, eighth and
    // ninth, so older records are just shorter ones. Each list below extends the one before it by
    // a single value, so a failing row points at that value.
    const std::vector<std::u16string> six = {u"", u"http://updates.example/", u"Velkarion", u"0", u"0", u"game.exe"};
    std::vector<std::u16string> seven = six;
    seven.push_back(sampleKey());
    std::vector<std::u16string> eight = seven;
    eight.push_back(u"");
    const struct {
        const char* what;
        std::vector<std::u16string> texts;
        // Two expectations for one value: without a key the launcher's reader yields an empty
        // string, while Pack-Smith prints a phrase in its place.
        std::string publicKey;
        std::string printedKey;
    } cases[] = {
        {"six values", six, "", "none (lists are not checked for a signature)"},
        {"six values and a key", seven, String(sampleKey()).ToUtf8(), String(sampleKey()).ToUtf8()},
        {"six values, a key and an empty floor", eight, String(sampleKey()).ToUtf8(), String(sampleKey()).ToUtf8()},
    };
    for (const auto& c : cases) {
        Installation install;
        install.ConfigureRaw(record::Stored(c.texts));
        const auto [code, report] = install.Start();
        EXPECT_EQ(code, 0) << c.what;
        EXPECT_TRUE(Values(report, "message").empty()) << c.what;
        EXPECT_EQ(one(report, "address"), "http://updates.example/") << c.what;
        EXPECT_EQ(one(report, "shortcutName"), "Velkarion") << c.what;
        EXPECT_EQ(one(report, "publicKey"), c.publicKey) << c.what;
        EXPECT_EQ(one(report, "minSerial"), "none") << c.what;
        EXPECT_EQ(one(report, "stallLimit"), "none") << c.what;
#ifdef _WIN32
        const auto printed = programs::Run(packSmith, {u"--print", install.launcher.u16string()});
#else
        const auto printed = programs::Run(packSmith, {u"--print-raw", install.raw.u16string()});
#endif
        EXPECT_EQ(printed.exitCode, 0) << c.what << ": " << printed.output;
        EXPECT_NE(printed.output.find("public key:    " + c.printedKey + "\n"), std::string::npos) << printed.output;
        // Has no line end, unlike its neighbours, so whatever Pack-Smith adds after "none" is left
        // open.
        EXPECT_NE(printed.output.find("min serial:    none"), std::string::npos) << printed.output;
        // The same record gives "none" in the launcher's report above. The 30 seconds are not
        // stored in the record; Pack-Smith fills them in when printing.
        EXPECT_NE(printed.output.find("stall limit:   30 s (the launcher's default)\n"), std::string::npos) << printed.output;
    }
}

// A launcher that would refuse its own settings is never written: code 3 and a line per reason.
TEST(PackSmithRoundTrip, RefusesWhatTheLauncherWouldRefuseAndWritesNothing) {
    // The reason is a fragment that must occur somewhere in the output, so the wording around it
    // may change. The last two rows have a sound primary address and a faulty second one, first
    // without the final slash and then without a scheme, which shows that mirrors are checked too.
    const struct {
        std::vector<std::u16string> options;
        const char* reason;
    } cases[] = {
        {{u"--address", u"http://updates.example/game", u"--game", u"game.exe"}, "does not end with \"/\""},
        {{u"--address", u"", u"--game", u"game.exe"}, "The update address is empty"},
        {{u"--address", u"http://updates.example/", u"--game", u"C:\\Games\\game.exe"}, "not relative"},
        {{u"--address", u"http://updates.example/", u"--game", u""}, "game program is empty"},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--shortcut", u"Velk:arion"}, "shortcut name"},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--min-serial", u"100"}, "without a public key"},
        {{u"--address", u"http://updates.example/", u"--address", u"http://mirror.example/game", u"--game", u"game.exe"}, "A mirror is not"},
        {{u"--address", u"http://updates.example/", u"--address", u"mirror.example/", u"--game", u"game.exe"}, "A mirror is not"},
    };
    for (const auto& c : cases) {
        Installation install;
        // Puts an unconfigured launcher in place before Pack-Smith runs, so there are bytes to
        // compare with afterwards. On Windows this also means that the output file already exists,
        // and a refusal must leave it untouched.
        install.Unconfigured();
        const auto standinBytes = programs::ReadBytes(install.launcher);
        const auto configured = install.Configure(c.options);
        // Code 3 is kept for settings that were understood but refused. The tests below expect 2
        // for options that can't be used and 1 for a file that can't be read.
        EXPECT_EQ(configured.exitCode, 3) << configured.output;
        EXPECT_NE(configured.output.find(std::string("Pack-Smith: refused: ")), std::string::npos) << configured.output;
        EXPECT_NE(configured.output.find(c.reason), std::string::npos) << configured.output;
        // This check carries the headless build, where raw is Pack-Smith's only output. The byte
        // comparison below carries the Windows build, where raw is never written and Pack-Smith's
        // output is the launcher itself.
        EXPECT_FALSE(fs::exists(install.raw)) << c.reason;
        EXPECT_TRUE(programs::ReadBytes(install.launcher) == standinBytes) << c.reason << ": the launcher was written";
    }
    // An address that is only unusual is written, with its warning.
    Installation install;
    const auto configured = install.Configure({u"--address", u"ftp://updates.example/", u"--game", u"game.exe"});
    EXPECT_EQ(configured.exitCode, 0);
    EXPECT_NE(configured.output.find("warning: The update address is neither http"), std::string::npos) << configured.output;
}

// Runs Pack-Smith directly instead of through Configure, which would append output options and so
// change what the incomplete rows leave out. The numbers lie just outside what is accepted:
// 18446744073709551616 is 2^64, one more than the largest serial, and stall limits of 0 and 3601
// lie on either side of the allowed range. A key one character short is refused as well.
TEST(PackSmithRoundTrip, RefusesIncompleteOrUnknownOptions) {
    const struct {
        std::vector<std::u16string> options;
        int exitCode;
    } cases[] = {
        {{u"--address", u"http://updates.example/"}, 2},
        {{u"--game", u"game.exe", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--bogus"}, 2},
        {{u"--address"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", u"not a key", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", sampleKey().substr(1), u"--raw", u"x.bin"}, 2},
        {{u"--print-raw", u"no-such-settings.bin"}, 1},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", sampleKey(), u"--min-serial", u"12a", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", sampleKey(), u"--min-serial", u"-1", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", sampleKey(), u"--min-serial", u"", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", sampleKey(), u"--min-serial",
          u"18446744073709551616", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--public-key", sampleKey(), u"--min-serial"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--stall-limit", u"0", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--stall-limit", u"3601", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--stall-limit", u"30s", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--stall-limit", u"", u"--raw", u"x.bin"}, 2},
        {{u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--stall-limit"}, 2},
    };
    for (const auto& c : cases) {
        const auto result = programs::Run(packSmith, c.options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        // A refusal has to say something: an exit code without any text fails here.
        EXPECT_FALSE(result.output.empty());
    }
}

#ifdef _WIN32
TEST(PackSmithRoundTrip, MissingLauncherLeavesNoOutput) {
    programs::Scratch folder;
    const auto result = programs::Run(packSmith, {u"--address", u"http://updates.example/", u"--game", u"game.exe", u"--launcher",
                                                  (folder / "none.exe").u16string(), u"--output", (folder / "out.exe").u16string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(folder / "out.exe"));
}

TEST(PackSmithRoundTrip, ReplacesEarlierSettings) {
    Installation install;
    ASSERT_EQ(install.Configure({u"--address", u"http://first.example/", u"--game", u"a.exe"}).exitCode, 0);
    // Configure the configured copy again, over an older output: the second settings replace the first.
    const fs::path second = install.folder / "Second.exe";
    // Three bytes that are no program: if Pack-Smith left the older output as it was, the copy
    // started below could not run.
    programs::WriteBytes(second, {1, 2, 3});
    const auto result = programs::Run(packSmith, {u"--address", u"http://second.example/", u"--game", u"b.exe", u"--launcher",
                                                  install.launcher.u16string(), u"--output", second.u16string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Start always runs install.launcher, so the newly configured file has to take its place
    // first.
    programs::CopyOver(second, install.launcher);
    const auto [code, report] = install.Start();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(one(report, "address"), "http://second.example/");
    EXPECT_EQ(one(report, "gameExe"), "b.exe");
}
#endif

TEST(LauncherStartUp, StoredTimestampComesFromDataDatBesideTheGameProgram) {
    // The lowest byte comes first, so the exponent bytes 0x1C and 0x40 are at the end. Using two
    // different values, 7.0 and 9.0, shows which of two data.dat files was read.
    const std::vector<std::uint8_t> seven = {0, 0, 0, 0, 0, 0, 0x1C, 0x40};  // 7.0
    const std::vector<std::uint8_t> nine = {0, 0, 0, 0, 0, 0, 0x22, 0x40};   // 9.0
    // A short file fills the value from its first byte and leaves the rest zero: five bytes 1 to 5
    // give "0102030405000000". The bytes 00 00 F0 3F would make 1.0 if they were aligned to the
    // end, but are expected at the front. Of ten bytes only the first eight count. In the last row
    // the game program is under system and the only data.dat is beside the launcher; the result is
    // zero, so there is no falling back to that folder.
    const struct {
        const char16_t* gameExe;
        std::vector<std::pair<const char*, std::vector<std::uint8_t>>> files;
        std::string expected;
    } cases[] = {
        {u"game.exe", {}, "0000000000000000"},
        {u"game.exe", {{"data.dat", seven}}, "0000000000001c40"},
        {u"game.exe", {{"data.dat", {1, 2, 3, 4, 5}}}, "0102030405000000"},
        {u"game.exe", {{"data.dat", {0x00, 0x00, 0xF0, 0x3F}}}, "0000f03f00000000"},
        {u"game.exe", {{"data.dat", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, "0102030405060708"},
        {u"game.exe", {{"data.dat", {}}}, "0000000000000000"},
        {u"system\\game.exe", {{"system/data.dat", seven}, {"data.dat", nine}}, "0000000000001c40"},
        {u"game.exe", {{"system/data.dat", seven}, {"data.dat", nine}}, "0000000000002240"},
        {u"system\\game.exe", {{"data.dat", nine}}, "0000000000000000"},
    };
    for (const auto& c : cases) {
        Installation install;
        ASSERT_EQ(install.Configure({u"--address", u"http://updates.example/", u"--game", c.gameExe}).exitCode, 0);
        for (const auto& [name, bytes] : c.files) {
            // Creates "system" for the rows that need it. For a plain "data.dat" the parent is the
            // scratch folder, which already exists, and that is no error. The game program itself
            // is never created, since only the folder in its path matters here.
            fs::create_directories((install.folder / name).parent_path());
            programs::WriteBytes(install.folder / name, bytes);
        }
        const auto [code, report] = install.Start();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(one(report, "storedTimestamp"), c.expected) << "gameExe " << String(c.gameExe) << ", " << c.files.size() << " files";
    }
}

TEST(LauncherStartUp, RefusedSettingsShowOneMessageAndExitWithOne) {
    // A complete record, from which the second row drops the last byte. The other rows build
    // records of their own, each with one fault.
    const auto whole = record::Stored({u"", u"http://updates.example/", u"", u"0", u"0", u"game.exe"});
    const struct {
        const char* what;
        std::vector<std::uint8_t> stored;
        // Tells a missing resource from a stored one; only the first row goes without.
        bool present;
    } cases[] = {
        {"no resource", {}, false},
        {"record cut short", std::vector<std::uint8_t>(whole.begin(), whole.end() - 1), true},
        {"count past the end", record::Stored({u"", u"", u"", u"", u""}, {0x40, 0x00, u'a', 0}), true},
        {"a floor that is no number", record::Stored({u"", u"http://updates.example/", u"", u"0", u"0", u"game.exe", sampleKey(), u"12a"}), true},
        {"a stall limit out of bounds", record::Stored({u"", u"http://updates.example/", u"", u"0", u"0", u"game.exe", u"", u"", u"0"}), true},
    };
    for (const auto& c : cases) {
        Installation install;
        if (c.present) install.ConfigureRaw(c.stored);
        else install.Unconfigured();
        const auto [code, report] = install.Start();
        EXPECT_EQ(code, 1) << c.what;
        // The parts are caption, flags and text, as putMessages joins them; 16 is the Windows
        // error icon with a plain OK button. Comparing the whole list also requires that exactly
        // one message was shown, and the same one whatever was wrong with the record.
        EXPECT_EQ(Values(report, "message"), std::vector<std::string>{"Error|16|No settings. Please use Pack-Smith.exe"}) << c.what;
        EXPECT_TRUE(Values(report, "address").empty()) << c.what;
    }
}

#ifdef _WIN32
// A data.dat that cannot be read vouches for nothing: the launcher starts, and its run checks
// every file by its digest (and says so when it cannot write data.dat again).
TEST(LauncherStartUp, DataDatThatCannotBeOpenedIsTakenAsNone) {
    Installation install;
    ASSERT_EQ(install.Configure({u"--address", u"http://updates.example/", u"--game", u"game.exe"}).exitCode, 0);
    // Has to exist before the call below, because OPEN_EXISTING doesn't create a file. The bytes
    // are not zero on purpose: had the launcher read them, the report would show
    // "0102030405060708".
    programs::WriteBytes(install.folder / "data.dat", {1, 2, 3, 4, 5, 6, 7, 8});
    // Held open without sharing, as another program might.
    HANDLE held = CreateFileW((install.folder / "data.dat").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null. Without the handle the
    // file could be read normally and the test would be checking something else, so it stops here.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto [code, report] = install.Start();
    // Closed only after Start has returned, so the file stays locked for the launcher's whole run,
    // and before the scratch folder is removed, since Windows won't delete a file that is held
    // open without sharing.
    CloseHandle(held);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(one(report, "storedTimestamp"), "0000000000000000");
    EXPECT_TRUE(Values(report, "message").empty());
}
#endif
