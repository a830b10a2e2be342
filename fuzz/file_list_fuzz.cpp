// libFuzzer target: the list reader on any body. It must read, refuse with a message or raise the
// run's errors, never read past its input; what it reads must be ordered and without duplicates.
#include "DownloaderThread.h"
#include "Exception.h"
#include "System.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sys::MessageBoxRecorder recorder;
    TMemoryStream body;
    body.WriteBuffer(data, static_cast<std::int64_t>(size));
    body.SetPosition(0);
    FileSet files = makeFileSet();
    File self;
    try {
        if (!parseFileList(body, files, self)) {
            if (recorder.Messages().empty()) std::abort();  // a refusal always says why
            return 0;
        }
    } catch (const Exception&) {
        return 0;  // invalid hash or timestamp: the run shows it
    }
    const File* previous = nullptr;
    for (const File& entry : files) {
        if (previous && !fileLess(*previous, entry)) std::abort();
        previous = &entry;
    }
    return 0;
}
