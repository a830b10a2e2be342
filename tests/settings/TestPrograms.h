#pragma once
// Helpers for tests that run our programs as separate processes: the stand-in launcher, Pack-Smith
// and pack-builder. The same on both builds (under Wine the children are Windows processes too).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace programs {

namespace fs = std::filesystem;

struct Result {
    int exitCode;
    std::string output;  // stdout and stderr together, lines ending in LF
};

// Runs `exe` with `args` and waits for it.
Result Run(const fs::path& exe, const std::vector<std::u16string>& args);

// A program of the build, by the path CMake gave at configure time.
fs::path Built(const char* path);

// An empty folder of this test's own under the system's temporary folder, removed with the object.
class Scratch {
public:
    explicit Scratch(const std::string& name = "scratch");
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& Path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Copies `from` over `to` (libstdc++'s overwriting copy fails on Windows).
void CopyOver(const fs::path& from, const fs::path& to);

std::vector<std::uint8_t> ReadBytes(const fs::path& file);
void WriteBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes);

// The "key=value" lines of a stand-in's report, in order.
using Report = std::vector<std::pair<std::string, std::string>>;
Report ReadReport(const fs::path& file);
// The values of `key`, in order.
std::vector<std::string> Values(const Report& report, const std::string& key);

} // namespace programs
