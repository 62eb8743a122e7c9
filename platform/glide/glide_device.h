// The state behind libglide2x.so's entry points. This build has no rasteriser: it reports no
// board, so the game never opens a Glide window; every entry is safe to call and does nothing
// observable beyond this record.
#pragma once
#include "platform/glide/glide2.h"

struct glide_device {
    int board_count;        // boards grSstQueryBoards reports
    bool initialised;       // grGlideInit ran
    bool window_open;       // grSstWinOpen succeeded
    int selected_board;
    GrErrorCallbackFnc_t error_callback;
    GrOriginLocation_t origin;
    GrBuffer_t render_buffer;
    FxU32 clip[4];          // minx, miny, maxx, maxy
    GrState saved_state;
};

extern glide_device glide_dev;
