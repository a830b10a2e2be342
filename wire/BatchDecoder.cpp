#include "BatchDecoder.h"

#include "Bzip2Blocks.h"
#include "DecodedOutput.h"
#include "Thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr std::size_t kChunk = 64 * 1024;       // output handed over at a time
constexpr std::size_t kFrontOutput = 4 << 20;   // output of the stream being delivered, waiting
constexpr std::size_t kAheadOutput = 8 << 20;   // output of the streams behind it, waiting together
constexpr std::size_t kAheadInput = 8 << 20;    // input of the streams found whole, waiting
constexpr std::size_t kInputStep = 64 * 1024;   // input taken between two searches for end markers
constexpr std::size_t kMaxStreams = 64;         // streams found whole and not yet delivered
constexpr std::size_t kHeaderBytes = 4;         // "BZh" and the level digit

enum class Stage {
    Waiting,   // for a worker
    Deferred,  // its output would not fit behind the front one: decoded once it is the front
    Decoding,
    Done,
    NotAtEnd,  // the stream goes on past the end marker that closed it: that one is false
    Failed,
};

using decodedoutput::Chunk;

// One stream of the answer, from its header to its end marker's last byte; or, marked
// `unexpected`, what came where a stream should have begun. Its bytes are fixed before a worker
// sees it; the rest is guarded by the decoder's mutex.
struct Piece {
    std::uint64_t start = 0;   // offset in the answer
    std::vector<char> bytes;
    bool unexpected = false;
    std::size_t absorbed = 0;  // of an unexpected piece's bytes, the ones that were taken in

    Stage stage = Stage::Waiting;
    unsigned attempt = 0;  // decodes started: a worker whose piece was taken again leaves it alone
    int error = BZ_OK;
    bool cancelled = false;
    bool tooLargeForCaller = false;  // its output outgrew what the caller's thread holds
    std::deque<Chunk> output;
    std::size_t buffered = 0;
    std::uint64_t handed = 0;  // output handed over by the decode that is current
};

void take(bz_stream& io, std::size_t count) {
    io.next_in += count;
    io.avail_in -= static_cast<unsigned>(count);
}

} // namespace

