// The update engine without a window: the launcher's run, texts and exit codes in a console.
// Operators check their update server with it; benchmarks and tests drive it.
//
//   headless-runner --address URL [--address MIRROR]... --game-exe PATH [--full-check] [--check-only] [--public-key KEY]... [--min-serial N]
//                   [--ca-file FILE] [--stall-limit SECONDS]
//
// It updates the current folder. On a terminal it draws the status, both bars and the amount and
// speed lines in place; otherwise it prints plain lines as they change. It ends with 0 only when
// the folder is up to date, and says why on one line when it is not.
#include "ALProgressBar.h"
#include "Forms.h"
#include "Controls.h"
#include "DownloaderThread.h"
#include "ImgBtn.h"
#include "InterfaceTexts.h"
#include "ListSignature.h"
#include "ReleaseSerial.h"
#include "System.h"
#include "ToolExit.h"
#include "TransferLimits.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// Lets Display ask for a terminal under the same names on both platforms. The macros come after
// the includes, so they cannot rewrite declarations inside those headers.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

// What parseOptions hands to main. The defaults are what an option left out means; an empty
// minSerial means no floor, and an empty caCertificates that no --ca-file was given.
struct Options {
    String address;
    std::vector<String> mirrors;  // the further --address values, in order
    String gameExe;
    bool fullCheck = false;
    bool checkOnly = false;
    String publicKey;
    std::optional<std::uint64_t> minSerial;
    std::string caCertificates;  // PEM text of --ca-file
    StallLimit stallLimit;
    bool useObjects = true;
};

// Ends the process: a null `problem` prints to stdout with code 0, any other prints it and the
// help to stderr with code 2. Callers rely on it not returning, as where *limit is read right
// after the test for an empty one. std::exit does not unwind the stack, so calling it once a
// CheckFolder exists would leave that folder behind.
[[noreturn]] void usage(const char* problem) {
    std::FILE* out = problem ? stderr : stdout;
    if (problem) std::fprintf(stderr, "headless-runner: %s\n", problem);
    // The help text is itself the format string, so a percent sign added to it has to be doubled.
    std::fprintf(out,
                 "usage: headless-runner --address URL [--address MIRROR]... --game-exe PATH [--full-check] [--check-only] [--public-key KEY]...\n"
                 "                      [--min-serial N] [--ca-file FILE] [--stall-limit SECONDS] [--no-objects]\n"
                 "Updates the current folder from the update address, as the launcher does. The current folder\n"
                 "is the game folder, wherever the runner itself lies (the launcher works in its own folder).\n"
                 "\n"
                 "  --address URL     the update address, ending with \"/\"; given again, a mirror that serves\n"
                 "                    the same published folder, as Pack-Smith --address sets it in the\n"
                 "                    launcher: an address that cannot be reached, stops answering or\n"
                 "                    answers 5xx hands the rest of the run to the next\n"
                 "  --game-exe PATH   the game program, relative to the folder (as Pack-Smith takes it)\n"
                 "  --full-check      check every file by its digest, not by the installed release's timestamp\n"
                 "  --check-only      fetch and verify every listed file, the launcher's own copy included,\n"
                 "                    and install none: the current folder is not written to. The list is\n"
                 "                    judged against the release installed here, if any. Each file is held\n"
                 "                    in a temporary folder until it is proven, then removed. Where the list\n"
                 "                    names objects and packs, every file is proven both ways: by them, and\n"
                 "                    by its path and download.php as launchers from before objects fetch it.\n"
                 "  --public-key KEY  the publisher's key (publish --new-key prints it); the list must then\n"
                 "                    be signed by it and no older than the release installed. Give it twice\n"
                 "                    while moving to a new key.\n"
                 "  --min-serial N    the lowest release serial to take, as Pack-Smith --min-serial sets it in\n"
                 "                    the launcher: a list below it, or without a serial, is refused even\n"
                 "                    where nothing was installed yet. Needs --public-key.\n"
                 "  --ca-file FILE    trust HTTPS servers whose certificates the authorities in FILE (PEM)\n"
                 "                    issued, in place of the system's store (a private CA); the launcher\n"
                 "                    itself always uses the system's store\n"
                 "  --stall-limit SECONDS\n"
                 "                    how long a request may go without a byte, or take to connect, before\n"
                 "                    it is given up and taken up again from where it stood (3 tries in all,\n"
                 "                    then the update fails: \"the update server stopped answering\"); 1 to\n"
                 "                    3600, default 30, as Pack-Smith --stall-limit sets it in the launcher\n"
                 "  --no-objects      fetch the path-named streams and small files through download.php alone, as\n"
                 "                    launchers from before content-named objects and packs do; by default,\n"
                 "                    where the list names them, streams come as objects and small files by\n"
                 "                    ranges of their packs (a line says so when the server does not serve them)\n"
                 "\n"
                 "Exit codes:\n"
                 "  0  up to date: every listed file is in place and proven (or, with --check-only, all were fetched and proven)\n"
                 "  1  update failed: the list or a file could not be fetched, proven or written\n"
                 "  2  bad arguments\n"
                 "  3  refused: the list is not signed by the publisher, older than the installed release\n"
                 "     or below --min-serial, too large, or names a file that the launcher keeps for itself\n"
                 "A failure ends with one line on the error output saying why.\n");
    std::exit(problem ? kExitBadArguments : kExitDone);
}

