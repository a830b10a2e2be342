#pragma once
// The local update server for tests of both builds (Windows tests under Wine reach it too).
//
// One server per build folder: PHP's built-in server on 127.0.0.1 serving a web root of update
// sets, each set a folder written by publish (files.xml, .bz2 files, download.php). A ctest
// fixture starts it before the tests that ask for it and stops it afterwards. In CMake:
//
//     add_area_test(engine_tests SOURCES ... LIBS ... test_support)
//     use_update_server(engine_tests)
//
// Tests may run in parallel against the one server, so every test uses set names of its own
// (the test's name is a good start). Paths take std::filesystem::path; build non-ASCII ones
// from UTF-16 (String::u16()) or u8"" text, since a narrow string means the ANSI code page on
// Windows. Every function raises std::runtime_error when the test runs without the fixture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updateserver {

// The server's base address, "http://127.0.0.1:PORT/".
std::string BaseUrl();

// The web root, as a path this program can write (Z:\... under Wine).
std::filesystem::path WebRoot();

// A file of the server's state folder, as this program sees it (Z:\... under Wine): "access.log"
// (nginx: one line a request, "METHOD /uri STATUS BYTES ..."), and for the HTTPS server
// (tests/support/https-server) "tls/ca.pem", its test CA, and "cases/NAME.url", the address of
// the server with the faulty certificate NAME.
std::filesystem::path StateFile(const std::string& relativePath);

// The folder of update set `name` in the web root, and its update address (BaseUrl() + name + "/").
std::filesystem::path SetFolder(const std::string& name);
std::string SetUrl(const std::string& name);

struct PublishOptions {
    std::vector<std::string> critical;  // globs, as publish --critical
    std::vector<std::string> once;      // globs, as publish --once
    std::string self;                   // the updater's path inside the source, as publish --self
    std::optional<double> timestamp;    // as publish --timestamp; default: modification times
    bool keepExisting = false;          // publish over what the set holds (only changes recompressed)
    std::filesystem::path signKey;      // as publish --sign-key
    std::optional<std::uint64_t> serial;  // as publish --serial
};

// Publishes folder `source` as update set `name` and returns the set's update address. The set
// is emptied first unless options.keepExisting. Raises what publish raises.
std::string PublishSet(const std::string& name, const std::filesystem::path& source, const PublishOptions& options = {});

// Writes `bytes` as `relativePath` ("\" or "/" separators) inside set `name`, creating folders:
// files publish would never write, such as an HTML page as files.xml or a stream cut short.
void PlaceFile(const std::string& name, const std::string& relativePath, std::string_view bytes);

// Deletes a file of set `name` (e.g. "data\\a.bin.bz2", so that download.php answers Missing).
void RemoveFile(const std::string& name, const std::string& relativePath);

// How the server answers one file of a set (files.xml, a .bz2, or download.php for its answers)
// instead of serving it plainly. The fault holds until cleared.
struct Fault {
    std::optional<int> status;          // HTTP status; default 200 (download.php: its own)
    std::optional<std::string> body;    // sent in place of the file's content
    std::string contentType;            // default: text/html with a body, else the file's type
    // cutAfter and stallAfter count bytes of the file: an answer to a range sends what of the range
    // lies before that byte, so a file that breaks there breaks there however it is asked for.
    std::int64_t cutAfter = -1;         // send this many bytes of the announced length, then drop the connection
    // Send this many bytes of the announced length, then nothing on an open connection for
    // stallMs, then drop it: a server that fell silent. The client's stall limit must be well
    // below stallMs, and the hold occupies one of the server's workers.
    std::int64_t stallAfter = -1;
    int stallMs = 4000;
    int delayMs = 0;                    // pause before each chunk
    std::int64_t chunkBytes = 65536;
    bool withoutContentLength = false;  // no Content-Length: the body ends when the connection closes
    bool ignoreRanges = false;          // a range request gets the whole file (200), as some servers answer
    bool misplaceRange = false;         // a range request gets 206 from the file's first byte to the range's last, labelled so
    std::string contentRange;           // a range answer's Content-Range says this, whatever bytes it holds
    int times = 0;                      // the next this many requests only; 0: until cleared
    std::string memoryLimit;            // PHP's memory limit for the request ("16M"); alone, the answer stays plain
};

// An error page: `status` (404, 500...) with a small HTML body.
Fault ErrorPage(int status);

void InjectFault(const std::string& name, const std::string& relativePath, const Fault& fault);
void ClearFault(const std::string& name, const std::string& relativePath);

// From now on the server notes every request to set `name`: RecordedRequests returns them in
// order, as "GET data/a.bin.bz2" or "POST download.php a.bz2*b.bz2" (a batch's names as sent).
void RecordRequests(const std::string& name);
std::vector<std::string> RecordedRequests(const std::string& name);

} // namespace updateserver
