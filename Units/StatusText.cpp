// The status line's texts with a variable part: the first language's entries end with a blank that
// the path follows, the second's hold "%s" where the path goes.
#include "DownloaderThread.h"

namespace {

constexpr std::u16string_view placeholder = u"%s";

} // namespace

String statusCaption(const String& text, const String& path) {
    const std::size_t at = text.IndexOf(placeholder);
    if (at == String::npos) return text + path;
    return text.SubString(0, at) + path + text.SubString(at + placeholder.size());
}

String statusPath(const String& caption, const String& text) {
    const std::size_t at = text.IndexOf(placeholder);
    const std::u16string_view before = text.view().substr(0, at == String::npos ? text.Length() : at);
    const std::u16string_view after = at == String::npos ? std::u16string_view() : text.view().substr(at + placeholder.size());
    if (caption.Length() < before.size() + after.size() || !caption.StartsWith(before) || !caption.EndsWith(after))
        return String();
    return caption.SubString(before.size(), caption.Length() - before.size() - after.size());
}
