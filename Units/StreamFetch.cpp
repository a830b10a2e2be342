// One bzip2 stream fetched by a request of its own (a large file, the updater's own copy), taken
// up where it stood when the connection is cut or falls silent.
#include "DownloaderThread.h"
#include "RangeAnswer.h"

#include <optional>
#include <string>
#include <string_view>

namespace {

struct StreamRequest {
    explicit StreamRequest(TDownloaderThread* thread_) : thread(thread_), entry(thread_->current), startReceived(thread_->received) {}

    TDownloaderThread* thread;
    TransferList::iterator entry;
    std::int64_t startReceived;  // thread->received when the stream began
    std::int64_t reached = 0;    // bytes of the stream handed to the extraction
    // The whole stream's length, as an answer of the whole stream announced it.
    std::optional<std::int64_t> length;
    bool rangesIgnored = false;  // the server answered a range with the whole stream

    // The request in flight.
    std::int64_t from = 0;     // the stream byte it asks from; 0: the whole stream
    long status = 0;
    bool rangeAccepted = false;  // 206 with the Content-Range asked for
    bool rangeRefused = false;   // any other answer to a range: not a byte of it is taken
    bool restartWhole = false;   // a whole stream came instead of the range: start again
    bool viaObject = false;      // asked for under its content name
    bool objectMissing = false;  // which the server does not serve (a 4xx): not a byte is taken

    void begin(std::int64_t first) {
        from = first;
        status = 0;
        rangeAccepted = rangeRefused = restartWhole = objectMissing = false;
    }

    // What arrived of the stream goes, and it starts again from its first byte.
    void startAgain() {
        abandonEntry(thread);
        thread->received = startReceived;
        reached = 0;
    }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<StreamRequest*>(user);
    return guardCallback(request->thread, [&]() -> std::size_t {
        const std::string_view line(data, size * count);
        if (const std::optional<int> status = statusOfLine(line)) {
            request->status = *status;
            request->rangeAccepted = false;
            if (request->viaObject && request->status >= 400 && request->status < 500) {
                request->objectMissing = true;
                return 0;
            }
            if (request->from == 0) return line.size();
            // A range asked for: the rest of the stream, or the whole stream from a server that
            // serves no ranges. Nothing else is taken for it.
            if (request->status == 200) {
                request->restartWhole = true;
                return line.size();
            }
            if (request->status == 206) return line.size();
            request->rangeRefused = true;
            return 0;
        }
        if (request->status == 200 && isHeader(line, "content-length:")) {
            request->length = contentLengthOf(line);
            return line.size();
        }
        if (request->status == 206 && isHeader(line, "content-range:")) {
            // "bytes FIRST-LAST/WHOLE": from the byte reached to the stream's end, of a stream as
            // long as the whole answer announced.
            const std::optional<ContentRange> range = contentRangeOf(line);
            if (!range || !range->whole || range->first != static_cast<std::uint64_t>(request->from) || range->last + 1 != *range->whole ||
                (request->length && *range->whole != static_cast<std::uint64_t>(*request->length))) {
                request->rangeRefused = true;
                return 0;
            }
            request->rangeAccepted = true;
        }
        return line.size();
    });
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<StreamRequest*>(user);
    const std::size_t length = size * count;
    if (request->from > 0 && !request->rangeAccepted && !request->restartWhole) {
        // A 206 without the Content-Range asked for.
        request->rangeRefused = true;
        return 0;
    }
    if (request->restartWhole) {
        request->restartWhole = false;
        request->rangesIgnored = true;
        request->from = 0;
        try {
            request->startAgain();
        } catch (...) {
            request->thread->keepCallbackError(std::current_exception());
            return 0;
        }
    }
    const std::size_t taken = extractCallback(data, size, count, request->thread);
    if (taken == length) request->reached += static_cast<std::int64_t>(length);
    return taken;
}

} // namespace

bool fetchStream(TDownloaderThread* thread, CURL* handle, CURLcode& result) {
    StreamRequest request(thread);
    const String path = thread->current->path;
    const auto address = [&] {
        request.viaObject = thread->useObjects && thread->current->object.has_value();
        thread->url = streamAddress(thread, *thread->current);
    };
    address();
    for (int attempt = 1;; ++attempt) {
        request.begin(request.rangesIgnored ? 0 : request.reached);
        // A request that starts again from the first byte starts the file again too.
        if (request.from == 0 && request.reached > 0) request.startAgain();
        const std::string range = std::to_string(request.from) + "-";
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_URL, thread->url.c_str());
        if (request.from > 0) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &request);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request);
        result = thread->perform(handle);
        // An answer that ends before the stream does (empty, cut short) has failed like an error page.
        if (thread->current != request.entry) return result == CURLE_OK;
        // The same bytes under the path: taken up from where the object left off.
        if (request.objectMissing) {
            leaveObject(thread, *thread->current);
            address();
            attempt = 0;
            continue;
        }
        // A range answered otherwise than asked is tried once more from the start.
        const bool again = connectionLost(result) || (request.rangeRefused && result == CURLE_WRITE_ERROR);
        if (again && attempt < kTransferTries) {
            if (request.rangeRefused) request.rangesIgnored = true;
            thread->pauseBeforeTry(attempt);
            continue;
        }
        // A server that is down hands the stream to the next address, with fresh tries: taken up
        // from the byte reached (the mirror serves the same stream), or after an error page that
        // went to the extraction as the stream's start, from the first.
        if (!thread->serverDown() || !thread->moveToNextAddress()) return false;
        address();
        if (thread->lastStatus >= 500 && request.from == 0) request.startAgain();
        request.rangesIgnored = false;  // that was the other server's way
        attempt = 0;
    }
}
