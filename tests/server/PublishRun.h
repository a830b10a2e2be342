#pragma once
// The publish executable of this build, run as an operator runs it: arguments in, its output and
// exit code out. For the test programs that hold its path (build_paths PUBLISH_EXE).
#include "BuildPaths.h"
#include "Helpers.h"

#include <cstdio>
#include <string>
#ifndef _WIN32
#include <sys/wait.h>
#endif

// `wrapper` is a command line that runs the executable (a tracer); empty for none.
inline int runPublish(const std::string& arguments, std::string* output, const std::string& wrapper = "") {
    const std::string command = wrapper + (wrapper.empty() ? "" : " ") + "\"" + helpers::HostPath(BuildPath("PUBLISH_EXE")).string() +
                                "\" " + arguments + " 2>&1";
#ifdef _WIN32
    // cmd /c drops the first and the last quote of a line that starts with one.
    std::FILE* pipe = _popen(("\"" + command + "\"").c_str(), "r");
#else
    std::FILE* pipe = popen(command.c_str(), "r");
#endif
    if (!pipe) return -1;
    char block[4096];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) output->append(block, n);
#ifdef _WIN32
    return _pclose(pipe);
#else
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}
