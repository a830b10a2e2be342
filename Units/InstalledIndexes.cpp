/*
 * Maps listed paths to raw chunk index bytes in one small state file per game program. Nothing is
 * cached between calls: a lookup reads and decodes the whole file, and a change reads every
 * record, edits the list in memory and writes it all back. Decoding passes one offset and one
 * success flag through the readers, so the first short read stops the rest.
 */
#include "InstalledIndexes.h"

#include "StagedFile.h"

#include "DownloaderThread.h"
#include "System.h"

#include <cstring>
#include <utility>
#include <vector>

namespace installedindexes {

namespace {

constexpr char kMagic[4] = {'V', 'K', 'I', 'I'};
constexpr std::uint32_t kVersion = 1;
// Far above the indexes of any game's large files (a 4 GiB file has about 4,000 chunks of 40
// bytes each); what is larger is not read.
constexpr std::int64_t kLongestState = 64 << 20;

// The index stays as undecoded bytes, so rewriting the file for one path carries the other records
// over unchanged.
struct Record {
    String path;
    std::string index;
};

// Little-endian, built from the highest byte down: 2C 01 00 00 gives 300. The offset must not
// exceed the size, or the unsigned subtraction would wrap; both readers keep this by advancing
// only after their length check.
std::uint32_t readU32(const std::string& bytes, std::size_t& at, bool& ok) {
    if (!ok || bytes.size() - at < 4) {
        ok = false;
        return 0;
    }
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    at += 4;
    return value;
}

std::string readBytes(const std::string& bytes, std::size_t& at, std::uint32_t length, bool& ok) {
    if (!ok || bytes.size() - at < length) {
        ok = false;
        return {};
    }
    std::string part = bytes.substr(at, length);
    at += length;
    return part;
}

void putU32(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Every record of the file; none when it is missing or not whole.
std::vector<Record> readAll(const String& gameExe) {
    const String path = StatePath(gameExe);
    const sys::FileHandle file = sys::OpenForRead(path);
    if (file == sys::InvalidFile) return {};
    const std::int64_t size = sys::FileSize(file);
    std::string bytes;
    // An empty or oversized file leaves the buffer empty, and the header check below then yields
    // no records. The limit also keeps the size within the 32-bit read count.
    if (size > 0 && size <= kLongestState) {
        bytes.resize(static_cast<std::size_t>(size));
        std::uint32_t read = 0;
        if (!sys::ReadBytes(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read) || read != bytes.size()) bytes.clear();
    }
    sys::CloseFileHandle(file);
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) return {};
    std::size_t at = 4;
    bool ok = true;
    if (readU32(bytes, at, ok) != kVersion) return {};
    std::vector<Record> records;
    while (ok && at < bytes.size()) {
        Record record;
        // The length is read first, as an argument, and moves the shared offset to the text. If
        // that read fails, the cleared flag makes the outer call return an empty string.
        record.path = String::FromUtf8(readBytes(bytes, at, readU32(bytes, at, ok), ok));
        record.index = readBytes(bytes, at, readU32(bytes, at, ok), ok);
        if (ok) records.push_back(std::move(record));
    }
    // One record cut short discards those read before it too.
    return ok ? records : std::vector<Record>();
}

void writeAll(const String& gameExe, const std::vector<Record>& records) {
    const String path = StatePath(gameExe);
    // With no records left the file is removed, which reads back the same as an empty list.
    if (records.empty()) {
        sys::RemoveFile(path);
        return;
    }
    std::string bytes(kMagic, sizeof kMagic);
    putU32(bytes, kVersion);
    for (const Record& record : records) {
        const std::string utf8 = record.path.ToUtf8();
        putU32(bytes, static_cast<std::uint32_t>(utf8.size()));
        bytes += utf8;
        putU32(bytes, static_cast<std::uint32_t>(record.index.size()));
        bytes += record.index;
    }
    // Kept at best: a file that cannot be written leaves the copy to be cut for its chunks.
    unsigned error = 0;
    StagedFile::WriteWhole(path, bytes, &error);
}

// As the file set tells paths apart.
bool samePath(const String& a, const String& b) {
    return sys::CompareTextIgnoreCase(a, b) == 0;
}

} // namespace

String StatePath(const String& gameExe) {
    return storedTimestampPath(gameExe) + u".chunks";
}

std::optional<chunks::ChunkIndex> Find(const String& gameExe, const String& path) {
    for (const Record& record : readAll(gameExe))
        if (samePath(record.path, path)) return chunks::ReadIndex(record.index);
    return std::nullopt;
}

// Erasing before appending leaves one record per path, so the first match in a lookup is the only
// one. If the old file does not read whole, the new one starts with this record alone.
void Keep(const String& gameExe, const String& path, const std::string& indexBytes) {
    std::vector<Record> records = readAll(gameExe);
    std::erase_if(records, [&](const Record& record) { return samePath(record.path, path); });
    records.push_back({path, indexBytes});
    writeAll(gameExe, records);
}

void Forget(const String& gameExe, const String& path) {
    std::vector<Record> records = readAll(gameExe);
    // The count shows whether anything matched; without a match the file is not rewritten.
    const std::size_t before = records.size();
    std::erase_if(records, [&](const Record& record) { return samePath(record.path, path); });
    if (records.size() != before) writeAll(gameExe, records);
}

} // namespace installedindexes