// An option that takes a value matches only when another argument follows it. With --game-exe as
// the last argument the test fails, no later branch fits, and it ends in the final else as
// "unknown or incomplete". A bad value ends the process at once through usage, so options that are
// returned have passed these checks.
Options parseOptions(int argc, char** argv) {
    Options options;
    bool haveAddress = false, haveGameExe = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--address" && i + 1 < argc) {
            const String address = String::FromUtf8(argv[++i]);
            // Holds for mirrors as well as for the first address, since it runs before the two are
            // told apart.
            if (!address.EndsWith(u"/")) usage("--address must end with \"/\"");
            // The flag, set after this choice, makes the first address the primary and puts each
            // later one at the end of the mirrors: A, B, C gives address A and mirrors B, C.
            if (haveAddress) options.mirrors.push_back(address);
            else options.address = address;
            haveAddress = true;
        } else if (arg == "--game-exe" && i + 1 < argc) {
            options.gameExe = String::FromUtf8(argv[++i]);
            haveGameExe = true;
        } else if (arg == "--full-check") {
            options.fullCheck = true;
        } else if (arg == "--check-only") {
            options.checkOnly = true;
        } else if (arg == "--public-key" && i + 1 < argc) {
            // Given more than once while the publisher moves to a new key: either signs.
            const String key = String::FromUtf8(argv[++i]);
            if (!parsePublicKey(key)) usage("--public-key is not a key: the base64 of 32 bytes");
            // Joins several keys with a blank, the same form that Pack-Smith stores, so K1 and
            // then K2 become "K1 K2".
            options.publicKey = options.publicKey.IsEmpty() ? key : options.publicKey + u" " + key;
        } else if (arg == "--min-serial" && i + 1 < argc) {
            options.minSerial = parseReleaseSerial(String::FromUtf8(argv[++i]));
            if (!options.minSerial) usage("--min-serial is not a release serial: a whole number, as publish prints it");
        } else if (arg == "--ca-file" && i + 1 < argc) {
            // The path is built from UTF-16 so that names outside ASCII also open on Windows,
            // where a narrow string would be read in the system's code page.
            std::ifstream file(std::filesystem::path(String::FromUtf8(argv[++i]).u16()), std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            // `!file` catches a file that did not open; the search for the marker catches an empty
            // file or one of another kind. Only the marker is looked for, the certificates
            // themselves are not parsed here.
            if (!file || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                usage("--ca-file cannot be read or holds no PEM certificate");
            options.caCertificates = text.str();
        } else if (arg == "--stall-limit" && i + 1 < argc) {
            const std::optional<StallLimit> limit = StallLimit::Parse(String::FromUtf8(argv[++i]));
            if (!limit) usage("--stall-limit is not a number of seconds from 1 to 3600");
            options.stallLimit = *limit;
        } else if (arg == "--no-objects") {
            options.useObjects = false;
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
        } else {
            // Also reached by a known option whose value is missing. The joined text is a
            // temporary, which lives until usage has printed it.
            usage(("unknown or incomplete option " + arg).c_str());
        }
    }
    // Required options are tested after the loop, so they may stand anywhere on the command line.
    if (!haveAddress) usage("--address is required");
    if (!haveGameExe) usage("--game-exe is required");
    // As Pack-Smith refuses it: without a key no serial is judged, and the floor would do nothing.
    if (options.minSerial && options.publicKey.IsEmpty()) usage("--min-serial needs --public-key: only signed lists are judged by their serial");
    return options;
}

