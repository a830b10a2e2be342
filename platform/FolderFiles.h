#pragma once
// The files of one folder, read at once: looking up many names of a folder in one listing costs a
// fraction of asking the system for each (a stat per name; on Windows a path lookup per name).
#include "String.h"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

class FolderFiles {
public:
    // Reads the names in `folder` (relative to the current folder, "\" separated; empty for the
    // current folder itself), at most `most` of them. False when the folder cannot be read or
    // holds more: what was read is kept, and still answers for itself.
    bool Read(const String& folder, std::size_t most);
    // Whether a file of exactly this name was read: a file for certain, as FileExists would find
    // it. A name not found may still be a file (spelled otherwise, a link, read after the
    // listing): ask FileExists.
    bool Has(std::u16string_view name) const;
    std::size_t Count() const { return names_.size(); }
    // The names read, in no order.
    std::vector<String> Names() const;

private:
    // As the system spells them: UTF-8 bytes on POSIX, UTF-16 on Windows. A name is never
    // converted back, so that a listing answers only for a name the system would open.
#ifdef _WIN32
    std::unordered_set<std::u16string> names_;
#else
    std::unordered_set<std::string> names_;
#endif
};
