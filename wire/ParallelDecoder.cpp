#include "ParallelDecoder.h"

#include "Bzip2Blocks.h"
#include "DecodedOutput.h"
#include "Thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using bzblocks::MagicKind;

namespace {

constexpr std::size_t kChunk = 256 * 1024;      // output handed over at a time
constexpr std::size_t kFrontOutput = 4 << 20;   // output of the block being delivered, waiting
constexpr std::size_t kAheadOutput = 8 << 20;   // output of the blocks behind it, waiting together
constexpr std::size_t kInputStep = 64 * 1024;   // input taken between two searches for magics
// No block is shorter: magic, CRC, origin pointer, mapping table and the smallest tables.
constexpr std::uint64_t kShortestBlock = 128;

enum class Stage {
    Waiting,   // for a worker
    Deferred,  // its output would not fit behind the front one: decoded once it is the front
    Decoding,
    Done,
    NotAtEnd,  // the decode had not reached the block's end by the next magic: that one is false
    Failed,
};

using decodedoutput::Chunk;

// The stretch of the stream from one magic to the next. Its bits and bounds are fixed before a
// worker sees it; the rest is guarded by the decoder's mutex.
struct Piece {
    std::uint64_t startBit = 0;
    std::uint64_t endBit = 0;
    bool endsStream = false;          // the next magic is the end marker's
    std::vector<std::uint8_t> bytes;  // the stream's bytes from byte startBit / 8 on

    Stage stage = Stage::Waiting;
    unsigned attempt = 0;  // decodes started: a worker whose piece was taken again leaves it alone
    int error = BZ_OK;
    bool cancelled = false;
    bool finderFailure = false;  // no block: what arrived cannot be a stream
    std::deque<Chunk> output;
    std::size_t buffered = 0;

    std::uint64_t FirstByte() const { return startBit / 8; }
    std::uint64_t Bits() const { return endBit - startBit; }
    std::uint32_t Crc() const {
        return static_cast<std::uint32_t>(bzblocks::ReadBits(bytes.data(), startBit % 8 + bzblocks::kMagicBits, 32));
    }
};

// What a worker keeps from block to block.
struct Workspace {
    bzblocks::WorkAreas areas;
    bzblocks::WrappedBlock wrapped;
};

void take(bz_stream& io, std::size_t count) {
    io.next_in += count;
    io.avail_in -= static_cast<unsigned>(count);
    const std::uint64_t total = (static_cast<std::uint64_t>(io.total_in_hi32) << 32 | io.total_in_lo32) + count;
    io.total_in_lo32 = static_cast<unsigned>(total);
    io.total_in_hi32 = static_cast<unsigned>(total >> 32);
}

} // namespace

struct ParallelDecoder::Impl {
    explicit Impl(Options options_) : options(std::move(options_)) {
        std::sort(options.falseStarts.begin(), options.falseStarts.end());
        std::sort(options.falseEnds.begin(), options.falseEnds.end());
        workerCount = options.workers ? options.workers : std::max(1u, TThread::ProcessorCount());
        maxPieces = 2 * workerCount;
        pool.Keep(4 * workerCount);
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
    }

    int Decompress(bz_stream& io);

    // ---- the caller's side ----

    bool readHeader(bz_stream& io);
    bool takeInput(bz_stream& io);
    void search();
    void close(std::uint64_t bit, MagicKind kind);
    void failFinding();
    bool deliver(bz_stream& io);
    bool settleFront();
    void mergeFront();
    int finishStream(bz_stream& io);
    void noteHeld(std::size_t extra = 0);
    std::uint64_t receivedBits() const { return (open->FirstByte() + open->bytes.size()) * 8; }
    std::uint64_t streamEnd() const { return (open->startBit + bzblocks::kEndBits + 7) / 8; }

    // ---- the workers' side ----

    void work();
    void decode(Piece& piece, unsigned attempt, Workspace& workspace);
    bool handOver(Piece& piece, unsigned attempt, Chunk& chunk);
    void finish(Piece& piece, unsigned attempt, Stage stage, int error, Chunk& chunk);
    bool current(const Piece& piece, unsigned attempt) const {
        return !stopping && !piece.cancelled && piece.attempt == attempt && piece.stage == Stage::Decoding;
    }
    void cancel(Piece& piece);

