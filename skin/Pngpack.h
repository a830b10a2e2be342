#pragma once
// The image pack: the skin's PNG images in one RCDATA resource, scrambled and sealed with the
// SHA-1 digest of its content. The pack is restored into memory, proved intact, and hands out
// single images by a numeric id.
//
// Stored form: payload XOR trailer (repeated), then the 20-byte trailer, which is the SHA-1 digest
// of the plain payload. The payload holds the PNG files, then the table: 12-byte TEntry records,
// the first of which (lowest address) has offset 0 and is the only one that has.
#include "Classes.h"
#include "Graphics.h"
#include "Resources.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct TEntry {
    std::int32_t id;       // compared for equality only
    std::uint32_t aux;     // not read by the launcher
    std::uint32_t offset;  // of the image's PNG signature from the start of the payload
};
static_assert(sizeof(TEntry) == 12, "a table record is 12 bytes");

class TPngPack {
public:
    // Loads the pack `name` unless it is null.
    explicit TPngPack(const sys::ResourceName& name = nullptr);
    ~TPngPack();
    TPngPack(const TPngPack&) = delete;
    TPngPack& operator=(const TPngPack&) = delete;

    // (Re)loads the pack from the RCDATA resource `name`; a null name returns at once and changes
    // nothing. Ends the process with exit code 1 when the resource is missing or cannot be loaded,
    // when it fails its digest, or when its table cannot be walked (see Restore).
    void Load(const sys::ResourceName& name);

    // Restores a pack from its stored form, replacing the earlier state. Returns false, leaving
    // the pack empty, when it is shorter than its trailer, fails its digest, or holds no table
    // that ends at an offset-0 record.
    bool Restore(std::span<const std::uint8_t> stored);

    // Decodes image `id` into `image`, replacing its content. With duplicate ids, the record
    // nearest the end of the table wins. Raises Exception "No such image!" when no record carries
    // `id`, and the decoder's Exception when the data there is not a PNG; `image` is then unchanged.
    void GetImage(std::int32_t id, TPngImage& image);

    // Whether a record carries `id`.
    bool HasImage(std::int32_t id) const;

    // Positions the pack's stream at the PNG signature of image `id` and returns the stream; raises
    // like GetImage. For tools that want the PNG file itself.
    TMemoryStream& ImageStream(std::int32_t id);

    // The records in the order they were read: the last of the table first, offset 0 last.
    const std::vector<TEntry>& Entries() const { return entries; }
    // The restored payload.
    const TMemoryStream& Payload() const { return *stream; }

private:
    void clear();

    std::unique_ptr<TMemoryStream> stream;
    std::vector<TEntry> entries;
};
