/*
 * Places streams and packs under out/objects by the SHA-256 of their bytes, and clears away those
 * that no kept list names. A release first asks PlanPacks which small streams can stay where they
 * are, hands the rest to WritePacks and gives single streams and indexes to PlaceObject.
 * RemoveUnnamed belongs after the new list is in place, since it deletes by what the lists name,
 * and Measure then counts what is left. Because a name stands for fixed bytes, a file of the
 * expected size under it is taken as intact and one of another size as damaged. New names go
 * through the caller's DurableWrites, which must be settled before a list names them.
 */
#include "ObjectStore.h"

#include "FileIo.h"
#include "String.h"
#include "file_utils.h"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace publish::store {

namespace {

using namespace io;

constexpr std::size_t kBuffer = 1 << 20;
// Where a pack is written until its bytes, and so its name, are known. Not of the object format,
// so that removal never takes it for an object.
constexpr std::string_view kPackInProgress = "writing.pack.tmp";

fs::path objectFile(const fs::path& out, const objects::Name& name, std::string_view suffix) {
    return out / fromUtf8(objects::ObjectPath(name, suffix));
}

// Finishes the digest, so nothing can be added to it afterwards. The copy is bounded by the
// shorter side: a digest shorter than a name would leave zeros at the end.
objects::Name nameOf(Digest& digest) {
    const std::vector<std::uint8_t> bytes = digest.Finish();
    objects::Name name{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), name.size()), name.begin());
    return name;
}

// One file however many names it has: its device and file number, and its bytes.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::int64_t size = 0;
    // A file number is unique only within its device, so the two together tell whether two paths
    // are one file. The size is left out: it describes the file but does not identify it.
    auto key() const { return std::pair(device, file); }
};

// Nothing for what is not a regular file; links are not followed.
std::optional<FileIdentity> identityOf(const fs::path& path) {
#ifdef _WIN32
    // Access 0 asks for attributes alone, and full sharing keeps the call from getting in the way
    // of others who have the file open. The two flags open a folder or a link itself instead of
    // failing or following it; the attribute test below then turns both away.
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!read || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return std::nullopt;
    // Windows gives the file number and the size as 32-bit halves. A high half of 1 and a low half
    // of 0 make 4294967296, so the widening must come before the shift.
    return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                        static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow)};
#else
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size)};
#endif
}

// The link itself is examined, so a link to a folder answers false, and so does a missing path.
// RemoveUnnamed relies on this to stay inside the output folder.
bool isRealFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

// "<h>.bz2", "<h>.idx" or "<h>.pack" in the folder of its first two digits.
bool isObjectName(std::string_view file, std::string_view folder) {
    // The folder must agree with the name: a file whose digits start with "ab" but which lies in
    // "cd" is not an object, and removal leaves it alone.
    for (std::string_view suffix : {objects::kStreamSuffix, objects::kIndexSuffix, objects::kPackSuffix}) {
        if (!file.ends_with(suffix)) continue;
        const std::string_view hex = file.substr(0, file.size() - suffix.size());
        return objects::ParseName(hex) && hex.substr(0, 2) == folder;
    }
    return false;
}

} // namespace

// Groups the streams by the pack that held them, then judges each pack as a whole: its streams all
// stay or all move. A stream without an earlier place is skipped here and keeps its empty slot in
// `kept`, which sends it to a new pack.
PackPlan PlanPacks(const std::vector<SmallStream>& streams,
                   const std::function<std::optional<std::int64_t>(const objects::Name&)>& packSize) {
    struct Pack {
        std::int64_t live = 0;
        std::int64_t end = 0;  // where its last listed stream ends
        std::vector<std::size_t> members;
    };
    std::map<objects::Name, Pack> packs;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::optional<Placement>& before = streams[i].before;
        if (!before) continue;
        Pack& pack = packs[before->pack];
        pack.live += streams[i].size;
        // The furthest end decides whether the pack can hold its streams: one of 200 bytes at
        // offset 300 needs a pack of at least 500.
        pack.end = std::max(pack.end, before->offset + streams[i].size);
        pack.members.push_back(i);
    }
    PackPlan plan;
    plan.kept.resize(streams.size());
    for (const auto& [name, pack] : packs) {
        const std::optional<std::int64_t> size = packSize(name);
        if (!size) continue;  // gone: its streams are packed anew
        // Tested before the live share, so that a truncated pack is reported as damaged and not
        // quietly retired or kept.
        if (pack.end > *size) {
            plan.warnings.push_back(objects::ObjectPath(name, objects::kPackSuffix) + " holds " + std::to_string(*size) +
                                    " bytes, the last list has streams in it up to byte " + std::to_string(pack.end) +
                                    ": damaged, its streams are packed anew");
            continue;
        }
        // The share is compared by cross-multiplying, without rounding. In a pack of 1000 bytes,
        // 750 live ones give 3000 < 3000 and it stays; 749 give 2996 < 3000 and it is retired.
        if (pack.live * kLiveShareToKeepDenominator < *size * kLiveShareToKeepNumerator) {
            plan.retired.push_back(name);
            continue;
        }
        for (std::size_t i : pack.members) plan.kept[i] = streams[i].before;
    }
    return plan;
}

