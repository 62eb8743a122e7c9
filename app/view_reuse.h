// The live scene behind the menus between two world ticks. The world, its camera and its effects
// move only with the ticks, so every frame drawn between two ticks is the picture the first one
// drew: that picture is kept and copied back instead of being drawn again, while nothing it
// depends on (the tick, the camera, the renderer, the surface and its format) changed.
#pragma once
#include <cstdint>

// Draws the 3-D view of this frame through `draw`, or puts back the picture it drew last when
// that is the same. Only in the menus (their world); elsewhere it just draws.
void view_reuse_draw(void (*draw)());

// ---- Tests and benchmarks ----
// Off: every frame draws (the reference of the paired benchmark).
extern bool view_reuse_enabled;
// When set, a frame that put the kept picture back is drawn again as well, and the two compared:
// the oracle for what the key leaves out.
extern bool view_reuse_check;
// Frames that put the kept picture back, and those whose drawing (with the check set) differed.
extern uint32_t view_reuse_count, view_reuse_mismatches;
