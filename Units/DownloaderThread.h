#pragma once
// One update run on a worker thread: fetch the list, replace the updater when the list carries a
// newer copy of it, check every file, download what changed while unpacking it, record the newest
// installed timestamp. The run changes the window only through `Fields` handed to the main thread.
#include "Classes.h"
#include "CommitGroup.h"
#include "StagedFile.h"
#include "String.h"
#include "System.h"
#include "Taskbar.h"
#include "Thread.h"
#include "TransferLimits.h"
#include "UpdateAddress.h"
#include "file_utils.h"

#include <bzlib.h>
#include <cstddef>
#include <curl/curl.h>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TLabel;
class TALProgressBar;
class TImgBtn;

// What the shell hands to a run; the thread copies every field.
struct DownloadSettings {
    String address;  // base address of files.xml, the files and download.php; ends with "/"
    String gameExe;  // the game program, relative to the updater's folder
    bool fullCheck = false;
    TLabel* lblStatus = nullptr;
    TLabel* downloadStatus = nullptr;
    TLabel* speedStatus = nullptr;
    TALProgressBar* file_progress = nullptr;
    TALProgressBar* total_progress = nullptr;
    TImgBtn* StartBtn = nullptr;
    TImgBtn* FullCheckBtn = nullptr;
    TStringList* texts = nullptr;  // the interface texts of the current language, 0 to 17
    // The publisher's public key, or keys separated by blanks (ListSignature.h); empty for none.
    // With a key, the list must be signed by it and not older than what is installed, and files
    // must match their SHA-256 too.
    String publicKey;
    // The lowest release serial a list may carry (ReleaseSerial.h), for an installation that has
    // kept none yet as for one that has (the higher of the two is the bar); a list without a serial
    // is then refused too. Only with a key: the serial of an unsigned list proves nothing.
    std::optional<std::uint64_t> minSerial;
    // A line per large file fetched by its chunks: how much was reused and how much fetched. The
    // launcher's window has none; the headless runner prints it.
    TLabel* detailStatus = nullptr;
    // After a failed download the launcher ends, as its close button does; a caller that reports
    // the run's outcome (the headless runner) lets the run end instead.
    bool endProcessAfterFailedDownload = true;
    // Fetch and verify every listed file, the updater's own copy included, and install none:
    // each proven file is removed instead of put in place, and no self-update starts.
    bool proveOnly = false;
    // The certificate authorities that HTTPS servers are checked against, as PEM text, in place of
    // the system's store; empty: the system's store. The launcher always uses the system's store;
    // the headless runner takes a file for operators with a private CA, and tests use it.
    std::string caCertificates;
    // How long any request may go without a byte, or take to connect, before its attempt ends as a
    // cut connection does and is taken up again; the launcher's settings may set it, the headless
    // runner takes it as an option.
    StallLimit stallLimit;
    // Further update addresses, each ending with "/": hosts that serve the same published folder.
    // When the address in use cannot be reached, stays silent past its tries or answers 5xx, the
    // rest of the run goes to the next one; the list decides for every file wherever it came from.
    std::vector<String> mirrors;
    // Fetch streams under their content names and small files by ranges of their packs, where the
    // list names them; false takes the path-named streams and download.php alone, as launchers
    // from before objects do (the headless runner's --no-objects, to compare the two).
    bool useObjects = true;
};

// The settings of a run that reports to `window`, which holds the run's controls under the
// layout's names (lblStatus, downloadStatus, speedStatus, file_progress, total_progress, StartBtn,
// FullCheckBtn), and shows `texts`.
template <class Window>
DownloadSettings makeDownloadSettings(const Window& window, TStringList& texts, const String& address,
                                      const String& gameExe, bool fullCheck) {
    DownloadSettings run;
    run.address = address;
    run.gameExe = gameExe;
    run.fullCheck = fullCheck;
    run.lblStatus = window.lblStatus;
    run.downloadStatus = window.downloadStatus;
    run.speedStatus = window.speedStatus;
    run.file_progress = window.file_progress;
    run.total_progress = window.total_progress;
    run.StartBtn = window.StartBtn;
    run.FullCheckBtn = window.FullCheckBtn;
    run.texts = &texts;
    return run;
}