struct BatchDecoder::Impl {
    explicit Impl(Options options_) : options(std::move(options_)) {
        std::sort(options.falseEnds.begin(), options.falseEnds.end());
        workerCount = options.workers ? options.workers : TThread::ProcessorCount();
        pool.Keep(kMaxStreams + 2 * workerCount);
        for (unsigned i = 0; i < workerCount; ++i) threads.emplace_back([this] { work(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (const auto& piece : pieces) piece->cancelled = true;
        }
        workersWake.notify_all();
        for (std::thread& thread : threads) thread.join();
        if (sequentialOpen) BZ2_bzDecompressEnd(&sequential);
    }

    int Decompress(bz_stream& io);

    // ---- the caller's side ----

    enum class Finding {
        Header,      // the next stream's header
        Stream,      // the end of `open`
        Sequential,  // a stream too long to hold, or after a false end marker: decoded here
        Done,        // the streams the answer may hold have all begun, or something else came
    };

    bool absorb(bz_stream& io);
    std::size_t find(const char* data, std::size_t size, const char* inputEnd);
    std::optional<std::uint64_t> wholeEndMarker();
    void close(std::uint64_t endMarker);
    void decodeRestHere(bz_stream& io);
    int settle(bz_stream& io, bool& progress);
    bool deliver(bz_stream& io);
    void takeHeld(bz_stream& io, bool pending);
    std::size_t inputAhead() const;
    void noteHeld();
    void startSequential(bz_stream& io, std::uint64_t start, std::vector<char> bytes, std::uint64_t skipOutput);
    void beginSequentialStream(std::uint64_t start, std::uint64_t skipOutput);
    int decodeSequentially(bz_stream& io);
    int endSequentialStream(bz_stream& io);
    int reportUnexpected(bz_stream& io);
    bool idle() const {
        std::lock_guard lock(mutex);
        return pieces.empty();
    }

    // ---- the workers' side ----

    void work();
    void decode(Piece& piece, unsigned attempt, bzblocks::WorkAreas& areas, bool byCaller = false);
    bool handOver(Piece& piece, unsigned attempt, Chunk& chunk, bool byCaller);
    void finish(Piece& piece, unsigned attempt, Stage stage, int error, Chunk& chunk);
    bool current(const Piece& piece, unsigned attempt) const {
        return !stopping && !piece.cancelled && piece.attempt == attempt && piece.stage == Stage::Decoding;
    }
    void cancel(Piece& piece);

    Options options;
    unsigned workerCount = 0;

    // The caller's thread only.
    Finding finding = Finding::Header;
    std::string header;            // the next stream's header bytes so far
    std::uint64_t headerStart = 0;
    std::shared_ptr<Piece> open;   // the stream whose end is looked for
    std::uint64_t searchFrom = 0;  // in answer bits: end markers before it have been looked for
    std::uint64_t absorbed = 0;    // answer bytes taken in
    std::size_t held = 0;          // of them, the ones still at the front of the caller's input
    std::uint64_t begun = 0;       // streams whose header arrived, or that are decoded here
    std::uint64_t delivered = 0;   // streams that gave all their output
    bool frontGoesOn = false;      // the front stream did not end at the end marker that closed it
    bool endsDistrusted = false;   // since one turned out false, every stream is decoded here
    bool closedSinceWake = false;  // streams went to the workers since they were last woken
    int result = BZ_OK;            // a final result, returned again to later calls
    std::string unexpected;
    std::optional<std::uint64_t> unexpectedAt;  // where it begins in the answer
    bzblocks::WorkAreas callerAreas;  // for the streams decoded on the caller's thread
    std::size_t mostHeld = 0;
    // The stream decoded here while finding is Sequential: libbzip2 reads the backlog, bytes of
    // the answer taken in before the caller's input, and then that input from `held` on.
    bz_stream sequential{};
    bool sequentialOpen = false;
    std::uint64_t streamStart = 0;  // in the answer
    std::vector<char> backlog;
    std::size_t backlogAt = 0;      // of the backlog, the bytes libbzip2 took
    std::uint64_t skip = 0;         // output that an earlier decode of the stream gave
    std::string started;            // its first bytes, as many as a header has
    Chunk sequentialOutput;
    bool sequentialEnded = false;
    bool sequentialFull = false;    // its last call filled the output

    // Shared with the workers.
    mutable std::mutex mutex;
    std::condition_variable workersWake, callerWake;
    std::deque<std::shared_ptr<Piece>> pieces;  // found whole, in answer order: the front's output is next
    decodedoutput::ChunkPool pool{mutex, kChunk};
    bool stopping = false;
    // Who waits, so that nobody is woken for nothing: with streams of a few kilobytes, waking
    // costs more than decoding.
    bool callerWaiting = false;
    unsigned idleWorkers = 0, workerWaitingForRoom = 0;
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> bytesDecoded{0};

    // With the mutex held.
    void wakeWorker() {
        if (idleWorkers > 0) workersWake.notify_one();
    }
    // Once per step of input rather than per stream found in it.
    void wakeWorkersForNewStreams() {
        if (!closedSinceWake) return;
        closedSinceWake = false;
        std::lock_guard lock(mutex);
        if (idleWorkers > 0) workersWake.notify_all();
    }
};

BatchDecoder::BatchDecoder() : BatchDecoder(Options()) {}
BatchDecoder::BatchDecoder(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
BatchDecoder::~BatchDecoder() = default;

int BatchDecoder::Decompress(bz_stream& io) {
    return impl_->Decompress(io);
}

std::uint64_t BatchDecoder::StreamBytesIn() const {
    const Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.pieces.empty())
            return impl.pieces.front()->unexpected ? impl.pieces.front()->absorbed : impl.pieces.front()->bytes.size();
    }
    if (impl.finding == Impl::Finding::Sequential) return impl.absorbed - impl.streamStart;
    if (impl.open) return impl.open->bytes.size();
    return impl.header.size();
}

const std::string& BatchDecoder::Unexpected() const {
    return impl_->unexpected;
}

std::uint64_t BatchDecoder::BytesDecoded() const {
    return impl_->bytesDecoded;
}

std::size_t BatchDecoder::MostBytesHeld() const {
    return impl_->mostHeld;
}

int BatchDecoder::Impl::Decompress(bz_stream& io) {
    if (result != BZ_OK) return result;
    bool progress = false;
    while (true) {
        if (finding == Finding::Sequential) return decodeSequentially(io);
        if (frontGoesOn) {
            decodeRestHere(io);
            continue;
        }
        progress |= absorb(io);
        if (finding == Finding::Sequential) continue;
        // Held from the look at the front to the wait: no change of a worker's goes unseen.
        std::unique_lock lock(mutex);
        const int settled = settle(io, progress);
        if (frontGoesOn) continue;
        const bool pending = !pieces.empty();
        lock.unlock();
        if (settled == BZ_STREAM_END) {
            takeHeld(io, pending);
            return settled;
        }
        if (settled != BZ_OK) return settled;
        if (!pending && finding == Finding::Done && begun == delivered && (held < io.avail_in || backlogAt < backlog.size())) {
            // Every stream the answer may hold has ended: what follows is none of them.
            return result = BZ_SEQUENCE_ERROR;
        }
        if (!pending || io.avail_out == 0 || progress) {
            takeHeld(io, pending);
            return BZ_OK;
        }
        lock.lock();
        if (pieces.empty() || !pieces.front()->output.empty() || pieces.front()->stage == Stage::Done ||
            pieces.front()->stage == Stage::Failed || pieces.front()->stage == Stage::NotAtEnd)
            continue;
        // Rather than wait for a worker to take the stream whose output comes next, decode it here.
        if (const auto front = pieces.front();
            (front->stage == Stage::Waiting || front->stage == Stage::Deferred) && !front->tooLargeForCaller) {
            front->stage = Stage::Decoding;
            const unsigned attempt = ++front->attempt;
            lock.unlock();
            decode(*front, attempt, callerAreas, true);
            continue;
        }
        callerWaiting = true;
        callerWake.wait(lock);
        callerWaiting = false;
    }
}

// Takes in what the input holds, as far as the streams waiting leave room.
bool BatchDecoder::Impl::absorb(bz_stream& io) {
    bool took = false;
    while (finding == Finding::Header || finding == Finding::Stream) {
        if (finding == Finding::Stream && open->bytes.size() >= options.longestHeldStream) {
            // Only once every stream before it has given its output.
            if (idle()) {
                startSequential(io, open->start, std::move(open->bytes), 0);
                open.reset();
            }
            break;
        }
        if (held >= io.avail_in) break;
        {
            std::lock_guard lock(mutex);
            if (pieces.size() >= kMaxStreams || inputAhead() >= kAheadInput) break;
        }
        const std::size_t n = std::min<std::size_t>(io.avail_in - held, kInputStep);
        const char* data = io.next_in + held;
        const std::size_t used = find(data, n, io.next_in + io.avail_in);
        held += used;
        absorbed += used;
        took |= used > 0;
        noteHeld();
        wakeWorkersForNewStreams();
        if (used < n) break;
    }
    return took;
}

// Takes `size` bytes of the answer, which go on up to `inputEnd`; returns how many it took (fewer
// once the streams the answer may hold have all begun, or something else came).
std::size_t BatchDecoder::Impl::find(const char* data, std::size_t size, const char* inputEnd) {
    std::size_t i = 0;
    while (i < size) {
        if (finding == Finding::Header) {
            if (begun >= options.streams) {
                finding = Finding::Done;
                return i;
            }
            if (header.empty()) headerStart = absorbed + i;
            while (i < size && header.size() < kHeaderBytes) {
                const char byte = data[i];
                const bool fits = header.size() < 3 ? byte == "BZh"[header.size()] : byte >= '1' && byte <= '9';
                if (!fits) {
                    auto other = std::make_shared<Piece>();
                    other->unexpected = true;
                    other->start = headerStart;
                    other->absorbed = header.size();
                    other->bytes.assign(header.begin(), header.end());
                    other->bytes.insert(other->bytes.end(), data + i, inputEnd);
                    other->stage = Stage::Failed;
                    other->error = BZ_DATA_ERROR_MAGIC;
                    header.clear();
                    finding = Finding::Done;
                    unexpectedAt = headerStart;
                    std::lock_guard lock(mutex);
                    pieces.push_back(std::move(other));
                    return i;
                }
                header.push_back(byte);
                ++i;
            }
            if (header.size() < kHeaderBytes) return i;
            open = std::make_shared<Piece>();
            open->start = headerStart;
            open->bytes.assign(header.begin(), header.end());
            header.clear();
            searchFrom = (headerStart + kHeaderBytes) * 8;
            finding = Finding::Stream;
            ++begun;
            continue;
        }
        if (finding != Finding::Stream) return i;
        // In steps that grow with the stream: a small stream's piece holds little more than its
        // own bytes, and a long one is not searched again and again.
        const std::size_t appended = std::min(size - i, std::max<std::size_t>(4096, open->bytes.size()));
        open->bytes.insert(open->bytes.end(), data + i, data + i + appended);
        i += appended;
        if (const auto endMarker = wholeEndMarker()) {
            const std::uint64_t end = (*endMarker + bzblocks::kEndBits + 7) / 8;
            // The bytes after the stream's end are the next one's: they are found again from there.
            const auto surplus = static_cast<std::size_t>(open->start + open->bytes.size() - end);
            // A marker found now ends after the bytes that were there before.
            i -= std::min(surplus, appended);
            close(*endMarker);
        }
    }
    return i;
}

// The first end marker of `open` at searchFrom or later that has arrived whole with the byte that
// holds its last bit.
std::optional<std::uint64_t> BatchDecoder::Impl::wholeEndMarker() {
    const std::uint64_t base = open->start * 8;
    const std::uint64_t arrived = base + open->bytes.size() * 8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(open->bytes.data());
    while (true) {
        std::optional<std::uint64_t> candidate;
        const auto found = bzblocks::FindMagic(bytes, open->bytes.size(), searchFrom - base);
        if (found && found->kind == bzblocks::MagicKind::Block) {
            searchFrom = base + found->bit + 1;
            continue;
        }
        if (found) candidate = base + found->bit;
        // Wrong candidates that a test hands over count as found once their bits have arrived.
        const auto wrong = std::lower_bound(options.falseEnds.begin(), options.falseEnds.end(), searchFrom);
        if (wrong != options.falseEnds.end() && *wrong + bzblocks::kMagicBits <= arrived && (!candidate || *wrong < *candidate))
            candidate = *wrong;
        if (!candidate) {
            if (arrived >= base + bzblocks::kMagicBits) searchFrom = std::max(searchFrom, arrived - bzblocks::kMagicBits + 1);
            return std::nullopt;
        }
        // The marker's CRC and padding have yet to come: wait for them here.
        searchFrom = *candidate;
        if (*candidate + bzblocks::kEndBits > arrived) return std::nullopt;
        return candidate;
    }
}

// Ends `open` at the end marker at answer bit `endMarker`: it goes to the workers, and what
// follows is the next stream's header.
void BatchDecoder::Impl::close(std::uint64_t endMarker) {
    const std::uint64_t end = (endMarker + bzblocks::kEndBits + 7) / 8;
    open->bytes.resize(static_cast<std::size_t>(end - open->start));
    {
        std::lock_guard lock(mutex);
        pieces.push_back(std::move(open));
    }
    closedSinceWake = true;
    open.reset();
    finding = Finding::Header;
}

// The front stream went on past the end marker that closed it. Compressed data holding the
// marker's bits is rare in an honest answer and can fill a hostile one, where looking for the next
// end and decoding the stream from its start again at each would cost without bound. So this
// thread decodes the rest of the answer in order: that stream from its start, dropping the output
// it gave, and every one after it. What the workers decoded goes through libbzip2 once more, the
// rest once.
void BatchDecoder::Impl::decodeRestHere(bz_stream& io) {
    frontGoesOn = false;
    endsDistrusted = true;
    std::shared_ptr<Piece> front;
    std::vector<char> bytes;  // the front's and everything taken in after it
    std::size_t ahead = 0, frontSize = 0;
    {
        std::lock_guard lock(mutex);
        ahead = inputAhead();
        front = pieces.front();
        frontSize = front->bytes.size();
        // Its decode is over: nobody else reads its bytes.
        bytes = std::move(front->bytes);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            Piece& piece = *pieces[i];
            bytes.insert(bytes.end(), piece.bytes.begin(),
                         piece.bytes.begin() + static_cast<std::ptrdiff_t>(piece.unexpected ? piece.absorbed : piece.bytes.size()));
            cancel(piece);
        }
        pieces.clear();
    }
    if (finding == Finding::Stream) bytes.insert(bytes.end(), open->bytes.begin(), open->bytes.end());
    if (finding == Finding::Header) bytes.insert(bytes.end(), header.begin(), header.end());
    // At most the pieces, the stream open after them and the copy of what followed the front.
    mostHeld = std::max(mostHeld, ahead + (open ? open->bytes.size() : 0) + header.size() + bytes.size() - frontSize);
    open.reset();
    header.clear();
    unexpectedAt.reset();
    begun = delivered + 1;
    startSequential(io, front->start, std::move(bytes), front->handed);
}

