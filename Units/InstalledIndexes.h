#pragma once
// The chunk indexes of the large files installed here, kept beside data.dat in "data.dat.chunks":
// the next update of such a file knows where its chunks lie without reading it whole. What it
// holds only says where to copy from; every file made from it is proven by its whole digest, and
// an index that did not describe the file on disk is forgotten.
//
// Format, little-endian: "VKII", version (u32, 1), then per file: the listed path's UTF-8 length
// (u32) and bytes, the index's length (u32) and bytes (ChunkIndex.h).
#include "ChunkIndex.h"
#include "String.h"

#include <optional>
#include <string>

namespace installedindexes {

// Where the indexes lie for the game program `gameExe`: beside data.dat.
String StatePath(const String& gameExe);
// The index kept for the listed `path` (compared as the file set compares paths), when one is kept
// and reads whole.
std::optional<chunks::ChunkIndex> Find(const String& gameExe, const String& path);
// Keeps `indexBytes` for `path` in place of what was kept for it; the file is written anew beside
// and moved over the old one. A failure to write leaves it as it was: nothing depends on it.
void Keep(const String& gameExe, const String& path, const std::string& indexBytes);
// Drops what is kept for `path`.
void Forget(const String& gameExe, const String& path);

} // namespace installedindexes
