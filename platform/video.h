// The 640x480 16-bit picture in memory and its presentation through an SDL texture. The
// display driver's answers (capabilities, desktop depth, failing steps, lost surfaces) are
// test hooks with defaults that make every step succeed.
#pragma once
#include <cstdint>

struct SDL_Window;

constexpr int PLAT_FRAME_W = 640;
constexpr int PLAT_FRAME_H = 480;
constexpr uint32_t PLAT_FRAME_ROW_BYTES = 1280;
constexpr uint32_t PLAT_FRAME_BYTES = PLAT_FRAME_ROW_BYTES * PLAT_FRAME_H;  // 614,400

// ---- Driver answers (test hooks) ----
struct plat_video_caps {
    bool hardware_blit = true;
    uint32_t free_video_memory = 0x1C6000;  // room for one back buffer
};
plat_video_caps plat_video_get_caps();
#if MD_FAULTS
void plat_video_set_caps(const plat_video_caps& caps);
#endif

// Bits per pixel of the desktop: 16 unless a test sets another depth.
int plat_video_desktop_bpp();
#if MD_FAULTS
void plat_video_set_desktop_bpp(int bpp);
#endif

// The steps of setting up the display; a test can make any of them fail.
enum plat_video_step {
    PV_CREATE,             // the display object
    PV_COOP_NORMAL,        // the normal cooperative level
    PV_COOP_EXCLUSIVE,     // the exclusive full-screen level
    PV_DISPLAY_MODE,       // 640x480, 16 bits
    PV_FLIP_CHAIN,         // the full-screen primary with its flip chain
    PV_BACK_BUFFER,        // the first back buffer of the chain
    PV_PRIMARY,            // the window-mode primary
    PV_VIDEO_SURFACE,      // the window-mode drawing surface in video memory
    PV_SYSTEM_SURFACE,     // the window-mode drawing surface in system memory
    PV_STEP_COUNT
};
#if MD_FAULTS
void plat_video_fail(plat_video_step step, bool fail);
#endif
bool plat_video_step_ok(plat_video_step step);

// Lost surfaces: while lost, locks, blits and flips fail until restored.
void plat_video_set_lost(bool lost);
bool plat_video_lost();
// Restores lost surfaces; false when a test made restoring fail.
bool plat_video_restore();
#if MD_FAULTS
void plat_video_fail_restore(bool fail);
#endif

// Pixel format: RGB565 unless forced to RGB555 ($MURKDEPTH_PIXEL_FORMAT=555 or the hook).
void plat_video_force_555(bool on);
bool plat_video_is_565();
// The green mask of the display's 16-bit format (0x07E0 or 0x03E0).
uint32_t plat_video_green_mask();

#if MD_FAULTS
// Clears every hook back to its default.
void plat_video_hooks_reset();
#endif

// ---- The drawing buffer ----
// 640x480 pixels, rows `plat_video_pitch()` bytes apart; its address stays the same until the
// pitch changes.
uint8_t* plat_video_frame();
uint32_t plat_video_pitch();
// Test hook: another row pitch (at least 1280, a multiple of 4); the buffer is cleared.
bool plat_video_set_pitch(uint32_t pitch);

// The picture shown now: 640x480, rows of 1,280 bytes.
uint8_t* plat_video_shown();

// ---- Presentation ----
// Makes the SDL renderer of the window (once per window). False when it cannot be made.
bool plat_video_attach(SDL_Window* window);
void plat_video_detach();
bool plat_video_attached();
// Where the picture goes in an area of w x h pixels (a window's client area, the screen): the
// largest rectangle of its 4:3 shape, centred; the rest stays black.
struct plat_view {
    int x = 0, y = 0, w = 0, h = 0;
};
plat_view plat_video_fit(int w, int h);
// The picture's point under the area's point (x, y): clamped into 0-639, 0-479.
void plat_video_to_picture(int w, int h, int x, int y, int* px, int* py);
// Scaling of the picture to the window: nearest (whole pixels, uneven at sizes between whole
// multiples), linear, or sharp (nearest to the largest whole multiple that fits, linear for the
// rest: at a whole multiple the same pixels as nearest).
enum plat_filter { PLAT_FILTER_NEAREST = 0, PLAT_FILTER_LINEAR = 1, PLAT_FILTER_SHARP = 2 };
void plat_video_set_filter(plat_filter filter);
plat_filter plat_video_filter();
// Shows a 640x480 picture with rows `pitch` bytes apart, RGB565 or RGB555: it becomes the shown
// picture and, with a renderer, the window's content.
void plat_video_present(const void* pixels, uint32_t pitch, bool is_565);
// Number of presents since start (tests).
int plat_video_present_count();

// ---- Pacing ----
// Every present through a renderer waits for the display's refresh: the renderer's vsync where
// the display waits, else a sleep until the next refresh period is due (a virtual or dummy
// display). $MURK_PRESENT_WAIT=0 leaves the timed wait out (the test programs set it).
struct plat_pace {
    int64_t next_ns = 0;   // when the next present is due; 0 before the first
};
// The timed wait of one present at `now_ns` with refresh period `period_ns`: the absolute time to
// sleep until, or 0 to present at once. A present more than a period late starts the count again
// from now instead of hurrying to catch up.
int64_t plat_pace_deadline(plat_pace& pace, int64_t now_ns, int64_t period_ns);
// A pass that shows nothing (the window minimised or inactive) waits as a present would, so that
// the loop does not run flat out while nothing is on screen. Only with a renderer and the wait on.
void plat_video_wait_refresh();
// The refresh period the timed wait uses (the window's display rate, 60 Hz when it reports none).
int64_t plat_video_refresh_ns();
// Test hooks: the timed wait on or off (default: on unless $MURK_PRESENT_WAIT is 0), and the
// clock and the sleep it uses (null restores the monotonic clock and clock_nanosleep).
void plat_video_set_pacing(bool on);
bool plat_video_pacing();
void plat_video_set_pace_clock(int64_t (*now_ns)(), void (*sleep_until_ns)(int64_t));
