/*
 * Owns the game's 16-bit picture and brings it to the window, either through the platform's memory
 * buffers or through Glide's frame buffer when glide_active is set. video_startup_shutdown sets up
 * or drops the surfaces, which are just flags over two memory areas, the drawing buffer and the
 * shown picture. Callers lock, fill or copy a surface by number; surface_of maps that number to an
 * area, and screen_present shows the result. Lost surfaces are restored on the way, and
 * screen_state_update must follow each change of mode so that the shared pitch, size and buffer
 * count agree with it.
 */
#include "shell/video.h"

#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/video.h"
#include "platform/window.h"
#include "shell/dlls.h"
#include "shell/input_devices.h"
#include "shell/overlays.h"
#include "shell/settings.h"
#include "shell/window.h"
#include "system/command.h"
#include "system/errors.h"
#include "system/pixel.h"

#include <cstring>

bool screen_dirty = false;
bool redraw_next = false;
// Bytes from one row to the next. Locking the drawing surface or Glide's buffer can change it, so
// read it after the lock.
uint32_t screen_pitch = PLAT_FRAME_ROW_BYTES;
float screen_pitch_f = float(PLAT_FRAME_ROW_BYTES);
float screen_width_f = 320.0f;
float screen_height_f = 240.0f;
int32_t screen_buffer_count = 1;
// In a window, chooses whether the drawing surface stands on system_mem or on back; full screen
// ignores it.
bool draw_to_system_memory = true;
bool video_memory_surface_ok = false;
bool hardware_blit = false;
bool video_switching = false;
uint32_t last_full_screen_switch = 0;
uint8_t low_res_active = 0;

