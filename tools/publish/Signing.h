#pragma once
// The publisher's Ed25519 key: made once, kept off the web server, and used by publish to sign
// each files.xml it writes. Launchers hold the public half (ListSignature.h in the engine).
#include <filesystem>
#include <string>
#include <string_view>

struct evp_pkey_st;  // libcrypto's EVP_PKEY

namespace publish {

// Writes a new private key to `file` (PEM, readable by its owner only) and returns the public
// key's text, as Pack-Smith and the headless runner take it. Raises Exception when `file` exists
// or cannot be written.
std::string NewKey(const std::filesystem::path& file);

// A private key read from `file`; raises Exception when it is not an Ed25519 key in PEM.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& file);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The 64-byte signature of `message`.
    std::string Sign(std::string_view message) const;
    std::string PublicKeyText() const;

private:
    evp_pkey_st* key_;
};

} // namespace publish
