#include "platform/video.h"

#include "platform/scale.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

#if MD_FAULTS
plat_video_caps caps;
int desktop_bpp = 16;
bool step_fails[PV_STEP_COUNT] = {};
bool restore_fails = false;
#else
constexpr plat_video_caps caps{};
constexpr int desktop_bpp = 16;
constexpr bool restore_fails = false;
#endif
bool lost = false;
bool forced_555 = false;

std::vector<uint8_t> frame(PLAT_FRAME_BYTES);
uint32_t pitch = PLAT_FRAME_ROW_BYTES;
std::vector<uint8_t> shown(PLAT_FRAME_BYTES);

SDL_Window* window = nullptr;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
bool texture_565 = true;
plat_filter filter = PLAT_FILTER_SHARP;
// Sharp scaling through a renderer: the picture drawn nearest into this whole multiple of it,
// which is then drawn linearly into the window.
SDL_Texture* sharp_target = nullptr;
int sharp_multiple = 0;

// Direct presents into the window's surface (no renderer): 16-bit colours to the surface's
// 32-bit pixels by table, the picture's columns of each window column; filtered scaling from the
// converted picture.
bool direct = false;
std::vector<uint32_t> colour_table;
uint32_t table_format = 0;
bool table_565 = true;
std::vector<uint16_t> column_of;
int columns_for = -1;
std::vector<uint32_t> converted;  // the picture in the window's pixels, for filtered scaling
plat_scaler scaler;
// What the window's surface holds: its address and size when last drawn, and the picture rows
// that changed since (only those are converted again). A surface SDL made anew (after a resize)
// lacks our stamp in its user data, even at the address and size of the last one.
int surface_stamp;
const SDL_Surface* drawn_surface = nullptr;
int drawn_w = 0, drawn_h = 0;
bool drawn_all = false;
bool drawn_scaled = false;  // by the filtered scale, whose rows across are kept
bool row_changed[PLAT_FRAME_H] = {};
int presents = 0;

// Pacing.
constexpr int64_t DEFAULT_PERIOD_NS = 1000000000 / 60;
plat_pace pace;
int64_t period_ns = DEFAULT_PERIOD_NS;
bool renderer_vsync = false;
bool vsync_waited = false;   // the last present blocked for the display

bool env_pacing()
{
    const char* v = std::getenv("MURK_PRESENT_WAIT");
    return !(v && std::strcmp(v, "0") == 0);
}
bool pacing_on = env_pacing();

int64_t monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_until(int64_t at_ns)
{
    timespec t{time_t(at_ns / 1000000000), long(at_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The renderer just made draws through OpenGL that runs on the processor (no GPU behind it).
bool gl_is_software()
{
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !info.name || std::strncmp(info.name, "opengl", 6) != 0)
        return false;
    using get_string_fn = const unsigned char* (*)(unsigned);
    auto get_string = reinterpret_cast<get_string_fn>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned GL_RENDERER_NAME = 0x1F01;
    const char* name = get_string ? reinterpret_cast<const char*>(get_string(GL_RENDERER_NAME)) : nullptr;
    return name && (std::strstr(name, "llvmpipe") || std::strstr(name, "softpipe") ||
                    std::strstr(name, "Software Rasterizer") || std::strstr(name, "swrast"));
}

// A GPU the display may draw with: a DRM device node (or the proprietary driver's). Without one,
// every GL there is rasterises on the processor. $SDL_RENDER_DRIVER still picks a renderer.
bool gpu_device_present()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("card", 0) == 0 || name.rfind("renderD", 0) == 0)
            return true;
    }
    return access("/dev/nvidia0", F_OK) == 0;
}

int64_t (*pace_now)() = monotonic_ns;
void (*pace_sleep)(int64_t) = sleep_until;

bool env_forces_555()
{
    const char* v = std::getenv("MURKDEPTH_PIXEL_FORMAT");
    return v && std::strcmp(v, "555") == 0;
}

} // namespace

plat_video_caps plat_video_get_caps() { return caps; }
#if MD_FAULTS
void plat_video_set_caps(const plat_video_caps& c) { caps = c; }
#endif

int plat_video_desktop_bpp() { return desktop_bpp; }
#if MD_FAULTS
void plat_video_set_desktop_bpp(int bpp) { desktop_bpp = bpp; }

void plat_video_fail(plat_video_step step, bool fail)
{
    if (step >= 0 && step < PV_STEP_COUNT)
        step_fails[step] = fail;
}