// Gives the front stream's output and moves on past streams that gave all of theirs. With the
// mutex held. BZ_STREAM_END when a stream has ended, BZ_OK when there is nothing more to do now.
int BatchDecoder::Impl::settle(bz_stream& io, bool& progress) {
    while (true) {
        progress |= deliver(io);
        if (pieces.empty()) return BZ_OK;
        Piece& front = *pieces.front();
        if (!front.output.empty()) return BZ_OK;  // no room left
        switch (front.stage) {
        case Stage::Done:
            pieces.pop_front();
            ++delivered;
            // The next one may have been put back for its turn.
            if (!pieces.empty() && pieces.front()->stage == Stage::Deferred) wakeWorker();
            return BZ_STREAM_END;
        case Stage::Failed:
            if (front.unexpected) {
                unexpected.assign(front.bytes.begin(), front.bytes.end());
                // Not taken: from where it begins, when that lies in the input of this call.
                const std::uint64_t inputStart = absorbed - held;
                if (front.start >= inputStart) take(io, static_cast<std::size_t>(front.start - inputStart));
                held = 0;
            }
            return result = front.error;
        case Stage::NotAtEnd:
            frontGoesOn = true;
            return BZ_OK;
        default:
            return BZ_OK;
        }
    }
}

bool BatchDecoder::Impl::deliver(bz_stream& io) {
    const bool wrote = decodedoutput::Deliver(io, pieces, pool);
    if (wrote && workerWaitingForRoom) workersWake.notify_all();
    return wrote;
}

