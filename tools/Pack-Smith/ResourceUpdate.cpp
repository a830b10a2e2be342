/*
 * Writes and reads one RCDATA resource of an executable on disk. Writing first lists the languages
 * that hold the name, then deletes those copies and adds the neutral one in a single update, which
 * is committed whole or discarded. Reading maps the file as data and returns a copy of the bytes.
 */
#include "ResourceUpdate.h"

#include "Exception.h"

#include <windows.h>

namespace packsmith {

namespace {

// Takes its reason from GetLastError, so call it before another system call can replace the code.
[[noreturn]] void fail(const String& what, const String& exe) {
    throw Exception(what + u" \"" + exe + u"\" (system error " + IntToStr(static_cast<std::int64_t>(::GetLastError())) + u")");
}

// The executable mapped as data: its resources can be read, none of its code runs.
class DataModule {
public:
    explicit DataModule(const String& exe)
        : module_(::LoadLibraryExW(exe.w_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
        // When the constructor throws, the destructor does not run, so FreeLibrary gets no null
        // handle.
        if (!module_) fail(u"Cannot open the executable", exe);
    }
    ~DataModule() { ::FreeLibrary(module_); }
    // A copy would free the same module twice.
    DataModule(const DataModule&) = delete;
    DataModule& operator=(const DataModule&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

// The last parameter is the vector whose address languagesOf passes; TRUE keeps the enumeration
// going.
BOOL CALLBACK collectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
    reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
    return TRUE;
}

std::vector<WORD> languagesOf(const DataModule& module, const sys::ResourceName& name) {
    std::vector<WORD> languages;
    ::EnumResourceLanguagesW(module.get(), RT_RCDATA, name.Win32(), collectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

constexpr WORD Neutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);

} // namespace

void WriteRcData(const String& exe, const sys::ResourceName& name, std::span<const std::uint8_t> bytes) {
    std::vector<WORD> existing;
    {
        // The inner scope unmaps the executable before the update starts, as Windows does not let
        // a mapped file be rewritten.
        const DataModule module(exe);
        existing = languagesOf(module, name);
    }
    // FALSE keeps the executable's other resources.
    HANDLE update = ::BeginUpdateResourceW(exe.w_str(), FALSE);
    if (!update) fail(u"Cannot update the resources of", exe);
    bool ok = true;
    // Another language's copy could win the launcher's lookup over ours.
    for (const WORD language : existing)
        ok = ok && ::UpdateResourceW(update, RT_RCDATA, name.Win32(), language, nullptr, 0);
    // A neutral copy deleted by the loop is added again here, within the same update.
    ok = ok && ::UpdateResourceW(update, RT_RCDATA, name.Win32(), Neutral, const_cast<std::uint8_t*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size()));
    if (!ok) {
        // Discarding the update may change the last error, so the code of the failed step is kept
        // and put back for fail.
        const DWORD code = ::GetLastError();
        ::EndUpdateResourceW(update, TRUE);
        ::SetLastError(code);
        fail(u"Cannot write the resource into", exe);
    }
    // The file itself changes only here; until then the changes are just queued.
    if (!::EndUpdateResourceW(update, FALSE)) fail(u"Cannot write the resources of", exe);
}

std::optional<std::vector<std::uint8_t>> ReadRcData(const String& exe, const sys::ResourceName& name) {
    const DataModule module(exe);
    HRSRC info = ::FindResourceExW(module.get(), RT_RCDATA, name.Win32(), Neutral);
    // This call takes the name before the type, the other way round from FindResourceExW.
    if (!info) info = ::FindResourceW(module.get(), name.Win32(), RT_RCDATA);
    if (!info) return std::nullopt;
    HGLOBAL handle = ::LoadResource(module.get(), info);
    const auto* data = handle ? static_cast<const std::uint8_t*>(::LockResource(handle)) : nullptr;
    const DWORD size = ::SizeofResource(module.get(), info);
    // A resource of size zero is valid and gives an empty vector, unlike nullopt for an absent
    // one.
    if (!data && size != 0) fail(u"Cannot load a resource of", exe);
    // The bytes are copied because data points into the mapping, which ends when module is
    // destroyed on return.
    return std::vector<std::uint8_t>(data, data + size);
}

} // namespace packsmith
