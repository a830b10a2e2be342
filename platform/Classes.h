#pragma once
// Streams and string lists, as the class library has them.
#include "String.h"

#include <cstdint>
#include <cstdio>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to `count` bytes; returns how many were read.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    // Writes `count` bytes; returns how many were written.
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    virtual std::int64_t Size();

    // Like Read and Write, but a short transfer raises EStreamError.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);
    // Copies `count` bytes from `source`'s position (all of it from the start when count is 0).
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }

    void SetSize(std::int64_t size);
    // Room for `bytes` in all, so that appending up to them copies nothing already written.
    void Reserve(std::int64_t bytes);
    void Clear();
    const std::uint8_t* Memory() const { return data_.data(); }
    std::uint8_t* Memory() { return data_.data(); }
    const std::vector<std::uint8_t>& Bytes() const { return data_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
};

// File open modes, as the class library names them.
enum TFileMode : unsigned {
    fmOpenRead = 0x0,
    fmOpenWrite = 0x1,
    fmOpenReadWrite = 0x2,
    fmCreate = 0xFF00,
};

class TFileStream : public TStream {
public:
    // Opens or creates `path`; raises EFOpenError with the system's reason when it cannot.
    TFileStream(const String& path, unsigned mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    std::FILE* file_ = nullptr;
};

class TStringList {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    const String& operator[](int index) const { return items_.at(static_cast<std::size_t>(index)); }
    String& operator[](int index) { return items_.at(static_cast<std::size_t>(index)); }
    int Add(const String& item);
    void Clear() { items_.clear(); }

    // Lines joined, each followed by CR LF.
    String Text() const;
    // Splits at CR, LF and CR LF; a final line ending adds no empty line.
    void SetText(const String& text);
    // Loads lines from the stream's position: a byte-order mark (UTF-8, UTF-16 LE or BE) picks
    // the encoding; without one the bytes are read as UTF-8.
    void LoadFromStream(TStream& stream);

private:
    std::vector<String> items_;
};

// File helpers of the class library.
bool FileExists(const String& path);
bool DirectoryExists(const String& path);
