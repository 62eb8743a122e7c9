// Session handles: stale handles, the two reference counts, handler replacement across
// threads, and holds and releases from two threads.
#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mprq_hndl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

std::atomic<int> g_destroyed{0};
void count_destroy(MPSessHndl, void*) { g_destroyed++; }

// A live session as the opener leaves it: one internal reference paired with the
// application's reference.
MPSessHndl open_session(int32_t state = MP_SESS_OPEN)
{
    MPSessHndl s = MPSessHndlAlloc(MP_SESS_KIND_ACTIVE);
    s->state = state;
    s->refs = 1;
    s->userRefs = 1;
    s->destroyCBF = count_destroy;
    MPMutexLock(MPSessGlobalLock());
    MPSessHashAdd(s);
    MPSessActiveListAdd(s);
    MPMutexUnlock(MPSessGlobalLock());
    return s;
}

void close_state(MPSessHndl s)
{
    MPSessLock(s);
    s->state = MP_SESS_CLOSED;
    MPSessUnlock(s);
}

int32_t user_refs(MPSessHndl s)
{
    int32_t n = -1;
    EXPECT_EQ(MPSessUserRefGet(s, &n), 1);
    return n;
}

template <class Pred>
bool wait_for(Pred pred)
{
    for (int i = 0; i < 5000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct HndlTest : ::testing::Test {
    void SetUp() override
    {
        MPSessModuleInit();
        g_destroyed = 0;
    }
    void TearDown() override { MPSessModuleCleanup(); }
};

int handler_a(MPSessHndl, void*, unsigned, const void*, unsigned, void*) { return 0; }
int handler_b(MPSessHndl, void*, unsigned, const void*, unsigned, void*) { return 0; }

} // namespace

TEST_F(HndlTest, StaleAndForeignHandlesGiveErrorOne)
{
    MPSessHndl s = open_session();
    const uint32_t before = MPSessActiveCount();
    close_state(s);
    ASSERT_EQ(MPSessUserRefDec(s), 0);  // the application's last reference: the session is freed
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(MPSessActiveCount(), before - 1);
    int not_a_session = 0;
    MPSessHndl foreign = reinterpret_cast<MPSessHndl>(&not_a_session);
    TLADDR addr;
    int32_t n;
    // Each call on a freed or foreign handle fails with error 1 and never touches the memory
    // (a read of the freed record would stop the test under the address sanitizer).
    const std::function<bool(MPSessHndl)> calls[] = {
        [](MPSessHndl h) { return MPSessHold(h) == nullptr; },
        [](MPSessHndl h) { return MPSessValidate(h) == nullptr; },
        [](MPSessHndl h) { return MPSessUserRefInc(h) == 1; },
        [](MPSessHndl h) { return MPSessUserRefDec(h) == 1; },
        [&](MPSessHndl h) { return MPSessUserRefGet(h, &n) == 1; },
        [](MPSessHndl h) { return MPSessDestroyCBFSet(h, count_destroy) == 1; },
        [](MPSessHndl h) { return MPSessSReqHndlrSet(h, handler_a, nullptr) == 1; },
        [&](MPSessHndl h) { return MPSessGetTlAddr(h, &addr, 1) == 1; },
        [](MPSessHndl h) { return MPSessUserDataGet(h) == nullptr; },
    };
    for (MPSessHndl h : {s, foreign, MPSessHndl(nullptr)}) {
        for (size_t i = 0; i < std::size(calls); ++i) {
            MPErrorSet(0);
            EXPECT_TRUE(calls[i](h)) << "call " << i;
            EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL) << "call " << i;
        }
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(HndlTest, ServerRequestWithTheApplicationKeepsAClosedSessionAlive)
{
    MPSessHndl s = open_session();
    ASSERT_EQ(MPSessUserRefInc(s), 0);  // a server request handed to the application
    EXPECT_EQ(user_refs(s), 2);
    // While open, the last application reference cannot go.
    ASSERT_EQ(MPSessUserRefDec(s), 0);
    EXPECT_EQ(MPSessUserRefDec(s), 1);  // "naughty programmer": nothing changes
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    EXPECT_EQ(user_refs(s), 1);
    ASSERT_EQ(MPSessUserRefInc(s), 0);
    close_state(s);
    ASSERT_EQ(MPSessUserRefDec(s), 0);  // the close's reference
    EXPECT_TRUE(MPSessIsLive(s));
    EXPECT_EQ(g_destroyed, 0);
    ASSERT_EQ(MPSessUserRefDec(s), 0);  // the request completes: now the session goes
    EXPECT_FALSE(MPSessIsLive(s));
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(HndlTest, HandlerReplacementWaitsForARunningHandler)
{
    MPSessHndl s = open_session();
    ASSERT_EQ(MPSessSReqHndlrSet(s, handler_a, &g_destroyed), 0);
    std::atomic<bool> release{false}, inside{false};
    // Thread A runs the handler, which replaces itself without waiting.
    std::thread a([&] {
        MPSessLock(s);
        MPSessHndlrEnter(s);
        MPSessUnlock(s);
        EXPECT_EQ(MPSessSReqHndlrSet(s, handler_a, &release), 0);
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        MPSessLock(s);
        MPSessHndlrLeave(s);
        MPSessUnlock(s);
    });
    ASSERT_TRUE(wait_for([&] { return inside.load(); }));
    std::atomic<int> bResult{-1};
    std::thread b([&] { bResult = MPSessSReqHndlrSet(s, handler_b, &inside); });
    ASSERT_TRUE(wait_for([&] {
        MPSessLock(s);
        bool waiting = (s->flags & MP_SESSF_HNDLR_WAIT) != 0;
        MPSessUnlock(s);
        return waiting;
    }));
    EXPECT_EQ(MPSessSReqHndlrSet(s, handler_a, nullptr), 1);  // a third thread while B waits
    EXPECT_EQ(bResult, -1);
    release = true;
    a.join();
    b.join();
    EXPECT_EQ(bResult, 0);
    MPSessLock(s);
    EXPECT_EQ(s->handler, handler_b);
    EXPECT_EQ(s->handlerArg, &inside);
    EXPECT_EQ(s->flags & (MP_SESSF_HNDLR_WAIT | MP_SESSF_HNDLR_RUNNING), 0u);
    MPSessUnlock(s);
    // A NULL handler with an argument keeps the handler.
    ASSERT_EQ(MPSessSReqHndlrSet(s, nullptr, &release), 0);
    EXPECT_EQ(s->handler, handler_b);
    close_state(s);
    ASSERT_EQ(MPSessUserRefDec(s), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(HndlTest, HoldsAndReleasesFromTwoThreads)
{
    MPSessHndl s = open_session();
    std::atomic<int> held{0};
    auto worker = [&] {
        for (int i = 0; i < 2000; ++i) {
            MPSessHndl h = MPSessHold(s);
            ASSERT_NE(h, nullptr);
            MPSessDataRxStampLocked(h);
            held++;
            MPSessRelease(h);
        }
    };
    std::thread t(worker);
    worker();
    t.join();
    EXPECT_EQ(held, 4000);
    MPSessLock(s);
    EXPECT_EQ(s->refs, 1);
    MPSessUnlock(s);
    // The last release from another thread destroys the session exactly once.
    close_state(s);
    std::thread last([&] { EXPECT_EQ(MPSessUserRefDec(s), 0); });
    last.join();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(MPSessHold(s), nullptr);
}