// Copies the inputs into one open pack at a time, hashing as it writes, because the name is known
// only after the last byte. An exception on the way leaves the temporary file behind; the next run
// that writes packs truncates it when opening it.
WrittenPacks WritePacks(const fs::path& out, const std::vector<PackInput>& inputs, std::int64_t packBytes,
                        std::vector<std::string>& warnings, DurableWrites& durable) {
    WrittenPacks written;
    written.places.resize(inputs.size());
    // With nothing to pack, not even the folder is created.
    if (inputs.empty()) return written;
    const fs::path temporary = out / fromUtf8(objects::kFolder) / fromUtf8(kPackInProgress);
    std::error_code error;
    durable.CreateFolders(temporary.parent_path(), error);
    if (error) fail("Cannot create " + inQuotes(toUtf8(temporary.parent_path())) + ": " + error.message());
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);

    FilePtr pack;
    std::optional<Digest> digest;
    std::int64_t size = 0;
    std::vector<std::size_t> members;
    // Ends the open pack: closes the file, derives its name from the digest, moves it into place
    // and fills in that name for its members. Close must leave `pack` empty, since that is how the
    // loop knows to start another pack and how the last check knows that none is open.
    const auto close = [&] {
        durable.Close(pack, temporary);
        const objects::Name name = nameOf(*digest);
        digest.reset();
        const fs::path target = objectFile(out, name, objects::kPackSuffix);
        durable.CreateFolders(target.parent_path(), error);
        const std::optional<FileIdentity> there = identityOf(target);
        if (there && there->size == size) {
            // The same streams packed before: the name already holds these bytes.
            fs::remove(temporary, error);
        } else {
            if (there)
                warnings.push_back(objects::ObjectPath(name, objects::kPackSuffix) + " had " + std::to_string(there->size) +
                                   " bytes, not " + std::to_string(size) + ": damaged, written again");
            durable.Replace(temporary, target);
        }
        // The offsets were set as each stream was copied; the pack's name could not be known until
        // now.
        for (std::size_t i : members) written.places[i].pack = name;
        members.clear();
        // Counted even when the pack was already there and the temporary was dropped: the bytes
        // were written out all the same.
        written.bytes += size;
        ++written.packs;
    };

    // With `packBytes` 100 and streams of 60, 50 and 30 bytes, the first two get offsets 0 and 60
    // and the pack closes at 110; the third starts a new pack at offset 0, which the close after
    // the loop ends. A pack may thus exceed the limit by part of its last stream, but a stream is
    // never split.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!pack) {
            pack = openFile(temporary, "wb");
            if (!pack) fail("Cannot create " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
            digest.emplace(EVP_sha256());
            size = 0;
        }
        const FilePtr in = openFile(inputs[i].file, "rb");
        if (!in) fail("Cannot read " + inQuotes(toUtf8(inputs[i].file)) + ": " + systemReason());
        std::int64_t copied = 0;
        std::size_t n = 0;
        while ((n = std::fread(buffer.get(), 1, kBuffer, in.get())) > 0) {
            if (std::fwrite(buffer.get(), 1, n, pack.get()) != n) fail("Cannot write " + inQuotes(toUtf8(temporary)) + ": " + systemReason());
            digest->Add(buffer.get(), n);
            copied += static_cast<std::int64_t>(n);
        }
        // fread returns 0 at the end of the file and on an error alike, so the two are told apart
        // here.
        if (std::ferror(in.get())) fail("Cannot read " + inQuotes(toUtf8(inputs[i].file)) + ": " + systemReason());
        // The list gives this size for the range; a stream that changed under us must not be packed.
        if (copied != inputs[i].size)
            fail("The stream of " + inQuotes(inputs[i].listed) + " has " + std::to_string(copied) + " bytes, not the " +
                 std::to_string(inputs[i].size) + " just listed: was the folder changed while publishing?");
        // Taken before `size` grows: the stream starts where the earlier ones ended.
        written.places[i].offset = size;
        members.push_back(i);
        size += copied;
        if (size >= packBytes) close();
    }
    if (pack) close();
    return written;
}