    Options options;
    unsigned workerCount = 0;  // fixed before the workers start, unlike `threads` while they do
    std::size_t maxPieces = 0;

    // The caller's thread only.
    int level = 0;          // from the header; 0 until it is read
    unsigned headerRead = 0;
    bool firstMagicSeen = false;
    std::shared_ptr<Piece> open;  // after the last magic found, still growing
    std::uint64_t searchFrom = 0;  // in stream bits; magics before it have been looked for
    bool atEnd = false;            // `open` starts at the end marker
    bool endConfirmed = false;     // and the blocks before it all decoded
    bool findingFailed = false;
    std::uint32_t combined = 0;
    int result = BZ_OK;            // a final result, returned again to later calls
    std::size_t mostHeld = 0;

    // Shared with the workers.
    std::mutex mutex;
    std::condition_variable workersWake, callerWake;
    std::deque<std::shared_ptr<Piece>> pieces;  // closed, in stream order: the front's output is next
    decodedoutput::ChunkPool pool{mutex, kChunk};
    bool stopping = false;
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> bytesDecoded{0};
};

ParallelDecoder::ParallelDecoder() : ParallelDecoder(Options()) {}
ParallelDecoder::ParallelDecoder(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ParallelDecoder::~ParallelDecoder() = default;

int ParallelDecoder::Decompress(bz_stream& io) {
    return impl_->Decompress(io);
}

std::uint64_t ParallelDecoder::BytesDecoded() const {
    return impl_->bytesDecoded;
}

std::size_t ParallelDecoder::MostBytesHeld() const {
    return impl_->mostHeld;
}

int ParallelDecoder::Impl::Decompress(bz_stream& io) {
    if (result != BZ_OK) return result == BZ_STREAM_END ? BZ_SEQUENCE_ERROR : result;
    bool progress = false;
    if (level == 0) {
        const unsigned before = io.avail_in;
        if (!readHeader(io)) return result = BZ_DATA_ERROR_MAGIC;
        if (level == 0) return BZ_OK;
        progress = io.avail_in != before;
    }
    while (true) {
        progress |= takeInput(io);
        // Held from the look at the front to the wait: no change of a worker's goes unseen.
        std::unique_lock lock(mutex);
        while (true) {
            progress |= deliver(io);
            if (!pieces.empty() && !pieces.front()->output.empty()) break;  // no room left
            if (!settleFront()) break;
        }
        if (result != BZ_OK) return result;
        if (endConfirmed) {
            lock.unlock();
            return finishStream(io);
        }
        // With no block closed, only more input can bring output.
        if (progress || io.avail_out == 0 || pieces.empty()) return BZ_OK;
        callerWake.wait(lock);
    }
}

bool ParallelDecoder::Impl::readHeader(bz_stream& io) {
    static const char header[] = "BZh";
    while (level == 0 && io.avail_in > 0) {
        const char byte = *io.next_in;
        if (headerRead < 3 ? byte != header[headerRead] : byte < '1' || byte > '9') return false;
        take(io, 1);
        if (++headerRead == 4) {
            level = byte - '0';
            open = std::make_shared<Piece>();
            open->startBit = searchFrom = bzblocks::kHeaderBits;
        }
    }
    return true;
}

bool ParallelDecoder::Impl::takeInput(bz_stream& io) {
    bool took = false;
    while (io.avail_in > 0 && !findingFailed) {
        if (atEnd) {
            // Up to the end marker's last byte, which comes with the end of the output.
            const std::uint64_t have = open->FirstByte() + open->bytes.size();
            const std::uint64_t want = streamEnd() - 1;
            if (have >= want) break;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(io.avail_in, want - have));
            open->bytes.insert(open->bytes.end(), io.next_in, io.next_in + n);
            take(io, n);
            took = true;
            continue;
        }
        {
            std::lock_guard lock(mutex);
            if (pieces.size() >= maxPieces) break;
        }
        const std::size_t n = std::min<std::size_t>(io.avail_in, kInputStep);
        open->bytes.insert(open->bytes.end(), io.next_in, io.next_in + n);
        const std::uint64_t arrived = open->FirstByte() + open->bytes.size();
        search();
        // Bytes past the end marker's last byte but one are given back.
        take(io, n - static_cast<std::size_t>(arrived - (open->FirstByte() + open->bytes.size())));
        took = true;
        noteHeld();
    }
    return took;
}

