// The product's clock and timer device, which the programs linking md_test_support do not have
// (they link fakes in their place): this program links neither fake.
#include "platform/clock.h"
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

TEST(PlatformClock, CountsMillisecondsOfTheMonotonicClock)
{
    using namespace std::chrono;
    const auto outer_start = steady_clock::now();
    const uint32_t first = plat_ticks_ms();
    const auto inner_start = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(30));
    const auto inner_end = steady_clock::now();
    const uint32_t last = plat_ticks_ms();
    const auto outer_end = steady_clock::now();
    const auto ms = [](auto d) { return uint32_t(duration_cast<milliseconds>(d).count()); };
    // Each tick count is whole milliseconds, so either end may lose up to one.
    EXPECT_GE(plat_ticks_since(last, first) + 1, ms(inner_end - inner_start));
    EXPECT_LE(plat_ticks_since(last, first), ms(outer_end - outer_start) + 1);
}

TEST(PlatformClock, ElapsedTimeCrossesTheWrap)
{
    EXPECT_EQ(plat_ticks_since(5u, 0xfffffffbu), 10u);
    EXPECT_EQ(plat_ticks_since(0u, 0u), 0u);
}

TEST(PlatformTimerDevice, ServesTheInputTimersPeriodAndRefusesNone)
{
    plat_timer_caps caps{};
    ASSERT_TRUE(plat_timer_get_caps(&caps));
    EXPECT_LE(caps.period_min, 100u);
    EXPECT_GE(caps.period_max, 100u);
    EXPECT_FALSE(plat_timer_get_caps(nullptr));
    EXPECT_TRUE(plat_timer_begin_period(100));
    EXPECT_TRUE(plat_timer_end_period(100));
    EXPECT_FALSE(plat_timer_begin_period(0));
}

// A timer whose thread the system refuses fails to start, as a refused timer does, and the program
// goes on. The child drops to a user allowed no more tasks, so that no thread can be made.
TEST(PlatformTimer, StartFailsWhenNoThreadCanBeMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can drop to a user allowed no thread";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(4);
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
            _exit(4);  // threads are still made here: nothing to show
        plat_timer_set_manual(false);
        _exit(plat_timer_start(10, [] {}) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the start ended the program (signal " << WTERMSIG(status) << ")";
    if (WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "this system still makes threads for a user allowed none";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a timer without a thread started";
}
