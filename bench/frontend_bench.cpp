// One frame of the menu layer (the main page over the panel sprite, with the 3-D world drawn
// behind it before each frame, and over the full backdrop picture) against a memcpy of a frame.
// The goal is a menu frame under 2 ms; the ratio to the memcpy is printed.
#include "bench_data.h"
#include "ratio_reporter.h"

#include "engine/soft/soft.h"
#include "frontend/menu.h"
#include "pack/pack.h"
#include "platform/clock.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool ready = false;

bool setup()
{
    if (ready)
        return true;
    if (!bench_window_open())
        return false;
    game_flags = GAME_FLAG_FRONT_END;
    if (world_start(nullptr) != 1)
        return false;
    cursor_hidden = true;
    ready = menu_frame(0) == 1;
    return ready;
}

void world_behind()
{
    view_target t;
    t.pixels = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    t.pitch = float(screen_pitch);
    t.menu_visible = true;
    if (t.pixels) {
        view_render_frame(t);
        screen_unlock(SURFACE_DRAW);
    }
}

void BM_MenuFrame(benchmark::State& state)
{
    if (!setup()) {
        state.SkipWithError("the menus did not load from the demo pack");
        return;
    }
    menu_backdrop = state.range(0) != 0;
    for (auto _ : state) {
        if (!menu_backdrop) {
            state.PauseTiming();
            world_behind();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(menu_frame(0));
    }
    state.SetLabel(menu_backdrop ? "over the backdrop" : "over the world");
}

std::vector<uint8_t> from(640 * 480 * 2, 1), to(640 * 480 * 2);

void BM_FrameMemcpy(benchmark::State& state)
{
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_MenuFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return bench_main(argc, argv, {{"BM_MenuFrame/0", "BM_FrameMemcpy"}, {"BM_MenuFrame/1", "BM_FrameMemcpy"}});
}
