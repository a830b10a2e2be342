#include "ListGate.h"

#include <utility>

namespace {

bool sizeOutOfBounds(const File& entry) {
    const auto outside = [](std::int64_t value) { return value > largestListedSize || value < -largestListedSize; };
    return outside(entry.size) || (entry.length && outside(*entry.length)) || (entry.index && outside(entry.index->size));
}

} // namespace

ListGate passListGate(FileSet& fileSet, File& selfEntry, const String& gameExe) {
    ListGate gate;
    const auto judge = [&](const File& entry) {
        // A launcher's own name refuses the list whatever else is wrong with the entry.
        if (gate.refusal.IsEmpty() && isLauncherOwnFile(entry.path, gameExe))
            gate.refusal = u"The update list names a file that the launcher keeps for itself: " + entry.path;
    };
    const bool hasSelf = !selfEntry.path.IsEmpty();
    if (hasSelf) judge(selfEntry);
    for (const File& entry : fileSet) judge(entry);
    if (!gate.refusal.IsEmpty()) return gate;

    const auto tooLarge = [&](const File& entry) {
        if (!sizeOutOfBounds(entry)) return false;
        gate.refusal = u"The update list gives a size that no disk can hold: " + entry.path;
        return true;
    };
    if (hasSelf && tooLarge(selfEntry)) return gate;
    for (const File& entry : fileSet)
        if (tooLarge(entry)) return gate;

    if (hasSelf && !isSafeRelativePath(selfEntry.path)) {
        gate.outside.push_back(std::exchange(selfEntry, File()));
        gate.selfOutside = true;
    }
    for (auto entry = fileSet.begin(); entry != fileSet.end();) {
        // An entry without a path names no file: the routes pass it over as before.
        if (entry->path.IsEmpty() || isSafeRelativePath(entry->path)) {
            ++entry;
            continue;
        }
        gate.outside.push_back(*entry);
        entry = fileSet.erase(entry);
    }
    return gate;
}