// Tries the cheapest way first: leave a good object alone, link straight to the free name, and
// otherwise build a temporary beside it and move that over. A link shares its bytes with `file`,
// so `file` must later be replaced by a new file and not rewritten in place; compressFile does
// this by moving its temporary over the target.
std::int64_t PlaceObject(const fs::path& out, const objects::Name& name, std::string_view suffix, const fs::path& file,
                         std::int64_t size, std::vector<std::string>& warnings, DurableWrites& durable) {
    const fs::path target = objectFile(out, name, suffix);
    std::error_code error;
    const std::optional<FileIdentity> there = identityOf(target);
    if (there && there->size == size) return 0;  // a name never gets other bytes: it holds these
    // identityOf gives nothing both for a missing name and for a folder or link. This separates
    // them, so that such a thing is reported and not replaced.
    if (!there && fs::exists(fs::symlink_status(target, error)))
        fail("Cannot write the object " + inQuotes(toUtf8(target)) + ": something that is not a file has its name");
    durable.CreateFolders(target.parent_path(), error);
    if (error) fail("Cannot create " + inQuotes(toUtf8(target.parent_path())) + ": " + error.message());
    if (!there) {
        // Creating a link fails if the name exists, so this way serves only a free name. A refusal
        // is not an error yet: the code below falls back to a copy.
        fs::create_hard_link(file, target, error);
        if (!error) {
            durable.Linked(target);
            return 0;
        }
    } else {
        warnings.push_back(objects::ObjectPath(name, suffix) + " had " + std::to_string(there->size) + " bytes, not " +
                           std::to_string(size) + ": damaged, written again");
    }
    // The ending keeps a leftover temporary from passing as an object in isObjectName.
    const fs::path temporary = fs::path(target) += ".tmp";
    // A leftover from a broken run would make the link below fail.
    fs::remove(temporary, error);
    std::int64_t written = 0;
    fs::create_hard_link(file, temporary, error);
    if (error) {
        fs::copy_file(file, temporary, fs::copy_options::overwrite_existing, error);
        if (error) fail("Cannot write " + inQuotes(toUtf8(temporary)) + ": " + error.message());
        durable.Copied(temporary);
        // Only a copy takes new space; a link counts as 0 bytes written.
        written = size;
    }
    durable.Replace(temporary, target);
    return written;
}

// Publishing passes this to PlanPacks as `packSize`. A folder or link under the name counts as
// missing, so the pack's streams are packed anew.
std::optional<std::int64_t> ObjectSize(const fs::path& out, const objects::Name& name, std::string_view suffix) {
    const std::optional<FileIdentity> identity = identityOf(objectFile(out, name, suffix));
    if (!identity) return std::nullopt;
    return identity->size;
}

objects::Name NameOfFile(const fs::path& file, std::string_view listed) {
    const FilePtr in = openFile(file, "rb");
    if (!in) fail("Cannot read the stream of " + inQuotes(listed) + ": " + systemReason());
    Digest digest(EVP_sha256());
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);
    std::size_t n = 0;
    while ((n = std::fread(buffer.get(), 1, kBuffer, in.get())) > 0) digest.Add(buffer.get(), n);
    // Without this check a read that broke off would yield a valid-looking name for part of the
    // bytes.
    if (std::ferror(in.get())) fail("Cannot read the stream of " + inQuotes(listed) + ": " + systemReason());
    return nameOf(digest);
}

