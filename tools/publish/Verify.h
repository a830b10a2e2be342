#pragma once
// Checking an update folder as a launcher would take it, before it goes live: the list and its
// signature, and every entry's stream present, whole and unpacking to the listed digests, both
// under its path and as the object or the range of a pack the list names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace publish {

struct VerifyOptions {
    std::filesystem::path folder;  // what publish wrote: files.xml, the streams, download.php
    // The publisher's public key, or keys separated by blanks, as launchers hold them; empty to
    // leave the signature unchecked.
    std::string publicKeys;
    unsigned threads = 0;  // 0 for one per processor
    // Called after each entry, from the worker threads but never two at once.
    std::function<void(std::int64_t done, std::int64_t total)> progress;
};

struct VerifyReport {
    // A line each, "PATH: what is wrong", sorted: any one keeps the folder from going live.
    std::vector<std::string> problems;
    // The list would be refused whole by launchers holding the key: its signature is missing or
    // not the publisher's, or it is larger than launchers read.
    bool refused = false;
    // What could not be checked, and why.
    std::vector<std::string> notes;
    std::int64_t entries = 0;  // listed files checked, the launcher's own copy included
    std::int64_t objects = 0;  // objects and packs the list names, each checked against its name
};

// Reads every stream once. Raises nothing for what it finds; only a key that cannot be read.
VerifyReport Verify(const VerifyOptions& options);

} // namespace publish
