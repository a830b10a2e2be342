#include "System.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

TEST(System, CompareTextIgnoresCase) {
    const struct {
        const char16_t* a;
        const char16_t* b;
        int expected;  // sign only
    } cases[] = {
        {u"Data\\A.bin", u"data\\a.bin", 0},
        {u"A.txt", u"b.txt", -1},
        {u"b.txt", u"C.txt", -1},
        {u"c.txt", u"A.txt", 1},
        {u"", u"a", -1},
        {u"", u"", 0},
        {u"ÄRGER.TXT", u"ärger.txt", 0},
        {u"ЖУРНАЛ", u"журнал", 0},
        {u"abc", u"abcd", -1},
    };
    for (const auto& c : cases) {
        const int result = sys::CompareTextIgnoreCase(c.a, c.b);
        const int sign = (result > 0) - (result < 0);
        EXPECT_EQ(sign, c.expected) << String(c.a).ToUtf8() << " vs " << String(c.b).ToUtf8();
    }
}

TEST(System, RecorderCapturesMessageBoxesOfEveryThread) {
    sys::MessageBoxRecorder recorder(sys::AnswerYes);
    EXPECT_EQ(sys::MsgBox(u"on main", u"Error", sys::IconError), sys::AnswerYes);
    std::thread worker([] { sys::MsgBox(u"on worker", u"Warning", sys::IconWarning); });
    worker.join();

    const auto messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, u"on main");
    EXPECT_EQ(messages[0].caption, u"Error");
    EXPECT_EQ(messages[0].flags, sys::IconError);
    EXPECT_EQ(messages[1].text, u"on worker");
    EXPECT_EQ(messages[1].flags, sys::IconWarning);
}

TEST(System, PerformanceCounterMovesForward) {
    EXPECT_GT(sys::PerformanceFrequency(), 0);
    const auto first = sys::PerformanceCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(sys::PerformanceCounter(), first);
}

TEST(System, ExecutablePathAndFolder) {
    const String path = sys::ExePath();
    const String folder = sys::ExeFolder();
    EXPECT_TRUE(path.view().find(u"platform_tests") != std::u16string_view::npos) << path.ToUtf8();
    ASSERT_FALSE(folder.IsEmpty());
    EXPECT_TRUE(path.StartsWith(folder.view()));
    EXPECT_TRUE(folder.EndsWith(u"\\") || folder.EndsWith(u"/")) << folder.ToUtf8();
    EXPECT_NE(sys::ProcessId(), 0u);
}

TEST(SystemDeathTest, ExitProcessEndsWithTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sys::ExitProcess(3), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(sys::ExitProcess(0), testing::ExitedWithCode(0), "");
}

