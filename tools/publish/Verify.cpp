// Verifies an update folder with the launcher's own list parser, signature check and limits.
#include "Verify.h"

#include "Classes.h"
#include "ChunkIndex.h"
#include "DownloaderThread.h"
#include "Exception.h"
#include "ListSignature.h"
#include "Publish.h"
#include "file_utils.h"

#include <bzlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace publish {

namespace {

std::string readAll(const fs::path& path, bool& found) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
#ifdef _WIN32
        _wfopen(path.c_str(), L"rb"),
#else
        std::fopen(path.c_str(), "rb"),
#endif
        std::fclose);
    found = file != nullptr;
    std::string text;
    if (!file) return text;
    char block[65536];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, n);
    return text;
}

fs::path servedPath(const fs::path& folder, const String& listed, const char* suffix) {
    std::u16string relative = listed.u16();
    std::replace(relative.begin(), relative.end(), u'\\', u'/');
    return (folder / fs::path(relative)) += suffix;
}

class Digest {
public:
    explicit Digest(const EVP_MD* kind) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), kind, nullptr) != 1) throw Exception(u"Cannot start a digest");
    }
    void Add(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
    std::vector<std::uint8_t> Take() {
        std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
        unsigned length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        digest.resize(length);
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// What is wrong with one entry's stream and index; empty when nothing is.
std::string checkEntry(const fs::path& folder, const File& entry) {
    if (!isSafeRelativePath(entry.path)) return "the path leaves the game folder";
    const fs::path stream = servedPath(folder, entry.path, ".bz2");
    std::error_code error;
    const auto size = fs::file_size(stream, error);
    if (error) return "its .bz2 is missing";
    if (static_cast<std::int64_t>(size) != entry.size)
        return "its .bz2 has " + std::to_string(size) + " bytes, the list says " + std::to_string(entry.size);

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
#ifdef _WIN32
        _wfopen(stream.c_str(), L"rb"),
#else
        std::fopen(stream.c_str(), "rb"),
#endif
        std::fclose);
    if (!in) return "its .bz2 cannot be read";
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) throw Exception(u"Cannot start bzip2");
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&bz, BZ2_bzDecompressEnd);
    Digest md5(EVP_md5()), sha256(EVP_sha256());
    std::vector<char> input(1 << 20), output(1 << 20);
    std::int64_t unpacked = 0;
    int status = BZ_OK;
    bool trailing = false;
    while (status == BZ_OK) {
        if (bz.avail_in == 0) {
            const std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
            if (n == 0) break;
            bz.next_in = input.data();
            bz.avail_in = static_cast<unsigned>(n);
        }
        bz.next_out = output.data();
        bz.avail_out = static_cast<unsigned>(output.size());
        status = BZ2_bzDecompress(&bz);
        const std::size_t produced = output.size() - bz.avail_out;
        md5.Add(output.data(), produced);
        sha256.Add(output.data(), produced);
        unpacked += static_cast<std::int64_t>(produced);
    }
    if (status == BZ_STREAM_END) trailing = bz.avail_in > 0 || std::fgetc(in.get()) != EOF;
    if (status != BZ_STREAM_END && status != BZ_OK) return "its .bz2 is damaged (bzip2 error " + std::to_string(status) + ")";
    if (status != BZ_STREAM_END) return "its .bz2 ends before its stream does";
    if (trailing) return "its .bz2 holds more than one stream";
    if (entry.length && unpacked != *entry.length)
        return "it unpacks to " + std::to_string(unpacked) + " bytes, the list says " + std::to_string(*entry.length);
    const std::vector<std::uint8_t> md5Digest = md5.Take();
    if (!std::equal(md5Digest.begin(), md5Digest.end(), entry.hash.begin())) return "it unpacks to another MD5 than the list's";
    const std::vector<std::uint8_t> shaDigest = sha256.Take();
    if (entry.sha256 && !std::equal(shaDigest.begin(), shaDigest.end(), entry.sha256->begin()))
        return "it unpacks to another SHA-256 than the list's";

    if (entry.index) {
        bool found = false;
        const std::string index = readAll(servedPath(folder, entry.path, ".bz2.idx"), found);
        if (!found) return "its chunk index (.bz2.idx) is missing";
        if (static_cast<std::int64_t>(index.size()) != entry.index->size || sha256Of(index) != entry.index->sha256)
            return "its chunk index is not the one the list names";
        const std::optional<chunks::ChunkIndex> read = chunks::ReadIndex(index);
        if (!read || static_cast<std::int64_t>(read->length) != unpacked || read->streamLength != size)
            return "its chunk index does not describe its stream";
    }
    return {};
}

} // namespace

