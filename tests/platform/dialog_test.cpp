// Message boxes without a display: captured, and answered with the configured answer; a box
// shown from a process of its own ends with that process on an end signal or its close button.
#include "platform/dialog.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Dialog : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(plat_dialog_headless());
        plat_dialog_clear();
    }
    void TearDown() override
    {
        plat_dialog_set_answer(PLAT_ID_OK);
        plat_dialog_set_shower(nullptr);
        plat_end_request_clear();
    }
};

// A box as SDL shows one: from a forked process (which keeps this process's signal handlers and
// so outlives a terminate signal sent to it), waited for with the wait retried through every
// signal. The box gives up by itself after 20 s, so that a box nobody ends fails the test.
std::atomic<pid_t> box_pid{0};
std::atomic<int> boxes_shown{0};
int box_status = 0;
int forked_box(const plat_box_record&)
{
    ++boxes_shown;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        for (;;)
            ::pause();
    }
    box_pid = pid;
    while (::waitpid(pid, &box_status, 0) < 0 && errno == EINTR) {
    }
    box_pid = 0;
    return WIFEXITED(box_status) && WEXITSTATUS(box_status) == 0 ? PLAT_ID_OK : -1;
}
int closed_box(const plat_box_record&)
{
    ++boxes_shown;
    return -2;
}

TEST_F(Dialog, BoxWithItsOwnButtonsAnswersTheConfiguredButtonElseTheFirst)
{
    const plat_box_button buttons[] = {{PLAT_ID_OK, "OK"}, {1032, "Never again"}};
    struct answer_case {
        int configured;
        int expected;
    };
    const answer_case cases[] = {{PLAT_ID_OK, PLAT_ID_OK}, {1032, 1032}, {PLAT_ID_YES, PLAT_ID_OK}};
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.configured);
        plat_dialog_clear();
        plat_dialog_set_answer(c.configured);
        EXPECT_EQ(plat_message_box_buttons("Caption", "Text", PLAT_MB_ICONWARNING, buttons, 2), c.expected);
        ASSERT_EQ(plat_dialog_captured().size(), 1u);
        const plat_box_record& box = plat_dialog_captured()[0];
        EXPECT_EQ(box.caption, "Caption");
        EXPECT_EQ(box.text, "Text");
        EXPECT_EQ(box.style, unsigned(PLAT_MB_ICONWARNING));
        EXPECT_EQ(box.buttons, (std::vector<std::string>{"OK", "Never again"}));
    }
}

TEST_F(Dialog, BoxWithoutButtonsIsAnOkBox)
{
    EXPECT_EQ(plat_message_box_buttons(nullptr, nullptr, PLAT_MB_ICONINFO, nullptr, 0), PLAT_ID_OK);
    ASSERT_EQ(plat_dialog_captured().size(), 1u);
    EXPECT_EQ(plat_dialog_captured()[0].caption, "");
    EXPECT_EQ(plat_dialog_captured()[0].buttons, std::vector<std::string>{"OK"});
}

TEST_F(Dialog, AnEndSignalEndsTheBoxAndItsProcessAndNoBoxFollows)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        plat_end_request_clear();
        boxes_shown = 0;
        plat_dialog_set_shower(forked_box);
        plat_dialog_set_answer(PLAT_ID_NO);
        std::thread desktop([sig] {
            while (box_pid.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(::getpid(), sig);
        });
        const auto from = std::chrono::steady_clock::now();
        const int a = plat_message_box("UNRECOVERABLE ERROR", "text", PLAT_MB_ICONERROR);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        desktop.join();
        EXPECT_LT(seconds, 10.0) << "the box outlived the signal";
        EXPECT_TRUE(WIFSIGNALED(box_status) && WTERMSIG(box_status) == SIGKILL) << "the box's process was ended";
        EXPECT_EQ(a, PLAT_ID_NO) << "the configured answer";
        EXPECT_TRUE(plat_end_requested());
        // The end was asked for: the next box is not shown.
        EXPECT_EQ(plat_message_box("UNRECOVERABLE ERROR", "next", PLAT_MB_ICONERROR), PLAT_ID_NO);
        EXPECT_EQ(boxes_shown.load(), 1);
        // The signal's handler was the box's only: the process's own disposition is back.
        struct sigaction now{};
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

TEST_F(Dialog, ABoxClosedByItsCloseButtonAsksForTheEnd)
{
    plat_dialog_set_shower(closed_box);
    boxes_shown = 0;
    const plat_box_button buttons[] = {{PLAT_ID_OK, "OK"}, {1032, "Never again"}};
    EXPECT_EQ(plat_message_box_buttons("Warning...", "text", PLAT_MB_ICONWARNING, buttons, 2), PLAT_ID_OK);
    EXPECT_TRUE(plat_end_requested());
    EXPECT_EQ(plat_message_box("Warning...", "next", PLAT_MB_ICONWARNING), PLAT_ID_OK);
    EXPECT_EQ(boxes_shown.load(), 1);
}

} // namespace
