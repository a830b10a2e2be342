#pragma once
// The one narrow interface between our code and the operating system. The Win32 backend makes
// the real calls; the Linux backend is headless (no windows; message boxes go to the recorder or
// to stderr). Every other part of the program reaches the system through here.
#include "String.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// Message box flags and answers, with the values of the Win32 API (named apart from its macros).
enum : unsigned {
    ButtonsOk = 0x0,
    ButtonsOkCancel = 0x1,
    ButtonsYesNo = 0x4,
    IconError = 0x10,
    IconQuestion = 0x20,
    IconWarning = 0x30,
    IconInformation = 0x40,
};
enum : int { AnswerOk = 1, AnswerCancel = 2, AnswerYes = 6, AnswerNo = 7 };

// A modal message box without an owner window, shown from whichever thread meets it.
// Returns the button pressed (AnswerOk when only OK is offered).
int MsgBox(const String& text, const String& caption, unsigned flags);

struct RecordedMessage {
    String text;
    String caption;
    unsigned flags;
};

// While alive, message boxes of every thread are recorded instead of shown, and answered with
// `answer`. Tests install one, since a real modal box would block them.
class MessageBoxRecorder {
public:
    explicit MessageBoxRecorder(int answer = AnswerOk);
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<RecordedMessage> Messages() const;
    void Clear();

private:
    friend int MsgBox(const String&, const String&, unsigned);
    int answer_;
};

// Console programs: from now on message boxes are printed to stderr as "[caption] text" and
// answered with OK, on every system, recorder or not.
void SetConsoleMessageBoxes(bool console);

// Ends the process at once with the exit code; no destructors run.
[[noreturn]] void ExitProcess(unsigned code);

std::int64_t PerformanceCounter();
std::int64_t PerformanceFrequency();

// Locale-aware comparison of the user's locale, ignoring case: <0, 0 or >0. The headless backend
// compares the case-folded texts by code point.
int CompareTextIgnoreCase(const String& a, const String& b);

unsigned ProcessId();

// Full path of the running executable, and its folder with a trailing separator.
String ExePath();
String ExeFolder();

// The folder the updater serves: its executable's folder, unless a headless program or a test has
// set another one (the headless runner works in its current folder).
String AppFolder();
void SetAppFolder(const String& folder);

// Files and folders. Paths may use "\" or "/"; the headless backend turns "\" into "/".
// Failures leave their system error code for LastErrorCode() (GetLastError, or errno headless).
using FileHandle = std::intptr_t;
constexpr FileHandle InvalidFile = -1;
// Creates or truncates for writing; others may read meanwhile, and write too when shareWrite.
FileHandle OpenForWrite(const String& path, bool shareWrite);
// Opens an existing file for reading; others may read, write and delete meanwhile.
FileHandle OpenForRead(const String& path);
bool ReadBytes(FileHandle file, void* buffer, std::uint32_t count, std::uint32_t* read);
// Reads at `offset` (the file's position for ReadBytes is undefined afterwards); `read` less than
// `count` at its end.
bool ReadBytesAt(FileHandle file, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* read);
bool WriteBytes(FileHandle file, const void* buffer, std::uint32_t count, std::uint32_t* written);
void CloseFileHandle(FileHandle file);
// The size of an open file; -1 when it cannot be told.
std::int64_t FileSize(FileHandle file);
// The size of the file at `path`, without opening it; nothing when there is none.
std::optional<std::uint64_t> FileLength(const String& path);
// Whether `path` could be written now: true when it does not exist, or when it opens for writing
// (opened and closed unchanged). False when another program holds it, as a running game does.
bool CanWrite(const String& path);
// Moves `from` over `to` in one step, replacing it: a reader sees the old file or the new one.
// On Windows the move is written through: it returns once the move is on the disk.
bool MoveFileOver(const String& from, const String& to);
// Makes what was written to `file` durable: its bytes and its size are on the disk when this
// returns (fsync; FlushFileBuffers, which needs a handle opened for writing).
bool FlushFile(FileHandle file);
// Makes every file written on the file system that holds `folder` durable at once, in one call
// (syncfs): far cheaper than a flush per file for thousands of small ones. False where the
// system has no such call (Windows): flush each file then.
bool FlushFileSystem(const String& folder);
// Makes the names created, replaced or removed in `folder` durable, so that a move over a file
// survives a power cut (fsync of the folder on Linux; FlushFileBuffers of the folder on Windows,
// where it is a best effort: NTFS journals its names, and the moves are written through).
bool FlushFolder(const String& folder);
// Starts writing back what was written to `file` so far without waiting for it, so that the
// flush before its move finds little left to do (Linux; nothing elsewhere).
void StartWriteBack(FileHandle file);
bool RemoveFile(const String& path);
// Bytes free for this user on the disk that holds `folder`; nothing when it cannot be told.
std::optional<std::uint64_t> FreeDiskSpace(const String& folder);
// How the player names the disk that holds `folder`: "C:" on Windows, the mount point elsewhere.
String VolumeName(const String& folder);
bool MakeDirectory(const String& path);
unsigned LastErrorCode();
// What a failed file operation's system error code means for the player.
enum class FileFault {
    DiskFull,      // no space left on the disk (or the user's quota is spent)
    AccessDenied,  // the file or its folder may not be written: read-only, or the user lacks the right
    InUse,         // another program holds the file
    PathTooLong,   // the path is longer than the system takes
    Other,
};
FileFault ClassifyFileError(unsigned code);
// Whether `path` (relative to the current folder, or full) is longer than the system opens: on
// Windows a full path of MAX_PATH characters or more (the launcher does not ask for long paths),
// elsewhere a name of more than 255 bytes or a path of more than 4,095. The system then often
// answers only that the file was not found.
bool PathTooLongForSystem(const String& path);
// The code of a denied access (ERROR_ACCESS_DENIED, or EACCES headless).
#ifdef _WIN32
constexpr unsigned ErrorAccessDenied = 5;
#else
constexpr unsigned ErrorAccessDenied = 13;
#endif
#ifndef _WIN32
// The UTF-8 file-system path of a path that may use "\\" as its separator.
std::string NativePath(const String& path);
#endif

// The path separator of this system, as the engine writes files with it.
constexpr char16_t PathDelimiter =
#ifdef _WIN32
    u'\\';
#else
    u'/';
#endif

} // namespace sys
