#pragma once
// The objects/ part of an update folder (ContentNames.h): streams under the names of their bytes,
// small files' streams in packs, the lists kept in lists/ for the objects they name, and what the
// folder takes on disk. Publish says which streams are objects and which go into packs; the rule of
// which packed streams keep their place is here, with the writing, removing and measuring.
#include "ContentNames.h"
#include "FileIo.h"
#include "Publish.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace publish::store {

// Where a small file's stream lies.
struct Placement {
    objects::Name pack{};
    std::int64_t offset = 0;
    bool operator==(const Placement&) const = default;
};

// A small entry as the pack rule sees it.
struct SmallStream {
    std::int64_t size = 0;
    // Its place in the last list, when its stream is still the one listed there (an unchanged file).
    std::optional<Placement> before;
};

struct PackPlan {
    // Per stream: the place it keeps, or nothing when it goes into a new pack.
    std::vector<std::optional<Placement>> kept;
    std::vector<objects::Name> retired;  // packs given up now, their live streams moved
    std::vector<std::string> warnings;   // packs found damaged
};

// A pack keeps its streams while at least this share of its bytes is still listed: its dead bytes
// stay under a third of the live ones, and rewriting it copies at most three times what changed.
constexpr std::int64_t kLiveShareToKeepNumerator = 3;
constexpr std::int64_t kLiveShareToKeepDenominator = 4;

// Which streams keep their place. `packSize` gives a pack's bytes on disk, nothing when it is
// missing. A stream keeps its place when its pack is there, holds it whole, and keeps enough of
// its bytes live (above); a pack that ends before a stream listed in it is damaged and given up.
PackPlan PlanPacks(const std::vector<SmallStream>& streams,
                   const std::function<std::optional<std::int64_t>(const objects::Name&)>& packSize);

// A stream to go into a new pack: the path-named .bz2 that holds it, of `size` bytes.
struct PackInput {
    std::filesystem::path file;
    std::int64_t size = 0;
    std::string listed;  // for messages
};

struct WrittenPacks {
    std::vector<Placement> places;  // per input
    std::int64_t bytes = 0;         // written into packs
    std::int64_t packs = 0;
};

// Writes the inputs back to back into packs under out/objects, in their order, a new pack started
// once one holds `packBytes`. Each is written under a temporary name and moved to its content name;
// a pack already there under that name is left as it is. `durable` makes them durable later.
WrittenPacks WritePacks(const std::filesystem::path& out, const std::vector<PackInput>& inputs, std::int64_t packBytes,
                        std::vector<std::string>& warnings, io::DurableWrites& durable);

// Gives out/objects the object `name` + `suffix` with the bytes of `file` (`size` bytes): a hard
// link, or a copy where the file system refuses links. An object already there with that size is
// left alone; one of another size is damaged and replaced (with a warning). Returns the bytes
// written: 0 for a link or an object in place. `durable` makes the new name durable later.
std::int64_t PlaceObject(const std::filesystem::path& out, const objects::Name& name, std::string_view suffix,
                         const std::filesystem::path& file, std::int64_t size, std::vector<std::string>& warnings,
                         io::DurableWrites& durable);

// The bytes of the object `name` + `suffix` in `out`; nothing when it is not a file there.
std::optional<std::int64_t> ObjectSize(const std::filesystem::path& out, const objects::Name& name, std::string_view suffix);

// The SHA-256 of a file's bytes as an object name; raises Exception naming `listed` when it
// cannot be read.
objects::Name NameOfFile(const std::filesystem::path& file, std::string_view listed);

// The object paths ("objects/ab/<h>.pack", "/" separated) a list names; nothing when `list` is
// not a list.
std::optional<std::set<std::string>> NamedObjects(std::string_view list);

struct Removed {
    std::int64_t objects = 0;
    std::int64_t bytes = 0;  // freed: files whose last name went
    std::int64_t lists = 0;
};

// A list that the folder served before, by its serial.
struct KeptList {
    std::uint64_t serial = 0;
    std::string text;
};

// Keeps lists/<serial>.xml of the new list and the `keep - 1` most recent other copies (the one
// `previous` held counts among them when lists/ has no copy of it), and removes the other copies
// and every object that none of those lists names. Only names of the object format directly in
// objects/<h0h1>/ and "<serial>.xml" in lists/ are ever removed; links are not followed.
Removed RemoveUnnamed(const std::filesystem::path& out, const KeptList& current, const std::optional<KeptList>& previous,
                      int keep, std::vector<std::string>& warnings);

// The folder's bytes, each file once however many names it has; `pathNamed` are the listed
// .bz2 and .bz2.idx.
Storage Measure(const std::filesystem::path& out, const std::vector<std::filesystem::path>& pathNamed);

// The folder's bytes against the path-named layout alone: 1.0 when it holds nothing else.
double StorageRatio(const Storage& storage);

} // namespace publish::store
