// The menu layer's loaded pictures and sprites, and the loaders that register them with the
// shell's image registry (so a display-format change converts them).
#pragma once
#include "frontend/draw.h"

#include <cstdint>

struct fe_picture {
    uint16_t* data = nullptr;
    uint32_t size = 0;
};

struct menu_assets_record {
    fe_sprite cursor, cursor_select, attract, logo, panel;
    fe_sprite ships[2][16];  // "ms%lu.lcc", "mp%lu.lcc"
    fe_sprite ticker_ends[2];
    fe_sprite slider[6];
    fe_picture background;   // 640 x 480
    int background_held = 0; // 1-5, 0 none
    fe_picture side;         // 144 x 480
    int side_held = 0;
};
extern menu_assets_record menu_assets;

// Reads and registers a sprite of the pack (its pack size); false, with nothing kept, when it is
// missing, malformed or the registry is full.
bool fe_sprite_load(const char* name, fe_sprite& out);
void fe_sprite_release(fe_sprite& s);
// Reads and registers a picture of exactly `bytes` bytes; false, with nothing kept, otherwise.
bool fe_picture_load(const char* name, uint32_t bytes, fe_picture& out);
void fe_picture_release(fe_picture& p);
// The file the last failed load named ("" none).
const char* fe_load_failure();
// Reports the failed load's file on stderr once and ends the game with exit code 1 (nothing when
// no file was named).
void fe_load_refused();
