/*
 * Converts text between UTF-8 and UTF-16 and between numbers and text. Both decoders work out one
 * code point at a time and pass it to an append helper, which writes it in the other encoding.
 * Malformed input never fails a conversion: it becomes the replacement character. Number parsing
 * is strict instead and throws on anything it cannot take whole.
 */
#include "String.h"

#include "Exception.h"

#include <limits>
#include <ostream>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF a code point is split into two surrogates of ten bits each: U+1F600 leaves 0xF600,
// which gives D83D and DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// The lead byte tells the length and each further byte carries six bits: U+20AC becomes E2 82 AC.
// Surrogates are not checked here, so callers replace them first.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

String String::FromUtf8(std::string_view utf8) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes, even with one replacement per byte, so
    // this one reservation is enough.
    out.reserve(utf8.size());
    std::size_t i = 0;
    const std::size_t n = utf8.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        std::size_t extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        // The minimum is the smallest code point that needs this length. It exposes overlong
        // forms: C0 80 decodes to 0, which is below 0x80.
        if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; minimum = 0x80; }
        else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; minimum = 0x800; }
        else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; minimum = 0x10000; }
        else { out += static_cast<char16_t>(kReplacement); ++i; continue; }

        std::size_t j = 1;
        // Stops early at the end of the input or at a byte that is no continuation, which leaves j
        // at or below extra.
        for (; j <= extra && i + j < n; ++j) {
            const auto c = static_cast<unsigned char>(utf8[i + j]);
            if ((c & 0xC0) != 0x80) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (j <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += static_cast<char16_t>(kReplacement);
            // Skipping only the lead keeps a valid character that follows a broken one. A text
            // ending in E2 82 yields two replacements, one for each byte.
            ++i;  // resynchronise on the next byte
            continue;
        }
        appendUtf16(out, cp);
        i += extra + 1;
    }
    return String(std::move(out));
}

std::string String::ToUtf8() const {
    return ToUtf8(units_);
}

std::string String::ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    std::size_t ascii = 0;  // a leading run of ASCII is copied as it is
    while (ascii < units.size() && units[ascii] < 0x80) ++ascii;
    out.resize(ascii);
    for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(units[i]);
    for (std::size_t i = ascii; i < units.size(); ++i) {
        char32_t cp = units[i];
        // A high surrogate counts only with a low one right after it; either half alone is
        // replaced below.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

String String::FromAscii(std::string_view ascii) {
    // Each byte is widened as it is, without decoding, so this suits ASCII only.
    return String(std::u16string(ascii.begin(), ascii.end()));
}

std::ostream& operator<<(std::ostream& out, const String& text) {
    return out << text.ToUtf8();
}

String IntToStr(std::int64_t value) {
    return String::FromAscii(std::to_string(value));
}

std::int64_t StrToInt64(const String& text) {
    const auto invalid = [&] {
        return Exception(u"'" + text + u"' is not a valid integer value");
    };
    const std::u16string_view s = text.view();
    std::size_t i = 0;
    bool negative = false;
    // The sign comes before the base prefix, so "-$10" is read as -16.
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    unsigned base = 10;
    if (i < s.size() && s[i] == u'$') { base = 16; ++i; }
    else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) { base = 16; i += 2; }
    // Refuses text without digits: an empty one, a lone sign or a bare "0x".
    if (i == s.size()) throw invalid();

    // Hexadecimal takes the full 64-bit pattern; decimal stays within the signed range.
    std::uint64_t value = 0;
    // A negative decimal may reach one further, because the smallest 64-bit value has no positive
    // counterpart.
    const std::uint64_t limit = base == 16 ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    for (; i < s.size(); ++i) {
        const char16_t c = s[i];
        unsigned digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else throw invalid();
        // Tests before multiplying, so the sum cannot wrap. With the limit 9223372036854775807 and
        // 922337203685477580 read so far, a digit 7 passes and an 8 throws.
        if (value > (limit - digit) / base) throw invalid();
        value = value * base + digit;
    }
    // Negating while unsigned avoids overflow for the smallest value. Without a sign,
    // "0xFFFFFFFFFFFFFFFF" turns into -1.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Only this text is folded, so a capital ASCII letter in the argument can never match. An empty
// argument always matches.
bool String::StartsWithIgnoringAsciiCase(std::u16string_view part) const {
    if (units_.size() < part.size()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        char16_t unit = units_[i];
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
        if (unit != part[i]) return false;
    }
    return true;
}
