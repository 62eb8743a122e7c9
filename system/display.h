// What the display is, for every layer that prepares pixels: the 16-bit pixel format
// (system/pixel.h), whether the 3-D board draws, and the bound Glide entries.
#pragma once
#include "platform/glide/glide2.h"
#include "system/pixel.h"

// The 3-D board renders (Glide's frame buffer is the drawing surface).
extern bool glide_active;
// Glide reports at least one board.
extern bool board_found;

// One slot per Glide export, named after it; filled only while the library is loaded.
#define MD_API_SLOT(name) decltype(&::name) name;
struct glide_api_table {
    MD_GLIDE_EXPORTS(MD_API_SLOT)
};
#undef MD_API_SLOT
extern glide_api_table glide_api;
