// Verifies an update folder with the launcher's own list parser, signature check and limits.
#include "Verify.h"

#include "Classes.h"
#include "ChunkIndex.h"
#include "ContentNames.h"
#include "DownloaderThread.h"
#include "Exception.h"
#include "ListSignature.h"
#include "Publish.h"
#include "Thread.h"
#include "file_utils.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace publish {

namespace {

// Missing and empty files both give empty text; only `found` tells them apart. A file that cannot
// be opened for another reason counts as not found too.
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
    // += joins the suffix without a separator and keeps the old extension: "data\a.dat" with
    // ".bz2" becomes data/a.dat.bz2 under the folder. Nothing here stops a path with "..", so
    // callers test it with isSafeRelativePath first.
    return (folder / fs::path(relative)) += suffix;
}

// A running hash over bytes added in order. Take finishes the context and nothing restarts it, so
// each object gives one digest and takes no bytes after that.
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
        // The buffer starts at the largest digest size and is cut to the real one, 16 bytes for
        // MD5 and 32 for SHA-256.
        digest.resize(length);
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// An object's path ("objects/ab/...") inside the folder.
fs::path inFolder(const fs::path& folder, const std::string& objectPath) {
    // The char8_t string makes the path decode as UTF-8; on Windows a plain string would be read
    // in the local code page.
    return folder / fs::path(std::u8string(objectPath.begin(), objectPath.end()));
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr openRead(const fs::path& path) {
    return FilePtr(
#ifdef _WIN32
        _wfopen(path.c_str(), L"rb"),
#else
        std::fopen(path.c_str(), "rb"),
#endif
        std::fclose);
}

bool seekTo(std::FILE* file, std::int64_t offset) {
#ifdef _WIN32
    // long has 32 bits on Windows, so plain fseek could not reach an offset past 2 GB in a pack.
    return _fseeki64(file, offset, SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// The object attributes of a list entry, as the list gives them.
struct ObjectRefs {
    std::string object;
    std::string pack;
    std::string offset;
    // Tells an offset attribute that is present but empty from one that is absent, which the text
    // alone cannot.
    bool hasOffset = false;
};

// What one pass over a stream's bytes found: a problem (empty for none), and the SHA-256 of the
// bytes read, which names the stream as an object.
struct Decoded {
    std::string problem;
    std::int64_t unpacked = 0;
    // Stays all zero when decodeStream returns early on a damaged or wrongly sized stream, so it
    // means something only while problem is empty.
    objects::Name sha256{};
};

// Decodes the next `size` bytes of `in` as one whole bzip2 stream and checks what it unpacks to
// against the entry. `noun` names those bytes in a problem ("its .bz2"), `subject` starts the
// sentences about what they unpack to ("it").
Decoded decodeStream(std::FILE* in, std::int64_t size, const File& entry, const std::string& noun, const std::string& subject) {
    Decoded decoded;
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) throw Exception(u"Cannot start bzip2");
    // Set up only after the init succeeded; from here the decoder's memory is released on every
    // return and throw.
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&bz, BZ2_bzDecompressEnd);
    // The first two digests take the unpacked bytes and are compared with the entry. The third
    // takes the compressed bytes as read, since those are what an object is named by.
    Digest md5(EVP_md5()), sha256(EVP_sha256()), raw(EVP_sha256());
    std::vector<char> input(1 << 20), output(1 << 20);
    std::int64_t unpacked = 0;
    std::int64_t left = size;
    int status = BZ_OK;
    while (status == BZ_OK) {
        // Input is refilled only once it is used up, because one block of input can unpack to many
        // blocks of output.
        if (bz.avail_in == 0) {
            // The cap at `left` keeps the read from running into the next stream of a pack:
            // 1,500,000 bytes are read as 1,048,576 and then 451,424. With nothing left the read
            // gives 0 and the loop ends with status still BZ_OK.
            const std::size_t n = std::fread(input.data(), 1, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)), in);
            if (n == 0) break;
            raw.Add(input.data(), n);
            left -= static_cast<std::int64_t>(n);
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
    decoded.unpacked = unpacked;
    // The decoder stops at the end of the first stream, so bytes still in the buffer or not yet
    // read mean that the listed size covers more than that stream.
    const bool trailing = status == BZ_STREAM_END && (bz.avail_in > 0 || left > 0);
    // The tests go from the least usable stream to the most: a bzip2 error, input that ran out
    // (still BZ_OK), extra bytes, and last the unpacked length, which is compared only when the
    // list gives one.
    if (status != BZ_STREAM_END && status != BZ_OK) decoded.problem = noun + " is damaged (bzip2 error " + std::to_string(status) + ")";
    else if (status != BZ_STREAM_END) decoded.problem = noun + " ends before its stream does";
    else if (trailing) decoded.problem = noun + " holds more than one stream";
    else if (entry.length && unpacked != *entry.length)
        decoded.problem = subject + " unpacks to " + std::to_string(unpacked) + " bytes, the list says " + std::to_string(*entry.length);
    // Digests of a broken or wrongly sized stream would only repeat the same problem in other
    // words.
    if (!decoded.problem.empty()) return decoded;
    const std::vector<std::uint8_t> md5Digest = md5.Take();
    if (!std::equal(md5Digest.begin(), md5Digest.end(), entry.hash.begin()))
        decoded.problem = subject + " unpacks to another MD5 than the list's";
    const std::vector<std::uint8_t> shaDigest = sha256.Take();
    // The SHA-256 is optional in the list, and a problem already found by MD5 is kept rather than
    // replaced.
    if (decoded.problem.empty() && entry.sha256 && !std::equal(shaDigest.begin(), shaDigest.end(), entry.sha256->begin()))
        decoded.problem = subject + " unpacks to another SHA-256 than the list's";
    // The rest of the bytes, when the stream ended before them, still count for the name.
    for (std::size_t n = 0; left > 0 && (n = std::fread(input.data(), 1, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)), in)) > 0;
         left -= static_cast<std::int64_t>(n))
        raw.Add(input.data(), n);
    const std::vector<std::uint8_t> name = raw.Take();
    std::copy_n(name.begin(), decoded.sha256.size(), decoded.sha256.begin());
    return decoded;
}

