// Where the time of unpacking one large download goes on the thread that receives it: waiting for
// decoded output, the MD5 digest and the writes, done as the extraction does them (pieces of 16 KB
// in as libcurl hands them over, 64 KB out), with the stream read from a file in place of the
// network. Prints seconds and the CPU time of the whole process, which includes the workers.
//
//   decode-split STREAM.bz2 OUTPUT_FILE
#include "CpuTime.h"
#include "ParallelDecoder.h"
#include "String.h"
#include "System.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <openssl/md5.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // MD5's low-level calls, as the engine

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode-split STREAM.bz2 OUTPUT_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(in)), {});
    const sys::FileHandle file = sys::OpenForWrite(String::FromUtf8(argv[2]), false);
    if (stream.empty() || file == sys::InvalidFile) {
        std::fprintf(stderr, "decode-split: cannot read %s or write %s\n", argv[1], argv[2]);
        return 1;
    }

    Clock::duration waiting{}, digest{}, writes{};
    const double cpuBefore = cpuSeconds();
    const Clock::time_point start = Clock::now();
    ParallelDecoder decoder;
    MD5_CTX md5;
    MD5_Init(&md5);
    bz_stream io{};
    int result = BZ_OK;
    std::uint64_t written = 0;
    for (std::size_t at = 0; at < stream.size() && result == BZ_OK; at += 16384) {
        io.next_in = const_cast<char*>(stream.data() + at);
        io.avail_in = static_cast<unsigned>(std::min<std::size_t>(16384, stream.size() - at));
        while (io.avail_in > 0 && result == BZ_OK) {
            char buffer[65536];
            io.next_out = buffer;
            io.avail_out = sizeof buffer;
            const Clock::time_point t0 = Clock::now();
            result = decoder.Decompress(io);
            const auto k = static_cast<std::uint32_t>(sizeof buffer - io.avail_out);
            const Clock::time_point t1 = Clock::now();
            MD5_Update(&md5, buffer, k);
            const Clock::time_point t2 = Clock::now();
            std::uint32_t n = 0;
            if (k > 0 && (!sys::WriteBytes(file, buffer, k, &n) || n != k)) {
                std::fprintf(stderr, "decode-split: write failed\n");
                return 1;
            }
            written += k;
            waiting += t1 - t0;
            digest += t2 - t1;
            writes += Clock::now() - t2;
        }
    }
    sys::CloseFileHandle(file);
    const double total = seconds(Clock::now() - start);
    if (result != BZ_STREAM_END) {
        std::fprintf(stderr, "decode-split: the stream did not end well (%d)\n", result);
        return 1;
    }
    std::printf("%.2f s for %.0f MB: waiting for decoded output %.2f s, MD5 %.2f s, writes %.2f s; CPU of all threads %.2f s\n",
                total, static_cast<double>(written) / 1e6, seconds(waiting), seconds(digest), seconds(writes), cpuSeconds() - cpuBefore);
    return 0;
}
