#include "app/view_reuse.h"

#include "engine/soft/soft.h"
#include "frontend/menu.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "system/pixel.h"

#include <cstring>
#include <vector>

bool view_reuse_enabled = true;
bool view_reuse_check = false;
uint32_t view_reuse_count = 0, view_reuse_mismatches = 0;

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
    const view_key now = key_now();
    if (have_kept && now == kept_key && write_picture(kept)) {
        ++view_reuse_count;
        if (view_reuse_check) {
            draw();
            std::vector<uint8_t> drawn;
            read_picture(drawn);
            if (drawn != kept)
                ++view_reuse_mismatches;
        }
        return;
    }
    draw();
    read_picture(kept);
    // Taken after the drawing, which settles the pose it reads (its angles wrapped once).
    kept_key = key_now();
    have_kept = true;
}
