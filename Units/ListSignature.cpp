// Ed25519 and SHA-256 come from libcrypto; nothing of either is written here.
#include "ListSignature.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <openssl/evp.h>

std::optional<PublicKey> parsePublicKey(const String& text) {
    const std::string base64 = text.ToUtf8();
    // 32 bytes are 43 characters and one "=" of padding.
    if (base64.size() != 44 || base64[43] != '=' || base64[42] == '=') return std::nullopt;
    // EVP_DecodeBlock counts padding as data: 44 characters are 11 groups of 3 bytes, so it writes
    // and returns 33, the last byte being a zero that stands for the "=". The copy below takes 32.
    unsigned char decoded[33];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()), 44) != 33) return std::nullopt;
    PublicKey key;
    std::copy(decoded, decoded + 32, key.begin());
    // A key whose last character carries bits beyond the 32 bytes is another text of the same key.
    if (publicKeyText(key) != base64) return std::nullopt;
    return key;
}

std::optional<std::vector<PublicKey>> parsePublicKeys(const String& text) {
    std::vector<PublicKey> keys;
    const std::u16string_view all = text.view();
    for (std::size_t at = 0; at < all.size();) {
        // `find` gives npos after the last key, and `min` turns that into the text's end; without
        // it `end + 1` would wrap to 0 and the loop would start over.
        const std::size_t end = std::min(all.find(u' ', at), all.size());
        // Blanks side by side, or at the start, give an empty piece that is skipped.
        if (end > at) {
            const std::optional<PublicKey> key = parsePublicKey(String(all.substr(at, end - at)));
            if (!key) return std::nullopt;
            keys.push_back(*key);
        }
        at = end + 1;
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

std::string publicKeyText(const PublicKey& key) {
    // 32 bytes encode to 44 characters and EVP_EncodeBlock adds a closing NUL, hence 45; the
    // returned string leaves the NUL out.
    unsigned char text[45];
    EVP_EncodeBlock(text, key.data(), static_cast<int>(key.size()));
    return std::string(reinterpret_cast<char*>(text), 44);
}

bool signatureValid(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != 64) return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes the message itself; libcrypto takes the message
    // for it in one call, not in updates.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative number, so only 1 counts as valid.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::array<std::uint8_t, 32> sha256Of(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    // Throws instead of returning the zeroed array, which a caller could not tell from a failure.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size())
        throw std::runtime_error("Assertion failed: EVP_Digest(bytes, EVP_sha256()) == 1");
    return digest;
}

std::optional<std::array<std::uint8_t, 32>> parseSha256(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make a byte, the first being the high half: "a3" is 10 << 4 | 3 = 163.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}
