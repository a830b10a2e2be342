/*
 * Decodes single bzip2 blocks on worker threads and gives their contents back in the order they
 * were added. Each job sits in two queues under one mutex: workers take it from `queue`, while
 * `ordered` keeps it until Next hands it out, so a block done early waits behind slower ones.
 * Content comes back only when its length and SHA-256 match the chunk. Add does not wait for room,
 * so the caller bounds memory by asking Full and draining with Next.
 */
#include "ChunkDecoder.h"

#include "Bzip2Blocks.h"
#include "Thread.h"

#include <bzlib.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <openssl/evp.h>
#include <thread>
#include <vector>

namespace chunks {

namespace {

struct Job {
    std::string bytes;
    // Bit offset in `bytes` at which the block's magic starts.
    std::uint64_t from = 0;
    IndexedChunk chunk;
    int level = 9;
    bool done = false;
    std::optional<std::string> content;
};

// The block's output when it is exactly the chunk.
std::optional<std::string> decode(const Job& job, bzblocks::WrappedBlock& wrapped, bzblocks::WorkAreas& areas) {
    bzblocks::WrapBlock(reinterpret_cast<const std::uint8_t*>(job.bytes.data()), job.from, job.chunk.bits, job.level, wrapped);
    const std::string& stream = wrapped.stream.Bytes();
    std::string output(wrapped.skipOutput + job.chunk.length + 1, '\0');  // one byte more shows a longer block
    bz_stream bz{};
    areas.Attach(bz);
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::nullopt;
    bz.next_in = const_cast<char*>(stream.data());
    bz.avail_in = static_cast<unsigned>(stream.size());
    bz.next_out = output.data();
    bz.avail_out = static_cast<unsigned>(output.size());
    // One call is enough: all input is there, and output that fits ends in BZ_STREAM_END. A longer
    // block fills the spare byte or ends with the wrong count, and is refused below.
    const int status = BZ2_bzDecompress(&bz);
    const std::size_t produced = output.size() - bz.avail_out;
    BZ2_bzDecompressEnd(&bz);
    if (status != BZ_STREAM_END || produced != wrapped.skipOutput + job.chunk.length) return std::nullopt;
    // The aligning block's output goes first, so that the digest covers the chunk alone.
    output.erase(0, wrapped.skipOutput);
    output.resize(job.chunk.length);
    Digest digest{};
    unsigned length = 0;
    if (EVP_Digest(output.data(), output.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || digest != job.chunk.sha256)
        return std::nullopt;
    return output;
}

} // namespace

struct ChunkDecoder::Impl {
    // Four jobs per worker: with 8 workers, Full reports true from 32 chunks not yet given back.
    explicit Impl(unsigned count) : limit(4 * count) {
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
    }
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads) thread.join();
    }

    void work() {
        bzblocks::WrappedBlock wrapped;
        bzblocks::WorkAreas areas;
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            const std::shared_ptr<Job> job = queue.front();
            queue.pop_front();
            lock.unlock();
            std::optional<std::string> content = decode(*job, wrapped, areas);
            // Frees the compressed input now, as the job may wait long in `ordered`.
            job->bytes = std::string();
            lock.lock();
            job->content = std::move(content);
            // Set under the mutex together with `content`, so that Next sees the result once it
            // sees `done`.
            job->done = true;
            doneWake.notify_all();
        }
    }

    const std::size_t limit;
    mutable std::mutex mutex;
    std::condition_variable wake, doneWake;
    std::deque<std::shared_ptr<Job>> queue;    // not taken by a worker yet
    std::deque<std::shared_ptr<Job>> ordered;  // every job not yet given back, in order
    bool stopping = false;
    std::vector<std::thread> threads;
};

ChunkDecoder::ChunkDecoder(unsigned workers)
    : impl_(std::make_unique<Impl>(workers ? workers : TThread::ProcessorCount())) {}

ChunkDecoder::~ChunkDecoder() = default;

void ChunkDecoder::Add(std::string bytes, std::uint64_t from, const IndexedChunk& chunk, int level) {
    auto job = std::make_shared<Job>();
    job->bytes = std::move(bytes);
    job->from = from;
    job->chunk = chunk;
    job->level = level;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(job);
        impl_->ordered.push_back(job);
    }
    impl_->wake.notify_one();
}

bool ChunkDecoder::Full() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ordered.size() >= impl_->limit;
}

bool ChunkDecoder::Pending() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->ordered.empty();
}

// Empty both when nothing is pending and when the chunk failed to decode or match; Pending, asked
// before, tells them apart.
std::optional<std::string> ChunkDecoder::Next() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->ordered.empty()) return std::nullopt;
    const std::shared_ptr<Job> job = impl_->ordered.front();
    // Waits for the oldest job only, releasing the mutex so that workers can finish it.
    impl_->doneWake.wait(lock, [&] { return job->done; });
    impl_->ordered.pop_front();
    return std::move(job->content);
}

} // namespace chunks
