#pragma once
// What the decoders that work on every processor share: workers leave decoded output in chunks
// on the piece of the stream they decoded, and the caller takes it in stream order. Everything
// here is guarded by the decoder's mutex.
#include <bzlib.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace decodedoutput {

// Output memory is written by a decoder before anyone reads it: a new chunk is not zeroed first.
template <class T>
struct Unzeroed : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = Unzeroed<U>;
    };
    Unzeroed() = default;
    template <class U>
    Unzeroed(const Unzeroed<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<char, Unzeroed<char>>;

struct Chunk {
    Bytes data;
    std::size_t begin = 0, end = 0;
};

// Chunks of one size whose memory goes from one to the next.
class ChunkPool {
public:
    ChunkPool(std::mutex& mutex, std::size_t chunkSize) : mutex_(mutex), chunkSize_(chunkSize) {}
    // How many spare chunks are kept at most; set before the workers start.
    void Keep(std::size_t count) { keep_ = count; }
    // An empty chunk; takes the mutex.
    Chunk New() {
        Chunk chunk;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                chunk.data = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        chunk.data.resize(chunkSize_);
        return chunk;
    }
    // With the mutex held: `chunk` is empty afterwards.
    void Recycle(Chunk& chunk) {
        if (chunk.data.size() == chunkSize_ && spare_.size() < keep_) spare_.push_back(std::move(chunk.data));
        chunk = Chunk();
    }

private:
    std::mutex& mutex_;
    std::size_t chunkSize_;
    std::size_t keep_ = 0;
    std::vector<Bytes> spare_;
};

// Copies output to the caller and counts it in total_out.
inline void Give(bz_stream& io, const char* data, std::size_t count) {
    std::memcpy(io.next_out, data, count);
    io.next_out += count;
    io.avail_out -= static_cast<unsigned>(count);
    const std::uint64_t total = (static_cast<std::uint64_t>(io.total_out_hi32) << 32 | io.total_out_lo32) + count;
    io.total_out_lo32 = static_cast<unsigned>(total);
    io.total_out_hi32 = static_cast<unsigned>(total >> 32);
}

// With the mutex held: gives the front piece's waiting output to `io` as far as it has room;
// whether any was given. A piece keeps its output in `output`, its amount in `buffered`.
template <class Piece>
bool Deliver(bz_stream& io, std::deque<std::shared_ptr<Piece>>& pieces, ChunkPool& pool) {
    bool wrote = false;
    while (io.avail_out > 0 && !pieces.empty() && !pieces.front()->output.empty()) {
        Piece& front = *pieces.front();
        Chunk& chunk = front.output.front();
        const std::size_t n = std::min<std::size_t>(io.avail_out, chunk.end - chunk.begin);
        Give(io, chunk.data.data() + chunk.begin, n);
        chunk.begin += n;
        front.buffered -= n;
        wrote = true;
        if (chunk.begin == chunk.end) {
            pool.Recycle(chunk);
            front.output.pop_front();
        }
    }
    return wrote;
}

// With the mutex held: puts the chunk's output behind the piece's, or recycles a chunk that holds
// none. Returns how much it held.
template <class Piece>
std::size_t Append(Piece& piece, Chunk& chunk, ChunkPool& pool) {
    const std::size_t count = chunk.end - chunk.begin;
    if (count == 0) {
        pool.Recycle(chunk);
        return 0;
    }
    piece.buffered += count;
    piece.output.push_back(std::move(chunk));
    return count;
}

// With the mutex held: drops a piece's waiting output.
template <class Piece>
void DropOutput(Piece& piece, ChunkPool& pool) {
    for (Chunk& chunk : piece.output) pool.Recycle(chunk);
    piece.output.clear();
    piece.buffered = 0;
}

// With the mutex held: the output waiting behind the front piece's.
template <class Piece>
std::size_t OutputBehindFront(const std::deque<std::shared_ptr<Piece>>& pieces) {
    std::size_t total = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i) total += pieces[i]->buffered;
    return total;
}

} // namespace decodedoutput
