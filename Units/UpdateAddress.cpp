/*
 * Checks update addresses and converts mirror lists to one text and back; as the check refuses
 * blanks, splitting at them never cuts a usable address.
 */
#include "UpdateAddress.h"

#include <string_view>

bool usableUpdateAddress(const String& address) {
    const std::u16string_view text = address.view();
    for (const char16_t unit : text)
        if (unit <= u' ' || unit == 0x7F) return false;
    const std::size_t scheme = address.StartsWithIgnoringAsciiCase(u"http://") ? 7 : address.StartsWithIgnoringAsciiCase(u"https://") ? 8 : 0;
    // A host at least, then the final "/".
    return scheme != 0 && text.size() > scheme + 1 && text.back() == u'/';
}

String joinMirrors(const std::vector<String>& mirrors) {
    String text;
    for (const String& mirror : mirrors) text = text.IsEmpty() ? mirror : text + u" " + mirror;
    return text;
}

std::optional<std::vector<String>> parseMirrors(const String& text) {
    std::vector<String> mirrors;
    const std::u16string_view view = text.view();
    std::size_t at = 0;
    while (at < view.size()) {
        const std::size_t blank = view.find(u' ', at);
        const std::size_t end = blank == std::u16string_view::npos ? view.size() : blank;
        const String mirror(view.substr(at, end - at));
        // Two blanks in a row give an empty part, refused here for want of a scheme.
        if (!usableUpdateAddress(mirror)) return std::nullopt;
        mirrors.push_back(mirror);
        if (blank == std::u16string_view::npos) break;
        at = blank + 1;
        // A blank at the end, or two in a row, is no writer's: the text is damaged.
        if (at == view.size()) return std::nullopt;
    }
    return mirrors;
}
