#include "PackDownload.h"

#include "Controls.h"
#include "RangeAnswer.h"
#include "System.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Streams of files held already between two wanted ones are fetched with them when the gap is no
// larger than this: one request costs more than a few kilobytes.
constexpr std::int64_t kJoinGapBytes = 64 * 1024;

bool inPack(const File& entry) {
    return entry.pack.has_value() && entry.size > 0;
}

std::int64_t packEnd(const File& entry) {
    return entry.pack->offset + entry.size;
}

// Why a pack's answer could not be taken as it came.
enum class Refusal {
    None,
    Missing,    // a 3xx or 4xx: not served here
    Whole,      // a 200: the server or a cache in the way does not serve ranges
    Misplaced,  // a 206 of another range
};

// One range of a pack: the streams of entries [first, last] and the gaps between them.
struct RangeRequest {
    TDownloaderThread* thread = nullptr;
    std::int64_t from = 0, to = 0;  // pack bytes [from, to)
    std::vector<std::pair<std::int64_t, std::int64_t>> streams;  // each entry's pack bytes, in order
    std::size_t nextStream = 0;
    std::int64_t at = 0;  // the pack byte that the next byte of the body is
    long status = 0;
    bool accepted = false;
    bool otherStatus = false;  // a 5xx or anything else that is neither the range nor a refusal
    Refusal refusal = Refusal::None;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<RangeRequest*>(user);
    return guardCallback(request->thread, [&]() -> std::size_t {
        const std::string_view line(data, size * count);
        if (const std::optional<int> status = statusOfLine(line)) {
            request->status = *status;
            request->accepted = false;
            if (request->status == 206) return line.size();
            if (request->status == 200) request->refusal = Refusal::Whole;
            else if (request->status >= 300 && request->status < 500) request->refusal = Refusal::Missing;
            // A 5xx is the server's trouble, not the pack's: it is asked again, or the next address.
            else request->otherStatus = true;
            return 0;
        }
        if (request->status == 206 && isHeader(line, "content-range:")) {
            // "bytes FROM-LAST/WHOLE" (or "/*"): exactly the range asked for.
            const std::optional<ContentRange> range = contentRangeOf(line);
            if (!range || range->first != static_cast<std::uint64_t>(request->from) || range->last + 1 != static_cast<std::uint64_t>(request->to)) {
                request->refusal = Refusal::Misplaced;
                return 0;
            }
            request->accepted = true;
        }
        return line.size();
    });
}

// Hands the bytes of the range that belong to wanted streams to the extraction, which sees them
// back to back as in a batch answer; the gaps between them are dropped.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<RangeRequest*>(user);
    const auto length = static_cast<std::int64_t>(size * count);
    if (!request->accepted) {
        request->refusal = Refusal::Misplaced;  // a 206 without the Content-Range asked for
        return 0;
    }
    if (request->at + length > request->to) {
        request->refusal = Refusal::Misplaced;
        return 0;
    }
    std::int64_t done = 0;
    while (done < length && request->nextStream < request->streams.size()) {
        const auto [first, end] = request->streams[request->nextStream];
        const std::int64_t at = request->at + done;
        if (at < first) {
            done += std::min(first - at, length - done);
            continue;
        }
        const std::int64_t take = std::min(end - at, length - done);
        const std::size_t taken = extractAnswerCallback(data + done, 1, static_cast<std::size_t>(take), request->thread);
        if (taken != static_cast<std::size_t>(take)) return 0;
        done += take;
        if (at + take == end) ++request->nextStream;
    }
    request->at += length;
    return size * count;
}

// The entries from `first` that one range serves: the same pack, each stream after the one before
// with a small gap at most; `end` is one past them.
std::size_t runEnd(const TransferList& files, std::size_t first, std::size_t packedEnd) {
    std::size_t last = first;
    while (last + 1 < packedEnd) {
        const File& here = files[last];
        const File& next = files[last + 1];
        if (next.pack->name != here.pack->name || next.pack->offset < packEnd(here) || next.pack->offset - packEnd(here) > kJoinGapBytes) break;
        ++last;
    }
    return last + 1;
}

bool damaged(int bzResult) {
    return bzResult == BZ_DATA_ERROR_MAGIC || bzResult == BZ_DATA_ERROR;
}

String packText(const objects::Name& name) {
    return String::FromUtf8(objects::HexName(name).substr(0, 12));
}

String refusalText(const RangeRequest& request, int bzResult) {
    switch (request.refusal) {
    case Refusal::Missing: return u"HTTP " + IntToStr(request.status);
    case Refusal::Whole: return u"ranges not served";
    case Refusal::Misplaced: return u"another range came";
    case Refusal::None: break;
    }
    return bzResult == BZ_DATA_ERROR_MAGIC ? String(u"no bzip2 stream where one was listed") : String(u"a damaged stream");
}

} // namespace

