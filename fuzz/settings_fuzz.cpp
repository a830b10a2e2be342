// libFuzzer target: the settings reader on any resource bytes. It must refuse or read, never read
// past the resource; what it reads must survive Pack-Smith's writer unchanged.
#include "Exception.h"
#include "Resources.h"
#include "Settings.h"
#include "SettingsWriter.h"
#include "System.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied so that a read past the end lands outside an allocation of exactly this size.
    const std::vector<std::uint8_t> stored(data, data + size);
    Settings read;
    if (RestoreSettings(stored, read)) {
        Settings again;
        if (!RestoreSettings(packsmith::EncodeSettings(read), again) || again.reserved != read.reserved ||
            again.address != read.address || again.shortcutName != read.shortcutName || again.gameExe != read.gameExe ||
            again.skipShortcut != read.skipShortcut || again.reservedFlag != read.reservedFlag)
            std::abort();
    }

    // The same bytes as the launcher meets them: its own resource, read at start-up.
    sys::RegisterRcData(SettingsResourceId, stored);
    sys::MessageBoxRecorder recorder;
    bool refused = false;
    try {
        const Settings fromResource(SettingsResourceId, 1.5);
        if (fromResource.storedTimestamp != 1.5) std::abort();
    } catch (const Exception&) {
        refused = true;
    }
    if (refused != !RestoreSettings(stored, read) || recorder.Messages().size() != (refused ? 1u : 0u)) std::abort();
    return 0;
}
