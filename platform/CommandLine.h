#pragma once
// The program's arguments as texts. On Windows they are taken from the wide command line, so that
// names outside the system's code page survive; elsewhere they are decoded from UTF-8.
#include "String.h"

#include <vector>

namespace sys {

// The arguments after the program's name.
std::vector<String> CommandLineArguments(int argc, char** argv);

} // namespace sys
