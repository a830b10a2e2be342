#pragma once
// Writing image packs in the layout that TPngPack reads: the PNG files back to back, then one
// 12-byte record per image (id, aux, offset), the first image's record first; the whole payload
// XORed with its SHA-1 digest, which follows it as a 20-byte trailer.
#include "String.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pack {

struct Image {
    std::int32_t id;
    std::vector<std::uint8_t> png;
};

// The plain payload of `images`, in their order. The launcher resolves a repeated id to the later
// image. Raises Exception for an empty list, an empty image, or a payload past 4 GiB.
std::vector<std::uint8_t> BuildPayload(const std::vector<Image>& images);

// The stored form of a payload: scrambled with its digest, the digest appended.
std::vector<std::uint8_t> SealPack(std::span<const std::uint8_t> payload);

// A pack of `images`, ready to embed.
std::vector<std::uint8_t> BuildPack(const std::vector<Image>& images);

// Empty when `png` decodes as a PNG image; otherwise the decoder's complaint.
String CheckPng(std::span<const std::uint8_t> png);

} // namespace pack
