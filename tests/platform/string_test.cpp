/*
 * Checks how String converts between UTF-8 and UTF-16, how StrToInt64 reads numbers and how a
 * prefix is compared without regard to ASCII case. Text that cannot be converted is not an error:
 * U+FFFD takes its place and the rest is kept. Text that is no number raises an Exception that
 * quotes it.
 */
#include "Exception.h"
#include "String.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(String, Utf8RoundTripsKeepEveryCharacter) {
    // The dragon lies beyond U+FFFF: four UTF-8 bytes become the two units D83D DC09 and must join
    // again on the way back.
    const struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"ascii", "system\\game.dat", u"system\\game.dat"},
        {"polish", "Zażółć gęślą jaźń", u"Zażółć gęślą jaźń"},
        {"arabic", "تحميل التحديثات", u"تحميل التحديثات"},
        {"surrogate pair", "dragon \xF0\x9F\x90\x89", u"dragon \U0001F409"},
        {"empty", "", u""},
    };
    for (const auto& c : cases) {
        const String decoded = String::FromUtf8(c.utf8);
        EXPECT_EQ(decoded.u16(), c.utf16) << c.name;
        EXPECT_EQ(decoded.ToUtf8(), c.utf8) << c.name;
    }
}

TEST(String, MalformedUtf8BecomesReplacementCharacters) {
    // Each rejected byte gives its own U+FFFD, so the cut sequence E2 82 gives two. Decoded
    // naively, C0 AF would be "/", ED A0 80 the surrogate D800, and F4 90 80 80 the value
    // 0x110000.
    const struct {
        const char* name;
        std::string utf8;
        std::u16string expected;
    } cases[] = {
        {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"truncated sequence at the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(String::FromUtf8(c.utf8).u16(), c.expected) << c.name;
}

TEST(String, LoneSurrogateEncodesAsReplacement) {
    const char16_t units[] = {u'a', 0xD800, u'b', 0};
    // The literal is split because "b" would otherwise be read as another hexadecimal digit of
    // \xBD.
    EXPECT_EQ(String(units).ToUtf8(), "a\xEF\xBF\xBD" "b");
}

TEST(String, StrToInt64ReadsDecimalAndHexadecimal) {
    // Hexadecimal may use all 64 bits, so sixteen F digits come out as -1, while decimal stays
    // within the signed range.
    const struct {
        const char16_t* text;
        std::int64_t expected;
    } cases[] = {
        {u"0", 0},
        {u"-42", -42},
        {u"+7", 7},
        {u"9223372036854775807", INT64_MAX},
        {u"-9223372036854775808", INT64_MIN},
        {u"0x4014000000000000", 0x4014000000000000},
        {u"0xFFFFFFFFFFFFFFFF", -1},
        {u"$ff", 255},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToInt64(c.text), c.expected) << String(c.text).ToUtf8();
}

TEST(String, StrToInt64RefusesWhatIsNotANumber) {
    // 9223372036854775808 is one above INT64_MAX. A bare prefix and a leading space are refused
    // too.
    for (const char16_t* text : {u"", u"0x", u"12a", u"0xG1", u"9223372036854775808", u"0x1FFFFFFFFFFFFFFFF", u" 1"}) {
        try {
            StrToInt64(text);
            ADD_FAILURE() << "accepted " << String(text).ToUtf8();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, u"'" + String(text) + u"' is not a valid integer value");
        }
    }
}

// "http" fails because the prefix includes the colon, and "https:" because it has an "s" there.
TEST(String, SchemesCompareIgnoringAsciiCaseOnly) {
    const struct {
        const char16_t* text;
        bool startsWithHttp;
    } cases[] = {
        {u"http://host/", true},
        {u"HTTP://host/", true},
        {u"hTtP:", true},
        {u"http", false},
        {u"", false},
        {u"https://host/", false},
        {u"\u0130ttp://host/", false},  // a dotted capital I is no "h"
    };
    for (const auto& c : cases) EXPECT_EQ(String(c.text).StartsWithIgnoringAsciiCase(u"http:"), c.startsWithHttp) << String(c.text).ToUtf8();
}
