#pragma once
// A UTF-16 text, the same on both builds: the engine and the skin keep paths and interface texts
// in it, and convert to UTF-8 only at the edges (addresses, XML, the terminal).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

class String {
public:
    String() = default;
    String(const char16_t* text) : units_(text ? text : u"") {}
    String(std::u16string text) : units_(std::move(text)) {}
    String(std::u16string_view text) : units_(text) {}
    String(const char16_t* text, std::size_t length) : units_(text, length) {}

    // Decodes UTF-8; a malformed sequence becomes U+FFFD, one per bad byte.
    static String FromUtf8(std::string_view utf8);
    // Encodes as UTF-8; a lone surrogate becomes U+FFFD.
    std::string ToUtf8() const;
    static std::string ToUtf8(std::u16string_view units);
    // ASCII text given in the source, for fixed messages.
    static String FromAscii(std::string_view ascii);

#ifdef _WIN32
    String(const wchar_t* text) : String(reinterpret_cast<const char16_t*>(text)) {}
    const wchar_t* w_str() const { return reinterpret_cast<const wchar_t*>(units_.c_str()); }
#endif

    const char16_t* c_str() const { return units_.c_str(); }
    const char16_t* data() const { return units_.data(); }
    std::size_t Length() const { return units_.size(); }
    bool IsEmpty() const { return units_.empty(); }
    char16_t operator[](std::size_t i) const { return units_[i]; }
    const std::u16string& u16() const { return units_; }
    std::u16string_view view() const { return units_; }

    String SubString(std::size_t start, std::size_t count = std::u16string::npos) const {
        return String(units_.substr(start, count));
    }
    // Index of the last occurrence, or npos.
    std::size_t LastIndexOf(char16_t unit) const { return units_.rfind(unit); }
    std::size_t IndexOf(std::u16string_view part, std::size_t from = 0) const { return units_.find(part, from); }
    bool StartsWith(std::u16string_view part) const { return view().starts_with(part); }
    bool EndsWith(std::u16string_view part) const { return view().ends_with(part); }
    // Whether the text begins with `part`, ASCII letters in either case (an address's scheme);
    // `part` is given in lower case.
    bool StartsWithIgnoringAsciiCase(std::u16string_view part) const;

    String& operator+=(const String& other) { units_ += other.units_; return *this; }
    String& operator+=(char16_t unit) { units_ += unit; return *this; }
    friend String operator+(String a, const String& b) { a += b; return a; }
    friend String operator+(String a, const char16_t* b) { a += String(b); return a; }
    friend String operator+(const char16_t* a, const String& b) { return String(a) + b; }

    friend bool operator==(const String& a, const String& b) = default;
    friend auto operator<=>(const String& a, const String& b) = default;

    static constexpr std::size_t npos = std::u16string::npos;

private:
    std::u16string units_;
};

// Writes the text as UTF-8 (test output, terminals).
std::ostream& operator<<(std::ostream& out, const String& text);

// Decimal text of a number.
String IntToStr(std::int64_t value);

// The class library's 64-bit integer conversion: decimal, or hexadecimal after "0x", "0X" or "$",
// with an optional sign. Anything else raises "'<text>' is not a valid integer value".
std::int64_t StrToInt64(const String& text);
