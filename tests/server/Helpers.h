#pragma once
// Small helpers of the server-side tests: temporary folders, whole-file reads and writes,
// bzip2, MD5 and SHA-256 from the libraries, HTTP through libcurl.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace helpers {

// A fresh folder for one test, removed when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// A path from UTF-8 text, on both systems.
std::filesystem::path U8(std::string_view utf8);

// A path of the Linux file system (the build's, the source tree's) as this program sees it:
// Wine shows "/" as drive Z:.
std::filesystem::path HostPath(const std::string& linuxPath);

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, std::string_view bytes);

// Bytes that bzip2 cannot shrink.
std::string RandomBytes(std::size_t count, unsigned seed);

// One bzip2 stream with 900k blocks, as the launcher compresses its batch list.
std::string Bzip2(std::string_view data);
// Decompresses the bzip2 streams at the start of `data`, back to back; stops at the first byte
// that does not start a stream and leaves it in `rest`. Raises on a damaged stream.
std::vector<std::string> Bunzip2Streams(std::string_view data, std::string* rest = nullptr);

std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Where an object of these bytes lies under an update address, "objects/<h0h1>/<sha256><suffix>".
std::string ObjectPath(std::string_view bytes, std::string_view suffix);

struct Response {
    int curlCode = 0;       // CURLE_OK (0) or the failure
    long status = 0;        // HTTP status
    std::string body;
    std::vector<std::string> headers;
    bool HasHeader(std::string_view name) const;  // case-insensitive name
    std::string Header(std::string_view name) const;  // the first such header's value, or ""
};

// `requestHeaders` are whole lines, as "If-None-Match: \"abc\"".
Response Get(const std::string& url, const std::vector<std::string>& requestHeaders = {});
Response Post(const std::string& url, const std::string& body);

// The body of a batch request: "files=" and the percent-encoded bzip2 of the items joined by "*".
std::string BatchBody(const std::vector<std::string>& items);

} // namespace helpers
