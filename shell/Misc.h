#pragma once
// The desktop shortcut: a shell link on the current user's desktop, written through the shell's
// link object.
#include "String.h"

namespace Misc {

// Writes "<desktop>\<linkName>.lnk" starting `target` in `workingDirectory`, with `description`
// and the first icon of `target`; an existing link is overwritten. Does nothing for an empty
// name or when the desktop folder cannot be found; a failed save is ignored. Raises Exception
// when the link object cannot be made or its icon cannot be set (nothing is saved then).
void CreateDesktopIcon(const String& target, const String& linkName, const String& workingDirectory,
                       const String& description);

// The current user's desktop folder, without a final separator; empty when it cannot be found.
String DesktopFolder();

} // namespace Misc

// The launcher's own shortcut: CreateDesktopIcon with this executable as the target.
void CreateShortcut(const String& linkName, const String& workingDirectory, const String& description);