void packedFilesFirst(TDownloaderThread* thread, TransferList& files) {
    if (!thread->useObjects || files.empty()) return;
    // The end of the last large file's stream opened the entry after it: the entries move, so the
    // one that comes first now is opened by the first bytes for it.
    releaseEntry(thread);
    const auto begin = thread->current, end = files.end() - 1;  // the end entry stays last
    const auto packedEnd = std::stable_partition(begin, end, inPack);
    std::stable_sort(begin, packedEnd, [](const File& a, const File& b) {
        return a.pack->name != b.pack->name ? a.pack->name < b.pack->name : a.pack->offset < b.pack->offset;
    });
}

bool downloadPackedFiles(TDownloaderThread* thread, TransferList& files) {
    const auto indexOf = [&files](TransferList::iterator entry) { return static_cast<std::size_t>(entry - files.begin()); };
    std::size_t packedEnd = indexOf(thread->current);
    if (!thread->useObjects) return true;
    while (packedEnd + 1 < files.size() && inPack(files[packedEnd])) ++packedEnd;

    thread->packRoute = true;
    thread->packRejected.clear();
    std::size_t stoppedAt = SIZE_MAX;
    int tries = 0;
    while (indexOf(thread->current) < packedEnd) {
        const std::size_t first = indexOf(thread->current), end = runEnd(files, first, packedEnd);
        RangeRequest request;
        request.thread = thread;
        request.from = files[first].pack->offset;
        request.to = packEnd(files[end - 1]);
        request.at = request.from;
        for (std::size_t i = first; i < end; ++i) request.streams.emplace_back(files[i].pack->offset, packEnd(files[i]));
        const std::string range = std::to_string(request.from) + "-" + std::to_string(request.to - 1);
        thread->url = objectAddress(thread->address, files[first].pack->name, objects::kPackSuffix);
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, thread->url.c_str());
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
        thread->bzResult = BZ_OK;
        const CURLcode result = finishAnswer(thread, thread->perform(curl));
        const std::size_t at = indexOf(thread->current);
        if (result == CURLE_OK && at >= end) continue;

        // A file that could not be written has been told.
        if (result == CURLE_WRITE_ERROR && request.refusal == Refusal::None && !request.otherStatus && !damaged(thread->bzResult)) {
            thread->packRoute = false;
            abandonEntry(thread);
            reportBatchFailure(thread);
            return false;
        }
        releaseEntry(thread);
        // Cut or silent: asked again from the entry it stopped at, a few times, or at the next
        // address when this one is down.
        const bool troubled = request.refusal == Refusal::None && result != CURLE_OK && !damaged(thread->bzResult);
        if (troubled) {
            tries = at == stoppedAt ? tries + 1 : 1;
            stoppedAt = at;
            if (thread->serverDown() && (thread->lastStatus >= 500 || tries >= kTransferTries) && thread->moveToNextAddress()) {
                stoppedAt = SIZE_MAX;
                continue;
            }
            if (tries < kTransferTries && thread->lastStatus < 500) {
                thread->pauseBeforeTry(tries);
                continue;
            }
        }
        // What the pack does not serve as asked goes to download.php, from the entry it stopped at
        // to the pack's last: the rest of the pack is no better. So does what it could not serve in
        // its tries: download.php has tries of its own, and tells the player when it fails too.
        const String why = troubled ? thread->transferProblem() : result == CURLE_OK ? String(u"the answer ended early") : refusalText(request, thread->bzResult);
        std::size_t groupEnd = at;
        while (groupEnd < packedEnd && files[groupEnd].pack->name == files[at].pack->name) ++groupEnd;
        thread->fields.SetDetail(IntToStr(static_cast<std::int64_t>(groupEnd - at)) + u" files of pack " + packText(files[at].pack->name) + u": " +
                                 why + u"; fetched through download.php");
        thread->handOver();
        for (std::size_t i = at; i < groupEnd; ++i) files[i].pack.reset();
        std::rotate(files.begin() + static_cast<std::ptrdiff_t>(at), files.begin() + static_cast<std::ptrdiff_t>(groupEnd),
                    files.begin() + static_cast<std::ptrdiff_t>(packedEnd));
        packedEnd -= groupEnd - at;
        thread->bzResult = BZ_OK;
        stoppedAt = SIZE_MAX;
    }
    thread->packRoute = false;

    // Streams that a pack held whole but that were not the listed files are asked for again by
    // their paths; there a wrong one fails as any other.
    if (!thread->packRejected.empty()) {
        releaseEntry(thread);
        std::int64_t more = 0;
        for (File& entry : thread->packRejected) {
            entry.pack.reset();
            more += entry.size;
        }
        const std::size_t resume = indexOf(thread->current);
        files.insert(files.end() - 1, thread->packRejected.begin(), thread->packRejected.end());
        thread->current = files.begin() + static_cast<std::ptrdiff_t>(resume);
        thread->fields.SetDetail(IntToStr(static_cast<std::int64_t>(thread->packRejected.size())) +
                                 u" files came from their packs unlike the list; fetched through download.php");
        thread->total += more;
        thread->fields.SetTotalMax(thread->total);
        thread->handOver();
        thread->packRejected.clear();
    }
    return true;
}
