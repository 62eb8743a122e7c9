// Timeouts: arming rules, order, catch-up, wake-up, cleanup; the ordered tree.
#include "hand_clock.h"

#include "net/kit/mperrno.h"
#include "net/kit/mptime.h"
#include "net/kit/mptmo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_rec_lock;
// Each call with the kit's tick count at the time.
std::vector<std::pair<uintptr_t, uint32_t>> g_fired;

void record(uintptr_t arg)
{
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_fired.emplace_back(arg, MPTickCount());
}

void other_cb(uintptr_t arg) { record(arg + 1000); }

size_t fired_count()
{
    std::lock_guard<std::mutex> g(g_rec_lock);
    return g_fired.size();
}

bool wait_for(size_t n, int ms)
{
    auto t0 = Clock::now();
    while (fired_count() < n) {
        if (Clock::now() - t0 > std::chrono::milliseconds(ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool wait_arg(uintptr_t arg, int ms)
{
    auto t0 = Clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_rec_lock);
            for (auto& p : g_fired)
                if (p.first == arg)
                    return true;
        }
        if (Clock::now() - t0 > std::chrono::milliseconds(ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct TmoFixture : ::testing::Test {
    void SetUp() override
    {
        g_fired.clear();
        MPTimeModuleInit();
    }
    void TearDown() override { MPTimeModuleCleanup(); }
};

} // namespace

TEST_F(TmoFixture, ArmingRules)
{
    struct Case {
        uint32_t ms;
        int periodic;
        int result;
        uint32_t error;
    } cases[] = {{9, 1, 1, MP_ERR_INVAL}, {10, 1, 0, 0}, {0, 0, 0, 0}};
    uintptr_t arg = 1;
    for (const Case& c : cases) {
        MPErrorSet(0);
        EXPECT_EQ(MPTimeout(record, arg, c.ms, c.periodic), c.result) << c.ms;
        EXPECT_EQ(MPErrorGet(), c.error) << c.ms;
        ++arg;
    }
    MPErrorSet(0);
    EXPECT_EQ(MPTimeout(nullptr, 5, 100, 0), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    ASSERT_TRUE(wait_arg(3, 2000));  // the 0 ms one-shot fires at the next pass
    EXPECT_EQ(MPUntimeout(record, 2), 0);
    MPErrorSet(0);
    EXPECT_EQ(MPUntimeout(record, 3), 1);  // already fired
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOENT);
}

TEST_F(TmoFixture, DuplicateKeepsTheFirstTimerAndOtherArgumentIsAnotherTimer)
{
    HandClock clock;
    const uint32_t t0 = MPTickCount();
    ASSERT_EQ(MPTimeout(record, 7, 300, 0), 0);
    MPErrorSet(0);
    EXPECT_EQ(MPTimeout(record, 7, 10, 0), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_EXISTS);
    EXPECT_EQ(MPTimeout(record, 8, 10, 0), 0);
    EXPECT_EQ(MPTimeout(other_cb, 7, 10, 0), 0);
    clock.advance(10);
    ASSERT_TRUE(wait_for(2, 10000));
    clock.advance(290);
    ASSERT_TRUE(wait_for(3, 10000));
    std::lock_guard<std::mutex> g(g_rec_lock);
    ASSERT_EQ(g_fired.size(), 3u);
    EXPECT_EQ(g_fired[2].first, 7u) << "the first arming's 300 ms hold";
    EXPECT_EQ(g_fired[2].second - t0, 300u);
}

TEST_F(TmoFixture, FiresInExpiryOrder)
{
    HandClock clock;
    const uint32_t delays[] = {120, 30, 90, 60, 0};
    for (uintptr_t i = 0; i < 5; ++i)
        ASSERT_EQ(MPTimeout(record, i, delays[i], 0), 0);
    // The clock stops at each expiry in turn, so each timer falls due in a pass of its own (of
    // handles due in the same pass the tree's removal rule picks first, not the earliest).
    ASSERT_TRUE(wait_for(1, 10000));
    for (size_t n = 2; n <= 5; ++n) {
        clock.advance(30);
        ASSERT_TRUE(wait_for(n, 10000)) << n;
    }
    std::lock_guard<std::mutex> g(g_rec_lock);
    std::vector<uintptr_t> order;
    for (auto& p : g_fired)
        order.push_back(p.first);
    EXPECT_EQ(order, (std::vector<uintptr_t>{4, 1, 3, 2, 0}));
    EXPECT_EQ(MPTmoCount(), 1u);  // only the daily renewal is left
}

namespace {
std::atomic<int> g_periodic_calls{0};
HandClock* g_clock = nullptr;
// The first call takes 350 ms of the clock.
void slow_periodic(uintptr_t)
{
    record(0);
    if (g_periodic_calls.fetch_add(1) == 0)
        g_clock->advance(350);
}
} // namespace

TEST_F(TmoFixture, PeriodicTimerCatchesUpAfterASlowCallback)
{
    HandClock clock;
    g_clock = &clock;
    g_periodic_calls = 0;
    ASSERT_EQ(MPTimeout(slow_periodic, 0, 100, 1), 0);
    clock.advance(100);
    ASSERT_TRUE(wait_for(4, 10000));
    MPUntimeout(slow_periodic, 0);
    g_clock = nullptr;
    std::lock_guard<std::mutex> g(g_rec_lock);
    // The calls missed during the 350 ms callback follow it at once: without the catch-up the
    // two after it would be a whole 200 ms apart from it.
    EXPECT_EQ(g_fired[1].second - g_fired[0].second, 350u);
    EXPECT_EQ(g_fired[3].second - g_fired[1].second, 0u);
}

TEST_F(TmoFixture, NewEarliestTimerWakesTheThread)
{
    ASSERT_EQ(MPTimeout(record, 1, 60000, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread now sleeps for a minute
    ASSERT_EQ(MPTimeout(record, 2, 20, 0), 0);
    // Woken, the thread fires the new one long before the minute is up.
    ASSERT_TRUE(wait_for(1, 30000));
    std::lock_guard<std::mutex> g(g_rec_lock);
    EXPECT_EQ(g_fired[0].first, 2u);
}

namespace {
std::atomic<int> g_self_calls{0};
void self_cancel(uintptr_t arg)
{
    g_self_calls++;
    MPUntimeout(self_cancel, arg);
    MPTimeout(record, 99, 0, 0);  // a callback may arm timers
}
} // namespace

TEST_F(TmoFixture, CallbackMayCancelItselfAndArmOthers)
{
    HandClock clock;
    g_self_calls = 0;
    ASSERT_EQ(MPTimeout(self_cancel, 5, 10, 1), 0);
    clock.advance(10);
    ASSERT_TRUE(wait_for(1, 10000));
    // A marker 50 ms on: a periodic timer still armed would have fired before it.
    ASSERT_EQ(MPTimeout(record, 100, 50, 0), 0);
    clock.advance(60);
    ASSERT_TRUE(wait_for(2, 10000));
    EXPECT_EQ(g_self_calls.load(), 1);
}

namespace {
std::atomic<int> g_ticks{0};
void count_tick(uintptr_t arg)
{
    g_ticks++;
    record(arg);
}
} // namespace

TEST(NetKitTmo, NoCallbackAfterCleanupOfTheLastUser)
{
    HandClock clock;
    const size_t calls0 = fired_count();
    auto ticked = [calls0](int n) { return wait_for(calls0 + size_t(n), 10000); };
    MPTimeModuleInit();
    MPTimeModuleInit();
    ASSERT_EQ(MPTimeout(count_tick, 0, 10, 1), 0);
    ASSERT_EQ(MPTimeout(count_tick, 1, 60000, 0), 0);
    clock.advance(10);
    ASSERT_TRUE(ticked(1));
    MPTimeModuleCleanup();  // one user left: timers keep running
    clock.advance(10);
    EXPECT_TRUE(ticked(2));
    MPTimeModuleCleanup();  // the timer thread has ended when this returns
    int after = g_ticks.load();
    clock.advance(100);
    EXPECT_EQ(g_ticks.load(), after);
    EXPECT_EQ(MPTmoCount(), 0u);
    MPErrorSet(0);
    EXPECT_EQ(MPTimeout(count_tick, 2, 10, 0), 1);  // nothing runs timers now
    // A new start works again.
    MPTimeModuleInit();
    EXPECT_EQ(MPTimeout(count_tick, 3, 0, 0), 0);
    MPTimeModuleCleanup();
}

namespace {
int int_cmp(const void* a, const void* b)
{
    intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}
std::vector<intptr_t> g_walk;
int walk(void* d)
{
    g_walk.push_back(reinterpret_cast<intptr_t>(d));
    return 1;
}
int g_released = 0;
void release_count(void*) { g_released++; }
} // namespace

TEST(NetKitAvl, MatchesAnOrderedSetUnderRandomInsertAndDelete)
{
    AvlNode* root;
    avl_init(&root);
    std::set<intptr_t> model;
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        intptr_t v = intptr_t(rng() % 2000) + 1;
        if (rng() % 3 != 0) {
            ASSERT_EQ(avl_insert(&root, int_cmp, reinterpret_cast<void*>(v), nullptr), 0);
            model.insert(v);
        } else {
            int removed = avl_delete(&root, int_cmp, reinterpret_cast<void*>(v), nullptr);
            ASSERT_EQ(removed, int(model.erase(v)));
        }
    }
    g_walk.clear();
    EXPECT_EQ(avl_apply(&root, walk), 1);
    EXPECT_EQ(g_walk, std::vector<intptr_t>(model.begin(), model.end()));
    // AVL height bound: 1.44 log2(n + 2).
    double bound = 1.4405 * std::log2(double(model.size()) + 2.0);
    EXPECT_LE(avl_height(root), int(bound) + 1);
    EXPECT_EQ(avl_find(&root, int_cmp, reinterpret_cast<void*>(*model.begin())),
              reinterpret_cast<void*>(*model.begin()));
    EXPECT_EQ(avl_find(&root, int_cmp, reinterpret_cast<void*>(5000)), nullptr);
    g_released = 0;
    avl_free(&root, release_count);
    EXPECT_EQ(g_released, int(model.size()));
    EXPECT_EQ(root, nullptr);
}
