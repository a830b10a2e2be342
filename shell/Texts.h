#pragma once
// The interface texts in the executable's string table (a language's entries from its base up to
// the first empty one) and the fonts embedded for them: entry 0 of each language is the font
// resource's name, "|", and the face name the labels use.
#include "Classes.h"
#include "String.h"

// String-table entry `id`; empty when there is none.
String LoadStringEntry(int id);

// Fills `texts` with the entries from `base` up to the first empty one, which ends the language.
void LoadLanguage(TStringList& texts, int base);

// The part of entry 0 before its first "|" (empty without one) and the part after it (the whole
// entry without one).
String FontResourceName(const String& entry0);
String FaceName(const String& entry0);

// Installs the font in RCDATA resource `name` for this process. On failure shows "Failure" with
// the failed call as caption, asks the application to end and ends the process with exit code 1.
void LoadFontResource(const String& name);

// Installs the font of every language (entries 0, 100, 200, ... up to the first empty one).
void LoadFonts();
