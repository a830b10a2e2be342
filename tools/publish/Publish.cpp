#include "Publish.h"

#include "BlockCompressor.h"
#include "ChunkIndex.h"
#include "Chunker.h"
#include "ContentNames.h"
#include "DownloaderThread.h"
#include "Bzip2Blocks.h"
#include "Exception.h"
#include "file_utils.h"
#include "FileIo.h"
#include "ObjectStore.h"
#include "Signing.h"
#include "String.h"
#include "System.h"
#include "Thread.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace publish {

namespace {

using namespace io;

constexpr std::size_t kChunk = 1 << 20;
// The launcher converts a path and its ".bz2" into a buffer of 4096 bytes with its terminator.
constexpr std::size_t kLongestListedPath = 4095 - 1 - 4;

[[noreturn]] void refuse(const std::string& utf8) {
    throw Refused(String::FromUtf8(utf8));
}

// ---- names ----------------------------------------------------------------------------------

// Decodes one UTF-8 character at `i`; false on a malformed sequence.
bool nextCodePoint(std::string_view text, std::size_t& i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t minimum = 0;
    if (lead < 0x80) { cp = lead; ++i; return true; }
    if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; minimum = 0x10000; }
    else return false;
    if (i + extra >= text.size()) return false;
    for (std::size_t j = 1; j <= extra; ++j) {
        const auto c = static_cast<unsigned char>(text[i + j]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDeviceName(std::string_view name) {
    // Windows takes the part before the first dot, trailing blanks dropped, as the device.
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(), asciiLower);
    static const std::set<std::string> fixed = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    if (fixed.count(base)) return true;
    if (base.size() >= 4 && (base.starts_with("com") || base.starts_with("lpt"))) {
        const std::string_view digit = std::string_view(base).substr(3);
        // COM0-9, LPT0-9, and the superscript digits ¹ ² ³ that Windows also reserves.
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

// Why Windows or the launcher cannot take this one name; empty when it can.
std::string nameReason(std::string_view name) {
    if (name.empty()) return "it has an empty name";
    if (name == "." || name == "..") return "it has a \"" + std::string(name) + "\" component";
    std::size_t i = 0;
    std::size_t units = 0;
    while (i < name.size()) {
        char32_t cp = 0;
        if (!nextCodePoint(name, i, cp)) return "its name is not valid UTF-8";
        units += cp >= 0x10000 ? 2 : 1;
        if (units > 255) return "its name is longer than the 255 characters Windows allows";
        if (cp < 0x20 || cp == 0x7F) return "its name contains a control character";
        if (cp < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<int>(cp)))
            return "its name contains \"" + std::string(1, static_cast<char>(cp)) + "\", which Windows cannot store";
    }
    if (name.back() == '.' || name.back() == ' ') return "its name ends with a dot or a blank, which Windows drops";
    if (isDeviceName(name)) return "\"" + std::string(name) + "\" is a Windows device name";
    return {};
}

// ---- files ----------------------------------------------------------------------------------

double modificationSeconds(const fs::path& path) {
    const auto written = fs::last_write_time(path);
    const auto system = std::chrono::file_clock::to_sys(written);
    return std::floor(std::chrono::duration<double>(system.time_since_epoch()).count());
}

// ---- digests and compression ---------------------------------------------------------------

// The digests a listed file carries: MD5 always, SHA-256 and the unpacked length in a signed list.
struct Digests {
    std::string md5, sha256;
    std::int64_t length = 0;
};

class ContentDigests {
public:
    explicit ContentDigests(bool withSha256) {
        if (withSha256) sha256_ = std::make_unique<Digest>(EVP_sha256());
    }
    void Add(const void* data, std::size_t size) {
        md5_.Add(data, size);
        if (sha256_) sha256_->Add(data, size);
        length_ += static_cast<std::int64_t>(size);
    }
    Digests Finish() { return {md5_.HexDigest(), sha256_ ? sha256_->HexDigest() : std::string(), length_}; }

private:
    std::int64_t length_ = 0;
    Digest md5_{EVP_md5()};
    std::unique_ptr<Digest> sha256_;
};

// Buffers and bzip2 work areas of one worker, kept from file to file: a game has thousands of
// small files, and allocating (and the kernel zeroing) megabytes per file costs more than
// compressing them. Each worker owns one; not thread_local, whose destructors mingw-w64 may run
// on storage it has already freed when the thread ends.
class Workspace {
public:
    Workspace() : input_(new char[kChunk]), output_(new char[kChunk]) {}
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    char* Input() { return input_.get(); }
    char* Output() { return output_.get(); }
    bzblocks::WorkAreas& Areas() { return areas_; }

private:
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> output_;
    bzblocks::WorkAreas areas_;
};

using Advance = std::function<void(std::int64_t bytes)>;

Digests hashFile(const fs::path& path, std::string_view listed, bool withSha256, Workspace& workspace) {
    FilePtr in = openFile(path, "rb");
    if (!in) fail("Cannot read " + inQuotes(listed) + ": " + systemReason());
    ContentDigests digests(withSha256);
    char* const block = workspace.Input();
    std::size_t n = 0;
    while ((n = std::fread(block, 1, kChunk, in.get())) > 0) digests.Add(block, n);
    if (std::ferror(in.get())) fail("Cannot read " + inQuotes(listed) + ": " + systemReason());
    return digests.Finish();
}

struct Compressed {
    Digests digests;
    std::int64_t size = 0;
    std::string index;  // the chunk index of a stream cut at chunks
    std::size_t reusedChunks = 0;
    objects::Name streamName{};  // the SHA-256 of the stream: its object name
};

// A file this large may come to more than the launcher's single-request limit (9 MiB) once
// compressed: its stream is cut at content-defined chunks and indexed, so that launchers fetch
// only the chunks they lack.
constexpr std::int64_t kChunkedFrom = 8 << 20;

fs::path indexPathOf(const fs::path& stream) {
    return fs::path(stream) += chunks::kIndexSuffix;
}

std::string hexSha256(std::string_view bytes) {
    Digest digest(EVP_sha256());
    digest.Add(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// The blocks of the stream that `target` held until now, when its index describes it.
std::unique_ptr<bzblocks::EarlierBlocks> earlierBlocks(const fs::path& target) {
    const std::optional<chunks::ChunkIndex> index = chunks::ReadIndex(readWholeFile(indexPathOf(target)));
    if (!index) return nullptr;
    return std::make_unique<bzblocks::EarlierBlocks>(*index, target);
}

// Compresses `source` into `target` as one bzip2 stream with 900k blocks, reading it once for the
// digests and the compression; on `threads` threads when more than one. Written beside the
// target and moved over it at the end.
Compressed compressFile(const fs::path& source, const fs::path& target, std::string_view listed, bool withSha256,
                        const Advance& advance, unsigned threads, Workspace& workspace, bool chunked, DurableWrites& durable) {
    FilePtr in = openFile(source, "rb");
    if (!in) fail("Cannot read " + inQuotes(listed) + ": " + systemReason());
    std::error_code ignored;
    durable.CreateFolders(target.parent_path(), ignored);
    const fs::path temporary = fs::path(target) += ".tmp";
    Compressed result;
    {
        FilePtr out = openFile(temporary, "wb");
        if (!out) fail("Cannot create " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
        Digest streamDigest(EVP_sha256());
        const auto put = [&](const char* data, std::size_t size) {
            if (std::fwrite(data, 1, size, out.get()) != size) fail("Cannot write " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
            streamDigest.Add(data, size);
            result.size += static_cast<std::int64_t>(size);
        };

        ContentDigests digests(withSha256);
        char* const input = workspace.Input();
        // Hands every chunk of the file to `take`, the last one (short, maybe empty) marked.
        const auto readAll = [&](const auto& take) {
            while (true) {
                const std::size_t n = std::fread(input, 1, kChunk, in.get());
                if (n < kChunk && std::ferror(in.get())) fail("Cannot read " + inQuotes(listed) + ": " + systemReason());
                digests.Add(input, n);
                take(n, n < kChunk);
                if (advance) advance(static_cast<std::int64_t>(n));
                if (n < kChunk) return;
            }
        };

        if (chunked) {
            // Chunks that did not change take their blocks from the stream being replaced. Its
            // file is closed again before the new one takes its place.
            const std::unique_ptr<bzblocks::EarlierBlocks> earlier = earlierBlocks(target);
            bzblocks::BlockCompressor compressor(threads, put, bzblocks::BlockCompressor::Cuts::AtChunks, earlier.get());
            readAll([&](std::size_t n, bool) { compressor.Add(input, n); });
            compressor.Finish();
            chunks::ChunkIndex index;
            index.minSize = chunks::kMinSize;
            index.averageSize = chunks::kAverageSize;
            index.maxSize = chunks::kMaxSize;
            index.gearVersion = chunks::kGearVersion;
            index.level = 9;
            index.chunks = compressor.Chunks();
            for (const chunks::IndexedChunk& chunk : index.chunks) index.length += chunk.length;
            index.streamLength = static_cast<std::uint64_t>(result.size);
            result.index = chunks::WriteIndex(index);
            result.reusedChunks = compressor.Reused();
        } else if (threads > 1) {
            bzblocks::BlockCompressor compressor(threads, put);
            readAll([&](std::size_t n, bool) { compressor.Add(input, n); });
            compressor.Finish();
        } else {
            bz_stream stream{};
            workspace.Areas().Attach(stream);
            if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) fail("Cannot start bzip2 for " + inQuotes(listed));
            const std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&stream, BZ2_bzCompressEnd);
            char* const output = workspace.Output();
            readAll([&](std::size_t n, bool last) {
                stream.next_in = input;
                stream.avail_in = static_cast<unsigned>(n);
                const int action = last ? BZ_FINISH : BZ_RUN;
                while (true) {
                    stream.next_out = output;
                    stream.avail_out = static_cast<unsigned>(kChunk);
                    const int status = BZ2_bzCompress(&stream, action);
                    if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END)
                        fail("bzip2 failed on " + inQuotes(listed) + " (" + std::to_string(status) + ")");
                    put(output, kChunk - stream.avail_out);
                    if (status == BZ_STREAM_END || (action == BZ_RUN && stream.avail_in == 0)) return;
                }
            });
        }
        durable.Close(out, temporary);
        result.digests = digests.Finish();
        const std::vector<std::uint8_t> streamSha256 = streamDigest.Finish();
        std::copy_n(streamSha256.begin(), result.streamName.size(), result.streamName.begin());
    }
    durable.Replace(temporary, target);
    // The index after its stream: until the list names both, neither is read.
    if (chunked) writeWholeFile(indexPathOf(target), result.index, durable);
    return result;
}

// Runs job(i, workspace) for i in [0, count) on `threads` threads, in index order of taking,
// each thread with a workspace of its own. The first error stops the others from taking more and
// is raised again here.
void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t, Workspace&)>& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    const auto work = [&] {
        if (next >= count) return;
        Workspace workspace;
        while (!stop) {
            const std::size_t i = next++;
            if (i >= count) return;
            try {
                job(i, workspace);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
                stop = true;
            }
        }
    };
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    if (error) std::rethrow_exception(error);
}

// ---- the list -------------------------------------------------------------------------------

struct Listed {
    std::string hash;
    std::string sha256;  // in a signed list only
    std::int64_t length = -1;  // unpacked bytes, in a signed list only
    std::int64_t size = 0;
    double timestamp = 0.0;
    std::int64_t indexSize = -1;  // the chunk index of a large file: its size and SHA-256
    std::string indexSha256;
    std::string object;           // the stream's object name, for a stream fetched on its own
    std::string pack;             // or the pack that holds it, from `offset` on
    std::int64_t offset = -1;
};

struct PreviousList {
    std::map<std::string, Listed> entries;  // the self entry included
    std::optional<double> newest;
    std::optional<std::uint64_t> serial;
    std::string text;
};

// Whether the index that the last list named lies beside `target` as it named it.
bool indexInPlace(const fs::path& target, const Listed& listed) {
    if (listed.indexSize < 0) return false;
    std::error_code error;
    if (fs::file_size(indexPathOf(target), error) != static_cast<std::uintmax_t>(listed.indexSize) || error) return false;
    return hexSha256(readWholeFile(indexPathOf(target))) == listed.indexSha256;
}

double timestampFromText(const char* text) {
    const unsigned long long bits = std::strtoull(text, nullptr, 16);
    return std::bit_cast<double>(static_cast<std::uint64_t>(bits));
}

PreviousList readPreviousList(const fs::path& out, std::vector<std::string>& warnings) {
    PreviousList previous;
    const fs::path listPath = out / "files.xml";
    if (!fs::exists(listPath)) return previous;
    const std::string text = readWholeFile(listPath);
    previous.text = text;
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size())) {
        warnings.push_back("the existing files.xml cannot be read; every file is compressed again");
        return previous;
    }
    if (const pugi::xml_attribute serial = document.document_element().attribute("serial"))
        previous.serial = serial.as_ullong();
    for (pugi::xml_node node : document.document_element().children()) {
        if (node.type() != pugi::node_element) continue;
        Listed entry;
        entry.hash = node.attribute("hash").as_string();
        std::transform(entry.hash.begin(), entry.hash.end(), entry.hash.begin(), asciiLower);
        entry.sha256 = node.attribute("sha256").as_string();
        entry.size = node.attribute("size").as_llong(-1);
        entry.indexSize = node.attribute("index-size").as_llong(-1);
        entry.indexSha256 = node.attribute("index-sha256").as_string();
        entry.object = node.attribute("object").as_string();
        entry.pack = node.attribute("pack").as_string();
        entry.offset = node.attribute("offset").as_llong(-1);
        if (pugi::xml_attribute stamp = node.attribute("timestamp")) {
            entry.timestamp = timestampFromText(stamp.value());
            previous.newest = std::max(previous.newest.value_or(entry.timestamp), entry.timestamp);
        }
        previous.entries.emplace(node.attribute("path").as_string(), entry);
    }
    return previous;
}

