/*
 * Opens, reads, writes and replaces files for the publishing code and computes digests, raising
 * failures as Exception through fail. Paths and messages are handled as UTF-8 whatever the
 * platform's own encoding. A whole-file write goes through openFile to a temporary file and then
 * through replaceFile, so the target changes only once its new content is complete. A digest is
 * started by its constructor, fed in pieces and finished once.
 */
#include "FileIo.h"

#include "Exception.h"
#include "String.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace publish::io {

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
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        fail("Cannot write " + inQuotes(toUtf8(to)) + ": error " + std::to_string(GetLastError()));
#else
    if (std::rename(from.c_str(), to.c_str()) != 0)
        fail("Cannot write " + inQuotes(toUtf8(to)) + ": " + systemReason());
#endif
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

void writeWholeFile(const fs::path& path, std::string_view bytes) {
    // Being in the same folder keeps both names on one file system, where a rename can replace the
    // target in one step.
    const fs::path temporary = fs::path(path) += ".tmp";
    {
        // The block closes the file before it is moved, which Windows requires. The flush is
        // checked because FileCloser drops the result of fclose.
        FilePtr file = openFile(temporary, "wb");
        if (!file) fail("Cannot create " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
        if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fflush(file.get()) != 0)
            fail("Cannot write " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
    }
    replaceFile(temporary, path);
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
