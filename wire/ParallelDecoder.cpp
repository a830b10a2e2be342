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
    ByCaller,  // the front block after a false magic: decoded on the caller's thread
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
        workerCount = options.workers ? options.workers : TThread::ProcessorCount();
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
        if (here.decoderOpen) BZ2_bzDecompressEnd(&here.bz);
    }

    int Decompress(bz_stream& io);

    // ---- the caller's side ----

    bool readHeader(bz_stream& io);
    bool takeInput(bz_stream& io);
    void search();
    void cut(const std::vector<bzblocks::Magic>& magics);
    void failFinding();
    bool deliver(bz_stream& io);
    bool settleFront();
    void takeOver();
    bool decodeHere(bz_stream& io, bool& wrote);
    bool stageHere(std::uint64_t through);
    const std::uint8_t* streamByte(std::uint64_t index) const;
    bool passFalseMagic();
    void mergeNext();
    enum class Settling { Waiting, Moved, Settled };
    Settling settleEnd();
    bool magicAt(std::uint64_t bit) const;
    void finishHere(bool ended);
    int finishStream(bz_stream& io);
    void noteHeld();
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
    bzblocks::WorkAreas callerAreas;
    // The front block while this thread decodes it. libbzip2 reads the stream's header and the
    // block's bits from its start on, re-aligned to whole bytes, as they arrive: up to the next
    // magic, and once the block has given output (it ended there) up to the magic's end, which
    // libbzip2 then reads and checks. It never reads past a magic before the block has ended.
    struct Here {
        bool active = false;
        bz_stream bz{};
        bool decoderOpen = false;
        std::uint64_t start = 0;          // the block's first bit
        std::uint64_t end = 0;            // the magic that may end it
        bool endsStream = false;          // that magic is the end marker's
        std::uint32_t crc = 0;            // as its bits are staged
        std::shared_ptr<Piece> stretch;   // the piece whose bytes it reads, up to `end`
        std::uint64_t fed = 0;            // re-aligned bytes of the block staged so far
        std::vector<char> staged;         // for libbzip2, from `stagedAt` on
        std::size_t stagedAt = 0;
        bool hungry = false;              // libbzip2 took all it had and has room to write
        bool ended = false;               // the block has given output
        std::uint64_t window = 0;         // the bits given when it did: it ended before them
        bool settled = false;             // `end` is the one magic where it can have ended
    } here;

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
        if (here.active) {
            lock.unlock();
            if (decodeHere(io, progress)) {
                noteHeld();
                continue;
            }
            // It waits for input that has not come, or for room.
            return result;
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

// The bytes of the stream in the pieces, the open stretch and the block decoded here. Only this
// thread changes the pieces or their bytes.
void ParallelDecoder::Impl::noteHeld() {
    std::size_t total = (open ? open->bytes.size() : 0) + here.staged.size();
    for (const auto& piece : pieces) total += piece->bytes.size();
    if (here.stretch && (pieces.empty() || here.stretch != pieces.front())) total += here.stretch->bytes.size();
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
    // Every magic in what arrived, cut at once: however many the bytes hold, each is copied
    // about once.
    std::vector<bzblocks::Magic> found;
    const std::uint64_t first = open->FirstByte() * 8;
    const std::uint64_t arrived = receivedBits();
    std::optional<bzblocks::Magic> real;  // the next one in the bytes, once looked for
    bool looked = false;
    while (!atEnd && (found.empty() || found.back().kind != MagicKind::End)) {
        const std::uint64_t from = found.empty() ? searchFrom : found.back().bit + 1;
        if (!looked || (real && real->bit < from)) {
            real = bzblocks::FindMagic(open->bytes.data(), open->bytes.size(), from - first);
            if (real) real->bit += first;
            looked = true;
        }
        std::optional<bzblocks::Magic> next = real;
        // Wrong candidates that a test hands over count as found once their bits have arrived.
        for (auto [list, kind] : {std::pair{&options.falseStarts, MagicKind::Block}, std::pair{&options.falseEnds, MagicKind::End}}) {
            const auto candidate = std::lower_bound(list->begin(), list->end(), from);
            if (candidate != list->end() && *candidate + bzblocks::kMagicBits <= arrived && (!next || *candidate < next->bit))
                next = bzblocks::Magic{*candidate, kind};
        }
        if (!next) break;
        found.push_back(*next);
    }
    if (!found.empty()) cut(found);
    if (atEnd) {
        // Past the end marker only its own bytes are taken.
        const std::uint64_t keep = streamEnd() - 1 - open->FirstByte();
        if (open->bytes.size() > keep) open->bytes.resize(static_cast<std::size_t>(keep));
        return;
    }
    if (arrived >= bzblocks::kMagicBits) searchFrom = std::max(searchFrom, arrived - bzblocks::kMagicBits + 1);
    if (arrived - open->startBit > bzblocks::MaxBlockBits(level)) {
        std::lock_guard lock(mutex);
        failFinding();
    }
}

// Ends the open stretch at each of `magics`, in order: each stretch closed gets a copy of its own
// bytes, and the buffer, with its room to grow, goes on with the stretch after the last one.
void ParallelDecoder::Impl::cut(const std::vector<bzblocks::Magic>& magics) {
    const std::uint64_t first = open->FirstByte();
    const auto at = [first](std::uint64_t byte) { return static_cast<std::ptrdiff_t>(byte - first); };
    std::vector<std::shared_ptr<Piece>> closed;
    std::uint64_t start = open->startBit;
    for (const bzblocks::Magic& magic : magics) {
        auto piece = std::make_shared<Piece>();
        piece->startBit = start;
        piece->endBit = magic.bit;
        piece->endsStream = magic.kind == MagicKind::End;
        piece->bytes.assign(open->bytes.begin() + at(start / 8), open->bytes.begin() + at((magic.bit + 7) / 8));
        // Too short to be a block: the magic that ends it lies inside the block.
        if (piece->Bits() < kShortestBlock) piece->stage = Stage::NotAtEnd;
        closed.push_back(std::move(piece));
        start = magic.bit;
    }
    open->bytes.erase(open->bytes.begin(), open->bytes.begin() + at(start / 8));
    open->startBit = start;
    searchFrom = start + 1;
    atEnd = magics.back().kind == MagicKind::End;
    {
        std::lock_guard lock(mutex);
        for (auto& piece : closed) pieces.push_back(std::move(piece));
        // No worker takes them while the front block is decoded here.
        if (pieces.front()->stage == Stage::ByCaller) return;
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
// whole, takes its error when it failed, hands it to this thread when it did not end. With the
// mutex held; false when the front is still being decoded.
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
        takeOver();
        return false;
    default:
        return false;
    }
}

// The front block did not end at the next magic. Decoding it again up to each magic after that
// would cost work growing with the square of the magics inside it, which a hostile stream can hold
// by the thousand; instead this thread decodes it once, reading on past each false magic. The
// stretches behind it wait meanwhile: most lie inside it. With the mutex held.
void ParallelDecoder::Impl::takeOver() {
    Piece& front = *pieces.front();
    front.stage = Stage::ByCaller;
    here.active = true;
    here.start = front.startBit;
    here.end = front.endBit;
    here.endsStream = front.endsStream;
    here.crc = 0;
    here.stretch = pieces.front();
    here.fed = 0;
    here.staged = {'B', 'Z', 'h', static_cast<char>('0' + level)};
    here.stagedAt = 0;
    here.hungry = here.ended = here.settled = false;
    here.bz = bz_stream{};
    callerAreas.Attach(here.bz);
    if (BZ2_bzDecompressInit(&here.bz, 0, 0) != BZ_OK) {
        result = BZ_MEM_ERROR;
        return;
    }
    here.decoderOpen = true;
}

// Decodes the front block as far as the bytes that arrived and the room for output allow; true
// when it moved on, false when it waits for input or room or has failed. Sets `wrote` when it
// gave output.
bool ParallelDecoder::Impl::decodeHere(bz_stream& io, bool& wrote) {
    bool moved = false;
    while (result == BZ_OK) {
        if (here.ended && !here.settled) {
            const Settling settling = settleEnd();
            if (settling == Settling::Waiting) return moved;
            moved |= settling == Settling::Moved;
            continue;
        }
        // Re-aligned, the block's bits up to `through` take this many bytes.
        const std::uint64_t through = here.settled ? here.end + bzblocks::kMagicBits : here.end;
        const bool allStaged = here.fed == (through - here.start + 7) / 8 && here.stagedAt == here.staged.size();
        if (allStaged && here.hungry) {
            if (here.settled) {
                // Its output given and its CRC checked, libbzip2 read the magic at `end`.
                finishHere(true);
                return true;
            }
            // Every bit before the magic given and no output: the block goes on past it.
            if (!passFalseMagic()) return moved;
            moved = true;
            continue;
        }
        if (!allStaged && here.stagedAt == here.staged.size() && !stageHere(through)) return moved;
        if (io.avail_out == 0) return moved;
        here.bz.next_in = here.staged.data() + here.stagedAt;
        here.bz.avail_in = static_cast<unsigned>(here.staged.size() - here.stagedAt);
        here.bz.next_out = io.next_out;
        here.bz.avail_out = io.avail_out;
        const int status = BZ2_bzDecompress(&here.bz);
        const std::size_t used = here.staged.size() - here.stagedAt - here.bz.avail_in;
        const std::size_t produced = io.avail_out - here.bz.avail_out;
        here.stagedAt += used;
        bytesDecoded += used;
        io.next_out += produced;
        io.avail_out -= static_cast<unsigned>(produced);
        const std::uint64_t total = (static_cast<std::uint64_t>(io.total_out_hi32) << 32 | io.total_out_lo32) + produced;
        io.total_out_lo32 = static_cast<unsigned>(total);
        io.total_out_hi32 = static_cast<unsigned>(total >> 32);
        if (produced > 0 && !here.ended) {
            here.ended = true;
            here.window = here.start + here.fed * 8;
        }
        wrote |= produced > 0;
        here.hungry = here.bz.avail_in == 0 && here.bz.avail_out > 0;
        moved |= used > 0 || produced > 0;
        // Never the end: libbzip2 is not given the bits of the combined CRC.
        if (status != BZ_OK) result = status == BZ_STREAM_END ? BZ_DATA_ERROR : status;
    }
    return false;
}

// The block ended within the bits given, the last of which lie up to 7 bits past `end`. A magic
// must follow where it ended; true ones lie at least 45 bits apart, so at most one of the
// candidates up to `window` is one, and the block cannot have ended at another. It becomes `end`,
// which libbzip2 then checks. Without one the block is damaged, which libbzip2 reports.
ParallelDecoder::Impl::Settling ParallelDecoder::Impl::settleEnd() {
    bool moved = false;
    while (!magicAt(here.end)) {
        if (pieces.size() >= 2) {
            if (pieces[1]->finderFailure || pieces[1]->endBit > here.window) break;
            mergeNext();
            moved = true;
            continue;
        }
        // The next candidate is not known yet: the finder, stopped at an end marker at `end`,
        // goes on past it, or looks at more input.
        if (atEnd) {
            atEnd = false;
            return Settling::Moved;
        }
        if (searchFrom > here.window) break;
        return moved ? Settling::Moved : Settling::Waiting;
    }
    here.settled = true;
    return Settling::Moved;
}

bool ParallelDecoder::Impl::magicAt(std::uint64_t bit) const {
    std::uint8_t bytes[8] = {};
    for (unsigned i = 0; i * 8 < bit % 8 + bzblocks::kMagicBits; ++i) {
        const std::uint8_t* byte = streamByte(bit / 8 + i);
        if (!byte) return false;
        bytes[i] = *byte;
    }
    const std::uint64_t bits = bzblocks::ReadBits(bytes, bit % 8, bzblocks::kMagicBits);
    return bits == (here.endsStream ? bzblocks::kEndMagic : bzblocks::kBlockMagic);
}

// Stages the next re-aligned bytes of the block, up to the one holding bit `through` - 1. The
// bits they hold up to the end of the magic at `end` have all arrived with it; bits past that
// which have not are zeros, read by libbzip2 only after it checked the magic.
bool ParallelDecoder::Impl::stageHere(std::uint64_t through) {
    here.staged.clear();
    here.stagedAt = 0;
    const std::uint64_t want = std::min<std::uint64_t>((through - here.start + 7) / 8, here.fed + kInputStep);
    const auto shift = static_cast<unsigned>(here.start % 8);
    const std::uint64_t arrivedThrough = here.end + bzblocks::kMagicBits;
    while (here.fed < want) {
        const std::uint64_t first = here.start / 8 + here.fed;
        const std::uint8_t* high = streamByte(first);
        const std::uint8_t* low = shift ? streamByte(first + 1) : nullptr;
        if (!high || (shift && !low && (first + 1) * 8 < arrivedThrough)) break;
        const auto byte = static_cast<std::uint8_t>(*high << shift | (low ? *low : 0) >> (8 - shift));
        // After the magic, the block's CRC: the stretch before the first magic can be too short
        // to hold it.
        if (here.fed >= bzblocks::kMagicBits / 8 && here.fed < bzblocks::kMagicBits / 8 + 4) here.crc = here.crc << 8 | byte;
        here.staged.push_back(static_cast<char>(byte));
        ++here.fed;
    }
    here.hungry = false;
    return !here.staged.empty();
}

// The byte of the stream at `index` from the bytes that arrived, or nothing.
const std::uint8_t* ParallelDecoder::Impl::streamByte(std::uint64_t index) const {
    const auto in = [index](const Piece& piece) -> const std::uint8_t* {
        if (index < piece.FirstByte() || index - piece.FirstByte() >= piece.bytes.size()) return nullptr;
        return piece.bytes.data() + (index - piece.FirstByte());
    };
    if (const std::uint8_t* byte = in(*here.stretch)) return byte;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (const std::uint8_t* byte = in(*pieces[i])) return byte;
    return open ? in(*open) : nullptr;
}

// The magic at `end` is false: the block reads on to the next one. False while the stretch after
// the false magic is still arriving.
bool ParallelDecoder::Impl::passFalseMagic() {
    if (pieces.size() < 2) {
        // The finder stopped at an end marker that lies inside the block: it goes on past it.
        if (!atEnd) return false;
        atEnd = false;
        return true;
    }
    if (pieces[1]->finderFailure) {
        // No magic where the block could end: the failure is reported in turn.
        finishHere(false);
        return true;
    }
    mergeNext();
    return true;
}

// The stretch after `end` becomes part of the block: its end is the next magic to test.
void ParallelDecoder::Impl::mergeNext() {
    std::shared_ptr<Piece> next = pieces[1];
    {
        std::lock_guard lock(mutex);
        pieces.erase(pieces.begin() + 1);
        cancel(*next);
    }
    // Every byte read from here on is the next piece's or later.
    pieces.front()->bytes = std::vector<std::uint8_t>();
    here.stretch = std::move(next);
    here.end = here.stretch->endBit;
    here.endsStream = here.stretch->endsStream;
}

// The front block is over: `ended` when it ended at a true magic, otherwise dropped for what
// follows it.
void ParallelDecoder::Impl::finishHere(bool ended) {
    BZ2_bzDecompressEnd(&here.bz);
    here.decoderOpen = false;
    here.active = false;
    here.stretch.reset();
    here.staged = std::vector<char>();
    {
        std::lock_guard lock(mutex);
        if (ended) {
            combined = bzblocks::CombineCrc(combined, here.crc);
            endConfirmed = here.endsStream;
        }
        cancel(*pieces.front());
        pieces.pop_front();
    }
    workersWake.notify_all();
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
        // As far ahead as the finder fills the queue by itself: where it cut many stretches from
        // one step of input, magics lie close together and most are false. The stretches behind
        // a block that did not end at its first magic lie in it, as often as not: none is decoded
        // before the caller's thread has found where that block ends.
        for (std::size_t i = 0; i < std::min(pieces.size(), maxPieces) && !job; ++i) {
            const Stage stage = pieces[i]->stage;
            if (stage == Stage::ByCaller) break;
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
