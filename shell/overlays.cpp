/*
 * Draws text straight onto the finished picture and gathers the figures it shows. Each
 * overlay_stats call adds the loop's timings to running sums; once more than a second has passed,
 * the sums become new texts, which are then redrawn unchanged until the next window ends. The
 * frame and network figures share that one window. Since the text lies over pictures that may not
 * be repainted, every change of text sets screen_dirty so that the old letters disappear.
 */
#include "shell/overlays.h"

#include "platform/clock.h"
#include "system/cmdline.h"
#include "shell/video.h"
#include "system/game_flags.h"

#include <cmath>
#include <cstdio>
#include <cstring>

uint32_t time_phys = 0, time_engine = 0, time_cockpit = 0, time_menu = 0;
char status_text[STATUS_TEXT_BYTES] = "";
uint32_t status_set_tick = 0;
bool status_shown = false;
// Stands in until the first window has ended and real figures exist.
char fps_text[64] = "Counting....";
char times_text[192] = "";

namespace {

constexpr uint32_t OUTLINE_PAIR = 0x00000001u;
constexpr int32_t OVERLAY_LINE_HEIGHT = 14;
constexpr uint32_t OVERLAY_SPACE_ADVANCE = 8;
constexpr uint32_t OVERLAY_MAX_CHARS = 10000;

bool stats_started = false;
uint32_t stats_window_start = 0;
uint32_t stats_frames = 0;
// In the order physics, engine, cockpit, menu, matching the times and labels arrays in
// overlay_stats.
uint32_t stats_sums[4] = {};
// Per direction: the byte total at the last update and the bytes of the last full second.
uint32_t net_bytes_last[2] = {};
uint32_t net_bytes_per_second[2] = {};

const net_direction_stats& direction(int d) { return d == 0 ? net_stats.sent : net_stats.received; }

// "a.b" of sum / frames: the quotient and the thousandths, printed without leading zeros.
void per_frame(char* out, size_t n, const char* label, uint32_t sum, uint32_t frames)
{
    // A sum of 100 over 30 frames prints 3.333. Widening to 64 bits keeps the multiplication by
    // 1000 from overflowing; frames must not be 0.
    std::snprintf(out, n, "%s%lu.%lu ms", label, static_cast<unsigned long>(sum / frames),
                  static_cast<unsigned long>((uint64_t(sum) * 1000 / frames) % 1000));
}

// A value with three significant digits and no exponent.
void three_digits(char* out, size_t n, double v)
{
    // From 1000 up, %.3g would switch to an exponent, so the value is rounded by hand: 12345 has
    // scale 100 and prints 12300. Smaller values such as 83.333 print as 83.3.
    if (v >= 1000.0) {
        double scale = std::pow(10.0, std::floor(std::log10(v)) - 2);
        std::snprintf(out, n, "%.0f", std::round(v / scale) * scale);
    } else {
        std::snprintf(out, n, "%.3g", v);
    }
}

} // namespace

