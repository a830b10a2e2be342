// Fetching the files the check found missing or changed: large ones one per request, the rest in
// download.php batches whose answer is their streams back to back.
#include "DownloaderThread.h"

#include "ChunkedDownload.h"
#include "DiskSpace.h"
#include "PackDownload.h"

#include "Controls.h"
#include "Exception.h"
#include "System.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// The list of names, bzip2-compressed in memory.
std::string bzCompress(const std::string& source) {
    const auto sourceLen = static_cast<unsigned>(source.size());
    const int blockSize100k = 9, verbosity = 0, workFactor = 0;
    std::string dest(static_cast<std::size_t>(source.size() * 1.01 + 1) + 600, '\0');
    auto destLen = static_cast<unsigned>(dest.size());
    if (BZ2_bzBuffToBuffCompress(dest.data(), &destLen, const_cast<char*>(source.data()), sourceLen, blockSize100k,
                                 verbosity, workFactor) != BZ_OK)
        throw Exception(u"Assertion failed: BZ2_bzBuffToBuffCompress(dest.c_str(), &destLen, source, sourceLen, "
                        u"blockSize100k, verbosity, workFactor) == BZ_OK");
    dest.resize(destLen);
    return dest;
}

std::string percentEncode(const std::string& bytes) {
    char* escaped = curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    std::string result = escaped ? escaped : "";
    curl_free(escaped);
    return result;
}


// A file fetched by a request of its own. With a chunk index, what the player holds already is
// copied and only the rest fetched by ranges; a connection lost on the way is taken up again, a
// few times, from what arrived. False after a failure that has been reported.
bool fetchLargeFile(TDownloaderThread* thread) {
    const bool indexed = thread->current->index.has_value();
    FileTally tally(thread);
    if (indexed) {
        for (int attempt = 1;; ++attempt) {
            const ChunkedOutcome outcome = fetchByChunks(thread, tally);
            if (outcome == ChunkedOutcome::Installed) return true;
            if (outcome == ChunkedOutcome::Failed) return false;
            if (outcome == ChunkedOutcome::WholeFile) break;
            // What arrived waits for the next start, or for the next address when this one is down.
            if (attempt == kTransferTries && thread->serverDown() && thread->moveToNextAddress()) {
                attempt = 0;
                continue;
            }
            if (attempt == kTransferTries) {
                reportFailedDownload(thread);
                return false;
            }
            thread->pauseBeforeTry(attempt);
        }
        // What an earlier attempt left is not overwritten by the whole file's.
        keepEarlierAttempt(thread->current->path);
        // The whole stream, besides what the chunks fetched.
        tally.Expect(thread, thread->current->size);
    }
    const String path = thread->current->path;
    const File entry = *thread->current;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> single(curl_easy_init(), curl_easy_cleanup);
    CURLcode result = CURLE_FAILED_INIT;
    if (single && fetchStream(thread, single.get(), result)) {
        if (indexed) {
            sys::RemoveFile(StagedFile::ResumeName(path));  // nothing more to take up
            if (!thread->digestMismatch) keepIndexOf(thread, entry);
        }
        return true;
    }
    // With an index, what arrived is taken up at the next start, from where the chunks' attempts
    // leave theirs; not after a file that could not be written here (a full disk keeps nothing).
    const bool resume = indexed && !thread->localFailure;
    abandonEntry(thread, resume);
    if (resume) keepEarlierAttempt(path);
    else if (thread->localFailure) sys::RemoveFile(StagedFile::ResumeName(path));
    reportFailedDownload(thread);
    return false;
}

} // namespace

namespace {

// After a file that could not be written here, which the player has been told about: the route
// that met it only ends the run, with no words of the server's.
bool toldLocally(TDownloaderThread* thread) {
    if (!thread->localFailure) return false;
    thread->setStatusText(kTextCouldNotUpdate);
    thread->handOver();
    return true;
}

} // namespace

void reportBatchFailure(TDownloaderThread* thread) {
    if (toldLocally(thread)) return;
    const String problem = thread->transferProblem();
    thread->noteFailure(RunOutcome::Failed, thread->current->path + u": " +
                                                (!problem.IsEmpty()       ? problem
                                                 : !serverError.IsEmpty() ? String(u"the answer was no bzip2 stream")
                                                                          : String(u"the answer ended before the file")));
    thread->lblStatus->Tag = kTextCouldNotUpdate;
    // "Missing", a separator and system\a.dat.bz2 become system\a.dat; a text too short for that
    // shows nothing of it. An answer that simply ended names the entry it stopped at.
    // With a publisher's key nothing the server sent is shown under the launcher's name: the
    // listed path of the entry it stopped at says as much.
    String text = thread->publicKey.IsEmpty() ? serverError : String();
    if (text.StartsWith(u"Missing")) text = text.Length() >= 12 ? text.SubString(8, text.Length() - 12) : String();
    else if (text.IsEmpty()) text = thread->current->path;
    // A server that fell silent, or a connection that failed its certificate or handshake, has
    // nothing to do with the path's case.
    const String secure = thread->secureConnectionFailure();
    if (thread->lastStalled) text = stalledText(thread->current->path);
    else text += u"\n" + (secure.IsEmpty() ? thread->interfaceText(kTextCaseSensitive) : secure);
    sys::MsgBox(thread->withTried(text), u"Unable to download...", sys::IconError);
    thread->fields.SetStatus(thread->interfaceText(kTextCouldNotUpdate));
    thread->handOver();
}

