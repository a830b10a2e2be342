// Replacing the running updater: fetch the listed copy, then a script that waits for this process
// to end, puts the new copy in place and starts it.
#include "DownloaderThread.h"

#include "Controls.h"
#include "FolderFiles.h"
#include "Forms.h"
#include "Shell.h"
#include "System.h"

#include <algorithm>

namespace {

String fileNameOf(const String& path) {
    const std::size_t slash = path.view().find_last_of(u"\\/");
    return slash == String::npos ? path : path.SubString(slash + 1);
}

// The script reads "%" as the start of a variable: names carry it doubled.
String quoted(const String& name) {
    std::u16string text = u"\"";
    for (char16_t c : name.u16()) {
        text += c;
        if (c == u'%') text += u'%';
    }
    return String(text + u"\"");
}

} // namespace

TStringList selfUpdateScript(unsigned processId, const String& exeName, const String& path, const String& newCopy) {
    // The running executable cannot be deleted or replaced until its process has ended (nor while
    // another program holds it): each attempt doubles as the wait, once a second for a minute.
    // When that time runs out nothing is replaced and nothing is started, so the old launcher
    // never comes back to fetch its new copy again; the copy, which no later run would take up,
    // is removed.
    TStringList lines;
    lines.Add(u"@echo off");
    lines.Add(u"chcp 65001");
    lines.Add(u"taskkill /PID " + IntToStr(processId));
    lines.Add(u"set tries=0");
    lines.Add(u":replace");
    lines.Add(u"ping 127.0.0.1 -n 2 > nul");
    if (!newCopy.IsEmpty()) {
        lines.Add(u"move /y " + quoted(newCopy) + u" " + quoted(path) + u" > nul");
        lines.Add(u"if not exist " + quoted(newCopy) + u" goto start");
    } else {
        lines.Add(u"del " + quoted(exeName));
        lines.Add(u"if not exist " + quoted(exeName) + u" goto start");
    }
    lines.Add(u"set /a tries+=1");
    lines.Add(u"if %tries% lss 60 goto replace");
    if (!newCopy.IsEmpty()) lines.Add(u"del " + quoted(newCopy));
    lines.Add(u"goto end");
    lines.Add(u":start");
    lines.Add(u"start \"\" " + quoted(path));
    lines.Add(u":end");
    lines.Add(u"del update.bat");
    return lines;
}

void saveScript(const TStringList& lines, const String& fileName) {
    std::string bytes;
    for (int i = 0; i < lines.Count(); ++i) {
        bytes += lines[i].ToUtf8();
        bytes += "\r\n";
    }
    TFileStream out(fileName, fmCreate);
    out.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

bool isEarlierCopyName(const String& name, const String& exeName) {
    // exeName, ".", the process id, "-", the moment, ".new" (StagedFile::NextCopyName).
    const std::u16string_view text = name.view(), exe = exeName.view();
    if (text.size() < exe.size() + 8 || text.substr(0, exe.size()) != exe || text[exe.size()] != u'.' || !name.EndsWith(u".new"))
        return false;
    const std::u16string_view tag = text.substr(exe.size() + 1, text.size() - exe.size() - 5);
    const std::size_t dash = tag.find(u'-');
    if (dash == std::u16string_view::npos || dash == 0 || dash + 1 == tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i)
        if (i != dash && (tag[i] < u'0' || tag[i] > u'9')) return false;
    return true;
}

void removeEarlierCopies() {
    const String exeName = fileNameOf(sys::ExePath());
    // A copy whose run was killed before its script, or whose script gave up, is never taken up:
    // each run downloads under a name of its own, so without this they would pile up.
    FolderFiles folder;
    const String appFolder = sys::AppFolder();
    folder.Read(appFolder.IsEmpty() ? appFolder : appFolder.SubString(0, appFolder.Length() - 1), 65536);
    const String own = StagedFile::NextCopyName(exeName);
    for (const String& name : folder.Names())
        if (name != own && isEarlierCopyName(name, exeName)) sys::RemoveFile(sys::AppFolder() + name);
}

int selfUpdate(TDownloaderThread* thread, File selfEntry) {
    const String exePath = sys::ExePath();
    std::uint8_t digest[16];
    // An executable that cannot be read for its digest is left as it is: no self-update.
    if (!hashFile(exePath, digest)) return 0;
    if (std::equal(digest, digest + 16, selfEntry.hash.begin())) return 0;

    thread->setStatusText(kTextDownloading, selfEntry.path);
    thread->handOver();

    TransferList list{selfEntry, File()};
    thread->current = list.begin();
    thread->hasCurrent = true;
    thread->total = selfEntry.size;
    thread->received = 0;
    thread->digestMismatch = false;
    thread->fields.SetTotalPos(0).SetTotalMax(thread->total);
    thread->handOver();

    thread->lastTick = sys::PerformanceCounter();
    CURLcode result = CURLE_OK;
    // Only a whole stream with the listed digest may replace the updater.
    const bool whole = fetchStream(thread, curl, result);
    thread->hasCurrent = false;

    if (!whole || thread->digestMismatch) {
        const String problem = thread->transferProblem();
        thread->noteFailure(RunOutcome::Failed, selfEntry.path + u": " + (problem.IsEmpty() ? String(u"the answer was not the whole file") : problem));
        abandonEntry(thread);
        thread->lblStatus->Tag = kTextCouldNotUpdate;
        // A copy with another digest than the list's is never started; "Hashes mismatch!" told why,
        // as the player's own disk told why it could not be written.
        if (!whole && !thread->localFailure) {
            const String secure = thread->secureConnectionFailure();
            sys::MsgBox(thread->lastStalled ? stalledText(selfEntry.path) : secure.IsEmpty() ? selfEntry.path : selfEntry.path + u"\n" + secure,
                        u"Unable to download...", sys::IconError);
        }
        thread->fields.SetStatus(thread->interfaceText(kTextCouldNotUpdate));
        thread->handOver();
        return -1;
    }

    curl_easy_cleanup(curl);
    curl = nullptr;
    const String folder = sys::AppFolder();
    const String exeName = fileNameOf(exePath);
    // The download went beside the running file, under a name of this run's, exactly when it
    // bears its name.
    const String newCopy = selfEntry.path == exeName ? StagedFile::NextCopyName(selfEntry.path) : String();
    saveScript(selfUpdateScript(sys::ProcessId(), exeName, selfEntry.path, newCopy), folder + u"update.bat");
    // Quoted: a folder with blanks must not start another program. In the updater's folder,
    // where the script's names lie.
    sys::StartHidden(u"\"" + folder + u"update.bat\"", folder);
    Application->Terminate();
    return 1;
}