// The controls that the launcher's window gives a run, without a window.
// The status line: a new status is shown as it is set, on the main thread, while the run waits
// for it; a run that then ends the process has shown its last status all the same.
class StatusLine : public TLabel {
public:
    using TLabel::TLabel;
    // The base class does its part first, then the hook runs on the same thread. Until main sets
    // `changed` the hook is empty, so changes made while the window is being set up draw nothing.
    void Invalidate() override {
        TLabel::Invalidate();
        if (changed) changed();
    }
    // main's lambdas hold references to the window and the display, so both must live as long as a
    // caption can still change.
    std::function<void()> changed;
};

// Each control is created with &owner and nothing here deletes one. `owner` has to stay the first
// member: members are initialised in the order they are declared, and the others take its address.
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
    // Keeps references to the controls, so the window must outlive the display. Whether stdout is
    // a terminal is asked once, and it decides between drawing in place and plain lines for the
    // whole run.
    Display(const TLabel& status, const TLabel& amount, const TLabel& speed, const TALProgressBar& file,
            const TALProgressBar& total)
        : status_(status), amount_(amount), speed_(speed), file_(file), total_(total),
          terminal_(isatty(fileno(stdout)) != 0) {
#ifdef _WIN32
        // The texts are written as UTF-8 bytes, which the console would otherwise read in its own
        // code page.
        SetConsoleOutputCP(CP_UTF8);
        DWORD mode = 0;
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        // Without this mode a Windows console may show the escape sequences of drawInPlace as
        // characters. The flag is added to the present mode so that the other settings stay.
        if (terminal_ && GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
    }

    // Called on each pass of main's loop and on each status change, so both ways of showing
    // compare with what they showed last. `final` matters only for plain lines, where it lifts the
    // limit of one amount line a second.
    void refresh(bool final) {
        if (terminal_) drawInPlace();
        else printChanges(final);
    }

    // A line that stays, above the drawing on a terminal.
    void printLine(const std::string& text) {
        // Goes back up over the four drawn rows, so the line takes the place of the first. With
        // the drawing on rows 1 to 4 the text lands on row 1 and the new drawing on rows 2 to 5.
        // Clearing lastFrame_ keeps drawInPlace from moving up again and overwriting the text.
        if (terminal_ && !lastFrame_.empty()) {
            std::fputs("\x1b[4F", stdout);
            lastFrame_.clear();
        }
        std::printf("%s%s\n", text.c_str(), terminal_ ? "\x1b[K" : "");
        if (terminal_) drawInPlace();
        std::fflush(stdout);
    }

private:
    // Multiplies before dividing, since whole numbers would lose the fraction: from 0 to 200 at
    // position 50 and width 40, 50 * 40 / 200 gives 10 '#' and 30 '.', with 25%. A range of zero
    // or less shows as 0% instead of dividing by zero.
    static std::string bar(const TALProgressBar& progress, int width) {
        const std::int64_t span = progress.Max() - progress.Min();
        std::int64_t filled = span > 0 ? (progress.Position() - progress.Min()) * width / span : 0;
        // A position outside the range must be clamped: a negative count would turn into a huge
        // size_t in the string constructors below.
        filled = std::max<std::int64_t>(0, std::min<std::int64_t>(width, filled));
        const std::int64_t percent = span > 0 ? std::max<std::int64_t>(0, std::min<std::int64_t>(100, (progress.Position() - progress.Min()) * 100 / span)) : 0;
        return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(width - filled), '.') +
               "] " + std::to_string(percent) + "%";
    }

    // Builds exactly four rows, the number that "\x1b[4F" here and in printLine goes back up; a
    // row added or removed has to change both. Each row ends by clearing to the end of the line,
    // because a shorter text would leave the tail of the longer one. Hidden labels give an empty
    // text but keep their row.
    void drawInPlace() {
        const std::string frame = status_.Caption().ToUtf8() + "\x1b[K\n" + "file  " + bar(file_, 40) + "\x1b[K\n" + "total " +
                                  bar(total_, 40) + "\x1b[K\n" + (amount_.Visible() ? amount_.Caption().ToUtf8() : std::string()) +
                                  "   " + (speed_.Visible() ? speed_.Caption().ToUtf8() : std::string()) + "\x1b[K\n";
        // Most passes of the loop may change nothing, and leaving then avoids flicker and needless
        // output.
        if (frame == lastFrame_) return;
        // An empty lastFrame_ means that no drawing stands above the cursor, so the first frame
        // must not move up into earlier output.
        if (!lastFrame_.empty()) std::fputs("\x1b[4F", stdout);
        std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
        lastFrame_ = frame;
    }

    // For a file or a pipe, where nothing can be redrawn: a line is added only when its text
    // differs from the last one of its kind.
    void printChanges(bool final) {
        const std::string status = status_.Caption().ToUtf8();
        // An empty status is neither printed nor remembered, so "A", empty, "A" gives a single
        // line.
        if (status != lastStatus_ && !status.empty()) {
            std::printf("%s\n", status.c_str());
            lastStatus_ = status;
        }
        // Amount and speed at most once a second, and once at the end.
        const std::string amount = amount_.Caption().ToUtf8() + "  " + speed_.Caption().ToUtf8();
        const std::int64_t now = sys::PerformanceCounter();
        // PerformanceFrequency is the number of ticks in a second. At 10,000,000 a second, a
        // change 5,000,000 ticks after the last line waits and one after 11,000,000 is printed.
        // The final call skips the wait but still does not repeat the same line.
        if (!amount_.Caption().IsEmpty() && amount != lastAmount_ && (final || now - lastAmountTick_ > sys::PerformanceFrequency())) {
            std::printf("  %s\n", amount.c_str());
            lastAmount_ = amount;
            lastAmountTick_ = now;
        }
        // Output to a pipe or file is usually buffered in blocks; the flush lets a reader follow
        // the run as it goes.
        std::fflush(stdout);
    }

    const TLabel& status_;
    const TLabel& amount_;
    const TLabel& speed_;
    const TALProgressBar& file_;
    const TALProgressBar& total_;
    const bool terminal_;
    // The texts shown last. An empty lastFrame_ also says that no drawing is on the screen.
    std::string lastFrame_, lastStatus_, lastAmount_;
    std::int64_t lastAmountTick_ = 0;
};

