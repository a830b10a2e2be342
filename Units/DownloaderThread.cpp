// The update run: its stages in order, its end, and the hand-over of its progress report.
#include "DownloaderThread.h"

#include "ALProgressBar.h"
#include "Forms.h"
#include "Controls.h"
#include "Exception.h"
#include "ImgBtn.h"
#include "ListGate.h"
#include "ListSignature.h"
#include "LocalFailure.h"
#include "ReleaseSerial.h"
#include "System.h"

#include <algorithm>
#include <cassert>
#include <thread>
#include <utility>

CURL* curl = nullptr;

namespace {

// Invariants that fail only when memory is exhausted: the text is the checked expression.
void require(bool ok, const char16_t* expression) {
    if (!ok) throw Exception(String(u"Assertion failed: ") + expression);
}

} // namespace

TDownloaderThread::TDownloaderThread(bool createSuspended, const DownloadSettings& settings,
                                     TTaskbarProgress** taskbar_, double* storedTimestamp_)
    : TThread(true),
      address(settings.address),
      gameExe(settings.gameExe),
      fullCheck(settings.fullCheck),
      lblStatus(settings.lblStatus),
      downloadStatus(settings.downloadStatus),
      speedStatus(settings.speedStatus),
      file_progress(settings.file_progress),
      total_progress(settings.total_progress),
      StartBtn(settings.StartBtn),
      FullCheckBtn(settings.FullCheckBtn),
      texts(settings.texts),
      publicKey(settings.publicKey),
      minSerial(settings.minSerial),
      detailStatus(settings.detailStatus),
      caCertificates(settings.caCertificates),
      stallLimit(settings.stallLimit),
      useObjects(settings.useObjects),
      taskbar(taskbar_),
      storedTimestamp(storedTimestamp_),
      endProcessAfterFailedDownload(settings.endProcessAfterFailedDownload),
      proveOnly(settings.proveOnly) {
    if (proveOnly) file.ProveOnly();
    addresses.push_back(address);
    addresses.insert(addresses.end(), settings.mirrors.begin(), settings.mirrors.end());
    for (const String& each : addresses) {
        if (each.IsEmpty() || !each.EndsWith(u"/")) {
            sys::MsgBox(u"Address is not ending with \"/\"! (Did you use Pack-Smith?)", u"Error", sys::IconError);
            sys::ExitProcess(1);
        }
    }
    require(curl_global_init(CURL_GLOBAL_DEFAULT) == 0, u"curl_global_init(CURL_GLOBAL_DEFAULT) == 0");
    tickFrequency = sys::PerformanceFrequency();
    if (!createSuspended) Start();
}

TDownloaderThread::~TDownloaderThread() {
    // A run still going is asked to stop and waited for before the library goes away.
    if (!Finished()) {
        Terminate();
        WaitFor();
    }
    curl_global_cleanup();
}

const String& TDownloaderThread::interfaceText(int index) const {
    return (*texts)[index];
}

void TDownloaderThread::handOver() {
    Synchronize([this] { applyFields(); });
    lastHandOverTick = sys::PerformanceCounter();
}

void TDownloaderThread::handOverProgress() {
    // Only positions, the amount and the speed wait, which the next report overtakes; a bar that
    // reaches its end is shown at once. A thirtieth of a second is as often as a change is seen.
    const auto atEnd = [](std::int64_t position, std::int64_t max) { return max > 0 && position >= max; };
    const bool mayWait = !fields.fileMaxChanged && !fields.totalMaxChanged && !fields.statusChanged && !fields.detailChanged &&
                         !atEnd(fields.filePos, fields.fileMax) && !atEnd(fields.totalPos, fields.totalMax);
    if (mayWait && sys::PerformanceCounter() - lastHandOverTick < tickFrequency / 30) return;
    handOver();
}

