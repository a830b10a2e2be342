// What every transfer shares: the list fetch's callbacks, download addresses, amount and speed texts.
#include "DownloaderThread.h"

#include "ALProgressBar.h"
#include "System.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Returning the full length lets the transfer go on; any other count makes libcurl end it with a
// write error, which is how a list over the limit is stopped.
std::size_t readHeader(TDownloaderThread* thread, const char* line, std::size_t length) {
    const std::string_view header(line, length);  // not terminated
    if (header.find("Content-Length:") == std::string_view::npos) return length;

    // A signed decimal after the first ":", blanks skipped; a line without one changes nothing.
    std::size_t i = header.find(':') + 1;
    while (i < length && (header[i] == ' ' || header[i] == '\t')) ++i;
    bool negative = false;
    if (i < length && (header[i] == '+' || header[i] == '-')) negative = header[i++] == '-';
    const std::size_t digitsStart = i;
    std::uint64_t value = 0;
    for (; i < length && header[i] >= '0' && header[i] <= '9'; ++i) {
        // Tests before multiplying, so the value never passes INT64_MAX: after 922337203685477580
        // a 7 still fits, an 8 does not. Such a header is ignored, and appendToList still holds
        // the limit.
        if (value > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(header[i] - '0')) / 10) return length;
        value = value * 10 + static_cast<std::uint64_t>(header[i] - '0');
    }
    if (i == digitsStart || negative) return length;  // no meaningful length

    const auto announced = static_cast<std::int64_t>(value);
    if (announced > listLimit) {
        thread->listTooLarge = true;
        return 0;  // no need to wait for what will be refused
    }
    // Room for the whole list at once, and the line feed its parser adds: a list of 50,000 entries
    // is megabytes, read at every start.
    if (thread->listStream) thread->listStream->Reserve(announced + 1);
    // The list is a transfer of its own, so the file and the total count the same bytes.
    thread->fields.SetFilePos(0).SetFileMax(announced).SetTotalPos(0).SetTotalMax(announced);
    thread->handOver();
    return length;
}

std::size_t appendToList(TDownloaderThread* thread, const char* data, std::size_t length) {
    // Counted on what really arrives, before it is written: the stream stays within the limit even
    // when the server announced no length or too small a one.
    if (thread->listStream->Size() + static_cast<std::int64_t>(length) > listLimit) {
        thread->listTooLarge = true;
        return 0;
    }
    // WriteBuffer writes at the stream's current position, so each piece is first sent to the end.
    thread->listStream->Seek(0, TSeekOrigin::soEnd);
    thread->listStream->WriteBuffer(data, static_cast<std::int64_t>(length));
    const std::int64_t have = thread->listStream->Size();

    char text[256];
    std::snprintf(text, sizeof text, "%.1lf MB of %.1f MB", static_cast<double>(have) * 0.000001,
                  static_cast<double>(thread->total_progress->Max()) * 0.000001);
    thread->fields.SetAmount(String::FromAscii(text)).SetFilePos(have).SetTotalPos(have);

    thread->nowTick = sys::PerformanceCounter();
    // The average since lastTick, not the speed of this piece: the whole stream's size is divided
    // by the whole time. With no measurable time the text stays empty instead of dividing by zero.
    const double seconds = static_cast<double>(thread->nowTick - thread->lastTick) / static_cast<double>(thread->tickFrequency);
    thread->fields.SetSpeed(seconds > 0 ? speedText(static_cast<double>(have) / seconds) : String());
    thread->handOverProgress();
    return length;
}

} // namespace

// An exception must not unwind through libcurl's C frames, so the work goes through guardCallback.
std::size_t headerCallback(char* line, std::size_t size, std::size_t count, void* thread) {
    return guardCallback(thread, [&] { return readHeader(static_cast<TDownloaderThread*>(thread), line, size * count); });
}

std::size_t listWriteCallback(char* data, std::size_t size, std::size_t count, void* thread) {
    return guardCallback(thread, [&] { return appendToList(static_cast<TDownloaderThread*>(thread), data, size * count); });
}