namespace {

constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr uint32_t FLIP_CHAIN_TWO_BACK = 0x1C6000;  // free video memory above this: two back buffers
constexpr uint32_t GLIDE_PITCH = 2048;
constexpr uint32_t GLIDE_CLEAR_COLOUR = 0x08102000;

// The display objects. In memory the drawing buffer serves as back, video-memory and
// system-memory surface alike; the primary is the shown picture.
bool ddraw = false;
bool primary = false;
bool back = false;
bool system_mem = false;
bool clipper = false;
int back_count = 0;
bool switched_before = false;

enum class surf { none, draw, primary };

surf surface_of(int n)
{
    // Drops the top bit, which carries a flag and not part of the surface number.
    n &= 0x7FFFFFFF;
    switch (n) {
    case SURFACE_DRAW:
    case SURFACE_DRAW_129:
        if (full_screen)
            return back ? surf::draw : surf::none;
        if (draw_to_system_memory)
            return system_mem ? surf::draw : surf::none;
        return back ? surf::draw : surf::none;
    case SURFACE_PRIMARY:
        return primary ? surf::primary : surf::none;
    case SURFACE_BACK:
        return back ? surf::draw : surf::none;
    case SURFACE_SYSTEM:
        return system_mem ? surf::draw : surf::none;
    default:
        return surf::none;
    }
}

uint8_t* memory_of(surf s) { return s == surf::primary ? plat_video_shown() : plat_video_frame(); }
// The shown picture is tightly packed, but the drawing buffer's pitch is the platform's choice, so
// the two cannot be copied as one block.
uint32_t pitch_of(surf s) { return s == surf::primary ? PLAT_FRAME_ROW_BYTES : plat_video_pitch(); }

// Records the code and gives the 0 that setup() returns for failure.
int fail(int code)
{
    error_code_add(code);
    return 0;
}

// Fills the part of r inside the frame, or the whole frame when r is null. Right and bottom are
// exclusive: left -10 and right 20 fill columns 0 to 19. The colour must already be in the
// display's own format.
void fill_memory(surf s, const screen_rect* r, uint16_t colour)
{
    int32_t left = 0, top = 0, right = PLAT_FRAME_W, bottom = PLAT_FRAME_H;
    if (r) {
        left = r->left < 0 ? 0 : r->left;
        top = r->top < 0 ? 0 : r->top;
        right = r->right > PLAT_FRAME_W ? PLAT_FRAME_W : r->right;
        bottom = r->bottom > PLAT_FRAME_H ? PLAT_FRAME_H : r->bottom;
    }
    if (left >= right || top >= bottom)
        return;
    uint8_t* base = memory_of(s);
    uint32_t pitch = pitch_of(s);
    for (int32_t y = top; y < bottom; ++y) {
        uint8_t* row = base + size_t(y) * pitch + size_t(left) * 2;
        for (int32_t x = left; x < right; ++x, row += 2)
            std::memcpy(row, &colour, 2);
    }
}

// The destination is packed and must hold PLAT_FRAME_H rows of PLAT_FRAME_ROW_BYTES each.
void copy_rows(void* destination, const uint8_t* source, uint32_t pitch)
{
    auto* d = static_cast<uint8_t*>(destination);
    for (int y = 0; y < PLAT_FRAME_H; ++y)
        std::memcpy(d + size_t(y) * PLAT_FRAME_ROW_BYTES, source + size_t(y) * pitch, PLAT_FRAME_ROW_BYTES);
}

// The window-mode client area is exactly 640x480.
bool client_is_native()
{
    plat_rect c;
    return plat_client_rect(&c) && c.right - c.left == PLAT_FRAME_W && c.bottom - c.top == PLAT_FRAME_H;
}

// ---- 3dfx mode: Glide's frame buffer, through the bound library ----
void* glide_lfb_lock(bool front, uint32_t* stride)
{
    *stride = GLIDE_PITCH;
    if (!glide_api.grLfbLock)
        return nullptr;
    GrLfbInfo_t info{};
    info.size = sizeof info;
    // The lock's result is not looked at.
    glide_api.grLfbLock(front ? GR_LFB_READ_ONLY : GR_LFB_WRITE_ONLY,
                        front ? GR_BUFFER_FRONTBUFFER : GR_BUFFER_BACKBUFFER, GR_LFBWRITEMODE_565,
                        GR_ORIGIN_UPPER_LEFT, 0, &info);
    if (info.strideInBytes)
        *stride = info.strideInBytes;
    // info started zeroed, so this is null unless the lock filled in a pointer.
    return info.lfbPtr;
}

void glide_lfb_unlock(bool front)
{
    if (glide_api.grLfbUnlock)
        glide_api.grLfbUnlock(front ? GR_LFB_READ_ONLY : GR_LFB_WRITE_ONLY,
                              front ? GR_BUFFER_FRONTBUFFER : GR_BUFFER_BACKBUFFER);
}

// Swaps, shows the new front buffer in the window, and clears the new back buffer.
void glide_swap_and_clear(uint32_t colour)
{
    // Used only when the front buffer cannot be shown straight from its lock.
    static uint8_t front[PLAT_FRAME_BYTES];
    if (glide_api.grBufferSwap)
        glide_api.grBufferSwap(1);
    // Shown from the locked front buffer where the board lends it (no copy of the frame first).
    GrLfbInfo_t info{};
    info.size = sizeof info;
    const bool locked = glide_api.grLfbLock && glide_api.grLfbUnlock &&
                        glide_api.grLfbLock(GR_LFB_READ_ONLY, GR_BUFFER_FRONTBUFFER, GR_LFBWRITEMODE_565,
                                            GR_ORIGIN_UPPER_LEFT, 0, &info);
    // The lent memory is usable only if each row holds a full frame row and the pixels are 565,
    // which is what the present call is told to expect.
    if (locked && info.lfbPtr && info.strideInBytes >= PLAT_FRAME_ROW_BYTES &&
        info.writeMode == GR_LFBWRITEMODE_565) {
        plat_video_present(info.lfbPtr, info.strideInBytes, true);
        glide_api.grLfbUnlock(GR_LFB_READ_ONLY, GR_BUFFER_FRONTBUFFER);
    } else {
        // A lock that succeeded but cannot be used must still be given back before the region is
        // read.
        if (locked)
            glide_api.grLfbUnlock(GR_LFB_READ_ONLY, GR_BUFFER_FRONTBUFFER);
        if (glide_api.grLfbReadRegion && glide_api.grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, PLAT_FRAME_W,
                                                                   PLAT_FRAME_H, PLAT_FRAME_ROW_BYTES, front))
            plat_video_present(front, PLAT_FRAME_ROW_BYTES, true);
    }
    // After the swap this clears the new back buffer, not the picture just shown. Depth goes to
    // 0xFFFF, the farthest value.
    if (glide_api.grBufferClear)
        glide_api.grBufferClear(colour, 0, 0xFFFF);
}

