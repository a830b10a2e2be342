// Whole runs over real HTTP against the local update server.
#include "EngineFixture.h"
#include "StagedFile.h"
#include "Exception.h"
#include "Forms.h"
#include "Publish.h"
#include "Resources.h"
#include "Settings.h"
#include "SettingsWriter.h"
#include "Shell.h"
#include "SampleData.h"
#include "UpdateServer.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace enginetest;

namespace {

// Each test places a set on the local server, runs a downloader thread against it, and then
// compares the game folder, the window's controls, the message boxes and the recorded taskbar
// states with what that run should leave. The game folder, the settings and the stored timestamp
// come from EngineTest, so several runs within one test build on each other unless the test resets
// them.
class Run : public EngineTest {
protected:
    // A unique set name per test.
    std::string setName(const std::string& suffix = "") const {
        // The name comes from the running test, so sets of different tests never overlap on the
        // server. A test that needs several sets adds a suffix: ".404" in
        // ListFailuresEndTheRunWithTheWindowUsable gives
        // "run.ListFailuresEndTheRunWithTheWindowUsable.404".
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("run.") + info->name() + suffix;
    }

    // The published files lie beside the game folder, never inside it, so a file found in the game
    // folder cannot be a source file that was there all along. A game folder named "g" has its
    // source in "g.source".
    std::filesystem::path source(const std::string& suffix = "") const {
        return game.parent_path() / (game.filename().string() + ".source" + suffix);
    }

    // The thread gets the address of the fixture's storedTimestamp, so a second call in the same
    // test starts from the value the first run left. That is how the tests below tell a first run
    // from a later one.
    void runOnce(const std::string& address, bool fullCheck = false) {
        TDownloaderThread thread(true, settings(String::FromUtf8(address), fullCheck), &taskbarInterface, &storedTimestamp);
        runToEnd(thread);
    }

    // The end of a run that reached its end-of-run steps.
    void expectEnded(const char16_t* status) {
        // Both bars are expected at 1 of 1, the mark of the end-of-run steps, whatever sizes the
        // run counted before. The check that the taskbar saw a state comes before back(), which is
        // undefined on an empty vector; being an ASSERT, it leaves only this helper and the
        // calling test goes on.
        EXPECT_EQ(lblStatus->Caption(), status);
        EXPECT_EQ(file_progress->Position(), 1);
        EXPECT_EQ(file_progress->Max(), 1);
        EXPECT_EQ(total_progress->Position(), 1);
        EXPECT_EQ(total_progress->Max(), 1);
        EXPECT_TRUE(StartBtn->Enabled());
        EXPECT_TRUE(FullCheckBtn->Enabled());
        EXPECT_FALSE(downloadStatus->Visible());
        EXPECT_FALSE(speedStatus->Visible());
        ASSERT_FALSE(taskbar.states.empty());
        EXPECT_EQ(taskbar.states.back(), TaskbarState::NoProgress);
    }

    // The entries go in as they are, without escaping, so a caller can also pass attributes that
    // the run must reject.
    std::string listWith(const std::string& entries) const {
        return "<?xml version=\"1.0\"?>\n<files>\n" + entries + "\n</files>\n";
    }

    // Any length other than 8 bytes gives -1, which keeps a truncated file apart from a stored
    // 0.0. The bytes are copied into a double because the string's buffer may not be read through
    // a double pointer.
    static double storedOnDisk(const std::filesystem::path& dataDat) {
        const std::string bytes = readFile(dataDat);
        if (bytes.size() != 8) return -1;
        double value;
        std::memcpy(&value, bytes.data(), 8);
        return value;
    }
};

} // namespace

TEST_F(Run, DownloadsWhatIsMissingAndRecordsTheNewestTimestamp) {
    writeFile(source() / "readme.txt", "hello");
    // A file in a subfolder makes the run create "system" itself, as nothing in this test does.
    writeFile(source() / "system" / "game.dat", std::string(100000, 'g'));
    // Built from UTF-16: a narrow literal would mean the ANSI code page on Windows.
    writeFile(source() / std::filesystem::path(u"Zażółć") / std::filesystem::path(u"تحديث.pak"), "non-ASCII path");
    updateserver::PublishOptions options;
    options.timestamp = 5.0;
    const std::string address = updateserver::PublishSet(setName(), source(), options);

    runOnce(address);
    expectEnded(u"Download complete, You may start the game");
    EXPECT_EQ(lblStatus->Tag, kTextDownloadComplete);
    EXPECT_EQ(readFile(game / "system" / "game.dat"), std::string(100000, 'g'));
    EXPECT_EQ(readFile(game / std::filesystem::path(u"Zażółć") / std::filesystem::path(u"تحديث.pak")), "non-ASCII path");
    EXPECT_EQ(storedTimestamp, 5.0);
    EXPECT_EQ(storedOnDisk(game / "data.dat"), 5.0);
    EXPECT_TRUE(messages.Messages().empty());
    // The taskbar followed the download and was cleared at the end.
    EXPECT_NE(std::find(taskbar.states.begin(), taskbar.states.end(), TaskbarState::Normal), taskbar.states.end());

    // The next run finds everything current and leaves data.dat alone.
    std::filesystem::remove(game / "data.dat");
    // Only the file on disk was removed; storedTimestamp still holds 5.0. The run therefore has
    // nothing newer to record, and a data.dat that reappeared would show that it writes without
    // need.
    runOnce(address);
    expectEnded(u"All files are up to date, You may start the game");
    EXPECT_EQ(lblStatus->Tag, kTextUpToDate);
    EXPECT_FALSE(std::filesystem::exists(game / "data.dat"));
}

