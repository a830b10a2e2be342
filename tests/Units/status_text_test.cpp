// The status line's texts with a path: composed by the run, taken apart again by a language switch.
#include "EngineFixture.h"
#include "InterfaceTexts.h"

using namespace enginetest;

namespace {

// The backslashes and the space must pass through composing and taking apart unchanged.
const String path = u"data\\maps\\ashen vale.pak";

} // namespace

TEST(StatusCaption, ThePathStandsWhereTheTextSaysAndComesBackOut) {
    // The path takes the place of the first "%s", and a text without one gets the path at its end.
    // A second "%s" stays as plain text, as the fourth row shows.
    const struct {
        const char16_t* text;
        const char16_t* caption;
    } cases[] = {
        {u"Downloading ", u"Downloading data\\maps\\ashen vale.pak"},
        {u"تحميل %s", u"تحميل data\\maps\\ashen vale.pak"},
        {u"%s ready", u"data\\maps\\ashen vale.pak ready"},
        {u"a %s b %s", u"a data\\maps\\ashen vale.pak b %s"},
        {u"", u"data\\maps\\ashen vale.pak"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusCaption(c.text, path), c.caption) << String(c.text);
        // Going back needs the very text the caption was made from: its parts before and after the
        // placeholder are what gets cut away.
        EXPECT_EQ(statusPath(c.caption, c.text), path) << String(c.text);
    }
    // A path that itself holds "%s" is not taken for the text's.
    EXPECT_EQ(statusCaption(u"تحميل %s", u"odd %s name"), u"تحميل odd %s name");
    EXPECT_EQ(statusPath(u"تحميل odd %s name", u"تحميل %s"), u"odd %s name");
}

TEST(StatusCaption, ACaptionNotMadeFromTheTextHasNoPath) {
    // Each caption fails on a fixed part of its text: "Download" stops short of "Downloading ",
    // and "x ready" does not end in " is ready". The answer is an empty string, the same as for a
    // caption made with an empty path.
    const struct {
        const char16_t* caption;
        const char16_t* text;
    } cases[] = {
        {u"Checking files, please wait...", u"Downloading "},
        {u"Download", u"Downloading "},
        {u"تحميل", u"تحميل %s"},
        {u"x ready", u"%s is ready"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusPath(c.caption, c.text), String()) << String(c.caption);
}

TEST(StatusCaption, NoTextOfEitherLanguageShowsItsPlaceholder) {
    for (const auto* language : {interface_texts::kEnglish, interface_texts::kArabic})
        for (int i = 1; i < interface_texts::kCount; ++i) {
            // The loop begins at 1, so entry 0 of the tables is left out.
            const String text = language[i];
            // With an empty path the placeholder must vanish as well, not stay on show.
            for (const String& variable : {path, String()}) {
                const String caption = statusCaption(text, variable);
                EXPECT_EQ(caption.IndexOf(u"%s"), String::npos) << caption;
                EXPECT_EQ(statusPath(caption, text), variable) << caption;
            }
        }
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the cases that need the fixture
// get their own.
class StatusLine : public EngineTest {};

TEST_F(StatusLine, TheRunPutsThePathIntoTheTextOfEitherLanguage) {
    const struct {
        int language;
        const char16_t* caption;
    } cases[] = {
        {0, u"Downloading data\\maps\\ashen vale.pak"},
        {100, u"تحميل data\\maps\\ashen vale.pak"},
    };
    for (const auto& c : cases) {
        // The texts are loaded before the caption is set, since it is composed in the language
        // loaded at that time.
        interface_texts::Load(texts, c.language);
        TDownloaderThread thread(true, settings(u"http://127.0.0.1:1/"), &taskbarInterface, &storedTimestamp);
        thread.setStatusText(kTextDownloading, path);
        thread.applyFields();
        EXPECT_EQ(lblStatus->Caption(), c.caption) << c.language;
        // The tag holds the text's number, negative when the caption carries a path and positive
        // when it does not.
        EXPECT_EQ(lblStatus->Tag, -kTextDownloading) << c.language;
        thread.setStatusText(kTextUpToDate);
        thread.applyFields();
        EXPECT_EQ(lblStatus->Caption(), String((c.language ? interface_texts::kArabic : interface_texts::kEnglish)[kTextUpToDate]));
        EXPECT_EQ(lblStatus->Tag, kTextUpToDate) << c.language;
    }
}