// Nothing and an empty set mean different things to RemoveUnnamed: nothing stops the removal,
// while an empty set says that the list needs no objects.
std::optional<std::set<std::string>> NamedObjects(std::string_view list) {
    pugi::xml_document document;
    if (!document.load_buffer(list.data(), list.size())) return std::nullopt;
    std::set<std::string> named;
    // A value that does not parse as a name is passed over, so one loop serves entries with an
    // object, an index or a pack. Many entries naming the same pack leave one path in the set.
    const auto add = [&](pugi::xml_node node, const char* attribute, std::string_view suffix) {
        if (const std::optional<objects::Name> name = objects::ParseName(node.attribute(attribute).value()))
            named.insert(objects::ObjectPath(*name, suffix));
    };
    for (pugi::xml_node node : document.document_element().children()) {
        if (node.type() != pugi::node_element) continue;
        add(node, "object", objects::kStreamSuffix);
        add(node, "index-sha256", objects::kIndexSuffix);
        add(node, "pack", objects::kPackSuffix);
    }
    return named;
}

// Works in a fixed order: gather the earlier lists, pick the newest ones to keep, join the names
// they and the new list use, remove the other objects, and last the older list copies. Whenever
// the names in use are uncertain, objects are kept.
Removed RemoveUnnamed(const fs::path& out, const KeptList& current, const std::optional<KeptList>& previous, int keep,
                      std::vector<std::string>& warnings) {
    Removed removed;
    std::error_code error;
    const fs::path lists = out / "lists";

    // The earlier lists, newest first: copies in lists/, and the list served before this one.
    struct Earlier {
        std::uint64_t serial = 0;
        fs::path copy;     // empty for `previous` without a copy
        std::string text;  // `previous`'s when it has no copy
    };
    std::vector<Earlier> earlier;
    if (isRealFolder(lists)) {
        for (const fs::directory_entry& item : fs::directory_iterator(lists, error)) {
            const std::string file = toUtf8(item.path().filename());
            if (!file.ends_with(".xml") || !isRegularFile(item.path())) continue;
            // "12.xml" gives serial 12; a file whose stem is not a number is no list copy and is
            // left alone. The new list's own copy is skipped, as its text is already at hand in
            // `current`.
            const std::optional<std::uint64_t> serial = parseDecimalCount(std::string_view(file).substr(0, file.size() - 4));
            if (serial && *serial != current.serial) earlier.push_back({*serial, item.path(), {}});
        }
    }
    // Added only when lists/ has no copy of that serial; twice in `earlier`, it would use up two
    // places of the window.
    if (previous && previous->serial != current.serial &&
        std::none_of(earlier.begin(), earlier.end(), [&](const Earlier& e) { return e.serial == previous->serial; }))
        earlier.push_back({previous->serial, {}, previous->text});
    std::sort(earlier.begin(), earlier.end(), [](const Earlier& a, const Earlier& b) { return a.serial > b.serial; });
    // The new list counts as one of `keep`: with 3, two earlier lists are kept. Even a `keep` of 1
    // or less spares one earlier list, and fewer lists than that shorten the window.
    const std::size_t window = std::min(earlier.size(), static_cast<std::size_t>(std::max(keep - 1, 1)));

    std::optional<std::set<std::string>> named = NamedObjects(current.text);
    // Going on without the new list's names would delete objects it needs.
    if (!named) fail("The new list cannot be read back");
    for (std::size_t i = 0; i < window && named; ++i) {
        // A copy that cannot be read comes back empty and fails to parse, so it ends the removal
        // below instead of counting as a list that names nothing.
        const std::optional<std::set<std::string>> more = NamedObjects(earlier[i].copy.empty() ? earlier[i].text : readWholeFile(earlier[i].copy));
        if (!more) {
            warnings.push_back("lists/" + std::to_string(earlier[i].serial) +
                               ".xml cannot be read: nothing was removed from objects/ (what it names is not known)");
            named.reset();
            break;
        }
        named->insert(more->begin(), more->end());
    }

    const fs::path folder = out / fromUtf8(objects::kFolder);
    if (named && fs::is_symlink(fs::symlink_status(folder, error))) {
        warnings.push_back("objects/ is a link: nothing was removed from it");
    } else if (named && isRealFolder(folder)) {
        // Paths are collected first and removed afterwards, because what a directory iterator
        // shows of a folder changed during the walk is unspecified.
        std::vector<fs::path> subfolders;
        for (const fs::directory_entry& item : fs::directory_iterator(folder, error)) {
            const std::string name = toUtf8(item.path().filename());
            // The 62 zeros fill two digits up to a whole name, so that ParseName checks them: "ab"
            // passes and "zz" does not.
            if (name.size() == 2 && objects::ParseName(name + std::string(62, '0')) && isRealFolder(item.path()))
                subfolders.push_back(item.path());
        }
        for (const fs::path& subfolder : subfolders) {
            const std::string prefix = toUtf8(subfolder.filename());
            std::vector<fs::path> unnamed;
            for (const fs::directory_entry& item : fs::directory_iterator(subfolder, error)) {
                const std::string file = toUtf8(item.path().filename());
                if (isObjectName(file, prefix) && isRegularFile(item.path()) &&
                    !named->count(std::string(objects::kFolder) + prefix + "/" + file))
                    unnamed.push_back(item.path());
            }
            for (const fs::path& file : unnamed) {
                // Links and size are read before the removal, when the file can still be asked.
                // Only a last name frees bytes: an object still linked to its path-named stream
                // counts as removed but adds nothing to `bytes`.
                const std::uintmax_t links = fs::hard_link_count(file, error);
                const std::optional<FileIdentity> identity = identityOf(file);
                if (!identity || !fs::remove(file, error)) continue;
                ++removed.objects;
                if (links == 1) removed.bytes += identity->size;
            }
            if (fs::is_empty(subfolder, error) && !error) fs::remove(subfolder, error);
        }
    }

    // Copies past the window go even when the objects were left alone. An entry taken from
    // `previous` has no file to remove.
    for (std::size_t i = window; i < earlier.size(); ++i)
        if (!earlier[i].copy.empty() && fs::remove(earlier[i].copy, error)) ++removed.lists;
    return removed;
}

