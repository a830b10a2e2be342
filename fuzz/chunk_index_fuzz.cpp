// libFuzzer target: the chunk index reader on any bytes. It must refuse or read an index whose
// chunks add up to its length and whose blocks fill its stream, and that writes back to the same
// bytes; it never reads past its input.
#include "Bzip2Blocks.h"
#include "ChunkIndex.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto index = chunks::ReadIndex(bytes);
    if (!index) return 0;
    std::uint64_t length = 0, bits = bzblocks::kHeaderBits;
    for (const auto& chunk : index->chunks) {
        if (chunk.length == 0 || chunk.length > index->maxSize) std::abort();
        length += chunk.length;
        bits += chunk.bits;
    }
    if (length != index->length || (bits + bzblocks::kEndBits + 7) / 8 != index->streamLength) std::abort();
    if (chunks::WriteIndex(*index) != bytes) std::abort();
    return 0;
}
