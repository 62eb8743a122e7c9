// The live scene behind the menus between two world ticks. The world, its camera and its effects
// move only with the ticks, so every frame drawn between two ticks is the picture the first one
// drew: that picture is kept and copied back instead of being drawn again, while nothing it
// depends on (the tick, the camera, the renderer, the surface and its format) changed.
#pragma once
#include <cstdint>

// Draws the 3-D view of this frame through `draw`, or puts back the picture it drew last when
// that is the same. Only in the menus (their world); elsewhere it just draws.
// Across ticks the kept picture also stands in while drawing anew would take more than
// `view_reuse_budget` of a core: a drawing that cost c seconds of the thread's processor time is
// followed by the kept picture for c / budget seconds (at most VIEW_REUSE_HOLD_MS), while the menu
// pages are shown over it and the view's surface, renderer, camera mode and world stay the same.
void view_reuse_draw(void (*draw)());

// The share of a core the menus' scene may take (0: drawn at every tick).
extern double view_reuse_budget;
constexpr int64_t VIEW_REUSE_HOLD_MS = 100;
// The processor time of the calling thread and the monotonic time (ns); tests set their own
// (nullptr: the system's).
void view_reuse_set_clocks(int64_t (*thread_cpu_ns)(), int64_t (*now_ns)());

// ---- Tests and benchmarks ----
// Off: every frame draws (the reference of the paired benchmark).
extern bool view_reuse_enabled;
// When set, a frame that put the kept picture back is drawn again as well, and the two compared:
// the oracle for what the key leaves out.
extern bool view_reuse_check;
// Frames that put the kept picture back, and those whose drawing (with the check set) differed.
extern uint32_t view_reuse_count, view_reuse_mismatches;
// Frames that put back a picture of an earlier tick (the budget's), and the drawings made.
extern uint32_t view_reuse_held, view_reuse_draws;
