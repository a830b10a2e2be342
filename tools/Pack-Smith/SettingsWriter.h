#pragma once
// The writing side of the settings resource: what Pack-Smith embeds, and what it warns about.
#include "Settings.h"

#include <cstdint>
#include <vector>

namespace packsmith {

// The stored (scrambled) resource for `settings`: six counted texts, flags as "1" or "0", the
// public key as a seventh when there is one, the minimum serial in decimal as an eighth when there
// is one, the stall limit's seconds in decimal as a ninth when there is one and the mirrors,
// separated by blanks, as a tenth when there are any (each after empty texts for the values before
// it that are missing).
// Raises Exception when a text is longer than the 65535 units a count can hold.
std::vector<std::uint8_t> EncodeSettings(const Settings& settings);

// What would make the launcher refuse or misuse these settings, one sentence each.
std::vector<String> SettingsWarnings(const Settings& settings);
// Of those, what the launcher would refuse or could not work with: such settings are never written.
std::vector<String> SettingsRefusals(const Settings& settings);

// The settings as text, one "name: value" line each, for the operator to check.
String DescribeSettings(const Settings& settings);

} // namespace packsmith
