// Unpacking downloads while they arrive: bzip2 streams back to back, one per listed file, each
// digested and written block by block, and checked against the list at its end.
#include "DownloaderThread.h"

#include "BatchDecoder.h"
#include "Exception.h"
#include "ParallelDecoder.h"
#include "System.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <set>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // MD5's low-level calls

bz_stream strm;
String serverError;

namespace {

MD5_CTX c;
bool decompressorActive = false;
// A file fetched by a request of its own is large: its blocks are decoded on every processor,
// with `strm` carrying the input and output as for libbzip2.
std::unique_ptr<ParallelDecoder> parallel;
// The other files come in batches, their streams back to back: one decoder takes a whole answer
// (and the next one's, which goes on where it ended) and decodes its streams on every processor.
std::unique_ptr<BatchDecoder> batch;
// With a publisher's key, files are checked by SHA-256 as well.
std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256(nullptr, EVP_MD_CTX_free);
bool sha256Active = false;

void require(bool ok, const char16_t* expression) {
    if (!ok) throw Exception(String(u"Assertion failed: ") + expression);
}

void endDecompressor() {
    parallel.reset();
    batch.reset();
    decompressorActive = false;
}

// The streams that an answer can hold from `current` on: one per entry up to the end entry.
std::uint64_t streamsAhead(TransferList::iterator entry) {
    std::uint64_t streams = 0;
    for (; !entry->path.IsEmpty(); ++entry)
        if (entry->size != 0) ++streams;
    return streams;
}

// Starts the digests of the current entry's stream, and its decompressor: a large file's own, or
// the batch decoder, which a file that follows another in the same answer goes on with.
void startFile(const TDownloaderThread* thread) {
    require(MD5_Init(&c) == 1, u"MD5_Init(&c) == 1");
    sha256Active = !thread->publicKey.IsEmpty();
    if (sha256Active) {
        if (!sha256) sha256.reset(EVP_MD_CTX_new());
        require(sha256 && EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) == 1, u"EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr) == 1");
    }
    if (batch && thread->current->size <= singleFileLimit) return;
    endDecompressor();
    strm.total_in_lo32 = strm.total_in_hi32 = strm.total_out_lo32 = strm.total_out_hi32 = 0;
    if (thread->current->size > singleFileLimit) {
        parallel = std::make_unique<ParallelDecoder>();
    } else {
        BatchDecoder::Options options;
        options.streams = streamsAhead(thread->current);
        batch = std::make_unique<BatchDecoder>(std::move(options));
    }
    decompressorActive = true;
}

int decompress() {
    if (!decompressorActive) return BZ_PARAM_ERROR;
    return parallel ? parallel->Decompress(strm) : batch->Decompress(strm);
}

// Starts the listed file `path` beside its target. Paths that would leave the updater's folder
// are never opened: they fail like a denied file.
bool openTarget(TDownloaderThread* thread, const String& path, bool keepBeside, unsigned* error) {
    if (!isSafeRelativePath(path)) {
        *error = sys::ErrorAccessDenied;
        return false;
    }
    return thread->file.Open(path, keepBeside, error);
}

String exeFileName() {
    const String exe = sys::ExePath();
    const std::size_t slash = exe.view().find_last_of(u"\\/");
    return slash == String::npos ? exe : exe.SubString(slash + 1);
}

String blockText(const char* data, std::size_t length) {
    return String::FromUtf8(std::string_view(data, length));
}

// What was written of a file that could not be written whole goes at once: on a full disk it
// would keep the disk full.
bool writeFailure(TDownloaderThread* thread) {
    const unsigned code = sys::LastErrorCode();
    thread->file.Discard();
    thread->reportWriteFailure(thread->current->path, code);
    return false;
}

void reportMismatch(TDownloaderThread* thread) {
    thread->noteFailure(RunOutcome::Failed, thread->current->path + u": Hashes mismatch!");
    sys::MsgBox(u"Hashes mismatch!", thread->current->path, sys::IconError);
    thread->digestMismatch = true;
}

// Digests and writes one decompressed chunk; false after reporting a failed or short write, or a
// stream that unpacks past the length the list gives (it cannot be the listed file, and could
// fill the disk).
bool consume(TDownloaderThread* thread, const char* buffer, std::uint32_t k) {
    if (k == 0) return true;
    const std::optional<std::int64_t>& length = thread->current->length;
    if (length && thread->file.Size() + k > *length) {
        reportMismatch(thread);
        return false;
    }
    require(MD5_Update(&c, buffer, k) == 1, u"MD5_Update(&c, buffer, sizeof(buffer) - strm.avail_out) == 1");
    if (sha256Active) require(EVP_DigestUpdate(sha256.get(), buffer, k) == 1, u"EVP_DigestUpdate(sha256, buffer, k) == 1");
    std::uint32_t n = 0;
    if (!thread->file.Write(buffer, k, &n)) return writeFailure(thread);
    return true;
}