void TDownloaderThread::applyFields() {
    if (fields.filePosChanged) {
        file_progress->SetPosition(fields.filePos);
        fields.filePosChanged = false;
    }
    if (fields.fileMaxChanged) {
        file_progress->SetMax(fields.fileMax);
        fields.fileMaxChanged = false;
    }
    if (fields.totalPosChanged) {
        total_progress->SetPosition(fields.totalPos);
        // The taskbar follows with the maximum the bar has now, before a new one in this report.
        if (taskbar && *taskbar)
            (*taskbar)->SetProgressValue(static_cast<std::uint64_t>(total_progress->Position()),
                                         static_cast<std::uint64_t>(total_progress->Max()));
        fields.totalPosChanged = false;
    }
    if (fields.totalMaxChanged) {
        total_progress->SetMax(fields.totalMax);
        fields.totalMaxChanged = false;
    }
    if (fields.statusChanged) {
        lblStatus->SetCaption(fields.status);
        fields.statusChanged = false;
    }
    if (fields.amountChanged) {
        downloadStatus->SetCaption(fields.amount);
        fields.amountChanged = false;
    }
    if (fields.speedChanged) {
        speedStatus->SetCaption(fields.speed);
        fields.speedChanged = false;
    }
    if (fields.detailChanged) {
        if (detailStatus) detailStatus->SetCaption(fields.detail);
        fields.detailChanged = false;
    }
}

void TDownloaderThread::applyButtons() {
    StartBtn->SetEnabled(buttonsEnabled);
    FullCheckBtn->SetEnabled(buttonsEnabled);
}

void TDownloaderThread::setStatusText(int index, const String& path) {
    lblStatus->Tag = path.IsEmpty() ? index : -index;
    fields.SetStatus(statusCaption(interfaceText(index), path));
}

void TDownloaderThread::showTransferLabels(bool visible) {
    Synchronize([this, visible] {
        downloadStatus->SetVisible(visible);
        speedStatus->SetVisible(visible);
    });
}

void TDownloaderThread::setTaskbarState(TaskbarState state) {
    Synchronize([this, state] {
        if (taskbar && *taskbar) (*taskbar)->SetProgressState(state);
    });
}

// Set here, just before each request, since curl_easy_reset drops them: no kind of transfer (list,
// signature, single file, batch, range, self-update) can go without them.
void TDownloaderThread::setCommonOptions(CURL* handle) {
    lastError[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, lastError);
    if (!caCertificates.empty()) {
        curl_blob blob{caCertificates.data(), caCertificates.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    }
    // No byte for the stall limit ends the attempt; so does a connection (name, TCP, TLS) that
    // takes as long. libcurl's own low-speed check averages over its last five seconds, so a burst
    // before the silence would stretch the limit by that much: the silence is timed here instead.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stallLimit.Seconds()));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onTransferProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
#ifdef _WIN32
    // Schannel fails the handshake when a certificate's revocation server cannot be reached
    // (firewalls, captive portals, proxies, private CAs without one). A certificate known to be
    // revoked is still refused.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
}

int TDownloaderThread::onTransferProgress(void* thread, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
    auto* self = static_cast<TDownloaderThread*>(thread);
    StallWatch& watch = self->watch_;
    // libcurl calls in about once a second while nothing moves.
    const auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != watch.bytes) {
        watch.bytes = downloaded + uploaded;
        watch.since = now;
        return 0;
    }
    if (now - watch.since < self->stallLimit.Duration()) return 0;
    watch.stalled = true;
    return 1;
}

CURLcode TDownloaderThread::perform(CURL* handle) {
    serverError = String();
    bzResult = BZ_OK;
    callbackError = nullptr;
    setCommonOptions(handle);
    watch_ = StallWatch{0, std::chrono::steady_clock::now(), false};
    lastResult = curl_easy_perform(handle);
    // A silence is a connection lost like any other: the callers take it up as they take a cut.
    lastStalled = watch_.stalled && lastResult == CURLE_ABORTED_BY_CALLBACK;
    if (lastStalled) lastResult = CURLE_OPERATION_TIMEDOUT;
    lastStatus = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &lastStatus);
    if (callbackError) std::rethrow_exception(std::exchange(callbackError, nullptr));
    return lastResult;
}

namespace {

bool secureConnectionCode(CURLcode result) {
    switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
        return true;
    default:
        return false;
    }
}

// libcurl's words are ASCII but for system messages in the local code page: those bytes show as "?".
String asciiText(const char* text) {
    std::string ascii(text);
    for (char& c : ascii)
        if (static_cast<unsigned char>(c) >= 0x80 || (c < 0x20 && c != '\n')) c = '?';
    return String::FromAscii(ascii);
}

} // namespace

