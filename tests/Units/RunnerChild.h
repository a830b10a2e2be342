#pragma once
// The headless runner as a child process in the game folder (the current directory), for runs
// whose failure ends the launcher's process. It prints message boxes as "[caption] text" and
// status lines as they change; a failed run ends with code 1 and a line that says why.
#include "BuildPaths.h"
#include "TestPrograms.h"

#include <string>
#include <vector>

namespace enginetest {

struct RunnerOutcome {
    int exitCode = -1;
    std::string messages;  // "[caption] text" lines, and the batch failure's closing line
    std::string status;    // the last status line
    std::string verdict;   // the runner's closing line on a failure, "headless-runner: ..."
};

inline RunnerOutcome runRunner(const std::string& address, const std::vector<std::u16string>& extra = {}) {
    std::vector<std::u16string> args = {u"--address", String::FromUtf8(address).u16(), u"--game-exe", u"game.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    const programs::Result result = programs::Run(programs::Built(BuildPath("HEADLESS_RUNNER_EXE")), args);
    RunnerOutcome outcome;
    outcome.exitCode = result.exitCode;
    std::size_t at = 0;
    while (at < result.output.size()) {
        const std::size_t end = std::min(result.output.find('\n', at), result.output.size());
        const std::string line = result.output.substr(at, end - at);
        at = end + 1;
        if (line.rfind("headless-runner: ", 0) == 0) outcome.verdict = line;
        else if (line.rfind('[', 0) == 0 || line == "Path is case-sensitive - try to correct it.") outcome.messages += line + "\n";
        else if (!line.empty() && line.rfind("  ", 0) != 0) outcome.status = line;
    }
    return outcome;
}

} // namespace enginetest
