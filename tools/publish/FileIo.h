#pragma once
// The publisher's file and digest primitives, shared by the compressor and the object store:
// files opened by their wide names on Windows, written beside their place and moved over it in
// one step, errors raised as Exception with the file's name.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_st;     // libcrypto's EVP_MD
struct evp_md_ctx_st; // libcrypto's EVP_MD_CTX

namespace publish::io {

[[noreturn]] void fail(const std::string& utf8);
std::string inQuotes(std::string_view listedPath);
std::string toUtf8(const std::filesystem::path& path);
std::filesystem::path fromUtf8(std::string_view utf8);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openFile(const std::filesystem::path& path, const char* mode);
// The reason of the last failed C library call.
std::string systemReason();
// Replaces `to` by `from` in one step, so that a reader sees the old file or the new one.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The file's bytes; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);
// Written beside `path` as "<path>.tmp" and moved over it.
void writeWholeFile(const std::filesystem::path& path, std::string_view bytes);

// MD5 or SHA-256 over bytes given in pieces: Digest(EVP_sha256()).
class Digest {
public:
    explicit Digest(const evp_md_st* kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Add(const void* data, std::size_t size);
    std::vector<std::uint8_t> Finish();
    std::string HexDigest();

private:
    evp_md_ctx_st* context_;
};

} // namespace publish::io