bool plat_video_step_ok(plat_video_step step) { return step >= 0 && step < PV_STEP_COUNT && !step_fails[step]; }
#else
bool plat_video_step_ok(plat_video_step step) { return step >= 0 && step < PV_STEP_COUNT; }
#endif

void plat_video_set_lost(bool l) { lost = l; }
bool plat_video_lost() { return lost; }

bool plat_video_restore()
{
    if (restore_fails)
        return false;
    lost = false;
    return true;
}

#if MD_FAULTS
void plat_video_fail_restore(bool fail) { restore_fails = fail; }
#endif

void plat_video_force_555(bool on) { forced_555 = on; }
bool plat_video_is_565() { return !(forced_555 || env_forces_555()); }
uint32_t plat_video_green_mask() { return plat_video_is_565() ? 0x07E0u : 0x03E0u; }

#if MD_FAULTS
void plat_video_hooks_reset()
{
    caps = plat_video_caps{};
    desktop_bpp = 16;
    for (bool& f : step_fails)
        f = false;
    lost = false;
    restore_fails = false;
    forced_555 = false;
}
#endif

uint8_t* plat_video_frame() { return frame.data(); }
uint32_t plat_video_pitch() { return pitch; }

bool plat_video_set_pitch(uint32_t p)
{
    if (p < PLAT_FRAME_ROW_BYTES || (p & 3) != 0 || p > 16384)
        return false;
    pitch = p;
    frame.assign(size_t(p) * PLAT_FRAME_H, 0);
    return true;
}

uint8_t* plat_video_shown()
{
    // Whoever holds it may write it: the window is drawn whole at the next present.
    drawn_all = false;
    return shown.data();
}

bool plat_video_attach(SDL_Window* w)
{
    if (!w)
        return false;
    if (renderer && window == w)
        return true;
    plat_video_detach();
    if (!gpu_device_present() && !SDL_GetHint(SDL_HINT_RENDER_DRIVER)) {
        // No GPU: the window's own surface at once, without loading a GL library (its loading and
        // relocation took a quarter of the first second) only to find it rasterises in software.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        direct = true;
    }
    // Unlike the flip-less window blit of old, every present waits for the display (vsync here,
    // or the timed wait of plat_video_present where the display cannot wait).
    if (!direct)
        renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!renderer && !direct)
        renderer = SDL_CreateRenderer(w, -1, 0);
    if (renderer && gl_is_software()) {
        // A GL that rasterises on the processor costs far more per present than a blit into the
        // window's own surface.
        SDL_DestroyRenderer(renderer);
        // The window's own surface without a GL texture behind it.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
    }
    if (!renderer && !direct)
        renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer && !direct)
        return false;
    window = w;
    SDL_RendererInfo soft{};
    if (renderer && SDL_GetRendererInfo(renderer, &soft) == 0 && soft.name && std::strcmp(soft.name, "software") == 0) {
        // Without a GPU the picture is scaled straight into the window's own surface: SDL's scaled
        // blit with a format change cost several times the whole frame at 2x.
        SDL_DestroyRenderer(renderer);
        renderer = nullptr;
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        direct = true;
    }
    SDL_RendererInfo info{};
    // SDL's software renderer cannot wait for the display whatever its flags say.
    renderer_vsync = renderer && SDL_GetRendererInfo(renderer, &info) == 0 &&
                     (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0 &&
                     !(info.name && std::strcmp(info.name, "software") == 0);
    vsync_waited = false;
    SDL_DisplayMode mode{};
    period_ns = SDL_GetWindowDisplayMode(w, &mode) == 0 && mode.refresh_rate >= 20 && mode.refresh_rate <= 500
                    ? 1000000000 / mode.refresh_rate
                    : DEFAULT_PERIOD_NS;
    pace = plat_pace{};
    return true;
}

void plat_video_detach()
{
    if (texture)
        SDL_DestroyTexture(texture);
    texture = nullptr;
    if (renderer)
        SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    if (sharp_target)
        SDL_DestroyTexture(sharp_target);
    sharp_target = nullptr;
    sharp_multiple = 0;
    direct = false;
    drawn_surface = nullptr;
    drawn_all = false;
    window = nullptr;
}

bool plat_video_attached() { return renderer != nullptr || direct; }