String TDownloaderThread::secureConnectionFailure() const {
    if (!secureConnectionCode(lastResult)) return String();
    String reason = asciiText(curl_easy_strerror(lastResult));
    if (lastError[0] != '\0') reason += u": " + asciiText(lastError);
    return u"No secure connection to " + address + u"\n" + reason;
}

bool TDownloaderThread::serverDown() const {
    if (lastStatus >= 500 && lastStatus <= 599) return true;
    return connectionLost(lastResult) || lastResult == CURLE_COULDNT_RESOLVE_HOST;
}

bool TDownloaderThread::moveToNextAddress() {
    if (addressInUse + 1 >= addresses.size()) {
        everyAddressFailed = addresses.size() > 1;
        return false;
    }
    address = addresses[++addressInUse];
    return true;
}

String TDownloaderThread::withTried(const String& text) const {
    if (!everyAddressFailed) return text;
    String tried = u"Tried: " + addresses.front();
    for (std::size_t i = 1; i < addresses.size(); ++i) tried += u", " + addresses[i];
    return text.IsEmpty() ? tried : text + u"\n" + tried;
}

void TDownloaderThread::noteFailure(RunOutcome kind, const String& reason) {
    if (outcome != RunOutcome::Updated) return;
    outcome = kind;
    // One line, whatever the message it comes from holds.
    std::u16string line = withTried(reason).u16();
    for (char16_t& c : line)
        if (c == u'\n' || c == u'\r') c = u' ';
    failure = String(std::move(line));
}

void TDownloaderThread::reportFileInUse(const String& path, unsigned error) {
    noteFailure(RunOutcome::Failed, path + u": " + interfaceText(kTextFileInUse) + u" (error " + IntToStr(error) + u")");
    sys::MsgBox(interfaceText(kTextFileInUse), IntToStr(error), sys::IconError);
}

bool TDownloaderThread::reportLocalFailure(const String& path, unsigned error) {
    const String text = localFailureText(path, error);
    if (!text.IsEmpty()) {
        noteFailure(RunOutcome::Failed, text);
        sys::MsgBox(text, IntToStr(error), sys::IconError);
    } else if (sys::ClassifyFileError(error) == sys::FileFault::InUse) {
        reportFileInUse(path, error);
    } else {
        return false;
    }
    localFailure = true;
    return true;
}

void TDownloaderThread::reportWriteFailure(const String& path, unsigned error) {
    if (reportLocalFailure(path, error)) return;
    noteFailure(RunOutcome::Failed, path + u": cannot be written (error " + IntToStr(error) + u")");
    sys::MsgBox(path + u" could not be written.", IntToStr(error), sys::IconError);
    localFailure = true;
}

bool TDownloaderThread::settleProven() {
    const std::optional<CommitGroup::Failure> failed = proven.Settle();
    if (!failed) return true;
    if (!reportLocalFailure(failed->target, failed->error)) {
        reportFileInUse(failed->target, failed->error);
        localFailure = true;
    }
    return false;
}

void TDownloaderThread::pauseBeforeTry(int attempt) const {
    std::this_thread::sleep_for(pauseAfterTry(attempt, stallLimit));
}

bool connectionLost(CURLcode result) {
    switch (result) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
        return true;
    default:
        return false;
    }
}

String stalledText(const String& path) {
    return u"The update server stopped answering: " + path;
}

String TDownloaderThread::transferProblem() const {
    if (lastStalled) return u"the update server stopped answering (no byte for " + IntToStr(stallLimit.Seconds()) + u" s)";
    if (lastStatus >= 400) return u"HTTP " + IntToStr(lastStatus);
    // A write error is a callback that stopped the transfer: the caller knows why.
    if (lastResult == CURLE_OK || lastResult == CURLE_WRITE_ERROR || lastResult == CURLE_ABORTED_BY_CALLBACK) return String();
    String reason = asciiText(curl_easy_strerror(lastResult));
    if (lastError[0] != '\0') reason += u": " + asciiText(lastError);
    return reason;
}

void TDownloaderThread::Execute() {
    try {
        run();
    } catch (const std::exception& error) {
        // The run stops where it is: no end-of-run steps, the buttons stay disabled.
        const auto* ours = dynamic_cast<const Exception*>(&error);
        noteFailure(RunOutcome::Failed, ours ? ours->Message : String::FromUtf8(error.what()));
        Application->ShowException(error);
    }
}