struct Entry {
    std::string listed;       // "\" separators, UTF-8
    fs::path source;
    fs::path target;          // the .bz2
    std::int64_t sourceSize = 0;
    bool critical = false;
    bool once = false;
    bool self = false;
    const Listed* previous = nullptr;
    bool reuse = false;       // content and .bz2 unchanged
    bool chunked = false;     // its stream is cut at chunks and indexed
    bool reindex = false;     // content unchanged, but its stream from before chunks: cut anew
    std::optional<objects::Name> streamName;  // known when this run wrote the stream
    Listed result;
};

std::string normalisedGlob(std::string_view glob) {
    std::string text(glob);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

bool globAt(std::string_view glob, std::string_view text) {
    while (!glob.empty()) {
        if (glob.starts_with("**")) {
            glob.remove_prefix(2);
            // "**\" also matches no folder at all.
            if (glob.starts_with("\\") && globAt(glob.substr(1), text)) return true;
            for (std::size_t i = 0; i <= text.size(); ++i)
                if (globAt(glob, text.substr(i))) return true;
            return false;
        }
        if (glob[0] == '*') {
            glob.remove_prefix(1);
            for (std::size_t i = 0; i <= text.size(); ++i) {
                if (globAt(glob, text.substr(i))) return true;
                if (i < text.size() && text[i] == '\\') break;
            }
            return false;
        }
        if (text.empty()) return false;
        if (glob[0] == '?') {
            if (text[0] == '\\') return false;
            std::size_t i = 0;
            char32_t cp = 0;
            if (!nextCodePoint(text, i, cp)) i = 1;
            glob.remove_prefix(1);
            text.remove_prefix(i);
            continue;
        }
        if (asciiLower(glob[0]) != asciiLower(text[0])) return false;
        glob.remove_prefix(1);
        text.remove_prefix(1);
    }
    return text.empty();
}

void appendObjectAttributes(pugi::xml_node node, const Listed& listed) {
    if (!listed.object.empty()) node.append_attribute("object") = listed.object.c_str();
    if (!listed.pack.empty()) {
        node.append_attribute("pack") = listed.pack.c_str();
        node.append_attribute("offset") = static_cast<long long>(listed.offset);
    }
}

std::string formatList(const std::vector<Entry>& entries, std::uint64_t serial) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child("files");
    root.append_attribute("serial") = static_cast<unsigned long long>(serial);
    for (const Entry& entry : entries) {
        if (!entry.self) continue;
        pugi::xml_node node = root.append_child("self");
        node.append_attribute("path") = entry.listed.c_str();
        node.append_attribute("hash") = entry.result.hash.c_str();
        node.append_attribute("size") = static_cast<long long>(entry.result.size);
        if (!entry.result.sha256.empty()) {
            node.append_attribute("sha256") = entry.result.sha256.c_str();
            node.append_attribute("length") = static_cast<long long>(entry.result.length);
        }
        appendObjectAttributes(node, entry.result);
    }
    for (const Entry& entry : entries) {
        if (entry.self) continue;
        pugi::xml_node node = root.append_child(entry.critical ? "critical" : "file");
        node.append_attribute("path") = entry.listed.c_str();
        node.append_attribute("hash") = entry.result.hash.c_str();
        node.append_attribute("size") = static_cast<long long>(entry.result.size);
        node.append_attribute("timestamp") = TimestampText(entry.result.timestamp).c_str();
        if (entry.once) node.append_attribute("once") = "1";
        if (!entry.result.sha256.empty()) {
            node.append_attribute("sha256") = entry.result.sha256.c_str();
            node.append_attribute("length") = static_cast<long long>(entry.result.length);
        }
        if (entry.result.indexSize >= 0) {
            node.append_attribute("index-size") = static_cast<long long>(entry.result.indexSize);
            node.append_attribute("index-sha256") = entry.result.indexSha256.c_str();
        }
        appendObjectAttributes(node, entry.result);
    }
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

// Launchers with a key refuse a list whose newest timestamp is older than the one they installed
// (an old list replayed). A release that only removes files could list nothing as new as the last
// one: the newest entry then takes the last release's timestamp, which fetches nothing anew.
void keepNewestTimestamp(std::vector<Entry>& entries, const PreviousList& previous) {
    Entry* newest = nullptr;
    for (Entry& entry : entries)
        if (!entry.self && (!newest || entry.result.timestamp > newest->result.timestamp)) newest = &entry;
    if (newest && previous.newest && newest->result.timestamp < *previous.newest) newest->result.timestamp = *previous.newest;
}

bool inside(const fs::path& inner, const fs::path& outer) {
    const fs::path a = fs::weakly_canonical(inner);
    const fs::path b = fs::weakly_canonical(outer);
    auto i = a.begin();
    for (auto j = b.begin(); j != b.end(); ++j, ++i) {
        if (j->empty()) continue;  // trailing separator
        if (i == a.end() || *i != *j) return false;
    }
    return true;
}

// The files of the source folder, checked and in listed-path order.
// Every name that launchers or Windows would refuse is told at once, a line each.
std::vector<Entry> collect(const Options& options, std::vector<std::string>& warnings) {
    std::vector<Entry> entries;
    std::vector<std::string> refusals;
    std::error_code error;
    fs::recursive_directory_iterator walk(options.source, error);
    if (error) fail("Cannot read the folder " + inQuotes(toUtf8(options.source)) + ": " + error.message());
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
        if (error) fail("Cannot read the folder " + inQuotes(toUtf8(options.source)) + ": " + error.message());
        const fs::directory_entry& item = *walk;
        const fs::path relative = item.path().lexically_relative(options.source);
        std::string listed;
        std::string reason;
        for (const fs::path& part : relative) {
            const std::string name = toUtf8(part);
            if (!listed.empty()) listed += '\\';
            listed += name;
            reason = nameReason(name);
            if (!reason.empty()) break;
        }
        if (!reason.empty()) {
            refusals.push_back("Cannot publish " + inQuotes(listed) + ": " + reason);
            // A folder's name is told once, not again for each file inside it.
            if (item.is_directory(error)) walk.disable_recursion_pending();
            continue;
        }
        if (item.is_directory(error)) {
            if (item.is_symlink(error)) warnings.push_back("skipped the linked folder " + inQuotes(listed));
            continue;
        }
        if (!item.is_regular_file(error)) {
            warnings.push_back("skipped " + inQuotes(listed) + ", which is not a regular file");
            continue;
        }
        if (listed.size() > kLongestListedPath) {
            refusals.push_back("Cannot publish " + inQuotes(listed) + ": the path is longer than the launcher takes");
            continue;
        }
        if (const std::string own = OwnFileReason(listed, options.gameExe); !own.empty()) {
            refusals.push_back("Cannot publish " + inQuotes(listed) + ": " + own);
            continue;
        }
        Entry entry;
        entry.listed = listed;
        entry.source = item.path();
        entry.target = (options.out / relative) += ".bz2";
        entry.sourceSize = static_cast<std::int64_t>(item.file_size(error));
        if (error) fail("Cannot read " + inQuotes(listed) + ": " + error.message());
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.listed < b.listed; });

    // The launcher keeps one entry per path compared without case, and Windows one file.
    std::vector<const Entry*> byFold;
    for (const Entry& entry : entries) byFold.push_back(&entry);
    std::sort(byFold.begin(), byFold.end(), [](const Entry* a, const Entry* b) {
        return sys::CompareTextIgnoreCase(String::FromUtf8(a->listed), String::FromUtf8(b->listed)) < 0;
    });
    for (std::size_t i = 1; i < byFold.size(); ++i) {
        if (sys::CompareTextIgnoreCase(String::FromUtf8(byFold[i - 1]->listed), String::FromUtf8(byFold[i]->listed)) == 0)
            refusals.push_back("Cannot publish " + inQuotes(byFold[i]->listed) + ": it differs from " + inQuotes(byFold[i - 1]->listed) +
                               " only in case, and Windows keeps one of them");
    }
    if (!refusals.empty()) {
        std::string text;
        for (const std::string& line : refusals) text += (text.empty() ? "" : "\n") + line;
        refuse(text);
    }
    return entries;
}

