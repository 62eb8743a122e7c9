#include "platform/timer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

constexpr plat_timer_caps DEFAULT_CAPS{1, 1000000};

std::mutex hook_lock;
#if MD_FAULTS
bool caps_ok = true;
plat_timer_caps caps_now = DEFAULT_CAPS;
bool begin_fails = false;
bool start_fails = false;
#else
constexpr bool caps_ok = true;
constexpr plat_timer_caps caps_now = DEFAULT_CAPS;
constexpr bool begin_fails = false;
#endif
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

bool plat_timer_get_caps(plat_timer_caps* caps)
{
    std::lock_guard<std::mutex> g(hook_lock);
    if (!caps_ok || !caps)
        return false;
    *caps = caps_now;
    return true;
}

bool plat_timer_begin_period(uint32_t ms)
{
    std::lock_guard<std::mutex> g(hook_lock);
    return !begin_fails && ms != 0;
}

bool plat_timer_end_period(uint32_t ms) { return ms != 0; }

uint32_t plat_timer_start(uint32_t period_ms, plat_timer_fn fn)
{
#if MD_FAULTS
    {
        std::lock_guard<std::mutex> g(hook_lock);
        if (start_fails)
            return 0;
    }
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
    if (!plat_timer_manual())
        current.thread = std::thread(run, &current.stop, period_ms, fn);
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

#if MD_FAULTS
void plat_timer_set_caps(bool ok, uint32_t period_min, uint32_t period_max)
{
    std::lock_guard<std::mutex> g(hook_lock);
    caps_ok = ok;
    caps_now = {period_min, period_max};
}

void plat_timer_fail_begin_period(bool fail)
{
    std::lock_guard<std::mutex> g(hook_lock);
    begin_fails = fail;
}

void plat_timer_fail_start(bool fail)
{
    std::lock_guard<std::mutex> g(hook_lock);
    start_fails = fail;
}

void plat_timer_reset_hooks()
{
    std::lock_guard<std::mutex> g(hook_lock);
    caps_ok = true;
    caps_now = DEFAULT_CAPS;
    begin_fails = false;
    start_fails = false;
    manual_forced = -1;
}
#endif
