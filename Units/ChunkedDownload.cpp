#include "ChunkedDownload.h"

#include "BackgroundDigest.h"
#include "Bzip2Blocks.h"
#include "ChunkDecoder.h"
#include "ChunkIndex.h"
#include "Chunker.h"
#include "Classes.h"
#include "Controls.h"
#include "Exception.h"
#include "InstalledIndexes.h"
#include "ListSignature.h"
#include "RangeAnswer.h"
#include "StagedFile.h"
#include "System.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kLevel = 9;
// Missing chunks closer than this in the stream go into one range: a request costs more than a
// few kilobytes.
constexpr std::uint64_t kJoinGapBytes = 16 * 1024;

void require(bool ok, const char16_t* expression) {
    if (!ok) throw Exception(String(u"Assertion failed: ") + expression);
}

String sizeText(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) * 0.000001);
    return String::FromAscii(text);
}

// A file read for its chunks, and read again for the ones the new file takes from it.
struct Source {
    String path;
    sys::FileHandle handle = sys::InvalidFile;
    std::uint64_t size = 0;
    ~Source() { sys::CloseFileHandle(handle); }
};

struct LocalChunk {
    const Source* source;
    std::uint64_t offset;
};

// Where a run of missing chunks lies in the stream: chunks [first, last] and their bytes.
struct Range {
    std::size_t first, last;
    std::uint64_t fromByte, toByte;  // toByte exclusive
};

class ChunkedFile {
public:
    ChunkedFile(TDownloaderThread* thread, File& entry, FileTally& tally) : thread_(thread), entry_(entry), path_(entry.path), tally_(tally) {
        if (thread->proveOnly) out_.ProveOnly();
    }
    ~ChunkedFile() { curl_easy_cleanup(handle_); }

    ChunkedOutcome Run();
    // After the file was installed whole: its index, fetched now, is kept for the next update.
    void KeepIndex();

private:
    bool fetchIndex();
    // Where the chunks the new file needs lie here: in the installed copy, by the index kept for it
    // (`useKept`) or by cutting it, and in what an earlier attempt left.
    void findLocalChunks(bool useKept);
    bool placeByKeptIndex(Source& source);
    void scan(Source& source, const std::set<chunks::Digest>& wanted);
    std::vector<Range> plan() const;
    bool enoughDiskSpace();
    ChunkedOutcome write(const std::vector<Range>& ranges);
    bool copyLocal(std::size_t chunk);
    ChunkedOutcome failedHere();
    ChunkedOutcome fetch(const Range& range);
    bool put(std::string bytes);
    void report();
    ChunkedOutcome keepWhatArrived(ChunkedOutcome outcome);

