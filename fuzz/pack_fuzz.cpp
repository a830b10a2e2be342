// libFuzzer target: the image pack reader. Random bytes almost never pass the digest, so the first
// byte chooses: 0 feeds the rest as a stored pack, anything else seals the rest as a payload first,
// which lets the fuzzer reach the table walk and the lookups.
#include "Exception.h"
#include "PackWriter.h"
#include "Pngpack.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> rest(data + 1, data + size);
    const std::vector<std::uint8_t> stored = data[0] == 0 ? rest : pack::SealPack(rest);

    TPngPack pack;
    if (!pack.Restore(stored)) {
        if (!pack.Entries().empty()) std::abort();
        return 0;
    }
    // A walked table ends at its one offset-0 record and lies inside the payload.
    const auto& entries = pack.Entries();
    if (entries.empty() || entries.back().offset != 0) std::abort();
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
        if (entries[i].offset == 0) std::abort();
    if (entries.size() * sizeof(TEntry) > pack.Payload().Bytes().size()) std::abort();

    TPngImage image;
    std::size_t looked = 0;
    for (const TEntry& entry : entries) {
        if (++looked > 4) break;
        try {
            pack.GetImage(entry.id, image);
        } catch (const Exception&) {
        }
    }
    return 0;
}