// A check of the server runs in a folder of its own, which starts with the release state of the
// current folder (data.dat and serial.dat) so that the list is judged as this installation would,
// and goes at the end.
class CheckFolder {
public:
    // Makes the folder, moves the current folder and the app folder into it, then copies the
    // release state over. The source paths are taken first, before SetAppFolder, because the loop
    // at the end asks the same functions again for the targets.
    explicit CheckFolder(const String& gameExe) {
        namespace fs = std::filesystem;
        const fs::path timestamp(storedTimestampPath(gameExe).u16());
        const fs::path serial(releaseSerialPath(gameExe).u16());
        std::error_code error;
        for (int attempt = 0;; ++attempt) {
            // The process id keeps runs at the same time apart, and the attempt number steps over
            // leftovers: if "headless-runner-check.4711.0" exists, ".1" is tried next.
            folder_ = fs::temp_directory_path(error) / ("headless-runner-check." + std::to_string(sys::ProcessId()) + "." + std::to_string(attempt));
            if (error) throw std::runtime_error("no temporary folder: " + error.message());
            // True only for a folder made by this call. One that already exists gives false
            // without an error, so it is never taken over, and the destructor deletes only what
            // this run made.
            if (fs::create_directory(folder_, error)) break;
            // A real error ends the search at once; names already taken end it after the attempts
            // 0 to 100.
            if (error || attempt == 100) throw std::runtime_error("cannot create a folder in " + folder_.parent_path().string());
        }
        // The engine opens the listed paths relative to the current folder.
        home_ = fs::current_path();
        fs::current_path(folder_);
        // Joining with an empty name adds the separator at the end of the path.
        sys::SetAppFolder(String((folder_ / "").u16string()));
        for (const auto& [from, to] : {std::pair{timestamp, fs::path(storedTimestampPath(gameExe).u16())},
                                       std::pair{serial, fs::path(releaseSerialPath(gameExe).u16())}}) {
            // A folder with no release installed has no such files. Skipping them lets the list be
            // judged as for a first installation.
            if (!fs::exists(from)) continue;
            fs::create_directories(to.parent_path());
            fs::copy_file(from, to);
        }
    }
    ~CheckFolder() {
        // Goes home before deleting, since Windows does not remove a folder that is a process's
        // current one. The error_code forms keep a failure from throwing out of the destructor,
        // which would end the process.
        std::error_code ignored;
        std::filesystem::current_path(home_, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path home_, folder_;
};

} // namespace

// Parses the options, moves into a check folder if asked, builds the controls and settings, and
// runs the engine on its own thread while this one serves its calls and draws. Only when that
// thread has ended are its outcome and failure text turned into the exit code.
int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    sys::SetConsoleMessageBoxes(true);
    // The updater's folder is where it runs.
    sys::SetAppFolder(String(std::filesystem::current_path().u16string()));
    Application->Title = u"headless-runner";

