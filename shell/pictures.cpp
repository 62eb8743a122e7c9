#include "shell/pictures.h"

#include "pack/pack.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/files.h"
#include "shell/input_devices.h"
#include "shell/overlays.h"
#include "shell/tga.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/pixel.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

bool fade_done = true;
uint32_t fade_start_tick = 0;
int32_t fade_level = 0;
namespace {
uint8_t fade_pictures[2][FADE_PICTURE_BYTES];
}
uint8_t* fade_old_picture = fade_pictures[0];
uint8_t* fade_new_picture = fade_pictures[1];
int loading_picture_shown = -1;
bool loading_pictures_on = false;
uint16_t fade_out_table[65536];
uint16_t fade_in_table[65536];
int32_t end_picture_stage = 1;
bool end_pictures_started = false;
int32_t end_redraws_left = 0;
int32_t end_fade_level = 0;

namespace {

constexpr uint32_t PICTURE_ROW_BYTES = 1280;
constexpr int PICTURE_ROWS = 480;
constexpr const char* LOADING_PICTURES[] = {"VelmoraTM.565", "CorvaneTM.565", "MurkDepthTM.565"};

void (*pass_hook)() = nullptr;
bool loading_busy = false;

bool end_cancelled = false;
bool end_key_was_down = false;
uint32_t end_fade_start = 0;
bool end_fading = false;

// Someone can watch the pictures and press a key.
bool pictures_wait() { return pass_hook || !plat_dialog_headless(); }

void fade_tables(int level, int values, int red_shift, uint32_t green_mask)
{
    if (level < 0)
        level = 0;
    if (level > FADE_LEVEL_MAX)
        level = FADE_LEVEL_MAX;
    const uint32_t wo = uint32_t(FADE_LEVEL_MAX - level), wi = uint32_t(level);
    for (int v = 0; v < values; ++v) {
        uint32_t r = uint32_t(v) >> red_shift, g = (uint32_t(v) >> 5) & green_mask, b = uint32_t(v) & 31;
        fade_out_table[v] = uint16_t(((r * wo) >> 8) << red_shift | ((g * wo) >> 8) << 5 | ((b * wo) >> 8));
        fade_in_table[v] = uint16_t(((r * wi) >> 8) << red_shift | ((g * wi) >> 8) << 5 | ((b * wi) >> 8));
    }
}

void build_tables(int level)
{
    if (display_is_565)
        fade_tables_565(level);
    else
        fade_tables_555(level);
}

void copy_picture(uint8_t* surface, uint32_t pitch, const uint8_t* picture)
{
    for (int y = 0; y < PICTURE_ROWS; ++y)
        std::memcpy(surface + size_t(y) * pitch, picture + size_t(y) * PICTURE_ROW_BYTES, PICTURE_ROW_BYTES);
}

// Draws the new picture at a level: a copy at 256, else the blend. False when the surface
// cannot be locked.
bool draw_level(int32_t level)
{
    auto* s = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
    if (!s)
        return false;
    if (level >= FADE_LEVEL_MAX)
        copy_picture(s, screen_pitch, fade_new_picture);
    else
        fade_blend(s);
    screen_unlock(SURFACE_DRAW_129);
    return true;
}

} // namespace

void fade_tables_565(int level) { fade_tables(level, 65536, 11, 63); }
void fade_tables_555(int level) { fade_tables(level, 32768, 10, 31); }

int32_t fade_level_at(uint32_t elapsed_ms)
{
    return elapsed_ms >= FADE_MS ? FADE_LEVEL_MAX : int32_t(elapsed_ms * uint32_t(FADE_LEVEL_MAX) / FADE_MS);
}

