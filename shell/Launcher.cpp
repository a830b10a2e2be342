// The program entry: the backdrop and the foreground window, then the message loop until the
// main form closes.
#include "Exception.h"
#include "Forms.h"
#include "MainWnd.h"
#include "OneLauncher.h"
#include "System.h"

#include <windows.h>
#include <objbase.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Listed files are opened relative to the current folder, and the launcher's own files lie in
    // its folder: a start from elsewhere (an elevated console, a shortcut without a folder, a
    // scheduler) must not install the game where it happened to be started.
    const String folder = sys::ExeFolder();
    if (!::SetCurrentDirectoryW(folder.w_str())) {
        const DWORD error = ::GetLastError();
        sys::MsgBox(u"Cannot work in the launcher's folder: " + folder, IntToStr(error), sys::IconError);
        return 1;
    }
    OneLauncher one(folder);
    if (one.AnotherRuns()) {
        if (!one.BringForward())
            sys::MsgBox(u"The launcher is already running in this folder.", u"Velkarion Official", sys::IconInformation);
        return 0;
    }
    // The shell's link and taskbar objects live in a single-threaded apartment.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    try {
        CreateLauncherWindows();
        if (MainForm) one.MarkWindow(MainForm->Handle());
#ifdef LAUNCHER_BUILD_LABEL
        // A build made to be told apart (the self-update test's newer copy) names itself on the
        // taskbar and in the task switcher.
        for (TMainForm* form : {MainForm, MainFormFG})
            if (form) form->SetCaption(form->Caption() + u" " LAUNCHER_BUILD_LABEL);
#endif
        Application->Run();
    } catch (const std::exception& error) {
        Application->ShowException(error);
    } catch (...) {
        Application->ShowException(Exception(String()));
    }
    delete MainFormFG;
    MainFormFG = nullptr;
    delete MainForm;
    MainForm = nullptr;
    return 0;
}
