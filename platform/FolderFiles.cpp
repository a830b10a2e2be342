#include "FolderFiles.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "System.h"

#include <dirent.h>
#endif

bool FolderFiles::Read(const String& folder, std::size_t most) {
    names_.clear();
    std::size_t seen = 0;
#ifdef _WIN32
    const String pattern = folder.IsEmpty() ? String(u"*") : folder + u"\\*";
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileExW(pattern.w_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool more = true;
    for (; more && seen < most; more = FindNextFileW(find, &found) != FALSE) {
        ++seen;
        // What GetFileAttributes would report of the name: anything but a folder is a file.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names_.emplace(reinterpret_cast<const char16_t*>(found.cFileName));
    }
    FindClose(find);
    return !more;
#else
    DIR* dir = opendir(folder.IsEmpty() ? "." : sys::NativePath(folder).c_str());
    if (!dir) return false;
    bool whole = true;
    while (const dirent* entry = readdir(dir)) {
        if (++seen > most) {
            whole = false;
            break;
        }
        // Only a regular file for certain: a link or an unknown type is left to stat.
        if (entry->d_type == DT_REG) names_.emplace(entry->d_name);
    }
    closedir(dir);
    return whole;
#endif
}

bool FolderFiles::Has(std::u16string_view name) const {
#ifdef _WIN32
    return names_.count(std::u16string(name)) != 0;
#else
    return names_.count(String::ToUtf8(name)) != 0;
#endif
}

std::vector<String> FolderFiles::Names() const {
    std::vector<String> names;
    names.reserve(names_.size());
#ifdef _WIN32
    for (const std::u16string& name : names_) names.emplace_back(name);
#else
    for (const std::string& name : names_) names.push_back(String::FromUtf8(name));
#endif
    return names;
}
