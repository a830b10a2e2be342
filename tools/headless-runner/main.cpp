// The update engine without a window: the launcher's run, texts and exit codes in a console.
// Operators check their update server with it; benchmarks and tests drive it.
//
//   headless-runner --address URL --game-exe PATH [--full-check] [--public-key KEY]... [--ca-file FILE]
//
// It updates the current folder. On a terminal it draws the status, both bars and the amount and
// speed lines in place; otherwise it prints plain lines as they change.
#include "ALProgressBar.h"
#include "Forms.h"
#include "Controls.h"
#include "DownloaderThread.h"
#include "ImgBtn.h"
#include "InterfaceTexts.h"
#include "ListSignature.h"
#include "System.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

struct Options {
    String address;
    String gameExe;
    bool fullCheck = false;
    String publicKey;
    std::string caCertificates;  // PEM text of --ca-file
};

[[noreturn]] void usage(const char* problem) {
    if (problem) std::fprintf(stderr, "headless-runner: %s\n", problem);
    std::fprintf(stderr, "usage: headless-runner --address URL --game-exe PATH [--full-check] [--public-key KEY]... [--ca-file FILE]\n"
                         "Updates the current folder from the update address, as the launcher does.\n"
                         "With the publisher's key (as publish --new-key prints it) the list must be signed.\n"
                         "With --ca-file, HTTPS servers are trusted when the certificate authorities in FILE (PEM)\n"
                         "issued their certificates, in place of the system's store (a private CA); the launcher\n"
                         "itself always uses the system's store.\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bool haveAddress = false, haveGameExe = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--address" && i + 1 < argc) {
            options.address = String::FromUtf8(argv[++i]);
            haveAddress = true;
        } else if (arg == "--game-exe" && i + 1 < argc) {
            options.gameExe = String::FromUtf8(argv[++i]);
            haveGameExe = true;
        } else if (arg == "--full-check") {
            options.fullCheck = true;
        } else if (arg == "--public-key" && i + 1 < argc) {
            // Given more than once while the publisher moves to a new key: either signs.
            const String key = String::FromUtf8(argv[++i]);
            if (!parsePublicKey(key)) usage("--public-key is not a key: the base64 of 32 bytes");
            options.publicKey = options.publicKey.IsEmpty() ? key : options.publicKey + u" " + key;
        } else if (arg == "--ca-file" && i + 1 < argc) {
            std::ifstream file(std::filesystem::path(String::FromUtf8(argv[++i]).u16()), std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            if (!file || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                usage("--ca-file cannot be read or holds no PEM certificate");
            options.caCertificates = text.str();
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
        } else {
            usage(("unknown or incomplete option " + arg).c_str());
        }
    }
    if (!haveAddress) usage("--address is required");
    if (!haveGameExe) usage("--game-exe is required");
    return options;
}

// The controls that the launcher's window gives a run, without a window.
// The status line: a new status is shown as it is set, on the main thread, while the run waits
// for it; a run that then ends the process has shown its last status all the same.
class StatusLine : public TLabel {
public:
    using TLabel::TLabel;
    void Invalidate() override {
        TLabel::Invalidate();
        if (changed) changed();
    }
    std::function<void()> changed;
};

struct Window {
    TComponent owner{nullptr};
    StatusLine* lblStatus = new StatusLine(&owner);
    TLabel* downloadStatus = new TLabel(&owner);
    TLabel* speedStatus = new TLabel(&owner);
    TALProgressBar* file_progress = new TALProgressBar(&owner);
    TALProgressBar* total_progress = new TALProgressBar(&owner);
    TImgBtn* StartBtn = new TImgBtn(&owner);
    TImgBtn* FullCheckBtn = new TImgBtn(&owner);
    // How much of a large file was reused and fetched: a line of its own.
    StatusLine* detailStatus = new StatusLine(&owner);
};

// What the window would show, drawn in the terminal.
class Display {
public:
    Display(const TLabel& status, const TLabel& amount, const TLabel& speed, const TALProgressBar& file,
            const TALProgressBar& total)
        : status_(status), amount_(amount), speed_(speed), file_(file), total_(total),
          terminal_(isatty(fileno(stdout)) != 0) {
#ifdef _WIN32
        SetConsoleOutputCP(CP_UTF8);
        DWORD mode = 0;
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (terminal_ && GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
    }

    void refresh(bool final) {
        if (terminal_) drawInPlace();
        else printChanges(final);
    }

    // A line that stays, above the drawing on a terminal.
    void printLine(const std::string& text) {
        if (terminal_ && !lastFrame_.empty()) {
            std::fputs("\x1b[4F", stdout);
            lastFrame_.clear();
        }
        std::printf("%s%s\n", text.c_str(), terminal_ ? "\x1b[K" : "");
        if (terminal_) drawInPlace();
        std::fflush(stdout);
    }

private:
    static std::string bar(const TALProgressBar& progress, int width) {
        const std::int64_t span = progress.Max() - progress.Min();
        std::int64_t filled = span > 0 ? (progress.Position() - progress.Min()) * width / span : 0;
        filled = std::max<std::int64_t>(0, std::min<std::int64_t>(width, filled));
        const std::int64_t percent = span > 0 ? std::max<std::int64_t>(0, std::min<std::int64_t>(100, (progress.Position() - progress.Min()) * 100 / span)) : 0;
        return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(width - filled), '.') +
               "] " + std::to_string(percent) + "%";
    }

    void drawInPlace() {
        const std::string frame = status_.Caption().ToUtf8() + "\x1b[K\n" + "file  " + bar(file_, 40) + "\x1b[K\n" + "total " +
                                  bar(total_, 40) + "\x1b[K\n" + (amount_.Visible() ? amount_.Caption().ToUtf8() : std::string()) +
                                  "   " + (speed_.Visible() ? speed_.Caption().ToUtf8() : std::string()) + "\x1b[K\n";
        if (frame == lastFrame_) return;
        if (!lastFrame_.empty()) std::fputs("\x1b[4F", stdout);
        std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
        lastFrame_ = frame;
    }

    void printChanges(bool final) {
        const std::string status = status_.Caption().ToUtf8();
        if (status != lastStatus_ && !status.empty()) {
            std::printf("%s\n", status.c_str());
            lastStatus_ = status;
        }
        // Amount and speed at most once a second, and once at the end.
        const std::string amount = amount_.Caption().ToUtf8() + "  " + speed_.Caption().ToUtf8();
        const std::int64_t now = sys::PerformanceCounter();
        if (!amount_.Caption().IsEmpty() && amount != lastAmount_ && (final || now - lastAmountTick_ > sys::PerformanceFrequency())) {
            std::printf("  %s\n", amount.c_str());
            lastAmount_ = amount;
            lastAmountTick_ = now;
        }
        std::fflush(stdout);
    }

    const TLabel& status_;
    const TLabel& amount_;
    const TLabel& speed_;
    const TALProgressBar& file_;
    const TALProgressBar& total_;
    const bool terminal_;
    std::string lastFrame_, lastStatus_, lastAmount_;
    std::int64_t lastAmountTick_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    sys::SetConsoleMessageBoxes(true);
    // The updater's folder is where it runs.
    sys::SetAppFolder(String(std::filesystem::current_path().u16string()));
    Application->Title = u"headless-runner";

    Window window;
    TStringList texts;
    interface_texts::Load(texts, 0);
    DownloadSettings settings = makeDownloadSettings(window, texts, options.address, options.gameExe, options.fullCheck);
    settings.publicKey = options.publicKey;
    settings.caCertificates = options.caCertificates;
    settings.detailStatus = window.detailStatus;

    double storedTimestamp = readStoredTimestamp(storedTimestampPath(options.gameExe));
    TTaskbarProgress* taskbar = nullptr;
    Display display(*window.lblStatus, *window.downloadStatus, *window.speedStatus, *window.file_progress,
                    *window.total_progress);
    window.lblStatus->changed = [&display] { display.refresh(false); };
    window.detailStatus->changed = [&window, &display] {
        if (!window.detailStatus->Caption().IsEmpty()) display.printLine(window.detailStatus->Caption().ToUtf8());
    };

    TDownloaderThread run(true, settings, &taskbar, &storedTimestamp);
    run.Start();
    while (!run.Finished() && !Application->Terminated()) {
        CheckSynchronize(50);
        display.refresh(false);
    }
    run.WaitFor();
    while (CheckSynchronize()) {}
    display.refresh(true);
    return 0;
}
