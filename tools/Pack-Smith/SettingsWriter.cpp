#include "SettingsWriter.h"

#include "Exception.h"
#include "ListSignature.h"
#include "SettingsKey.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

namespace packsmith {

namespace {

void appendText(std::vector<std::uint8_t>& out, const String& text, const char16_t* what) {
    if (text.Length() > std::numeric_limits<std::uint16_t>::max())
        throw Exception(String(what) + u" is longer than 65535 characters");
    const auto put16 = [&out](std::uint16_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    put16(static_cast<std::uint16_t>(text.Length()));
    for (const char16_t unit : text.view()) put16(unit);
}

// Characters that Windows refuses in a file name.
bool isValidFileName(const String& name) {
    if (name.view().find_first_of(u"\\/:*?\"<>|") != std::u16string_view::npos) return false;
    for (const char16_t unit : name.view())
        if (unit < 0x20) return false;
    return true;
}

struct Check {
    std::function<bool(const Settings&)> fails;
    const char16_t* warning;
    // The launcher would refuse the settings, or could not do its work with them.
    bool refused = false;
};

const Check checks[] = {
    {[](const Settings& s) { return s.address.IsEmpty(); }, u"The update address is empty; the launcher cannot update anything.", true},
    {[](const Settings& s) { return !s.address.IsEmpty() && !s.address.EndsWith(u"/"); },
     u"The update address does not end with \"/\"; the launcher will refuse it.", true},
    {[](const Settings& s) {
         return !s.address.IsEmpty() && !s.address.StartsWithIgnoringAsciiCase(u"http://") && !s.address.StartsWithIgnoringAsciiCase(u"https://");
     },
     u"The update address is neither http:// nor https://."},
    {[](const Settings& s) {
         // A user name or password in the address would sit in every copy of the launcher.
         const std::size_t scheme = s.address.IndexOf(u"://");
         if (scheme == String::npos) return false;
         const std::size_t hostEnd = s.address.view().find_first_of(u"/?#", scheme + 3);
         return s.address.view().substr(scheme + 3, hostEnd == String::npos ? String::npos : hostEnd - scheme - 3).find(u'@') !=
                std::u16string_view::npos;
     },
     u"The update address carries a user name or password; anyone who has the launcher can read it."},
    {[](const Settings& s) { return s.gameExe.IsEmpty(); }, u"The game program is empty; the launcher cannot start the game.", true},
    {[](const Settings& s) { return s.gameExe.view().find(u'/') != std::u16string_view::npos; },
     u"The game program's path contains \"/\"; the launcher separates folders with \"\\\"."},
    {[](const Settings& s) {
         return s.gameExe.StartsWith(u"\\") || s.gameExe.view().find(u':') != std::u16string_view::npos;
     },
     u"The game program's path is not relative to the launcher's folder; the launcher cannot start the game.", true},
    {[](const Settings& s) { return !s.publicKey.IsEmpty() && !parsePublicKeys(s.publicKey); },
     u"The public key is not one (the base64 of 32 bytes); the launcher will refuse every list.", true},
    // Refused, not only warned about: the floor would be written and do nothing (the launcher
    // judges serials only of lists signed with its key), and the operator who asked for it would
    // believe new installations protected.
    {[](const Settings& s) { return s.minSerial && s.publicKey.IsEmpty(); },
     u"A minimum release serial without a public key does nothing; the launcher checks serials only of signed lists.", true},
    // The launcher refuses a record whose mirrors it cannot read, so Pack-Smith never writes one.
    {[](const Settings& s) {
         return std::any_of(s.mirrors.begin(), s.mirrors.end(), [](const String& mirror) { return !usableUpdateAddress(mirror); });
     },
     u"A mirror is not an http:// or https:// address ending with \"/\"; the launcher will refuse it.", true},
    {[](const Settings& s) { return !s.shortcutName.IsEmpty() && !isValidFileName(s.shortcutName); },
     u"The shortcut name contains characters that a file name cannot hold; the launcher cannot make the shortcut.", true},
};

} // namespace

std::vector<std::uint8_t> EncodeSettings(const Settings& settings) {
    std::vector<std::uint8_t> bytes;
    appendText(bytes, settings.reserved, u"The reserved text");
    appendText(bytes, settings.address, u"The update address");
    appendText(bytes, settings.shortcutName, u"The shortcut name");
    appendText(bytes, settings.skipShortcut ? u"1" : u"0", u"");
    appendText(bytes, settings.reservedFlag ? u"1" : u"0", u"");
    appendText(bytes, settings.gameExe, u"The game program's path");
    // Without a key, a floor or a stall limit the record stays the six values it always was. Each
    // later value comes after the ones before it, where launchers that do not know it stop
    // reading; a value missing before a later one keeps its place with an empty text, which every
    // launcher reads as none.
    const bool mirrors = !settings.mirrors.empty();
    const bool limitOrLater = settings.stallLimit || mirrors;
    const bool floorOrLater = settings.minSerial || limitOrLater;
    if (!settings.publicKey.IsEmpty() || floorOrLater) appendText(bytes, settings.publicKey, u"The public key");
    if (floorOrLater)
        appendText(bytes, settings.minSerial ? String::FromUtf8(std::to_string(*settings.minSerial)) : String(), u"");
    if (limitOrLater) appendText(bytes, settings.stallLimit ? IntToStr(settings.stallLimit->Seconds()) : String(), u"");
    if (mirrors) appendText(bytes, joinMirrors(settings.mirrors), u"The mirrors");
    ScrambleSettings(bytes);
    return bytes;
}

std::vector<String> SettingsWarnings(const Settings& settings) {
    std::vector<String> warnings;
    for (const Check& check : checks)
        if (check.fails(settings)) warnings.emplace_back(check.warning);
    return warnings;
}

std::vector<String> SettingsRefusals(const Settings& settings) {
    std::vector<String> refusals;
    for (const Check& check : checks)
        if (check.refused && check.fails(settings)) refusals.emplace_back(check.warning);
    return refusals;
}

String DescribeSettings(const Settings& settings) {
    const auto yesNo = [](bool flag) { return String(flag ? u"yes" : u"no"); };
    return u"reserved:      " + settings.reserved + u"\n" +
           u"address:       " + settings.address + u"\n" +
           u"shortcut name: " + settings.shortcutName + u"\n" +
           u"skip shortcut: " + yesNo(settings.skipShortcut) + u"\n" +
           u"reserved flag: " + yesNo(settings.reservedFlag) + u"\n" +
           u"game program:  " + settings.gameExe + u"\n" +
           u"public key:    " + (settings.publicKey.IsEmpty() ? String(u"none (lists are not checked for a signature)") : settings.publicKey) +
           u"\n" +
           u"min serial:    " +
           (settings.minSerial                ? String::FromUtf8(std::to_string(*settings.minSerial))
            : settings.publicKey.IsEmpty() ? String(u"none")
                                           : String(u"none (a new installation takes any list signed with the key)")) +
           u"\n" +
           u"stall limit:   " +
           (settings.stallLimit ? IntToStr(settings.stallLimit->Seconds()) + u" s"
                                : IntToStr(StallLimit::DefaultSeconds) + u" s (the launcher's default)") +
           u"\n" +
           u"mirrors:       " + (settings.mirrors.empty() ? String(u"none") : joinMirrors(settings.mirrors)) + u"\n";
}

} // namespace packsmith
