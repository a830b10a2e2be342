#include "BlockCompressor.h"

#include "Bzip2Blocks.h"
#include "Chunker.h"
#include "Exception.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bzblocks {

namespace {

constexpr int kLevel = 9;
// libbzip2's first stage writes a run of 4 to 255 equal bytes as 5 bytes and ends a block once
// the block holds this much and more input follows.
constexpr std::uint32_t kBlockFull = 100000 * kLevel - 19;
// Input of the blocks in flight, beyond the first: highly repetitive input makes blocks of up to
// 46 MB.
constexpr std::size_t kInFlightBytes = 64 << 20;

// Follows libbzip2's first stage over the input, to know where it would end each block.
class BlockCutter {
public:
    // How many of the `size` bytes belong to the current block: all, or the index at which
    // libbzip2 finds the block full. The byte before that one then starts the next block: its
    // arrival filled this one, so it is still waiting to be written.
    std::size_t Fill(const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (used_ >= kBlockFull) return i;
            add(data[i]);
        }
        return size;
    }
    void NextBlock() { used_ = 0; }

private:
    void add(unsigned byte) {
        if (byte != run_ && length_ == 1) {
            used_ += 1;
            run_ = byte;
        } else if (byte != run_ || length_ == 255) {
            if (run_ < 256) used_ += length_ < 4 ? length_ : 5;
            run_ = byte;
            length_ = 1;
        } else {
            ++length_;
        }
    }

    unsigned run_ = 256;  // none yet
    unsigned length_ = 0;
    std::uint32_t used_ = 0;
};

struct Job {
    std::string input;
    std::size_t inputSize = 0;
    std::string stream;  // the block as a stream of its own, or the bytes that hold an earlier one
    bzblocks::BlockBits block;
    chunks::IndexedChunk chunk;  // with cuts at chunks
    bool reused = false;
    bool done = false;
    std::exception_ptr error;
};

chunks::Digest sha256Of(const std::string& data) {
    chunks::Digest digest{};
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw Exception(u"Cannot compute a SHA-256");
    return digest;
}

void compress(Job& job, bzblocks::WorkAreas& areas) {
    bz_stream bz{};
    areas.Attach(bz);
    if (BZ2_bzCompressInit(&bz, kLevel, 0, 0) != BZ_OK) throw Exception(u"Cannot start bzip2");
    bz.next_in = job.input.data();
    bz.avail_in = static_cast<unsigned>(job.input.size());
    job.stream.resize(job.input.size() / 4 + 65536);
    std::size_t produced = 0;
    int status = BZ_FINISH_OK;
    while (status == BZ_FINISH_OK) {
        if (job.stream.size() - produced < 65536) job.stream.resize(job.stream.size() * 2);
        bz.next_out = job.stream.data() + produced;
        bz.avail_out = static_cast<unsigned>(job.stream.size() - produced);
        status = BZ2_bzCompress(&bz, BZ_FINISH);
        produced = job.stream.size() - bz.avail_out;
    }
    BZ2_bzCompressEnd(&bz);
    if (status != BZ_STREAM_END) throw Exception(u"bzip2 failed (" + IntToStr(status) + u")");
    job.stream.resize(produced);
    const auto block = bzblocks::SoleBlock(reinterpret_cast<const std::uint8_t*>(job.stream.data()), job.stream.size());
    if (!block) throw Exception(u"bzip2 did not write one block for one block's input");
    job.block = *block;
    job.input = std::string();
}

// A chunk: its digest, and an earlier block of the same content when there is one, else its own.
// The earlier block's CRC must be the chunk's: an index that lies about its stream changes nothing.
void compressChunk(Job& job, bzblocks::WorkAreas& areas, const EarlierBlocks* earlier) {
    job.chunk.length = static_cast<std::uint32_t>(job.input.size());
    job.chunk.sha256 = sha256Of(job.input);
    if (earlier && earlier->Find(job.chunk.sha256, job.stream, job.block) && job.block.crc == Crc(job.input.data(), job.input.size())) {
        job.reused = true;
        job.input = std::string();
    } else {
        compress(job, areas);
    }
    job.chunk.bits = static_cast<std::uint32_t>(job.block.count);
}

} // namespace