// The pending progress report. Setters raise the member's change flag and chain.
struct Fields {
    std::int64_t filePos = 0, fileMax = 0, totalPos = 0, totalMax = 0;
    String status, amount, speed, detail;
    bool filePosChanged = false, fileMaxChanged = false, totalPosChanged = false, totalMaxChanged = false;
    bool statusChanged = false, amountChanged = false, speedChanged = false, detailChanged = false;

    Fields& SetFilePos(std::int64_t value) { filePos = value; filePosChanged = true; return *this; }
    Fields& SetFileMax(std::int64_t value) { fileMax = value; fileMaxChanged = true; return *this; }
    Fields& SetTotalPos(std::int64_t value) { totalPos = value; totalPosChanged = true; return *this; }
    Fields& SetTotalMax(std::int64_t value) { totalMax = value; totalMaxChanged = true; return *this; }
    Fields& SetStatus(const String& value) { status = value; statusChanged = true; return *this; }
    Fields& SetAmount(const String& value) { amount = value; amountChanged = true; return *this; }
    Fields& SetSpeed(const String& value) { speed = value; speedChanged = true; return *this; }
    Fields& SetDetail(const String& value) { detail = value; detailChanged = true; return *this; }
};

// Indexes of the interface texts that the engine shows.
enum InterfaceText : int {
    kTextChecking = 1,
    kTextCouldNotUpdate = 3,
    kTextDownloading = 4,
    kTextDownloadComplete = 6,
    kTextUpToDate = 7,
    kTextDownloadingList = 8,
    kTextFileInUse = 16,
    kTextCaseSensitive = 17,
};

// The longest update list read: far above real ones (50,000 entries take about 5.4 MB with their
// SHA-256 digests), short of what would strain a player's memory before the signature is checked.
constexpr std::int64_t listLimit = 64 * 1000000;
// An entry larger than this is fetched by a request of its own.
constexpr std::int64_t singleFileLimit = 9 * 1048576;
// A batch is sent once the listed sizes collected for it add up to more than this.
constexpr std::uint32_t batchLimit = 18 * 1048576;
// The most bytes of an answer of many streams handed to the extraction at once.
constexpr std::size_t kAnswerPieceBytes = 1 << 20;

// How a run ended, for a caller that reports it (the headless runner's exit code).
enum class RunOutcome {
    Updated,  // every listed file is in place and proven, or was already
    Failed,   // a file or the list could not be fetched, proven or written
    Refused,  // the list is not the publisher's, older than what is installed, or not acceptable
};

class TDownloaderThread : public TThread {
public:
    // Ends the process with code 1 after a message when the address does not end with "/".
    TDownloaderThread(bool createSuspended, const DownloadSettings& settings, TTaskbarProgress** taskbar,
                      double* storedTimestamp);
    ~TDownloaderThread() override;