namespace {

// A tracer of this program tells its folder from those of other runs by the tag it gives.
std::filesystem::path scratchFolder(const char* name) {
    const char* tag = std::getenv("VELKARION_SCRATCH_TAG");
    const auto folder = std::filesystem::temp_directory_path() /
                        ("velkarion_system_" + std::to_string(sys::ProcessId()) + (tag ? std::string("_") + tag : std::string()) + "_" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

String pathOf(const std::filesystem::path& path) {
    return String(path.u16string());
}

} // namespace

// What a replacement that must survive a power cut is made of: the file's bytes flushed, a move
// over the old file, the folder flushed. Each answers for itself, and fails where it must.
TEST(System, FlushesAndTheMoveOverAFileSucceedWhereTheyCan) {
    const auto folder = scratchFolder("flush");
    const String staged = pathOf(folder / "a.dat.new"), target = pathOf(folder / "a.dat");
    {
        const sys::FileHandle old = sys::OpenForWrite(target, false);
        ASSERT_NE(old, sys::InvalidFile);
        sys::CloseFileHandle(old);
    }
    const sys::FileHandle file = sys::OpenForWrite(staged, false);
    ASSERT_NE(file, sys::InvalidFile);
    std::uint32_t written = 0;
    ASSERT_TRUE(sys::WriteBytes(file, "new bytes", 9, &written));
    sys::StartWriteBack(file);
    EXPECT_TRUE(sys::FlushFile(file));
    sys::CloseFileHandle(file);
    EXPECT_TRUE(sys::MoveFileOver(staged, target)) << sys::LastErrorCode();
    EXPECT_TRUE(sys::FlushFolder(pathOf(folder))) << sys::LastErrorCode();
    EXPECT_EQ(std::filesystem::file_size(folder / "a.dat"), 9u);
    EXPECT_FALSE(std::filesystem::exists(folder / "a.dat.new"));

    EXPECT_FALSE(sys::FlushFolder(pathOf(folder / "missing")));
#ifdef _WIN32
    // Only a whole volume could be flushed at once, which takes an administrator.
    EXPECT_FALSE(sys::FlushFileSystem(pathOf(folder)));
#else
    EXPECT_TRUE(sys::FlushFileSystem(pathOf(folder)));
#endif
    std::filesystem::remove_all(folder);
}

// Real faults of the system, each told for what it is.
TEST(System, FileErrorsAreToldForWhatTheyAre) {
    const auto folder = scratchFolder("faults");
    // A name longer than any system takes.
    const String tooLong = pathOf(folder / std::string(300, 'n'));
    EXPECT_EQ(sys::OpenForWrite(tooLong, false), sys::InvalidFile);
    // The code alone may say only that it was not found (Wine does): the path tells the rest.
    const sys::FileFault tooLongFault = sys::ClassifyFileError(sys::LastErrorCode());
    EXPECT_TRUE(tooLongFault == sys::FileFault::PathTooLong || (tooLongFault == sys::FileFault::Other && sys::PathTooLongForSystem(tooLong)))
        << sys::LastErrorCode();
    EXPECT_FALSE(sys::PathTooLongForSystem(pathOf(folder / "short.dat")));
#ifdef _WIN32
    // Held by another program without sharing, as a running game holds its files.
    const std::filesystem::path heldPath = folder / "held.dat";
    HANDLE held = ::CreateFileW(heldPath.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(sys::CanWrite(pathOf(heldPath)));
    EXPECT_EQ(sys::ClassifyFileError(sys::LastErrorCode()), sys::FileFault::InUse) << sys::LastErrorCode();
    ::CloseHandle(held);
    // A read-only file.
    const std::filesystem::path readOnly = folder / "read-only.dat";
    sys::CloseFileHandle(sys::OpenForWrite(pathOf(readOnly), false));
    ASSERT_TRUE(::SetFileAttributesW(readOnly.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    const bool writable = sys::CanWrite(pathOf(readOnly));
    const unsigned code = sys::LastErrorCode();
    // Wine keeps the attribute as the file's Unix mode, which root may write all the same.
    const bool underWine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!underWine || !writable) {
        EXPECT_FALSE(writable);
        EXPECT_EQ(sys::ClassifyFileError(code), sys::FileFault::AccessDenied) << code;
    }
    ::SetFileAttributesW(readOnly.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(sys::VolumeName(pathOf(folder)).IsEmpty());
    EXPECT_EQ(sys::VolumeName(u"C:\\Games\\Velkarion"), u"C:");
#else
    // A disk with no room: every write to /dev/full fails as a full disk does.
    const sys::FileHandle full = sys::OpenForWrite(u"/dev/full", false);
    ASSERT_NE(full, sys::InvalidFile);
    std::uint32_t written = 0;
    EXPECT_FALSE(sys::WriteBytes(full, "bytes", 5, &written));
    EXPECT_EQ(sys::ClassifyFileError(sys::LastErrorCode()), sys::FileFault::DiskFull) << sys::LastErrorCode();
    sys::CloseFileHandle(full);
    // A folder where the file goes.
    std::filesystem::create_directories(folder / "taken.dat");
    EXPECT_EQ(sys::OpenForWrite(pathOf(folder / "taken.dat"), false), sys::InvalidFile);
    EXPECT_EQ(sys::ClassifyFileError(sys::LastErrorCode()), sys::FileFault::AccessDenied) << sys::LastErrorCode();
    EXPECT_EQ(sys::VolumeName(u"/"), u"/");
#endif
    std::filesystem::remove_all(folder);
}