void glide_read_region(void* destination, bool front)
{
    if (!glide_api.grLfbReadRegion ||
        !glide_api.grLfbReadRegion(front ? GR_BUFFER_FRONTBUFFER : GR_BUFFER_BACKBUFFER, 0, 0, PLAT_FRAME_W,
                                   PLAT_FRAME_H, PLAT_FRAME_ROW_BYTES, destination))
        std::memset(destination, 0, PLAT_FRAME_BYTES);
}

void glide_fill(const screen_rect* rect, uint32_t colour)
{
    // Without a rectangle the whole buffer is cleared, depth included; a rectangle is drawn as a
    // polygon and leaves depth alone.
    if (!rect) {
        if (glide_api.grBufferClear)
            glide_api.grBufferClear(colour, 0, 0xFFFF);
        return;
    }
    if (!glide_api.guColorCombineFunction || !glide_api.grConstantColorValue || !glide_api.grDepthMask ||
        !glide_api.grDrawPolygon)
        return;
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    glide_api.grConstantColorValue(colour);
    glide_api.grDepthMask(0);
    GrVertex v[4]{};
    const float xs[4] = {float(rect->left), float(rect->right), float(rect->right), float(rect->left)};
    const float ys[4] = {float(rect->top), float(rect->top), float(rect->bottom), float(rect->bottom)};
    // The rectangle is drawn in front and opaque: with 1/w and alpha left at 0 the board's depth
    // test (less than the cleared farthest value) and source-alpha blending would hide it.
    for (int i = 0; i < 4; ++i) {
        v[i].x = xs[i];
        v[i].y = ys[i];
        v[i].oow = 1.0f;
        v[i].a = 255.0f;
    }
    const int order[4] = {0, 1, 2, 3};
    glide_api.grDrawPolygon(4, order, v);
    // Depth writes and texture colouring are switched on whatever they were before, and the
    // constant colour stays changed. Code that needs other settings must set them again after a
    // fill.
    glide_api.grDepthMask(1);
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
}

uint32_t glide_colour_of(uint32_t c)
{
    // Spreads a 565 colour over a word with red in the top byte, then green, then blue: 0xF800
    // gives 0xF8000000, 0x07E0 gives 0x00FC0000 and 0x001F gives 0x0000F800. Black becomes
    // 0x00000100, so the result is never 0.
    uint32_t g = ((((c & 0xFFFFF800u) << 3) | (c & 0x07E0u)) << 2 | (c & 0x1Fu)) << 11;
    return g == 0 ? 0x00000100u : g;
}