void overlay_text_into(const text_surface& s, const char* text, int32_t x, int32_t y, int red, int green, int blue)
{
    // Packs the channels as 5, 6 and 5 bits: (255, 255, 128) becomes 0xFFF0. The text call below
    // repeats the value in both halves of a 32-bit word.
    const uint32_t c = (uint32_t(red) & 0xF8) << 8 | (uint32_t(green) & 0xFC) << 3 | (uint32_t(blue) & 0xFF) >> 3;
    static const int8_t outline[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    // The outline is the same text drawn at the eight neighbouring positions; the coloured text
    // has to come last to lie on top of it.
    for (const auto& o : outline) {
        // At the left or top edge these copies would start at coordinate -1, so they are left out.
        if ((o[0] < 0 && x == 0) || (o[1] < 0 && y == 0))
            continue;
        text_blit_clip(s, x + o[0], y + o[1], text, font_b, OVERLAY_LINE_HEIGHT, OUTLINE_PAIR, OVERLAY_SPACE_ADVANCE,
                       OVERLAY_MAX_CHARS);
    }
    text_blit_clip(s, x, y, text, font_b, OVERLAY_LINE_HEIGHT, c | c << 16, OVERLAY_SPACE_ADVANCE, OVERLAY_MAX_CHARS);
}

void overlay_text(const char* text, int32_t x, int32_t y, int red, int green, int blue)
{
    auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
    if (!p)
        return;
    overlay_text_into(text_surface{p, screen_pitch, 640, 480}, text, x, y, red, green, blue);
    screen_unlock(SURFACE_DRAW_129);
}

// Reads live counters one by one, so the cells may come from slightly different moments. The last
// cell is the figure overlay_stats stored when a window last ended.
void net_stats_cells(int d, char cells[8][16])
{
    const net_direction_stats& s = direction(d);
    uint32_t c[4];
    for (int i = 0; i < 4; ++i) {
        c[i] = s.counts[i].load(std::memory_order_relaxed);
        std::snprintf(cells[i], 16, "%lu", static_cast<unsigned long>(c[i]));
    }
    // The fourth count has its own cell but is not part of the total, and so does not affect the
    // average either.
    uint32_t all = c[0] + c[1] + c[2];
    uint32_t bytes = s.bytes.load(std::memory_order_relaxed);
    std::snprintf(cells[4], 16, "%lu", static_cast<unsigned long>(all));
    std::snprintf(cells[5], 16, "%lu", static_cast<unsigned long>(bytes));
    if (all)
        three_digits(cells[6], 16, double(bytes) / double(all));
    else
        std::snprintf(cells[6], 16, "0");
    std::snprintf(cells[7], 16, "%lu", static_cast<unsigned long>(net_bytes_per_second[d]));
}

void overlay_stats()
{
    const uint32_t now = plat_ticks_ms();
    if (!stats_started) {
        stats_started = true;
        stats_window_start = now;
    }
    const uint32_t elapsed = plat_ticks_since(now, stats_window_start);
    // Decided once per call so that the frame and network parts close the same window.
    const bool second_up = elapsed > 1000;

    if (overlay_mode == 1 || overlay_mode == 2) {
        const uint32_t times[4] = {time_phys, time_engine, time_cockpit, time_menu};
        for (int i = 0; i < 4; ++i)
            stats_sums[i] += times[i];
        // Counted before the window is evaluated, so the divisions by the frame count below cannot
        // meet a zero.
        ++stats_frames;
        if (second_up) {
            const uint32_t f = stats_frames;
            // 60 frames in 1010 ms give "16.833 ms" and "60 FPS"; the second figure is the plain
            // count for the window, not scaled to exactly 1000 ms.
            std::snprintf(fps_text, sizeof fps_text, "%lu.%lu ms\n%lu FPS", static_cast<unsigned long>(elapsed / f),
                          static_cast<unsigned long>((uint64_t(elapsed) * 1000 / f) % 1000),
                          static_cast<unsigned long>(f));
            if (overlay_mode == 2) {
                uint64_t all = uint64_t(stats_sums[0]) + stats_sums[1] + stats_sums[2] + stats_sums[3];
                // The part of the window that none of the four timings covers, held at 0 when they
                // add up to more than the window.
                uint32_t syst = all < elapsed ? uint32_t(elapsed - all) : 0;
                static const char* const labels[5] = {"Phys:\t", "Engn:\t", "Cock:\t", "Menu:\t", "Syst:\t"};
                const uint32_t sums[5] = {stats_sums[0], stats_sums[1], stats_sums[2], stats_sums[3], syst};
                size_t at = 0;
                for (int i = 0; i < 5; ++i) {
                    char line[48];
                    per_frame(line, sizeof line, labels[i], sums[i], f);
                    // snprintf returns the length it wanted, so the offset can pass the end of the
                    // buffer; the check below stops before the remaining size would wrap around.
                    at += size_t(std::snprintf(times_text + at, sizeof times_text - at, "%s%s", i ? "\n" : "", line));
                    if (at >= sizeof times_text)
                        break;
                }
            }
            std::memset(stats_sums, 0, sizeof stats_sums);
            stats_frames = 0;
            // Added: the new texts are drawn over pictures that are redrawn only when they change
            // (the cockpit's panels): a full redraw next frame clears the old digits.
            screen_dirty = true;
        }
        overlay_text(fps_text, 2, 450, 255, 255, 128);
        if (overlay_mode == 2)
            overlay_text(times_text, 2, 376, 255, 255, 128);
    }

    const bool session = (game_flags & GAME_FLAG_SESSION) != 0;
    if (netinfo_on && session) {
        if (second_up) {
            for (int d = 0; d < 2; ++d) {
                uint32_t total = direction(d).bytes.load(std::memory_order_relaxed);
                // Unsigned subtraction stays right even when the byte total wraps past 32 bits.
                net_bytes_per_second[d] = total - net_bytes_last[d];
                net_bytes_last[d] = total;
            }
            screen_dirty = true;  // as for the frame rate: the table's old figures go
        }
        static const char* const columns[8] = {"NonGuar", "Guarant", "Resend", "ResReq",
                                               "All mess", "All len", "Average", "bytes/sec"};
        for (int i = 0; i < 8; ++i)
            overlay_text(columns[i], 40 + 45 * i, 2, 255, 255, 192);
        overlay_text("Sent", 2, 22, 255, 255, 192);
        overlay_text("Recvd", 2, 42, 255, 255, 192);
        for (int d = 0; d < 2; ++d) {
            char cells[8][16];
            net_stats_cells(d, cells);
            for (int i = 0; i < 8; ++i)
                overlay_text(cells[i], 40 + 45 * i, 22 + 20 * d, 224, 224, 128);
        }
    }
    if (serverver_on && session) {
        char text[32];
        std::snprintf(text, sizeof text, "Server Ver: %lu",
                      static_cast<unsigned long>(net_stats.server_version.load(std::memory_order_relaxed)));
        overlay_text(text, 560, 460, 224, 224, 128);
    }
    // Comes last because both parts above depend on the window, and runs with every overlay off
    // too, so a window does not grow without limit.
    if (second_up)
        stats_window_start = now;
}

// Null shows as an empty text and anything beyond 63 characters is cut. The redraw removes a
// longer message that was still showing.
void status_message_set(const char* text)
{
    status_set_tick = plat_ticks_ms();
    std::snprintf(status_text, sizeof status_text, "%s", text ? text : "");
    screen_dirty = true;
}

void status_message_draw()
{
    // A message is still drawn at exactly 2500 ms. The status_shown flag makes the closing step
    // below run once per message instead of forcing redraws forever.
    if (plat_ticks_since(plat_ticks_ms(), status_set_tick) <= STATUS_SHOW_MS) {
        status_shown = true;
        overlay_text(status_text, 4, 4, 0, 255, 0);
    } else if (status_shown) {
        // Once more, so that every buffer is drawn again without it.
        overlay_text(status_text, 4, 4, 0, 255, 0);
        screen_dirty = true;
        status_shown = false;
    }
}

// The status line comes second so that it lies on top where it overlaps the network table's
// headings.
void overlays_draw()
{
    overlay_stats();
    status_message_draw();
}
