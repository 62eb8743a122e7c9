#include "platform/video.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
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
int presents = 0;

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
    renderer = SDL_CreateRenderer(w, -1, 0);
    if (!renderer)
        renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer)
        return false;
    window = w;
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

void plat_video_set_logical(bool full_screen)
{
    if (!renderer)
        return;
    if (full_screen)
        SDL_RenderSetLogicalSize(renderer, PLAT_FRAME_W, PLAT_FRAME_H);
    else
        SDL_RenderSetLogicalSize(renderer, 0, 0);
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
    }
    SDL_UpdateTexture(texture, nullptr, pixels, int(src_pitch));
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
}

int plat_video_present_count() { return presents; }