    // Main thread: applies the raised members of `fields`, in a fixed order, and lowers the flags.
    void applyFields();
    // Main thread: gives both buttons the state `buttonsEnabled`.
    void applyButtons();
    // Hands `fields` to the main thread and waits until it has been applied.
    void handOver();
    // The same for a stream's progress: positions, amount and speed at most thirty times a second,
    // since its pieces come hundreds a second and each hand-over waits for the main thread. What
    // is held back goes with the next hand-over.
    void handOverProgress();
    // Sets the status line to interface text `index` with `path`, when given, as its variable part
    // (statusCaption), and records the index in the line's Tag (negative with a path), so that a
    // language switch can show it again.
    void setStatusText(int index, const String& path = String());
    // Shows or hides the amount and speed lines (on the main thread, waiting).
    void showTransferLabels(bool visible);
    void setTaskbarState(TaskbarState state);
    const String& interfaceText(int index) const;
    // Performs one request on `handle`, after giving it the options every transfer shares (the
    // certificate authorities, revocation as a best effort on Windows, the buffer of libcurl's
    // reason for a failure). The server text kept from an earlier request is dropped, and an error
    // raised inside a callback (which stopped the transfer) is raised here.
    // Every request also ends when no byte has come or gone for the stall limit (lastStalled, and
    // CURLE_OPERATION_TIMEDOUT), or when its connection takes that long to be made.
    CURLcode perform(CURL* handle);
    // Waits before try `attempt` + 1 of a request that was cut or stalled (pauseAfterTry).
    void pauseBeforeTry(int attempt) const;
    // Records why the run fails, once: the first failure is the cause, later ones follow from it.
    // `reason` is one line: the listed path and what went wrong.
    void noteFailure(RunOutcome kind, const String& reason);
    // A listed file that could not be opened or put in place (another program holds it, access
    // is denied): the run fails, and the player is told with the system's error code.
    void reportFileInUse(const String& path, unsigned error);
    // A listed file that could not be written on the player's machine (a full disk, a read-only
    // file or folder, a path too long, another program holding it): the run fails, and the player
    // is told what it is, where, and what to do; later steps of the route say nothing more. False,
    // with nothing told, when the system's code says none of these: the caller tells it its way.
    bool reportLocalFailure(const String& path, unsigned error);
    // A file whose bytes could not be written: told as reportLocalFailure tells it, or, when the
    // system's code says none of its faults, as a file that could not be written, with the code.
    void reportWriteFailure(const String& path, unsigned error);
    // Puts the proven small files waiting in `proven` in place (CommitGroup). False after telling
    // the player about a file that could not be put in place.
    bool settleProven();
    // What the last request ended with, for a failure's reason: that the server stopped answering,
    // the HTTP status when it was no success, or libcurl's reason; empty when none says anything.
    String transferProblem() const;
    // When the last request failed to set up its secure connection (an untrusted, expired or
    // mismatched certificate, a failed handshake): the update address and libcurl's reason, for
    // the player. Empty after every other outcome.
    String secureConnectionFailure() const;
    // Whether the server of the last request is down rather than the request wrong: it could not be
    // reached, its connection was lost or fell silent (the caller's tries are spent), or it answered
    // 5xx. A 4xx is the server's answer about what was asked for: the next address would say the same.
    bool serverDown() const;
    // After the address in use failed: the next one becomes `address` for the rest of the run, and
    // the caller takes its step up again there with fresh tries. False when none is left; the
    // failure then names every address tried (withTried).
    bool moveToNextAddress();
    // `text`, and when every address of several failed, a line "Tried: " with them all.
    String withTried(const String& text) const;
    // Called by the callbacks for an error they cannot let pass through libcurl's C code.
    void keepCallbackError(std::exception_ptr error) { callbackError = std::move(error); }

    // Copies of the settings.
    String address, gameExe;
    bool fullCheck;
    TLabel *lblStatus, *downloadStatus, *speedStatus;
    TALProgressBar *file_progress, *total_progress;
    TImgBtn *StartBtn, *FullCheckBtn;
    TStringList* texts;
    String publicKey;
    std::optional<std::uint64_t> minSerial;
    TLabel* detailStatus;
    std::string caCertificates;
    StallLimit stallLimit;
    bool useObjects;
    // Every update address, the primary first; `address` is the one in use.
    std::vector<String> addresses;
    std::size_t addressInUse = 0;
    bool everyAddressFailed = false;

