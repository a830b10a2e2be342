/*
 * Starts a program, waits for it and returns its exit code with what it printed. The output goes
 * through a temporary file instead of a pipe, so a child that prints a lot cannot block on a full
 * buffer. That file is named after the test process alone, so Run is meant for one call at a time
 * within a process. Scratch gives a test its own folder, and the byte and report helpers carry
 * files between the test and the child. Byte reads and writes that fail throw, while a missing
 * report reads as empty.
 */
#include "TestPrograms.h"

#include "String.h"
#include "System.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace programs {

namespace {

#ifdef _WIN32
// Quotes one argument so that the child's CommandLineToArgvW gives it back unchanged.
std::wstring quote(const std::wstring& arg) {
    // An empty argument needs its quotes, or the child would not see it at all.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') { ++slashes; continue; }
        // Backslashes are special only before a quote: there they are doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}
#endif

} // namespace

Result Run(const fs::path& exe, const std::vector<std::u16string>& args) {
    const fs::path capture = fs::temp_directory_path() / ("velkarion-run-" + std::to_string(sys::ProcessId()) + ".txt");
    int code = -1;
#ifdef _WIN32
    std::wstring line = quote(exe.wstring());
    for (const auto& arg : args) line += L" " + quote(std::wstring(arg.begin(), arg.end()));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(capture.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the capture file");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    // The command line must be writable, as CreateProcessW may change it, and inheritance must be
    // on for the child to use the capture handle.
    const BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(out);
    if (!started) throw std::runtime_error("cannot start " + exe.string() + " (error " + std::to_string(GetLastError()) + ")");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit = 0;
    GetExitCodeProcess(process.hProcess, &exit);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    code = static_cast<int>(exit);
#else
    std::vector<std::string> texts{exe.string()};
    for (const auto& arg : args) texts.push_back(String(arg).ToUtf8());
    std::vector<char*> argv;
    // These pointers reach into texts, which must not change from here on.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) { dup2(out, 1); dup2(out, 2); close(out); }
        execv(texts[0].c_str(), argv.data());
        // Reached only when execv fails. _exit leaves the buffers and exit handlers copied from
        // the parent alone; 127 is the shells' code for a command not found.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives 128 plus the signal's number, as in shells: SIGABRT, 6,
    // gives 134.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    const auto bytes = ReadBytes(capture);
    fs::remove(capture);
    // Windows consoles end lines with CR LF; the tests compare lines.
    std::string output;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) output += static_cast<char>(bytes[i]);
    return {code, output};
}

fs::path Built(const char* path) {
    return fs::absolute(fs::path(path));
}

Scratch::Scratch(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = name;
    if (test) id = std::string(test->test_suite_name()) + "." + test->name() + "." + name;
    // Parameterised tests have slashes in their names, which would otherwise make nested folders.
    for (char& c : id)
        if (c == '/' || c == '\\') c = '_';
    path_ = fs::temp_directory_path() / ("velkarion-tests-" + std::to_string(sys::ProcessId())) / id;
    // An earlier process with the same id may have left files here.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

Scratch::~Scratch() {
    std::error_code ignored;
    // The error_code form reports file errors without throwing, which a destructor must not do.
    fs::remove_all(path_, ignored);
    fs::remove(path_.parent_path(), ignored);  // only when it is empty
}

void CopyOver(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    fs::copy_file(from, to);
}

std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

Report ReadReport(const fs::path& file) {
    Report report;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a=b=c gives the key a and the value b=c.
        const auto equals = line.find('=');
        if (equals != std::string::npos) report.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return report;
}

std::vector<std::string> Values(const Report& report, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& [k, v] : report)
        if (k == key) values.push_back(v);
    return values;
}

} // namespace programs
