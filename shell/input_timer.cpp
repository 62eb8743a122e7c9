#include "shell/input_timer.h"

#include "platform/clock.h"
#include "platform/timer.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/placeholders.h"

input_frame_ring_record input_frame_ring;
input_record local_input{};
relaxed_u32 timer_call_count{1};
relaxed_u32 timer_start_tick{0};
input_timer_hooks_record input_timer_hooks{nullptr, nullptr};

namespace {

constexpr uint32_t BURST_GUARD_MS = 20;
constexpr uint32_t GAME_FLAG_SESSION = 0x03;

uint32_t timer_id = 0;
uint32_t period_in_use = 0;
std::atomic<uint32_t> last_accepted{0};
bool have_accepted = false;  // timer thread only (and the manual pass)
uint32_t manual_last = 0;    // main thread
uint32_t reader_ticks_used = 0;

} // namespace

int input_timer(int command)
{
    if (command == 1) {
        if (timer_id != 0)
            input_timer(2);  // one periodic timer at a time: a second start restarts it
        plat_timer_caps caps{};
        if (!plat_timer_get_caps(&caps))
            return 0;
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
        bool ended = plat_timer_end_period(period_in_use);
        period_in_use = 0;
        return killed && ended ? 1 : 0;
    }
    return 1;
}

void input_timer_tick()
{
    timer_call_count.increment();
    uint32_t now = plat_ticks_ms();
    if (have_accepted && plat_ticks_since(now, last_accepted.load(std::memory_order_relaxed)) < BURST_GUARD_MS)
        return;
    have_accepted = true;
    last_accepted.store(now, std::memory_order_relaxed);

    if (!chat_typing_now())
        controls_sample();
    if (input_hold.load(std::memory_order_relaxed))
        return;
    if (input_timer_hooks.weapon_select)
        input_timer_hooks.weapon_select();
    if (game_flags & GAME_FLAG_SESSION) {
        if (input_timer_hooks.client_send_tick)
            input_timer_hooks.client_send_tick();
        return;
    }
    auto& ring = input_frame_ring;
    if (ring.pending_ticks.load(std::memory_order_acquire) >= INPUT_PENDING_MAX)
        return;
    uint32_t w = ring.write_index.load(std::memory_order_relaxed) % INPUT_RING_SIZE;
    ring.frames[w].records[0] = local_input;
    ring.frames[w].ticks = uint8_t(INPUT_TICKS_PER_FRAME);
    ring.write_index.store((w + 1) % INPUT_RING_SIZE, std::memory_order_release);
    ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME, std::memory_order_release);
    ring.tick_deadline.store(now + INPUT_TIMER_PERIOD, std::memory_order_release);
}

void input_timer_manual_pass()
{
    if (timer_id == 0 || !plat_timer_manual())
        return;
    uint32_t now = plat_ticks_ms();
    while (plat_ticks_since(now, manual_last) >= INPUT_TIMER_PERIOD) {
        manual_last += INPUT_TIMER_PERIOD;
        input_timer_tick();
    }
}

const input_frame* input_ring_take_tick()
{
    auto& ring = input_frame_ring;
    if (ring.pending_ticks.load(std::memory_order_acquire) == 0)
        return nullptr;
    uint32_t r = ring.read_index.load(std::memory_order_relaxed) % INPUT_RING_SIZE;
    const input_frame* f = &ring.frames[r];
    ring.pending_ticks.fetch_sub(1, std::memory_order_acq_rel);
    if (++reader_ticks_used >= INPUT_TICKS_PER_FRAME) {
        reader_ticks_used = 0;
        ring.read_index.store((r + 1) % INPUT_RING_SIZE, std::memory_order_release);
    }
    return f;
}

void input_ring_reset(uint32_t frame)
{
    auto& ring = input_frame_ring;
    ring.write_index.store(frame % INPUT_RING_SIZE, std::memory_order_release);
    ring.read_index.store(frame % INPUT_RING_SIZE, std::memory_order_release);
    ring.pending_ticks.store(0, std::memory_order_release);
    reader_ticks_used = 0;
}