// An entry's stream is an object of its own when the launcher fetches it by a request of its own:
// the updater itself, and streams above the launcher's single-request limit. Every other stream
// goes into a pack, which launchers read by ranges.
bool fetchedAlone(const Entry& entry) {
    return entry.self || entry.result.size > singleFileLimit;
}

// Where each stream of the list lies under the name of its bytes: large ones linked whole, the
// small ones in packs (ObjectStore.h has the rule of which keep their place).
void placeObjects(std::vector<Entry>& entries, const Options& options, Report& report, DurableWrites& durable) {
    const fs::path& out = options.out;
    std::vector<Entry*> small;
    for (Entry& entry : entries) {
        entry.result.object.clear();
        entry.result.pack.clear();
        entry.result.offset = -1;
        if (!fetchedAlone(entry)) {
            small.push_back(&entry);
            continue;
        }
        // A stream this run did not write is named as the last list named it, or read for its name.
        std::optional<objects::Name> name = entry.streamName;
        if (!name && entry.reuse) name = objects::ParseName(entry.previous->object);
        if (!name) name = store::NameOfFile(entry.target, entry.listed);
        report.objectBytesWritten += store::PlaceObject(out, *name, objects::kStreamSuffix, entry.target, entry.result.size, report.warnings, durable);
        entry.result.object = objects::HexName(*name);
        if (entry.result.indexSize < 0) continue;
        const std::optional<objects::Name> index = objects::ParseName(entry.result.indexSha256);
        if (!index) fail("The chunk index of " + inQuotes(entry.listed) + " has no SHA-256 to name it by");
        report.objectBytesWritten +=
            store::PlaceObject(out, *index, objects::kIndexSuffix, indexPathOf(entry.target), entry.result.indexSize, report.warnings, durable);
    }

    std::vector<store::SmallStream> streams;
    for (const Entry* entry : small) {
        store::SmallStream stream;
        stream.size = entry->result.size;
        if (entry->reuse && entry->previous->offset >= 0)
            if (const std::optional<objects::Name> pack = objects::ParseName(entry->previous->pack))
                stream.before = store::Placement{*pack, entry->previous->offset};
        streams.push_back(stream);
    }
    store::PackPlan plan = store::PlanPacks(
        streams, [&](const objects::Name& pack) { return store::ObjectSize(out, pack, objects::kPackSuffix); });
    report.warnings.insert(report.warnings.end(), plan.warnings.begin(), plan.warnings.end());
    report.packsRetired = static_cast<std::int64_t>(plan.retired.size());

    // The rest are packed anew in listed order (entries are sorted), from their path-named
    // streams: those of retired packs are unchanged, the others were just written.
    std::vector<store::PackInput> inputs;
    for (std::size_t i = 0; i < small.size(); ++i)
        if (!plan.kept[i]) inputs.push_back({small[i]->target, small[i]->result.size, small[i]->listed});
    const std::int64_t packBytes = options.packBytes > 0 ? options.packBytes : objects::kPackBytes;
    const store::WrittenPacks written = store::WritePacks(out, inputs, packBytes, report.warnings, durable);
    report.objectBytesWritten += written.bytes;
    report.packsWritten = written.packs;
    std::size_t next = 0;
    for (std::size_t i = 0; i < small.size(); ++i) {
        const store::Placement place = plan.kept[i] ? *plan.kept[i] : written.places[next++];
        small[i]->result.pack = objects::HexName(place.pack);
        small[i]->result.offset = place.offset;
    }
}

