// The decoder of batches alone, on a saved answer (bzip2 streams back to back): fed as the
// extraction feeds it (pieces of 16 KB in, 64 KB out), each stream's output digested by MD5, no
// files written. Prints seconds, streams, output and the CPU time of the whole process.
//
//   decode-batch ANSWER [WORKERS]     (WORKERS: 0 or none for one per processor)
#include "BatchDecoder.h"
#include "CpuTime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/md5.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // MD5's low-level calls, as the engine

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: decode-batch ANSWER [WORKERS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string answer((std::istreambuf_iterator<char>(in)), {});
    if (answer.empty()) {
        std::fprintf(stderr, "decode-batch: cannot read %s\n", argv[1]);
        return 1;
    }
    BatchDecoder::Options options;
    options.workers = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;

    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    BatchDecoder decoder(options);
    MD5_CTX md5;
    MD5_Init(&md5);
    bz_stream io{};
    std::uint64_t output = 0, streams = 0;
    for (std::size_t at = 0; at < answer.size(); at += 16384) {
        io.next_in = const_cast<char*>(answer.data() + at);
        io.avail_in = static_cast<unsigned>(std::min<std::size_t>(16384, answer.size() - at));
        while (io.avail_in > 0) {
            char buffer[65536];
            io.next_out = buffer;
            io.avail_out = sizeof buffer;
            const int result = decoder.Decompress(io);
            const auto k = static_cast<std::uint32_t>(sizeof buffer - io.avail_out);
            MD5_Update(&md5, buffer, k);
            output += k;
            if (result == BZ_STREAM_END) {
                unsigned char digest[16];
                MD5_Final(digest, &md5);
                MD5_Init(&md5);
                ++streams;
            } else if (result != BZ_OK) {
                std::fprintf(stderr, "decode-batch: the answer did not decode (%d) after %llu streams\n", result,
                             static_cast<unsigned long long>(streams));
                return 1;
            }
        }
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.2f s for %llu streams, %.0f MB; CPU of all threads %.2f s\n", total, static_cast<unsigned long long>(streams),
                static_cast<double>(output) / 1e6, cpuSeconds() - cpuBefore);
    return 0;
}
