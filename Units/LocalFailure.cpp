/*
 * Builds the messages shown when the local disk or file system stops an update. A system error
 * code is first sorted into a kind of fault, and the kind picks the text; an empty string means
 * there is nothing to say here. Both disk space messages name the volume of the launcher's own
 * folder.
 */
#include "LocalFailure.h"

#include "System.h"

#include <cstdio>

namespace {

String gameVolume() {
    return sys::VolumeName(sys::AppFolder());
}

} // namespace

// Units are decimal and the unit is chosen before rounding: 41,900,000 bytes give "41.9 MB", and
// exactly 1,000,000,000 give "1.0 GB".
String spaceText(std::uint64_t bytes) {
    char text[64];
    if (bytes >= 1000000000) std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) * 1e-9);
    else std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) * 1e-6);
    return String::FromAscii(text);
}

String localFailureText(const String& path, unsigned code) {
    sys::FileFault fault = sys::ClassifyFileError(code);
    // The path's length is tested only when the code itself fits no known kind, so a full disk or
    // denied access keeps its own message even for a very long path.
    if (fault == sys::FileFault::Other && sys::PathTooLongForSystem(path)) fault = sys::FileFault::PathTooLong;
    switch (fault) {
    case sys::FileFault::DiskFull: {
        const String volume = gameVolume();
        return u"There is not enough free space on " + volume + u" to update the game: the disk filled up while " + path +
               u" was written. Free some space on " + volume + u" and start the launcher again.";
    }
    case sys::FileFault::AccessDenied:
        return path + u" could not be written: access is denied, or the file or its folder is read-only. Clear the "
                      u"read-only attribute or start the launcher as an administrator, then try again.";
    case sys::FileFault::PathTooLong:
        return path + u" could not be written: its full path is too long for the system. Install the game in a folder "
                      u"with a shorter path.";
    case sys::FileFault::InUse:
    case sys::FileFault::Other:
        break;
    }
    return String();
}

String notEnoughSpaceText(std::uint64_t needed, std::uint64_t free) {
    return u"There is not enough free space on " + gameVolume() + u" to update the game: " + spaceText(needed) + u" needed, " +
           spaceText(free) + u" free.";
}