void fade_blend_rows(void* destination, uint32_t pitch, const uint8_t* old_picture, const uint8_t* new_picture)
{
    auto* d = static_cast<uint8_t*>(destination);
    for (int y = 0; y < PICTURE_ROWS; ++y) {
        const uint8_t* o = old_picture + size_t(y) * PICTURE_ROW_BYTES;
        const uint8_t* n = new_picture + size_t(y) * PICTURE_ROW_BYTES;
        uint8_t* row = d + size_t(y) * pitch;
        for (uint32_t x = 0; x < PICTURE_ROW_BYTES; x += 4) {
            uint32_t a, b;
            std::memcpy(&a, o + x, 4);
            std::memcpy(&b, n + x, 4);
            // The channel sums never carry, so both halves add as one word.
            uint32_t v = (uint32_t(fade_out_table[a & 0xFFFF]) | uint32_t(fade_out_table[a >> 16]) << 16) +
                         (uint32_t(fade_in_table[b & 0xFFFF]) | uint32_t(fade_in_table[b >> 16]) << 16);
            std::memcpy(row + x, &v, 4);
        }
    }
}

void fade_blend(void* destination) { fade_blend_rows(destination, screen_pitch, fade_old_picture, fade_new_picture); }

void pictures_set_pass_hook(void (*hook)()) { pass_hook = hook; }

namespace {

// Reads a loading or end picture into the new picture. One that is missing or not a whole
// picture keeps what the buffer held, as before; added: a line on stderr names it, so the
// fallback is never silent.
void picture_read_or_keep(const char* name)
{
    if (pack_read_picture(name, fade_new_picture, FADE_PICTURE_BYTES) != FADE_PICTURE_BYTES)
        std::fprintf(stderr,
                     "murkdepth: the picture \"%s\" in the data pack %s is missing or not a whole 640x480 "
                     "picture; the previous picture is shown instead\n",
                     name, pack_file_name());
}

} // namespace

int loading_picture(int index)
{
    if (index == loading_picture_shown || !loading_pictures_on || loading_busy || index < 0 || index > 2)
        return 0;
    loading_picture_shown = index;
    // Reading the picture counts loaded bytes too; those calls must not start another picture.
    loading_busy = true;
    screen_copy(fade_old_picture, 0);
    picture_read_or_keep(LOADING_PICTURES[index]);
    const bool wait = pictures_wait();
    const uint32_t start = plat_ticks_ms();
    for (;;) {
        if (pass_hook)
            pass_hook();
        int32_t level = wait ? fade_level_at(plat_ticks_since(plat_ticks_ms(), start)) : FADE_LEVEL_MAX;
        build_tables(level);
        if (!draw_level(level))
            break;
        screen_present();
        if (level >= FADE_LEVEL_MAX)
            break;
    }
    loading_busy = false;
    return 0;
}

void end_pictures_reset()
{
    end_picture_stage = 1;
    end_pictures_started = false;
    end_redraws_left = 0;
    end_fade_level = 0;
    end_key_was_down = false;
    end_fade_start = 0;
    end_fading = false;
}

int end_pictures_pass()
{
    plat_input_snapshot input;
    input_poll(&input);
    bool key = any_key_pressed;
    for (int k = 0; k < 256 && !key; ++k)
        key = input.keys[k] != 0;
    if (!end_pictures_started || (key && !end_key_was_down)) {
        if (end_picture_stage <= 2) {
            if (end_picture_stage < 2) {
                char name[32];
                std::snprintf(name, sizeof name, "Endpict%lu.565", static_cast<unsigned long>(end_picture_stage));
                picture_read_or_keep(name);
            } else {
                std::memset(fade_new_picture, 0, FADE_PICTURE_BYTES);
            }
            screen_copy(fade_old_picture, 0);
            screen_dirty = true;
            end_fade_start = plat_ticks_ms();
            end_fading = true;
        }
        end_pictures_started = true;
        ++end_picture_stage;
    }
    end_key_was_down = key;
    any_key_pressed = false;

    uint32_t elapsed = plat_ticks_since(plat_ticks_ms(), end_fade_start);
    const bool fading = end_fading && elapsed < FADE_MS;
    if (fading) {
        end_fade_level = fade_level_at(elapsed);
        build_tables(end_fade_level);
        screen_dirty = true;
    } else {
        if (end_fading) {
            // The fade is over: every buffer gets the picture itself once more.
            end_fading = false;
            end_fade_level = FADE_LEVEL_MAX;
            screen_dirty = true;
        }
        if (end_picture_stage > 2)
            return 1;
    }
    if (screen_dirty)
        end_redraws_left = screen_buffer_count;
    if (end_redraws_left > 0) {
        --end_redraws_left;
        draw_level(fading ? end_fade_level : FADE_LEVEL_MAX);
    }
    screen_dirty = false;
    screen_present();
    return 0;
}