void reportFailedDownload(TDownloaderThread* thread) {
    if (toldLocally(thread)) return;
    const String problem = thread->transferProblem();
    thread->noteFailure(RunOutcome::Failed, thread->current->path + u": " +
                                                (problem.IsEmpty() ? String(u"the answer was not the whole file") : problem));
    thread->lblStatus->Tag = kTextCouldNotUpdate;
    const String secure = thread->secureConnectionFailure();
    const String& path = thread->current->path;
    sys::MsgBox(thread->withTried(thread->lastStalled ? stalledText(path) : secure.IsEmpty() ? path : path + u"\n" + secure),
                u"Unable to download...", sys::IconError);
    thread->fields.SetStatus(thread->interfaceText(kTextCouldNotUpdate));
    thread->handOver();
}

bool forceDirectories(const String& folder) {
    if (folder.IsEmpty() || DirectoryExists(folder)) return true;
    const std::size_t slash = folder.view().find_last_of(u"\\/", folder.Length() >= 2 ? folder.Length() - 2 : 0);
    if (slash != String::npos && !forceDirectories(folder.SubString(0, slash + 1))) return false;
    return sys::MakeDirectory(folder) || DirectoryExists(folder);
}

namespace {

bool fetchFiles(TDownloaderThread* thread, TransferList& files);

} // namespace

bool downloadFiles(TDownloaderThread* thread, TransferList& files) {
    createDirectories(thread, files);
    if (files.empty()) {
        thread->setStatusText(kTextUpToDate);
        thread->handOver();
        return true;
    }
    // Known before any byte moves: an update that cannot fit is told at once.
    if (!thread->proveOnly && !enoughSpaceForUpdate(thread, files)) return false;
    thread->groupCommits = true;
    const bool fetched = fetchFiles(thread, files);
    thread->groupCommits = false;
    // What was proven is put in place whatever stopped the rest, before the run records anything;
    // only then is the download complete. A file whose digest differs from the list leaves the
    // installation not updated.
    const bool settled = thread->settleProven();
    if (fetched) {
        thread->setStatusText(thread->digestMismatch || !settled ? kTextCouldNotUpdate : kTextDownloadComplete);
        thread->handOver();
    }
    return fetched && settled;
}

namespace {

bool fetchFiles(TDownloaderThread* thread, TransferList& files) {
    const std::size_t slash = thread->gameExe.LastIndexOf(u'\\');
    const String gameFolder = sys::AppFolder() + (slash == String::npos ? String() : thread->gameExe.SubString(0, slash + 1));
    if (!forceDirectories(gameFolder)) sys::MsgBox(u"Nie utworzono dla run_custom", String(), sys::IconError);

    thread->setTaskbarState(TaskbarState::Normal);
    thread->current = files.begin();
    thread->hasCurrent = true;
    thread->received = 0;
    thread->fields.SetTotalPos(0).SetTotalMax(thread->total);
    thread->handOver();
    thread->lastTick = sys::PerformanceCounter();

    while (thread->current->size > singleFileLimit)
        if (!fetchLargeFile(thread)) return false;
    packedFilesFirst(thread, files);
    if (!downloadPackedFiles(thread, files)) return false;

    std::string listText;
    std::uint32_t collected = 0;
    // The requests that stopped at the same entry, one after the other.
    std::size_t stoppedAt = SIZE_MAX;
    int tries = 0;
    thread->url = toUtf8(thread->address + u"download.php");
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, thread);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, extractAnswerCallback);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, thread->url.c_str());

    const auto indexOf = [&files](TransferList::iterator entry) { return static_cast<std::size_t>(entry - files.begin()); };
    const std::size_t endIndex = files.size() - 1;
    std::string body;  // must outlive the request
    for (std::size_t i = indexOf(thread->current); i < endIndex;) {
        collected += static_cast<std::uint32_t>(static_cast<std::uint64_t>(files[i].size) & 0xFFFFFFFFu);
        listText += toUtf8(files[i].path);
        listText += ".bz2*";
        if (collected <= batchLimit && i + 1 != endIndex) {
            ++i;
            continue;
        }
        listText.pop_back();
        body = "files=" + percentEncode(bzCompress(listText));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        const CURLcode result = finishAnswer(thread, thread->perform(curl));
        collected = 0;
        listText.clear();
        // The request has ended well only when every entry it named has arrived whole.
        if (result == CURLE_OK && indexOf(thread->current) > i) {
            i = indexOf(thread->current);
            continue;
        }
        // An answer that was no stream, or that ended or fell silent before its last entry, is asked
        // for again from the entry it stopped at, a few times; a file that could not be written or a
        // damaged stream is not.
        const bool failedHere = result == CURLE_WRITE_ERROR && thread->bzResult != BZ_DATA_ERROR_MAGIC;
        const std::size_t at = indexOf(thread->current);
        tries = at == stoppedAt ? tries + 1 : 1;
        stoppedAt = at;
        // A server that is down (a 5xx at once, a lost connection once its tries are spent) hands the
        // rest of the run to the next address, from the entry it stopped at, with fresh tries.
        if (!failedHere && thread->serverDown() && (thread->lastStatus >= 500 || tries >= kTransferTries) &&
            thread->moveToNextAddress()) {
            stoppedAt = SIZE_MAX;
            thread->url = toUtf8(thread->address + u"download.php");
            curl_easy_setopt(curl, CURLOPT_URL, thread->url.c_str());
            if (restartEntry(thread)) {
                i = indexOf(thread->current);
                continue;
            }
        }
        if (!failedHere && tries < kTransferTries) {
            thread->pauseBeforeTry(tries);
            if (restartEntry(thread)) {
                i = indexOf(thread->current);
                continue;
            }
        }
        abandonEntry(thread);
        reportBatchFailure(thread);
        return false;
    }

    return true;
}

} // namespace