// What is wrong with one entry's path-named stream and index; empty when nothing is. `name` gets
// the SHA-256 of the stream's bytes when they are sound.
std::string checkPathNamed(const fs::path& folder, const File& entry, std::optional<objects::Name>& name) {
    // Comes before any file is touched, so a listed path cannot lead the checks below out of the
    // folder.
    if (!isSafeRelativePath(entry.path)) return "the path leaves the game folder";
    const fs::path stream = servedPath(folder, entry.path, ".bz2");
    std::error_code error;
    const auto size = fs::file_size(stream, error);
    if (error) return "its .bz2 is missing";
    // A wrong size is found without reading the file. It also makes entry.size the exact file
    // length, which decodeStream relies on to know where the stream should end.
    if (static_cast<std::int64_t>(size) != entry.size)
        return "its .bz2 has " + std::to_string(size) + " bytes, the list says " + std::to_string(entry.size);

    const FilePtr in = openRead(stream);
    if (!in) return "its .bz2 cannot be read";
    const Decoded decoded = decodeStream(in.get(), entry.size, entry, "its .bz2", "it");
    if (!decoded.problem.empty()) return decoded.problem;

    if (entry.index) {
        bool found = false;
        const std::string index = readAll(servedPath(folder, entry.path, ".bz2.idx"), found);
        if (!found) return "its chunk index (.bz2.idx) is missing";
        // Shows only that the index is the listed one. Whether it fits this stream is tested
        // below, through its unpacked length and its compressed length.
        if (static_cast<std::int64_t>(index.size()) != entry.index->size || sha256Of(index) != entry.index->sha256)
            return "its chunk index is not the one the list names";
        const std::optional<chunks::ChunkIndex> read = chunks::ReadIndex(index);
        if (!read || static_cast<std::int64_t>(read->length) != decoded.unpacked || read->streamLength != size)
            return "its chunk index does not describe its stream";
    }
    // Set only after the stream and any index passed. After a problem it stays empty, and
    // checkObjects then reads the object itself instead of relying on this digest.
    name = decoded.sha256;
    return {};
}

