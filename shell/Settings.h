#pragma once
// The launcher's per-installation settings, carried in its own executable as a scrambled RCDATA
// resource that Pack-Smith writes, plus the stored timestamp of data.dat. The launcher only reads
// them, once, at start-up.
#include "String.h"
#include "TransferLimits.h"
#include "UpdateAddress.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The identifier of the settings resource.
inline constexpr std::uint16_t SettingsResourceId = 64832;

struct Settings {
    String reserved;
    String address;       // base address of the update server; the engine requires a final "/"
    String shortcutName;  // desktop shortcut without ".lnk"; empty means none
    String gameExe;       // game program relative to the launcher's folder, "\" between folders
    // The publisher's public key, or keys separated by blanks (ListSignature.h), a seventh value
    // after the six; empty when the record has none. With it the launcher trusts only lists
    // signed by the publisher.
    String publicKey;
    // The lowest release serial the launcher takes (ReleaseSerial.h), an eighth value after the
    // key; none when the record has none. It gives a new installation, which has kept no serial
    // yet, a bar that old signed lists cannot pass.
    std::optional<std::uint64_t> minSerial;
    // How long a transfer may go without a byte (TransferLimits.h), a ninth value after the floor;
    // none when the record has none, and the run keeps its default.
    std::optional<StallLimit> stallLimit;
    // Further update addresses (UpdateAddress.h), hosts that serve the same published folder: a
    // tenth value after the stall limit, the addresses separated by blanks; none when the record has
    // none. Launchers without them know the primary address only.
    std::vector<String> mirrors;
    bool skipShortcut = false;
    bool reservedFlag = false;
    double storedTimestamp = 0;

    // All texts empty, both flags clear, no stored timestamp.
    Settings() = default;

    // Reads the settings resource `id` and takes `timestamp` as the stored timestamp. When the
    // resource is missing, cannot be loaded, or RestoreSettings refuses it, shows "No settings.
    // Please use Pack-Smith.exe" and then raises Exception "No resource!".
    explicit Settings(std::uint16_t id, double timestamp = 0);
};

// Returns the counted text at `cursor` (a 16-bit count, then that many UTF-16 units) and moves
// `cursor` past it. Raises Exception when the text would run past `end`; `cursor` then stays.
String ReadSettingsString(const char16_t*& cursor, const char16_t* end);

// Restores the stored (scrambled) form of a settings resource and reads its six values, the
// public key when a whole seventh text follows, the minimum serial when a whole eighth one follows
// that, the stall limit when a whole ninth one follows that and the mirrors when a whole tenth one
// follows that, into `into`, leaving its stored timestamp alone. Returns false, with `into`
// unchanged, when the record ends before its sixth value, its eighth value is neither empty nor a
// serial, its ninth neither empty nor a stall limit, or its tenth neither empty nor usable update
// addresses. Other bytes after the sixth value are ignored.
bool RestoreSettings(std::span<const std::uint8_t> stored, Settings& into);

// The flag rule: a flag is set unless its text is exactly "0".
bool SettingsFlag(const String& text);

// Fills `settings` from resource 64832, then reads the stored timestamp from data.dat, where the
// update run writes it (storedTimestampPath). Returns false when either failed; no error escapes.
bool LoadSettings();

// The settings of this process: empty until LoadSettings fills them; read-only afterwards, except
// for storedTimestamp, which the update run keeps up to date.
extern Settings settings;
