#pragma once
// RCDATA resources of another Windows executable, through the system's resource-update API
// (which Wine provides too). Windows build only.
#include "Resources.h"
#include "String.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace packsmith {

// Makes `bytes` the RCDATA resource `name` of the executable `exe`, language-neutral, replacing the
// resource of that name in every language. Raises Exception with the system's reason on failure.
void WriteRcData(const String& exe, const sys::ResourceName& name, std::span<const std::uint8_t> bytes);

// The RCDATA resource `name` of `exe` (language-neutral first, otherwise any language), or
// nothing when `exe` has none. Raises Exception when `exe` cannot be opened as an executable.
std::optional<std::vector<std::uint8_t>> ReadRcData(const String& exe, const sys::ResourceName& name);

} // namespace packsmith
