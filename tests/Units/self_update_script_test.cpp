#include "DownloaderThread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string scriptBytes(unsigned pid, const String& exe, const String& path, bool replacesRunningFile) {
    const auto file = std::filesystem::temp_directory_path() / ("update_script_test." + std::to_string(sys::ProcessId()) + ".bat");
    saveScript(selfUpdateScript(pid, exe, path, replacesRunningFile), String(file.u16string()));
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(file);
    return bytes;
}

// The script around its two varying parts: how the new copy takes the old one's place, and what
// is started afterwards.
std::string script(const std::string& replace, const std::string& started) {
    return "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nset tries=0\r\n:replace\r\nping 127.0.0.1 -n 2 > nul\r\n" + replace +
           "set /a tries+=1\r\nif %tries% lss 60 goto replace\r\ngoto end\r\n:start\r\nstart \"\" " + started +
           "\r\n:end\r\ndel update.bat\r\n";
}

} // namespace

TEST(SelfUpdateScript, ExactBytes) {
    const struct {
        const char* name;
        const char16_t* exe;
        const char16_t* path;
        bool replacesRunningFile;
        std::string bytes;
    } cases[] = {
        {"same name: the .new copy is moved over the running file", u"Launcher.exe", u"Launcher.exe", true,
         script("move /y \"Launcher.exe.new\" \"Launcher.exe\" > nul\r\nif not exist \"Launcher.exe.new\" goto start\r\n",
                "\"Launcher.exe\"")},
        {"another name: the running file is deleted", u"MyLauncher.exe", u"Launcher.exe", false,
         script("del \"MyLauncher.exe\"\r\nif not exist \"MyLauncher.exe\" goto start\r\n", "\"Launcher.exe\"")},
        {"percent signs doubled in names", u"100%Launcher.exe", u"100%Launcher.exe", true,
         script("move /y \"100%%Launcher.exe.new\" \"100%%Launcher.exe\" > nul\r\nif not exist \"100%%Launcher.exe.new\" goto start\r\n",
                "\"100%%Launcher.exe\"")},
        {"a path with a folder, in UTF-8 without a mark", u"Launcher.exe", u"narzędzia\\Launcher.exe", false,
         script("del \"Launcher.exe\"\r\nif not exist \"Launcher.exe\" goto start\r\n", "\"narz\xC4\x99" "dzia\\Launcher.exe\"")},
    };
    for (const auto& c : cases) EXPECT_EQ(scriptBytes(4242, c.exe, c.path, c.replacesRunningFile), c.bytes) << c.name;
}
