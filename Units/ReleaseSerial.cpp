#include "ReleaseSerial.h"

#include "Classes.h"
#include "DownloaderThread.h"
#include "Exception.h"
#include "StagedFile.h"
#include "System.h"

#include <algorithm>

String releaseSerialPath(const String& gameExe) {
    const String timestamp = storedTimestampPath(gameExe);
    return timestamp.SubString(0, timestamp.Length() - String(u"data.dat").Length()) + u"serial.dat";
}

std::optional<AcceptedRelease> readAcceptedRelease(const String& path) {
    if (!FileExists(path)) return std::nullopt;
    // One byte more than the record, so a longer file reads 41 and is refused like a shorter one.
    std::uint8_t bytes[41] = {};
    TFileStream in(path, fmOpenRead);
    if (in.Read(bytes, sizeof bytes) != 40) return std::nullopt;
    AcceptedRelease release;
    for (int i = 7; i >= 0; --i) release.serial = release.serial << 8 | bytes[i];
    std::copy(bytes + 8, bytes + 40, release.listDigest.begin());
    return release;
}

bool keepAcceptedRelease(const String& path, const AcceptedRelease& release, unsigned* error) {
    std::uint8_t bytes[40];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(release.serial >> (8 * i));
    std::copy(release.listDigest.begin(), release.listDigest.end(), bytes + 8);
    // Never half written: a torn file would read as no serial at all.
    return StagedFile::WriteWhole(path, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), error);
}

void writeAcceptedRelease(const String& path, const AcceptedRelease& release) {
    unsigned code = 0;
    if (!keepAcceptedRelease(path, release, &code))
        throw EFOpenError(u"Cannot create file \"" + path + u"\". System error " + IntToStr(code) + u".");
}

ReleaseVerdict judgeRelease(std::optional<std::uint64_t> listSerial, const std::array<std::uint8_t, 32>& listDigest,
                            const std::optional<AcceptedRelease>& kept, std::optional<std::uint64_t> floor) {
    // The floor comes first and holds even with nothing kept: with a floor of 5, serial 4 or no
    // serial is Older.
    if (floor && (!listSerial || *listSerial < *floor)) return ReleaseVerdict::Older;
    if (!listSerial) return kept ? ReleaseVerdict::Older : ReleaseVerdict::NoSerial;
    if (!kept || *listSerial > kept->serial) return ReleaseVerdict::Newer;
    // The same serial with another digest falls through to Older, so one serial stands for one
    // list.
    if (*listSerial == kept->serial && listDigest == kept->listDigest) return ReleaseVerdict::Same;
    return ReleaseVerdict::Older;
}

std::optional<std::uint64_t> parseReleaseSerial(const String& text) {
    return parseDecimalCount(text);
}
