#pragma once
#include <stdexcept>
// A headless window with the run's controls, a game folder that is the current directory and the
// updater's folder, the English interface texts, and bzip2/MD5 helpers to build bodies.
#include "ALProgressBar.h"
#include "Controls.h"
#include "DownloaderThread.h"
#include "ImgBtn.h"
#include "System.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace enginetest {

// Writes data.dat as a run that installed `value` would; a test cannot go on when it fails.
inline void storeTimestamp(const String& path, double value) {
    unsigned error = 0;
    if (!writeStoredTimestamp(path, value, &error)) throw std::runtime_error("data.dat could not be written");
}

// Records what the run shows on the taskbar button.
class RecordingTaskbar : public TTaskbarProgress {
public:
    void SetProgressState(TaskbarState state) override { states.push_back(state); }
    void SetProgressValue(std::uint64_t completed, std::uint64_t total) override { values.emplace_back(completed, total); }
    std::vector<TaskbarState> states;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> values;
};

// One bzip2 stream, as libbzip2 writes it with blocks of `level` × 100,000 bytes.
std::string bzip2(const std::string& content, int level = 9);
std::array<std::uint8_t, 16> md5(const std::string& content);
std::string hexMd5(const std::string& content);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// A timestamp as files.xml carries it: the 16 hexadecimal digits of the double's bits.
std::string timestampHex(double value);
// A SHA-256 digest as a signed list carries it: 64 lower-case hexadecimal digits.
std::string hexOf(const std::array<std::uint8_t, 32>& digest);
// `lines` lines of text that name `name`, compressible as game text is.
std::string numbered(const std::string& name, int lines);
// A listed entry for `content`, with the size of its compressed stream.
File entryFor(const String& path, const std::string& content, double timestamp = 0.0);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    DownloadSettings settings(const String& address, bool fullCheck = false);
    // Starts the run and serves the main thread until it has ended.
    void runToEnd(TDownloaderThread& thread);

    std::filesystem::path game;  // the current directory during the test

public:
    // The run's controls, as a window holds them.
    TComponent owner{nullptr};
    TLabel* lblStatus = new TLabel(&owner);
    TLabel* downloadStatus = new TLabel(&owner);
    TLabel* speedStatus = new TLabel(&owner);
    TALProgressBar* file_progress = new TALProgressBar(&owner);
    TALProgressBar* total_progress = new TALProgressBar(&owner);
    TImgBtn* StartBtn = new TImgBtn(&owner);
    TImgBtn* FullCheckBtn = new TImgBtn(&owner);

protected:
    TStringList texts;
    RecordingTaskbar taskbar;
    TTaskbarProgress* taskbarInterface = &taskbar;
    double storedTimestamp = 0.0;
    sys::MessageBoxRecorder messages;

private:
    std::filesystem::path previousDirectory_;
};

} // namespace enginetest
