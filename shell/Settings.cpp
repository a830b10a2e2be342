#include "Settings.h"

#include "Classes.h"
#include "DownloaderThread.h"
#include "Exception.h"
#include "ReleaseSerial.h"
#include "Resources.h"
#include "SettingsKey.h"
#include "System.h"

#include <bit>
#include <cstring>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the settings record is little-endian UTF-16");

Settings settings;

String ReadSettingsString(const char16_t*& cursor, const char16_t* end) {
    if (cursor >= end) throw Exception(u"Settings record ends early");
    const std::size_t count = static_cast<std::uint16_t>(cursor[0]);
    if (count > static_cast<std::size_t>(end - cursor - 1)) throw Exception(u"Settings text runs past the record");
    String text(cursor + 1, count);
    cursor += 1 + count;
    return text;
}

bool SettingsFlag(const String& text) {
    return text != String(u"0");
}

bool RestoreSettings(std::span<const std::uint8_t> stored, Settings& into) {
    // Copied into 16-bit units so the cursor is aligned; an odd last byte belongs to no unit.
    std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
    ScrambleSettings(bytes);
    std::vector<char16_t> units(bytes.size() / 2);
    if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);

    const char16_t* cursor = units.data();
    const char16_t* const end = units.data() + units.size();
    Settings read;
    try {
        read.reserved = ReadSettingsString(cursor, end);
        read.address = ReadSettingsString(cursor, end);
        read.shortcutName = ReadSettingsString(cursor, end);
        read.skipShortcut = SettingsFlag(ReadSettingsString(cursor, end));
        read.reservedFlag = SettingsFlag(ReadSettingsString(cursor, end));
        read.gameExe = ReadSettingsString(cursor, end);
    } catch (const Exception&) {
        return false;
    }
    // Launchers before the key read nothing further, launchers before the floor stop after the
    // key, launchers before the stall limit after the floor and launchers before mirrors after the
    // limit, so a record with any suits them
    // too. Bytes that do not make a whole text are ignored, as they always were.
    try {
        if (cursor < end) read.publicKey = ReadSettingsString(cursor, end);
        if (cursor < end) {
            const String floor = ReadSettingsString(cursor, end);
            // Only Pack-Smith writes it, from a number: any other text is a damaged record, and
            // guessing a floor from it could open a new installation to old lists.
            if (!floor.IsEmpty()) {
                read.minSerial = parseReleaseSerial(floor);
                if (!read.minSerial) return false;
            }
        }
        if (cursor < end) {
            const String limit = ReadSettingsString(cursor, end);
            // Pack-Smith writes it from a checked number too.
            if (!limit.IsEmpty()) {
                read.stallLimit = StallLimit::Parse(limit);
                if (!read.stallLimit) return false;
            }
        }
        if (cursor < end) {
            // Pack-Smith writes only addresses it checked: anything else is a damaged record, and
            // a run sent to a half-read address would fail where the primary could have served.
            std::optional<std::vector<String>> mirrors = parseMirrors(ReadSettingsString(cursor, end));
            if (!mirrors) return false;
            read.mirrors = std::move(*mirrors);
        }
    } catch (const Exception&) {
    }
    read.storedTimestamp = into.storedTimestamp;
    into = std::move(read);
    return true;
}

Settings::Settings(std::uint16_t id, double timestamp) {
    const auto stored = sys::FindRcData(id);
    // A record cut short or damaged is refused like a missing one: the operator's remedy is the same.
    if (!stored || !RestoreSettings(*stored, *this)) {
        sys::MsgBox(u"No settings. Please use Pack-Smith.exe", u"Error", sys::IconError);
        throw Exception(u"No resource!");
    }
    storedTimestamp = timestamp;
}

bool LoadSettings() {
    try {
        settings = Settings(SettingsResourceId, 0);
        // Read where the run writes it.
        settings.storedTimestamp = readStoredTimestamp(storedTimestampPath(settings.gameExe));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