// The path "maps\old town.map" becomes the update address followed by "maps/old%20town.map.bz2".
std::string fileAddress(const String& updateAddress, const String& path) {
    String slashed = path;
    std::u16string units = slashed.u16();
    for (char16_t& c : units)
        if (c == u'\\') c = u'/';
    // Percent escapes stand for bytes, so the text has to be UTF-8 before it is escaped.
    const std::string utf8 = toUtf8(String(std::move(units)));

    char* escaped = curl_easy_escape(nullptr, utf8.c_str(), static_cast<int>(utf8.size()));
    std::string address = toUtf8(updateAddress);
    address += escaped ? escaped : "";
    // libcurl allocated this text, so it must be released with curl_free, which accepts null.
    curl_free(escaped);
    address += ".bz2";

    // Separators come back; every other escape stays.
    std::string result;
    result.reserve(address.size());
    for (std::size_t i = 0; i < address.size(); ++i) {
        // libcurl writes its escapes in upper case, so this one spelling is enough. A name that
        // itself holds "%2F" was escaped to "%252F", which matches nowhere and stays.
        if (address.compare(i, 3, "%2F") == 0) {
            result += '/';
            i += 2;
        } else {
            result += address[i];
        }
    }
    return result;
}

// Only the line is lowered, so the name must be passed in lower case, with its colon.
bool isHeader(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

std::string objectAddress(const String& updateAddress, const objects::Name& name, std::string_view suffix) {
    return toUtf8(updateAddress) + objects::ObjectPath(name, suffix);
}

// fetchStream sets viaObject by this same condition; the two must agree, or a 4xx for a path would
// be taken for a missing object.
std::string streamAddress(const TDownloaderThread* thread, const File& entry) {
    if (thread->useObjects && entry.object) return objectAddress(thread->address, *entry.object, objects::kStreamSuffix);
    return fileAddress(thread->address, entry.path);
}

// Clearing the entry itself is what makes the next streamAddress fall back to the path. A second
// call finds nothing to clear and reports nothing. The message reads lastStatus, so call this
// before another request changes it.
void leaveObject(TDownloaderThread* thread, File& entry) {
    if (!entry.object && !entry.pack) return;
    entry.object.reset();
    entry.pack.reset();
    thread->fields.SetDetail(entry.path + u": not served as an object (HTTP " + IntToStr(thread->lastStatus) + u"); fetched by its path");
    thread->handOver();
}

// For example, 45,600 gives "46 KB/s" and 2,345,678 gives "2.3 MB/s".
String speedText(double bytesPerSecond) {
    char text[256];
    if (bytesPerSecond < 1000) std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    else if (bytesPerSecond < 1000000) std::snprintf(text, sizeof text, "%.0f KB/s", bytesPerSecond * 0.001);
    else std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond * 0.000001);
    return String::FromAscii(text);
}

// Each side picks its own unit: 250,000,000 of 2,000,000,000 gives "250 MB of 2.0 GB (12%)". The
// share is cut, not rounded, so 100% appears only once everything expected has arrived.
String amountText(std::int64_t received, std::int64_t total) {
    char text[256];
    int used = received <= 1000000000 ? std::snprintf(text, sizeof text, "%.0lf MB of ", static_cast<double>(received) * 0.000001)
                                      : std::snprintf(text, sizeof text, "%.1lf GB of ", static_cast<double>(received) * 0.000000001);
    used += total <= 1000000000 ? std::snprintf(text + used, sizeof text - used, "%.0lf MB", static_cast<double>(total) * 0.000001)
                                : std::snprintf(text + used, sizeof text - used, "%.1lf GB", static_cast<double>(total) * 0.000000001);
    // With nothing expected there is no share to show.
    if (total > 0)
        std::snprintf(text + used, sizeof text - used, " (%u%%)", static_cast<unsigned>((100 * received) / total));
    return String::FromAscii(text);
}
