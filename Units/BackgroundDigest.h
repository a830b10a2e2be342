#pragma once
// The MD5 (and with a publisher's key the SHA-256) of bytes handed over in order, computed on a
// thread of its own: a large file's digest runs beside its copy and its ranges rather than after
// each piece of them.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BackgroundDigest {
public:
    explicit BackgroundDigest(bool withSha256);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Hands `bytes` over; waits while a few pieces are still waiting, so that memory stays small.
    void Add(std::string bytes);
    // A buffer handed over before and digested since, of any length and content, or an empty one:
    // a caller that fills buffers of about one size reuses them rather than allocating each.
    std::string Spare();

    struct Digests {
        bool ok = false;  // false when a digest call failed
        std::array<std::uint8_t, 16> md5{};
        std::array<std::uint8_t, 32> sha256{};  // zeros without SHA-256
    };
    // The digests of everything handed over, once the thread has taken it all.
    Digests Finish();

private:
    void run();

    const bool withSha256_;
    std::mutex mutex_;
    std::condition_variable wake_, room_;
    std::deque<std::string> waiting_;
    std::vector<std::string> spare_;
    bool finishing_ = false;
    Digests digests_;
    std::thread thread_;
};
