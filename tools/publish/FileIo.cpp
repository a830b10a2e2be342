#include "FileIo.h"

#include "Exception.h"
#include "String.h"
#include "System.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace publish::io {

namespace {

#ifdef _WIN32
// Only an administrator may flush a whole volume: each file is flushed before it is closed.
constexpr bool kWholeFileSystem = false;
// NTFS journals its names; a folder's flush is a best effort there.
constexpr bool kFolderFlushCounts = false;
#else
constexpr bool kWholeFileSystem = true;
constexpr bool kFolderFlushCounts = true;
#endif

// The reason of the last failed platform call.
std::string platformReason() {
    const unsigned code = sys::LastErrorCode();
#ifdef _WIN32
    return "error " + std::to_string(code);
#else
    return std::strerror(static_cast<int>(code));
#endif
}

// Some file systems (network and FUSE ones) cannot flush at all: there is nothing more to ask of them.
bool cannotFlushHere() {
#ifdef _WIN32
    return false;
#else
    const unsigned code = sys::LastErrorCode();
    return code == EINVAL || code == ENOTSUP;
#endif
}

sys::FileHandle handleOf(std::FILE* file) {
#ifdef _WIN32
    return static_cast<sys::FileHandle>(_get_osfhandle(_fileno(file)));
#else
    return fileno(file);
#endif
}

String platformPath(const fs::path& path) {
    return String::FromUtf8(toUtf8(path));
}

fs::path folderOf(const fs::path& path) {
    const fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Closes `file` once its bytes reached the system, and the disk too when `flush`.
void closeFile(FilePtr& file, const fs::path& path, bool flush) {
    std::FILE* const raw = file.release();
    std::string reason;
    if (std::fflush(raw) != 0) reason = systemReason();
    else if (flush && !sys::FlushFile(handleOf(raw)) && !cannotFlushHere()) reason = platformReason();
    if (std::fclose(raw) != 0 && reason.empty()) reason = systemReason();
    if (!reason.empty()) fail("Cannot write " + inQuotes(toUtf8(path)) + ": " + reason);
}

// A closed file flushed through a handle of its own: opened for writing on Windows, which flushes
// no handle that may only read.
void flushByName(const fs::path& path) {
#ifdef _WIN32
    const FilePtr file = openFile(path, "r+b");
#else
    const FilePtr file = openFile(path, "rb");
#endif
    if (!file) fail("Cannot write " + inQuotes(toUtf8(path)) + " to the disk: " + systemReason());
    if (!sys::FlushFile(handleOf(file.get())) && !cannotFlushHere())
        fail("Cannot write " + inQuotes(toUtf8(path)) + " to the disk: " + platformReason());
}

// One flush of each file system that holds one of `folders` (objects/ may be a link to another
// disk); the folders whose file system could not be flushed so.
std::set<fs::path> flushFileSystems(const std::set<fs::path>& folders) {
#ifdef _WIN32
    return folders;
#else
    std::map<dev_t, bool> flushed;
    std::set<fs::path> left;
    for (const fs::path& folder : folders) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) {
            left.insert(folder);
            continue;
        }
        const auto [at, first] = flushed.try_emplace(info.st_dev, false);
        if (first) at->second = sys::FlushFileSystem(platformPath(folder));
        if (!at->second) left.insert(folder);
    }
    return left;
#endif
}

// Replaces `to` by `from` in one step; on Windows written through when `writeThrough`.
void move(const fs::path& from, const fs::path& to, bool writeThrough) {
#ifdef _WIN32
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(from.c_str(), to.c_str(), flags))
        fail("Cannot write " + inQuotes(toUtf8(to)) + ": error " + std::to_string(GetLastError()));
#else
    (void)writeThrough;
    if (std::rename(from.c_str(), to.c_str()) != 0)
        fail("Cannot write " + inQuotes(toUtf8(to)) + ": " + systemReason());
#endif
}

