/*
 * Compares the batch script with which a running launcher replaces itself against the expected
 * text, byte for byte. The generated script is saved to a temporary file and read back in binary,
 * so encoding and line ends are judged as they land on disk. The expected text comes from one
 * template holding the retry loop, into which each table row puts its replacing, starting and
 * giving-up commands.
 */
#include "DownloaderThread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string scriptBytes(unsigned pid, const String& exe, const String& path, const String& newCopy) {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("update_script_test." + std::to_string(sys::ProcessId()) + ".bat");
    saveScript(selfUpdateScript(pid, exe, path, newCopy), String(file.u16string()));
    std::string bytes;
    {
        // The inner scope closes the stream before the removal below, since Windows does not
        // delete a file that is still open this way.
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(file);
    return bytes;
}

// The script around its two varying parts: how the new copy takes the old one's place, and what
// is started afterwards.
// A copy that could not be moved in time is removed (`givenUp`).
std::string script(const std::string& replace, const std::string& started, const std::string& givenUp = "") {
    // The counter starts at 0 and jumps back while it is below 60, so the replacement is tried at
    // most 60 times. After that the script falls through to `givenUp` and jumps past the start.
    return "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nset tries=0\r\n:replace\r\nping 127.0.0.1 -n 2 > nul\r\n" + replace +
           "set /a tries+=1\r\nif %tries% lss 60 goto replace\r\n" + givenUp + "goto end\r\n:start\r\nstart \"\" " + started +
           "\r\n:end\r\ndel update.bat\r\n";
}

} // namespace

TEST(SelfUpdateScript, ExactBytes) {
    const struct {
        const char* name;
        const char16_t* exe;
        const char16_t* path;
        const char16_t* newCopy;
        std::string bytes;
    } cases[] = {
        {"same name: the run's copy is moved over the running file", u"Launcher.exe", u"Launcher.exe", u"Launcher.exe.7-9.new",
         script("move /y \"Launcher.exe.7-9.new\" \"Launcher.exe\" > nul\r\nif not exist \"Launcher.exe.7-9.new\" goto start\r\n",
                "\"Launcher.exe\"", "del \"Launcher.exe.7-9.new\"\r\n")},
        {"another name: the running file is deleted", u"MyLauncher.exe", u"Launcher.exe", u"",
         script("del \"MyLauncher.exe\"\r\nif not exist \"MyLauncher.exe\" goto start\r\n", "\"Launcher.exe\"")},
        {"percent signs doubled in names", u"100%Launcher.exe", u"100%Launcher.exe", u"100%Launcher.exe.7-9.new",
         script("move /y \"100%%Launcher.exe.7-9.new\" \"100%%Launcher.exe\" > nul\r\nif not exist \"100%%Launcher.exe.7-9.new\" goto start\r\n",
                "\"100%%Launcher.exe\"", "del \"100%%Launcher.exe.7-9.new\"\r\n")},
        {"a path with a folder, in UTF-8 without a mark", u"Launcher.exe", u"narzędzia\\Launcher.exe", u"",
         script("del \"Launcher.exe\"\r\nif not exist \"Launcher.exe\" goto start\r\n", "\"narz\xC4\x99" "dzia\\Launcher.exe\"")},
    };
    // A doubled percent sign in a batch file stands for a single one. The last row's literal is
    // split after \x99 because the d that follows would otherwise be read as part of the hex
    // escape.
    for (const auto& c : cases) EXPECT_EQ(scriptBytes(4242, c.exe, c.path, c.newCopy), c.bytes) << c.name;
}
