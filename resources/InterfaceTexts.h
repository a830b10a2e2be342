#pragma once
// The interface texts of both languages, as the string table holds them: the first language at
// identifiers 0 to 17, the second at 100 to 117. Programs without a string table (the headless
// runner, tests) read them from here.
#include "Classes.h"

namespace interface_texts {

constexpr int kCount = 18;

inline constexpr const char16_t* kEnglish[kCount] = {
    u"Cambria|Cambria",
    u"Checking files, please wait...",
    u"Checking ",
    u"Could not update files",
    u"Downloading ",
    u"Extracting ",
    u"Download complete, You may start the game",
    u"All files are up to date, You may start the game",
    u"Downloading updates list",
    u"Update Failed",
    u"Loading...",
    u"File Progress",
    u"Total Progress",
    u"Login",
    u"Password",
    u"Remember me",
    u"FILE IN USE!\n\nYour game is running or file is being used by a different application. Please close the game first and try again!",
    u"Path is case-sensitive - try to correct it.",
};

inline constexpr const char16_t* kArabic[kCount] = {
    u"Cambria|Cambria",
    u"فحص الملفات",
    u"جاري التحقق %s",
    u"لم يتم تحديث الملفات",
    u"تحميل %s",
    u"إستخراج %s",
    u"يمكنك أن تبدأ اللعبة",
    u"جميع الملفات محدثة",
    u"تحميل قائمة التحديثات",
    u"فشل التحديث",
    u"جاري التحميل...",
    u"حميل",
    u"جاري ال",
    u"e-فات",
    u"تحقق",
    u"للعبة",
    u"FILE IN USE!\n\nYour game is running or file is being used by a different application. Please close the game first and try again!",
    u"Path is case-sensitive - try to correct it.",
};

// Fills `texts` with one language: 0 for the first, 100 for the second.
inline void Load(TStringList& texts, int languageBase) {
    texts.Clear();
    for (const char16_t* text : languageBase == 100 ? kArabic : kEnglish) texts.Add(text);
}

} // namespace interface_texts