    static std::size_t onIndexData(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onRangeHeader(char* line, std::size_t size, std::size_t count, void* self);
    static std::size_t onRangeData(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t rangeData(const char* data, std::size_t size);
    bool takeDecoded(bool all);

    TDownloaderThread* thread_;
    File& entry_;
    const String path_;
    FileTally& tally_;
    CURL* handle_ = nullptr;
    std::string indexBytes_;
    chunks::ChunkIndex index_;
    std::vector<std::uint64_t> blockStart_;  // per chunk, its first bit in the stream
    std::vector<std::unique_ptr<Source>> sources_;
    std::map<chunks::Digest, LocalChunk> local_;
    std::vector<const LocalChunk*> have_;  // per chunk of the new file: where it lies here, or null
    StagedFile out_;
    std::unique_ptr<BackgroundDigest> digest_;  // of the new file, as it is written
    std::uint64_t reused_ = 0, fetched_ = 0;

    // The range being received.
    const Range* range_ = nullptr;
    std::string pending_;           // bytes of the range not yet handed to the decoder
    std::uint64_t pendingFrom_ = 0; // the stream byte that pending_ starts at
    std::size_t nextChunk_ = 0;     // the next chunk of the range whose block is awaited
    std::uint64_t rangeReceived_ = 0;
    bool rangeAccepted_ = false, rangesIgnored_ = false, badData_ = false;
    bool writeFailed_ = false;  // reported already: the disk is full, say
    bool objectMissing_ = false;  // the range's object answered 4xx
    bool counted_ = true;         // what is fetched counts in the download's amount
    bool keptUsed_ = false;       // the installed copy's chunks were placed by the index kept for it
    std::unique_ptr<chunks::ChunkDecoder> decoder_;
};

std::size_t ChunkedFile::onIndexData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* file = static_cast<ChunkedFile*>(self);
    return guardCallback(file->thread_, [&]() -> std::size_t {
        // Larger than the list says it is: not the index the list vouches for.
        if (file->indexBytes_.size() + size * count > static_cast<std::uint64_t>(file->entry_.index->size)) return 0;
        file->indexBytes_.append(data, size * count);
        return size * count;
    });
}

bool ChunkedFile::fetchIndex() {
    const bool viaObject = thread_->useObjects && entry_.object.has_value();
    thread_->url = viaObject ? objectAddress(thread_->address, entry_.index->sha256, objects::kIndexSuffix)
                             : fileAddress(thread_->address, path_) + std::string(chunks::kIndexSuffix);
    indexBytes_.clear();
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, thread_->url.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, onIndexData);
    const CURLcode result = thread_->perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (counted_) thread_->received += static_cast<std::int64_t>(indexBytes_.size());
    fetched_ += indexBytes_.size();
    // The same index under the stream's path.
    if (viaObject && status >= 400 && status < 500) {
        leaveObject(thread_, entry_);
        return fetchIndex();
    }
    if (result != CURLE_OK || status != 200 || sha256Of(indexBytes_) != entry_.index->sha256) return false;
    std::optional<chunks::ChunkIndex> index = chunks::ReadIndex(indexBytes_);
    // Cut otherwise than here, no chunk could be found in the local copy. The stream's length is
    // checked against the server's answers.
    if (!index || !index->CutAsHere()) return false;
    if (entry_.length && index->length != static_cast<std::uint64_t>(*entry_.length)) return false;
    index_ = std::move(*index);
    blockStart_.resize(index_.chunks.size());
    std::uint64_t bit = bzblocks::kHeaderBits;
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
        blockStart_[i] = bit;
        bit += index_.chunks[i].bits;
    }
    return true;
}

// Cuts a local file as publish cut the new one and keeps where the wanted chunks lie.
void ChunkedFile::scan(Source& source, const std::set<chunks::Digest>& wanted) {
    std::vector<std::uint8_t> block(1 << 20);
    chunks::Chunker chunker;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    require(digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1, u"EVP_DigestInit_ex(digest, EVP_sha256()) == 1");
    std::uint64_t offset = 0, chunkStart = 0;
    const auto endChunk = [&] {
        chunks::Digest sha{};
        unsigned length = 0;
        require(EVP_DigestFinal_ex(digest.get(), sha.data(), &length) == 1, u"EVP_DigestFinal_ex(digest) == 1");
        if (wanted.count(sha)) local_.try_emplace(sha, LocalChunk{&source, chunkStart});
        require(EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1, u"EVP_DigestInit_ex(digest, EVP_sha256()) == 1");
        chunkStart = offset;
    };
    std::uint32_t read = 0;
    while (sys::ReadBytes(source.handle, block.data(), static_cast<std::uint32_t>(block.size()), &read) && read > 0) {
        std::size_t at = 0;
        while (at < read) {
            bool cut = false;
            const std::size_t n = chunker.Next(block.data() + at, read - at, cut);
            require(EVP_DigestUpdate(digest.get(), block.data() + at, n) == 1, u"EVP_DigestUpdate(digest) == 1");
            at += n;
            offset += n;
            if (cut) endChunk();
        }
    }
    if (offset > chunkStart) endChunk();
    source.size = offset;
}

// The installed copy's chunks where the index kept for it puts them, when it is as long as that
// index says. False when there is none: the copy is then cut to find them.
bool ChunkedFile::placeByKeptIndex(Source& source) {
    const std::optional<chunks::ChunkIndex> kept = installedindexes::Find(thread_->gameExe, path_);
    if (!kept || static_cast<std::uint64_t>(sys::FileSize(source.handle)) != kept->length) return false;
    std::set<chunks::Digest> wanted;
    for (const chunks::IndexedChunk& chunk : index_.chunks) wanted.insert(chunk.sha256);
    std::uint64_t offset = 0;
    for (const chunks::IndexedChunk& chunk : kept->chunks) {
        if (wanted.count(chunk.sha256)) local_.try_emplace(chunk.sha256, LocalChunk{&source, offset});
        offset += chunk.length;
    }
    source.size = offset;
    return true;
}

