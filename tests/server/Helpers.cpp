/*
 * Gives the tests their files, compressed data, digests and HTTP exchanges. Failures of file
 * access, of bzip2 and of starting libcurl are thrown, while a failed transfer is handed back
 * inside the Response for the test to judge. Both request functions go through perform, whose
 * callbacks fill one Response as data arrives. BatchBody builds on Bzip2 to make what Post sends,
 * and Bunzip2Streams takes such compressed answers apart again.
 */
#include "Helpers.h"

#include "ContentNames.h"
#include "System.h"

#include <bzlib.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace helpers {

TempFolder::TempFolder(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = name;
    if (test) unique += std::string("_") + test->test_suite_name() + "_" + test->name();
    // Parameterized tests have "/" in their suite and test names, which would otherwise turn one
    // folder into nested ones.
    for (char& c : unique)
        if (c == '/') c = '_';
    // The process id keeps builds that run their tests at once (linux, linux-asan...) apart.
    path_ = fs::temp_directory_path() / ("velkarion_" + std::to_string(sys::ProcessId()) + "_" + unique);
    // A process id can come round again, so leftovers of an earlier run are cleared before the
    // folder is made.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

fs::path U8(std::string_view utf8) {
    // The char8_t string makes the path read the bytes as UTF-8; a plain string would be read in
    // the code page on Windows.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

fs::path HostPath(const std::string& linuxPath) {
#ifdef _WIN32
    // "/tmp/a" becomes "Z:\tmp\a".
    std::string path = "Z:" + linuxPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return U8(path);
#else
    return U8(linuxPath);
#endif
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string bytes(static_cast<std::size_t>(fs::file_size(file)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that yields fewer bytes than its size is an error, not a string padded with zeros. An
    // empty file passes, as 0 equals 0.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) throw std::runtime_error("short read of " + file.string());
    return bytes;
}

void WriteFile(const fs::path& file, std::string_view bytes) {
    // A bare file name has an empty parent, and there is no folder to create for it.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings out errors still hidden in the buffer. A failed open ends here too, since
    // the stream stays in its failed state.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; i += 8) {
        const std::uint64_t value = random();
        // Takes the low byte first, so a seed gives the same bytes on every machine. With a count
        // of 10, the second value supplies only bytes 8 and 9.
        for (std::size_t j = 0; j < 8 && i + j < count; ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
    }
    return bytes;
}

std::string Bzip2(std::string_view data) {
    // Room for input that grows: 1000 bytes get 1000 + 10 + 601 = 1611. The length passed in is
    // this capacity and comes back as the size used.
    std::string out(data.size() + data.size() / 100 + 601, '\0');
    auto length = static_cast<unsigned>(out.size());
    std::string in(data);
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, in.data(), static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(length);
    return out;
}

std::vector<std::string> Bunzip2Streams(std::string_view data, std::string* rest) {
    std::vector<std::string> streams;
    std::string input(data);
    std::size_t at = 0;
    while (at < input.size() && input.compare(at, 3, "BZh") == 0) {
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 start failed");
        stream.next_in = input.data() + at;
        stream.avail_in = static_cast<unsigned>(input.size() - at);
        std::string out;
        char block[65536];
        int status = BZ_OK;
        while (status == BZ_OK) {
            stream.next_out = block;
            stream.avail_out = sizeof block;
            status = BZ2_bzDecompress(&stream);
            out.append(block, sizeof block - stream.avail_out);
            // Input used up with output space left means the stream was cut short; without this
            // exit the loop would spin on BZ_OK. A full block may still have output waiting, so it
            // goes round again.
            if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
        }
        // What the decoder left unread belongs to the next stream: of 100 bytes, starting at 40
        // with 25 left, 35 were consumed and the next starts at 75.
        const std::size_t consumed = input.size() - at - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        // A stream cut short arrives here with BZ_OK and is reported as damaged, with status 0.
        // The decoder has already been released.
        if (status != BZ_STREAM_END) throw std::runtime_error("damaged bzip2 stream (" + std::to_string(status) + ")");
        streams.push_back(std::move(out));
        at += consumed;
    }
    if (rest) *rest = input.substr(at);
    return streams;
}

namespace {
std::string hexDigest(std::string_view data, const EVP_MD* kind) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, kind, nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3a gives "3", then "a".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}
} // namespace

std::string Md5Hex(std::string_view data) {
    return hexDigest(data, EVP_md5());
}

std::string Sha256Hex(std::string_view data) {
    return hexDigest(data, EVP_sha256());
}

std::string ObjectPath(std::string_view bytes, std::string_view suffix) {
    return objects::ObjectPath(*objects::ParseName(Sha256Hex(bytes)), suffix);
}

namespace {

// The header line's value when its name is `name` (case-insensitive).
bool headerValue(const std::string& header, std::string_view name, std::string* value) {
    // The length test guards the index, and the colon must follow at once, so "Content" does not
    // match "Content-Type: x".
    if (header.size() <= name.size() || header[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    // A header with nothing but spaces after the colon counts as present with an empty value,
    // which HasHeader can tell from an absent one.
    const std::size_t start = header.find_first_not_of(' ', name.size() + 1);
    *value = start == std::string::npos ? "" : header.substr(start);
    return true;
}

} // namespace

bool Response::HasHeader(std::string_view name) const {
    std::string value;
    for (const std::string& header : headers)
        if (headerValue(header, name, &value)) return true;
    return false;
}

std::string Response::Header(std::string_view name) const {
    std::string value;
    for (const std::string& header : headers)
        if (headerValue(header, name, &value)) return value;
    return "";
}

namespace {

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* response) {
    static_cast<Response*>(response)->body.append(data, size * count);
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* response) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The blank line that ends the headers is dropped; status lines stay in the list.
    if (!line.empty()) static_cast<Response*>(response)->headers.push_back(line);
    return size * count;
}

Response perform(const std::string& url, const std::string* postBody, const std::vector<std::string>& requestHeaders = {}) {
    // Runs once per process, at the first request, and a failure is remembered for later ones.
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!started) throw std::runtime_error("curl_global_init failed");
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    Response response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    if (postBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the body must outlive the transfer. Its
        // length is taken up to the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    }
    curl_slist* lines = nullptr;
    for (const std::string& line : requestHeaders) lines = curl_slist_append(lines, line.c_str());
    if (lines) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    // A transfer that breaks off keeps the bytes received so far in the body, and an HTTP error
    // status still counts as CURLE_OK.
    response.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(curl);
    // The handle refers to this list during the transfer, so it is freed last; null is fine when
    // there were no lines.
    curl_slist_free_all(lines);
    return response;
}

} // namespace

Response Get(const std::string& url, const std::vector<std::string>& requestHeaders) {
    return perform(url, nullptr, requestHeaders);
}

Response Post(const std::string& url, const std::string& body) {
    return perform(url, &body);
}

std::string BatchBody(const std::vector<std::string>& items) {
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i) list += (i ? "*" : "") + items[i];
    const std::string compressed = Bzip2(list);
    CURL* curl = curl_easy_init();
    // The length is passed because compressed data can contain zero bytes. The result belongs to
    // libcurl and is copied into the body before it is freed.
    char* escaped = curl_easy_escape(curl, compressed.data(), static_cast<int>(compressed.size()));
    std::string body = "files=" + std::string(escaped);
    curl_free(escaped);
    curl_easy_cleanup(curl);
    return body;
}

} // namespace helpers
