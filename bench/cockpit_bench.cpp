// One cockpit frame over the first mission's world (the whole panel drawn, every instrument, the
// scope page busy with the world's contacts) against the software world frame it is drawn over.
// The goal: the cockpit as drawn in play costs under 15% of the world frame; the ratios are printed
// (also for a frame that redraws the whole panel, as after a screen change). The console camera
// inset (the camera page's 128x128 view of the world) against the same world frame: goal under 25%.
#include "bench_data.h"
#include "ratio_reporter.h"

#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "engine/soft/soft.h"
#include "pack/pack.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"

#include <cstdlib>
#include <cstring>

namespace {

bool ready = false;

bool setup()
{
    if (ready)
        return true;
    if (!bench_window_open())
        return false;
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    game_flags = 0;
    player_side = 1;
    current_mission = 1;
    current_level = 3;
    if (world_start(nullptr) != 1)
        return false;
    for (int t = 0; t < 40; ++t) {
        if (input_frame_ring.pending_ticks.load() == 0)
            input_ring_put(input_record{}, 0);
        ticks_due = 1;
        world_tick();
    }
    if (cockpit(1) != 1)
        return false;
    consoles[0].page = 2;  // the scope, with the world's contacts
    ready = cockpit_kind >= 1;
    return ready;
}

// Arg 0: a frame as the game draws it (the panel pictures only when they change); arg 1: the
// whole panel drawn again in every frame, as after a screen change.
void BM_CockpitFrame(benchmark::State& state)
{
    if (!setup()) {
        state.SkipWithError("the first mission's cockpit did not start");
        return;
    }
    const bool redraw = state.range(0) != 0;
    for (auto _ : state) {
        screen_dirty = redraw;
        benchmark::DoNotOptimize(cockpit(0));
    }
    state.counters["kind"] = double(cockpit_kind);
    state.SetLabel(redraw ? "whole panel redrawn" : "as in play");
}

void BM_WorldFrame(benchmark::State& state)
{
    if (!setup()) {
        state.SkipWithError("the first mission's world did not start");
        return;
    }
    view_target t;
    t.pitch = float(screen_pitch);
    for (auto _ : state) {
        t.pixels = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
        view_render_frame(t);
        screen_unlock(SURFACE_DRAW);
    }
}

// The console camera inset of the first console, drawn into the locked surface where the camera
// page shows it, as the page does.
void BM_ConsoleInset(benchmark::State& state)
{
    if (!setup()) {
        state.SkipWithError("the first mission's cockpit did not start");
        return;
    }
    const int32_t x = consoles[0].x, y = consoles[0].y;
    // The console camera (record 9) behind and above the player's vehicle, looking ahead and down
    // at it and the ground, as the game's camera logic would place it.
    if (player_object >= 0 && player_object < OBJECT_CAPACITY) {
        const game_object& o = objects[player_object];
        const float pose[6] = {o.x, o.y + 150.0f, o.z - 500.0f, -0.25f, 0.0f, 0.0f};
        std::memcpy(camera_record_pose(9), pose, sizeof pose);
    }
    // In play the world frame comes first (it also sets the renderer up on its first call).
    {
        view_target t;
        t.pitch = float(screen_pitch);
        t.pixels = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
        view_render_frame(t);
        screen_unlock(SURFACE_DRAW);
    }
    int rows_drawn = 0;
    for (auto _ : state) {
        cockpit_surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
        cockpit_pitch = screen_pitch;
        if (!cockpit_surface) {
            state.SkipWithError("no drawing surface");
            return;
        }
        uint8_t* window = cockpit_surface + size_t(y) * cockpit_pitch + size_t(x) * 2;
        view_inset_camera(window, x, y, 9);
        rows_drawn = 0;
        for (int r = 1; r < 128; ++r)
            rows_drawn += std::memcmp(window + size_t(r) * cockpit_pitch, window, 256) != 0;
        screen_unlock(SURFACE_DRAW_129);
        cockpit_surface = nullptr;
    }
    // Rows of the window that differ from its first: zero would mean nothing was drawn.
    state.counters["rows_unlike_the_first"] = rows_drawn;
    state.counters["instances"] = double(model_instance_count);
}

BENCHMARK(BM_CockpitFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConsoleInset)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorldFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return bench_main(argc, argv, {{"BM_CockpitFrame/0", "BM_WorldFrame"}, {"BM_CockpitFrame/1", "BM_WorldFrame"},
                                   {"BM_ConsoleInset", "BM_WorldFrame"}});
}
