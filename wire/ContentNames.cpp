/*
 * Converts between a 32-byte name and its 64 digits, high half of each byte first, so ParseName
 * undoes HexName; ObjectPath builds on HexName.
 */
#include "ContentNames.h"

namespace objects {

std::string HexName(const Name& name) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (std::uint8_t byte : name) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::optional<Name> ParseName(std::string_view hex) {
    // This length keeps the index 2 * i + 1, at most 63, inside the text below.
    if (hex.size() != 64) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Name name{};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const int high = value(hex[2 * i]), low = value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "a7", high is 10 and low is 7, giving 160 | 7 = 167.
        name[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return name;
}

std::string ObjectPath(const Name& name, std::string_view suffix) {
    const std::string hex = HexName(name);
    std::string path(kFolder);
    path += hex.substr(0, 2);
    path += '/';
    path += hex;
    // Appended as it stands, so the suffix must bring its own dot.
    path += suffix;
    return path;
}

} // namespace objects
