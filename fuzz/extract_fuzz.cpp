// libFuzzer target: the extraction callback fed any body, cut into blocks by the first bytes of the
// input, for a list of two entries. It must write, refuse or stop, in constant memory, and never
// write outside its folder.
#include "ALProgressBar.h"
#include "Controls.h"
#include "DownloaderThread.h"
#include "ImgBtn.h"
#include "InterfaceTexts.h"
#include "System.h"

#include <filesystem>

namespace {

struct Window {
    Window() {
        interface_texts::Load(texts, 0);
        settings.address = u"http://127.0.0.1:1/";
        settings.gameExe = u"game.exe";
        settings.lblStatus = new TLabel(&owner);
        settings.downloadStatus = new TLabel(&owner);
        settings.speedStatus = new TLabel(&owner);
        settings.file_progress = new TALProgressBar(&owner);
        settings.total_progress = new TALProgressBar(&owner);
        settings.StartBtn = new TImgBtn(&owner);
        settings.FullCheckBtn = new TImgBtn(&owner);
        settings.texts = &texts;
        const auto folder = std::filesystem::temp_directory_path() / ("extract_fuzz." + std::to_string(sys::ProcessId()));
        std::filesystem::create_directories(folder / "dir");
        std::filesystem::current_path(folder);
        sys::SetAppFolder(String(folder.u16string()));
    }
    TComponent owner{nullptr};
    TStringList texts;
    DownloadSettings settings;
    TTaskbarProgress* taskbar = nullptr;
    double stored = 0.0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Window window;
    sys::MessageBoxRecorder recorder;
    if (size < 2) return 0;
    const std::size_t blockSize = 1 + (data[0] | data[1] << 8) % 4096;
    data += 2;
    size -= 2;

    // One thread object for every input: its construction starts libcurl, which is slow.
    static TDownloaderThread thread(true, window.settings, &window.taskbar, &window.stored);
    thread.received = 0;
    thread.digestMismatch = false;
    TransferList list{File(false, false, u"a.dat", "0123456789abcdef0123456789abcdef", 100, 0),
                      File(false, false, u"dir\\b.dat", "0123456789abcdef0123456789abcdef", 100, 0), File()};
    thread.current = list.begin();
    thread.hasCurrent = true;
    thread.total = 200;
    std::vector<char> block;
    for (std::size_t at = 0; at < size; at += blockSize) {
        const std::size_t n = std::min(blockSize, size - at);
        block.assign(data + at, data + at + n);
        if (extractCallback(block.data(), 1, n, &thread) != n) break;
    }
    abandonEntry(&thread);
    return 0;
}
