/*
 * Finds read-only byte blobs by name, first in a registry filled at run time and then, on Windows,
 * among the executable's own RCDATA resources. Names are folded to upper case when built, so that
 * map lookups ignore ASCII case. A mutex guards the registry, but the spans handed out point into
 * the stored blobs and are read without it.
 */
#include "Resources.h"

#include <map>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace sys {

ResourceName::ResourceName(const char16_t* name) {
    if (!name) return;
    std::u16string upper(name);
    for (char16_t& unit : upper)
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    name_ = String(std::move(upper));
}

namespace {
std::mutex registryMutex;
// Blobs are held apart from the map so that replacing one never moves another.
std::map<ResourceName, std::unique_ptr<std::vector<std::uint8_t>>> registry;

std::optional<std::span<const std::uint8_t>> findRegistered(const ResourceName& name) {
    std::lock_guard lock(registryMutex);
    const auto found = registry.find(name);
    // A missing name differs from an empty blob, which is returned as a span of length zero.
    if (found == registry.end()) return std::nullopt;
    return std::span<const std::uint8_t>(*found->second);
}
} // namespace

void RegisterRcData(const ResourceName& name, std::vector<std::uint8_t> bytes) {
    // A null name is dropped here, since FindRcData() refuses to look one up.
    if (name.IsNull()) return;
    std::lock_guard lock(registryMutex);
    // Replacing a blob frees the old one, so spans found earlier under this name must no longer be
    // used.
    registry[name] = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
}

void UnregisterRcData(const ResourceName& name) {
    std::lock_guard lock(registryMutex);
    registry.erase(name);
}

#ifdef _WIN32

const wchar_t* ResourceName::Win32() const {
    // An identifier travels as a pointer value and must not be read as text.
    if (IsId()) return MAKEINTRESOURCEW(id_);
    return IsNull() ? nullptr : name_.w_str();
}

std::optional<std::span<const std::uint8_t>> FindRcData(const ResourceName& name) {
    if (name.IsNull()) return std::nullopt;
    // The registry comes first, which lets a registered blob hide the module's resource of the
    // same name.
    if (auto registered = findRegistered(name)) return registered;
    HRSRC info = ::FindResourceW(nullptr, name.Win32(), RT_RCDATA);
    if (!info) return std::nullopt;
    HGLOBAL handle = ::LoadResource(nullptr, info);
    if (!handle) return std::nullopt;
    const void* bytes = ::LockResource(handle);
    const DWORD size = ::SizeofResource(nullptr, info);
    if (!bytes && size != 0) return std::nullopt;
    // Resources of the own module stay mapped while it is loaded: nothing to release.
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
}

#else

std::optional<std::span<const std::uint8_t>> FindRcData(const ResourceName& name) {
    if (name.IsNull()) return std::nullopt;
    return findRegistered(name);
}

#endif

} // namespace sys
