#pragma once
// The publisher's file and digest primitives, shared by the compressor and the object store:
// files opened by their wide names on Windows, written beside their place and moved over it in
// one step, made durable before a list names them, errors raised as Exception with the file's name.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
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

// The files of a run, made durable together before the list that names them goes in place. Where
// a whole file system can be flushed at once (syncfs on Linux), a file is only noted as it moves
// into place, and one call covers thousands of them and their new names; elsewhere (Windows, or
// a file system that refuses) each file is flushed, then each folder that got new names once.
// Safe to use from several threads at once.
class DurableWrites {
public:
    // Creates `folder` and the missing folders above it, as std::filesystem::create_directories;
    // the names of the folders made are made durable by Settle.
    void CreateFolders(const std::filesystem::path& folder, std::error_code& error);
    // Closes a file written through `file` (`path` names it in messages): its bytes are handed to
    // the system, and flushed now where files are flushed one by one. Raises Exception when they
    // cannot be.
    void Close(FilePtr& file, const std::filesystem::path& path);
    // A file that got its bytes other than through Close (a copy): flushed now where files are
    // flushed one by one.
    void Copied(const std::filesystem::path& file);
    // Moves `from` over `to` (replaceFile); `to` and its folder are made durable by Settle.
    void Replace(const std::filesystem::path& from, const std::filesystem::path& to);
    // A new name of bytes that are made durable on their own (a hard link): the name is made
    // durable by Settle.
    void Linked(const std::filesystem::path& file);
    // Every file and folder noted since the last call made durable: each file system they lie on
    // flushed once; where that cannot be, each file on it, then each folder. Raises Exception
    // naming what the disk refused.
    void Settle();

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> files_;
    std::set<std::filesystem::path> folders_;
};

// Written beside `path` as "<path>.tmp" and moved over it; `durable` makes it durable later.
void writeWholeFile(const std::filesystem::path& path, std::string_view bytes, DurableWrites& durable);
// Written beside `path` as "<path>.tmp", flushed, moved over it and its folder flushed: `path`
// holds these bytes on the disk when this returns, whatever befalls the machine afterwards.
void writeDurably(const std::filesystem::path& path, std::string_view bytes);
// Makes the names created, replaced or removed in `folder` durable. Raises Exception when the
// disk refuses; a best effort on Windows, where NTFS journals its names.
void flushFolder(const std::filesystem::path& folder);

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