// Runs the display steps in order and stops at the first required one that fails, adding that
// step's own error code. Flags set by earlier steps stay set until release() clears them.
int setup()
{
    draw_to_system_memory = true;
    video_memory_surface_ok = false;
    if (!full_screen) {
        // A window shares the desktop's format, so any depth but 15 or 16 bits leaves full screen
        // as the only way on. Refusing ends the start with 1500; accepting saves the choice before
        // the display is known to work.
        int bpp = plat_video_desktop_bpp();
        if (bpp != 15 && bpp != 16) {
            int answer = plat_message_box("Warning...",
                                          "Your GDI is in non 16 bit mode,\nbut Murk Depth runs only in 16 bit "
                                          "mode.\nDoes program switch to FullScreen?",
                                          PLAT_MB_YESNO | MB_ICONQUESTION);
            if (answer != PLAT_ID_YES)
                return fail(1500);
            full_screen = true;
            settings_save(1);
        }
    }
    if (full_screen)
        plat_window_set_full_screen(true);

    if (!plat_video_step_ok(PV_CREATE))
        return fail(1501);
    // From here on release() has something to undo; while ddraw is false it returns at once.
    ddraw = true;
    // The normal cooperative level binds the display to the game window.
    if (!plat_video_step_ok(PV_COOP_NORMAL) || (plat_window_exists() && !plat_video_attach(plat_window_sdl())))
        return fail(1502);
    if (full_screen) {
        if (!plat_video_step_ok(PV_COOP_EXCLUSIVE))
            return fail(1503);
        if (!plat_video_step_ok(PV_DISPLAY_MODE))
            return fail(1504);
    }
    plat_video_caps caps = plat_video_get_caps();
    hardware_blit = caps.hardware_blit;

    if (full_screen) {
        if (!plat_video_step_ok(PV_FLIP_CHAIN))
            return fail(1505);
        primary = true;
        // One or two back buffers, by free video memory; screen_state_update adds the shown one,
        // giving a screen_buffer_count of 2 or 3.
        back_count = caps.free_video_memory > FLIP_CHAIN_TWO_BACK ? 2 : 1;
        if (!plat_video_step_ok(PV_BACK_BUFFER))
            return fail(1506);
        back = true;
        display_is_565 = plat_video_green_mask() == 0x07E0;
    } else {
        if (!plat_video_step_ok(PV_PRIMARY))
            return fail(1508);
        primary = true;
        back_count = 0;
        display_is_565 = plat_video_green_mask() == 0x07E0;
        // The video-memory surface is optional: if this step fails, setup goes on and drawing
        // stays in system memory.
        if (hardware_blit && plat_video_step_ok(PV_VIDEO_SURFACE)) {
            back = true;
            video_memory_surface_ok = true;
            fill_memory(surf::draw, nullptr, 0);
        }
        if (!plat_video_step_ok(PV_SYSTEM_SURFACE))
            return fail(1510);
        system_mem = true;
        clipper = true;
    }
    plat_video_set_lost(false);  // new surfaces
    plat_video_set_filter(ScaleFilter == SCALE_FILTER_SMOOTH         ? PLAT_FILTER_LINEAR
                          : ScaleFilter == SCALE_FILTER_SHARP_LINEAR ? PLAT_FILTER_SHARP
                                                                     : PLAT_FILTER_NEAREST);
    // Must come after back_count is set, because screen_buffer_count is worked out from it.
    screen_state_update();
    fill_memory(surf::primary, nullptr, 0);
    fill_memory(surf::draw, nullptr, 0);
    return 1;
}

// Clears the flags without freeing any memory here. From then on surface_of finds no surface, so
// locks and fills do nothing until setup() has run again.
void release()
{
    if (!ddraw)
        return;
    system_mem = false;
    back = false;
    primary = false;
    clipper = false;
    back_count = 0;
    ddraw = false;
}

} // namespace

bool video_ddraw_exists() { return ddraw; }
bool video_primary_exists() { return primary; }
int video_back_buffer_count() { return back_count; }

// Command 1 starts and 2 stops; anything else does nothing and counts as success. Returns 1, or 0
// when setup() fails. Under Glide no surfaces are made, and a start only attaches the window and
// refreshes the shared state.
int video_startup_shutdown(int command)
{
    if (glide_active) {
        if (command == 1 && plat_window_exists())
            plat_video_attach(plat_window_sdl());  // the window shows Glide's front buffer
        if (command == 1 || command == 2)
            screen_state_update();
        return 1;
    }
    if (command == 1)
        return setup();
    if (command == 2)
        release();
    return 1;
}

bool surfaces_restore()
{
    // Set before the restore is tried, so the picture is marked for redrawing even if it fails.
    screen_dirty = true;
    // With no surfaces there is nothing to restore, which counts as success.
    if (!primary && !back && !system_mem)
        return true;
    return plat_video_restore();
}

