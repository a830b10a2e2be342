#pragma once
// Read-only resources of the running program. On Windows they are the RCDATA resources of the
// executable's own module; the headless backend has no module resources, so the program (or a
// test) registers byte blobs under the same names before they are looked up.
#include "String.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sys {

// The name of a resource: an integer identifier (1 to 65535) or a text name, or null for none.
// Text names compare without regard to ASCII case, as Windows compares them.
class ResourceName {
public:
    ResourceName() = default;
    ResourceName(std::nullptr_t) {}
    ResourceName(std::uint16_t id) : id_(id) {}
    ResourceName(const char16_t* name);

    bool IsNull() const { return id_ == 0 && name_.IsEmpty(); }
    bool IsId() const { return id_ != 0; }
    std::uint16_t Id() const { return id_; }
    // The text name in upper case; empty for an identifier.
    const String& Name() const { return name_; }

#ifdef _WIN32
    // The Win32 form: the identifier in the low 16 bits of the pointer, or the name's text.
    // Valid while this object lives.
    const wchar_t* Win32() const;
#endif

    friend bool operator==(const ResourceName&, const ResourceName&) = default;
    friend auto operator<=>(const ResourceName&, const ResourceName&) = default;

private:
    std::uint16_t id_ = 0;
    String name_;
};

// The bytes of the RCDATA resource `name`, or nothing when it is missing or cannot be loaded
// (a null name finds nothing). On Windows the bytes stay valid for the life of the process; on the
// headless backend, until the resource is registered again or removed.
std::optional<std::span<const std::uint8_t>> FindRcData(const ResourceName& name);

// Makes `bytes` the RCDATA resource `name`, replacing an earlier one. The headless backend has no
// other resources; on Windows a registered resource stands in for the module's own of that name
// (tests run the launcher's windows with settings made at run time).
void RegisterRcData(const ResourceName& name, std::vector<std::uint8_t> bytes);
// Removes the registered resource `name`, if there is one.
void UnregisterRcData(const ResourceName& name);

} // namespace sys