// Without a key there is nothing to compare; with one, an entry without a SHA-256 cannot match.
bool sha256Matches(const File& entry) {
    if (!sha256Active) return true;
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    require(EVP_DigestFinal_ex(sha256.get(), digest.data(), &length) == 1, u"EVP_DigestFinal_ex(sha256, digest, &length) == 1");
    return entry.sha256 && *entry.sha256 == digest;
}

std::int64_t consumedOfStream() {
    if (batch) return static_cast<std::int64_t>(batch->StreamBytesIn());
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(strm.total_in_hi32) << 32 | strm.total_in_lo32);
}

// Opens a file that follows another in the same download; false after its message.
bool openNext(TDownloaderThread* thread) {
    const String& path = thread->current->path;
    unsigned error = 0;
    if (!openTarget(thread, path, false, &error)) {
        // A path out of the folder is refused as a denied file, told as before.
        if (!isSafeRelativePath(path) || !thread->reportLocalFailure(path, error)) sys::MsgBox(path, IntToStr(error), sys::ButtonsOk);
        return false;
    }
    startFile(thread);
    return true;
}

std::size_t extract(TDownloaderThread* thread, char* data, std::size_t length) {
    char buffer[65536];

    // The first file of a download, or one that no stream's end opened (a file fetched by a
    // request of its own is started by its request).
    if (!thread->file.IsOpen() && !thread->current->path.IsEmpty()) {
        const String& path = thread->current->path;
        const bool first = thread->received == 0;
        // The running updater's next copy stays beside it, as ".new", for its script to move.
        const bool keepBeside = first && path == exeFileName();
        unsigned error = 0;
        if (!openTarget(thread, path, keepBeside, &error)) {
            if (!isSafeRelativePath(path) || !thread->reportLocalFailure(path, error)) thread->reportFileInUse(path, error);
            return 0;
        }
        // A new answer: nothing of an earlier one goes on into it.
        endDecompressor();
        startFile(thread);
        thread->setStatusText(kTextDownloading, path);
        thread->showTransferLabels(true);
        thread->fields.SetFilePos(0).SetFileMax(thread->current->size);
        if (first) {
            thread->fields.SetSpeed(String());
            thread->lastReceived = 0;
        }
        thread->handOver();
    }

    strm.next_in = data;
    strm.avail_in = static_cast<unsigned>(length);
    while (strm.avail_in > 0) {
        const unsigned before = strm.avail_in;
        strm.next_out = buffer;
        strm.avail_out = sizeof buffer;
        thread->bzResult = decompress();
        const auto k = static_cast<std::uint32_t>(sizeof buffer - strm.avail_out);

        if (thread->bzResult == BZ_OK) {
            if (!consume(thread, buffer, k)) return 0;
            continue;
        }
        if (thread->bzResult == BZ_STREAM_END) {
            if (!consume(thread, buffer, k)) return 0;
            unsigned char md[16];
            require(MD5_Final(md, &c) == 1, u"MD5_Final(md, &c) == 1");
            if (parallel) endDecompressor();
            // Only a proven file replaces the installed one; another one is thrown away.
            if (std::equal(md, md + 16, thread->current->hash.begin()) && sha256Matches(*thread->current)) {
                // A large file is put in place at once; small ones wait to be flushed together.
                unsigned error = 0;
                const bool together = thread->groupCommits && thread->current->size <= singleFileLimit;
                if (!(together ? thread->file.CommitWith(thread->proven, &error) : thread->file.Commit(&error))) {
                    if (!thread->reportLocalFailure(thread->current->path, error)) thread->reportFileInUse(thread->current->path, error);
                    return 0;
                }
                if (thread->proven.Full() && !thread->settleProven()) return 0;
            } else {
                thread->file.Discard();
                if (thread->packRoute) thread->packRejected.push_back(*thread->current);
                else reportMismatch(thread);
            }
            do ++thread->current;
            while (thread->current->size == 0 && !thread->current->path.IsEmpty());
            // The end entry: nothing more is expected. A large file comes by a request of its
            // own, which starts it; its file may hold what an earlier attempt left.
            if (thread->current->size == 0 || thread->current->size > singleFileLimit) {
                endDecompressor();
                continue;
            }

            if (!openNext(thread)) return 0;
            thread->setStatusText(kTextDownloading, thread->current->path);
            thread->fields.SetFilePos(0).SetFileMax(thread->current->size);
            continue;
        }
        if (thread->bzResult == BZ_DATA_ERROR_MAGIC) {
            // A message where a stream was expected: keep it for the caller, and leave the file
            // open with a fresh decompressor, so that a retried request continues into it.
            // A batch's answer shows what came where the stream should have begun; the streams
            // before it in the same block are no part of it.
            serverError = batch ? String::FromUtf8(batch->Unexpected().substr(0, 16384)) : blockText(data, std::min<std::size_t>(length, 16384));
            thread->received += static_cast<std::int64_t>(length - (batch ? strm.avail_in : before));
            endDecompressor();
            startFile(thread);
            return 0;
        }
        thread->file.Discard();
        endDecompressor();
        if (thread->packRoute) return 0;  // the rest of that pack goes to download.php
        // With a publisher's key, nothing the server sent is shown as the launcher's words.
        const String shown = thread->publicKey.IsEmpty() ? blockText(data, length) : thread->current->path;
        thread->noteFailure(RunOutcome::Failed, thread->current->path + u": a damaged bzip2 stream (BZ_Error " + IntToStr(thread->bzResult) + u")");
        sys::MsgBox(shown, u"BZ_Error: " + IntToStr(thread->bzResult), sys::ButtonsOk);
        return 0;
    }

    thread->received += static_cast<std::int64_t>(length);
    // Bytes fetched again after an answer that stopped inside a stream do not move the bar back.
    thread->fields.SetTotalPos(std::max(thread->fields.totalPos, thread->received))
        .SetFilePos(consumedOfStream())
        .SetAmount(amountText(thread->received, thread->total));
    thread->nowTick = sys::PerformanceCounter();
    if (thread->nowTick - thread->lastTick > thread->tickFrequency) {
        const double seconds = static_cast<double>(thread->nowTick - thread->lastTick) / static_cast<double>(thread->tickFrequency);
        thread->fields.SetSpeed(speedText(static_cast<double>(thread->received - thread->lastReceived) / seconds));
        thread->lastTick = thread->nowTick;
        thread->lastReceived = thread->received;
    }
    thread->handOverProgress();
    return length;
}

} // namespace

