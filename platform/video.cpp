#include "platform/video.h"

#include <SDL.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

plat_video_caps caps;
int desktop_bpp = 16;
bool step_fails[PV_STEP_COUNT] = {};
bool lost = false;
bool restore_fails = false;
bool forced_555 = false;

std::vector<uint8_t> frame(PLAT_FRAME_BYTES);
uint32_t pitch = PLAT_FRAME_ROW_BYTES;
std::vector<uint8_t> shown(PLAT_FRAME_BYTES);

SDL_Window* window = nullptr;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
bool texture_565 = true;
bool smooth = false;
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

int64_t (*pace_now)() = monotonic_ns;
void (*pace_sleep)(int64_t) = sleep_until;

bool env_forces_555()
{
    const char* v = std::getenv("MURKDEPTH_PIXEL_FORMAT");
    return v && std::strcmp(v, "555") == 0;
}

} // namespace

plat_video_caps plat_video_get_caps() { return caps; }
void plat_video_set_caps(const plat_video_caps& c) { caps = c; }

int plat_video_desktop_bpp() { return desktop_bpp; }
void plat_video_set_desktop_bpp(int bpp) { desktop_bpp = bpp; }

void plat_video_fail(plat_video_step step, bool fail)
{
    if (step >= 0 && step < PV_STEP_COUNT)
        step_fails[step] = fail;
}

bool plat_video_step_ok(plat_video_step step) { return step >= 0 && step < PV_STEP_COUNT && !step_fails[step]; }

void plat_video_set_lost(bool l) { lost = l; }
bool plat_video_lost() { return lost; }

bool plat_video_restore()
{
    if (restore_fails)
        return false;
    lost = false;
    return true;
}

void plat_video_fail_restore(bool fail) { restore_fails = fail; }

void plat_video_force_555(bool on) { forced_555 = on; }
bool plat_video_is_565() { return !(forced_555 || env_forces_555()); }
uint32_t plat_video_green_mask() { return plat_video_is_565() ? 0x07E0u : 0x03E0u; }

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

uint8_t* plat_video_shown() { return shown.data(); }

bool plat_video_attach(SDL_Window* w)
{
    if (!w)
        return false;
    if (renderer && window == w)
        return true;
    plat_video_detach();
    // Unlike the flip-less window blit of old, every present waits for the display (vsync here,
    // or the timed wait of plat_video_present where the display cannot wait).
    renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!renderer)
        renderer = SDL_CreateRenderer(w, -1, 0);
    if (renderer && gl_is_software()) {
        // A GL that rasterises on the processor costs far more per present than a blit into the
        // window's own surface.
        SDL_DestroyRenderer(renderer);
        // The window's own surface without a GL texture behind it.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
    }
    if (!renderer)
        renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer)
        return false;
    window = w;
    SDL_RendererInfo info{};
    // SDL's software renderer cannot wait for the display whatever its flags say.
    renderer_vsync = SDL_GetRendererInfo(renderer, &info) == 0 && (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0 &&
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
    window = nullptr;
}

bool plat_video_attached() { return renderer != nullptr; }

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

void plat_video_set_smooth(bool on)
{
    smooth = on;
    if (texture)
        SDL_SetTextureScaleMode(texture, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
}

void plat_video_present(const void* pixels, uint32_t src_pitch, bool is_565)
{
    ++presents;
    const auto* src = static_cast<const uint8_t*>(pixels);
    for (int y = 0; y < PLAT_FRAME_H; ++y)
        std::memcpy(shown.data() + size_t(y) * PLAT_FRAME_ROW_BYTES, src + size_t(y) * src_pitch, PLAT_FRAME_ROW_BYTES);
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
        SDL_SetTextureScaleMode(texture, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    }
    SDL_UpdateTexture(texture, nullptr, pixels, int(src_pitch));
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    // The picture keeps its 4:3 shape in a window as in full screen (a window's blit once
    // stretched it over the client area); the renderer's scaled copy is the only cost of a size.
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer, &ow, &oh);
    const plat_view v = plat_video_fit(ow, oh);
    const SDL_Rect dst{v.x, v.y, v.w, v.h};
    SDL_RenderCopy(renderer, texture, nullptr, &dst);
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
    if (!renderer || !pacing_on)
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