// What is wrong with the objects an entry names, a problem each. `pathNamed` is the SHA-256 of
// its sound path-named stream: an object that is the same file is not read again.
std::vector<std::string> checkObjects(const fs::path& folder, const File& entry, const ObjectRefs& refs,
                                      const std::optional<objects::Name>& pathNamed) {
    std::vector<std::string> problems;
    if (!refs.object.empty()) {
        const std::optional<objects::Name> name = objects::ParseName(refs.object);
        // Without a valid name there is no object path to look at, and the entry's pack attributes
        // are left unchecked too.
        if (!name) return {"its object attribute is not an object name"};
        const std::string path = objects::ObjectPath(*name, objects::kStreamSuffix);
        const fs::path file = inFolder(folder, path);
        std::error_code error;
        const auto size = fs::file_size(file, error);
        if (error) {
            problems.push_back("its object " + path + " is missing");
        } else if (static_cast<std::int64_t>(size) != entry.size) {
            problems.push_back("its object " + path + " has " + std::to_string(size) + " bytes, the list says " + std::to_string(entry.size));
        } else {
            std::optional<objects::Name> bytes;
            // True when both paths lead to one file, for instance through a hard link. The digest
            // already taken is then reused, which saves decoding the same bytes twice.
            if (pathNamed && fs::equivalent(file, servedPath(folder, entry.path, ".bz2"), error)) bytes = pathNamed;
            if (!bytes) {
                const FilePtr in = openRead(file);
                if (!in) return {"its object " + path + " cannot be read"};
                const Decoded decoded = decodeStream(in.get(), entry.size, entry, "its object " + path, "its object " + path);
                if (!decoded.problem.empty()) problems.push_back(decoded.problem);
                bytes = decoded.sha256;
            }
            // Sound content is not enough: the same data compressed differently unpacks alike but
            // has another SHA-256. The test is skipped after a decoding problem, as the digest may
            // then be unset.
            if (problems.empty() && *bytes != *name) problems.push_back("its object " + path + " is not the bytes of its name (damaged)");
        }
        if (entry.index) {
            // The index object has no attribute of its own: its path comes from the SHA-256 that
            // the list already gives for the index.
            const std::string indexPath = objects::ObjectPath(entry.index->sha256, objects::kIndexSuffix);
            bool found = false;
            const std::string index = readAll(inFolder(folder, indexPath), found);
            if (!found) problems.push_back("its chunk index object " + indexPath + " is missing");
            else if (static_cast<std::int64_t>(index.size()) != entry.index->size || sha256Of(index) != entry.index->sha256)
                problems.push_back("its chunk index object " + indexPath + " is not the index the list names");
        }
    }
    // Either attribute is enough to enter, so an entry with an offset but no pack is looked at
    // instead of passed over.
    if (!refs.pack.empty() || refs.hasOffset) {
        const std::optional<objects::Name> pack = objects::ParseName(refs.pack);
        const std::optional<std::uint64_t> offset = parseDecimalCount(std::string_view(refs.offset));
        if (!pack) problems.push_back("its pack attribute is not an object name");
        else if (!offset || *offset > static_cast<std::uint64_t>(INT64_MAX)) problems.push_back("its offset attribute is not a count of bytes");
        // Any problem so far, one with the object included, ends the check before the pack is
        // opened.
        if (!problems.empty() || !pack || !offset) return problems;
        const std::string path = objects::ObjectPath(*pack, objects::kPackSuffix);
        const fs::path file = inFolder(folder, path);
        std::error_code error;
        const auto size = fs::file_size(file, error);
        if (error) return problems;  // the pack's own check tells it once
        const auto end = static_cast<std::int64_t>(*offset) + entry.size;
        // `end` is the first byte after the stream, so it may equal the pack's size: offset 1000
        // with 500 bytes just fits a pack of 1500.
        if (end > static_cast<std::int64_t>(size)) {
            problems.push_back("its stream runs past the end of " + path + " (to byte " + std::to_string(end) + " of " +
                               std::to_string(size) + ")");
            return problems;
        }
        const FilePtr in = openRead(file);
        if (!in || !seekTo(in.get(), static_cast<std::int64_t>(*offset))) return {path + " cannot be read"};
        const std::string noun = "its stream in " + path + " at " + refs.offset;
        // The digest of the compressed bytes goes unused here, because a stream inside a pack has
        // no name of its own; checkPack compares the whole pack with the pack's name.
        const Decoded decoded = decodeStream(in.get(), entry.size, entry, noun, noun);
        if (!decoded.problem.empty()) problems.push_back(decoded.problem);
    }
    return problems;
}