void TDownloaderThread::run() {
    // The run's handle goes on every way out: an error raised, a stop request, the self-update.
    struct HandleCleanup {
        ~HandleCleanup() {
            curl_easy_cleanup(curl);
            curl = nullptr;
        }
    } cleanup;
    curl = curl_easy_init();
    if (!curl) {
        listFetchFailed();
        return;
    }
    showTransferLabels(true);
    buttonsEnabled = false;
    Synchronize([this] { applyButtons(); });

    setStatusText(kTextDownloadingList);
    handOver();

    Synchronize([this] { speedStatus->SetVisible(true); });
    fields.SetSpeed(String());
    handOver();

    // The list comes from the first address that serves it: one that is down hands over to the
    // next, and with a key so does one whose list is not signed or older than the release
    // installed (a mirror left behind). Every file is then proven against this one list.
    FileSet fileSet = makeFileSet();
    File selfEntry;
    std::optional<std::uint64_t> serial;
    ListGate gate;
    for (;;) {
        const CURLcode fetched = fetchList();

        if (listTooLarge) {
            listNotTrusted(u"The update list is larger than " + IntToStr(listLimit / 1000000) + u" MB.");
            return;
        }
        if (serverDown() && moveToNextAddress()) continue;
        // After every address, a 5xx is told as the failed fetch it is.
        if (fetched != CURLE_OK || (everyAddressFailed && serverDown())) {
            listFetchFailed();
            return;
        }
        if (!publicKey.IsEmpty() && !listSignedByPublisher()) {
            if (moveToNextAddress()) continue;
            // A signature that did not arrive proves nothing either way: the fetch failed.
            if (connectionLost(lastResult)) {
                listFetchFailed(u"files.xml.sig");
                return;
            }
            const String secure = secureConnectionFailure();  // of the signature's request
            listNotTrusted(secure.IsEmpty() ? String(u"The update list is not signed by the publisher.") : secure);
            return;
        }

        fields.SetStatus(String()).SetSpeed(String());
        showTransferLabels(false);
        handOver();

        // Taken before the parser works in the bytes: a signed release is known by them.
        std::array<std::uint8_t, 32> listDigest{};
        if (!publicKey.IsEmpty())
            listDigest = sha256Of(std::string_view(reinterpret_cast<const char*>(listStream->Memory()), static_cast<std::size_t>(listStream->Size())));
        listStream->SetPosition(0);
        selfEntry = File();
        serial.reset();
        if (!parseFileListInPlace(*listStream, fileSet, selfEntry, &serial)) {
            noteFailure(RunOutcome::Failed, u"files.xml is no update list" + (lastStatus != 200 && lastStatus != 0 ? u" (HTTP " + IntToStr(lastStatus) + u")" : String()));
            endOfRun();
            return;
        }
        // Every entry passes one gate before anything looks at a file: the launcher's own files are
        // written by the update itself, never as entries (a listed data.dat could turn the rollback
        // check off, a listed ".new" could stand in for a file being proven), and no path may lead
        // out of the game folder.
        gate = passListGate(fileSet, selfEntry, gameExe);
        if (!gate.refusal.IsEmpty()) {
            listNotTrusted(gate.refusal);
            return;
        }
        // An old signed list, replayed to bring old files back or an older launcher.
        if (!publicKey.IsEmpty() && !releaseAccepted(fileSet, serial, listDigest)) {
            // The release could not be kept here (a full disk, say): told already, nothing fetched.
            if (localFailure) {
                setStatusText(kTextCouldNotUpdate);
                handOver();
                endOfRun();
                return;
            }
            if (moveToNextAddress()) continue;
            listNotTrusted(u"The update list is older than the installed game.");
            return;
        }
        break;
    }
    // A path out of the folder fails as a file the player may not write, before any request.
    if (!gate.outside.empty()) {
        outsideEntryFails(gate.outside.front().path);
        if (gate.selfOutside) endOfRun();  // as a self-update that failed
        else if (endProcessAfterFailedDownload) sys::ExitProcess(0);  // as a failed download
        return;
    }

    if (!proveOnly) removeEarlierCopies();
    // A check of the server fetches the updater's copy like any file, and starts nothing.
    if (proveOnly && !selfEntry.path.IsEmpty()) {
        insertIntoFileSet(fileSet, selfEntry);
        selfEntry = File();
    }
    if (!selfEntry.path.IsEmpty()) {
        const int result = selfUpdate(this, selfEntry);
        if (result == 1) return;
        if (result == -1) {
            endOfRun();
            return;
        }
    }

    TransferList files = std::move(fileSet);
    // What data.dat vouches for once every listed file is proven in place.
    const bool listEmpty = files.empty();
    double listNewest = 0.0;
    for (const File& entry : files) listNewest = std::max(listNewest, entry.timestamp);

    const bool useTimestamps = !fullCheck && *storedTimestamp != 0.0;
    std::vector<String> largePaths;
    for (const File& entry : files)
        if (entry.size > singleFileLimit) largePaths.push_back(entry.path);
    checkFiles(this, files, useTimestamps, *storedTimestamp);
    if (Terminated()) return;
    if (!proveOnly) removeLeftoversOfCurrent(largePaths, files);

    largeFilesFirst(files);

    // A check of a server proves both ways its files are taken: by objects and packs, and by path
    // and download.php as launchers from before objects ask for them.
    const bool namesObjects = std::any_of(files.begin(), files.end(), [](const File& entry) { return entry.object || entry.pack; });
    TransferList pathNamed;
    if (proveOnly && useObjects && namesObjects) pathNamed = files;
    if (!downloadFiles(this, files)) {
        if (endProcessAfterFailedDownload) sys::ExitProcess(0);  // as the close button does
        return;
    }
    if (!pathNamed.empty()) {
        useObjects = false;
        fields.SetDetail(u"Proving the files again by their paths and download.php, as launchers from before objects fetch them");
        handOver();
        received = total = 0;
        for (const File& entry : pathNamed) total += entry.size;
        const bool provenByPath = downloadFiles(this, pathNamed);
        useObjects = true;
        if (!provenByPath) return;
    }

    // Written last, once every file it vouches for is on the disk for good; again when there was
    // none to trust (every file was proven by its digest), even with nothing fetched. A check of a
    // server installs nothing and vouches for nothing.
    if (!digestMismatch && !proveOnly && !listEmpty && (listNewest > *storedTimestamp || *storedTimestamp == 0.0)) {
        const String path = storedTimestampPath(gameExe);
        unsigned error = 0;
        if (!writeStoredTimestamp(path, listNewest, &error)) {
            reportWriteFailure(path, error);
            setStatusText(kTextCouldNotUpdate);
        } else {
            *storedTimestamp = listNewest;
        }
    }
    files.clear();
    endOfRun();
}

