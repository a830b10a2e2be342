// data.dat: the newest timestamp that a run has installed, 8 bytes of a little-endian double.
#include "DownloaderThread.h"

#include "System.h"

#include <cstring>

String storedTimestampPath(const String& gameExe) {
    // Only "\" ends a folder: with "C:game.exe" the file lies beside the updater, not in a stream
    // or on another drive.
    const std::size_t slash = gameExe.LastIndexOf(u'\\');
    const String folder = slash == String::npos ? String() : gameExe.SubString(0, slash + 1);
    return sys::AppFolder() + folder + u"data.dat";
}

double readStoredTimestamp(const String& path) {
    if (!FileExists(path)) return 0.0;
    std::uint8_t bytes[8] = {};  // a short file leaves the high bytes zero
    TFileStream in(path, fmOpenRead);
    in.Read(bytes, sizeof bytes);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void writeStoredTimestamp(const String& path, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    TFileStream out(path, fmCreate);
    out.WriteBuffer(bytes, sizeof bytes);
}