void ChunkedFile::findLocalChunks(bool useKept) {
    local_.clear();
    sources_.clear();
    std::set<chunks::Digest> wanted;
    for (const chunks::IndexedChunk& chunk : index_.chunks) wanted.insert(chunk.sha256);
    keptUsed_ = false;
    for (const String& path : {path_, StagedFile::ResumeName(path_)}) {
        auto source = std::make_unique<Source>();
        source->path = path;
        source->handle = sys::OpenForRead(path);
        if (source->handle == sys::InvalidFile) continue;
        if (useKept && path == path_ && placeByKeptIndex(*source)) keptUsed_ = true;
        else scan(*source, wanted);
        sources_.push_back(std::move(source));
    }
    have_.assign(index_.chunks.size(), nullptr);
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
        const auto found = local_.find(index_.chunks[i].sha256);
        if (found != local_.end()) have_[i] = &found->second;
    }
}

std::vector<Range> ChunkedFile::plan() const {
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
        if (have_[i]) continue;
        const std::uint64_t from = blockStart_[i] / 8, to = (blockStart_[i] + index_.chunks[i].bits + 7) / 8;
        if (!ranges.empty() && ranges.back().last + 1 == i) {
            ranges.back().last = i;
            ranges.back().toByte = to;
            continue;
        }
        // A small stretch of held chunks between two missing ones is fetched with them.
        if (!ranges.empty() && from < ranges.back().toByte + kJoinGapBytes) {
            ranges.back().last = i;
            ranges.back().toByte = to;
            continue;
        }
        ranges.push_back({i, i, from, to});
    }
    return ranges;
}

bool ChunkedFile::enoughDiskSpace() {
    const std::size_t slash = path_.view().find_last_of(u"\\/");
    const String folder = sys::AppFolder() + (slash == String::npos ? String() : path_.SubString(0, slash + 1));
    const std::optional<std::uint64_t> free = sys::FreeDiskSpace(folder);
    if (!free || *free >= index_.length) return true;
    thread_->lblStatus->Tag = kTextCouldNotUpdate;
    const String message = u"There is not enough free space on the disk for " + path_ + u": " + sizeText(index_.length) + u" needed, " +
                           sizeText(*free) + u" free.";
    thread_->noteFailure(RunOutcome::Failed, message);
    sys::MsgBox(message, u"Unable to download...", sys::IconError);
    thread_->fields.SetStatus(thread_->interfaceText(kTextCouldNotUpdate));
    thread_->handOver();
    return false;
}

bool ChunkedFile::put(std::string bytes) {
    std::uint32_t written = 0;
    if (!out_.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written)) {
        const unsigned code = sys::LastErrorCode();
        // Nothing of it is kept for a later attempt: on a full disk it would keep the disk full.
        out_.Discard();
        sys::RemoveFile(StagedFile::ResumeName(path_));
        thread_->reportWriteFailure(path_, code);
        writeFailed_ = true;
        return false;
    }
    digest_->Add(std::move(bytes));
    return true;
}

void ChunkedFile::report() {
    thread_->fields.SetFilePos(out_.Size()).SetTotalPos(thread_->received).SetAmount(amountText(thread_->received, thread_->total));
    thread_->nowTick = sys::PerformanceCounter();
    if (thread_->nowTick - thread_->lastTick > thread_->tickFrequency) {
        const double seconds = static_cast<double>(thread_->nowTick - thread_->lastTick) / static_cast<double>(thread_->tickFrequency);
        thread_->fields.SetSpeed(speedText(static_cast<double>(thread_->received - thread_->lastReceived) / seconds));
        thread_->lastTick = thread_->nowTick;
        thread_->lastReceived = thread_->received;
    }
    thread_->handOverProgress();
}

bool ChunkedFile::copyLocal(std::size_t chunk) {
    const LocalChunk& local = *have_[chunk];
    // A buffer the digest is done with: only what it lacks of this chunk's length is filled first.
    std::string bytes = digest_->Spare();
    bytes.resize(index_.chunks[chunk].length);
    std::uint32_t read = 0;
    // A copy that changed since it was read for its chunks fails the whole file's digest.
    if (!sys::ReadBytesAt(local.source->handle, local.offset, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read) ||
        read != bytes.size())
        return false;
    reused_ += bytes.size();
    if (!put(std::move(bytes))) return false;
    report();
    return true;
}

