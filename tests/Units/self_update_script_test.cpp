#include "DownloaderThread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string scriptBytes(unsigned pid, const String& exe, const String& path, bool hasNewFile) {
    const auto file = std::filesystem::temp_directory_path() / ("update_script_test." + std::to_string(sys::ProcessId()) + ".bat");
    saveScript(selfUpdateScript(pid, exe, path, hasNewFile), String(file.u16string()));
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(SelfUpdateScript, ExactBytes) {
    const struct {
        const char* name;
        const char16_t* exe;
        const char16_t* path;
        bool hasNewFile;
        std::string bytes;
    } cases[] = {
        {"same name", u"Launcher.exe", u"Launcher.exe", true,
         "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nping 127.0.0.1 -n 3 > nul\r\ndel \"Launcher.exe\"\r\n"
         "ren \"Launcher.exe.new\" \"Launcher.exe\"\r\nstart \"\" \"Launcher.exe\"\r\ndel update.bat\r\n"},
        {"another name", u"MyLauncher.exe", u"Launcher.exe", false,
         "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nping 127.0.0.1 -n 3 > nul\r\ndel \"MyLauncher.exe\"\r\n"
         "start \"\" \"Launcher.exe\"\r\ndel update.bat\r\n"},
        {"a stale .new beside another name", u"MyLauncher.exe", u"Launcher.exe", true,
         "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nping 127.0.0.1 -n 3 > nul\r\ndel \"MyLauncher.exe\"\r\n"
         "ren \"Launcher.exe.new\" \"Launcher.exe\"\r\nstart \"\" \"Launcher.exe\"\r\ndel update.bat\r\n"},
        {"percent signs doubled", u"100%Launcher.exe", u"100%Launcher.exe", true,
         "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nping 127.0.0.1 -n 3 > nul\r\ndel \"100%%Launcher.exe\"\r\n"
         "ren \"100%%Launcher.exe.new\" \"100%%Launcher.exe\"\r\nstart \"\" \"100%%Launcher.exe\"\r\ndel update.bat\r\n"},
        {"a path with a folder, in UTF-8 without a mark", u"Launcher.exe", u"narzędzia\\Launcher.exe", false,
         "@echo off\r\nchcp 65001\r\ntaskkill /PID 4242\r\nping 127.0.0.1 -n 3 > nul\r\ndel \"Launcher.exe\"\r\n"
         "start \"\" \"narz\xC4\x99" "dzia\\Launcher.exe\"\r\ndel update.bat\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(scriptBytes(4242, c.exe, c.path, c.hasNewFile), c.bytes) << c.name;
}
