#include "Signing.h"

#include "Exception.h"
#include "ListSignature.h"
#include "String.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace publish {

namespace {

[[noreturn]] void fail(const std::string& utf8) {
    throw Exception(String::FromUtf8(utf8));
}

std::string shown(const std::filesystem::path& file) {
    const std::u8string text = file.u8string();
    return "\"" + std::string(text.begin(), text.end()) + "\"";
}

std::string publicKeyTextOf(EVP_PKEY* key) {
    PublicKey raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) fail("Cannot read the public key");
    return publicKeyText(raw);
}

// A new file that only its owner may read, never one that exists already.
std::FILE* createPrivateFile(const std::filesystem::path& file) {
#ifdef _WIN32
    const int fd = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    return fd < 0 ? nullptr : fdopen(fd, "wb");
#endif
}

} // namespace

std::string NewKey(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) fail("The key file " + shown(file) + " exists already; it is never overwritten");
    EVP_PKEY* made = nullptr;
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                             EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        fail("Cannot make an Ed25519 key");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);

    std::FILE* out = createPrivateFile(file);
    if (!out) fail("Cannot create the key file " + shown(file));
    const bool written = PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(out) != 0 || !written) {
        std::filesystem::remove(file, error);
        fail("Cannot write the key file " + shown(file));
    }
    return publicKeyTextOf(key.get());
}

SigningKey::SigningKey(const std::filesystem::path& file) : key_(nullptr) {
#ifdef _WIN32
    std::FILE* in = _wfopen(file.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(file.c_str(), "rb");
#endif
    if (!in) fail("Cannot read the key file " + shown(file));
    key_ = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!key_ || EVP_PKEY_get_base_id(key_) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key_);
        fail("The key file " + shown(file) + " holds no Ed25519 private key (make one with publish --new-key)");
    }
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(key_);
}

std::string SigningKey::Sign(std::string_view message) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64)
        fail("Cannot sign the list");
    return signature;
}

std::string SigningKey::PublicKeyText() const {
    return publicKeyTextOf(key_);
}

} // namespace publish