    // Declared before the window and the run, so it is destroyed after them: the folder goes only
    // when nothing works in it any more.
    std::optional<CheckFolder> checkFolder;
    if (options.checkOnly) {
        try {
            checkFolder.emplace(options.gameExe);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "headless-runner: check failed: %s\n", error.what());
            return kExitFailed;
        }
    }

    Window window;
    TStringList texts;
    interface_texts::Load(texts, 0);
    // A check always goes by digest: its folder starts with the installed release's timestamp but
    // with none of its files, so the timestamp proves nothing about them.
    DownloadSettings settings = makeDownloadSettings(window, texts, options.address, options.gameExe, options.fullCheck || options.checkOnly);
    // These fields are filled in before the run is constructed from `settings`.
    settings.publicKey = options.publicKey;
    settings.minSerial = options.minSerial;
    settings.caCertificates = options.caCertificates;
    settings.stallLimit = options.stallLimit;
    settings.useObjects = options.useObjects;
    settings.mirrors = options.mirrors;
    settings.detailStatus = window.detailStatus;
    // main has to go on after a failed run, to print the reason, choose the exit code and let the
    // check folder be removed.
    settings.endProcessAfterFailedDownload = false;
    settings.proveOnly = options.checkOnly;

    // Read after CheckFolder has moved the app folder, so a check starts from the copied
    // timestamp. The run gets the address of this variable and of `taskbar`, so both are declared
    // before it.
    double storedTimestamp = readStoredTimestamp(storedTimestampPath(options.gameExe));
    TTaskbarProgress* taskbar = nullptr;
    Display display(*window.lblStatus, *window.downloadStatus, *window.speedStatus, *window.file_progress,
                    *window.total_progress);
    // Hooked up before the run starts, so no status is missed. The hook shows a status at once,
    // even one that another replaces before the loop's next pass.
    window.lblStatus->changed = [&display] { display.refresh(false); };
    // An empty caption only clears the line and prints nothing. Other texts go through printLine
    // and stay, whereas the status is drawn over.
    window.detailStatus->changed = [&window, &display] {
        if (!window.detailStatus->Caption().IsEmpty()) display.printLine(window.detailStatus->Caption().ToUtf8());
    };

    TDownloaderThread run(true, settings, &taskbar, &storedTimestamp);
    run.Start();
    // CheckSynchronize carries out what the run asks of the main thread and waits up to 50 ms for
    // it, so the bars are redrawn about 20 times a second or more. A run waiting for such a call
    // would stand still if this loop stopped serving it.
    while (!run.Finished() && !Application->Terminated()) {
        CheckSynchronize(50);
        display.refresh(false);
    }
    // The loop can also end because the application was terminated, with the thread still at work.
    // Its results are read only after this wait.
    run.WaitFor();
    // Calls queued after the loop's last pass are still carried out here, so that the final
    // refresh and the test of the status below see the last texts.
    while (CheckSynchronize()) {}
    display.refresh(true);

    // A run that ended with "Could not update files" has failed, whatever noted it.
    RunOutcome outcome = run.outcome;
    String why = run.failure;
    // The status is recognised by its Tag and not by its wording. Only Updated is overruled: a
    // refusal keeps its own reason and exit code.
    if (outcome == RunOutcome::Updated && window.lblStatus->Tag == kTextCouldNotUpdate) {
        outcome = RunOutcome::Failed;
        why = window.lblStatus->Caption();
    }
    switch (outcome) {
    case RunOutcome::Updated:
        if (options.checkOnly) std::printf("Checked: every listed file was fetched and proven.\n");
        return kExitDone;
    case RunOutcome::Refused:
        // The reason is passed as an argument and not as the format, so a percent sign in it is
        // printed as it stands.
        std::fprintf(stderr, "headless-runner: refused: %s\n", why.ToUtf8().c_str());
        return kExitRefused;
    case RunOutcome::Failed:
        break;
    }
    // Reached only through the Failed case, the one that leaves the switch without returning.
    std::fprintf(stderr, "headless-runner: %s failed: %s\n", options.checkOnly ? "check" : "update", why.ToUtf8().c_str());
    return kExitFailed;
}
