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

// A count written in decimal digits alone; nothing for any other text.
std::optional<std::uint64_t> decimalCount(const pugi::xml_attribute& attribute) {
    const char* text = attribute.value();
    if (!attribute || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || value > (UINT64_MAX - static_cast<unsigned>(*text - '0')) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(*text - '0');
    }
    return value;
}

std::optional<std::int64_t> unpackedLength(const pugi::xml_node& entry) {
    const std::optional<std::uint64_t> length = decimalCount(entry.attribute("length"));
    if (!length || *length > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*length);
}

std::optional<File::IndexRef> chunkIndex(const pugi::xml_node& entry) {
    const std::optional<std::uint64_t> size = decimalCount(entry.attribute("index-size"));
    const std::optional<std::array<std::uint8_t, 32>> sha256 = parseSha256(entry.attribute("index-sha256").value());
    if (!size || !sha256 || *size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return File::IndexRef{static_cast<std::int64_t>(*size), *sha256};
}

std::optional<objects::Name> objectName(const pugi::xml_attribute& attribute) {
    return attribute ? objects::ParseName(attribute.value()) : std::nullopt;
}

// A pack and an offset within the sizes a list may give; anything else leaves the entry to the
// path-named ways.
std::optional<File::PackRef> packPlace(const pugi::xml_node& entry) {
    const std::optional<objects::Name> name = objectName(entry.attribute("pack"));
    const std::optional<std::uint64_t> offset = decimalCount(entry.attribute("offset"));
    if (!name || !offset || *offset > static_cast<std::uint64_t>(largestListedSize)) return std::nullopt;
    return File::PackRef{*name, static_cast<std::int64_t>(*offset)};
}

void errorBox(const String& text) {
    sys::MsgBox(text, u"Error in XML file!", sys::IconError);
}

} // namespace

bool parseFileList(TStream& list, FileSet& fileSet, File& selfEntry, std::optional<std::uint64_t>* serial) {
    // The list reaches the parser as the UTF-8 it is, whatever the system's code page. Without a
    // byte-order mark of UTF-16 the bytes go as they are (the parser ends lines as the joined
    // lines would); UTF-16 goes through the lines, joined with line feeds. The bytes are read once,
    // into the text the parser works in.
    std::string text(static_cast<std::size_t>(std::max<std::int64_t>(0, list.Size() - list.Position())), '\0');
    if (!text.empty()) text.resize(static_cast<std::size_t>(list.Read(text.data(), static_cast<std::int64_t>(text.size()))));
    const bool utf16 = text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'));
    if (utf16) {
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
        if (text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF') text.erase(0, 3);
        text += '\n';
    }

    pugi::xml_document document;
    // Parsed where it lies (the text outlives the document), up to its first NUL as a string is.
    const pugi::xml_parse_result parsed =
        document.load_buffer_inplace(text.data(), std::strlen(text.c_str()), pugi::parse_default, pugi::encoding_utf8);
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
        selfEntry.path = fromUtf8(entry.attribute("path").value());
        parseHash(selfEntry, entry.attribute("hash").value());
        selfEntry.size = entry.attribute("size").as_llong(-1);
        selfEntry.sha256 = parseSha256(entry.attribute("sha256").value());
        selfEntry.length = unpackedLength(entry);
        selfEntry.object = objectName(entry.attribute("object"));
        entry = entry.next_sibling();
    }

    fileSet.clear();
    std::size_t entries = 0;
    for (pugi::xml_node counted = entry; counted; counted = counted.next_sibling()) ++entries;
    fileSet.reserve(entries);
    for (; entry; entry = entry.next_sibling()) {
        const bool critical = std::strcmp(entry.name(), "critical") == 0;
        const bool once = !entry.attribute("once").empty();
        const String path = fromUtf8(entry.attribute("path").value());
        const std::int64_t size = entry.attribute("size").as_llong(0);
        double timestamp = 0.0;
        if (const pugi::xml_attribute stamp = entry.attribute("timestamp")) timestamp = timestampFromHex(stamp.value());
        File file(critical, once, path, entry.attribute("hash").value(), size, timestamp);
        file.sha256 = parseSha256(entry.attribute("sha256").value());
        file.length = unpackedLength(entry);
        file.index = chunkIndex(entry);
        file.object = objectName(entry.attribute("object"));
        file.pack = packPlace(entry);
        fileSet.push_back(std::move(file));
    }
    // Lists come sorted by path, mostly in the set's own order already.
    orderFileSet(fileSet);
    return true;
}
