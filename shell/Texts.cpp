/*
 * Reads interface texts from the executable's string table and installs the embedded fonts that
 * they name. The table has no stored counts: an empty entry ends a language, and an empty entry 0
 * ends the list of languages. A font that cannot be installed ends the process.
 */
#include "Texts.h"

#include "Forms.h"
#include "System.h"

#include <windows.h>

String LoadStringEntry(int id) {
    // With no buffer the call hands out the entry in place, with its length.
    const wchar_t* text = nullptr;
    // The buffer size of 0 selects this mode. The text returned is not null-terminated, so the
    // String must be built from the length.
    const int length = ::LoadStringW(::GetModuleHandleW(nullptr), static_cast<UINT>(id),
                                     reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || !text) return String();
    return String(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length));
}

void LoadLanguage(TStringList& texts, int base) {
    texts.Clear();
    // With base 100, entries 100, 101 and so on land at indexes 0, 1 and so on; a gap in the table
    // would cut off everything after it.
    for (int id = base;; ++id) {
        const String entry = LoadStringEntry(id);
        if (entry.IsEmpty()) break;
        texts.Add(entry);
    }
}

String FontResourceName(const String& entry0) {
    // For "F1|Some Face" the bar is at index 2, so this returns "F1" and FaceName returns "Some
    // Face".
    const std::size_t bar = entry0.IndexOf(u"|");
    return bar == String::npos ? String() : entry0.SubString(0, bar);
}

String FaceName(const String& entry0) {
    const std::size_t bar = entry0.IndexOf(u"|");
    return bar == String::npos ? entry0 : entry0.SubString(bar + 1);
}

namespace {

[[noreturn]] void fontFailure(const char16_t* call) {
    sys::MsgBox(u"Failure", call, sys::IconError);
    Application->Terminate();
    sys::ExitProcess(1);
}

} // namespace

void LoadFontResource(const String& name) {
    // An empty name finds nothing, as Windows would find no resource of that name.
    HRSRC info = name.IsEmpty() ? nullptr : ::FindResourceW(nullptr, name.w_str(), RT_RCDATA);
    if (!info) fontFailure(u"FindResource");
    HGLOBAL handle = ::LoadResource(nullptr, info);
    if (!handle) fontFailure(u"LoadResource");
    void* data = ::LockResource(handle);
    DWORD installed = 0;
    if (!data || !::AddFontMemResourceEx(data, ::SizeofResource(nullptr, info), nullptr, &installed))
        fontFailure(u"AddFontMemResourceEx");
}

void LoadFonts() {
    // Languages must start at consecutive hundreds, as a missing one hides those after it. An
    // entry 0 without a bar yields an empty resource name, which LoadFontResource treats as a
    // failure.
    for (int id = 0;; id += 100) {
        const String entry = LoadStringEntry(id);
        if (entry.IsEmpty()) break;
        LoadFontResource(FontResourceName(entry));
    }
}
