#include "file_utils.h"

#include "Exception.h"
#include "System.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kWideBufferUnits = 8192;
constexpr std::size_t kNarrowBufferBytes = 4096;

char16_t wideBuffer[kWideBufferUnits];
char narrowBuffer[kNarrowBufferBytes];

int hexValue(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes 32 hexadecimal digits, reading no further than the text's end.
void decodeHash(std::array<std::uint8_t, 16>& hash, const char* hexHash) {
    const char* text = hexHash ? hexHash : "";
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = high < 0 ? -1 : hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) throw Exception(u"Invalid hash: " + String::FromUtf8(text));
        hash[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
}

void warnTooLong(const String& text) {
    sys::MsgBox(u"Too long: \"" + text + u"\"", u"Warning", sys::IconWarning);
}

bool isDeviceName(std::u16string_view component) {
    // Windows treats "NUL.txt" and "con " as the devices too: compare the part before the first
    // dot, without trailing blanks, ignoring case.
    std::u16string_view base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
    // Every device name has 3, 4, 6 or 7 letters: most names are none of those.
    if (base.size() != 3 && base.size() != 4 && base.size() != 6 && base.size() != 7) return false;
    std::u16string upper;
    for (char16_t c : base) upper += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    static const char16_t* const devices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"};
    for (const char16_t* device : devices)
        if (upper == device) return true;
    if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
        const char16_t n = upper[3];
        return (n >= u'0' && n <= u'9') || n == u'\u00B9' || n == u'\u00B2' || n == u'\u00B3';
    }
    return false;
}

} // namespace

File::File(bool critical_, bool once_, String path_, const char* hexHash, std::int64_t size_, double timestamp_)
    : critical(critical_), once(once_), path(std::move(path_)), size(size_), timestamp(timestamp_) {
    decodeHash(hash, hexHash);
}

bool fileLess(const File& a, const File& b) {
    if (a.path.IsEmpty() || b.path.IsEmpty()) return a.path.IsEmpty() && !b.path.IsEmpty();
    return sys::CompareTextIgnoreCase(a.path, b.path) < 0;
}

namespace {

// A path's first units packed 7 bits each, folded as CompareTextIgnoreCase folds ASCII, so that
// two different keys order their paths as fileLess does (a shorter path pads with zeros, and
// sorts first either way). None when one of those units lies outside ASCII: its folding needs
// the locale.
struct SortKey {
    std::uint64_t key = 0;
    std::uint32_t at = 0;  // the entry's position before the sort
    bool keyed = false;
};

SortKey sortKeyOf(const String& path, std::uint32_t at) {
    constexpr std::size_t kUnits = 9;  // 63 bits
    const std::u16string_view p = path.view();
    SortKey sortKey;
    sortKey.at = at;
    for (std::size_t i = 0; i < kUnits; ++i) {
        char16_t c = i < p.size() ? p[i] : u'\0';
        if (c >= 0x80) return sortKey;
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        sortKey.key = sortKey.key << 7 | c;
    }
    sortKey.keyed = true;
    return sortKey;
}

} // namespace

void orderFileSet(FileSet& fileSet) {
    if (!std::is_sorted(fileSet.begin(), fileSet.end(), fileLess)) {
        // Sorted as small keys side by side, each entry then moved once to its place: the entries
        // themselves are large and their paths lie all over the heap. Keys that tie (or that
        // could not be made) leave it to the paths; equal paths keep their order, so the first
        // of them stays.
        std::vector<SortKey> keys;
        keys.reserve(fileSet.size());
        for (std::size_t i = 0; i < fileSet.size(); ++i) keys.push_back(sortKeyOf(fileSet[i].path, static_cast<std::uint32_t>(i)));
        std::stable_sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
            if (a.keyed && b.keyed && a.key != b.key) return a.key < b.key;
            return fileLess(fileSet[a.at], fileSet[b.at]);
        });
        // keys[i].at: the position whose entry goes to i. Each cycle of that permutation is
        // followed once.
        for (std::size_t start = 0; start < keys.size(); ++start) {
            if (keys[start].at == start) continue;
            File held = std::move(fileSet[start]);
            std::size_t at = start;
            while (keys[at].at != start) {
                const std::size_t next = keys[at].at;
                fileSet[at] = std::move(fileSet[next]);
                keys[at].at = static_cast<std::uint32_t>(at);
                at = next;
            }
            fileSet[at] = std::move(held);
            keys[at].at = static_cast<std::uint32_t>(at);
        }
    }
    // In order, an entry is the same path as the one before it unless it sorts after it.
    fileSet.erase(std::unique(fileSet.begin(), fileSet.end(), [](const File& kept, const File& next) { return !fileLess(kept, next); }),
                  fileSet.end());
}

void insertIntoFileSet(FileSet& fileSet, const File& entry) {
    const auto place = std::lower_bound(fileSet.begin(), fileSet.end(), entry, fileLess);
    if (place == fileSet.end() || fileLess(entry, *place)) fileSet.insert(place, entry);
}

bool timestampLess(const File& a, const File& b) {
    return a.timestamp < b.timestamp;
}

