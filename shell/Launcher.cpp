// The program entry: the backdrop and the foreground window, then the message loop until the
// main form closes.
#include "Exception.h"
#include "Forms.h"
#include "MainWnd.h"

#include <windows.h>
#include <objbase.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // The shell's link and taskbar objects live in a single-threaded apartment.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    try {
        CreateLauncherWindows();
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