// A write that failed has been told; a local copy that could not be read is fetched whole.
ChunkedOutcome ChunkedFile::failedHere() {
    if (!writeFailed_) return ChunkedOutcome::WholeFile;
    reportFailedDownload(thread_);
    return ChunkedOutcome::Failed;
}

std::size_t ChunkedFile::onRangeHeader(char* line, std::size_t size, std::size_t count, void* self) {
    auto* file = static_cast<ChunkedFile*>(self);
    return guardCallback(file->thread_, [&]() -> std::size_t {
        const std::string_view header(line, size * count);
        if (const std::optional<int> status = statusOfLine(header)) {
            // A server that answers with the whole file does not serve ranges.
            if (*status == 200) file->rangesIgnored_ = true;
            if (*status >= 400 && *status < 500) file->objectMissing_ = true;
            file->rangeAccepted_ = false;
            return *status == 206 ? header.size() : 0;
        }
        if (isHeader(header, "content-range:")) {
            // Exactly the range asked for, of a stream as long as the index says.
            const std::optional<ContentRange> range = contentRangeOf(header);
            if (!range || range->first != file->range_->fromByte || range->last + 1 != file->range_->toByte ||
                range->whole != file->index_.streamLength)
                return 0;
            file->rangeAccepted_ = true;
        }
        return header.size();
    });
}

std::size_t ChunkedFile::onRangeData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* file = static_cast<ChunkedFile*>(self);
    return guardCallback(file->thread_, [&] { return file->rangeData(data, size * count); });
}

// Hands every block that has arrived whole to the decoder, and writes what it has decoded.
std::size_t ChunkedFile::rangeData(const char* data, std::size_t size) {
    if (!rangeAccepted_ || rangeReceived_ + size > range_->toByte - range_->fromByte) return 0;
    rangeReceived_ += size;
    thread_->received += static_cast<std::int64_t>(size);
    fetched_ += size;
    pending_.append(data, size);
    const std::uint64_t arrived = pendingFrom_ + pending_.size();
    while (nextChunk_ <= range_->last) {
        const std::uint64_t start = blockStart_[nextChunk_], end = start + index_.chunks[nextChunk_].bits;
        if ((end + 7) / 8 > arrived) break;
        const std::uint64_t first = start / 8;
        std::string bytes = pending_.substr(static_cast<std::size_t>(first - pendingFrom_), static_cast<std::size_t>((end + 7) / 8 - first));
        while (decoder_->Full())
            if (!takeDecoded(false)) return 0;
        decoder_->Add(std::move(bytes), start % 8, index_.chunks[nextChunk_], kLevel);
        ++nextChunk_;
        // The next block may begin in the byte where this one ends.
        const std::uint64_t keepFrom = end / 8;
        pending_.erase(0, static_cast<std::size_t>(keepFrom - pendingFrom_));
        pendingFrom_ = keepFrom;
    }
    report();
    return size;
}

// Writes the oldest decoded chunk (every one, with `all`). False when a block was not its chunk.
bool ChunkedFile::takeDecoded(bool all) {
    do {
        if (!decoder_->Pending()) return true;
        std::optional<std::string> content = decoder_->Next();
        if (!content) {
            badData_ = true;
            return false;
        }
        if (!put(std::move(*content))) return false;
        report();
    } while (all);
    return true;
}