void parseHash(File& entry, const char* hexHash) {
    const char* text = hexHash ? hexHash : "";
    if (std::strlen(text) != 32) throw Exception(u"Invalid hash: " + String::FromUtf8(text));
    decodeHash(entry.hash, text);
}

bool isSafeRelativePath(const String& path) {
    const std::u16string_view p = path.view();
    if (p.empty() || p.front() == u'\\' || p.front() == u'/') return false;
    // No character that Windows refuses in a name: a drive or stream (":"), wildcards, pipes,
    // controls.
    for (char16_t c : p)
        if (c < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|') return false;
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = std::min(p.find_first_of(u"\\/", start), p.size());
        const std::u16string_view component = p.substr(start, end - start);
        // Windows drops dots and blanks at the end of a name (".. " is ".."), and empty or "."
        // components: such a name is another spelling of some other path.
        if (component.empty() || component.back() == u'.' || component.back() == u' ' || isDeviceName(component)) return false;
        start = end + 1;
    }
    return true;
}

namespace {

// The path as Windows would open it: "/" as "\", no empty or "." components, no dots or blanks at
// the end of a name.
std::u16string windowsSpelling(std::u16string_view path) {
    std::u16string result;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of(u"\\/", start), path.size());
        std::u16string_view name = path.substr(start, end - start);
        while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
        if (!name.empty()) {
            if (!result.empty()) result += u'\\';
            result += name;
        }
        start = end + 1;
    }
    return result;
}

// Whether the last name of `path`, as Windows would spell it, could be one of the launcher's: a
// look at its letters, before any copy, since every listed path comes through here.
bool mayBeLauncherOwnName(std::u16string_view path) {
    while (!path.empty() && (path.back() == u'.' || path.back() == u' ' || path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
    const std::u16string_view name = path.substr(std::min(path.size(), path.find_last_of(u"\\/") + 1));
    const auto endsWith = [&](std::u16string_view suffix) {
        if (name.size() < suffix.size()) return false;
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            char16_t c = name[name.size() - suffix.size() + i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            if (c != suffix[i]) return false;
        }
        return true;
    };
    // Letters outside ASCII may fold onto these under the user's locale: those go the long way.
    for (char16_t c : name)
        if (c >= 0x80) return true;
    if (endsWith(u".new")) return true;
    for (const std::u16string_view own : {u"data.dat", u"serial.dat", u"data.dat.chunks", u"update.bat", u"files.xml", u"files.xml.sig"})
        if (name.size() == own.size() && endsWith(own)) return true;
    return false;
}

} // namespace

bool isLauncherOwnFile(const String& path, const String& gameExe) {
    if (!mayBeLauncherOwnName(path.view())) return false;
    const String spelled(windowsSpelling(path.view()));
    if (spelled.Length() >= 4 && sys::CompareTextIgnoreCase(spelled.SubString(spelled.Length() - 4), u".new") == 0) return true;
    const std::size_t slash = gameExe.LastIndexOf(u'\\');
    const std::u16string gameFolder = windowsSpelling(slash == String::npos ? std::u16string_view() : gameExe.view().substr(0, slash));
    const std::u16string prefix = gameFolder.empty() ? std::u16string() : gameFolder + u'\\';
    for (const std::u16string& own : {prefix + u"data.dat", prefix + u"serial.dat", prefix + u"data.dat.chunks", std::u16string(u"update.bat"),
                                      std::u16string(u"files.xml"), std::u16string(u"files.xml.sig")})
        if (sys::CompareTextIgnoreCase(spelled, String(own)) == 0) return true;
    return false;
}

namespace {

template <typename Char>
std::optional<std::uint64_t> decimalCountOf(std::basic_string_view<Char> text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const Char unit : text) {
        if (unit < Char('0') || unit > Char('9')) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(unit - Char('0'));
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::optional<std::uint64_t> parseDecimalCount(const String& text) {
    return decimalCountOf(text.view());
}

std::optional<std::uint64_t> parseDecimalCount(std::string_view text) {
    return decimalCountOf(text);
}

String fromUtf8Text(const char* utf8) {
    String text = String::FromUtf8(utf8 ? utf8 : "");
    if (text.Length() >= kWideBufferUnits - 1) {
        warnTooLong(text);
        text = text.SubString(0, kWideBufferUnits - 1);
    }
    return text;
}

const char16_t* fromUtf8(const char* utf8) {
    const String text = fromUtf8Text(utf8);
    std::memcpy(wideBuffer, text.data(), text.Length() * sizeof(char16_t));
    wideBuffer[text.Length()] = 0;
    return wideBuffer;
}

const char* toUtf8(const String& text) {
    const std::string utf8 = text.ToUtf8();
    std::size_t length = utf8.size();
    if (length >= kNarrowBufferBytes - 1) {
        warnTooLong(text);
        length = kNarrowBufferBytes - 1;
        // Back off to the start of a character, so that no character is cut.
        while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(narrowBuffer, utf8.data(), length);
    narrowBuffer[length] = 0;
    return narrowBuffer;
}
