#include "app/view_reuse.h"

#include "engine/soft/soft.h"
#include "frontend/menu.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

bool view_reuse_enabled = true;
bool view_reuse_check = false;
uint32_t view_reuse_count = 0, view_reuse_mismatches = 0;
uint32_t view_reuse_held = 0, view_reuse_draws = 0;
// Deviation: the menus' scene is not drawn at every tick when that costs more than this share of
// a core (the board's attract world drawn in the board library costs up to a third of a core at
// 40 drawings a second); it moves on at the rate the budget allows, at least 10 pictures a second.
double view_reuse_budget = [] {
    // MURK_SCENE_BUDGET: another share (0: drawn at every tick), for the paired benchmark.
    const char* v = std::getenv("MURK_SCENE_BUDGET");
    return v && *v ? std::max(0.0, std::atof(v)) : 0.06;
}();

namespace {

// What the picture of the view depends on besides the world's state at its tick.
struct view_key {
    int32_t tick = 0;
    uint32_t world = 0;
    uint8_t camera = 0;
    float pose[6] = {};
    bool glide = false, dirty = false, menu = false, rgb565 = false, low_res = false, light = false;
    uint8_t depth_grid = 0;
    int buffers = 0;
    uint32_t pitch = 0;
    bool operator==(const view_key&) const = default;  // a NaN in the pose never matches
};

std::vector<uint8_t> kept;
view_key kept_key;
bool have_kept = false;
int64_t next_draw_ns = 0;  // before this, a frame of a later tick may show the kept picture

int64_t clock_ns(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t system_thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
int64_t system_now_ns() { return clock_ns(CLOCK_MONOTONIC); }
int64_t (*thread_cpu)() = system_thread_cpu_ns;
int64_t (*now)() = system_now_ns;

// The same view but for the world's moment: what a later tick's frame may be shown as.
bool same_view(const view_key& a, const view_key& b)
{
    view_key x = a;
    x.tick = b.tick;
    std::memcpy(x.pose, b.pose, sizeof x.pose);
    return x == b;
}

view_key key_now()
{
    view_key k;
    k.tick = sim_tick;
    k.world = world_started ? world_starts : 0;
    k.camera = camera_mode;
    if (const float* pose = camera_record_pose(int(int8_t(camera_mode))))
        std::memcpy(k.pose, pose, sizeof k.pose);
    k.glide = glide_active;
    k.dirty = screen_dirty;
    k.menu = menu_visible;
    k.rgb565 = display_is_565;
    k.low_res = low_res_active != 0;
    k.light = EnableLightMode != 0;
    k.depth_grid = depth_grid_enabled;
    k.buffers = screen_buffer_count;
    k.pitch = screen_pitch;
    return k;
}

// The drawing surface (the board's back buffer) as 480 rows of 1,280 bytes.
void read_picture(std::vector<uint8_t>& out)
{
    out.resize(SCREEN_COPY_BYTES);
    screen_copy(out.data(), 1);
}

bool write_picture(const std::vector<uint8_t>& in)
{
    auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!p)
        return false;
    for (uint32_t y = 0; y < 480; ++y)
        std::memcpy(p + size_t(y) * screen_pitch, in.data() + size_t(y) * 1280, 1280);
    screen_unlock(SURFACE_DRAW);
    return true;
}

} // namespace

void view_reuse_draw(void (*draw)())
{
    if (!(game_flags & GAME_FLAG_FRONT_END) || !view_reuse_enabled) {
        have_kept = false;
        draw();
        return;
    }
    const view_key here = key_now();
    const bool same = have_kept && here == kept_key;
    // Only under the menus' pages: the idle attract mode shows the world alone, at every tick.
    const bool held = !same && have_kept && menu_visible && !menu_idle_attract && view_reuse_budget > 0 &&
                      now() < next_draw_ns && same_view(here, kept_key);
    if ((same || held) && write_picture(kept)) {
        ++view_reuse_count;
        view_reuse_held += held ? 1 : 0;
        if (view_reuse_check && same) {
            draw();
            std::vector<uint8_t> drawn;
            read_picture(drawn);
            if (drawn != kept)
                ++view_reuse_mismatches;
        }
        return;
    }
    const int64_t cpu0 = thread_cpu();
    draw();
    read_picture(kept);
    ++view_reuse_draws;
    // Taken after the drawing, which settles the pose it reads (its angles wrapped once).
    kept_key = key_now();
    have_kept = true;
    if (view_reuse_budget > 0) {
        const double hold = double(std::max<int64_t>(thread_cpu() - cpu0, 0)) / view_reuse_budget;
        next_draw_ns = now() + int64_t(std::min(hold, double(VIEW_REUSE_HOLD_MS) * 1e6));
    }
}

void view_reuse_set_clocks(int64_t (*thread_cpu_ns)(), int64_t (*now_ns)())
{
    thread_cpu = thread_cpu_ns ? thread_cpu_ns : system_thread_cpu_ns;
    now = now_ns ? now_ns : system_now_ns;
    next_draw_ns = 0;
}
