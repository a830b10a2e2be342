#pragma once
// The interface texts of both languages, as the string table holds them: the first language at
// identifiers 0 to 17, the second at 100 to 117. Programs without a string table (the headless
// runner, tests) read them from here. Both are made from InterfaceTexts.def.
#include "Classes.h"

namespace interface_texts {

constexpr int kCount = 18;

#define INTERFACE_TEXT(index, first, second) u##first,
inline constexpr const char16_t* kEnglish[kCount] = {
#include "InterfaceTexts.def"
};
#undef INTERFACE_TEXT

#define INTERFACE_TEXT(index, first, second) u##second,
inline constexpr const char16_t* kArabic[kCount] = {
#include "InterfaceTexts.def"
};
#undef INTERFACE_TEXT

// Fills `texts` with one language: 0 for the first, 100 for the second.
inline void Load(TStringList& texts, int languageBase) {
    texts.Clear();
    for (const char16_t* text : languageBase == 100 ? kArabic : kEnglish) texts.Add(text);
}

} // namespace interface_texts