// Takes what was taken in, but while streams found whole still have output to give, not the
// input's last byte: the caller calls again.
void BatchDecoder::Impl::takeHeld(bz_stream& io, bool pending) {
    std::size_t n = held;
    if (pending && n > 0 && n == io.avail_in) --n;
    // What came where a stream should begin is not taken, as far as it lies in this input.
    const std::uint64_t inputStart = absorbed - held;
    if (unexpectedAt && *unexpectedAt >= inputStart) n = std::min<std::size_t>(n, static_cast<std::size_t>(*unexpectedAt - inputStart));
    take(io, n);
    held -= n;
}

// With the mutex held.
std::size_t BatchDecoder::Impl::inputAhead() const {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece->bytes.size();
    return total;
}

void BatchDecoder::Impl::noteHeld() {
    std::size_t total = header.size() + backlog.size();
    if (open) total += open->bytes.size();
    {
        std::lock_guard lock(mutex);
        total += inputAhead();
    }
    mostHeld = std::max(mostHeld, total);
}

// Decodes here the stream at answer offset `start` whose bytes taken in so far are `bytes`, from
// there on as the input comes, dropping the first `skipOutput` bytes of its output.
void BatchDecoder::Impl::startSequential(bz_stream& io, std::uint64_t start, std::vector<char> bytes, std::uint64_t skipOutput) {
    // What of them is still in the caller's input is read from there: its last byte stays until
    // the output before it has been given. What comes before them in it has been delivered.
    const std::size_t inInput = std::min(held, bytes.size());
    bytes.resize(bytes.size() - inInput);
    take(io, held - inInput);
    held = 0;
    absorbed -= inInput;
    backlog = std::move(bytes);
    backlogAt = 0;
    finding = Finding::Sequential;
    noteHeld();
    beginSequentialStream(start, skipOutput);
}

