/*
 * Drives the periodic input step, either from a timer thread or from the main loop in manual mode.
 * Each call is counted, and calls too close to the last accepted one stop there; the others sample
 * the controls and then hand the input to the client's send tick in a session, or to the input
 * ring otherwise.
 */
#include "shell/input_timer.h"

#include "platform/clock.h"
#include "platform/timer.h"
#include "shell/bindings.h"
#include "shell/services.h"
#include "system/command.h"
#include "system/game_flags.h"

std::atomic<bool> input_hold{false};
relaxed_u32 timer_call_count{1};
relaxed_u32 timer_start_tick{0};

namespace {

constexpr uint32_t BURST_GUARD_MS = 20;

uint32_t timer_id = 0;
uint32_t period_in_use = 0;
std::atomic<uint32_t> last_accepted{0};
bool have_accepted = false;  // timer thread only (and the manual pass)
uint32_t manual_last = 0;    // main thread

} // namespace

int input_timer(int command)
{
    if (command == 1) {
        if (timer_id != 0)
            input_timer(CMD_STOP);  // one periodic timer at a time: a second start restarts it
        plat_timer_caps caps{};
        if (!plat_timer_get_caps(&caps))
            return 0;
        // Clamping serves as a range test: with a minimum of 120 the period becomes 120, differs
        // from the wanted one, and the start is refused.
        uint32_t period = INPUT_TIMER_PERIOD > caps.period_min ? INPUT_TIMER_PERIOD : caps.period_min;
        if (period > caps.period_max)
            period = caps.period_max;
        if (period != INPUT_TIMER_PERIOD)
            return 0;
        if (!plat_timer_begin_period(period))
            return 0;
        period_in_use = period;
        uint32_t now = plat_ticks_ms();
        // Set before the thread starts so its first call sees a fresh count.
        timer_start_tick = now;
        timer_call_count = 1;
        manual_last = now;
        timer_id = plat_timer_start(period, input_timer_tick);
        if (timer_id == 0) {
            plat_timer_end_period(period);
            period_in_use = 0;
            return 0;
        }
        return 1;
    }
    if (command == 2) {
        if (timer_id == 0)
            return 1;
        bool killed = plat_timer_stop(timer_id);
        timer_id = 0;
        // Runs even when stopping the timer failed, and both fields are cleared either way, so a
        // repeated stop returns 1.
        bool ended = plat_timer_end_period(period_in_use);
        period_in_use = 0;
        return killed && ended ? 1 : 0;
    }
    return 1;
}

void input_timer_guard_reset()
{
    have_accepted = false;
    last_accepted.store(0, std::memory_order_relaxed);
}

void input_timer_tick()
{
    timer_call_count.increment();
    uint32_t now = plat_ticks_ms();
    // A call 15 ms after the last accepted one is dropped but already counted; it does not move
    // last_accepted.
    if (have_accepted && plat_ticks_since(now, last_accepted.load(std::memory_order_relaxed)) < BURST_GUARD_MS)
        return;
    have_accepted = true;
    last_accepted.store(now, std::memory_order_relaxed);

    // While chat is being typed this call leaves local_input as it was, yet the steps below still
    // run.
    if (!chat_typing_now())
        controls_sample();
    if (input_hold.load(std::memory_order_relaxed))
        return;
    if (shell_services.weapon_select)
        shell_services.weapon_select();
    if (game_flags & GAME_FLAG_SESSION) {
        if (shell_services.client_send_tick)
            shell_services.client_send_tick();
        return;
    }
    input_ring_put(local_input, now);
}

void input_timer_manual_pass()
{
    if (timer_id == 0 || !plat_timer_manual())
        return;
    uint32_t now = plat_ticks_ms();
    // Advancing by whole periods keeps the remainder: after 350 ms there are three calls and 50 ms
    // carry over. Calls after the first usually fall inside the burst guard and then only raise
    // timer_call_count.
    while (plat_ticks_since(now, manual_last) >= INPUT_TIMER_PERIOD) {
        manual_last += INPUT_TIMER_PERIOD;
        input_timer_tick();
    }
}