    TTaskbarProgress** taskbar;
    double* storedTimestamp;
    std::int64_t lastTick = 0, nowTick = 0, tickFrequency = 0;
    std::int64_t lastHandOverTick = 0;
    bool buttonsEnabled = false;
    TransferList::iterator current{};
    bool hasCurrent = false;  // whether `current` points into a transfer list
    int bzResult = BZ_OK;
    StagedFile file;  // the file being written, beside its target until it is proven
    // Proven small files waiting to be put in place together, flushed at once.
    CommitGroup proven;
    // A file could not be written here (reportLocalFailure): the route that met it says no more.
    bool localFailure = false;
    // Proven small files wait in `proven` (the download stage); elsewhere each is put in place at once.
    bool groupCommits = false;
    std::string url;
    std::unique_ptr<TMemoryStream> listStream;
    std::int64_t received = 0, total = 0, lastReceived = 0;
    // A file arrived with another digest than the list gives: the run then fails.
    bool digestMismatch = false;
    Fields fields;
    std::exception_ptr callbackError;
    CURLcode lastResult = CURLE_OK;     // of the last request performed
    char lastError[CURL_ERROR_SIZE]{};  // libcurl's words for it
    long lastStatus = 0;                // its HTTP status, 0 when none arrived
    bool lastStalled = false;           // it ended because no byte came for the stall limit
    std::string listSignature;  // the body of files.xml.sig
    bool listTooLarge = false;  // the list fetch stopped at listLimit
    bool endProcessAfterFailedDownload, proveOnly;
    // Small files are coming by ranges of packs: a stream that is damaged or not the listed file
    // is then not told as a failure but left for download.php (packRejected), like a pack that is
    // not served.
    bool packRoute = false;
    std::vector<File> packRejected;
    // Bytes of an answer of many streams not yet handed to the extraction, and when it last was.
    std::string answerPiece;
    std::int64_t answerPieceTick = 0;
    // How the run ended and, when it failed, why (noteFailure).
    RunOutcome outcome = RunOutcome::Updated;
    String failure;

protected:
    void Execute() override;

private:
    // The bytes of the request in flight, both ways, and when they last moved.
    struct StallWatch {
        curl_off_t bytes = 0;
        std::chrono::steady_clock::time_point since;
        bool stalled = false;
    };
    static int onTransferProgress(void* thread, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                                  curl_off_t uploaded) noexcept;
    void setCommonOptions(CURL* handle);
    void run();
    // Fetches files.xml into listStream, a few tries when the connection is cut or stalls.
    CURLcode fetchList();
    // A list or its signature that could not be fetched: `name` is what was asked for.
    void listFetchFailed(const String& name = u"files.xml");
    // Whether files.xml.sig, fetched now, is the publisher's signature of the list received.
    bool listSignedByPublisher();
    // Refuses a list that is not the publisher's, or older than what is installed, and ends the run
    // as a failed list fetch does.
    void listNotTrusted(const String& why);
    // A listed path that leads out of the game folder: told as a file the player may not write.
    void outsideEntryFails(const String& path);
    // Whether a signed list is no older than the release installed and not below the floor
    // (minSerial): by the release serial, which is kept from here on when it is higher, or for
    // lists without one by the newest timestamp.
    // `listDigest` is the SHA-256 of the list's bytes as they came. False too, after telling the
    // player (localFailure), when the serial cannot be kept.
    bool releaseAccepted(const FileSet& fileSet, std::optional<std::uint64_t> serial, const std::array<std::uint8_t, 32>& listDigest);
    void endOfRun();

    StallWatch watch_;
};

// The shared transfer handle of the run.
extern CURL* curl;
// The decompressor of the file being written (for a file larger than singleFileLimit only the
// carrier of input and output of the parallel decoder), and the text of the last answer that was
// not a bzip2 stream. Process-wide: only one run transfers at a time.
extern bz_stream strm;
extern String serverError;

// libcurl is C: no exception may unwind through it. Every callback runs its body through this;
// an error is kept for `perform` to raise, and the 0 returned stops the transfer.
template <typename Body>
std::size_t guardCallback(void* thread, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        static_cast<TDownloaderThread*>(thread)->keepCallbackError(std::current_exception());
        return 0;
    }
}

