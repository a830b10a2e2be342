#include "ExistingFiles.h"

#include "Classes.h"

#include <algorithm>

namespace {

// Entries of one folder in a row before it is read: a folder of a few listed files is cheaper to
// ask about file by file.
constexpr int kRunBeforeReading = 4;
// The most names read of one folder, and held over all (some 15 MB for each checker at most): a
// folder of more (screenshots, logs) whose list names a few of them is not read in full for those.
constexpr std::size_t kMostNamesOfFolder = 65536;
constexpr std::size_t kMostNamesHeld = 1 << 18;

} // namespace

bool ExistingFiles::Exists(const String& path) {
    const std::u16string_view units = path.view();
    const std::size_t slash = units.find_last_of(u"\\/");
    const std::u16string_view folder = slash == std::u16string_view::npos ? std::u16string_view() : units.substr(0, slash);
    const std::u16string_view name = units.substr(slash == std::u16string_view::npos ? 0 : slash + 1);

    if (folder == runFolder_) {
        ++runLength_;
    } else {
        runFolder_.assign(folder);
        runLength_ = 1;
    }
    auto listed = folders_.find(folder);
    if (listed == folders_.end() && runLength_ >= kRunBeforeReading && namesHeld_ < kMostNamesHeld) {
        listed = folders_.emplace(std::u16string(folder), FolderFiles()).first;
        // Read once, whatever came of it: a folder that could not be read in full still answers
        // for the names it gave.
        listed->second.Read(String(folder), std::min(kMostNamesOfFolder, kMostNamesHeld - namesHeld_));
        namesHeld_ += listed->second.Count();
    }
    if (listed != folders_.end() && listed->second.Has(name)) return true;
    return FileExists(path);
}
