#pragma once
// Contents that compress the ways game files do, the same on every run: text, incompressible
// bytes, repeated records, long runs; and bytes that bzip2 writes with chosen bits in each block.
#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t Next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 33);
    }

private:
    std::uint64_t state_;
};

inline std::string randomBytes(std::size_t size, std::uint64_t seed) {
    Random random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random.Next());
    return bytes;
}

// Words of a small vocabulary in lines: compresses about four to one.
inline std::string text(std::size_t size, std::uint64_t seed) {
    static const char* const words[] = {"the", "keep", "of", "dragon", "stone", "gate", "north", "quest",
                                        "gold", "shield", "river", "tower", "ember", "frost", "rune", "blade"};
    Random random(seed);
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        out += words[random.Next() % 16];
        out += random.Next() % 9 == 0 ? '\n' : ' ';
    }
    out.resize(size);
    return out;
}

// 48 random bytes and 16 zeros, over and over, as tables of fixed-size records look.
inline std::string records(std::size_t size, std::uint64_t seed) {
    const std::string record = randomBytes(48, seed) + std::string(16, '\0');
    std::string out;
    out.reserve(size + record.size());
    while (out.size() < size) out += record;
    out.resize(size);
    return out;
}

// Bytes that bzip2 writes with chosen bits in every block's header. After its CRC, origPtr and a
// word of which sixteens of byte values are used, a block lists one word per sixteen used: the
// bytes here make those `words`, for the sixteens from `firstRange` on. No byte follows its like,
// so bzip2 adds no run lengths to the values.
inline std::string withUsedWords(const std::vector<std::uint16_t>& words, int firstRange, std::size_t size, std::uint64_t seed) {
    std::string alphabet;
    for (std::size_t range = 0; range < words.size(); ++range)
        for (int bit = 0; bit < 16; ++bit)
            if (words[range] >> (15 - bit) & 1) alphabet += static_cast<char>((firstRange + static_cast<int>(range)) * 16 + bit);
    Random random(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const char next = alphabet[random.Next() % alphabet.size()];
        if (out.empty() || next != out.back()) out += next;
    }
    return out;
}

} // namespace enginetest
