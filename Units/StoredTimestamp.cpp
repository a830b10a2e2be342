// data.dat: the newest timestamp that a run has installed, 8 bytes of a little-endian double.
#include "DownloaderThread.h"

#include "StagedFile.h"
#include "System.h"

#include <cmath>
#include <cstring>

String storedTimestampPath(const String& gameExe) {
    // Only "\" ends a folder: with "C:game.exe" the file lies beside the updater, not in a stream
    // or on another drive.
    const std::size_t slash = gameExe.LastIndexOf(u'\\');
    const String folder = slash == String::npos ? String() : gameExe.SubString(0, slash + 1);
    return sys::AppFolder() + folder + u"data.dat";
}

double readStoredTimestamp(const String& path) {
    // A file that cannot be read vouches for nothing, as none does: every file is then checked by
    // its digest, and the run that proves them writes the file again. A short one leaves the high
    // bytes zero (a value below any listed timestamp, so the same holds), a longer one is read
    // for its first 8 bytes; one that holds no number at all is none too, since no timestamp
    // could ever compare with it.
    const sys::FileHandle file = sys::OpenForRead(path);
    if (file == sys::InvalidFile) return 0.0;
    std::uint8_t bytes[8] = {};
    std::uint32_t read = 0;
    const bool ok = sys::ReadBytes(file, bytes, sizeof bytes, &read);
    sys::CloseFileHandle(file);
    if (!ok) return 0.0;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return std::isfinite(value) ? value : 0.0;
}

bool writeStoredTimestamp(const String& path, double value, unsigned* error) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (8 * i));
    return StagedFile::WriteWhole(path, std::string_view(bytes, sizeof bytes), error);
}