VerifyReport Verify(const VerifyOptions& options) {
    VerifyReport report;
    std::optional<std::vector<PublicKey>> keys;
    if (!options.publicKeys.empty()) {
        keys = parsePublicKeys(String::FromUtf8(options.publicKeys));
        if (!keys) throw Exception(u"--public-key is not a key: the base64 of 32 bytes");
    }

    bool found = false;
    const std::string list = readAll(options.folder / "files.xml", found);
    if (!found) {
        report.problems.push_back("files.xml: missing");
        return report;
    }
    if (static_cast<std::int64_t>(list.size()) > listLimit) {
        report.problems.push_back("files.xml: larger than the " + std::to_string(listLimit / 1000000) + " MB that launchers read");
        report.refused = true;
        return report;
    }
    const std::string signature = readAll(options.folder / "files.xml.sig", found);
    if (keys) {
        const bool signedByPublisher = found && std::any_of(keys->begin(), keys->end(), [&](const PublicKey& key) {
                                           return signatureValid(key, list, signature);
                                       });
        if (!signedByPublisher) {
            report.problems.push_back(found ? "files.xml.sig: not the publisher's signature of this files.xml (another release's, or damaged)"
                                            : "files.xml.sig: missing");
            report.refused = true;
        }
    } else if (found) {
        report.notes.push_back("the signature was not checked: give --public-key");
    }

    bool script = false;
    const std::string downloadScript = readAll(options.folder / "download.php", script);
    if (!script) report.problems.push_back("download.php: missing (launchers fetch small files through it)");
    else if (downloadScript != DownloadScript()) report.notes.push_back("download.php differs from the one this publish writes");

    TMemoryStream stream;
    stream.WriteBuffer(list.data(), static_cast<std::int64_t>(list.size()));
    stream.SetPosition(0);
    FileSet fileSet = makeFileSet();
    File selfEntry;
    try {
        if (!parseFileList(stream, fileSet, selfEntry)) {
            report.problems.push_back("files.xml: launchers cannot read it as an update list");
            return report;
        }
    } catch (const Exception& error) {
        report.problems.push_back("files.xml: " + error.Message.ToUtf8());
        return report;
    }
    std::vector<File> entries(fileSet.begin(), fileSet.end());
    if (!selfEntry.path.IsEmpty()) entries.push_back(selfEntry);
    report.entries = static_cast<std::int64_t>(entries.size());

    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::int64_t done = 0;
    std::exception_ptr failure;
    const auto work = [&] {
        for (std::size_t i = next++; i < entries.size(); i = next++) {
            std::string problem;
            try {
                problem = checkEntry(options.folder, entries[i]);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                return;
            }
            std::lock_guard lock(mutex);
            if (!problem.empty()) report.problems.push_back(entries[i].path.ToUtf8() + ": " + problem);
            ++done;
            if (options.progress) options.progress(done, report.entries);
        }
    };
    const unsigned threads = std::max(1u, options.threads ? options.threads : std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<std::size_t>(threads, entries.size()); ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
    std::sort(report.problems.begin(), report.problems.end());
    return report;
}

} // namespace publish
