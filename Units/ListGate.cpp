#include "ListGate.h"

#include <utility>
#include <vector>

namespace {

bool sizeOutOfBounds(const File& entry) {
    const auto outside = [](std::int64_t value) { return value > largestListedSize || value < -largestListedSize; };
    return outside(entry.size) || (entry.length && outside(*entry.length)) || (entry.index && outside(entry.index->size));
}

} // namespace

ListGate passListGate(FileSet& fileSet, File& selfEntry, const String& gameExe) {
    ListGate gate;
    // One look at every entry: a launcher's own name refuses the list whatever else is wrong with
    // any entry, then a size no disk can hold; only then do entries leave it.
    String ownName, tooLarge;
    std::vector<bool> leaves(fileSet.size());
    bool anyLeaves = false;
    const auto judge = [&](const File& entry) {
        if (ownName.IsEmpty() && isLauncherOwnFile(entry.path, gameExe)) ownName = entry.path;
        if (tooLarge.IsEmpty() && sizeOutOfBounds(entry)) tooLarge = entry.path;
    };
    const bool hasSelf = !selfEntry.path.IsEmpty();
    if (hasSelf) judge(selfEntry);
    for (std::size_t i = 0; i < fileSet.size(); ++i) {
        const File& entry = fileSet[i];
        judge(entry);
        // An entry without a path names no file: the routes pass it over as before.
        if (!entry.path.IsEmpty() && !isSafeRelativePath(entry.path)) {
            leaves[i] = true;
            anyLeaves = true;
        }
    }
    if (!ownName.IsEmpty()) {
        gate.refusal = u"The update list names a file that the launcher keeps for itself: " + ownName;
        return gate;
    }
    if (!tooLarge.IsEmpty()) {
        gate.refusal = u"The update list gives a size that no disk can hold: " + tooLarge;
        return gate;
    }

    if (hasSelf && !isSafeRelativePath(selfEntry.path)) {
        gate.outside.push_back(std::exchange(selfEntry, File()));
        gate.selfOutside = true;
    }
    if (!anyLeaves) return gate;
    // The entries that stay close up in order, in one pass however many leave.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fileSet.size(); ++i) {
        if (leaves[i]) {
            gate.outside.push_back(std::move(fileSet[i]));
            continue;
        }
        if (kept != i) fileSet[kept] = std::move(fileSet[i]);
        ++kept;
    }
    fileSet.erase(fileSet.begin() + static_cast<std::ptrdiff_t>(kept), fileSet.end());
    return gate;
}