void* surface_lock(int n)
{
    surf s = surface_of(n);
    if (s == surf::none)
        return nullptr;
    // Tries again while the surfaces are still lost; a restore that reports failure ends the loop
    // with null.
    while (plat_video_lost())
        if (!surfaces_restore())
            return nullptr;
    // Locking the primary leaves screen_pitch alone; its rows are PLAT_FRAME_ROW_BYTES apart.
    if (s == surf::draw)
        screen_pitch = plat_video_pitch();
    return memory_of(s);
}

// Under Glide only the front bit of n matters: front is locked for reading, back for writing.
// Otherwise a failed lock restarts the whole display once and tries again, which can bring up
// setup()'s question about the desktop depth. Callers must be ready for null.
void* screen_lock(int n)
{
    if (glide_active) {
        uint32_t stride = GLIDE_PITCH;
        void* p = glide_lfb_lock((n & SURFACE_FRONT_BIT) != 0, &stride);
        screen_pitch = stride;
        return p;
    }
    n &= 0x7FFFFFFF;
    if (void* p = surface_lock(n))
        return p;
    video_startup_shutdown(CMD_STOP);
    if (video_startup_shutdown(CMD_START) != 1)
        return nullptr;
    return surface_lock(n);
}

// Pass the same n as to screen_lock, since under Glide the front bit picks the buffer to release.
// The memory surfaces hold no lock, so only lost ones are dealt with.
void screen_unlock(int n)
{
    if (glide_active) {
        glide_lfb_unlock((n & SURFACE_FRONT_BIT) != 0);
        return;
    }
    while (plat_video_lost())
        if (!surfaces_restore())
            return;
}

void screen_state_update()
{
    screen_dirty = true;
    screen_width_f = 640.0f;
    screen_height_f = 480.0f;
    // Under Glide low_res_active keeps its last value, as this branch returns before it is set.
    if (glide_active) {
        screen_buffer_count = 2;
        screen_pitch = GLIDE_PITCH;
        screen_pitch_f = float(GLIDE_PITCH);
        return;
    }
    screen_pitch = plat_video_pitch();
    screen_pitch_f = float(screen_pitch);
    screen_buffer_count = back_count + 1;
    low_res_active = LoRes != 0 ? 1 : 0;
}

void screen_present()
{
    // The overlays go into the frame first, so they are part of what is shown.
    overlays_draw();
    if (glide_active) {
        screen_dirty = true;
        glide_swap_and_clear(GLIDE_CLEAR_COLOUR);
        return;
    }
    if (!ddraw)
        return;
    // A frame that finds the surfaces lost is not shown; the restore marks the screen dirty
    // instead.
    if (plat_video_lost())
        surfaces_restore();
    else if (surface_of(SURFACE_DRAW) != surf::none)
        plat_video_present(plat_video_frame(), plat_video_pitch(), display_is_565);
    if (full_screen)
        return;
    // In a window, drawing moves to video memory while the client area has exactly the frame's
    // size, and back to system memory once it does not. This comes after the present, so a change
    // takes effect with the next frame.
    if (video_memory_surface_ok && UseVideoHardware) {
        bool native = client_is_native();
        if (native && hardware_blit && draw_to_system_memory) {
            draw_to_system_memory = false;
            screen_state_update();
        } else if (!native && !draw_to_system_memory) {
            draw_to_system_memory = true;
            screen_state_update();
        }
    }
}

