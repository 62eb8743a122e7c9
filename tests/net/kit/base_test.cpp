// Events, locks, per-thread errors, connection ids, logging and contract checks.
#include "net/kit/mperrno.h"
#include "net/kit/mpevent.h"
#include "net/kit/mplog.h"
#include "net/kit/mprq_sess.h"
#include "net/kit/mpthread.h"
#include "net/kit/mptime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot skew the limits below. The cast
// drops the fraction: 290.9 ms reads as 290.
long ms_since(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The process id keeps test programs running side by side off each other's files. A process that
// computes the path again for itself gets a different one.
std::string temp_path(const char* name)
{
    return ::testing::TempDir() + "netkit_" + std::to_string(getpid()) + "_" + name;
}

// Reads the file in one go through its stream buffer. A file that cannot be opened gives an empty
// string, so a caller sees it as missing text.
std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes the event's own lock because waiting threads change the count. The value is a snapshot and
// may be out of date once the lock is released.
uint32_t event_waiters(MPEvent* ev)
{
    std::lock_guard<std::mutex> g(ev->lock);
    return ev->waiters;
}

uint32_t event_state(MPEvent* ev)
{
    std::lock_guard<std::mutex> g(ev->lock);
    return ev->state;
}

} // namespace

TEST(NetKitEvent, SignalWithoutWaiterIsNotRemembered)
{
    MPEvent ev;
    MPMutex lock;
    MPEventCreate(&ev, nullptr);
    MPEventSignal(&ev);
    // With nobody waiting the signal leaves the event reset, so the wait below has nothing to pick
    // up and must run to its limit.
    EXPECT_EQ(event_state(&ev), MP_EVENT_RESET);
    MPMutexLock(&lock);
    auto t0 = Clock::now();
    MPTime limit{0, 300, 0};
    EXPECT_EQ(MPEventWait(&ev, &lock, &limit), 0);
    // The second field of the limit counts milliseconds: 300 are asked for, and 10 are allowed for
    // timer rounding.
    EXPECT_GE(ms_since(t0), 290);
    MPMutexUnlock(&lock);
    MPEventDestroy(&ev);
}