// The launcher reads data.dat at its start where the run wrote it, whatever the game's path: a
// timestamp read from elsewhere would turn every start into a full check.
TEST_F(Run, TheLauncherReadsTheStoredTimestampWhereTheRunWroteIt) {
    writeFile(source() / "readme.txt", "hello");
    updateserver::PublishOptions options;
    options.timestamp = 7.0;
    const std::string address = updateserver::PublishSet(setName(), source(), options);
    // data.dat belongs in the folder part of gameExe, below the game folder. The last two rows are
    // the edges: "bin\\" has no file name and still means bin, while "C:game.exe" has a drive but
    // no folder and means the game folder itself.
    const struct {
        const char16_t* gameExe;
        std::filesystem::path dataDat;
    } cases[] = {
        {u"game.exe", "data.dat"},
        {u"system\\game.exe", std::filesystem::path("system") / "data.dat"},
        {u"bin\\x64\\game.exe", std::filesystem::path("bin") / "x64" / "data.dat"},
        {u"bin\\", std::filesystem::path("bin") / "data.dat"},
        {u"C:game.exe", "data.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.gameExe).ToUtf8());
        // Each case starts from an empty folder and a timestamp of 0.0. With the 7.0 of the case
        // before, the run would have nothing newer to record and would write no data.dat to look
        // for.
        for (const auto& entry : std::filesystem::directory_iterator(game)) std::filesystem::remove_all(entry.path());
        storedTimestamp = 0.0;
        DownloadSettings run = settings(String::FromUtf8(address));
        run.gameExe = c.gameExe;
        TDownloaderThread thread(true, run, &taskbarInterface, &storedTimestamp);
        runToEnd(thread);
        ASSERT_EQ(storedOnDisk(game / c.dataDat), 7.0);

        Settings configured;
        configured.address = String::FromUtf8(address);
        configured.gameExe = c.gameExe;
        // The settings are encoded and registered as the resource that LoadSettings reads, so the
        // timestamp takes the launcher's own way in. The path is thus worked out twice from the
        // same gameExe, once by the run and once by the loader, and both must agree.
        sys::RegisterRcData(SettingsResourceId, packsmith::EncodeSettings(configured));
        ASSERT_TRUE(LoadSettings());
        // The leading :: picks the global settings that LoadSettings fills; without it the name
        // would mean the fixture's settings function.
        EXPECT_EQ(::settings.storedTimestamp, 7.0);
    }
    // The registration is not tied to a scope, so it is taken back here, before another test could
    // load these settings.
    sys::UnregisterRcData(SettingsResourceId);
    EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(Run, StoredTimestampOnlyRises) {
    const struct {
        const char* name;
        std::vector<double> timestamps;
        double expected;
    } cases[] = {
        {"3.0 and 5.0 over 4.0", {3.0, 5.0}, 5.0},
        {"only 2.0 over 4.0", {2.0}, 4.0},
    };
    // Each case starts from a stored 4.0. With 3.0 and 5.0 listed the newest wins and 5.0 is
    // written; with only 2.0 listed the value stays 4.0 and no data.dat may appear. Files and
    // data.dat of the case before are removed first, or they would decide the result.
    for (const auto& c : cases) {
        std::filesystem::remove_all(game / "files");
        std::filesystem::remove(game / "data.dat");
        std::string entries;
        int n = 0;
        for (double timestamp : c.timestamps) {
            const std::string content = "content " + std::to_string(n);
            // The number rises only here, after the content was made from it, so "content 0"
            // belongs to f0.dat and "content 1" to f1.dat.
            const std::string name = "f" + std::to_string(n++) + ".dat";
            updateserver::PlaceFile(setName(), "files\\" + name + ".bz2", bzip2(content));
            entries += "<file path=\"files\\" + name + "\" hash=\"" + hexMd5(content) + "\" size=\"" +
                       std::to_string(bzip2(content).size()) + "\" timestamp=\"" + timestampHex(timestamp) + "\"/>\n";
        }
        updateserver::PlaceFile(setName(), "files.xml", listWith(entries));
        updateserver::PlaceFile(setName(), "download.php", std::string(publish::DownloadScript()));
        storedTimestamp = 4.0;
        runOnce(updateserver::SetUrl(setName()));
        EXPECT_EQ(storedTimestamp, c.expected) << c.name;
        // data.dat must exist exactly when the value rose. Comparing doubles for equality is sound
        // here, because the values are literals that are passed on and never calculated.
        EXPECT_EQ(std::filesystem::exists(game / "data.dat"), c.expected != 4.0) << c.name;
    }
}

TEST_F(Run, FullCheckVerifiesWhatTheTimestampWouldTrust) {
    writeFile(source() / "a.txt", "original a");
    writeFile(source() / "b.txt", "original b");
    updateserver::PublishOptions options;
    options.timestamp = 3.0;
    const std::string address = updateserver::PublishSet(setName(), source(), options);
    runOnce(address);
    ASSERT_EQ(storedTimestamp, 3.0);

    // The listed timestamp 3.0 is no newer than the stored 3.0, so a normal run does not look at
    // the content and leaves the damage. Only the second run, with fullCheck set, hashes the file
    // and fetches it again.
    writeFile(game / "a.txt", "damaged");
    runOnce(address);
    EXPECT_EQ(readFile(game / "a.txt"), "damaged") << "a normal run trusts the stored timestamp";
    expectEnded(u"All files are up to date, You may start the game");

    runOnce(address, true);
    EXPECT_EQ(readFile(game / "a.txt"), "original a") << "a full check hashes every file";
    expectEnded(u"Download complete, You may start the game");
}

TEST_F(Run, ListFailuresEndTheRunWithTheWindowUsable) {
    updateserver::PlaceFile(setName(".html"), "files.xml", "<html><body><h1>Not Found</h1><hr></body>");
    updateserver::PlaceFile(setName(".stamp"), "files.xml", listWith("<timestamp value=\"1\"/>"));
    updateserver::PlaceFile(setName(".empty"), "files.xml", listWith(""));
    // The error page goes through the same parser as a list. Its <hr> is never closed, so </body>
    // meets the wrong open tag, and the result is the same box as for the HTML page served without
    // an error status.
    updateserver::Fault notFound;
    notFound.status = 404;
    notFound.body = "<html><body><h1>404 Not Found</h1><hr></body></html>";
    updateserver::InjectFault(setName(".404"), "files.xml", notFound);
    // A null caption means that no box may appear. After an error in the XML the status is blank
    // while its tag still names the text for downloading the list; only the unreachable server
    // gives the text about files that could not be updated.
    const struct {
        const char* name;
        std::string address;
        const char16_t* status;
        int tag;
        const char16_t* text;
        const char16_t* caption;
    } cases[] = {
        {"unreachable server", "http://127.0.0.1:1/", u"Could not update files", kTextCouldNotUpdate, u"", u"Unable to download..."},
        {"html in place of the list", updateserver::SetUrl(setName(".html")), u"", kTextDownloadingList, u"Start-end tags mismatch", u"Error in XML file!"},
        {"error page with status 404", updateserver::SetUrl(setName(".404")), u"", kTextDownloadingList, u"Start-end tags mismatch", u"Error in XML file!"},
        {"timestamp element", updateserver::SetUrl(setName(".stamp")), u"", kTextDownloadingList, u"Invalid XML (contains <timestamp />)!", u"Error in XML file!"},
        {"empty list", updateserver::SetUrl(setName(".empty")), u"All files are up to date, You may start the game", kTextUpToDate, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        messages.Clear();
        // The recorded states are emptied for each case; otherwise the final NoProgress of the
        // previous run would satisfy expectEnded even if this run never cleared the taskbar.
        taskbar.states.clear();
        runOnce(c.address);
        SCOPED_TRACE(c.name);
        expectEnded(c.status);
        EXPECT_EQ(lblStatus->Tag, c.tag);
        const auto shown = messages.Messages();
        if (!c.caption) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        if (c.text) {
            EXPECT_EQ(shown[0].text, c.text);
        }
        EXPECT_EQ(shown[0].caption, c.caption);
        EXPECT_EQ(shown[0].flags, sys::IconError);
    }
    EXPECT_FALSE(std::filesystem::exists(game / "data.dat"));
}

TEST_F(Run, ErrorsInEntriesStopTheRunWhereItIs) {
    updateserver::PlaceFile(setName(".hash"), "files.xml", listWith("<file path=\"a\" hash=\"xyz\"/>"));
    updateserver::PlaceFile(setName(".stamp"), "files.xml",
                            listWith("<file path=\"a\" hash=\"0123456789abcdef0123456789abcdef\" timestamp=\"1.5\"/>"));
    // The timestamp is read as a hexadecimal number with "0x" put in front, so a listed "1.5"
    // turns up in the message as '0x1.5'. The dot is what makes it invalid.
    const struct {
        const char* name;
        std::string set;
        const char16_t* text;
    } cases[] = {
        {"invalid hash", setName(".hash"), u"Invalid hash: xyz"},
        {"timestamp that is no hexadecimal number", setName(".stamp"), u"'0x1.5' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        messages.Clear();
        runOnce(updateserver::SetUrl(c.set));
        SCOPED_TRACE(c.name);
        const auto shown = messages.Messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.text);
        EXPECT_EQ(shown[0].flags, sys::IconError);
        // No end of run: the buttons stay disabled and the bars as the list fetch left them.
        EXPECT_FALSE(StartBtn->Enabled());
        EXPECT_FALSE(FullCheckBtn->Enabled());
        EXPECT_NE(total_progress->Max(), 1);
    }
}

TEST_F(Run, SelfEntryThatCannotBeFetchedEndsTheRun) {
    // The set holds the list alone, with no stream for Launcher.exe. The ordinary entry after the
    // self entry is there to show that the failure stops the run before other files get their
    // turn.
    const std::string list = listWith("<self path=\"Launcher.exe\" hash=\"0123456789abcdef0123456789abcdef\" size=\"50\"/>\n"
                                      "<file path=\"a.txt\" hash=\"" + hexMd5("a") + "\" size=\"5\"/>");
    updateserver::PlaceFile(setName(), "files.xml", list);
    runOnce(updateserver::SetUrl(setName()));
    expectEnded(u"Could not update files");
    EXPECT_EQ(lblStatus->Tag, kTextCouldNotUpdate);
    EXPECT_FALSE(std::filesystem::exists(game / "update.bat"));
    EXPECT_FALSE(std::filesystem::exists(game / "a.txt")) << "nothing else is fetched";
    const auto shown = messages.Messages();
    // Only the last box is compared, so boxes that the failed attempt shows earlier are allowed.
    // The ASSERT must come first, since back() on an empty list is undefined.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text, u"Launcher.exe");
    EXPECT_EQ(shown.back().caption, u"Unable to download...");
}

TEST_F(Run, SelfEntryOfTheRunningExecutableDoesNotInterrupt) {
    // The listed hash is that of the test program itself. The entry must be compared with the
    // running executable and not with a file called Launcher.exe, which this test never creates.
    // No stream is placed either, so an attempt to fetch one would show as a failure.
    const std::string exe = readFile(std::filesystem::path(sys::ExePath().u16()));
    const std::string list = listWith("<self path=\"Launcher.exe\" hash=\"" + hexMd5(exe) + "\" size=\"50\"/>");
    updateserver::PlaceFile(setName(), "files.xml", list);
    runOnce(updateserver::SetUrl(setName()));
    expectEnded(u"All files are up to date, You may start the game");
    EXPECT_TRUE(messages.Messages().empty());
}

// Which files go into which request, by their listed sizes: large ones alone and first, then
// batches closed by the entry that brings the sum above the limit, or by the last entry.
TEST_F(Run, RequestsFollowTheListedSizes) {
    // In the first case 8,000,000 + 8,000,000 = 16,000,000 is still within the limit, and c.bin
    // brings the sum to 24,000,000 and closes the batch, so d.bin goes alone into the next one. In
    // the second, 9437184 bytes still travel in a batch while 9437185 do not, and big.bin is asked
    // for first although it is listed last.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> entries;
        std::vector<std::string> requests;
    } cases[] = {
        {"the entry that passes the batch limit closes the batch",
         {{"a.bin", 8000000}, {"b.bin", 8000000}, {"c.bin", 8000000}, {"d.bin", 1000}},
         {"GET files.xml", "POST download.php a.bin.bz2*b.bin.bz2*c.bin.bz2", "POST download.php d.bin.bz2"}},
        {"the single-file limit", {{"edge.bin", 9437184}, {"big.bin", 9437185}},
         {"GET files.xml", "GET big.bin.bz2", "POST download.php edge.bin.bz2"}},
        {"only large files", {{"huge.bin", 10000000}}, {"GET files.xml", "GET huge.bin.bz2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance of c from the start of the table is the row's index, which gives each row a
        // set and a request record of its own.
        const std::string set = setName("." + std::to_string(&c - cases));
        std::string entries;
        for (const auto& [name, size] : c.entries) {
            // Each file's content is just its own name, so the listed sizes are far from the real
            // ones. The requests can therefore only follow the list, and the runs still succeed
            // because the hashes match the content.
            updateserver::PlaceFile(set, name + ".bz2", bzip2(name));
            entries += "<file path=\"" + name + "\" hash=\"" + hexMd5(name) + "\" size=\"" + std::to_string(size) + "\"/>\n";
        }
        updateserver::PlaceFile(set, "download.php", std::string(publish::DownloadScript()));
        updateserver::PlaceFile(set, "files.xml", listWith(entries));
        updateserver::RecordRequests(set);
        runOnce(updateserver::SetUrl(set));
        expectEnded(u"Download complete, You may start the game");
        for (const auto& [name, size] : c.entries) EXPECT_EQ(readFile(game / name), name);
        EXPECT_EQ(updateserver::RecordedRequests(set), c.requests);
    }
}

// A listed copy that differs from the running updater is fetched, then update.bat is written and
// started (recorded, never run here) and the application asked to end; nothing else is fetched.
TEST_F(Run, SelfEntryThatDiffersReplacesTheUpdater) {
    const std::string exeName = std::filesystem::path(sys::ExePath().u16()).filename().string();
    const std::string newBuild = "the next build of the updater";
    const struct {
        const char* name;
        std::string path;
        bool replacesRunningFile;  // written beside it under a name of this run's, which the script moves over it
    } cases[] = {
        {"another name than the running file", "Launcher.exe", false},
        {"the running file's name: written beside it", exeName, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = setName("." + std::to_string(&c - cases));
        updateserver::PlaceFile(set, c.path + ".bz2", bzip2(newBuild));
        updateserver::PlaceFile(set, "a.txt.bz2", bzip2("a"));
        updateserver::PlaceFile(set, "files.xml",
                                listWith("<self path=\"" + c.path + "\" hash=\"" + hexMd5(newBuild) + "\" size=\"" +
                                         std::to_string(bzip2(newBuild).size()) + "\"/>\n<file path=\"a.txt\" hash=\"" +
                                         hexMd5("a") + "\" size=\"40\"/>"));
        // The recorder lives for one case, so the single call expected below is this run's and not
        // one left from the case before.
        sys::ShellRecorder shell;
        runOnce(updateserver::SetUrl(set));

        const String path = String::FromUtf8(c.path);
        // NextCopyName is asked after the run and must give the very name the run wrote to. If its
        // result changed between two calls in this state, the test would look for the copy in the
        // wrong place and build a different script. An empty name stands for a download that went
        // straight to its listed path.
        const String newCopy = c.replacesRunningFile ? StagedFile::NextCopyName(path) : String();
        const String written = c.replacesRunningFile ? newCopy : path;
        EXPECT_EQ(readFile(game / written.u16()), newBuild);
        // No other run could write there: the name holds this process's id.
        if (c.replacesRunningFile) {
            EXPECT_TRUE(newCopy.StartsWith((path + u"." + IntToStr(sys::ProcessId()) + u"-").view())) << newCopy.ToUtf8();
        }
        EXPECT_FALSE(std::filesystem::exists(game / (c.path + ".new")));
        // The expected script is saved through the same function under another name, so the
        // comparison covers the bytes on disk and not just the text. It has to be built with this
        // process's id, since the run took place in this process.
        saveScript(selfUpdateScript(sys::ProcessId(), String::FromUtf8(exeName), path, newCopy), u"expected.bat");
        EXPECT_EQ(readFile(game / "update.bat"), readFile(game / "expected.bat"));
        const auto started = shell.Calls();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].kind, sys::RecordedShellCall::StartHidden);
        EXPECT_EQ(started[0].target, u"\"" + sys::AppFolder() + u"update.bat\"");
        EXPECT_EQ(started[0].folder, sys::AppFolder());
        EXPECT_TRUE(Application->Terminated());
        EXPECT_TRUE(messages.Messages().empty());
        // The run stopped there: no other file, no end of run.
        EXPECT_FALSE(std::filesystem::exists(game / "a.txt"));
        // The tag is the negated text number here, because the caption is that text followed by a
        // file name; plain statuses carry the positive number.
        EXPECT_EQ(lblStatus->Tag, -kTextDownloading);
        EXPECT_EQ(lblStatus->Caption(), String(u"Downloading ") + String::FromUtf8(c.path));
        EXPECT_FALSE(StartBtn->Enabled());
        // The copy and the script go before the next case, so that its checks cannot be met by
        // files of this one.
        std::filesystem::remove(game / written.u16());
        std::filesystem::remove(game / "update.bat");
    }
}

// A copy that is not the listed one, or that would land outside the folder, is never started.
TEST_F(Run, SelfEntryThatCannotBeTrustedIsNeverStarted) {
    const std::string listed = "the listed build", served = "another build";
    // The text begins with the quote that closes the path attribute, so it can be appended to any
    // path. The hash is that of the listed build in both sets, and only the first set serves
    // something else.
    const std::string entry = "\" hash=\"" + hexMd5(listed) + "\" size=\"40\"/>";
    // The wrong digest: the server's stream is another file than the list describes.
    updateserver::PlaceFile(setName(".digest"), "Launcher.exe.bz2", bzip2(served));
    updateserver::PlaceFile(setName(".digest"), "files.xml", listWith("<self path=\"Launcher.exe" + entry));
    // A path that leaves the folder; the address resolves to a stream that exists.
    updateserver::PlaceFile(setName(".outside"), "Launcher.exe.bz2", bzip2(listed));
    // The list lies in inner/, so "..\\Launcher.exe" leads back to the set's root, where a stream
    // with the right content waits. Neither a missing file nor a wrong digest can end this run;
    // only the path can.
    updateserver::PlaceFile(setName(".outside"), "inner/files.xml", listWith("<self path=\"..\\Launcher.exe" + entry));
    // Opening the target outside the folder fails like a denied file, then the download fails.
    const String inUse = texts[kTextFileInUse];
    const struct {
        const char* name;
        std::string address;
        std::vector<std::pair<String, String>> boxes;  // text, caption
    } cases[] = {
        {"wrong digest", updateserver::SetUrl(setName(".digest")), {{u"Hashes mismatch!", u"Launcher.exe"}}},
        {"outside the folder", updateserver::SetUrl(setName(".outside")) + "inner/",
         {{inUse, IntToStr(sys::ErrorAccessDenied)}, {u"..\\Launcher.exe", u"Unable to download..."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.Clear();
        sys::ShellRecorder shell;
        runOnce(c.address);
        expectEnded(u"Could not update files");
        EXPECT_EQ(lblStatus->Tag, kTextCouldNotUpdate);
        EXPECT_TRUE(shell.Calls().empty());
        EXPECT_FALSE(std::filesystem::exists(game / "update.bat"));
        EXPECT_FALSE(std::filesystem::exists(game.parent_path() / "Launcher.exe"));
        std::vector<std::pair<String, String>> shown;
        for (const auto& box : messages.Messages()) shown.emplace_back(box.text, box.caption);
        // The whole sequence is compared, so an extra box or a different order fails too. The path
        // outside the folder gives two boxes, the denied access first and the failed download
        // second.
        EXPECT_EQ(shown, c.boxes);
    }
}

TEST_F(Run, AWrongDigestFailsTheUpdateAndKeepsDataDat) {
    // The stream is valid bzip2 and unpacks without error, so the digest is the only thing that
    // can reject it.
    updateserver::PlaceFile(setName(), "a.txt.bz2", bzip2("served content"));
    updateserver::PlaceFile(setName(), "download.php", std::string(publish::DownloadScript()));
    updateserver::PlaceFile(setName(), "files.xml",
                            listWith("<file path=\"a.txt\" hash=\"" + hexMd5("listed content") + "\" size=\"40\" timestamp=\"" +
                                     timestampHex(9.0) + "\"/>"));
    runOnce(updateserver::SetUrl(setName()));
    expectEnded(u"Could not update files");
    EXPECT_FALSE(std::filesystem::exists(game / "data.dat"));
    // The listed 9.0 must not be taken over. Once stored, it would make later normal runs trust
    // a.txt and never try it again.
    EXPECT_EQ(storedTimestamp, 0.0);
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Hashes mismatch!");
    EXPECT_EQ(shown[0].caption, u"a.txt");
}

// Wine does not hand a death test child's error output back to the test, so these run natively;
// the headless runner's end-to-end test checks the same exits under Wine.
#ifndef _WIN32
TEST_F(Run, AFailedDownloadEndsTheProcessWithCodeZero) {
    // In this style the child process starts the test program anew and runs this test from its
    // beginning up to the EXPECT_EXIT, instead of carrying on from a fork of a process that may
    // have threads. Everything before the statement therefore runs again in the child and must
    // bear repeating.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three small files, the second missing on the server: retried once, then reported.
    writeFile(source() / "a.txt", "first");
    writeFile(source() / "b.txt", "second");
    writeFile(source() / "c.txt", "third");
    const std::string batch = updateserver::PublishSet(setName(".batch"), source());
    // The list still names b.txt, but its stream is gone, so exactly one of the three files cannot
    // be had.
    updateserver::RemoveFile(setName(".batch"), "b.txt.bz2");
    // The pack goes too, so that the batch is asked for.
    std::filesystem::remove_all(updateserver::SetFolder(setName(".batch")) / "objects");
    // A large file answered by an error page: no retry.
    updateserver::PlaceFile(setName(".large"), "files.xml",
                            listWith("<file path=\"big.bin\" hash=\"" + hexMd5("x") + "\" size=\"9437185\"/>"));
    // The listed 9437185 bytes are one more than a batch takes, so big.bin.bz2 is asked for by
    // itself and meets this fault.
    updateserver::InjectFault(setName(".large"), "big.bin.bz2", updateserver::ErrorPage(500));

    // Boxes are sent to the console, where EXPECT_EXIT can match them against its pattern. The run
    // has to end the process itself: if it returned, the child would not exit as expected and the
    // test would fail.
    const auto run = [this](const std::string& address) {
        sys::SetConsoleMessageBoxes(true);
        runOnce(address);
    };
    EXPECT_EXIT(run(batch), testing::ExitedWithCode(0), "\\[Unable to download\\.\\.\\.\\] b\\.txt\nPath is case-sensitive - try to correct it\\.");
    EXPECT_EXIT(run(updateserver::SetUrl(setName(".large"))), testing::ExitedWithCode(0), "\\[Unable to download\\.\\.\\.\\] big\\.bin");
}

TEST_F(Run, AddressWithoutTheFinalSlashEndsWithCodeOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty address is the edge case: it has no last character to look at and must be turned
    // down like one without the slash.
    for (const char16_t* address : {u"http://127.0.0.1:1/files", u""}) {
        // The child only constructs the thread and never runs it, so the exit has to come from the
        // constructor, before any request is made.
        EXPECT_EXIT(
            {
                sys::SetConsoleMessageBoxes(true);
                TDownloaderThread thread(true, settings(address), &taskbarInterface, &storedTimestamp);
            },
            testing::ExitedWithCode(1), "\\[Error\\] Address is not ending with \"/\"! \\(Did you use Pack-Smith\\?\\)");
    }
}

#endif

TEST_F(Run, TaskbarFollowsTheTotalWithTheMaximumItHadBefore) {
    // The thread is never run, so nothing contacts this address. The test sets the fields and
    // applies them by hand to see each step alone.
    TDownloaderThread thread(true, settings(u"http://127.0.0.1:1/"), &taskbarInterface, &storedTimestamp);
    thread.fields.SetTotalMax(100);
    thread.applyFields();
    // Position 50 and maximum 200 arrive together, yet the taskbar is given 50 of 100; the new
    // maximum counts from the next position on, 60 of 200. The first step, which set only a
    // maximum, sends no value, hence two pairs from three steps.
    thread.fields.SetTotalPos(50).SetTotalMax(200);
    thread.applyFields();
    thread.fields.SetTotalPos(60);
    thread.applyFields();
    EXPECT_EQ(taskbar.values, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 100}, {60, 200}}));
    EXPECT_EQ(total_progress->Max(), 200);
}

TEST_F(Run, ContentLengthSetsBothBarsOnlyWhenItIsOne) {
    TDownloaderThread thread(true, settings(u"http://127.0.0.1:1/"), &taskbarInterface, &storedTimestamp);
    // The rows build on each other, as one thread reads them all. 1234 is taken; the lower-case
    // name, the text without a number and the negative length each leave the bars as they were; 77
    // is taken even without a line end.
    const struct {
        std::string line;
        std::int64_t max;
    } cases[] = {
        {"Content-Length: 1234\r\n", 1234},
        {"content-length: 99\r\n", 1234},
        {"X-Note: Content-Length: soon\r\n", 1234},
        {"Content-Length: 77", 77},
        {"Content-Length: -5\r\n", 77},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        // libcurl takes any return value other than the number of bytes it passed as a failure and
        // aborts the transfer, so lines that are ignored must return their full length too.
        EXPECT_EQ(headerCallback(line.data(), 1, line.size(), &thread), line.size());
        EXPECT_EQ(total_progress->Max(), c.max) << c.line;
        EXPECT_EQ(file_progress->Max(), c.max) << c.line;
    }
}

// An error inside a callback must not unwind through libcurl's C code: the callback keeps it and
// stops the transfer, and the request raises it once libcurl has returned.
TEST_F(Run, AnErrorInACallbackIsRaisedAfterTheRequest) {
    // Even a list without entries has a body, so the write callback is sure to be called and can
    // throw.
    updateserver::PlaceFile(setName(), "files.xml", listWith(""));
    TDownloaderThread thread(true, settings(u"http://127.0.0.1:1/"), &taskbarInterface, &storedTimestamp);
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    const std::string url = updateserver::SetUrl(setName()) + "files.xml";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &thread);
    // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments, which do no such conversion. The WRITEDATA set above arrives here as
    // user, through which guardCallback reaches the thread that keeps the error.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t, void* user) -> std::size_t {
        return guardCallback(user, []() -> std::size_t { throw Exception(u"raised in a callback"); });
    });
    String raised;
    try {
        thread.perform(handle);
    } catch (const Exception& error) {
        raised = error.Message;
    }
    EXPECT_EQ(raised, u"raised in a callback");
    // The kept error must be cleared once it is raised, or the thread's next request would raise
    // it again although nothing went wrong there.
    EXPECT_FALSE(thread.callbackError) << "the error belongs to that request only";
    curl_easy_cleanup(handle);
}

