#include "EngineFixture.h"

#include "InterfaceTexts.h"

#include <bzlib.h>
#include <curl/curl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/md5.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace enginetest {

std::string bzip2(const std::string& content, int level) {
    std::string out(content.size() + content.size() / 100 + 700, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(content.data()), static_cast<unsigned>(content.size()), level, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    out.resize(length);
    return out;
}

std::string numbered(const std::string& name, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += name + " line " + std::to_string(i * 7919 % 1000) + "\n";
    return text;
}

std::array<std::uint8_t, 16> md5(const std::string& content) {
    std::array<std::uint8_t, 16> digest{};
    MD5(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
    return digest;
}

std::string hexMd5(const std::string& content) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : md5(content)) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string timestampHex(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(bits));
    return text;
}

std::string hexOf(const std::array<std::uint8_t, 32>& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

File entryFor(const String& path, const std::string& content, double timestamp) {
    return File(false, false, path, hexMd5(content).c_str(), static_cast<std::int64_t>(bzip2(content).size()), timestamp);
}

namespace {

// One folder per process: builds and worktrees may run the same tests at once. A death test's
// child runs its test again and ends without tearing down; its folder lies inside the one of
// the process that started it (named in the environment it inherits), which that one removes.
std::filesystem::path processFolder() {
    static const std::filesystem::path folder = [] {
        const char* variable = "VELKARION_ENGINE_TESTS_FOLDER";
        const std::string pid = std::to_string(sys::ProcessId());
        std::filesystem::path own;
        if (const char* parent = std::getenv(variable); parent && *parent) {
            own = std::filesystem::path(parent) / ("child." + pid);
        } else {
            own = std::filesystem::temp_directory_path() / ("engine_tests." + pid);
#ifdef _WIN32
            _putenv_s(variable, own.string().c_str());
#else
            setenv(variable, own.string().c_str(), 1);
#endif
        }
        // What a crashed run with the same process id left behind is not this run's.
        std::error_code ignored;
        std::filesystem::remove_all(own, ignored);
        return own;
    }();
    return folder;
}

// libcurl's global state for the whole program: every engine thread takes it and gives it back,
// and the last to give it back tears down what the next one sets up again (its TLS library
// included), once for every thread a test makes.
class CurlGlobalState : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    void TearDown() override { curl_global_cleanup(); }
};
const auto* const curlGlobalState = ::testing::AddGlobalTestEnvironment(new CurlGlobalState);

} // namespace

void EngineTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    game = processFolder() / (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(game);
    sys::SetAppFolder(String(game.u16string()));

    interface_texts::Load(texts, 0);
}

void EngineTest::TearDown() {
    std::filesystem::current_path(previousDirectory_);
    sys::SetAppFolder(String());
    std::error_code ignored;
    std::filesystem::remove_all(game.parent_path(), ignored);
}

DownloadSettings EngineTest::settings(const String& address, bool fullCheck) {
    return makeDownloadSettings(*this, texts, address, u"game.exe", fullCheck);
}

void EngineTest::runToEnd(TDownloaderThread& thread) {
    thread.Start();
    while (!thread.Finished()) CheckSynchronize(10);
    while (CheckSynchronize()) {}
}

} // namespace enginetest
