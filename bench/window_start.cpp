// The launcher's start in process, without the second or so that Wine takes to start a process:
// the image pack, then both windows made and shown, as the program entry does it; then both are
// destroyed again. Timed ROUNDS times (default 30) after one round that is not counted, and beside
// it one load of the image pack alone (restored and proved against its digest).
//
//   wine window-start-bench.exe [ROUNDS]
//
// The settings are made here: an address where nothing listens, so the run that each foreground
// window starts ends at once, and no desktop shortcut.
#include "Forms.h"
#include "MainWnd.h"
#include "Pngpack.h"
#include "Resources.h"
#include "Settings.h"
#include "SettingsWriter.h"
#include "System.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The unreachable server's message would wait for a click.
    sys::MessageBoxRecorder boxes;
    Settings wanted;
    wanted.address = u"http://127.0.0.1:9/";
    wanted.gameExe = u"Game.exe";
    wanted.skipShortcut = true;
    sys::RegisterRcData(SettingsResourceId, packsmith::EncodeSettings(wanted));

    std::vector<double> milliseconds, packLoads;
    for (int round = 0; round <= rounds; ++round) {
        const auto loading = std::chrono::steady_clock::now();
        { TPngPack pack(1); }
        const std::chrono::duration<double, std::milli> loaded = std::chrono::steady_clock::now() - loading;
        if (round > 0) packLoads.push_back(loaded.count());

        const auto start = std::chrono::steady_clock::now();
        CreateLauncherWindows();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (round > 0) milliseconds.push_back(took.count());
        delete MainFormFG;
        MainFormFG = nullptr;
        delete MainForm;
        MainForm = nullptr;
        Application->ProcessMessages();
    }
    for (auto* times : {&milliseconds, &packLoads}) std::sort(times->begin(), times->end());
    std::printf("both windows made and shown: median %.1f ms, fastest %.1f ms, slowest %.1f ms (%d rounds)\n",
                milliseconds[milliseconds.size() / 2], milliseconds.front(), milliseconds.back(), rounds);
    std::printf("one load of the image pack:   median %.1f ms, fastest %.1f ms\n", packLoads[packLoads.size() / 2],
                packLoads.front());
    return 0;
}