// The bytes of the stream in the pieces and the open stretch, and `extra` more. Only this thread
// changes the pieces or their bytes.
void ParallelDecoder::Impl::noteHeld(std::size_t extra) {
    std::size_t total = extra + (open ? open->bytes.size() : 0);
    for (const auto& piece : pieces) total += piece->bytes.size();
    mostHeld = std::max(mostHeld, total);
}

// Looks for magics in the bytes that arrived since the last search.
void ParallelDecoder::Impl::search() {
    if (!firstMagicSeen) {
        // Right after the header: a block or the end of an empty stream, nothing else.
        if (open->bytes.size() < bzblocks::kMagicBits / 8) return;
        const std::uint64_t bits = bzblocks::ReadBits(open->bytes.data(), 0, bzblocks::kMagicBits);
        firstMagicSeen = true;
        if (bits == bzblocks::kEndMagic) {
            atEnd = endConfirmed = true;
        } else if (bits == bzblocks::kBlockMagic) {
            searchFrom = open->startBit + 1;
        } else {
            std::lock_guard lock(mutex);
            failFinding();
            return;
        }
    }
    while (!atEnd) {
        const std::uint64_t first = open->FirstByte() * 8;
        const std::optional<bzblocks::Magic> found = bzblocks::FindMagic(open->bytes.data(), open->bytes.size(), searchFrom - first);
        std::optional<bzblocks::Magic> next;
        if (found) next = bzblocks::Magic{found->bit + first, found->kind};
        // Wrong candidates that a test hands over count as found once their bits have arrived.
        const std::uint64_t arrived = receivedBits();
        for (auto [list, kind] : {std::pair{&options.falseStarts, MagicKind::Block}, std::pair{&options.falseEnds, MagicKind::End}}) {
            const auto candidate = std::lower_bound(list->begin(), list->end(), searchFrom);
            if (candidate != list->end() && *candidate + bzblocks::kMagicBits <= arrived && (!next || *candidate < next->bit))
                next = bzblocks::Magic{*candidate, kind};
        }
        if (!next) {
            if (arrived >= bzblocks::kMagicBits) searchFrom = std::max(searchFrom, arrived - bzblocks::kMagicBits + 1);
            if (arrived - open->startBit > bzblocks::MaxBlockBits(level)) {
                std::lock_guard lock(mutex);
                failFinding();
            }
            return;
        }
        close(next->bit, next->kind);
    }
    // Past the end marker only its own bytes are taken.
    const std::uint64_t keep = streamEnd() - 1 - open->FirstByte();
    if (open->bytes.size() > keep) open->bytes.resize(static_cast<std::size_t>(keep));
}

// Ends the open stretch at a magic found at `bit`; the next one starts there.
void ParallelDecoder::Impl::close(std::uint64_t bit, MagicKind kind) {
    auto closed = open;
    open = std::make_shared<Piece>();
    open->startBit = bit;
    const auto from = static_cast<std::size_t>(bit / 8 - closed->FirstByte());
    open->bytes.reserve(closed->bytes.capacity());
    open->bytes.assign(closed->bytes.begin() + static_cast<std::ptrdiff_t>(from), closed->bytes.end());
    closed->bytes.resize(static_cast<std::size_t>((bit + 7) / 8 - closed->FirstByte()));
    closed->endBit = bit;
    closed->endsStream = kind == MagicKind::End;
    // Too short to be a block: the magic that ends it lies inside the block.
    if (closed->Bits() < kShortestBlock) closed->stage = Stage::NotAtEnd;
    searchFrom = bit + 1;
    atEnd = kind == MagicKind::End;
    {
        std::lock_guard lock(mutex);
        pieces.push_back(std::move(closed));
    }
    workersWake.notify_all();
}

// What has arrived cannot be a stream: it fails in turn, after the output before it. With the
// mutex held.
void ParallelDecoder::Impl::failFinding() {
    findingFailed = true;
    auto failed = std::make_shared<Piece>();
    failed->stage = Stage::Failed;
    failed->error = BZ_DATA_ERROR;
    failed->finderFailure = true;
    pieces.push_back(std::move(failed));
}

