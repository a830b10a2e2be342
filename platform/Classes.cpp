/*
 * Implements byte streams over memory and stdio files, a list of text lines, and two path checks.
 * The shared TStream helpers rest on the virtual Read, Write and Seek: ReadBuffer and WriteBuffer
 * turn a short count into EStreamError, and CopyFrom moves its blocks through those two. A stream
 * has one position for both reading and writing, so a caller must seek back before reading what it
 * wrote. TStringList decodes the bytes from the stream's position to its end into one String, then
 * splits that into lines.
 */
#include "Classes.h"

#include "Exception.h"
#include "System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

// Seeks to the end and back, so the position is the same afterwards. TMemoryStream overrides this
// with its vector's size.
std::int64_t TStream::Size() {
    const std::int64_t here = Position();
    const std::int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(here, TSeekOrigin::soBeginning);
    return end;
}

// A count of 0 returns before the stream is touched. A negative count raises, because both Read
// versions here return 0 for it.
void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EStreamError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EStreamError(u"Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    // Size puts the position back, so the source is still at 0 when the loop starts. An empty
    // source leaves count at 0 and nothing is copied.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The block is 64 KiB at most and smaller for a short copy: 150000 bytes go as 65536, 65536
    // and 18928.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::int64_t>(count, 65536)));
    std::int64_t left = count;
    while (left > 0) {
        const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
        source.ReadBuffer(block.data(), n);
        WriteBuffer(block.data(), n);
        left -= n;
    }
    return count;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    // Seek may leave the position past the end; testing that first keeps the subtraction below
    // from wrapping around.
    if (count <= 0 || position_ >= data_.size()) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(count), data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return static_cast<std::int64_t>(n);
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    const auto n = static_cast<std::size_t>(count);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Appending, as a download does: no zero fill of the new bytes before they are copied.
    if (position_ == data_.size()) {
        data_.insert(data_.end(), bytes, bytes + n);
    } else {
        // A position past the end leaves a gap that resize fills with zeros: with 4 bytes held and
        // position 10, writing 2 gives 12 bytes, of which 4 to 9 are zero.
        if (position_ + n > data_.size()) data_.resize(position_ + n);
        std::memcpy(data_.data() + position_, bytes, n);
    }
    position_ += n;
    return count;
}

void TMemoryStream::Reserve(std::int64_t bytes) {
    if (bytes > 0) data_.reserve(static_cast<std::size_t>(bytes));
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) base = static_cast<std::int64_t>(position_);
    if (origin == TSeekOrigin::soEnd) base = static_cast<std::int64_t>(data_.size());
    // A target before the start becomes 0, but one past the end is kept; the data does not grow
    // until a Write.
    position_ = static_cast<std::size_t>(std::max<std::int64_t>(0, base + offset));
    return static_cast<std::int64_t>(position_);
}

void TMemoryStream::SetSize(std::int64_t size) {
    data_.resize(static_cast<std::size_t>(size));
    position_ = std::min(position_, data_.size());
}

void TMemoryStream::Clear() {
    data_.clear();
    position_ = 0;
}

namespace {

String systemErrorText() {
#ifdef _WIN32
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    String result = length ? String(text) : IntToStr(code);
    if (text) LocalFree(text);
    // System messages usually end with a full stop and a line break; both are cut so that the text
    // can close the constructor's message.
    while (!result.IsEmpty() && (result.EndsWith(u"\n") || result.EndsWith(u"\r") || result.EndsWith(u".")))
        result = result.SubString(0, result.Length() - 1);
    return result;
#else
    return String::FromUtf8(std::strerror(errno));
#endif
}

} // namespace

TFileStream::TFileStream(const String& path, unsigned mode) {
#ifdef _WIN32
    // CreateFileW keeps the class library's sharing: other readers may open the file meanwhile.
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    // fmCreate must be tested before the mask: 0xFF00 & 3 is 0, the same as fmOpenRead.
    if (mode == fmCreate) { access = GENERIC_READ | GENERIC_WRITE; disposition = CREATE_ALWAYS; }
    else if ((mode & 3) == fmOpenWrite) access = GENERIC_WRITE;
    else if ((mode & 3) == fmOpenReadWrite) access = GENERIC_READ | GENERIC_WRITE;
    HANDLE handle = CreateFileW(path.w_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
        file_ = fd == -1 ? nullptr : _fdopen(fd, access == GENERIC_READ ? "rb" : mode == fmCreate ? "w+b" : "r+b");
        if (!file_) CloseHandle(handle);
    }
#else
    const char* how = mode == fmCreate ? "w+b" : (mode & 3) == fmOpenRead ? "rb" : "r+b";
    file_ = std::fopen(sys::NativePath(path).c_str(), how);
#endif
    if (!file_) {
        // The error code is fetched before the message is put together, since later calls could
        // overwrite it.
        const String reason = systemErrorText();
        throw EFOpenError((mode == fmCreate ? u"Cannot create file \"" : u"Cannot open file \"") + path + u"\". " + reason);
    }
}

TFileStream::~TFileStream() {
    if (file_) std::fclose(file_);
}

// file_ is not null here, because the constructor raises otherwise. A short count can mean the end
// of the file or an error.
std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    return static_cast<std::int64_t>(std::fread(buffer, 1, static_cast<std::size_t>(count), file_));
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    return static_cast<std::int64_t>(std::fwrite(buffer, 1, static_cast<std::size_t>(count), file_));
}

// On a stream open for both, C requires a positioning call such as this one when reading changes
// to writing.
std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
#ifdef _WIN32
    _fseeki64(file_, offset, whence);
    return _ftelli64(file_);
#else
    fseeko(file_, offset, whence);
    return ftello(file_);
#endif
}

int TStringList::Add(const String& item) {
    items_.push_back(item);
    return Count() - 1;
}

String TStringList::Text() const {
    String text;
    for (const String& line : items_) {
        text += line;
        text += u"\r\n";
    }
    return text;
}

void TStringList::SetText(const String& text) {
    items_.clear();
    const std::u16string_view s = text.view();
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != u'\r' && s[i] != u'\n') continue;
        items_.emplace_back(s.substr(start, i - start));
        // CR LF counts as one break: without this skip the LF would add an empty line. Two LFs in
        // a row do give an empty line.
        if (s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < s.size()) items_.emplace_back(s.substr(start));
}

void TStringList::LoadFromStream(TStream& stream) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, stream.Size() - stream.Position())));
    if (!bytes.empty()) bytes.resize(static_cast<std::size_t>(stream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()))));

    const auto startsWith = [&](std::initializer_list<std::uint8_t> mark) {
        return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
    };
    String text;
    if (startsWith({0xFF, 0xFE}) || startsWith({0xFE, 0xFF})) {
        const bool little = bytes[0] == 0xFF;
        std::u16string units;
        // Units are paired from byte 2, after the mark, and an odd last byte is dropped. FF FE 41
        // 00 gives 0x0041, as does FE FF 00 41.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(little ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1]);
        text = String(std::move(units));
    } else {
        const std::size_t skip = startsWith({0xEF, 0xBB, 0xBF}) ? 3 : 0;
        text = String::FromUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip));
    }
    SetText(text);
}

// False for a directory, and also when the path cannot be queried.
bool FileExists(const String& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.w_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat info {};
    return stat(sys::NativePath(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
#endif
}

bool DirectoryExists(const String& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.w_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat info {};
    return stat(sys::NativePath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}
