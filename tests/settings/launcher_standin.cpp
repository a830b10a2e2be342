// A stand-in for Launcher.exe in tests: it starts the way the launcher does, by reading its own
// settings with the launcher's reader (and, when asked, its own image pack), and reports what it
// found as "key=value" lines into a file, since its exit code alone tells little.
//
//   launcher_standin REPORT [--resource ID FILE]... settings
//   launcher_standin REPORT [--resource ID FILE]... pack ID...
//
// --resource registers a file as an RCDATA resource (headless build only; on Windows the tests
// write real resources into a copy of this program).
#include "CommandLine.h"
#include "Exception.h"
#include "Pngpack.h"
#include "Resources.h"
#include "Settings.h"
#include "System.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::ofstream report;

// Flushed line by line: the process may end without running a destructor.
void put(const std::string& key, const std::string& value) {
    report << key << '=' << value << '\n' << std::flush;
}

void putMessages(const sys::MessageBoxRecorder& recorder) {
    for (const auto& message : recorder.Messages())
        put("message", message.caption.ToUtf8() + "|" + std::to_string(message.flags) + "|" + message.text.ToUtf8());
}

std::string hex(const void* bytes, std::size_t size) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(bytes)[i]);
        text += digits;
    }
    return text;
}

int reportSettings(const sys::MessageBoxRecorder& recorder) {
    // As at start-up: no settings, no launcher.
    if (!LoadSettings()) {
        putMessages(recorder);
        put("exit", "1");
        sys::ExitProcess(1);
    }
    putMessages(recorder);
    put("reserved", settings.reserved.ToUtf8());
    put("address", settings.address.ToUtf8());
    put("shortcutName", settings.shortcutName.ToUtf8());
    put("gameExe", settings.gameExe.ToUtf8());
    put("skipShortcut", settings.skipShortcut ? "1" : "0");
    put("reservedFlag", settings.reservedFlag ? "1" : "0");
    put("publicKey", settings.publicKey.ToUtf8());
    put("minSerial", settings.minSerial ? std::to_string(*settings.minSerial) : "none");
    put("stallLimit", settings.stallLimit ? std::to_string(settings.stallLimit->Seconds()) : "none");
    put("storedTimestamp", hex(&settings.storedTimestamp, sizeof settings.storedTimestamp));
    return 0;
}

int reportPack(const std::vector<String>& ids) {
    put("loading", "1");
    TPngPack pack(1);
    put("records", std::to_string(pack.Entries().size()));
    for (const String& id : ids) {
        try {
            TPngImage image;
            pack.GetImage(static_cast<std::int32_t>(StrToInt64(id)), image);
            put("image", id.ToUtf8() + ":" + std::to_string(image.Width()) + "x" + std::to_string(image.Height()));
        } catch (const Exception& error) {
            put("image", id.ToUtf8() + ":" + error.Message.ToUtf8());
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<String> args = sys::CommandLineArguments(argc, argv);
    if (args.size() < 2) return 2;
    report.open(std::filesystem::path(args[0].u16()), std::ios::binary | std::ios::trunc);
    if (!report) return 2;
    sys::MessageBoxRecorder recorder;

    std::size_t i = 1;
    while (i + 2 < args.size() && args[i] == String(u"--resource")) {
#ifndef _WIN32
        std::ifstream in(std::filesystem::path(args[i + 2].u16()), std::ios::binary);
        sys::RegisterRcData(static_cast<std::uint16_t>(StrToInt64(args[i + 1])),
                            std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
#endif
        i += 3;
    }
    if (i >= args.size()) return 2;
    if (args[i] == String(u"settings")) return reportSettings(recorder);
    if (args[i] == String(u"pack")) return reportPack(std::vector<String>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
    return 2;
}