bool ParallelDecoder::Impl::deliver(bz_stream& io) {
    const bool wrote = decodedoutput::Deliver(io, pieces, pool);
    if (wrote) workersWake.notify_all();
    return wrote;
}

// Moves on when the front block has delivered all its output: takes its CRC when it decoded
// whole, takes its error when it failed, merges it when it did not end. With the mutex held;
// false when the front is still being decoded.
bool ParallelDecoder::Impl::settleFront() {
    if (pieces.empty()) return false;
    Piece& front = *pieces.front();
    switch (front.stage) {
    case Stage::Done:
        combined = bzblocks::CombineCrc(combined, front.Crc());
        endConfirmed = front.endsStream;
        pieces.pop_front();
        workersWake.notify_all();
        return true;
    case Stage::Failed:
        result = front.error;
        return false;
    case Stage::NotAtEnd:
        mergeFront();
        return true;
    default:
        return false;
    }
}

// The front block did not end at the next magic: decode it again up to the magic after that,
// which a decoder reading on would reach next. With the mutex held.
void ParallelDecoder::Impl::mergeFront() {
    const auto front = pieces.front();
    pieces.pop_front();
    cancel(*front);
    // Beyond a stretch that cannot be a stream nothing is decoded.
    if (!pieces.empty() && pieces.front()->finderFailure) return;
    const auto joined = [&front](const Piece& next) {
        auto merged = std::make_shared<Piece>();
        merged->startBit = front->startBit;
        merged->endBit = next.endBit;
        merged->endsStream = next.endsStream;
        merged->bytes.reserve(front->bytes.size() + next.bytes.size());
        merged->bytes.assign(front->bytes.begin(), front->bytes.begin() + static_cast<std::ptrdiff_t>(next.FirstByte() - front->FirstByte()));
        merged->bytes.insert(merged->bytes.end(), next.bytes.begin(), next.bytes.end());
        return merged;
    };
    if (!pieces.empty()) {
        const auto next = pieces.front();
        pieces.pop_front();
        cancel(*next);
        auto merged = joined(*next);
        noteHeld(front->bytes.size() + next->bytes.size() + merged->bytes.size());
        if (merged->Bits() < kShortestBlock) {
            merged->stage = Stage::NotAtEnd;
        } else if (merged->Bits() > bzblocks::MaxBlockBits(level)) {
            merged->stage = Stage::Failed;
            merged->error = BZ_DATA_ERROR;
        }
        pieces.push_front(std::move(merged));
        workersWake.notify_all();
        return;
    }
    // The stretch after it is still arriving: it grows on from the front's start.
    auto grown = joined(*open);
    noteHeld(front->bytes.size() + grown->bytes.size());
    open = std::move(grown);
    open->endBit = 0;
    open->endsStream = false;
    if (atEnd) {
        atEnd = false;  // that end marker lies inside the block
        searchFrom = front->endBit + 1;
    }
    if (receivedBits() - open->startBit > bzblocks::MaxBlockBits(level)) failFinding();
}

int ParallelDecoder::Impl::finishStream(bz_stream& io) {
    const std::uint64_t end = streamEnd();
    if (open->FirstByte() + open->bytes.size() + 1 < end || io.avail_in == 0) return BZ_OK;
    std::vector<std::uint8_t> marker = open->bytes;
    marker.push_back(static_cast<std::uint8_t>(*io.next_in));
    take(io, 1);
    const auto stored = static_cast<std::uint32_t>(bzblocks::ReadBits(marker.data(), open->startBit % 8 + bzblocks::kMagicBits, 32));
    return result = stored == combined ? BZ_STREAM_END : BZ_DATA_ERROR;
}

void ParallelDecoder::Impl::work() {
    Workspace workspace;
    std::unique_lock lock(mutex);
    while (!stopping) {
        std::shared_ptr<Piece> job;
        for (std::size_t i = 0; i < pieces.size() && !job; ++i) {
            const Stage stage = pieces[i]->stage;
            if (stage == Stage::Waiting || (i == 0 && stage == Stage::Deferred)) job = pieces[i];
        }
        if (!job) {
            workersWake.wait(lock);
            continue;
        }
        job->stage = Stage::Decoding;
        const unsigned attempt = ++job->attempt;
        lock.unlock();
        decode(*job, attempt, workspace);
        lock.lock();
    }
}