plat_view plat_video_fit(int w, int h)
{
    plat_view v;
    if (w <= 0 || h <= 0)
        return v;
    // 4:3: the full width when the area is taller than that shape, else the full height.
    if (int64_t(w) * PLAT_FRAME_H <= int64_t(h) * PLAT_FRAME_W) {
        v.w = w;
        v.h = int(int64_t(w) * PLAT_FRAME_H / PLAT_FRAME_W);
    } else {
        v.h = h;
        v.w = int(int64_t(h) * PLAT_FRAME_W / PLAT_FRAME_H);
    }
    v.x = (w - v.w) / 2;
    v.y = (h - v.h) / 2;
    return v;
}

void plat_video_to_picture(int w, int h, int x, int y, int* px, int* py)
{
    const plat_view v = plat_video_fit(w, h);
    auto map = [](int p, int origin, int size, int picture) {
        if (size <= 0)
            return 0;
        const int64_t q = (int64_t(p) - origin) * picture / size;
        return int(q < 0 ? 0 : q >= picture ? picture - 1 : q);
    };
    *px = map(x, v.x, v.w, PLAT_FRAME_W);
    *py = map(y, v.y, v.h, PLAT_FRAME_H);
}

void plat_video_set_filter(plat_filter f)
{
    filter = f == PLAT_FILTER_LINEAR || f == PLAT_FILTER_SHARP ? f : PLAT_FILTER_NEAREST;
    drawn_all = false;
    if (texture)
        SDL_SetTextureScaleMode(texture, filter == PLAT_FILTER_LINEAR ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
}

plat_filter plat_video_filter() { return filter; }

namespace {

void build_colour_table(const SDL_PixelFormat* f, bool is_565)
{
    if (colour_table.size() == 65536 && table_format == f->format && table_565 == is_565)
        return;
    colour_table.resize(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        uint32_t r, g, b;
        if (is_565) {
            r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
            g = (g << 2) | (g >> 4);
        } else {
            r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            g = (g << 3) | (g >> 2);
        }
        colour_table[v] = SDL_MapRGB(f, uint8_t((r << 3) | (r >> 2)), uint8_t(g), uint8_t((b << 3) | (b >> 2)));
    }
    table_format = f->format;
    table_565 = is_565;
}

// One picture row in the surface's pixels (640 of them).
void convert_row(const uint8_t* src, uint32_t* out)
{
    const uint32_t* table = colour_table.data();
    for (int x = 0; x < PLAT_FRAME_W; ++x) {
        uint16_t v;
        std::memcpy(&v, src + size_t(x) * 2, 2);
        out[x] = table[v];
    }
}

// One picture row scaled: picture column x fills the window columns first[x] to first[x + 1] - 1
// (nearest: each window column shows the picture column under its left edge). Each picture pixel
// is converted once, however wide it is drawn.
void convert_row_scaled(const uint8_t* src, uint32_t* out, const uint16_t* first)
{
    const uint32_t* table = colour_table.data();
    for (int x = 0; x < PLAT_FRAME_W; ++x) {
        uint16_t v;
        std::memcpy(&v, src + size_t(x) * 2, 2);
        const uint32_t c = table[v];
        for (int d = first[x]; d < first[x + 1]; ++d)
            out[d] = c;
    }
}

// Whether each of red, green and blue is one whole byte of the 32-bit pixel (the filtered scale
// blends bytes).
bool byte_channels(const SDL_PixelFormat* f)
{
    auto whole_byte = [](uint32_t m) { return m == 0xFFu || m == 0xFF00u || m == 0xFF0000u || m == 0xFF000000u; };
    return whole_byte(f->Rmask) && whole_byte(f->Gmask) && whole_byte(f->Bmask);
}

// Whether the picture is scaled by filtering into an area of w x h (else nearest, which a filter
// at a whole multiple or at 1x comes to anyway).
bool filtered(int w, int h)
{
    if (filter == PLAT_FILTER_LINEAR)
        return w != PLAT_FRAME_W || h != PLAT_FRAME_H;
    if (filter == PLAT_FILTER_SHARP)
        return w % PLAT_FRAME_W != 0 || h % PLAT_FRAME_H != 0 || w / PLAT_FRAME_W != h / PLAT_FRAME_H;
    return false;
}

// Sharp scaling through the renderer: the picture nearest into the largest whole multiple of it
// that fits the area (sharp_target, then drawn linearly into the area). False when the renderer
// cannot draw into a texture.
bool draw_sharp(const SDL_Rect& dst)
{
    const int k = std::max(1, std::min(dst.w / PLAT_FRAME_W, dst.h / PLAT_FRAME_H));
    if (sharp_target && sharp_multiple != k) {
        SDL_DestroyTexture(sharp_target);
        sharp_target = nullptr;
    }
    if (!sharp_target) {
        if (!SDL_RenderTargetSupported(renderer))
            return false;
        SDL_RendererInfo info{};
        const uint32_t format = SDL_GetRendererInfo(renderer, &info) == 0 && info.num_texture_formats > 0
                                    ? info.texture_formats[0]
                                    : uint32_t(SDL_PIXELFORMAT_ARGB8888);
        sharp_target =
            SDL_CreateTexture(renderer, format, SDL_TEXTUREACCESS_TARGET, PLAT_FRAME_W * k, PLAT_FRAME_H * k);
        if (!sharp_target)
            return false;
        SDL_SetTextureScaleMode(sharp_target, SDL_ScaleModeLinear);
        sharp_multiple = k;
    }
    if (SDL_SetRenderTarget(renderer, sharp_target) != 0)
        return false;
    const bool drawn = SDL_RenderCopy(renderer, texture, nullptr, nullptr) == 0;
    return SDL_SetRenderTarget(renderer, nullptr) == 0 && drawn;
}

void present_direct(const uint8_t* src, uint32_t src_pitch, bool is_565)
{
    SDL_Surface* s = SDL_GetWindowSurface(window);
    if (!s || s->format->BytesPerPixel != 4 || s->w <= 0 || s->h <= 0)
        return;
    const uint32_t format_before = table_format;
    const bool was_565 = table_565;
    build_colour_table(s->format, is_565);
    const plat_view v = plat_video_fit(s->w, s->h);
    if (v.w <= 0 || v.h <= 0)
        return;
    const bool scaled = filtered(v.w, v.h) && byte_channels(s->format) &&
                        plat_scaler_setup(scaler, v.w, v.h, filter == PLAT_FILTER_SHARP);
    // A new surface, size or format, or a filter change, draws everything again, the bars too
    // (they stay black in the surface after that: filling them every frame cost as much as a
    // scaled picture in full screen).
    if (s != drawn_surface || s->userdata != &surface_stamp || s->w != drawn_w || s->h != drawn_h ||
        format_before != table_format || was_565 != is_565 || !drawn_all || scaled != drawn_scaled) {
        for (bool& r : row_changed)
            r = true;
        drawn_surface = s;
        s->userdata = &surface_stamp;
        drawn_w = s->w;
        drawn_h = s->h;
        drawn_all = true;
        drawn_scaled = scaled;
        const SDL_Rect bars[4] = {{0, 0, s->w, v.y},
                                  {0, v.y + v.h, s->w, s->h - v.y - v.h},
                                  {0, v.y, v.x, v.h},
                                  {v.x + v.w, v.y, s->w - v.x - v.w, v.h}};
        for (const SDL_Rect& b : bars)
            if (b.w > 0 && b.h > 0)
                SDL_FillRect(s, &b, 0);
    }
    if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0)
        return;
    auto* base = static_cast<uint8_t*>(s->pixels);
    if (scaled) {
        converted.resize(size_t(PLAT_FRAME_W) * PLAT_FRAME_H);
        for (int y = 0; y < PLAT_FRAME_H; ++y)
            if (row_changed[y])
                convert_row(src + size_t(y) * src_pitch, converted.data() + size_t(y) * PLAT_FRAME_W);
        plat_scale_frame(scaler, reinterpret_cast<const uint8_t*>(converted.data()), size_t(PLAT_FRAME_W) * 4,
                         row_changed, base + size_t(v.y) * size_t(s->pitch) + size_t(v.x) * 4, size_t(s->pitch));
        for (bool& r : row_changed)
            r = false;
        if (SDL_MUSTLOCK(s))
            SDL_UnlockSurface(s);
        SDL_UpdateWindowSurface(window);
        return;
    }
    if (columns_for != v.w) {
        // first[x]: the first window column whose picture column is x or more.
        column_of.assign(PLAT_FRAME_W + 1, uint16_t(v.w));
        for (int d = v.w - 1; d >= 0; --d)
            column_of[size_t(int64_t(d) * PLAT_FRAME_W / v.w)] = uint16_t(d);
        for (int x = PLAT_FRAME_W - 1; x >= 0; --x)
            if (column_of[size_t(x)] > column_of[size_t(x) + 1])
                column_of[size_t(x)] = column_of[size_t(x) + 1];  // a column no window column shows
        columns_for = v.w;
    }
    int last_row = -1;
    const uint32_t* last = nullptr;
    for (int y = 0; y < v.h; ++y) {
        auto* out = reinterpret_cast<uint32_t*>(base + size_t(v.y + y) * size_t(s->pitch)) + v.x;
        const int row = int(int64_t(y) * PLAT_FRAME_H / v.h);
        if (!row_changed[row])
            continue;  // the window still shows it
        if (row == last_row && last) {
            std::memcpy(out, last, size_t(v.w) * 4);  // the same picture row once more
        } else {
            convert_row_scaled(src + size_t(row) * src_pitch, out, column_of.data());
            last_row = row;
        }
        last = out;
    }
    for (bool& r : row_changed)
        r = false;
    if (SDL_MUSTLOCK(s))
        SDL_UnlockSurface(s);
    SDL_UpdateWindowSurface(window);
}

} // namespace

