#pragma once
// Whether listed files exist, answered from a listing of their folder once a folder comes with a
// run of entries: a list of 50,000 current files is checked at every start, and reading its
// folders costs a fraction of one system call per file.
#include "FolderFiles.h"
#include "String.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

class ExistingFiles {
public:
    // Whether `path` (relative to the current folder, "\" or "/" separated) names a file, as
    // FileExists: a name found in its folder's listing is one; anything else is asked of the
    // system.
    bool Exists(const String& path);

private:
    struct FolderHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view folder) const { return std::hash<std::u16string_view>()(folder); }
    };
    std::unordered_map<std::u16string, FolderFiles, FolderHash, std::equal_to<>> folders_;
    std::u16string runFolder_;
    int runLength_ = 0;
    std::size_t namesHeld_ = 0;
};
