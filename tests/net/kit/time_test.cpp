// Time records: clock on a base, arithmetic table, local dates.
#include "net/kit/mplog.h"
#include "net/kit/mptime.h"
#include "tests/net/kit/fake_ticks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

namespace {

// Tick count that the clock reads through fake_ticks, so a test moves time by storing a number
// instead of sleeping.
std::atomic<uint32_t> g_fake_ticks{0};
uint32_t fake_ticks() { return g_fake_ticks.load(); }

// One row of the arithmetic table; a row with op 'n' leaves b zero because only a is used.
struct TimeOp {
    const char* what;
    MPTime a, b, expect;
    char op;  // '+' add, '|' absdiff a-b, '-' subtract, 'n' normalise a
};

// Compares field by field without normalising, so {0, 1000, 0} and {1, 0, 0} count as different
// and a missed carry shows up.
bool same(const MPTime& x, const MPTime& y) { return x.sec == y.sec && x.ms == y.ms && x.us == y.us; }

} // namespace

TEST(NetKitTime, ClockCountsTicksOnTheBaseAcrossAWrap)
{
    MPTimeTestTickSource(fake_ticks);
    g_fake_ticks = 500;
    // Ties 1000 s 999 ms to tick 500. Two ticks later the sum is 1001 ms, which carries into 1001
    // s 1 ms.
    MPTimeTestBaseSet(1000, 999, 500);
    g_fake_ticks = 502;
    MPTime t;
    MPTimeGet(&t);
    EXPECT_TRUE(same(t, MPTime{1001, 1, 0}));
    // The tick counter wraps: e is taken modulo 2^32.
    MPTimeTestBaseSet(2000, 0, 0xfffffff0u);
    // 0x10 - 0xfffffff0 is 0x20 modulo 2^32, so 32 ms have passed although the counter went down.
    g_fake_ticks = 0x10;
    MPTimeGet(&t);
    EXPECT_TRUE(same(t, MPTime{2000, 32, 0}));
    // Without this the frozen fake counter would stay installed for later tests in the same
    // process.
    MPTimeTestTickSource(nullptr);
}

TEST(NetKitTime, ArithmeticTable)
{
    const TimeOp cases[] = {
        {"absdiff borrows us then ms", {5, 0, 0}, {4, 999, 1}, {0, 0, 999}, '|'},
        {"absdiff either order", {4, 999, 1}, {5, 0, 0}, {0, 0, 999}, '|'},
        {"absdiff equal", {7, 5, 5}, {7, 5, 5}, {0, 0, 0}, '|'},
        {"subtract negative gives magnitude", {4, 0, 0}, {5, 0, 0}, {1, 0, 0}, '-'},
        {"subtract ms borrow", {10, 100, 0}, {9, 900, 0}, {0, 200, 0}, '-'},
        {"normalise carries", {0, 999, 1500}, {}, {1, 0, 500}, 'n'},
        {"normalise large ms", {1, 2500, 0}, {}, {3, 500, 0}, 'n'},
        {"add carries", {1, 999, 999}, {0, 0, 1}, {2, 0, 0}, '+'},
        {"add seconds", {100, 400, 0}, {20, 700, 10}, {121, 100, 10}, '+'},
    };
    for (const TimeOp& c : cases) {
        MPTime r{};
        switch (c.op) {
        case '+': MPTimeAdd(&c.a, &c.b, &r); break;
        case '|': MPTimeAbsDiff(&c.a, &c.b, &r); break;
        case '-': MPTimeSubtract(&c.a, &c.b, &r); break;
        // Normalising works in place, so the row's input is copied into r first.
        case 'n': r = c.a; MPTimeNormalize(&r); break;
        }
        EXPECT_TRUE(same(r, c.expect)) << c.what << ": " << r.sec << "/" << r.ms << "/" << r.us;
    }
    MPTime a{10, 500, 0}, b{13, 0, 0};
    EXPECT_EQ(MPTimeDiffMs(&a, &b), 2500u);
    EXPECT_EQ(MPTimeDiffMs(&b, &a), 2500u);
    // The gap is 2.5 s; the whole-second difference drops the fraction.
    EXPECT_EQ(MPTimeDiffSec(&b, &a), 2u);
    EXPECT_TRUE(MPTimeLess(&a, &b));
    EXPECT_TRUE(MPTimeLessEqual(&a, &a));
    EXPECT_TRUE(MPTimeGreater(&b, &a));
    EXPECT_TRUE(MPTimeGreaterEqual(&b, &b));
    EXPECT_FALSE(MPTimeEqual(&a, &b));
    // Equal to a down to the millisecond, so only a comparison that reaches the microseconds
    // orders them.
    MPTime us1{10, 500, 1};
    EXPECT_TRUE(MPTimeLess(&a, &us1));
}

TEST(NetKitTime, SubtractingALaterTimeLogsAtLevelTwo)
{
    MPLogStderrMaskSet(1u << 2);
    ::testing::internal::CaptureStderr();
    MPTime a{4, 0, 0}, b{5, 0, 0}, r;
    MPTimeSubtract(&a, &b, &r);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared before the check, so the mask does not carry over into later tests.
    MPLogStderrMaskSet(0);
    EXPECT_NE(err.find("MPTimeSubtract: subtraction would yield negative time."), std::string::npos);
}

TEST(NetKitTime, LocalDateFieldsMinuteBeforeHour)
{
    // Pins the zone so the expected fields hold on any machine; tzset makes the C library pick up
    // the change.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2021-03-04 14:05:09.250 UTC
    MPTime t{1614866709, 250, 0};
    MPLocalDate d;
    MPTimeToLocalDate(&t, &d);
    EXPECT_EQ(d.year, 2021u);
    EXPECT_EQ(d.month, 2u);
    EXPECT_EQ(d.mday, 4u);
    EXPECT_EQ(d.hour, 14u);
    EXPECT_EQ(d.minute, 5u);
    EXPECT_EQ(d.second, 9u);
    EXPECT_EQ(d.millisecond, 250u);
    EXPECT_EQ(d.wday, 4u);  // Thursday
    // Counted from zero, like the month: 31 + 28 + 3 = 62.
    EXPECT_EQ(d.yday, 62u);
    EXPECT_EQ(d.timezone, 0);
    // Views the record as an array of words to pin its memory layout, since checks by field name
    // would still pass if minute and hour swapped places.
    const uint32_t* fields = reinterpret_cast<const uint32_t*>(&d);
    EXPECT_EQ(fields[2], 5u);   // third field: minute
    EXPECT_EQ(fields[3], 14u);  // fourth field: hour
}

TEST(NetKitTime, ModuleStartSetsTheBaseFromTheWallClock)
{
    MPTimeModuleInit();
    MPTime t;
    MPTimeGet(&t);
    uint32_t wall = uint32_t(time(nullptr));
    // The two clocks are read at different moments and may straddle a second boundary, so one
    // second either way is allowed.
    EXPECT_LE(t.sec, wall + 1);
    EXPECT_GE(t.sec + 1, wall);
    MPTimeModuleCleanup();
}