CURLcode TDownloaderThread::fetchList() {
    url = toUtf8(address + u"files.xml");
    for (int attempt = 1;; ++attempt) {
        listStream = std::make_unique<TMemoryStream>();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, listWriteCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        lastTick = sys::PerformanceCounter();
        const CURLcode fetched = perform(curl);
        handOver();  // the last of the list's progress
        curl_easy_reset(curl);
        // The list is small: asked for again whole.
        if (!connectionLost(fetched) || listTooLarge || attempt == kTransferTries) return fetched;
        pauseBeforeTry(attempt);
    }
}

void TDownloaderThread::listFetchFailed(const String& name) {
    // No file is current yet: the message has no text, unless the server fell silent or the
    // secure connection failed (the certificate or the handshake), which the player or the
    // operator can act on.
    const String problem = transferProblem();
    noteFailure(RunOutcome::Failed, name + u": " + (problem.IsEmpty() ? String(u"no answer") : problem));
    lblStatus->Tag = kTextCouldNotUpdate;
    sys::MsgBox(withTried(lastStalled ? stalledText(name) : secureConnectionFailure()), u"Unable to download...", sys::IconError);
    fields.SetStatus(interfaceText(kTextCouldNotUpdate));
    handOver();
    endOfRun();
}

namespace {

std::size_t signatureWriteCallback(char* data, std::size_t size, std::size_t count, void* thread) {
    return guardCallback(thread, [&]() -> std::size_t {
        std::string& signature = static_cast<TDownloaderThread*>(thread)->listSignature;
        // Anything longer than a signature (an error page, say) is not one: no need to read it all.
        if (signature.size() + size * count > 64) return 0;
        signature.append(data, size * count);
        return size * count;
    });
}

} // namespace