void BatchDecoder::Impl::beginSequentialStream(std::uint64_t start, std::uint64_t skipOutput) {
    sequential = bz_stream{};
    callerAreas.Attach(sequential);
    if (BZ2_bzDecompressInit(&sequential, 0, 0) != BZ_OK) {
        result = BZ_MEM_ERROR;
        return;
    }
    sequentialOpen = true;
    streamStart = start;
    skip = skipOutput;
    started.clear();
    sequentialOutput.data.resize(kChunk);
    sequentialOutput.begin = sequentialOutput.end = 0;
    sequentialEnded = false;
    sequentialFull = false;
}

int BatchDecoder::Impl::decodeSequentially(bz_stream& io) {
    if (result != BZ_OK) return result;
    while (true) {
        Chunk& out = sequentialOutput;
        if (out.begin < out.end && io.avail_out > 0) {
            const std::size_t n = std::min<std::size_t>(io.avail_out, out.end - out.begin);
            decodedoutput::Give(io, out.data.data() + out.begin, n);
            out.begin += n;
        }
        // The input's last byte stays untaken while the decoder may have output left.
        if (out.begin < out.end) {
            takeHeld(io, true);
            return BZ_OK;
        }
        if (sequentialEnded) return endSequentialStream(io);
        const bool fromBacklog = backlogAt < backlog.size();
        // A decoder that filled its output may have more without more input.
        if (!fromBacklog && held == io.avail_in && !sequentialFull) {
            takeHeld(io, false);
            return BZ_OK;
        }
        const char* in = fromBacklog ? backlog.data() + backlogAt : io.next_in + held;
        sequential.next_in = const_cast<char*>(in);
        sequential.avail_in = static_cast<unsigned>(fromBacklog ? backlog.size() - backlogAt : io.avail_in - held);
        sequential.next_out = out.data.data();
        sequential.avail_out = static_cast<unsigned>(out.data.size());
        const unsigned before = sequential.avail_in;
        const int status = BZ2_bzDecompress(&sequential);
        const std::size_t used = before - sequential.avail_in;
        bytesDecoded += used;
        if (started.size() < kHeaderBytes) started.append(in, std::min(used, kHeaderBytes - started.size()));
        if (fromBacklog) {
            backlogAt += used;
            if (backlogAt == backlog.size()) {
                backlog = std::vector<char>();
                backlogAt = 0;
            }
        } else {
            held += used;
            absorbed += used;
        }
        sequentialFull = sequential.avail_out == 0;
        out.end = out.data.size() - sequential.avail_out;
        out.begin = static_cast<std::size_t>(std::min<std::uint64_t>(skip, out.end));
        skip -= out.begin;
        if (status == BZ_STREAM_END) {
            sequentialEnded = true;
            continue;
        }
        if (status == BZ_DATA_ERROR_MAGIC) return reportUnexpected(io);
        if (status != BZ_OK) return result = status;
    }
}