TEST(NetKitEvent, OneSignalReleasesEveryCurrentWaiterAndResets)
{
    MPEvent ev;
    MPMutex lock;
    MPEventCreate(&ev, nullptr);
    std::atomic<int> released{0};
    auto waiter = [&] {
        MPMutexLock(&lock);
        MPTime limit{5, 0, 0};
        // 1 means released by the signal, 0 means the 5 second limit ran out. Only the first is
        // counted.
        int r = MPEventWait(&ev, &lock, &limit);
        MPMutexUnlock(&lock);
        if (r == 1)
            released++;
    };
    std::thread a(waiter), b(waiter);
    auto t0 = Clock::now();
    // Both threads must be counted as waiting before the signal, since a signal sent earlier is
    // lost. The loop gives up after 5 seconds instead of hanging.
    while (event_waiters(&ev) < 2 && ms_since(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(event_waiters(&ev), 2u);
    MPMutexLock(&lock);
    MPEventSignal(&ev);
    MPMutexUnlock(&lock);
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(event_waiters(&ev), 0u);
    EXPECT_EQ(event_state(&ev), MP_EVENT_RESET);
    // Below the waiters' 5 second limit, so neither thread can have left by timing out.
    EXPECT_LT(ms_since(t0), 4000);
    MPEventDestroy(&ev);
}

TEST(NetKitEvent, TimedWaitReturnsZeroWithTheLockHeldAgain)
{
    MPEvent ev;
    MPMutex lock;
    MPEventCreate(&ev, nullptr);
    MPMutexLock(&lock);
    MPTime limit{0, 50, 0};
    auto t0 = Clock::now();
    EXPECT_EQ(MPEventWait(&ev, &lock, &limit), 0);
    long took = ms_since(t0);
    EXPECT_GE(took, 45);
    EXPECT_LT(took, 2000);
    // Starts as true, so the check passes only if the thread ran and was refused the lock.
    bool other_got_it = true;
    // The attempt needs another thread: the lock is recursive, so its owner would get it again.
    // The join makes the result ready to read.
    std::thread([&] {
        other_got_it = lock.m.try_lock();
        if (other_got_it)
            lock.m.unlock();
    }).join();
    EXPECT_FALSE(other_got_it);
    MPMutexUnlock(&lock);
    MPEventDestroy(&ev);
}

TEST(NetKitLock, RecursiveForOwnerExclusiveForOthers)
{
    MPMutex lock;
    MPMutexInit(&lock);
    MPMutexLock(&lock);
    MPMutexLock(&lock);
    // Two locks and one unlock leave a depth of one, so another thread must still be kept out. The
    // second unlock below brings it to zero.
    MPMutexUnlock(&lock);
    bool other = true;
    std::thread([&] {
        other = lock.m.try_lock();
        if (other)
            lock.m.unlock();
    }).join();
    EXPECT_FALSE(other);
    MPMutexUnlock(&lock);
    std::thread([&] {
        other = lock.m.try_lock();
        if (other)
            lock.m.unlock();
    }).join();
    EXPECT_TRUE(other);
    MPMutexDestroy(&lock);
}

TEST(NetKitErrno, PerThreadAndClearedByThreadCreate)
{
    MPErrorInit();
    MPErrorSet(MP_ERR_NONE);  // earlier cases may leave a code on this thread
    MPErrorSet(MP_ERR_IO_FULL);
    // 99 is neither the expected 0 nor the code set above, so reading 0 proves that the thread
    // stored its own value.
    uint32_t seen_in_other = 99;
    MPThreadHndl t = MPThreadCreate([](void* arg) { *static_cast<uint32_t*>(arg) = MPErrorGet(); }, &seen_in_other, 1, 0);
    ASSERT_NE(t, nullptr);
    MPThreadJoin(t);
    EXPECT_EQ(seen_in_other, 0u);
    EXPECT_EQ(MPErrorGet(), 0u);  // MPThreadCreate clears the caller's code
    MPErrorSet(MP_ERR_EXISTS);
    EXPECT_EQ(MPErrorGet(), MP_ERR_EXISTS);
    MPErrorCleanup();
}

TEST(NetKitThread, KeysHoldOneValuePerThread)
{
    MPThreadKey key;
    ASSERT_EQ(MPThreadKeyCreate(&key), 0);
    // Starts nonzero so that the 0 for a key not yet set must have been written by the get call.
    uintptr_t v = 1;
    ASSERT_EQ(MPThreadKeyGet(&key, &v), 0);
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(MPThreadKeySet(&key, 0x1234), 0);
    uintptr_t other = 1;
    std::thread([&] { MPThreadKeyGet(&key, &other); }).join();
    EXPECT_EQ(other, 0u);
    MPThreadKeyGet(&key, &v);
    EXPECT_EQ(v, 0x1234u);
    // Create, get and set answer 0 for success, while this call is expected to answer nonzero.
    EXPECT_NE(MPThreadKeyDestroy(&key), 0);
}

TEST(NetKitSess, ConnectionIdsAreConsecutiveAndWrap)
{
    // The seed itself is the first id handed out. Counting then passes 0xffffffff to 0, which is a
    // valid id and is not skipped.
    MPSessConnIdSeed(0xfffffffeu);
    EXPECT_EQ(MPSessConnIdNext(), 0xfffffffeu);
    EXPECT_EQ(MPSessConnIdNext(), 0xffffffffu);
    EXPECT_EQ(MPSessConnIdNext(), 0u);
    EXPECT_EQ(MPSessConnIdNext(), 1u);
}

TEST(NetKitLog, LevelParseTable)
{
    // Digits 0 to 7 and upper-case names are accepted, with or without an MPLOG_ or MPL_ prefix.
    // Lower case, the empty text and numbers outside the range give -1.
    struct Case {
        const char* text;
        int level;
    } cases[] = {{"WARNING", 4}, {"7", 7}, {"8", -1}, {"warn", -1}, {"EMERG", 0}, {"MPLOG_DEBUG", 7},
                 {"MPL_NOTICE", 5}, {"0", 0}, {"", -1}, {"ERR", 3}, {"MPL_WARNING", 4}, {"-1", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(MPLogLevelParse(c.text), c.level) << c.text;
}

TEST(NetKitLog, DefaultConfigurationWritesNothing)
{
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    MPLOG(1, "alert nobody sees");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NetKitLog, FileMaskFiltersAndLineFormat)
{
    std::string path = temp_path("mask.log");
    unlink(path.c_str());
    MPLogConfigSet("KITTEST", -1, nullptr, nullptr);
    MPLogPrefixSet(nullptr);
    MPLogFileOpen(path.c_str());
    // Bit n of the mask opens level n: 3 is binary 11, so levels 0 and 1 are written and level 2
    // is dropped.
    MPLogFileMaskSet(3);
    MPLOG(2, "critical is filtered");
    // The expected location uses this number, so the logging call must stay on the very next line.
    int line = __LINE__ + 1;
    MPLOG(1, "alert %d reaches 50%% of %s", 7, "100%");
    MPLogPrefixSet("[pfx] ");
    MPLOG(0, "emergency");
    MPLogFileClose();
    std::string text = read_file(path);
    EXPECT_EQ(text.find("critical is filtered"), std::string::npos);
    std::istringstream lines(text);
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    EXPECT_FALSE(std::getline(lines, l3));
    unsigned mon, day, hh, mm, ss, ms;
    char host[256], rest[1024];
    // The field widths are one less than the buffers, leaving room for the terminator. The last
    // field takes the remainder of the line, spaces included.
    ASSERT_EQ(sscanf(l1.c_str(), "%2u/%2u %2u:%2u:%2u.%3u %255s %1023[^\n]", &mon, &day, &hh, &mm, &ss, &ms, host, rest), 8)
        << l1;
    EXPECT_GE(mon, 1u);
    EXPECT_LE(mon, 12u);
    EXPECT_LE(ms, 999u);
    char loc[64], body[256];
    snprintf(loc, sizeof loc, "(base_test.cpp:%d)", line);
    // The location is padded to 27 columns: with a three-digit line number it has 19 characters
    // and gets 8 spaces. The percent sign inside the string argument must come through unchanged.
    snprintf(body, sizeof body, "KITTEST[%d]: thread 0x%02X: ALERT %-27s alert 7 reaches 50%% of 100%%", int(getpid()),
             MPThreadSelf(), loc);
    EXPECT_EQ(std::string(rest), std::string(body));
    EXPECT_NE(l2.find("EMERG (base_test.cpp:"), std::string::npos) << l2;
    EXPECT_NE(l2.find("[pfx] emergency"), std::string::npos) << l2;
    EXPECT_EQ(text.back(), '\n');
    // The prefix outlives this case, so it is taken off again for the later ones.
    MPLogPrefixSet(nullptr);
    unlink(path.c_str());
}

TEST(NetKitLog, StderrLevelSettingOpensLevelsUpToIt)
{
    const char* warn[] = {"WARN", nullptr};
    const char* bad[] = {"loud", nullptr};
    // WARN is level 4, so levels 0 to 4 open and level 5 stays shut.
    EXPECT_EQ(MPLogStderrLevelSetting(warn), 1);
    ::testing::internal::CaptureStderr();
    MPLOG(4, "warn shows");
    MPLOG(5, "notice hidden");
    MPLogStderrLevelSetting(bad);  // reports at level 4 and changes nothing
    MPLOG(4, "still shows");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warn shows"), std::string::npos);
    EXPECT_EQ(err.find("notice hidden"), std::string::npos);
    EXPECT_NE(err.find("Invalid stderr log level: 'loud' ignored."), std::string::npos);
    EXPECT_NE(err.find("still shows"), std::string::npos);
    // Closes stderr again, as the setting would otherwise carry over into later cases.
    MPLogStderrMaskSet(0);
}

TEST(NetKitLog, MessageTraceHexDump)
{
    std::string path = temp_path("msg.trc");
    unlink(path.c_str());
    mp_error_init("KITTEST", nullptr, nullptr, -1, 3);
    const char* argv[] = {path.c_str(), nullptr};
    MPLogMsgTraceFileSetting(argv);
    uint8_t data[18];
    // 17 is 0x11, giving 00, 11, 22 up to ff at index 15. Index 16 gives 272, which wraps to 0x10,
    // and index 17 gives 0x21.
    for (int i = 0; i < 18; ++i)
        data[i] = uint8_t(i * 17);
    mp_msgdump(data, sizeof data);
    mp_msgtrace("hello %d", 5);
    std::string text = read_file(path);
    // Eighteen bytes make one full row of 16 and a row of 2, with the offset in hex. The short row
    // keeps a space before its line end, the full row does not.
    EXPECT_NE(text.find("msg dump (18 bytes long)\n"
                        "0000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n"
                        "0010: 10 21 \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" KITTEST[" + std::to_string(getpid()) + "]: hello 5\n"), std::string::npos) << text;
    EXPECT_EQ(mp_error_init("OTHER", nullptr, nullptr, -1, 7), 1);  // second call changes nothing
    MPTimeModuleCleanup();
    unlink(path.c_str());
}

TEST(NetKitLogDeathTest, DeferredReportsFlushInOrderAtExit)
{
    // Forked child (no kit thread runs yet), so it shares the path computed here.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string path = temp_path("defer.log");
    unlink(path.c_str());
    EXPECT_EXIT(
        {
            MPLogFileOpen(path.c_str());
            MPLogFileMaskSet(0xff);
            MPLOG_DEFER(3, "deferred first");
            std::thread([] { MPLOG_DEFER(3, "other thread's"); }).join();
            MPLOG_DEFER(4, "deferred second");
            mp_error_exit(MP_SOURCE, __LINE__, 1, "the exit report");
        },
        ::testing::ExitedWithCode(1), "");
    std::string text = read_file(path);
    size_t a = text.find("deferred first"), b = text.find("deferred second"), c = text.find("the exit report"),
           d = text.find("CRIT  (base_test.cpp:");
    // These must stop the case: a text not found gives the largest size_t, which would make the
    // order checks below meaningless.
    ASSERT_NE(a, std::string::npos) << "[" << text << "]";
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(c, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(text.find("Exiting..."), std::string::npos);
    // The search finds the first match, so no line of this level may start ahead of the exit
    // report.
    EXPECT_GT(d, c);
    // Reports are deferred per thread, and the exit writes those of the thread that calls it.
    EXPECT_EQ(text.find("other thread's"), std::string::npos);
    unlink(path.c_str());
}

TEST(NetKitLogDeathTest, ContractCheckEndsTheProcess)
{
    // The child starts the test program afresh and runs just this case, so threads and log
    // settings of earlier cases do not reach it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MP_PRECONDITION(1 + 1 == 3), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(MP_INVARIANT(false), ::testing::ExitedWithCode(1), "");
}