// What is wrong with a pack as a whole; empty when its bytes are those of its name.
std::string checkPack(const fs::path& folder, const objects::Name& pack, std::size_t entries) {
    const std::string path = objects::ObjectPath(pack, objects::kPackSuffix);
    const FilePtr in = openRead(inFolder(folder, path));
    // Reported here once with the count of entries, since checkObjects stays silent about a
    // missing pack; otherwise each entry in it would repeat the message.
    if (!in) return path + ": missing (" + std::to_string(entries) + (entries == 1 ? " entry lies" : " entries lie") + " in it)";
    Digest digest(EVP_sha256());
    std::vector<char> block(1 << 20);
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), in.get())) > 0) digest.Add(block.data(), n);
    const std::vector<std::uint8_t> name = digest.Take();
    // A read that stops early gives another digest, so a cut pack and a changed one end in the
    // same message.
    if (!std::equal(name.begin(), name.end(), pack.begin())) return path + ": not the bytes of its name (damaged or cut)";
    return {};
}

} // namespace

// Checks the list as a whole first, then spreads its entries and packs over threads. What is wrong
// with the folder goes into the report: problems for faults, notes for remarks, and refused when
// the list is too large or fails the signature check. Exceptions are left for a malformed key and
// for failures inside the checks. Without a readable list it returns early, as there are no
// entries to go through.
VerifyReport Verify(const VerifyOptions& options) {
    VerifyReport report;
    std::optional<std::vector<PublicKey>> keys;
    if (!options.publicKeys.empty()) {
        keys = parsePublicKeys(String::FromUtf8(options.publicKeys));
        // A bad key is a mistake in the call and says nothing about the folder, so it is thrown
        // and not reported.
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
        // One matching key of those given is enough. The signature is checked over the raw bytes
        // of files.xml, so even a change in white space breaks it.
        const bool signedByPublisher = found && std::any_of(keys->begin(), keys->end(), [&](const PublicKey& key) {
                                           return signatureValid(key, list, signature);
                                       });
        if (!signedByPublisher) {
            report.problems.push_back(found ? "files.xml.sig: not the publisher's signature of this files.xml (another release's, or damaged)"
                                            : "files.xml.sig: missing");
            // No return here: the files are still checked, so one run reports their problems as
            // well.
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
        // The parser can refuse a list by returning false or by raising Exception; both become a
        // problem in the report.
        if (!parseFileList(stream, fileSet, selfEntry)) {
            report.problems.push_back("files.xml: launchers cannot read it as an update list");
            return report;
        }
    } catch (const Exception& error) {
        report.problems.push_back("files.xml: " + error.Message.ToUtf8());
        return report;
    }
    std::vector<File> entries(fileSet.begin(), fileSet.end());
    // The self entry is kept apart by the parser and has an empty path when the list gives none.
    // Once added it is checked like the others.
    if (!selfEntry.path.IsEmpty()) entries.push_back(selfEntry);
    report.entries = static_cast<std::int64_t>(entries.size());

    // The object attributes, which the launcher's parser leaves to the launchers that know them.
    std::map<std::string, ObjectRefs> refs;
    pugi::xml_document document;
    if (document.load_buffer(list.data(), list.size())) {
        for (pugi::xml_node node : document.document_element().children()) {
            // Keyed by the path as the list writes it, which has to equal the entry's path in
            // UTF-8 for the lookups below. Nodes with the same path share one record, and the last
            // one wins. Absent attributes read as empty strings.
            ObjectRefs& entryRefs = refs[node.attribute("path").value()];
            entryRefs.object = node.attribute("object").value();
            entryRefs.pack = node.attribute("pack").value();
            entryRefs.offset = node.attribute("offset").value();
            entryRefs.hasOffset = !node.attribute("offset").empty();
        }
    }
    std::map<objects::Name, std::size_t> packs;  // each named pack, with its count of entries
    // A set, so that shared objects count once: two entries in one pack add 2 to that pack's count
    // but a single name here.
    std::set<objects::Name> named;
    for (const File& entry : entries) {
        const auto listed = refs.find(entry.path.ToUtf8());
        if (listed == refs.end()) continue;
        if (const std::optional<objects::Name> pack = objects::ParseName(listed->second.pack)) {
            ++packs[*pack];
            named.insert(*pack);
        }
        if (const std::optional<objects::Name> object = objects::ParseName(listed->second.object)) {
            named.insert(*object);
            // An index counts as an object only beside an object attribute, the same condition
            // under which checkObjects looks for it.
            if (entry.index) named.insert(entry.index->sha256);
        }
    }
    report.objects = static_cast<std::int64_t>(named.size());
    // Copied from the map into a vector so that a worker can reach a pack by its number.
    const std::vector<std::pair<objects::Name, std::size_t>> packList(packs.begin(), packs.end());

    // Entries first, then each pack once as a whole.
    const std::size_t jobs = entries.size() + packList.size();
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::int64_t done = 0;
    std::exception_ptr failure;
    const auto work = [&] {
        // The atomic step gives each job number to one thread without a lock. With 3 entries and 2
        // packs, jobs 0 to 2 are entries, and jobs 3 and 4 are packs 0 and 1.
        for (std::size_t i = next++; i < jobs; i = next++) {
            // Gathered per job, so the lock is held only for the merge and not while files are
            // read.
            std::vector<std::string> problems;
            try {
                if (i < entries.size()) {
                    const File& entry = entries[i];
                    std::optional<objects::Name> pathNamed;
                    const std::string problem = checkPathNamed(options.folder, entry, pathNamed);
                    if (!problem.empty()) problems.push_back(entry.path.ToUtf8() + ": " + problem);
                    const auto listed = refs.find(entry.path.ToUtf8());
                    // The path is tested again because checkPathNamed only reports an unsafe one,
                    // and checkObjects would build a file path from it.
                    if (listed != refs.end() && isSafeRelativePath(entry.path))
                        for (const std::string& more : checkObjects(options.folder, entry, listed->second, pathNamed))
                            problems.push_back(entry.path.ToUtf8() + ": " + more);
                } else {
                    const auto& [pack, count] = packList[i - entries.size()];
                    if (std::string problem = checkPack(options.folder, pack, count); !problem.empty()) problems.push_back(problem);
                }
            } catch (...) {
                std::lock_guard lock(mutex);
                // An exception that left a std::thread would end the program, so the first one is
                // kept and rethrown after the joins. This worker stops, while the others go on
                // with the remaining jobs.
                if (!failure) failure = std::current_exception();
                return;
            }
            std::lock_guard lock(mutex);
            report.problems.insert(report.problems.end(), problems.begin(), problems.end());
            ++done;
            // Called under the lock, so calls never overlap and `done` rises by one each time,
            // though they may come from different threads. A slow callback holds up the other
            // workers.
            if (options.progress) options.progress(done, static_cast<std::int64_t>(jobs));
        }
    };
    // 0 stands for one thread per processor.
    const unsigned threads = options.threads ? options.threads : TThread::ProcessorCount();
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works too, and stops at the number of jobs: 8 threads
    // for 3 jobs start 2 more. With no jobs none start, and work returns at once.
    for (unsigned t = 1; t < std::min<std::size_t>(threads, jobs); ++t) pool.emplace_back(work);
    work();
    // The workers use this function's locals by reference, so all have to end before failure and
    // report are read or the function is left.
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
    // Threads finish in no fixed order; sorting gives the same report for the same folder on each
    // run.
    std::sort(report.problems.begin(), report.problems.end());
    return report;
}

} // namespace publish