// "41.2 MB"; kB below a megabyte, so that a small release's writes do not show as nothing.
std::string sizeText(std::int64_t bytes) {
    char text[32];
    const auto value = static_cast<double>(bytes);
    if (bytes < 1000000) std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
    else std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    return text;
}

void removeEmptyFolders(fs::path folder, const fs::path& out) {
    std::error_code error;
    while (!folder.empty() && inside(folder, out) && !fs::equivalent(folder, out, error)) {
        if (!fs::is_empty(folder, error) || error) return;
        if (!fs::remove(folder, error)) return;
        folder = folder.parent_path();
    }
}

} // namespace

std::string StorageLines(const Report& report) {
    const Storage& storage = report.storage;
    std::string lines = "streams: " + sizeText(storage.pathNamed) + " path-named (.bz2, .bz2.idx)";
    if (storage.objects > 0 || report.objectBytesWritten > 0)
        lines += "; objects and packs: " + sizeText(storage.objects) + ", " + sizeText(storage.objects - storage.objectsLinked) +
                 " of it beyond hard links of those; written now: " + sizeText(report.objectBytesWritten) + " (" +
                 std::to_string(report.packsWritten) + (report.packsWritten == 1 ? " pack" : " packs") + ", " +
                 std::to_string(report.packsRetired) + " retired)";
    lines += "\n";
    if (report.objectsRemoved > 0 || report.listsRemoved > 0)
        lines += "removed: " + std::to_string(report.objectsRemoved) + (report.objectsRemoved == 1 ? " object" : " objects") +
                 " no kept list names (" + sizeText(report.objectBytesRemoved) + " freed), " + std::to_string(report.listsRemoved) +
                 (report.listsRemoved == 1 ? " list" : " lists") + " past --keep\n";
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2fx", store::StorageRatio(storage));
    lines += "storage: " + sizeText(storage.folder) + " (" + ratio + " the path-named files alone)\n";
    return lines;
}