void plat_video_present(const void* pixels, uint32_t src_pitch, bool is_565)
{
    ++presents;
    const auto* src = static_cast<const uint8_t*>(pixels);
    for (int y = 0; y < PLAT_FRAME_H; ++y) {
        uint8_t* row = shown.data() + size_t(y) * PLAT_FRAME_ROW_BYTES;
        if (std::memcmp(row, src + size_t(y) * src_pitch, PLAT_FRAME_ROW_BYTES) != 0) {
            std::memcpy(row, src + size_t(y) * src_pitch, PLAT_FRAME_ROW_BYTES);
            row_changed[y] = true;
        }
    }
    if (direct) {
        // No display here waits for its refresh: the timed wait paces the presents.
        if (pacing_on)
            if (const int64_t at = plat_pace_deadline(pace, pace_now(), period_ns))
                pace_sleep(at);
        present_direct(src, src_pitch, is_565);
        return;
    }
    if (!renderer)
        return;
    if (texture && texture_565 != is_565) {
        SDL_DestroyTexture(texture);
        texture = nullptr;
    }
    if (!texture) {
        texture = SDL_CreateTexture(renderer, is_565 ? SDL_PIXELFORMAT_RGB565 : SDL_PIXELFORMAT_RGB555,
                                    SDL_TEXTUREACCESS_STREAMING, PLAT_FRAME_W, PLAT_FRAME_H);
        texture_565 = is_565;
        if (!texture)
            return;
        SDL_SetTextureScaleMode(texture, filter == PLAT_FILTER_LINEAR ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    }
    SDL_UpdateTexture(texture, nullptr, pixels, int(src_pitch));
    // The picture keeps its 4:3 shape in a window as in full screen (a window's blit once
    // stretched it over the client area); the renderer's scaled copy is the only cost of a size.
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer, &ow, &oh);
    const plat_view v = plat_video_fit(ow, oh);
    const SDL_Rect dst{v.x, v.y, v.w, v.h};
    const bool sharp = filter == PLAT_FILTER_SHARP && filtered(v.w, v.h) && draw_sharp(dst);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, sharp ? sharp_target : texture, nullptr, &dst);
    // Where the renderer's vsync does not block (a virtual display), wait for the next refresh.
    if (pacing_on && !vsync_waited)
        if (const int64_t at = plat_pace_deadline(pace, pace_now(), period_ns))
            pace_sleep(at);
    const int64_t before = monotonic_ns();
    SDL_RenderPresent(renderer);
    vsync_waited = renderer_vsync && monotonic_ns() - before >= period_ns / 4;
}

int64_t plat_pace_deadline(plat_pace& p, int64_t now_ns, int64_t period)
{
    if (period <= 0)
        return 0;
    if (p.next_ns == 0 || now_ns - p.next_ns > period) {
        p.next_ns = now_ns + period;
        return 0;
    }
    const int64_t due = p.next_ns;
    p.next_ns += period;
    return now_ns < due ? due : 0;
}

void plat_video_wait_refresh()
{
    if ((!renderer && !direct) || !pacing_on)
        return;
    if (const int64_t at = plat_pace_deadline(pace, pace_now(), period_ns))
        pace_sleep(at);
    vsync_waited = false;
}

int64_t plat_video_refresh_ns() { return period_ns; }

void plat_video_set_pacing(bool on)
{
    pacing_on = on;
    pace = plat_pace{};
}

bool plat_video_pacing() { return pacing_on; }

void plat_video_set_pace_clock(int64_t (*now_ns)(), void (*sleep_until_ns)(int64_t))
{
    pace_now = now_ns ? now_ns : monotonic_ns;
    pace_sleep = sleep_until_ns ? sleep_until_ns : sleep_until;
}

int plat_video_present_count() { return presents; }
