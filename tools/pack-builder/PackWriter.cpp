#include "PackWriter.h"

#include "Exception.h"

#include <openssl/evp.h>
#include <png.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

static_assert(std::endian::native == std::endian::little, "table records are little-endian");

namespace pack {

namespace {

void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

std::vector<std::uint8_t> BuildPayload(const std::vector<Image>& images) {
    // Without an image there is no offset-0 record, and the launcher refuses the pack.
    if (images.empty()) throw Exception(u"A pack needs at least one image");
    std::vector<std::uint8_t> payload;
    std::vector<std::uint32_t> offsets;
    for (const Image& image : images) {
        // An empty image would share its offset with the next one, or be a second offset 0.
        if (image.png.empty()) throw Exception(u"Image " + IntToStr(image.id) + u" is empty");
        if (payload.size() > std::numeric_limits<std::uint32_t>::max())
            throw Exception(u"The images pass the 4 GiB that a pack can address");
        offsets.push_back(static_cast<std::uint32_t>(payload.size()));
        payload.insert(payload.end(), image.png.begin(), image.png.end());
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        appendLe32(payload, static_cast<std::uint32_t>(images[i].id));
        // aux is never read by the launcher; the image's length helps whoever inspects a pack.
        appendLe32(payload, static_cast<std::uint32_t>(std::min<std::size_t>(images[i].png.size(), std::numeric_limits<std::uint32_t>::max())));
        appendLe32(payload, offsets[i]);
    }
    return payload;
}

std::vector<std::uint8_t> SealPack(std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 20> digest{};
    unsigned length = 0;
    if (EVP_Digest(payload.data(), payload.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 || length != digest.size())
        throw Exception(u"SHA-1 digest failed");
    std::vector<std::uint8_t> stored(payload.size() + digest.size());
    for (std::size_t i = 0; i < payload.size(); ++i) stored[i] = payload[i] ^ digest[i % digest.size()];
    std::memcpy(stored.data() + payload.size(), digest.data(), digest.size());
    return stored;
}

std::vector<std::uint8_t> BuildPack(const std::vector<Image>& images) {
    return SealPack(BuildPayload(images));
}

String CheckPng(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return String::FromUtf8(image.message);
    // Skin images are small; a huge one is a mistake, and decoding it would only exhaust memory.
    if (static_cast<std::uint64_t>(image.width) * image.height > (std::uint64_t{1} << 26)) {
        png_image_free(&image);
        return u"Larger than a skin image can be (" + IntToStr(image.width) + u" x " + IntToStr(image.height) + u")";
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return String::FromUtf8(image.message);
    return String();
}

} // namespace pack