std::string ChangeLines(const Report& report) {
    std::string lines;
    const auto add = [&](const char* kind, const std::vector<std::string>& paths) {
        for (std::string path : paths) {
            std::replace(path.begin(), path.end(), '\\', '/');
            lines += std::string(kind) + " " + path + "\n";
        }
    };
    add("added", report.added);
    add("changed", report.changed);
    add("removed", report.removed);
    return lines;
}

std::string RefusalReason(std::string_view listedPath) {
    if (listedPath.empty()) return "the path is empty";
    if (listedPath.size() > kLongestListedPath) return "the path is longer than the launcher takes";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = listedPath.find('\\', start);
        const std::string reason = nameReason(listedPath.substr(start, end == std::string_view::npos ? end : end - start));
        if (!reason.empty()) return reason;
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

std::string OwnFileReason(std::string_view listedPath, std::string_view gameExe) {
    std::string exe(gameExe);
    std::replace(exe.begin(), exe.end(), '/', '\\');
    std::string_view name = listedPath.substr(listedPath.find_last_of("\\/") + 1);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    const auto is = [&](const char16_t* own) { return sys::CompareTextIgnoreCase(String::FromUtf8(name), own) == 0; };
    const bool stateFile = is(u"data.dat") || is(u"serial.dat") || is(u"data.dat.chunks");
    // Without the game program's folder, its state files are refused in every folder.
    const String probe = String::FromUtf8(stateFile && exe.empty() ? name : listedPath);
    if (!isLauncherOwnFile(probe, String::FromUtf8(exe))) return {};
    if (stateFile)
        return "the launcher keeps its own " + std::string(name) + " beside the game program" +
               (exe.empty() ? " (with --game-exe only that folder's is refused)" : "");
    if (is(u"update.bat")) return "the launcher writes its own update.bat there when it replaces itself";
    if (is(u"files.xml") || is(u"files.xml.sig")) return "the update list has that name";
    return "names ending in \".new\" are the launcher's: it writes every file under such a name until the file is proven";
}

bool GlobMatches(std::string_view glob, std::string_view listedPath) {
    const std::string pattern = normalisedGlob(glob);
    if (pattern.find('\\') == std::string::npos) {
        const std::size_t slash = listedPath.rfind('\\');
        return globAt(pattern, slash == std::string_view::npos ? listedPath : listedPath.substr(slash + 1));
    }
    return globAt(pattern, listedPath);
}

std::string TimestampText(double timestamp) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(timestamp)));
    return text;
}