bool TDownloaderThread::listSignedByPublisher() {
    const std::optional<std::vector<PublicKey>> keys = parsePublicKeys(publicKey);
    if (!keys) return false;
    url = toUtf8(address + u"files.xml.sig");
    CURLcode fetched = CURLE_OK;
    for (int attempt = 1;; ++attempt) {
        listSignature.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, signatureWriteCallback);
        fetched = perform(curl);
        curl_easy_reset(curl);
        if (!connectionLost(fetched) || attempt == kTransferTries) break;
        pauseBeforeTry(attempt);
    }
    const std::string_view list(reinterpret_cast<const char*>(listStream->Memory()), static_cast<std::size_t>(listStream->Size()));
    return fetched == CURLE_OK && std::any_of(keys->begin(), keys->end(), [&](const PublicKey& key) {
               return signatureValid(key, list, listSignature);
           });
}

void TDownloaderThread::outsideEntryFails(const String& path) {
    reportFileInUse(path, sys::ErrorAccessDenied);
    lblStatus->Tag = kTextCouldNotUpdate;
    sys::MsgBox(path, u"Unable to download...", sys::IconError);
    fields.SetStatus(interfaceText(kTextCouldNotUpdate));
    handOver();
}

bool TDownloaderThread::releaseAccepted(const FileSet& fileSet, std::optional<std::uint64_t> serial,
                                        const std::array<std::uint8_t, 32>& digest) {
    const String keptAt = releaseSerialPath(gameExe);
    const ReleaseVerdict verdict = judgeRelease(serial, digest, readAcceptedRelease(keptAt), minSerial);
    if (verdict == ReleaseVerdict::Older) return false;
    // No list may be older than the newest file installed either: that alone decides for lists
    // from before serials, and it holds back a list from before the release that a launcher
    // without serials installed.
    if (!fileSet.empty() && std::max_element(fileSet.begin(), fileSet.end(), timestampLess)->timestamp < *storedTimestamp) return false;
    if (verdict == ReleaseVerdict::Newer) {
        // Kept before anything is fetched or replaced: from now on no older list is taken.
        forceDirectories(keptAt.SubString(0, keptAt.view().find_last_of(u"\\/") + 1));
        unsigned error = 0;
        if (!keepAcceptedRelease(keptAt, AcceptedRelease{*serial, digest}, &error)) {
            reportWriteFailure(keptAt, error);
            return false;
        }
    }
    return true;
}

void TDownloaderThread::listNotTrusted(const String& why) {
    noteFailure(RunOutcome::Refused, why);
    lblStatus->Tag = kTextCouldNotUpdate;
    sys::MsgBox(withTried(why), u"Unable to download...", sys::IconError);
    fields.SetStatus(interfaceText(kTextCouldNotUpdate));
    handOver();
    endOfRun();
}

void TDownloaderThread::endOfRun() {
    curl_easy_cleanup(curl);
    curl = nullptr;
    showTransferLabels(false);
    fields.SetFileMax(1).SetFilePos(1).SetTotalMax(1).SetTotalPos(1).SetAmount(String()).SetSpeed(String());
    handOver();
    setTaskbarState(TaskbarState::NoProgress);
    buttonsEnabled = true;
    Synchronize([this] { applyButtons(); });
}

void removeLeftoversOfCurrent(const std::vector<String>& largePaths, const TransferList& toFetch) {
    // A large file that needs nothing may still have what a killed or cut attempt left beside it
    // (its staging file, its resume file), which nothing would take up: it would hold the disk.
    // Small files' leftovers are small, and go when the file is next fetched.
    // Entries to fetch keep their sizes: the large ones among them are few.
    std::vector<String> fetched;
    for (const File& entry : toFetch)
        if (entry.size > singleFileLimit) fetched.push_back(entry.path);
    for (const String& path : largePaths) {
        if (std::find(fetched.begin(), fetched.end(), path) != fetched.end() || !isSafeRelativePath(path)) continue;
        sys::RemoveFile(StagedFile::StagingName(path));
        sys::RemoveFile(StagedFile::ResumeName(path));
    }
}

void largeFilesFirst(TransferList& files) {
    const std::size_t n = files.size();
    std::size_t i = 0;
    while (i < n && files[i].size > singleFileLimit) ++i;
    for (std::size_t pos = i + 1; pos < n; ++pos) {
        if (files[pos].size > singleFileLimit) {
            std::swap(files[i], files[pos]);
            ++i;
        }
    }
}