// Written to "<path>.tmp" and closed by `close`; the temporary's name.
fs::path writeBeside(const fs::path& path, std::string_view bytes, const std::function<void(FilePtr&, const fs::path&)>& close) {
    const fs::path temporary = fs::path(path) += ".tmp";
    FilePtr file = openFile(temporary, "wb");
    if (!file) fail("Cannot create " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        fail("Cannot write " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
    close(file, temporary);
    return temporary;
}

} // namespace

void fail(const std::string& utf8) {
    throw Exception(String::FromUtf8(utf8));
}

std::string inQuotes(std::string_view listedPath) {
    return "\"" + std::string(listedPath) + "\"";
}

std::string toUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path fromUtf8(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

FilePtr openFile(const fs::path& path, const char* mode) {
#ifdef _WIN32
    // Mode strings such as "rb" are plain ASCII, so widening them char by char is enough.
    const std::wstring wideMode(mode, mode + std::strlen(mode));
    return FilePtr(_wfopen(path.c_str(), wideMode.c_str()));
#else
    return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

std::string systemReason() {
    return std::strerror(errno);
}

void replaceFile(const fs::path& from, const fs::path& to) {
    move(from, to, false);
}

std::string readWholeFile(const fs::path& path) {
    FilePtr file = openFile(path, "rb");
    // A caller cannot tell this from a file that is really empty.
    if (!file) return {};
    std::string text;
    char block[65536];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, n);
    return text;
}

void DurableWrites::CreateFolders(const fs::path& folder, std::error_code& error) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    fs::create_directories(folder, error);
    if (error) return;
    std::lock_guard lock(mutex_);
    for (const fs::path& made : missing) folders_.insert(folderOf(made));
}

void DurableWrites::Close(FilePtr& file, const fs::path& path) {
    closeFile(file, path, !kWholeFileSystem);
}

void DurableWrites::Copied(const fs::path& file) {
    if (!kWholeFileSystem) flushByName(file);
}

void DurableWrites::Replace(const fs::path& from, const fs::path& to) {
    move(from, to, false);
    std::lock_guard lock(mutex_);
    if (kWholeFileSystem) files_.push_back(to);
    folders_.insert(folderOf(to));
}

void DurableWrites::Linked(const fs::path& file) {
    std::lock_guard lock(mutex_);
    folders_.insert(folderOf(file));
}

void DurableWrites::Settle() {
    std::lock_guard lock(mutex_);
    // Every move noted came before this flush, and syncfs commits the journal with the names too:
    // only a folder whose file system could not be flushed whole needs a flush of its own.
    const std::set<fs::path> left = flushFileSystems(folders_);
    // The bytes before the names: a name that survives a power cut must not show lost bytes.
    for (const fs::path& file : files_)
        if (left.count(folderOf(file))) flushByName(file);
    for (const fs::path& folder : left) flushFolder(folder);
    files_.clear();
    folders_.clear();
}

void writeWholeFile(const fs::path& path, std::string_view bytes, DurableWrites& durable) {
    const fs::path temporary = writeBeside(path, bytes, [&](FilePtr& file, const fs::path& name) { durable.Close(file, name); });
    durable.Replace(temporary, path);
}

void writeDurably(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = writeBeside(path, bytes, [](FilePtr& file, const fs::path& name) { closeFile(file, name, true); });
    move(temporary, path, true);
    flushFolder(folderOf(path));
}

void flushFolder(const fs::path& folder) {
    if (!sys::FlushFolder(platformPath(folder)) && kFolderFlushCounts && !cannotFlushHere())
        fail("Cannot write the folder " + inQuotes(toUtf8(folder)) + " to the disk: " + platformReason());
}

Digest::Digest(const EVP_MD* kind) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, kind, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // libcrypto accepts null.
        EVP_MD_CTX_free(context_);
        fail("Cannot start a digest");
    }
}

Digest::~Digest() {
    EVP_MD_CTX_free(context_);
}

void Digest::Add(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_, data, size) != 1) fail("Digest failed");
}

// Ends the context, so it can be called once, after the last Add, and either directly or through
// HexDigest. The buffer fits the longest digest and is cut to the real length, 32 bytes for
// SHA-256.
std::vector<std::uint8_t> Digest::Finish() {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1) fail("Digest failed");
    digest.resize(length);
    return digest;
}

std::string Digest::HexDigest() {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : Finish()) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

} // namespace publish::io
