#pragma once
// A file written beside its target and moved over it only once it is proven. Whatever did not
// arrive whole or failed its digest never stands under the target's name, and the installed copy
// stays as it was until its replacement is proven. Every download writes through one of these.
// A replacement survives a power cut: the file's bytes are flushed before it is moved, and its
// folder after.
#include "String.h"
#include "System.h"

#include <cstdint>
#include <string_view>

class CommitGroup;

class StagedFile {
public:
    // Where `target` is written until it is proven: beside it, ".new" appended. Lists never name
    // such a file, so it cannot be taken for an installed one.
    static String StagingName(const String& target);
    // Where what an earlier attempt wrote of `target` waits to be read again by the next one: no
    // staging name can end so, since lists never name a file ending in ".new".
    static String ResumeName(const String& target);
    // Where the running updater's next copy waits for its script to move it: beside it, under a
    // name that only this process writes, so that a second launcher started meanwhile cannot put
    // other bytes where the script will take them from.
    static String NextCopyName(const String& target);
    // The folder part of `path`, up to its last separator ("" for a name alone).
    static String FolderOf(const String& path);
    // Writes `bytes` as the whole of `path` so that a kill or a power cut finds the old file or
    // the new one, never a torn or empty one: beside it, flushed, moved over it, its folder
    // flushed. False, with the system's error code, when any step failed; nothing is left beside.
    static bool WriteWhole(const String& path, std::string_view bytes, unsigned* error);

    StagedFile() = default;
    ~StagedFile();  // an unfinished file is discarded
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Starts writing `target` anew at its staging name. With `keepBeside` the file is written at
    // NextCopyName and stays there once proven (the running updater's next copy, which its script
    // moves into place once the updater has ended), and the target is not looked at. False, with the system's error
    // code, when the target exists but cannot be written now (a running game holds it), or the
    // staging file cannot be created.
    bool Open(const String& target, bool keepBeside, unsigned* error);
    bool IsOpen() const { return handle_ != sys::InvalidFile; }
    // False, with what was written, when the write failed or was short.
    bool Write(const void* data, std::uint32_t count, std::uint32_t* written);
    // Bytes written since Open.
    std::int64_t Size() const { return size_; }
    const String& Target() const { return target_; }

    // Flushes the file, closes it and moves it over the target, then flushes the target's folder.
    // False, with the system's error code, when the file cannot be flushed or the target cannot
    // be replaced (a program holds it); the staging file is removed then.
    bool Commit(unsigned* error);
    // The same, later and together with other proven files: `group` takes the file over and
    // puts it in place when it settles. A file of the updater's own (kept beside) or of a check
    // of a server is committed at once.
    bool CommitWith(CommitGroup& group, unsigned* error);
    // From now on a proven file is removed instead of moved over its target: a check of a server
    // that installs nothing.
    void ProveOnly() { proveOnly_ = true; }
    // Closes the file and removes it; the target stays as it was. Nothing happens when none is open.
    void Discard();
    // Flushes and closes the file and leaves it at its staging name, for a later attempt to take
    // up what it holds. It is never taken for the target.
    void Keep();

private:
    sys::FileHandle handle_ = sys::InvalidFile;
    String target_, staging_;
    bool keepBeside_ = false;
    bool proveOnly_ = false;
    std::int64_t size_ = 0;
    std::int64_t sinceWriteBack_ = 0;  // bytes written since write-back was last started
};