// libcurl callbacks of the list fetch.
std::size_t headerCallback(char* line, std::size_t size, std::size_t count, void* thread);
std::size_t listWriteCallback(char* data, std::size_t size, std::size_t count, void* thread);

// Whether a request ended because its connection was cut, stalled, timed out or could not be
// made: worth another try from what arrived, unlike an answer that arrived and was wrong.
bool connectionLost(CURLcode result);
// The launcher's words for a request whose server fell silent: "The update server stopped
// answering: " and what was asked for.
String stalledText(const String& path);

// The download address of a listed file: the update address, the path percent-encoded with "/"
// separators, ".bz2".
std::string fileAddress(const String& updateAddress, const String& path);
// Whether the header line `line` is the header `name` (lower case, with its colon), whatever case
// the server wrote it in.
bool isHeader(std::string_view line, std::string_view name);
// The address of the object `name` with `suffix` under the update address (ContentNames.h).
std::string objectAddress(const String& updateAddress, const objects::Name& name, std::string_view suffix);
// Where the stream of `entry` is asked for: its object when the list names one and the run uses
// objects, else its path-named .bz2.
std::string streamAddress(const TDownloaderThread* thread, const File& entry);
// After an object that the update address did not serve (a 4xx): `entry` is fetched by its path
// from now on, and the detail line says so.
void leaveObject(TDownloaderThread* thread, File& entry);
// "%.0f B/s", "%.0f KB/s" or "%.1f MB/s" for a speed in bytes per second.
String speedText(double bytesPerSecond);
// "<received> MB of <total> MB (<percent>%)", with GB above 1,000,000,000 bytes.
String amountText(std::int64_t received, std::int64_t total);

// Reads the list into `fileSet` (replacing it) and `selfEntry`, and into `serial` the release
// serial of its root element when there is one. False after a message box about a list that cannot
// be used; errors in entries (hash, timestamp) are raised.
bool parseFileList(TStream& list, FileSet& fileSet, File& selfEntry, std::optional<std::uint64_t>* serial = nullptr);
// The same, parsed where the list lies: the stream's bytes are the parser's afterwards.
bool parseFileListInPlace(TMemoryStream& list, FileSet& fileSet, File& selfEntry, std::optional<std::uint64_t>* serial = nullptr);

// Keeps only the entries to download, followed by the end entry (or nothing); sets thread->total.
void checkFiles(TDownloaderThread* thread, TransferList& files, bool useTimestamps, double storedTimestamp);
// MD5 of a whole file; false (after a message box naming it) when it cannot be opened.
bool hashFile(const String& path, std::uint8_t digest[16]);

// After the check: removes the staging and resume files of the large files (`largePaths`) that
// are current, those not in `toFetch`.
void removeLeftoversOfCurrent(const std::vector<String>& largePaths, const TransferList& toFetch);
// Moves the entries larger than singleFileLimit before all others, keeping their order.
void largeFilesFirst(TransferList& files);