Storage Measure(const fs::path& out, const std::vector<fs::path>& pathNamed) {
    // Keyed by file identity, so a second hard link overwrites the same entry instead of adding
    // its bytes again.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> all, outside, inObjects, listed;
    std::error_code error;
    for (auto walk = fs::recursive_directory_iterator(out, fs::directory_options::skip_permission_denied, error);
         walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        // An error ends the walk, and the totals then cover what was seen so far.
        if (error) break;
        const std::optional<FileIdentity> identity = identityOf(walk->path());
        if (!identity) continue;
        all[identity->key()] = identity->size;
        // The first component under `out` sorts the file: "objects/ab/x" gives "objects". Files in
        // lists/ count towards the folder but in neither of the other two maps.
        const std::string top = toUtf8(*walk->path().lexically_relative(out).begin());
        if (top + "/" == objects::kFolder) inObjects[identity->key()] = identity->size;
        else if (top != "lists") outside[identity->key()] = identity->size;
    }
    for (const fs::path& file : pathNamed)
        if (const std::optional<FileIdentity> identity = identityOf(file)) listed[identity->key()] = identity->size;
    const auto sum = [](const auto& files) {
        std::int64_t bytes = 0;
        for (const auto& [key, size] : files) bytes += size;
        return bytes;
    };
    Storage storage;
    storage.pathNamed = sum(listed);
    storage.objects = sum(inObjects);
    // An object with the identity of a listed file is a hard link to it and takes no space of its
    // own. A copy has another identity, so it stays in the part that StorageLines reports as
    // beyond the links.
    for (const auto& [key, size] : inObjects)
        if (listed.count(key)) storage.objectsLinked += size;
    storage.folder = sum(all);
    storage.withoutObjects = sum(outside);
    return storage;
}

// With 5 MB of path-named streams, their objects all hard links, and 2 MB of packs, the folder
// holds 7 MB and the ratio is 1.4. With nothing outside objects/ and lists/ the answer is 1.0,
// which also avoids dividing by zero.
double StorageRatio(const Storage& storage) {
    return storage.withoutObjects > 0 ? static_cast<double>(storage.folder) / static_cast<double>(storage.withoutObjects) : 1.0;
}

} // namespace publish::store