// Copies a packed frame to destination: the shown picture when which is 0, otherwise the drawing
// surface. If a lock fails, destination is left as it was.
void screen_copy(void* destination, int which)
{
    if (!destination)
        return;
    if (glide_active) {
        glide_read_region(destination, which == 0);
        return;
    }
    if (which == 0 && full_screen) {
        if (auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_PRIMARY))) {
            copy_rows(destination, p, PLAT_FRAME_ROW_BYTES);
            screen_unlock(SURFACE_PRIMARY);
        }
        return;
    }
    if (which == 0) {
        // What the window shows, back into the drawing surface.
        if (plat_video_lost() && !surfaces_restore())
            return;
        // This overwrites anything drawn since the last present; the code below then copies the
        // drawing surface out as usual.
        if (surface_of(SURFACE_DRAW) != surf::none && primary) {
            uint8_t* d = plat_video_frame();
            for (int y = 0; y < PLAT_FRAME_H; ++y)
                std::memcpy(d + size_t(y) * plat_video_pitch(), plat_video_shown() + size_t(y) * PLAT_FRAME_ROW_BYTES,
                            PLAT_FRAME_ROW_BYTES);
        }
    }
    if (auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129))) {
        copy_rows(destination, p, plat_video_pitch());
        screen_unlock(SURFACE_DRAW_129);
    }
}

void screen_fill(const screen_rect* rect, uint32_t c, int n)
{
    if (glide_active) {
        // The surface number is not used here: Glide fills its current buffer.
        glide_fill(rect, glide_colour_of(c & 0xFFFF));
        return;
    }
    // Turns 565 into 555 by keeping blue and moving red and green down one bit: 0x07E0 becomes
    // 0x03E0 and 0xFFFF becomes 0x7FFF. The masks suit two pixels packed in one word, though only
    // the low one is used.
    if (!display_is_565)
        c = (c & 0x001F001Fu) | ((c >> 1) & 0x7FE07FE0u);
    surf s = surface_of(n);
    if (s == surf::none)
        return;
    while (plat_video_lost())
        if (!surfaces_restore())
            return;
    fill_memory(s, rect, uint16_t(c & 0xFFFF));
}

// Returns 1 after a switch and also when the request is ignored, under Glide or too soon after the
// last one; 0 means failure. Each way out after video_switching is set must clear it again.
int toggle_full_screen()
{
    uint32_t now = plat_ticks_ms();
    // switched_before lets the first switch through, as there is no earlier time to measure from.
    if (glide_active ||
        (switched_before && plat_ticks_since(now, last_full_screen_switch) < FULL_SCREEN_SWITCH_GUARD_MS))
        return 1;
    switched_before = true;
    last_full_screen_switch = now;
    video_switching = true;
    // The window goes full screen before anything is torn down, so a refusal here leaves the
    // running display as it was.
    if (!full_screen && !plat_window_set_full_screen(true)) {
        video_switching = false;
        return 0;
    }
    video_startup_shutdown(CMD_STOP);
    // Flipped between stop and start because setup() reads it to choose which surfaces to make. If
    // the start fails it stays flipped, with the display not fully set up.
    full_screen = !full_screen;
    if (video_startup_shutdown(CMD_START) != 1) {
        error_code_add(1509);
        video_switching = false;
        return 0;
    }
    // setup() may have turned full_screen back on for the desktop's depth, so this tests the mode
    // that was really reached.
    if (full_screen) {
        mouse_acquire();
    } else {
        plat_window_set_full_screen(false);
        // The saved rectangle holds edges, while the window call takes a position and a size.
        plat_window_set_rect(saved_window_rect.left, saved_window_rect.top,
                             saved_window_rect.right - saved_window_rect.left,
                             saved_window_rect.bottom - saved_window_rect.top);
        plat_window_show(Maximized ? PLAT_SHOW_MAXIMIZED : PLAT_SHOW_NORMAL);
        mouse_unacquire();
    }
    video_switching = false;
    return 1;
}

int toggle_low_res()
{
    LoRes = !LoRes;
    screen_state_update();
    return 1;
}

int toggle_light_mode()
{
    EnableLightMode = !EnableLightMode;
    screen_state_update();
    return 1;
}

int toggle_video_hardware()
{
    UseVideoHardware = !UseVideoHardware;
    // With the setting off, screen_present no longer changes this flag, so it has to return to
    // system memory here. With it on, a later present moves drawing to video memory if the window
    // fits.
    draw_to_system_memory = true;
    screen_state_update();
    return 1;
}
