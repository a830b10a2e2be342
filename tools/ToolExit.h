#pragma once
// What every tool's exit code means, the same in each (their --help lists them).
#include "Exception.h"

enum ToolExitCode : int {
    kExitDone = 0,           // the work is done (for the headless runner: the game is up to date)
    kExitFailed = 1,         // it could not be done; the last line says why
    kExitBadArguments = 2,   // the command line is not one the tool takes
    kExitRefused = 3,        // the input is one the tool, or the launcher, must not take
};

// An argument that is not one: exit code 2.
class BadArgument : public Exception {
public:
    using Exception::Exception;
};
