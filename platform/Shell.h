#pragma once
// What the user's shell does for a program: open an address with its default handler, start
// another program. Tests install a recorder, since a real browser or game must not start from them.
#include "String.h"

#include <vector>

namespace sys {

// Opens `address` with the user's default handler (the browser for a web address), owned by the
// window `owner` (null for none). The outcome is not reported: the shell tells the user itself.
void OpenAddress(const String& address, void* owner);

// Starts the program at `path` as a new process, shown normally, in the current folder. The path
// is the program's whole name (it is never split at blanks) and is also its first argument.
// Returns whether the process started. Headless programs start nothing and return false.
bool StartProgram(const String& path);

// Starts a program without showing its window, in `folder` (empty: the current one); the command
// line is passed whole. Returns whether the process started. Headless programs start nothing and
// return false.
bool StartHidden(const String& commandLine, const String& folder = String());

struct RecordedShellCall {
    enum Kind { Open, Start, StartHidden } kind;
    String target;
    String folder;  // where a hidden start was to run; empty for the current folder
};

// While alive, OpenAddress, StartProgram and StartHidden of every thread are recorded instead of
// carried out; the two starts then answer `started`.
class ShellRecorder {
public:
    explicit ShellRecorder(bool started = true);
    ~ShellRecorder();
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;

    std::vector<RecordedShellCall> Calls() const;
};

} // namespace sys
