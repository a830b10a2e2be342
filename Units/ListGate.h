#pragma once
// Where the entries of an update list enter the run. Every listed path and size is judged here,
// once, before any route looks at a file or asks the server for anything that depends on what the
// player holds; no later stage sees an entry that failed.
#include "file_utils.h"

#include <cstdint>
#include <vector>

// The largest size or length a list may give: far above any game file, and small enough that the
// sizes of every entry a list can hold add up without overflow.
constexpr std::int64_t largestListedSize = std::int64_t{1} << 40;

struct ListGate {
    // Why the whole list is refused (an entry names one of the launcher's own files, or gives a
    // size no disk can hold); empty when it is not.
    String refusal;
    // The entries whose path would leave the game folder or is another spelling of a path in it,
    // the self entry first. They are taken out of the list: each fails as a file the player may not write.
    std::vector<File> outside;
    bool selfOutside = false;  // the first of them is the self entry
};

// Judges every entry of `fileSet` and `selfEntry` (an empty self path is no entry): the entries
// whose path leaves the folder move from the set, or the self entry, into `outside`.
ListGate passListGate(FileSet& fileSet, File& selfEntry, const String& gameExe);