// The stream decoded here has given all its output. After a false end marker the next one is
// decoded here too, from the bytes taken in after its end and then from the input.
int BatchDecoder::Impl::endSequentialStream(bz_stream& io) {
    BZ2_bzDecompressEnd(&sequential);
    sequentialOpen = false;
    ++delivered;
    takeHeld(io, false);
    if (!endsDistrusted && backlogAt == backlog.size()) {
        finding = Finding::Header;
        return BZ_STREAM_END;
    }
    endsDistrusted = true;
    if (begun >= options.streams) {
        finding = Finding::Done;
        return BZ_STREAM_END;
    }
    ++begun;
    beginSequentialStream(absorbed - (backlog.size() - backlogAt), 0);
    return BZ_STREAM_END;
}

// libbzip2 found no header where the stream decoded here should begin: it read up to the byte that
// fits none. What came there is reported from its first byte on, and is not taken.
int BatchDecoder::Impl::reportUnexpected(bz_stream& io) {
    unexpected = started;
    unexpected.append(backlog.begin() + static_cast<std::ptrdiff_t>(backlogAt), backlog.end());
    unexpected.append(io.next_in + held, io.next_in + io.avail_in);
    const std::uint64_t inputStart = absorbed - held;
    if (streamStart >= inputStart) take(io, static_cast<std::size_t>(streamStart - inputStart));
    held = 0;
    return result = BZ_DATA_ERROR_MAGIC;
}