ChunkedOutcome ChunkedFile::fetch(const Range& range) {
    range_ = &range;
    pending_.clear();
    pendingFrom_ = range.fromByte;
    nextChunk_ = range.first;
    rangeReceived_ = 0;
    rangeAccepted_ = false;
    // Chunks held here within the range come with it; they are written from the range too.
    const std::string text = std::to_string(range.fromByte) + "-" + std::to_string(range.toByte - 1);
    const bool viaObject = thread_->useObjects && entry_.object.has_value();
    thread_->url = streamAddress(thread_, entry_);
    objectMissing_ = false;
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, thread_->url.c_str());
    curl_easy_setopt(handle_, CURLOPT_RANGE, text.c_str());
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, onRangeHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, onRangeData);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    const CURLcode result = thread_->perform(handle_);
    const bool whole = result == CURLE_OK && nextChunk_ > range.last && rangeReceived_ == range.toByte - range.fromByte;
    if (writeFailed_) return ChunkedOutcome::Failed;
    // The same stream under its path: the range again there.
    if (viaObject && objectMissing_) {
        leaveObject(thread_, entry_);
        return fetch(range);
    }
    if (badData_ || rangesIgnored_) return ChunkedOutcome::WholeFile;
    if (!whole) {
        // Written so far stays for the next attempt: what did arrive is not fetched again.
        takeDecoded(true);
        const bool lost = connectionLost(result) || (result == CURLE_OK && rangeAccepted_);
        return lost ? ChunkedOutcome::Retry : ChunkedOutcome::WholeFile;
    }
    if (takeDecoded(true)) return ChunkedOutcome::Installed;
    return writeFailed_ ? ChunkedOutcome::Failed : ChunkedOutcome::WholeFile;
}

ChunkedOutcome ChunkedFile::write(const std::vector<Range>& ranges) {
    unsigned error = 0;
    if (!out_.Open(path_, false, &error)) {
        if (!thread_->reportLocalFailure(path_, error)) thread_->reportFileInUse(path_, error);
        reportFailedDownload(thread_);
        return ChunkedOutcome::Failed;
    }
    const bool withSha256 = !thread_->publicKey.IsEmpty();
    digest_ = std::make_unique<BackgroundDigest>(withSha256);
    decoder_ = std::make_unique<chunks::ChunkDecoder>();
    reused_ = 0;
    std::size_t chunk = 0;
    for (const Range& range : ranges) {
        for (; chunk < range.first; ++chunk)
            if (!copyLocal(chunk)) return failedHere();
        const ChunkedOutcome outcome = fetch(range);
        if (outcome == ChunkedOutcome::Failed) return failedHere();
        if (outcome != ChunkedOutcome::Installed) return outcome;
        chunk = range.last + 1;
    }
    for (; chunk < index_.chunks.size(); ++chunk)
        if (!copyLocal(chunk)) return failedHere();

    const BackgroundDigest::Digests digests = digest_->Finish();
    require(digests.ok, u"digests.ok");
    const bool proven = out_.Size() == static_cast<std::int64_t>(index_.length) && digests.md5 == entry_.hash &&
                        (!withSha256 || (entry_.sha256 && *entry_.sha256 == digests.sha256));
    // Every chunk was the index's, yet the whole is not the list's file: the index is not its
    // own. Fetched whole, the stream's digest decides.
    if (!proven) {
        out_.Discard();
        return ChunkedOutcome::WholeFile;
    }
    for (const auto& source : sources_) {
        sys::CloseFileHandle(source->handle);
        source->handle = sys::InvalidFile;
    }
    if (!out_.Commit(&error)) {
        if (!thread_->reportLocalFailure(path_, error)) thread_->reportFileInUse(path_, error);
        reportFailedDownload(thread_);
        return ChunkedOutcome::Failed;
    }
    return ChunkedOutcome::Installed;
}

// After an attempt that did not install the file: the larger of what it wrote and what an earlier
// attempt left waits under the resume name.
ChunkedOutcome ChunkedFile::keepWhatArrived(ChunkedOutcome outcome) {
    decoder_.reset();
    const std::int64_t written = out_.Size();
    const bool open = out_.IsOpen();
    out_.Keep();
    for (const auto& source : sources_) {
        sys::CloseFileHandle(source->handle);
        source->handle = sys::InvalidFile;
    }
    if (!open) return outcome;
    const String resume = StagedFile::ResumeName(path_), staging = StagedFile::StagingName(path_);
    std::uint64_t earlier = 0;
    for (const auto& source : sources_)
        if (source->path == resume) earlier = source->size;
    if (static_cast<std::uint64_t>(written) >= earlier) sys::MoveFileOver(staging, resume);
    else sys::RemoveFile(staging);
    return outcome;
}