// What a killed or failed run leaves is taken as none or removed by the next run: a data.dat cut
// to nothing, the copies of the updater that earlier runs downloaded for a script that never ran,
// and what attempts left beside a large file that needs nothing now.
TEST_F(Run, TheNextRunRecoversWhatAKilledOneLeft) {
    writeFile(source() / "readme.txt", "hello");
    // Random bytes do not compress, so the stream stays near 10485760 bytes, above the 9437184
    // that still fit a batch. Only a file of that size leaves the staging and resume files listed
    // below.
    writeFile(source() / "paks" / "big.pak", randomBytes(10 * 1048576, 11));  // a stream above the large-file size
    updateserver::PublishOptions options;
    options.timestamp = 9.0;
    const std::string address = updateserver::PublishSet(setName(), source(), options);
    runOnce(address);
    ASSERT_EQ(storedOnDisk(game / "data.dat"), 9.0);

    const std::string exe = std::filesystem::path(sys::ExePath().u16()).filename().string();
    // A copy of the updater is known by the running file's name, two numbers joined by a dash, and
    // ".new". "4242.new" lacks the dash and second number, and other.exe is another program, so
    // both must stay.
    const struct {
        const char* name;
        std::filesystem::path leftover;
        bool removed;
    } cases[] = {
        {"a copy of an earlier run", exe + ".4242-123456789.new", true},
        {"another", exe + ".7-1.new", true},
        {"a name only like one", exe + ".4242.new", false},
        {"another program's", "other.exe.4242-123456789.new", false},
        {"a large file's staging file", std::filesystem::path("paks") / "big.pak.new", true},
        {"a large file's resume file", std::filesystem::path("paks") / "big.pak.new.new", true},
    };
    for (const auto& c : cases) writeFile(game / c.leftover, "left over");
    writeFile(game / "data.dat", "");  // a launcher killed while it wrote data.dat in place
    // The value is read again from the emptied file, as a fresh start would do. With 0.0 instead
    // of 9.0 the run cannot trust the files by timestamp, so it checks them, finds them right and
    // has a reason to write data.dat again.
    storedTimestamp = readStoredTimestamp(String((game / "data.dat").u16string()));
    ASSERT_EQ(storedTimestamp, 0.0) << "an empty data.dat vouches for nothing";

    messages.Clear();
    runOnce(address);
    expectEnded(u"All files are up to date, You may start the game");
    EXPECT_EQ(storedOnDisk(game / "data.dat"), 9.0) << "written again, with nothing fetched";
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(game / c.leftover), !c.removed) << c.name;
    EXPECT_TRUE(messages.Messages().empty());
}