std::size_t extractCallback(char* data, std::size_t size, std::size_t count, void* thread) {
    return guardCallback(thread, [&] { return extract(static_cast<TDownloaderThread*>(thread), data, size * count); });
}

std::size_t extractAnswerCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* thread = static_cast<TDownloaderThread*>(user);
    return guardCallback(thread, [&]() -> std::size_t {
        thread->answerPiece.append(data, size * count);
        const std::int64_t now = sys::PerformanceCounter();
        if (thread->answerPiece.size() < kAnswerPieceBytes && now - thread->answerPieceTick < thread->tickFrequency / 5) return size * count;
        return flushAnswer(thread) ? size * count : 0;
    });
}

CURLcode finishAnswer(TDownloaderThread* thread, CURLcode performed) {
    if (flushAnswer(thread)) return performed;
    // As if the extraction had stopped the transfer there.
    thread->lastResult = CURLE_WRITE_ERROR;
    return CURLE_WRITE_ERROR;
}

bool flushAnswer(TDownloaderThread* thread) {
    thread->answerPieceTick = sys::PerformanceCounter();
    if (thread->answerPiece.empty()) return true;
    std::string piece;
    piece.swap(thread->answerPiece);
    return extract(thread, piece.data(), piece.size()) == piece.size();
}

bool restartEntry(TDownloaderThread* thread) {
    thread->file.Discard();
    if (decompressorActive) thread->received -= consumedOfStream();
    endDecompressor();
    // Nothing before it arrived: the next block opens it as the first file of the download.
    if (thread->received == 0) return true;
    return openNext(thread);
}

void releaseEntry(TDownloaderThread* thread) {
    thread->file.Discard();
    if (decompressorActive) thread->received -= consumedOfStream();
    endDecompressor();
}

void abandonEntry(TDownloaderThread* thread, bool keepForResume) {
    if (keepForResume && thread->file.IsOpen() && decompressorActive) {
        // The blocks that arrived whole are decoded still: what they hold is kept too.
        char buffer[65536];
        char none = 0;
        strm.next_in = &none;
        strm.avail_in = 0;
        int result = BZ_OK;
        while (result == BZ_OK) {
            strm.next_out = buffer;
            strm.avail_out = sizeof buffer;
            result = decompress();
            const auto k = static_cast<std::uint32_t>(sizeof buffer - strm.avail_out);
            std::uint32_t n = 0;
            if (k == 0 || !thread->file.Write(buffer, k, &n)) break;
        }
    }
    if (keepForResume) thread->file.Keep();
    else thread->file.Discard();
    endDecompressor();
}

void enterNextEntry(TDownloaderThread* thread) {
    // The next request's first block opens the next file.
    do ++thread->current;
    while (thread->current->size == 0 && !thread->current->path.IsEmpty());
}

void createDirectories(TDownloaderThread*, TransferList& files) {
    // Ordinal order puts every folder before its subfolders.
    std::set<std::u16string> folders;
    for (const File& entry : files) {
        if (entry.path.IsEmpty() || !isSafeRelativePath(entry.path)) continue;
        const std::u16string& path = entry.path.u16();
        for (std::size_t at = path.find(u'\\'); at != std::u16string::npos; at = path.find(u'\\', at + 1))
            folders.insert(path.substr(0, at));
    }
    for (const std::u16string& folder : folders) {
        if (DirectoryExists(folder)) continue;
        if (!sys::MakeDirectory(folder)) sys::MsgBox(folder, IntToStr(sys::LastErrorCode()), sys::ButtonsOk);
    }
}