Report Publish(const Options& options) {
    Report report;
    std::error_code error;
    if (!fs::is_directory(options.source, error)) fail("The source folder " + inQuotes(toUtf8(options.source)) + " does not exist");
    if (options.timestamp && !std::isfinite(*options.timestamp)) fail("The timestamp must be a finite number");
    if (options.keep < 2)
        fail("--keep must be 2 or more: the list before this one stays live on servers until the switch, and so do its objects");
    if (inside(options.out, options.source))
        fail("The output folder " + inQuotes(toUtf8(options.out)) + " lies inside the source folder; it would publish itself");
    DurableWrites durable;
    if (!options.dryRun) {
        durable.CreateFolders(options.out, error);
        if (error) fail("Cannot create the output folder " + inQuotes(toUtf8(options.out)) + ": " + error.message());
    }

    // Read before any work: a key that cannot be used stops the run before anything changes.
    std::optional<SigningKey> signingKey;
    if (!options.signKey.empty()) signingKey.emplace(options.signKey);
    const bool signing = signingKey.has_value();

    std::vector<Entry> entries = collect(options, report.warnings);
    const PreviousList previous = readPreviousList(options.out, report.warnings);
    if (options.serial && previous.serial && *options.serial <= *previous.serial)
        refuse("The serial " + std::to_string(*options.serial) + " is not higher than the last release's (" +
             std::to_string(*previous.serial) + "): launchers that hold your key would refuse the list");
    // A clock in seconds keeps serials rising even when a release is published into a new folder.
    const auto clock = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    report.serial = options.serial.value_or(std::max(previous.serial.value_or(0) + 1, clock));

    if (!options.self.empty()) {
        const std::string wanted = normalisedGlob(options.self);
        auto self = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return sys::CompareTextIgnoreCase(String::FromUtf8(entry.listed), String::FromUtf8(wanted)) == 0;
        });
        if (self == entries.end()) fail("--self " + inQuotes(options.self) + " is not a file of the source folder");
        self->self = true;
    }
    const auto flag = [&](const std::vector<std::string>& globs, bool Entry::*member, const char* option) {
        for (const std::string& glob : globs) {
            bool matched = false;
            for (Entry& entry : entries) {
                if (entry.self || !GlobMatches(glob, entry.listed)) continue;
                entry.*member = true;
                matched = true;
            }
            if (!matched) report.warnings.push_back(std::string(option) + " " + inQuotes(glob) + " matches no file");
        }
    };
    flag(options.critical, &Entry::critical, "--critical");
    flag(options.once, &Entry::once, "--once");

    // Largest first, so that one big file does not start last and keep a single core busy at the end.
    std::vector<Entry*> work;
    Progress progress;
    for (Entry& entry : entries) {
        work.push_back(&entry);
        progress.filesTotal += 1;
        progress.bytesTotal += entry.sourceSize;
        auto found = previous.entries.find(entry.listed);
        if (found != previous.entries.end()) entry.previous = &found->second;
        entry.chunked = options.chunks && !entry.self && entry.sourceSize >= kChunkedFrom;
    }
    std::stable_sort(work.begin(), work.end(), [](const Entry* a, const Entry* b) { return a->sourceSize > b->sourceSize; });

    const unsigned threads = options.threads ? options.threads : TThread::ProcessorCount();
    std::mutex progressMutex;
    const auto advance = [&](std::int64_t bytes, std::int64_t files) {
        std::lock_guard lock(progressMutex);
        progress.bytesDone += bytes;
        progress.filesDone += files;
        if (options.progress) options.progress(progress);
    };

    // A file listed before, whose content and .bz2 are as listed, is kept as it is.
    std::vector<Entry*> listedBefore;
    for (Entry* entry : work) {
        if (!entry->previous) continue;
        std::error_code missing;
        const auto size = fs::file_size(entry->target, missing);
        if (!missing && static_cast<std::int64_t>(size) == entry->previous->size) listedBefore.push_back(entry);
    }
    parallelFor(listedBefore.size(), threads, [&](std::size_t i, Workspace& workspace) {
        Entry& entry = *listedBefore[i];
        const Digests digests = hashFile(entry.source, entry.listed, signing, workspace);
        if (digests.md5 != entry.previous->hash) return;
        // A large file published before streams were cut at chunks is cut now; its content, and so
        // its timestamp, stay.
        if (entry.chunked && !indexInPlace(entry.target, *entry.previous)) {
            entry.reindex = true;
            return;
        }
        entry.reuse = true;
        entry.result = *entry.previous;
        entry.result.sha256 = digests.sha256;
        entry.result.length = digests.length;
        // Its index goes when chunks are not wanted any more.
        if (!entry.chunked) {
            entry.result.indexSize = -1;
            entry.result.indexSha256.clear();
        }
        advance(entry.sourceSize, 1);
    });

    std::vector<Entry*> changed;
    for (Entry* entry : work)
        if (!entry->reuse) changed.push_back(entry);
    const bool listsChanges = std::any_of(changed.begin(), changed.end(), [](const Entry* e) { return !e->self && !e->reindex; });
    if (options.timestamp && previous.newest && listsChanges && *options.timestamp <= *previous.newest)
        refuse("The timestamp " + std::to_string(*options.timestamp) + " is not later than the newest one already published (" +
             std::to_string(*previous.newest) + "): players who installed that release would not fetch the changed files");

    // What the release adds, changes and removes: told the same by a dry run and by the real one.
    std::set<std::string> now;
    for (const Entry& entry : entries) {
        now.insert(entry.listed);
        (entry.reuse ? report.kept : report.compressed).push_back(entry.listed);
        if (!entry.reuse) (entry.previous ? report.changed : report.added).push_back(entry.listed);
    }
    for (const auto& [listed, old] : previous.entries)
        if (!now.count(listed)) report.removed.push_back(listed);
    if (options.dryRun) return report;

    const auto compress = [&](Entry& entry, unsigned onThreads, Workspace& workspace) {
        const Compressed compressed = compressFile(entry.source, entry.target, entry.listed, signing,
                                                   [&](std::int64_t bytes) { advance(bytes, 0); }, onThreads, workspace, entry.chunked,
                                                   durable);
        entry.result.hash = compressed.digests.md5;
        entry.result.sha256 = compressed.digests.sha256;
        entry.result.length = compressed.digests.length;
        entry.result.size = compressed.size;
        entry.streamName = compressed.streamName;
        if (entry.chunked) {
            entry.result.indexSize = static_cast<std::int64_t>(compressed.index.size());
            entry.result.indexSha256 = hexSha256(compressed.index);
        }
        if (entry.reindex && entry.result.hash == entry.previous->hash) {
            entry.result.timestamp = entry.previous->timestamp;
        } else if (options.timestamp) {
            entry.result.timestamp = *options.timestamp;
        } else {
            entry.result.timestamp = modificationSeconds(entry.source);
            if (previous.newest && entry.result.timestamp <= *previous.newest) entry.result.timestamp = std::floor(*previous.newest) + 1.0;
        }
        advance(0, 1);
    };
    // A large file has its blocks compressed on every thread, one file after another; the others
    // go one file per thread.
    std::vector<Entry*> smaller;
    {
        Workspace workspace;
        for (Entry* entry : changed) {
            if (entry->sourceSize >= options.largeFile && threads > 1) compress(*entry, threads, workspace);
            else smaller.push_back(entry);
        }
    }
    parallelFor(smaller.size(), threads, [&](std::size_t i, Workspace& workspace) { compress(*smaller[i], 1, workspace); });

    // Every object and pack before the list that names them.
    if (options.objects) placeObjects(entries, options, report, durable);
    if (signing) keepNewestTimestamp(entries, previous);
    writeWholeFile(options.out / "download.php", DownloadScript(), durable);
    const std::string list = formatList(entries, report.serial);
    // The copy first: a list in place always has its copy, so its objects are kept.
    if (options.objects) {
        durable.CreateFolders(options.out / "lists", error);
        writeWholeFile(options.out / "lists" / (std::to_string(report.serial) + ".xml"), list, durable);
    }
    // From here on a power cut leaves the list before or the new one, and the new one finds every
    // byte it names on the disk: players never fetch a stream that was lost.
    durable.Settle();
    // The signature goes first: files.xml stays the last file to change, so a launcher that reads
    // the new list finds its signature in place (the other way round one could meet the old one).
    // Each is on the disk before the next step, so that a new list never survives without it.
    if (signing) writeDurably(options.out / "files.xml.sig", signingKey->Sign(list));
    else if (fs::remove(options.out / "files.xml.sig", error)) flushFolder(options.out);  // it would belong to an older list
    writeDurably(options.out / "files.xml", list);
    // A file that no longer has an index (it shrank) leaves none behind.
    for (const Entry& entry : entries)
        if (!entry.chunked) fs::remove(indexPathOf(entry.target), error);

    std::multimap<std::string, const Entry*> byLowerCase;
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), asciiLower);
        return text;
    };
    for (const Entry& entry : entries) byLowerCase.emplace(lower(entry.listed), &entry);
    for (const std::string& listed : report.removed) {
        // A list edited by hand must not make us delete outside the output folder.
        if (!RefusalReason(listed).empty()) continue;
        std::string relative = listed;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const fs::path stale = (options.out / fromUtf8(relative)) += ".bz2";
        // On a file system that ignores case, the stale name may be a new file itself.
        bool isListedFile = false;
        const auto [first, last] = byLowerCase.equal_range(lower(listed));
        for (auto it = first; it != last; ++it)
            if (fs::equivalent(stale, it->second->target, error)) isListedFile = true;
        if (isListedFile || !fs::remove(stale, error)) continue;
        fs::remove(indexPathOf(stale), error);
        removeEmptyFolders(stale.parent_path(), options.out);
    }

    if (options.objects) {
        std::optional<store::KeptList> before;
        if (previous.serial) before = store::KeptList{*previous.serial, previous.text};
        const store::Removed removed = store::RemoveUnnamed(options.out, {report.serial, list}, before, options.keep, report.warnings);
        report.objectsRemoved = removed.objects;
        report.objectBytesRemoved = removed.bytes;
        report.listsRemoved = removed.lists;
    }
    std::vector<fs::path> pathNamed;
    for (const Entry& entry : entries) {
        pathNamed.push_back(entry.target);
        if (entry.result.indexSize >= 0) pathNamed.push_back(indexPathOf(entry.target));
    }
    report.storage = store::Measure(options.out, pathNamed);
    return report;
}

} // namespace publish
