#include "System.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <thread>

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
