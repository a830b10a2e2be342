#pragma once
// A large file's stream cut at content-defined chunks and its index, as publish writes them, made
// in the test for contents of the test's own.
#include "BlockCompressor.h"
#include "ChunkIndex.h"
#include "Chunker.h"
#include "SampleData.h"

#include <map>
#include <string>

namespace enginetest {

// Game-like content: text, incompressible stretches and records, in turns.
inline std::string gameLike(std::size_t size, std::uint64_t seed) {
    std::string out;
    for (std::uint64_t part = 0; out.size() < size; ++part) {
        const std::size_t n = 100000 + (seed * 7919 + part * 104729) % 300000;
        out += part % 3 == 0 ? text(n, seed + part) : part % 3 == 1 ? randomBytes(n, seed + part) : records(n, seed + part);
    }
    out.resize(size);
    return out;
}

struct Compressed {
    std::string stream;
    chunks::ChunkIndex index;
    std::size_t reused = 0;
};

inline Compressed compressAtChunks(const std::string& content, const bzblocks::EarlierBlocks* earlier = nullptr) {
    Compressed result;
    bzblocks::BlockCompressor compressor(
        2, [&](const char* data, std::size_t size) { result.stream.append(data, size); }, bzblocks::BlockCompressor::Cuts::AtChunks, earlier);
    for (std::size_t at = 0; at < content.size(); at += 100000) compressor.Add(content.data() + at, std::min<std::size_t>(100000, content.size() - at));
    compressor.Finish();
    result.index.minSize = chunks::kMinSize;
    result.index.averageSize = chunks::kAverageSize;
    result.index.maxSize = chunks::kMaxSize;
    result.index.gearVersion = chunks::kGearVersion;
    result.index.level = 9;
    result.index.chunks = compressor.Chunks();
    for (const auto& chunk : result.index.chunks) result.index.length += chunk.length;
    result.index.streamLength = result.stream.size();
    result.reused = compressor.Reused();
    return result;
}

// The same, made once per content for the whole test program: tables that serve a few contents
// to many cases would otherwise compress each again for every case.
inline const Compressed& compressedAtChunks(const std::string& content) {
    static std::map<std::string, Compressed> made;
    auto found = made.find(content);
    if (found == made.end()) found = made.emplace(content, compressAtChunks(content)).first;
    return found->second;
}

} // namespace enginetest
