/*
 * Steers a running update server through files alone. The address and the web root come from
 * one-line files in the state folder, and update sets, faults and request journals are files under
 * that web root. Functions that take a set name go through checkSetName before they touch a path
 * or build an address. Nothing is cached: each call reads the environment and the state files
 * again.
 */
#include "UpdateServer.h"

#include "Publish.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace updateserver {

namespace {

// The fixture's state folder (url, root), named by the environment that ctest gives the test.
std::string stateFolder() {
    const char* folder = std::getenv("VELKARION_UPDATE_SERVER");
    if (!folder || !*folder)
        throw std::runtime_error("no update server: add use_update_server(<test>) to the test's CMakeLists.txt");
    return folder;
}

// A path of the Linux file system as this program sees it: Wine shows "/" as drive Z:.
fs::path hostPath(const std::string& path) {
#ifdef _WIN32
    // On Windows "/srv/www" becomes "Z:\srv\www"; a path without a leading slash keeps its form
    // and falls through to the conversion below.
    if (!path.empty() && path[0] == '/') {
        std::string windows = "Z:" + path;
        for (char& c : windows)
            if (c == '/') c = '\\';
        return fs::path(std::u8string(windows.begin(), windows.end()));
    }
#endif
    // Going through u8string makes the bytes count as UTF-8 whatever the system's code page is.
    return fs::path(std::u8string(path.begin(), path.end()));
}

// A file that is missing, unreadable or starts with an empty line raises, so callers never go on
// with an empty address or root.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty())
        throw std::runtime_error("the update server is not running (nothing in " + file.string() + ")");
    return line;
}

// Backslashes are turned first because on Linux they are ordinary name characters: "data\a.bin"
// would name one file instead of a file in a folder.
fs::path inSet(const std::string& name, const std::string& relativePath) {
    std::string relative = relativePath;
    for (char& c : relative)
        if (c == '\\') c = '/';
    return SetFolder(name) / fs::path(std::u8string(relative.begin(), relative.end()));
}

// Binary mode keeps Windows from turning "\n" into "\r\n", which would change both published bytes
// and rule files.
void writeBytes(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream failed, so this one test covers them too; the
    // destructor would swallow the error.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The name serves as a folder and as a part of the address, so "a/b", "C:" and ".." are refused
// before either is built.
void checkSetName(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
        throw std::runtime_error("an update set name is one plain folder name, not \"" + name + "\"");
}

} // namespace

std::string BaseUrl() {
    return firstLine(hostPath(stateFolder()) / "url");
}

fs::path WebRoot() {
    // Converted twice: once to reach the state folder, once because the line read from it is
    // itself a Linux path.
    return hostPath(firstLine(hostPath(stateFolder()) / "webroot"));
}

fs::path StateFile(const std::string& relativePath) {
    // Joined before the conversion, so that under Windows the separators of relativePath are
    // turned as well.
    return hostPath(stateFolder() + "/" + relativePath);
}

fs::path SetFolder(const std::string& name) {
    checkSetName(name);
    return WebRoot() / fs::path(std::u8string(name.begin(), name.end()));
}

std::string SetUrl(const std::string& name) {
    checkSetName(name);
    return BaseUrl() + name + "/";
}

std::string PublishSet(const std::string& name, const fs::path& source, const PublishOptions& options) {
    const fs::path folder = SetFolder(name);
    // A set that does not exist yet is no error here. Faults and the request journal lie inside
    // the folder and go with it, so inject faults and call RecordRequests after publishing.
    if (!options.keepExisting) fs::remove_all(folder);
    publish::Options publishing;
    publishing.source = source;
    publishing.out = folder;
    publishing.critical = options.critical;
    publishing.once = options.once;
    publishing.self = options.self;
    publishing.timestamp = options.timestamp;
    publishing.signKey = options.signKey;
    publishing.serial = options.serial;
    publish::Publish(publishing);
    return SetUrl(name);
}

void PlaceFile(const std::string& name, const std::string& relativePath, std::string_view bytes) {
    writeBytes(inSet(name, relativePath), bytes);
}

void RemoveFile(const std::string& name, const std::string& relativePath) {
    const fs::path file = inSet(name, relativePath);
    // A file that was not there raises, so a misspelt path cannot pass for a removal.
    if (!fs::remove(file)) throw std::runtime_error("no file " + file.string() + " to remove");
}

Fault ErrorPage(int status) {
    Fault fault;
    fault.status = status;
    fault.body = "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) + " Error</title></head>\n"
                 "<body><h1>" + std::to_string(status) + " Error</h1><p>The server could not answer.</p></body></html>\n";
    fault.contentType = "text/html; charset=UTF-8";
    return fault;
}

// The rules are "key=value" lines, and apart from chunk a field left at its default writes none.
// ErrorPage(404) gives status=404, body=1, content_type=text/html; charset=UTF-8 and chunk=65536.
void InjectFault(const std::string& name, const std::string& relativePath, const Fault& fault) {
    const fs::path file = inSet(name, relativePath);
    std::string rules;
    if (fault.status) rules += "status=" + std::to_string(*fault.status) + "\n";
    // Only a flag: the body may hold line breaks, so its bytes go to a file of their own. An empty
    // body still counts as one.
    if (fault.body) rules += "body=1\n";
    if (!fault.contentType.empty()) rules += "content_type=" + fault.contentType + "\n";
    // Zero is a real value here, a cut before the first byte, which is why a negative number means
    // off.
    if (fault.cutAfter >= 0) rules += "cut_after=" + std::to_string(fault.cutAfter) + "\n";
    if (fault.stallAfter >= 0) rules += "stall_after=" + std::to_string(fault.stallAfter) + "\nstall_ms=" + std::to_string(fault.stallMs) + "\n";
    if (fault.delayMs > 0) rules += "delay_ms=" + std::to_string(fault.delayMs) + "\n";
    rules += "chunk=" + std::to_string(fault.chunkBytes) + "\n";
    if (fault.withoutContentLength) rules += "no_length=1\n";
    if (fault.ignoreRanges) rules += "ignore_ranges=1\n";
    if (fault.misplaceRange) rules += "misplace_range=1\n";
    if (!fault.contentRange.empty()) rules += "content_range=" + fault.contentRange + "\n";
    if (fault.times > 0) rules += "times=" + std::to_string(fault.times) + "\n";
    if (!fault.memoryLimit.empty()) rules += "memory_limit=" + fault.memoryLimit + "\n";
    // The += lengthens the file name of a copy, without a separator: files.xml gets
    // files.xml.fault-body beside it.
    if (fault.body) writeBytes(fs::path(file) += ".fault-body", *fault.body);
    // The rules last: the server acts on a fault once its rules exist.
    writeBytes(fs::path(file) += ".fault", rules);
}

void RecordRequests(const std::string& name) {
    // Writing an empty journal also drops what an earlier call had gathered.
    writeBytes(SetFolder(name) / "requests.journal", "");
}

std::vector<std::string> RecordedRequests(const std::string& name) {
    std::ifstream in(SetFolder(name) / "requests.journal", std::ios::binary);
    // An existing but empty journal gives an empty list; only a missing one raises.
    if (!in) throw std::runtime_error("set " + name + " records no requests: call RecordRequests first");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void ClearFault(const std::string& name, const std::string& relativePath) {
    const fs::path file = inSet(name, relativePath);
    std::error_code ignored;
    // The rules go first, the reverse of InjectFault, so they never name a body already deleted.
    // Clearing a fault that is not there is no error.
    fs::remove(fs::path(file) += ".fault", ignored);
    fs::remove(fs::path(file) += ".fault-body", ignored);
}

} // namespace updateserver