// libcurl write callback of every file download: unpacks, digests and writes while data arrives.
std::size_t extractCallback(char* data, std::size_t size, std::size_t count, void* thread);
// The same for an answer of many streams (a batch, a range of a pack): the bytes are handed to
// the extraction in pieces of up to kAnswerPieceBytes, or what came within a fifth of a second, so
// that the batch decoder sees many streams at once; libcurl hands over 16 KB at a time, a few
// small files, which would keep every stream but one waiting. After the request, flushAnswer
// hands over the rest.
std::size_t extractAnswerCallback(char* data, std::size_t size, std::size_t count, void* thread);
// Hands what extractAnswerCallback holds to the extraction; false when the extraction stopped in
// it (as it would have stopped the transfer). Nothing is held afterwards.
bool flushAnswer(TDownloaderThread* thread);
// After a request for an answer of many streams: flushAnswer, and the request's result, or
// CURLE_WRITE_ERROR when the extraction stopped in what was held (lastResult too).
CURLcode finishAnswer(TDownloaderThread* thread, CURLcode performed);
// Prepares a new request for `current` from the first byte of its stream, after an answer that
// stopped inside it: the file starts empty again, with a new digest and decompressor, and the
// bytes of the unfinished stream leave `received`. False after a message when the file cannot
// be opened again.
bool restartEntry(TDownloaderThread* thread);
// Fetches the stream of `current` by a request of its own on `handle` (reset first): the first
// block opens its file as for any download. A request that is cut or stalls is taken up from the
// byte reached, a few tries in all: by a range, when the server answers it with 206 and the very
// Content-Range asked for; from the start again (the file too) when it answers the whole stream
// or anything else. True when the stream arrived to its end, proven like any other; false with
// the file still open (abandonEntry) and the last request's result in `result`.
bool fetchStream(TDownloaderThread* thread, CURL* handle, CURLcode& result);
// Before `current` is asked for again, by another way or after a cut: the file being written is
// removed and the bytes of its unfinished stream leave `received`; the next block opens it anew.
void releaseEntry(TDownloaderThread* thread);
// Reports a batch (or a range of a pack) that could not be fetched whole, naming the entry it
// stopped at.
void reportBatchFailure(TDownloaderThread* thread);
// After a request that failed: closes the file being written and ends its decompressor. What was
// written is removed, or with `keepForResume` left beside its target for a later attempt.
void abandonEntry(TDownloaderThread* thread, bool keepForResume = false);
// After `current` was installed apart from the extraction: goes on to the next entry to fetch, as
// the end of a stream does; the next request's first block opens it.
void enterNextEntry(TDownloaderThread* thread);
void createDirectories(TDownloaderThread* thread, TransferList& files);
// Creates every missing level of `folder`; false when one cannot be created.
bool forceDirectories(const String& folder);
// Reports that the download of `current` failed: its path in a message, the status "Could not
// update files".
void reportFailedDownload(TDownloaderThread* thread);
// Fetches every entry of the list; false after a failure that has been reported.
bool downloadFiles(TDownloaderThread* thread, TransferList& files);
// Whether `name` is a copy of the updater `exeName` that a run downloaded beside it for its script
// (StagedFile::NextCopyName).
bool isEarlierCopyName(const String& name, const String& exeName);
// Removes the copies of the running updater that earlier runs left in the updater's folder.
void removeEarlierCopies();
// 0: the running updater is the listed one; -1: the new one could not be fetched; 1: the
// replacement script runs and the application is ending.
int selfUpdate(TDownloaderThread* thread, File selfEntry);
// The lines of update.bat: once process `processId` has ended, the new copy replaces `exeName`
// (the running executable's file name) and the listed `path` is started. The copy was written as
// `newCopy` and is moved over `path`; with no `newCopy` it already lies at `path` and `exeName`
// is deleted.
TStringList selfUpdateScript(unsigned processId, const String& exeName, const String& path, const String& newCopy);
// Writes the lines in UTF-8 without a byte-order mark, each ended by CR LF.
void saveScript(const TStringList& lines, const String& fileName);

// The status line of interface text `text` followed by a variable part, `path`: where the text
// holds "%s" the path takes its place, otherwise the path follows the text.
String statusCaption(const String& text, const String& path);
// The variable part of `caption`, a status line that statusCaption made from `text`; empty when the
// caption was not made from it. A language switch carries the path over with it.
String statusPath(const String& caption, const String& text);

// Reads data.dat: 8 bytes of a little-endian double; a shorter file leaves the high bytes zero.
// A missing or unreadable file, or one that holds no finite number, gives 0.0: none.
double readStoredTimestamp(const String& path);
// Writes data.dat anew, whole or not at all (StagedFile::WriteWhole); false with the system's
// error code when it could not.
bool writeStoredTimestamp(const String& path, double value, unsigned* error);
// Where data.dat lies: the updater's folder and the folder part of gameExe, up to its last "\".
// The one location: the run writes the file there and the launcher reads it there at start-up.
String storedTimestampPath(const String& gameExe);
