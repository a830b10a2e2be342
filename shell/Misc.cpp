/*
 * Makes a desktop shortcut by filling in a shell link object and saving that same object through
 * its IPersistFile interface. CreateShortcut supplies the running executable's path as the target.
 * The calling thread must already have COM initialised, because the link object is created through
 * CoCreateInstance.
 */
#include "Misc.h"

#include "Exception.h"
#include "System.h"

#include <windows.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

// Releases a COM interface when it goes out of scope.
template <class T>
struct ComRef {
    T* p = nullptr;
    ~ComRef() {
        if (p) p->Release();
    }
};

} // namespace

namespace Misc {

String DesktopFolder() {
    wchar_t folder[MAX_PATH + 1] = {};
    // The last argument, FALSE, asks the shell not to create a missing folder, so the lookup fails
    // and the empty result makes CreateDesktopIcon return early.
    if (!::SHGetSpecialFolderPathW(nullptr, folder, CSIDL_DESKTOPDIRECTORY, FALSE)) return String();
    return String(folder);
}

void CreateDesktopIcon(const String& target, const String& linkName, const String& workingDirectory,
                       const String& description) {
    if (linkName.IsEmpty()) return;
    const String desktop = DesktopFolder();
    if (desktop.IsEmpty()) return;
    const String linkPath = desktop + u"\\" + linkName + u".lnk";

    ComRef<IShellLinkW> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link.p))))
        throw Exception(u"The shell link object could not be created");
    // Declared after the link, so it is released first; both references are also dropped when an
    // exception leaves the function.
    ComRef<IPersistFile> file;
    if (FAILED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))))
        throw Exception(u"The shell link object cannot be saved");

    link.p->SetDescription(description.w_str());
    link.p->SetPath(target.w_str());
    link.p->SetWorkingDirectory(workingDirectory.w_str());
    // Stricter than the FAILED tests above: a success code other than S_OK raises too, and this
    // happens before Save.
    if (link.p->SetIconLocation(target.w_str(), 0) != S_OK) throw Exception(u"Assertion failure (Misc.cpp)");
    // A desktop that cannot be written to must not keep the launcher from starting.
    file.p->Save(linkPath.w_str(), FALSE);
}

} // namespace Misc

void CreateShortcut(const String& linkName, const String& workingDirectory, const String& description) {
    Misc::CreateDesktopIcon(sys::ExePath(), linkName, workingDirectory, description);
}