ChunkedOutcome ChunkedFile::Run() {
    handle_ = curl_easy_init();
    if (!handle_) return ChunkedOutcome::WholeFile;
    thread_->setStatusText(kTextDownloading, path_);
    thread_->showTransferLabels(true);
    thread_->fields.SetFilePos(0).SetFileMax(entry_.size).SetSpeed(String());
    thread_->handOver();

    keepEarlierAttempt(path_);
    // Nothing held here yet: nothing to reuse, the index would be fetched for nothing.
    if (!FileExists(path_) && !FileExists(StagedFile::ResumeName(path_))) return ChunkedOutcome::WholeFile;
    if (!fetchIndex()) return ChunkedOutcome::WholeFile;
    // The installed copy's chunks where the index kept for it puts them, without reading it; when
    // that index turns out not to describe the copy, the copy is cut after all.
    ChunkedOutcome outcome = ChunkedOutcome::WholeFile;
    for (bool useKept = true;; useKept = false) {
        findLocalChunks(useKept);
        const bool byKept = keptUsed_;
        if (local_.empty()) {
            if (byKept) continue;
            return ChunkedOutcome::WholeFile;
        }
        const std::vector<Range> ranges = plan();
        std::uint64_t toFetch = 0;
        for (const Range& range : ranges) toFetch += range.toByte - range.fromByte;
        if (!enoughDiskSpace()) return ChunkedOutcome::Failed;

        // What this file adds to the download is what is fetched of it, not its whole stream.
        tally_.Expect(thread_, static_cast<std::int64_t>(toFetch));
        thread_->fields.SetFileMax(static_cast<std::int64_t>(index_.length));
        thread_->handOver();

        outcome = write(ranges);
        if (outcome == ChunkedOutcome::WholeFile && byKept) {
            installedindexes::Forget(thread_->gameExe, path_);
            continue;
        }
        break;
    }
    if (outcome != ChunkedOutcome::Installed) return keepWhatArrived(outcome);
    decoder_.reset();
    sys::RemoveFile(StagedFile::ResumeName(path_));
    if (!thread_->proveOnly) installedindexes::Keep(thread_->gameExe, path_, indexBytes_);
    thread_->fields.SetDetail(path_ + u": " + sizeText(reused_) + u" reused, " + sizeText(fetched_) + u" fetched");
    thread_->handOver();
    return ChunkedOutcome::Installed;
}

void ChunkedFile::KeepIndex() {
    if (thread_->proveOnly) return;
    handle_ = curl_easy_init();
    if (!handle_) return;
    counted_ = false;
    if (fetchIndex()) installedindexes::Keep(thread_->gameExe, path_, indexBytes_);
    else installedindexes::Forget(thread_->gameExe, path_);
}

} // namespace

void keepIndexOf(TDownloaderThread* thread, File entry) {
    FileTally tally(thread);
    ChunkedFile file(thread, entry, tally);
    file.KeepIndex();
}

FileTally::FileTally(const TDownloaderThread* thread) : startReceived(thread->received), counted(thread->current->size) {}

void FileTally::Expect(TDownloaderThread* thread, std::int64_t more) {
    const std::int64_t expected = thread->received - startReceived + more;
    thread->total += expected - counted;
    counted = expected;
    thread->fields.SetTotalMax(thread->total);
    thread->handOver();
}

void keepEarlierAttempt(const String& path) {
    const String staging = StagedFile::StagingName(path), resume = StagedFile::ResumeName(path);
    if (!FileExists(staging)) return;
    std::int64_t stagingSize = -1, resumeSize = -1;
    if (const sys::FileHandle file = sys::OpenForRead(staging); file != sys::InvalidFile) {
        stagingSize = sys::FileSize(file);
        sys::CloseFileHandle(file);
    }
    if (const sys::FileHandle file = sys::OpenForRead(resume); file != sys::InvalidFile) {
        resumeSize = sys::FileSize(file);
        sys::CloseFileHandle(file);
    }
    if (stagingSize >= resumeSize) {
        // Left by a run that may have been killed before it flushed: on the disk before its move.
        if (const sys::FileHandle file = sys::OpenForRead(staging); file != sys::InvalidFile) {
            sys::FlushFile(file);
            sys::CloseFileHandle(file);
        }
        sys::MoveFileOver(staging, resume);
    }
    else sys::RemoveFile(staging);
}

ChunkedOutcome fetchByChunks(TDownloaderThread* thread, FileTally& tally) {
    ChunkedFile file(thread, *thread->current, tally);
    const ChunkedOutcome outcome = file.Run();
    if (outcome == ChunkedOutcome::Installed) enterNextEntry(thread);
    return outcome;
}
