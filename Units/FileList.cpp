// Reading files.xml into the ordered file set and the self entry.
#include "DownloaderThread.h"

#include "Exception.h"
#include "ListGate.h"
#include "ListSignature.h"
#include "System.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <pugixml.hpp>

namespace {

bool containsTimestampElement(const pugi::xml_node& root) {
    struct Finder : pugi::xml_tree_walker {
        bool found = false;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element && std::strcmp(node.name(), "timestamp") == 0) {
                found = true;
                return false;
            }
            return true;
        }
    } finder;
    pugi::xml_node start = root;
    start.traverse(finder);
    return finder.found;
}

// The bit pattern of a double, given as 1 to 16 hexadecimal digits. Any other text goes to the
// platform's reading of "0x" and the text, which names what it cannot read.
double timestampFromHex(const char* hex) {
    std::uint64_t bits = 0;
    std::size_t digits = 0;
    for (const char* c = hex; *c; ++c, ++digits) {
        const int value = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
        if (value < 0 || digits == 16) {
            bits = static_cast<std::uint64_t>(StrToInt64(u"0x" + String::FromUtf8(hex)));
            digits = 0;
            break;
        }
        bits = bits << 4 | static_cast<std::uint64_t>(value);
    }
    if (digits == 0 && *hex == '\0') bits = static_cast<std::uint64_t>(StrToInt64(u"0x"));
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A count written in decimal digits alone; nothing for any other text, or no attribute.
std::optional<std::uint64_t> decimalCount(const pugi::xml_attribute& attribute) {
    return parseDecimalCount(std::string_view(attribute.value()));
}

// An entry's attributes by name, found in one pass over them: a list holds tens of thousands of
// entries, each asked for a dozen names. The first attribute of a name counts, as pugixml's
// lookup by name gives it.
struct Attributes {
    pugi::xml_attribute path, hash, size, timestamp, once, sha256, length, indexSize, indexSha256, object, pack, offset;

    explicit Attributes(const pugi::xml_node& entry) {
        for (pugi::xml_attribute attribute = entry.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            pugi::xml_attribute* slot = slotFor(attribute.name());
            if (slot && slot->empty()) *slot = attribute;
        }
    }

private:
    pugi::xml_attribute* slotFor(std::string_view name) {
        const std::pair<std::string_view, pugi::xml_attribute*> slots[] = {
            {"path", &path},     {"hash", &hash},     {"size", &size},     {"timestamp", &timestamp}, {"once", &once},
            {"sha256", &sha256}, {"length", &length}, {"index-size", &indexSize}, {"index-sha256", &indexSha256},
            {"object", &object}, {"pack", &pack},     {"offset", &offset},
        };
        for (const auto& [known, slot] : slots)
            if (name == known) return slot;
        return nullptr;
    }
};

std::optional<std::int64_t> unpackedLength(const Attributes& entry) {
    const std::optional<std::uint64_t> length = decimalCount(entry.length);
    if (!length || *length > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*length);
}

std::optional<File::IndexRef> chunkIndex(const Attributes& entry) {
    const std::optional<std::uint64_t> size = decimalCount(entry.indexSize);
    const std::optional<std::array<std::uint8_t, 32>> sha256 = parseSha256(entry.indexSha256.value());
    if (!size || !sha256 || *size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return File::IndexRef{static_cast<std::int64_t>(*size), *sha256};
}

std::optional<objects::Name> objectName(const pugi::xml_attribute& attribute) {
    return attribute ? objects::ParseName(attribute.value()) : std::nullopt;
}

// A pack and an offset within the sizes a list may give; anything else leaves the entry to the
// path-named ways.
std::optional<File::PackRef> packPlace(const Attributes& entry) {
    const std::optional<objects::Name> name = objectName(entry.pack);
    const std::optional<std::uint64_t> offset = decimalCount(entry.offset);
    if (!name || !offset || *offset > static_cast<std::uint64_t>(largestListedSize)) return std::nullopt;
    return File::PackRef{*name, static_cast<std::int64_t>(*offset)};
}

void errorBox(const String& text) {
    sys::MsgBox(text, u"Error in XML file!", sys::IconError);
}

} // namespace

namespace {

bool startsWithUtf16Mark(const char* bytes, std::size_t length) {
    return length >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
}

std::size_t utf8MarkLength(const char* bytes, std::size_t length) {
    return length >= 3 && bytes[0] == '\xEF' && bytes[1] == '\xBB' && bytes[2] == '\xBF' ? 3 : 0;
}

// Parses `length` bytes of UTF-8 at `text` where they lie, changing them.
bool parseListText(char* text, std::size_t length, FileSet& fileSet, File& selfEntry, std::optional<std::uint64_t>* serial) {
    pugi::xml_document document;
    // The text outlives the document.
    const pugi::xml_parse_result parsed = document.load_buffer_inplace(text, length, pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        errorBox(String::FromUtf8(parsed.description()));
        return false;
    }
    if (containsTimestampElement(document)) {
        errorBox(u"Invalid XML (contains <timestamp />)!");
        return false;
    }

    if (serial) *serial = decimalCount(document.document_element().attribute("serial"));
    pugi::xml_node entry = document.document_element().first_child();
    selfEntry = File();
    if (entry && std::strcmp(entry.name(), "self") == 0) {
        const Attributes self(entry);
        selfEntry.path = fromUtf8Text(self.path.value());
        parseHash(selfEntry, self.hash.value());
        selfEntry.size = self.size.as_llong(-1);
        selfEntry.sha256 = parseSha256(self.sha256.value());
        selfEntry.length = unpackedLength(self);
        selfEntry.object = objectName(self.object);
        entry = entry.next_sibling();
    }

    fileSet.clear();
    std::size_t entries = 0;
    for (pugi::xml_node counted = entry; counted; counted = counted.next_sibling()) ++entries;
    // One more: the transfer list that the set becomes closes with an end entry.
    fileSet.reserve(entries + 1);
    for (; entry; entry = entry.next_sibling()) {
        const Attributes listed(entry);
        const bool critical = std::strcmp(entry.name(), "critical") == 0;
        const bool once = !listed.once.empty();
        String path = fromUtf8Text(listed.path.value());
        const std::int64_t size = listed.size.as_llong(0);
        double timestamp = 0.0;
        if (listed.timestamp) timestamp = timestampFromHex(listed.timestamp.value());
        File file(critical, once, std::move(path), listed.hash.value(), size, timestamp);
        file.sha256 = parseSha256(listed.sha256.value());
        file.length = unpackedLength(listed);
        file.index = chunkIndex(listed);
        file.object = objectName(listed.object);
        file.pack = packPlace(listed);
        fileSet.push_back(std::move(file));
    }
    // Lists come sorted by path, mostly in the set's own order already.
    orderFileSet(fileSet);
    return true;
}

} // namespace

bool parseFileList(TStream& list, FileSet& fileSet, File& selfEntry, std::optional<std::uint64_t>* serial) {
    // The list reaches the parser as the UTF-8 it is, whatever the system's code page. Without a
    // byte-order mark of UTF-16 the bytes go as they are (the parser ends lines as the joined
    // lines would); UTF-16 goes through the lines, joined with line feeds.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(0, list.Size() - list.Position()));
    std::string text(length, '\0');
    if (!text.empty()) text.resize(static_cast<std::size_t>(list.Read(text.data(), static_cast<std::int64_t>(text.size()))));
    if (startsWithUtf16Mark(text.data(), text.size())) {
        TMemoryStream copy;
        copy.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
        copy.SetPosition(0);
        TStringList lines;
        lines.LoadFromStream(copy);
        text.clear();
        for (int i = 0; i < lines.Count(); ++i) {
            text += lines[i].ToUtf8();
            text += '\n';
        }
    } else {
        text.erase(0, utf8MarkLength(text.data(), text.size()));
        text += '\n';
    }
    // Up to its first NUL, as a string is.
    return parseListText(text.data(), std::strlen(text.c_str()), fileSet, selfEntry, serial);
}

bool parseFileListInPlace(TMemoryStream& list, FileSet& fileSet, File& selfEntry, std::optional<std::uint64_t>* serial) {
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(0, list.Size() - list.Position()));
    char* bytes = reinterpret_cast<char*>(list.Memory()) + list.Position();
    if (startsWithUtf16Mark(bytes, length)) return parseFileList(list, fileSet, selfEntry, serial);
    const std::size_t skip = utf8MarkLength(bytes, length);
    // What parseFileList parses: up to the first NUL, else all of it and a line feed (which sets
    // the parser's message about a list cut short).
    const void* nul = length > skip ? std::memchr(bytes + skip, '\0', length - skip) : nullptr;
    std::size_t parsed = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - (bytes + skip)) : length - skip;
    const std::int64_t at = list.Position();
    list.Seek(0, TSeekOrigin::soEnd);
    if (!nul) {
        list.WriteBuffer("\n", 1);
        bytes = reinterpret_cast<char*>(list.Memory()) + at;  // moved, unless there was room
        ++parsed;
    }
    return parseListText(bytes + skip, parsed, fileSet, selfEntry, serial);
}
