#include "platform/timer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::mutex hook_lock;
int manual_forced = -1;  // -1: from the environment

struct running_timer {
    uint32_t id = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    // A timer still running at exit is stopped before its thread object goes away.
    ~running_timer()
    {
        stop.store(true, std::memory_order_release);
        if (thread.joinable())
            thread.join();
    }
};
std::mutex timer_lock;
running_timer current;
uint32_t next_id = 1;

void add_ns(timespec* t, uint64_t ns)
{
    uint64_t total = uint64_t(t->tv_nsec) + ns;
    t->tv_sec += time_t(total / 1000000000u);
    t->tv_nsec = long(total % 1000000000u);
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void run(std::atomic<bool>* stop, uint32_t period_ms, plat_timer_fn fn)
{
    const uint64_t period_ns = uint64_t(period_ms) * 1000000u;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    add_ns(&deadline, period_ns);
    while (!stop->load(std::memory_order_acquire)) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc == EINTR)
            continue;
        if (stop->load(std::memory_order_acquire))
            break;
        fn();
        add_ns(&deadline, period_ns);
        // After a long stall, resume from now instead of firing a burst of late calls.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec late = deadline;
        add_ns(&late, period_ns);
        if (before(late, now)) {
            deadline = now;
            add_ns(&deadline, period_ns);
        }
    }
}

} // namespace

#if MD_FAULTS
// Failure switch of the tests (platform/timer.h).
namespace {
std::atomic<bool> start_fails{false};
}
void plat_timer_fail_start(bool fail) { start_fails.store(fail, std::memory_order_release); }
#endif

uint32_t plat_timer_start(uint32_t period_ms, plat_timer_fn fn)
{
#if MD_FAULTS
    if (start_fails.load(std::memory_order_acquire))
        return 0;
#endif
    if (period_ms == 0 || !fn)
        return 0;
    std::lock_guard<std::mutex> g(timer_lock);
    if (current.id != 0)
        return 0;  // one periodic timer at a time
    current.id = next_id++;
    if (next_id == 0)
        next_id = 1;
    current.stop.store(false, std::memory_order_release);
    if (!plat_timer_manual()) {
        // A thread the system refuses fails the start, as a refused timer does (its exception
        // used to end the program).
        try {
            current.thread = std::thread(run, &current.stop, period_ms, fn);
        } catch (const std::system_error&) {
            current.id = 0;
            return 0;
        }
    }
    return current.id;
}

bool plat_timer_stop(uint32_t id)
{
    std::lock_guard<std::mutex> g(timer_lock);
    if (id == 0 || id != current.id)
        return false;
    current.stop.store(true, std::memory_order_release);
    if (current.thread.joinable())
        current.thread.join();
    current.id = 0;
    return true;
}

bool plat_timer_manual()
{
    std::lock_guard<std::mutex> g(hook_lock);
    if (manual_forced >= 0)
        return manual_forced != 0;
    const char* v = std::getenv("MURKDEPTH_TIMER");
    return v && std::strcmp(v, "manual") == 0;
}

void plat_timer_set_manual(bool on)
{
    std::lock_guard<std::mutex> g(hook_lock);
    manual_forced = on ? 1 : 0;
}