int end_pictures()
{
    // Without a display nobody sees them and no key can end them.
    if (!pictures_wait()) {
        end_cancelled = false;
        return 1;
    }
    end_pictures_reset();
    for (;;) {
        // A quit asked for while they wait (Alt+F4 again) ends them, as a close request does.
        if (!pump_messages())
            end_cancelled = true;
        if (end_cancelled)
            break;
        plat_input_publish();
        if (pass_hook)
            pass_hook();
        if (end_pictures_pass())
            break;
        if (end_redraws_left == 0 && !end_fading && !pass_hook)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    end_cancelled = false;
    return 1;
}

void end_pictures_cancel() { end_cancelled = true; }

int screenshot_file_create(const std::string& folder, uint32_t first, std::string* path)
{
    for (uint32_t n = first; n <= SCREENSHOT_LAST_NUMBER; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "Shot%04lu.tga", static_cast<unsigned long>(n));
        std::string p = folder + "/" + name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (path)
                *path = p;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

namespace {

// Writes the shot; false with the reason in *why.
bool screenshot_write(std::string* why)
{
    auto* screen = static_cast<const uint8_t*>(screen_lock(SURFACE_FRONT_BIT | SURFACE_DRAW));
    if (!screen) {
        *why = "the picture cannot be read";
        return false;
    }
    tga_desc d{};
    d.source = screen;
    d.width = 640;
    d.height = 480;
    d.source_depth = display_is_565 ? 16 : 15;
    d.source_pitch = int32_t(screen_pitch / 2);
    d.source_bottom_up = false;
    d.compression = 1;
    d.destination_depth = 16;
    // Rows top first under a top-left origin (the writer's other form): ImageMagick shows a
    // bottom-left file as its rows are stored, upside down; Pillow and others turn either form.
    d.destination_bottom_up = false;
    // Room for the worst case, a picture without runs.
    uint32_t bound = tga_write_bound(d);
    auto* buffer = static_cast<uint8_t*>(std::malloc(bound ? bound : 1));
    uint32_t size = 0;
    if (buffer && bound) {
        d.destination = buffer;
        d.destination_capacity = bound;
        size = tga_write(d);
    }
    screen_unlock(SURFACE_FRONT_BIT | SURFACE_DRAW);
    bool ok = false;
    if (!size) {
        *why = std::strerror(ENOMEM);
    } else {
        std::string folder = plat_user_data_dir();
        std::string path;
        errno = 0;
        const bool made = plat_make_dirs(folder);
        // A file in the folder's place: mkdir says it exists.
        const int make_err = made ? 0 : (errno && errno != EEXIST ? errno : ENOTDIR);
        errno = 0;
        int fd = made ? screenshot_file_create(folder, 0, &path) : -1;
        if (!made) {
            *why = std::strerror(make_err);
        } else if (fd < 0) {
            // Every name taken leaves EEXIST.
            *why = errno == EEXIST ? std::string("no free name is left") : std::strerror(errno ? errno : EIO);
        } else {
            errno = 0;
            ok = plat_write_all(fd, buffer, size);
            int err = ok ? 0 : (errno ? errno : EIO);
            if (::close(fd) != 0 && ok) {
                ok = false;
                err = errno ? errno : EIO;
            }
            if (!ok) {
                *why = std::strerror(err);
                ::unlink(path.c_str());
            }
        }
        if (!ok)
            std::fprintf(stderr, "murkdepth: the screen shot could not be saved in %s: %s\n", folder.c_str(),
                         why->c_str());
    }
    std::free(buffer);
    return ok;
}

} // namespace

// Changed: a failure says why (the system's reason), not only that it failed.
void screenshot_save()
{
    std::string why;
    if (screenshot_write(&why))
        status_message_set("Screen shot saved");
    else
        status_message_set(("Screen shot failed: " + why).c_str());
}
