/*
 * Lays texts out as plain bytes, then XORs them with the repeating key; tests hand the result to
 * the launcher's reader.
 */
#pragma once
// Builds settings records for tests, independently of the code under test: counted texts, little
// endian, then the scrambling.
#include "SettingsKey.h"

#include <cstdint>
#include <string>
#include <vector>

namespace record {

inline std::vector<std::uint8_t> Plain(const std::vector<std::u16string>& texts, const std::vector<std::uint8_t>& trailing = {}) {
    std::vector<std::uint8_t> bytes;
    const auto put16 = [&bytes](unsigned unit) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    for (const auto& text : texts) {
        // Counts UTF-16 units, not bytes: u"0" becomes 01 00 30 00, and an empty text is just 00
        // 00.
        put16(static_cast<unsigned>(text.size()));
        for (const char16_t unit : text) put16(unit);
    }
    // Has no count of its own, so a test can append a broken tail.
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());
    return bytes;
}

inline std::vector<std::uint8_t> Scrambled(std::vector<std::uint8_t> plain) {
    // The key repeats every 512 bytes. XOR undoes itself, so a second pass restores the plain
    // bytes.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= SettingsKey[i % 512];
    return plain;
}

inline std::vector<std::uint8_t> Stored(const std::vector<std::u16string>& texts, const std::vector<std::uint8_t>& trailing = {}) {
    return Scrambled(Plain(texts, trailing));
}

} // namespace record
