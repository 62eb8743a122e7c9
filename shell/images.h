// The image registry (pictures and sprites kept in the display's pixel format, converted when the
// format changes) and the span-coded sprite format: checking, converting and clipped drawing.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int IMAGE_REGISTRY_MAX = 1000;
// The size of a registered span-coded sprite.
constexpr uint32_t IMAGE_SPRITE = 0xFFFFFFFFu;

struct image_entry {
    void* buffer;    // owned by the caller's holder variable
    uint32_t size;   // picture bytes, or IMAGE_SPRITE
    uint32_t bytes;  // bytes the read filled (0 when it failed): the bound of every walk
};
extern image_entry image_registry[IMAGE_REGISTRY_MAX];
extern int image_count;

// Registers buffer as a sprite and reads the ".lcc" file into it (capacity bytes of room),
// converted to the display's format. Returns the bytes read (0 when the read or the sprite check
// failed; the entry stays), or 0 without reading when the registry is full.
uint32_t image_register_lcc(const char* name, void* buffer, uint32_t capacity);
// Registers buffer as a picture of size bytes and reads the ".565" file into it. Returns the bytes
// read, or 0 (a full registry, a size of IMAGE_SPRITE, a missing or larger file).
uint32_t image_register_565(const char* name, void* buffer, uint32_t size);
// Removes the entry of *holder's buffer (the last entry takes its place), frees the buffer and
// clears the holder. A NULL holder, an empty registry or an unknown buffer: nothing happens.
// Returns 1.
int image_unregister(void** holder);
template <typename T>
int image_unregister(T** holder)
{
    void* p = *holder;
    int r = image_unregister(&p);
    *holder = static_cast<T*>(p);
    return r;
}
// Converts every registered image from the other 16-bit format to the current one. Call once
// after each actual change of display_is_565.
void images_convert_all();
// After converting, images_convert_all calls shell_services.images_converted (shell/services.h).

// Converts size bytes of RGB555 pixels to RGB565 in place (the lowest green bit becomes 0); a
// trailing odd pixel is converted too. pixels_565_to_555 is in shell/pixel.h.
void pixels_555_to_565(void* pixels, size_t size);

// ---- Span-coded sprites ----
// Header, told apart by bit 31 of the first word: ".lcc" (set) 8 bytes, word 0 = 0x80000000 +
// the row offset below the drawing position, word 1 = width | height << 16; ".lcb" (clear) 4 bytes,
// word 0 = row | column << 16, the absolute screen position. Then runs: a control word and its data.
constexpr uint32_t SPRITE_LCC = 0x80000000u;
constexpr uint32_t SPRITE_SKIP_MASK = 0x0FFFu;  // bytes to skip before the run
constexpr uint32_t SPRITE_SINGLE = 0x2000u;     // one pixel in bits 16-31, no data words
constexpr uint32_t SPRITE_END_IMAGE = 0x4000u;  // with SPRITE_END_ROW: the last word
constexpr uint32_t SPRITE_END_ROW = 0x8000u;
// Without SPRITE_SINGLE, bits 16-31 count the 32-bit data words (two pixels, the first low).

struct sprite_info {
    uint32_t body;         // byte offset of the first control word
    bool absolute;         // ".lcb": placed at (column, row) of the screen
    int32_t row, column;   // ".lcc": row offset (column 0); ".lcb": screen position
    int32_t width, rows;   // pixels covered by the runs
};

// Checks a sprite of size bytes: a header, every control word and its data inside the size, even
// skips, and an end-of-image word. Fills info when given. False: the sprite is refused.
bool sprite_check(const uint8_t* sprite, uint32_t size, sprite_info* info = nullptr);

// Convert the pixels of a checked sprite in place; false (nothing changed) when the check fails.
bool sprite_565_to_555(uint8_t* sprite, uint32_t size);
bool sprite_555_to_565(uint8_t* sprite, uint32_t size);

// Draws a sprite into a 16-bit surface (width x height pixels, rows pitch bytes apart): an
// ".lcc" sprite with its drawing position at (x, y), an ".lcb" sprite at its own position. Pixels
// outside the surface are left out. False (nothing drawn) when the check fails.
bool sprite_draw(uint8_t* surface, uint32_t pitch, int32_t width, int32_t height, int32_t x, int32_t y,
                 const uint8_t* sprite, uint32_t size);

// Encodes a picture (w x h pixels, rows pitch_px pixels apart) as a span-coded sprite in which
// the pixels of colour `key` are transparent. header0 is the first header word (SPRITE_LCC + a
// row offset, or row | column << 16); an ".lcc" header gets width | height << 16 as its second
// word. Returns the sprite's size in bytes, or 0 when it does not fit in capacity.
uint32_t sprite_encode(const uint16_t* pixels, int32_t w, int32_t h, int32_t pitch_px, uint16_t key,
                       uint32_t header0, uint8_t* out, uint32_t capacity);
