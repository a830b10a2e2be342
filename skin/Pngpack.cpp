/*
 * Unscrambles a pack into one memory stream, checks its digest and reads the table at its end into
 * a list of records. Lookups search that list by id and move the same stream to the image's
 * offset, so the stream's position is shared by all callers.
 */
#include "Pngpack.h"

#include "Exception.h"
#include "System.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "table records are little-endian");

namespace {

constexpr std::size_t TrailerSize = 20;  // SHA-1
// Signed, because the walk in Restore subtracts it until the position may fall below zero.
constexpr std::int64_t RecordSize = sizeof(TEntry);

bool sha1(const std::uint8_t* data, std::size_t size, std::array<std::uint8_t, TrailerSize>& digest) {
    unsigned length = 0;
    return EVP_Digest(data, size, digest.data(), &length, EVP_sha1(), nullptr) == 1 && length == TrailerSize;
}

} // namespace

TPngPack::TPngPack(const sys::ResourceName& name) : stream(std::make_unique<TMemoryStream>()) {
    Load(name);
}

TPngPack::~TPngPack() = default;

void TPngPack::clear() {
    stream->Clear();
    entries.clear();
}

void TPngPack::Load(const sys::ResourceName& name) {
    if (name.IsNull()) return;
    const auto stored = sys::FindRcData(name);
    // A broken pack leaves the window without its face: nothing sensible can be shown.
    if (!stored || !Restore(*stored)) sys::ExitProcess(1);
}

bool TPngPack::Restore(std::span<const std::uint8_t> stored) {
    clear();
    if (stored.size() < TrailerSize) return false;

    const std::size_t size = stored.size() - TrailerSize;
    const std::uint8_t* trailer = stored.data() + size;
    stream->SetSize(static_cast<std::int64_t>(size));
    std::uint8_t* payload = stream->Memory();
    // XOR with the same bytes undoes itself, and the trailer repeats every 20 bytes: byte 45 uses
    // trailer byte 5. This comes before hashing because the digest covers the plain payload.
    for (std::size_t i = 0; i < size; ++i) payload[i] = stored[i] ^ trailer[i % TrailerSize];

    std::array<std::uint8_t, TrailerSize> digest{};
    if (!sha1(payload, size, digest) || !std::equal(digest.begin(), digest.end(), trailer)) {
        clear();
        return false;
    }

    // The table is walked from its last record back to the one with offset 0; it may never lead
    // before the start of the payload.
    for (std::int64_t at = stream->Size() - RecordSize;; at -= RecordSize) {
        // A payload of 1000 bytes is read at 988, 976 and so on. One shorter than a record starts
        // below zero and fails here before anything is read.
        if (at < 0) {
            clear();
            return false;
        }
        TEntry entry{};
        stream->SetPosition(at);
        stream->ReadBuffer(&entry, RecordSize);
        entries.push_back(entry);
        // Checked after the push, so the record that ends the walk is kept as well.
        if (entry.offset == 0) break;
    }
    stream->SetPosition(0);
    return true;
}

bool TPngPack::HasImage(std::int32_t id) const {
    return std::any_of(entries.begin(), entries.end(), [id](const TEntry& entry) { return entry.id == id; });
}

TMemoryStream& TPngPack::ImageStream(std::int32_t id) {
    const auto found = std::find_if(entries.begin(), entries.end(), [id](const TEntry& entry) { return entry.id == id; });
    if (found == entries.end()) throw Exception(u"No such image!");
    // The next lookup moves this position again, so a caller must finish reading one image before
    // asking for another.
    stream->SetPosition(found->offset);
    return *stream;
}

void TPngPack::GetImage(std::int32_t id, TPngImage& image) {
    image.LoadFromStream(ImageStream(id));
}