// Decodes the block in two steps. First only its own bits: output can start then only if the
// block ended within them, which makes the magic after it a true one. Then the end marker, and the
// output goes to the caller as it comes.
void ParallelDecoder::Impl::decode(Piece& piece, unsigned attempt, Workspace& workspace) {
    bzblocks::WrappedBlock& wrapped = workspace.wrapped;
    bzblocks::WrapBlock(piece.bytes.data(), piece.startBit % 8, piece.Bits(), level, wrapped);
    const std::string& stream = wrapped.stream.Bytes();

    Chunk chunk = pool.New();
    bz_stream bz{};
    workspace.areas.Attach(bz);
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return finish(piece, attempt, Stage::Failed, BZ_MEM_ERROR, chunk);
    bz.next_in = const_cast<char*>(stream.data());
    bz.avail_in = static_cast<unsigned>(wrapped.blockEnd);
    std::size_t skip = wrapped.skipOutput;
    bool atEndOfBlock = false;
    Stage stage = Stage::Failed;
    int error = BZ_OK;
    while (true) {
        bz.next_out = chunk.data.data() + chunk.end;
        bz.avail_out = static_cast<unsigned>(chunk.data.size() - chunk.end);
        const unsigned before = bz.avail_in;
        const int status = BZ2_bzDecompress(&bz);
        bytesDecoded += before - bz.avail_in;
        chunk.end = chunk.data.size() - bz.avail_out;
        const std::size_t dropped = std::min(skip, chunk.end - chunk.begin);
        chunk.begin += dropped;
        skip -= dropped;
        const bool reachedEnd = !atEndOfBlock && chunk.end > chunk.begin;
        if (reachedEnd) {
            atEndOfBlock = true;
            bz.avail_in += static_cast<unsigned>(stream.size() - wrapped.blockEnd);
        }
        if (status == BZ_STREAM_END) {
            stage = Stage::Done;
            break;
        }
        if (status != BZ_OK) {
            error = status;
            break;
        }
        if (bz.avail_out > 0) {
            if (reachedEnd) continue;
            // The decoder wants more input than the block has.
            if (atEndOfBlock) error = BZ_DATA_ERROR;
            else stage = Stage::NotAtEnd;
            break;
        }
        if (!handOver(piece, attempt, chunk)) break;
    }
    BZ2_bzDecompressEnd(&bz);
    finish(piece, attempt, stage, error, chunk);
}

// Hands a full chunk to the caller and waits while the front block's output is plentiful; a block
// behind the front whose output would pass the shared limit is put back for later. False when the
// decode is to stop.
bool ParallelDecoder::Impl::handOver(Piece& piece, unsigned attempt, Chunk& chunk) {
    std::unique_lock lock(mutex);
    if (!current(piece, attempt)) return false;
    decodedoutput::Append(piece, chunk, pool);
    callerWake.notify_one();
    while (true) {
        if (!current(piece, attempt)) return false;
        if (pieces.front().get() != &piece) {
            if (decodedoutput::OutputBehindFront(pieces) < kAheadOutput) break;
            decodedoutput::DropOutput(piece, pool);
            piece.stage = Stage::Deferred;
            return false;
        }
        if (piece.buffered < kFrontOutput) break;
        workersWake.wait(lock);
    }
    lock.unlock();
    chunk = pool.New();
    return true;
}

void ParallelDecoder::Impl::finish(Piece& piece, unsigned attempt, Stage stage, int error, Chunk& chunk) {
    {
        std::lock_guard lock(mutex);
        if (!current(piece, attempt)) {
            pool.Recycle(chunk);
            return;
        }
        decodedoutput::Append(piece, chunk, pool);
        piece.stage = stage;
        piece.error = error;
    }
    callerWake.notify_one();
}

// With the mutex held.
void ParallelDecoder::Impl::cancel(Piece& piece) {
    piece.cancelled = true;
    decodedoutput::DropOutput(piece, pool);
}
