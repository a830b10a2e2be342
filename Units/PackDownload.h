#pragma once
// Small files fetched by ranges of the packs that hold their streams back to back: single-range
// GETs of objects that a cache keeps for ever, decoded by the batch decoder like a batch answer.
// Whatever a pack does not serve as asked (missing, ranges refused, bytes that are not the listed
// streams) goes to download.php, as from a server without packs.
#include "DownloaderThread.h"

// Puts the entries from `thread->current` on whose streams lie in packs first, by pack and offset;
// the others keep their order after them. Nothing moves when the run uses no objects.
void packedFilesFirst(TDownloaderThread* thread, TransferList& files);
// Fetches the entries from `thread->current` on that lie in packs, and leaves `current` at the
// first entry for download.php: those without a pack, then those their pack did not serve. False
// after a failure that has been reported.
bool downloadPackedFiles(TDownloaderThread* thread, TransferList& files);