#ifdef _WIN32
// A file another program holds without sharing, as a running game holds its own: the player sees
// the "file in use" box with its code once, the held file stays as it was and the rest is old or
// new, nothing is left beside; once it is let go the next run brings the release.
TEST_F(Run, AFileHeldByAnotherProgramIsToldAndTheNextRunRepairs) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) writeFile(source() / "data" / name, std::string("old ") + name);
    updateserver::PublishOptions options;
    options.timestamp = 1.0;
    const std::string address = updateserver::PublishSet(setName(), source(), options);
    runOnce(address);
    // The second release replaces all three files and has timestamp 2.0, newer than the stored
    // 1.0, so each of them needs an update when the held file gets in the way.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) writeFile(source() / "data" / name, std::string("new ") + name);
    options.timestamp = 2.0;
    options.keepExisting = true;
    updateserver::PublishSet(setName(), source(), options);

    const std::filesystem::path heldPath = game / "data" / "b.txt";
    // A share mode of 0 makes every other attempt to open the file fail with
    // ERROR_SHARING_VIOLATION until the handle is closed, the code expected as the box's caption.
    HANDLE held = ::CreateFileW(heldPath.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    messages.Clear();
    DownloadSettings run = settings(String::FromUtf8(address));
    // A failed download would otherwise end the process, and the test program with it. The thread
    // is built here and not by runOnce so that this can be turned off and its outcome read.
    run.endProcessAfterFailedDownload = false;
    TDownloaderThread thread(true, run, &taskbarInterface, &storedTimestamp);
    runToEnd(thread);
    ::CloseHandle(held);
    EXPECT_EQ(thread.outcome, RunOutcome::Failed);
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, texts[kTextFileInUse]);
    EXPECT_EQ(shown[0].caption, IntToStr(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(readFile(heldPath), "old b.txt");
    for (const char* name : {"a.txt", "c.txt"}) {
        const std::string content = readFile(game / "data" / name);
        // Whether a.txt and c.txt were replaced before the run gave up is left open. What is ruled
        // out is anything in between, such as a partly written file.
        EXPECT_TRUE(content == std::string("old ") + name || content == std::string("new ") + name) << name << ": " << content;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game))
        EXPECT_NE(entry.path().extension(), ".new") << entry.path();
    // If 2.0 were stored now, the next normal run would trust the old b.txt. Staying at 1.0 is
    // what makes that run look at the files again and finish the update.
    EXPECT_EQ(storedOnDisk(game / "data.dat"), 1.0) << "data.dat does not vouch for the release";

    messages.Clear();
    runOnce(address);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(readFile(game / "data" / name), std::string("new ") + name);
    EXPECT_EQ(storedOnDisk(game / "data.dat"), 2.0);
    EXPECT_TRUE(messages.Messages().empty());
}
#endif
