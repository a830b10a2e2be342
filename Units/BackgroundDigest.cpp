/*
 * Hashes a byte stream on a worker thread while the caller goes on producing it. Add queues
 * pieces, run takes them in order and hashes them outside the lock, and Spare gives emptied
 * buffers back to the caller. One mutex guards the queue, the spare buffers and the finishing
 * flag; wake_ signals the worker, room_ a caller blocked on a full queue. Finish comes after the
 * last Add.
 */
#include "BackgroundDigest.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <utility>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // MD5's low-level calls

namespace {

// Pieces waiting for the digest thread: a few chunks, some megabytes at most.
constexpr std::size_t kMostWaiting = 8;

} // namespace

// thread_ is declared last, so all that run() touches is constructed before the thread starts.
BackgroundDigest::BackgroundDigest(bool withSha256) : withSha256_(withSha256), thread_([this] { run(); }) {}

// Without a Finish before it, this still waits until the queued pieces are digested.
BackgroundDigest::~BackgroundDigest() {
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void BackgroundDigest::Add(std::string bytes) {
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return waiting_.size() < kMostWaiting; });
        waiting_.push_back(std::move(bytes));
    }
    wake_.notify_one();
}

std::string BackgroundDigest::Spare() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

BackgroundDigest::Digests BackgroundDigest::Finish() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, or the worker could miss the wake-up between testing its condition
        // and sleeping.
        finishing_ = true;
    }
    wake_.notify_one();
    // A second call finds nothing to join and returns the same digests.
    if (thread_.joinable()) thread_.join();
    return digests_;
}

void BackgroundDigest::run() {
    MD5_CTX md5;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256(nullptr, EVP_MD_CTX_free);
    bool ok = MD5_Init(&md5) == 1;
    if (withSha256_) {
        sha256.reset(EVP_MD_CTX_new());
        ok = ok && sha256 && EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) == 1;
    }
    std::string bytes;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The piece digested last waits to be filled again.
            if (bytes.capacity() != 0 && spare_.size() < kMostWaiting) spare_.push_back(std::move(bytes));
            wake_.wait(lock, [this] { return !waiting_.empty() || finishing_; });
            // Finishing ends the loop only once the queue is empty: with three pieces waiting, all
            // three are still hashed.
            if (waiting_.empty()) break;
            bytes = std::move(waiting_.front());
            waiting_.pop_front();
        }
        room_.notify_one();
        // After a failed digest call pieces are still taken and dropped, otherwise Add would block
        // forever at eight waiting.
        if (!ok) continue;
        ok = MD5_Update(&md5, bytes.data(), bytes.size()) == 1;
        if (ok && sha256) ok = EVP_DigestUpdate(sha256.get(), bytes.data(), bytes.size()) == 1;
    }
    Digests digests;
    digests.ok = ok && MD5_Final(digests.md5.data(), &md5) == 1;
    unsigned length = 0;
    if (digests.ok && sha256) digests.ok = EVP_DigestFinal_ex(sha256.get(), digests.sha256.data(), &length) == 1;
    // Read by Finish after the join.
    digests_ = digests;
}