void BatchDecoder::Impl::work() {
    bzblocks::WorkAreas areas;
    std::unique_lock lock(mutex);
    while (!stopping) {
        std::shared_ptr<Piece> job;
        for (std::size_t i = 0; i < pieces.size() && !job; ++i) {
            const Stage stage = pieces[i]->stage;
            if (stage == Stage::Waiting || (i == 0 && stage == Stage::Deferred)) job = pieces[i];
        }
        if (!job) {
            ++idleWorkers;
            workersWake.wait(lock);
            --idleWorkers;
            continue;
        }
        job->stage = Stage::Decoding;
        const unsigned attempt = ++job->attempt;
        lock.unlock();
        decode(*job, attempt, areas);
        lock.lock();
    }
}

// Decodes the stream whole. The caller's thread, which delivers the output only after, gives the
// stream back to the workers when its output grows large.
void BatchDecoder::Impl::decode(Piece& piece, unsigned attempt, bzblocks::WorkAreas& areas, bool byCaller) {
    Chunk chunk = pool.New();
    bz_stream bz{};
    areas.Attach(bz);
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return finish(piece, attempt, Stage::Failed, BZ_MEM_ERROR, chunk);
    bz.next_in = piece.bytes.data();
    bz.avail_in = static_cast<unsigned>(piece.bytes.size());
    Stage stage = Stage::Failed;
    int error = BZ_OK;
    while (true) {
        bz.next_out = chunk.data.data() + chunk.end;
        bz.avail_out = static_cast<unsigned>(chunk.data.size() - chunk.end);
        const unsigned before = bz.avail_in;
        const int status = BZ2_bzDecompress(&bz);
        bytesDecoded += before - bz.avail_in;
        chunk.end = chunk.data.size() - bz.avail_out;
        if (status == BZ_STREAM_END) {
            // Bytes after its end within the stretch: the finder cannot have cut it there.
            if (bz.avail_in > 0) error = BZ_DATA_ERROR;
            else stage = Stage::Done;
            break;
        }
        if (status != BZ_OK) {
            error = status;
            break;
        }
        if (bz.avail_out > 0) {
            // The decoder wants more input than the stretch has.
            stage = Stage::NotAtEnd;
            break;
        }
        if (!handOver(piece, attempt, chunk, byCaller)) break;
    }
    BZ2_bzDecompressEnd(&bz);
    finish(piece, attempt, stage, error, chunk);
}

// Hands a full chunk to the caller and waits while the front stream's output is plentiful; a
// stream behind the front whose output would pass the shared limit is put back for later. False
// when the decode is to stop.
bool BatchDecoder::Impl::handOver(Piece& piece, unsigned attempt, Chunk& chunk, bool byCaller) {
    std::unique_lock lock(mutex);
    if (!current(piece, attempt)) return false;
    piece.handed += decodedoutput::Append(piece, chunk, pool);
    if (byCaller && piece.buffered >= kFrontOutput) {
        piece.tooLargeForCaller = true;
        decodedoutput::DropOutput(piece, pool);
        piece.handed = 0;
        piece.stage = Stage::Waiting;
        wakeWorker();
        return false;
    }
    if (callerWaiting && pieces.front().get() == &piece) callerWake.notify_one();
    while (!byCaller) {
        if (!current(piece, attempt)) return false;
        if (pieces.front().get() != &piece) {
            if (decodedoutput::OutputBehindFront(pieces) < kAheadOutput) break;
            decodedoutput::DropOutput(piece, pool);
            piece.handed = 0;
            piece.stage = Stage::Deferred;
            return false;
        }
        if (piece.buffered < kFrontOutput) break;
        ++workerWaitingForRoom;
        workersWake.wait(lock);
        --workerWaitingForRoom;
    }
    lock.unlock();
    chunk = pool.New();
    return true;
}

void BatchDecoder::Impl::finish(Piece& piece, unsigned attempt, Stage stage, int error, Chunk& chunk) {
    {
        std::lock_guard lock(mutex);
        if (!current(piece, attempt)) {
            pool.Recycle(chunk);
            return;
        }
        piece.handed += decodedoutput::Append(piece, chunk, pool);
        piece.stage = stage;
        piece.error = error;
        // The caller waits only for the stream whose output comes next.
        if (!callerWaiting || pieces.front().get() != &piece) return;
    }
    callerWake.notify_one();
}

// With the mutex held.
void BatchDecoder::Impl::cancel(Piece& piece) {
    piece.cancelled = true;
    decodedoutput::DropOutput(piece, pool);
}