struct BlockCompressor::Impl {
    Impl(unsigned count, std::function<void(const char*, std::size_t)> write_, Cuts cuts_, const EarlierBlocks* earlier_)
        : write(std::move(write_)), maxJobs(2 * count), cuts(cuts_), earlier(earlier_) {
        chunk.reserve(kBlockFull + 4096);
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread& thread : threads) thread.join();
    }

    void Add(const char* data, std::size_t size) {
        if (cuts == Cuts::AtChunks) {
            while (size > 0) {
                bool cut = false;
                const std::size_t n = chunker.Next(reinterpret_cast<const std::uint8_t*>(data), size, cut);
                chunk.append(data, n);
                if (cut) submit(std::exchange(chunk, std::string()));
                data += n;
                size -= n;
            }
            return;
        }
        while (size > 0) {
            const std::size_t n = cutter.Fill(reinterpret_cast<const unsigned char*>(data), size);
            chunk.append(data, n);
            if (n == size) return;
            std::string next(1, chunk.back());
            chunk.pop_back();
            submit(std::exchange(chunk, std::move(next)));
            chunk.reserve(kBlockFull + 4096);
            cutter.NextBlock();
            data += n;
            size -= n;
        }
    }

    void Finish() {
        if (!chunk.empty()) submit(std::move(chunk));
        while (!waitForFront(true)) {}
        const std::string end = joiner.Finish();
        write(end.data(), end.size());
    }

    // Waits until there is room for `size` more bytes of input in flight.
    void submit(std::string input) {
        while (!waitForFront(false, input.size())) {}
        auto job = std::make_shared<Job>();
        job->inputSize = input.size();
        job->input = std::move(input);
        {
            std::lock_guard lock(mutex);
            inFlightBytes += job->inputSize;
            inFlight.push_back(job);
            queue.push_back(job);
        }
        workReady.notify_one();
    }

    // Joins the blocks that are done, in order; then true when nothing (`all`) or little enough is
    // in flight, or else waits for the oldest block and returns false.
    bool waitForFront(bool all, std::size_t size = 0) {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                if (inFlight.empty()) return true;
                if (!inFlight.front()->done) {
                    if (!all && inFlight.size() < maxJobs && inFlightBytes + size <= kInFlightBytes) return true;
                    jobDone.wait(lock, [this] { return inFlight.front()->done; });
                    return false;
                }
                job = inFlight.front();
                inFlight.pop_front();
                inFlightBytes -= job->inputSize;
            }
            if (job->error) std::rethrow_exception(job->error);
            joiner.Add(reinterpret_cast<const std::uint8_t*>(job->stream.data()), job->block);
            if (cuts == Cuts::AtChunks) {
                chunksWritten.push_back(job->chunk);
                if (job->reused) ++reused;
            }
            const std::string bytes = joiner.TakeBytes();
            write(bytes.data(), bytes.size());
        }
    }

    void work() {
        bzblocks::WorkAreas areas;
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                workReady.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = queue.front();
                queue.pop_front();
            }
            try {
                if (cuts == Cuts::AtChunks) compressChunk(*job, areas, earlier);
                else compress(*job, areas);
            } catch (...) {
                job->error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                job->done = true;
            }
            jobDone.notify_all();
        }
    }

    std::function<void(const char*, std::size_t)> write;
    std::size_t maxJobs;
    Cuts cuts;
    const EarlierBlocks* earlier;
    std::vector<chunks::IndexedChunk> chunksWritten;
    std::size_t reused = 0;
    bzblocks::StreamJoiner joiner{kLevel};
    BlockCutter cutter;
    chunks::Chunker chunker;
    std::string chunk;  // input of the block being filled

    std::mutex mutex;
    std::condition_variable workReady, jobDone;
    std::deque<std::shared_ptr<Job>> queue;     // not taken by a thread yet
    std::deque<std::shared_ptr<Job>> inFlight;  // in stream order, until joined
    std::size_t inFlightBytes = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

BlockCompressor::BlockCompressor(unsigned threads, std::function<void(const char*, std::size_t)> write, Cuts cuts,
                                 const EarlierBlocks* earlier)
    : impl_(std::make_unique<Impl>(std::max(1u, threads), std::move(write), cuts, earlier)) {}

BlockCompressor::~BlockCompressor() = default;

void BlockCompressor::Add(const char* data, std::size_t size) {
    impl_->Add(data, size);
}

void BlockCompressor::Finish() {
    impl_->Finish();
}

const std::vector<chunks::IndexedChunk>& BlockCompressor::Chunks() const {
    return impl_->chunksWritten;
}

std::size_t BlockCompressor::Reused() const {
    return impl_->reused;
}

struct EarlierBlocks::Impl {
    std::map<chunks::Digest, std::pair<std::uint64_t, std::uint32_t>> blocks;  // start bit, bits
    std::filesystem::path stream;
    mutable std::mutex mutex;
    mutable std::ifstream in;
};

EarlierBlocks::EarlierBlocks(const chunks::ChunkIndex& index, std::filesystem::path stream) : impl_(std::make_unique<Impl>()) {
    std::error_code error;
    if (!index.CutAsHere() || std::filesystem::file_size(stream, error) != index.streamLength || error) return;
    impl_->in.open(stream, std::ios::binary);
    if (!impl_->in) return;
    std::uint64_t bit = kHeaderBits;
    for (const chunks::IndexedChunk& chunk : index.chunks) {
        impl_->blocks.emplace(chunk.sha256, std::make_pair(bit, chunk.bits));
        bit += chunk.bits;
    }
    impl_->stream = std::move(stream);
}

EarlierBlocks::~EarlierBlocks() = default;

bool EarlierBlocks::Find(const chunks::Digest& sha256, std::string& bytes, BlockBits& block) const {
    const auto found = impl_->blocks.find(sha256);
    if (found == impl_->blocks.end()) return false;
    const auto [start, bits] = found->second;
    const std::uint64_t first = start / 8, last = (start + bits + 7) / 8;
    bytes.resize(static_cast<std::size_t>(last - first));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->in.clear();
        impl_->in.seekg(static_cast<std::streamoff>(first));
        impl_->in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (impl_->in.gcount() != static_cast<std::streamsize>(bytes.size())) return false;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    block.from = start % 8;
    block.count = bits;
    if (ReadBits(data, block.from, kMagicBits) != kBlockMagic) return false;
    block.crc = static_cast<std::uint32_t>(ReadBits(data, block.from + kMagicBits, 32));
    return true;
}

} // namespace bzblocks
