/*
 * Builds the argument list without the program's name, from the wide command line on Windows and
 * from argv elsewhere.
 */
#include "CommandLine.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace sys {

std::vector<String> CommandLineArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<String> arguments;
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If the split fails, the list stays empty.
    if (wide) {
        for (int i = 1; i < count; ++i) arguments.emplace_back(wide[i]);
        ::LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) arguments.push_back(String::FromUtf8(argv[i]));
#endif
    return arguments;
}

} // namespace sys
