/*
 * Makes an Ed25519 key pair on disk and loads such a key again to sign bytes with it, using
 * OpenSSL's EVP layer. NewKey generates the key, encodes it as PEM in memory, has the bytes
 * flushed to disk and only then returns the public half as text. SigningKey goes the other way:
 * its constructor parses the PEM into a handle that Sign and PublicKeyText borrow and the
 * destructor frees. Both take the public text from one helper, so a key reads the same when made
 * and when loaded.
 */
#include "Signing.h"

#include "Exception.h"
#include "FileIo.h"
#include "ListSignature.h"
#include "String.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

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

// u8string gives UTF-8 on every platform, which is what fail expects; string() would give the
// local code page on Windows.
std::string shown(const std::filesystem::path& file) {
    const std::u8string text = file.u8string();
    return "\"" + std::string(text.begin(), text.end()) + "\"";
}

std::string publicKeyTextOf(EVP_PKEY* key) {
    PublicKey raw{};
    std::size_t length = raw.size();
    // The length goes in as the room in raw and comes back as the bytes written, so it is tested
    // again: a shorter key would leave zeros at the end.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) fail("Cannot read the public key");
    return publicKeyText(raw);
}

// A new file that only its owner may read, never one that exists already. On the disk when this
// returns: its public half goes into launchers, which would trust a key lost in a power cut.
bool writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
#ifdef _WIN32
    // _O_BINARY keeps the PEM's line feeds from becoming CR LF on their way to the disk.
    const int fd = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    const bool written = _write(fd, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size()) &&
                         _commit(fd) == 0;
    // The close stands first so that it runs even when the write failed; the other way round, &&
    // would skip it and leak the descriptor.
    return _close(fd) == 0 && written;
#else
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    return close(fd) == 0 && written;
#endif
}

// PEM through memory: libcrypto's FILE* calls need the C runtime it was built with.
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

} // namespace

std::string NewKey(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) fail("The key file " + shown(file) + " exists already; it is never overwritten");
    // A folder of its own, as the notes suggest (~/velkarion-keys/), is made for it: for its owner only.
    const std::filesystem::path folder = file.parent_path();
    std::vector<std::filesystem::path> foldersMade;  // innermost first
    if (!folder.empty() && !std::filesystem::exists(folder, error)) {
        // Collects the missing folders before they are made, as they cannot be told apart
        // afterwards. For /a/b/c/key with only /a present this gives /a/b/c, then /a/b. A root is
        // its own parent, which ends the walk.
        for (std::filesystem::path at = folder; !at.empty() && !std::filesystem::exists(at, error) && at != at.parent_path();
             at = at.parent_path())
            foldersMade.push_back(at);
        std::filesystem::create_directories(folder, error);
        if (error) fail("Cannot create the folder " + shown(folder) + " for the key file: " + error.message());
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    EVP_PKEY* made = nullptr;
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                             EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        fail("Cannot make an Ed25519 key");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);

    const Bio pem(BIO_new(BIO_s_mem()), BIO_free);
    char* text = nullptr;
    // The null cipher leaves the PEM unencrypted, so SigningKey needs no passphrase to read it
    // back.
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("Cannot write the key");
    // text points into the BIO's own buffer, so it is valid only while pem lives.
    const long length = BIO_get_mem_data(pem.get(), &text);
    if (!writePrivateFile(file, std::string_view(text, static_cast<std::size_t>(length)))) {
        if (!std::filesystem::exists(file, error)) fail("Cannot create the key file " + shown(file));
        std::filesystem::remove(file, error);
        fail("Cannot write the key file " + shown(file));
    }
    // Its name too, and the names of the folders made for it.
    const auto flushFolderOf = [](const std::filesystem::path& path) {
        io::flushFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    };
    flushFolderOf(file);
    // A new name lives in its parent folder, so each made folder has its parent flushed. In the
    // example above that is /a/b/c for the key, /a/b for c and /a for b.
    for (const std::filesystem::path& madeFolder : foldersMade) flushFolderOf(madeFolder);
    return publicKeyTextOf(key.get());
}

SigningKey::SigningKey(const std::filesystem::path& file) : key_(nullptr) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("Cannot read the key file " + shown(file));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BIO reads text in place without copying it, so text has to outlive pem.
    const Bio pem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    key_ = pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key_ || EVP_PKEY_get_base_id(key_) != EVP_PKEY_ED25519) {
        // The destructor does not run for an object whose constructor throws, so the key is freed
        // here. EVP_PKEY_free accepts null.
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
    // Ed25519 hashes inside its own scheme, so the digest type stays null and the message is
    // signed in one call, not fed in parts.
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
