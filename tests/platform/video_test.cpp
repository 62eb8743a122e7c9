// The platform video and window layers: presenting the memory frame through SDL, the message
// queue, and the mapping of SDL events to window messages.
#include "platform/video.h"
#include "platform/scale.h"
#include "platform/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <cstring>
#include <vector>

namespace {

class PlatVideo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plat_window_system_start());
        ASSERT_TRUE(plat_window_create("test", 0, 0, 640, 480));
        ASSERT_TRUE(plat_video_attach(plat_window_sdl()));
    }
    void TearDown() override
    {
        plat_video_detach();
        plat_window_destroy();
        plat_window_system_stop();
    }
};

void fill_pattern(uint8_t* base, uint32_t pitch)
{
    for (int y = 0; y < PLAT_FRAME_H; ++y)
        for (int x = 0; x < PLAT_FRAME_W; ++x) {
            uint16_t v = uint16_t(x * 7 + y * 13);
            std::memcpy(base + size_t(y) * pitch + size_t(x) * 2, &v, 2);
        }
}

// The window's pixel at (x, y) as 8-bit red, green, blue.
void window_pixel(int x, int y, uint8_t* r, uint8_t* g, uint8_t* b)
{
    SDL_Surface* s = SDL_GetWindowSurface(plat_window_sdl());
    ASSERT_NE(s, nullptr);
    uint32_t px = 0;
    std::memcpy(&px, static_cast<uint8_t*>(s->pixels) + size_t(y) * size_t(s->pitch) + size_t(x) * s->format->BytesPerPixel,
                s->format->BytesPerPixel);
    SDL_GetRGB(px, s->format, r, g, b);
}

TEST_F(PlatVideo, PresentPacksTheShownPictureAtEitherPitch)
{
    for (uint32_t pitch : {1280u, 2048u}) {
        ASSERT_TRUE(plat_video_set_pitch(pitch));
        EXPECT_EQ(plat_video_pitch(), pitch);
        fill_pattern(plat_video_frame(), pitch);
        plat_video_present(plat_video_frame(), pitch, true);
        std::vector<uint8_t> expect(PLAT_FRAME_BYTES);
        fill_pattern(expect.data(), PLAT_FRAME_ROW_BYTES);
        EXPECT_EQ(std::memcmp(plat_video_shown(), expect.data(), PLAT_FRAME_BYTES), 0) << "pitch " << pitch;
    }
    EXPECT_FALSE(plat_video_set_pitch(1000));
    EXPECT_FALSE(plat_video_set_pitch(1282));
}

TEST_F(PlatVideo, WindowShowsTheFrameInItsPixelFormat)
{
    struct {
        bool is_565;
        uint16_t pixel;
        uint8_t r, g, b;
    } cases[] = {
        {true, 0xF800, 255, 0, 0},
        {true, 0x07E0, 0, 255, 0},
        {false, 0x7C00, 255, 0, 0},
        {false, 0x001F, 0, 0, 255},
    };
    for (const auto& c : cases) {
        uint8_t* f = plat_video_frame();
        for (size_t i = 0; i < PLAT_FRAME_BYTES / 2; ++i)
            std::memcpy(f + 2 * i, &c.pixel, 2);
        plat_video_present(f, plat_video_pitch(), c.is_565);
        uint8_t r, g, b;
        window_pixel(320, 240, &r, &g, &b);
        // Channels widen from 5 or 6 bits, so full is 248 or more.
        EXPECT_NEAR(r, c.r, 7) << std::hex << c.pixel;
        EXPECT_NEAR(g, c.g, 7) << std::hex << c.pixel;
        EXPECT_NEAR(b, c.b, 7) << std::hex << c.pixel;
    }
}

// A picture whose four corner pixels have colours of their own on white.
void corner_picture(uint8_t* f, uint32_t pitch)
{
    const uint16_t white = 0xFFFF;
    for (int y = 0; y < PLAT_FRAME_H; ++y)
        for (int x = 0; x < PLAT_FRAME_W; ++x)
            std::memcpy(f + size_t(y) * pitch + size_t(x) * 2, &white, 2);
    const uint16_t red = 0xF800, green = 0x07E0, blue = 0x001F, black = 0;
    std::memcpy(f, &red, 2);
    std::memcpy(f + 639 * 2, &green, 2);
    std::memcpy(f + 479 * size_t(pitch), &blue, 2);
    std::memcpy(f + 479 * size_t(pitch) + 639 * 2, &black, 2);
}

// At any client size the picture keeps its 4:3 shape, centred between black bars, and each scaled
// corner shows its corner pixel's colour.
TEST_F(PlatVideo, PictureKeepsItsShapeAtEverySize)
{
    struct {
        int w, h;        // client area
        int x, y, pw, ph;  // where the picture must land
    } cases[] = {
        {640, 480, 0, 0, 640, 480},
        {1280, 960, 0, 0, 1280, 960},   // 2x
        {1280, 480, 320, 0, 640, 480},  // wider: bars left and right
        {640, 960, 0, 240, 640, 480},   // taller: bars above and below
        {1920, 1080, 240, 0, 1440, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        SDL_SetWindowSize(plat_window_sdl(), c.w, c.h);
        const plat_view v = plat_video_fit(c.w, c.h);
        EXPECT_EQ(v.x, c.x);
        EXPECT_EQ(v.y, c.y);
        EXPECT_EQ(v.w, c.pw);
        EXPECT_EQ(v.h, c.ph);
        corner_picture(plat_video_frame(), plat_video_pitch());
        plat_video_present(plat_video_frame(), plat_video_pitch(), true);
        struct probe {
            int x, y;
            uint8_t r, g, b;
        };
        const int l = c.x, t = c.y, r = c.x + c.pw - 1, b = c.y + c.ph - 1;
        std::vector<probe> probes = {{l, t, 255, 0, 0}, {r, t, 0, 255, 0}, {l, b, 0, 0, 255}, {r, b, 0, 0, 0},
                                     {(l + r) / 2, (t + b) / 2, 255, 255, 255}};
        if (c.x > 0)
            probes.push_back({c.x - 1, c.y + 10, 0, 0, 0}), probes.push_back({r + 1, c.y + 10, 0, 0, 0});
        if (c.y > 0)
            probes.push_back({c.x + 10, c.y - 1, 0, 0, 0}), probes.push_back({c.x + 10, b + 1, 0, 0, 0});
        for (const probe& p : probes) {
            uint8_t pr, pg, pb;
            window_pixel(p.x, p.y, &pr, &pg, &pb);
            EXPECT_NEAR(pr, p.r, 7) << "at " << p.x << "," << p.y;
            EXPECT_NEAR(pg, p.g, 7) << "at " << p.x << "," << p.y;
            EXPECT_NEAR(pb, p.b, 7) << "at " << p.x << "," << p.y;
        }
    }
}

// Presents after the first redraw only the rows that changed; a change of one row reaches the
// window, at 1x and at 2x, and the rows around it keep what they showed.
TEST_F(PlatVideo, AChangedRowReachesTheWindowAndTheOthersStay)
{
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(plat_window_sdl(), 640 * scale, 480 * scale);
        uint8_t* f = plat_video_frame();
        const uint16_t blue = 0x001F, red = 0xF800;
        for (int y = 0; y < PLAT_FRAME_H; ++y)
            for (int x = 0; x < PLAT_FRAME_W; ++x)
                std::memcpy(f + size_t(y) * plat_video_pitch() + size_t(x) * 2, &blue, 2);
        plat_video_present(f, plat_video_pitch(), true);
        plat_video_present(f, plat_video_pitch(), true);
        for (int x = 0; x < PLAT_FRAME_W; ++x)
            std::memcpy(f + size_t(200) * plat_video_pitch() + size_t(x) * 2, &red, 2);
        plat_video_present(f, plat_video_pitch(), true);
        uint8_t r, g, b;
        window_pixel(100 * scale, 200 * scale, &r, &g, &b);
        EXPECT_GT(r, 240) << "the changed row, scale " << scale;
        window_pixel(100 * scale, 199 * scale, &r, &g, &b);
        EXPECT_GT(b, 240) << "the row above, scale " << scale;
        EXPECT_LT(r, 8) << "the row above, scale " << scale;
        window_pixel(100 * scale, 201 * scale, &r, &g, &b);
        EXPECT_GT(b, 240) << "the row below, scale " << scale;
    }
}

// Sharp pixels by default: at 2x every picture pixel is a 2x2 block of its own colour; linear
// filtering blends neighbours.
TEST_F(PlatVideo, SharpScalingKeepsPixelsWholeAndLinearBlends)
{
    SDL_SetWindowSize(plat_window_sdl(), 1280, 960);
    uint8_t* f = plat_video_frame();
    for (int y = 0; y < PLAT_FRAME_H; ++y)
        for (int x = 0; x < PLAT_FRAME_W; ++x) {
            const uint16_t v = ((x + y) & 1) ? 0xFFFF : 0x0000;
            std::memcpy(f + size_t(y) * plat_video_pitch() + size_t(x) * 2, &v, 2);
        }
    auto grey_levels = [&] {
        int blended = 0;
        for (int y = 400; y < 420; ++y)
            for (int x = 600; x < 620; ++x) {
                uint8_t r, g, b;
                window_pixel(x, y, &r, &g, &b);
                const uint8_t want = ((x / 2 + y / 2) & 1) ? 255 : 0;
                if (std::abs(int(r) - want) > 7)
                    ++blended;
            }
        return blended;
    };
    EXPECT_EQ(plat_video_filter(), PLAT_FILTER_SHARP);
    for (plat_filter whole : {PLAT_FILTER_SHARP, PLAT_FILTER_NEAREST}) {
        plat_video_set_filter(whole);
        plat_video_present(f, plat_video_pitch(), true);
        EXPECT_EQ(grey_levels(), 0) << "filter " << whole;
    }
    plat_video_set_filter(PLAT_FILTER_LINEAR);
    plat_video_present(f, plat_video_pitch(), true);
    EXPECT_GT(grey_levels(), 100) << "linear";
    plat_video_set_filter(PLAT_FILTER_SHARP);
}

// The filtered scale written out plainly: each destination pixel's centre in the picture enlarged
// k times (k = 1 for linear), two neighbours of that enlarged picture blended by the distance
// (1/256 steps), across first and rounded, then down. Pixels are 8-bit channel triples.
struct ref_rgb {
    uint8_t c[3];
};
struct ref_tap {
    int a, b, w;
};
ref_tap ref_axis(int d, int dst, int src, bool sharp)
{
    const int k = sharp ? std::max(1, dst / src) : 1;
    const int big = src * k;
    const double u = (d + 0.5) * big / dst - 0.5;
    int q = int(std::floor(u * 256.0));
    if (q < 0)
        q = 0;
    int i = q / 256, w = q % 256;
    if (i >= big - 1) {
        i = big - 1;
        w = 0;
    }
    return {i / k, std::min(i + 1, big - 1) / k, w};
}
int ref_mix(int x, int y, int w) { return (x * (256 - w) + y * w + 128) >> 8; }
std::vector<ref_rgb> ref_scale(const std::vector<ref_rgb>& pic, int w, int h, bool sharp)
{
    std::vector<ref_rgb> out(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const ref_tap ty = ref_axis(y, h, PLAT_FRAME_H, sharp);
        for (int x = 0; x < w; ++x) {
            const ref_tap tx = ref_axis(x, w, PLAT_FRAME_W, sharp);
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int px, int py) { return int(pic[size_t(py) * PLAT_FRAME_W + size_t(px)].c[c]); };
                const int top = ref_mix(at(tx.a, ty.a), at(tx.b, ty.a), tx.w);
                const int bottom = ref_mix(at(tx.a, ty.b), at(tx.b, ty.b), tx.w);
                out[size_t(y) * size_t(w) + size_t(x)].c[c] = uint8_t(ref_mix(top, bottom, ty.w));
            }
        }
    }
    return out;
}

// A picture of random 16-bit pixels, and its channels as the window shows them (5 and 6 bits
// widened by repeating their top bits).
std::vector<uint16_t> random_picture(uint32_t seed)
{
    std::vector<uint16_t> p(size_t(PLAT_FRAME_W) * PLAT_FRAME_H);
    for (uint16_t& v : p) {
        seed = seed * 1664525u + 1013904223u;
        v = uint16_t(seed >> 16);
    }
    return p;
}
std::vector<ref_rgb> widened(const std::vector<uint16_t>& p)
{
    std::vector<ref_rgb> out(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        const int r = p[i] >> 11, g = (p[i] >> 5) & 63, b = p[i] & 31;
        out[i] = {{uint8_t((r << 3) | (r >> 2)), uint8_t((g << 2) | (g >> 4)), uint8_t((b << 3) | (b >> 2))}};
    }
    return out;
}

// The vector scale against the reference, byte for byte, at sizes between whole multiples, at a
// whole multiple (where sharp is nearest), below 1x and at widths that leave a tail of one to
// three pixels; linear too.
TEST(PlatScale, MatchesThePlainReferenceExactly)
{
    const std::vector<ref_rgb> pic = widened(random_picture(7));
    std::vector<uint32_t> packed(pic.size());
    for (size_t i = 0; i < pic.size(); ++i)
        packed[i] = uint32_t(pic[i].c[0]) << 16 | uint32_t(pic[i].c[1]) << 8 | pic[i].c[2] | 0xFF000000u;
    struct {
        int w, h;
        bool sharp;
    } cases[] = {
        {1440, 1080, true}, {1440, 1080, false}, {800, 600, true}, {1283, 962, true}, {1281, 961, false},
        {1280, 960, true},  {1920, 1440, true},  {2100, 1575, true}, {500, 375, true}, {641, 481, false},
        {640, 480, false},
    };
    bool changed[PLAT_FRAME_H];
    std::fill(std::begin(changed), std::end(changed), true);
    for (const auto& c : cases) {
        plat_scaler s;
        ASSERT_TRUE(plat_scaler_setup(s, c.w, c.h, c.sharp));
        std::vector<uint32_t> out(size_t(c.w) * size_t(c.h), 0x12345678u);
        plat_scale_frame(s, reinterpret_cast<const uint8_t*>(packed.data()), PLAT_FRAME_W * 4, changed,
                         reinterpret_cast<uint8_t*>(out.data()), size_t(c.w) * 4);
        const std::vector<ref_rgb> want = ref_scale(pic, c.w, c.h, c.sharp);
        int wrong = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const uint32_t expect =
                uint32_t(want[i].c[0]) << 16 | uint32_t(want[i].c[1]) << 8 | want[i].c[2] | 0xFF000000u;
            if (out[i] != expect && ++wrong <= 3)
                ADD_FAILURE() << c.w << "x" << c.h << (c.sharp ? " sharp" : " linear") << " pixel " << i % size_t(c.w)
                              << "," << i / size_t(c.w) << ": " << std::hex << out[i] << " want " << expect;
        }
        EXPECT_EQ(wrong, 0) << c.w << "x" << c.h;
        if (c.sharp && c.w % PLAT_FRAME_W == 0) {
            const int k = c.w / PLAT_FRAME_W;  // nearest: every pixel its picture pixel
            for (int y = 0; y < c.h; y += 7)
                for (int x = 0; x < c.w; x += 5)
                    ASSERT_EQ(out[size_t(y) * size_t(c.w) + size_t(x)],
                              packed[size_t(y / k) * PLAT_FRAME_W + size_t(x / k)]);
        }
    }
}

// The window's picture, filtered, against the reference: after a full present, after presents
// that changed only a few rows (the area rows that blend a changed row with an unchanged one
// included), and after the window went to another size and back.
TEST_F(PlatVideo, FilteredWindowMatchesTheReferenceAfterChangedRowsAndResizes)
{
    auto check = [&](const std::vector<uint16_t>& p, bool sharp, const char* when) {
        SDL_Surface* s = SDL_GetWindowSurface(plat_window_sdl());
        ASSERT_NE(s, nullptr);
        const plat_view v = plat_video_fit(s->w, s->h);
        const std::vector<ref_rgb> want = ref_scale(widened(p), v.w, v.h, sharp);
        int wrong = 0;
        for (int y = 0; y < v.h; ++y)
            for (int x = 0; x < v.w; ++x) {
                uint8_t c[3];
                window_pixel(v.x + x, v.y + y, &c[0], &c[1], &c[2]);
                const ref_rgb& e = want[size_t(y) * size_t(v.w) + size_t(x)];
                if (std::memcmp(c, e.c, 3) != 0 && ++wrong <= 3)
                    ADD_FAILURE() << when << ": " << x << "," << y << " of " << v.w << "x" << v.h;
            }
        EXPECT_EQ(wrong, 0) << when;
    };
    auto show = [&](const std::vector<uint16_t>& p) {
        uint8_t* f = plat_video_frame();
        for (int y = 0; y < PLAT_FRAME_H; ++y)
            std::memcpy(f + size_t(y) * plat_video_pitch(), p.data() + size_t(y) * PLAT_FRAME_W, PLAT_FRAME_ROW_BYTES);
        plat_video_present(f, plat_video_pitch(), true);
    };
    for (plat_filter filter : {PLAT_FILTER_SHARP, PLAT_FILTER_LINEAR}) {
        const bool sharp = filter == PLAT_FILTER_SHARP;
        plat_video_set_filter(filter);
        SDL_SetWindowSize(plat_window_sdl(), 1440, 1080);
        std::vector<uint16_t> p = random_picture(11);
        show(p);
        check(p, sharp, "full");
        // Rows 0, 100 and 101, 479: a change reaches every area row that blends it.
        const std::vector<uint16_t> other = random_picture(12);
        for (int y : {0, 100, 101, 479})
            std::copy_n(other.begin() + y * PLAT_FRAME_W, PLAT_FRAME_W, p.begin() + y * PLAT_FRAME_W);
        show(p);
        check(p, sharp, "changed rows");
        SDL_SetWindowSize(plat_window_sdl(), 1000, 700);
        show(p);
        check(p, sharp, "smaller");
        SDL_SetWindowSize(plat_window_sdl(), 1440, 1080);
        std::copy_n(other.begin() + 300 * PLAT_FRAME_W, PLAT_FRAME_W, p.begin() + 300 * PLAT_FRAME_W);
        show(p);
        check(p, sharp, "back");
    }
    plat_video_set_filter(PLAT_FILTER_SHARP);
}

// A point of the client area reads as the picture's point under it; points on the bars read as
// the nearest edge of the picture.
TEST(PlatVideoMap, PointsMapIntoThePicture)
{
    struct {
        int w, h, x, y, px, py;
    } cases[] = {
        {1280, 960, 1279, 959, 639, 479},  // the bottom-right pixel at 2x
        {1280, 960, 0, 0, 0, 0},
        {1280, 960, 641, 479, 320, 239},
        {1920, 1080, 240, 0, 0, 0},        // the picture's top-left corner right of the bar
        {1920, 1080, 1679, 1079, 639, 479},
        {1920, 1080, 100, 540, 0, 240},    // on the left bar
        {1920, 1080, 1800, 540, 639, 240}, // on the right bar
        {640, 960, 320, 100, 320, 0},      // on the top bar
        {640, 480, -5, 500, 0, 479},       // outside the client area
    };
    for (const auto& c : cases) {
        int px = -1, py = -1;
        plat_video_to_picture(c.w, c.h, c.x, c.y, &px, &py);
        EXPECT_EQ(px, c.px) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        EXPECT_EQ(py, c.py) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    }
}

TEST(PlatQueue, QuitComesAfterQueuedMessagesAndFrontInsertionGoesFirst)
{
    plat_queue_clear();
    plat_post_message(WM_PAINT);
    plat_post_quit(-1);
    plat_post_message(WM_MOVE, 0, plat_make_lparam(-5, 7));
    plat_post_message_front(WM_CHAR, 'x');
    plat_msg m;
    std::vector<uint32_t> order;
    while (plat_take_message(&m)) {
        order.push_back(m.message);
        if (m.message == WM_MOVE) {
            EXPECT_EQ(plat_lparam_lo(m.lparam), -5);
            EXPECT_EQ(plat_lparam_hi(m.lparam), 7);
        }
        if (m.message == WM_QUIT) {
            EXPECT_EQ(int(intptr_t(m.wparam)), -1);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{WM_CHAR, WM_PAINT, WM_MOVE, WM_QUIT}));
    EXPECT_FALSE(plat_peek_message(&m));  // the quit message is delivered once
    EXPECT_EQ(plat_quit_code(), -1);
}

TEST(PlatQueue, FullQueueDropsFurtherMessages)
{
    plat_queue_clear();
    for (int i = 0; i < PLAT_QUEUE_MAX + 10; ++i)
        plat_post_message(WM_PAINT);
    EXPECT_EQ(plat_queue_size(), PLAT_QUEUE_MAX);
}

// Hang-up, terminate and interrupt end the game alike: each arrives as one WM_ENDSESSION naming
// the signal (not as a window close), which the window procedure turns into the orderly stop.
TEST(PlatSignals, HangUpTerminateAndInterruptArriveAsOneEndOfSession)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        std::signal(sig, SIG_DFL);  // as a process started from a terminal has them
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_TRUE(plat_window_system_start());
        ASSERT_TRUE(plat_window_create("test", 0, 0, 640, 480));
        plat_msg m;
        while (plat_take_message(&m)) {
        }
        ASSERT_EQ(std::raise(sig), 0);
        std::vector<uint32_t> got;
        intptr_t named = 0;
        while (plat_take_message(&m)) {
            got.push_back(m.message);
            if (m.message == WM_ENDSESSION)
                named = m.lparam;
        }
        EXPECT_EQ(std::count(got.begin(), got.end(), uint32_t(WM_ENDSESSION)), 1) << "signal " << sig;
        EXPECT_EQ(std::count(got.begin(), got.end(), uint32_t(WM_CLOSE)), 0) << "signal " << sig;
        EXPECT_EQ(named, sig);
        plat_window_destroy();
        plat_window_system_stop();
    }
}

SDL_Event window_event(uint8_t kind, int a = 0, int b = 0)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = kind;
    e.window.data1 = a;
    e.window.data2 = b;
    return e;
}

SDL_Event key_event(uint32_t type, SDL_Keycode key, uint16_t mod)
{
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

SDL_Event button_event(uint32_t type, uint8_t button, uint8_t clicks, int x, int y)
{
    SDL_Event e{};
    e.type = type;
    e.button.button = button;
    e.button.clicks = clicks;
    e.button.x = x;
    e.button.y = y;
    return e;
}

TEST_F(PlatVideo, SdlEventsBecomeWindowMessages)
{
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 100;
    motion.motion.y = 200;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::strcpy(text.text.text, "a\xC3\xA9Z");

    struct expect_msg {
        uint32_t message;
        uintptr_t wparam;
        intptr_t lparam_mask, lparam;
    };
    struct {
        const char* what;
        std::vector<SDL_Event> events;
        bool capture;
        std::vector<expect_msg> out;
    } cases[] = {
        {"close then quit", {window_event(SDL_WINDOWEVENT_CLOSE), quit}, false, {{WM_CLOSE, 0, 0, 0}}},
        {"quit alone", {quit}, false, {{WM_CLOSE, 0, 0, 0}}},
        {"move", {window_event(SDL_WINDOWEVENT_MOVED, 30, 40)}, false, {{WM_MOVE, 0, -1, plat_make_lparam(30, 40)}}},
        {"size", {window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 800, 600)}, false,
         {{WM_SIZE, SIZE_RESTORED, -1, plat_make_lparam(800, 600)}}},
        {"minimise", {window_event(SDL_WINDOWEVENT_MINIMIZED)}, false, {{WM_SIZE, SIZE_MINIMIZED, 0, 0}}},
        {"focus in", {window_event(SDL_WINDOWEVENT_FOCUS_GAINED)}, false,
         {{WM_ACTIVATE, WA_ACTIVE, 0, 0}, {WM_ACTIVATEAPP, 1, 0, 0}}},
        {"focus out", {window_event(SDL_WINDOWEVENT_FOCUS_LOST)}, false,
         {{WM_KILLFOCUS, 0, 0, 0}, {WM_ACTIVATEAPP, 0, 0, 0}}},
        {"expose", {window_event(SDL_WINDOWEVENT_EXPOSED)}, false, {{WM_PAINT, 0, 0, 0}}},
        {"leave", {window_event(SDL_WINDOWEVENT_LEAVE)}, false, {{WM_NCMOUSEMOVE, 0, 0, 0}}},
        {"alt+enter", {key_event(SDL_KEYDOWN, SDLK_RETURN, KMOD_LALT)}, false,
         {{WM_SYSKEYDOWN, VK_RETURN, KEYDATA_ALT, KEYDATA_ALT}}},
        {"keypad plus with alt", {key_event(SDL_KEYDOWN, SDLK_KP_PLUS, KMOD_RALT)}, false,
         {{WM_SYSKEYDOWN, VK_ADD, KEYDATA_ALT, KEYDATA_ALT}}},
        {"plain f10", {key_event(SDL_KEYDOWN, SDLK_F10, 0)}, false, {{WM_KEYDOWN, VK_F10, KEYDATA_ALT, 0}}},
        {"key up", {key_event(SDL_KEYUP, SDLK_a, 0)}, false, {{WM_KEYUP, 'A', 0, 0}}},
        {"text while capturing", {text}, true, {{WM_CHAR, 'a', 0, 0}, {WM_CHAR, 'Z', 0, 0}}},
        {"text without capture", {text}, false, {}},
        {"motion", {motion}, false, {{WM_MOUSEMOVE, 0, -1, plat_make_lparam(100, 200)}}},
        {"left click", {button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 1, 2)}, false, {{WM_LBUTTONDOWN, 0, 0, 0}}},
        {"left double", {button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 2, 1, 2)}, false,
         {{WM_LBUTTONDBLCLK, 0, 0, 0}}},
        {"left up", {button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 1, 1, 2)}, false, {{WM_LBUTTONUP, 0, 0, 0}}},
        {"right double", {button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 2, 1, 2)}, false,
         {{WM_RBUTTONDBLCLK, 0, 0, 0}}},
        {"right up", {button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 1, 1, 2)}, false, {{WM_RBUTTONUP, 0, 0, 0}}},
        {"middle button", {button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 1, 1, 2)}, false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat_queue_clear();
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        plat_text_capture(c.capture);
        for (auto& e : c.events)
            ASSERT_EQ(SDL_PushEvent(&e), 1);
        std::vector<plat_msg> got;
        plat_msg m;
        while (plat_take_message(&m))
            got.push_back(m);
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].message, c.out[i].message) << i;
            EXPECT_EQ(got[i].wparam, c.out[i].wparam) << i;
            EXPECT_EQ(got[i].lparam & c.out[i].lparam_mask, c.out[i].lparam) << i;
        }
    }
}

TEST_F(PlatVideo, WindowRectanglesAndPlacement)
{
    ASSERT_TRUE(plat_window_set_rect(50, 60, 800, 600));
    plat_rect w, c;
    ASSERT_TRUE(plat_window_rect(&w));
    ASSERT_TRUE(plat_client_rect(&c));
    EXPECT_EQ(w.left, 50);
    EXPECT_EQ(w.top, 60);
    EXPECT_EQ(w.right - w.left, 800);
    EXPECT_EQ(w.bottom - w.top, 600);
    EXPECT_LE(c.right, 800);
    EXPECT_LE(c.bottom, 600);
    // Sizes out of reason (from a damaged settings file) are kept within bounds.
    ASSERT_TRUE(plat_window_set_rect(0, 0, -5, 2000000000));
    int cw = 0, ch = 0;
    SDL_GetWindowSize(plat_window_sdl(), &cw, &ch);
    EXPECT_GE(cw, 1);
    EXPECT_LE(ch, 16384);
    plat_window_show(PLAT_SHOW_MAXIMIZED);
    EXPECT_TRUE(plat_window_is_maximized());
    plat_window_show(PLAT_SHOW_NORMAL);
    EXPECT_FALSE(plat_window_is_maximized());
    EXPECT_TRUE(plat_window_set_full_screen(true));
    EXPECT_TRUE(plat_window_full_screen());
    EXPECT_TRUE(plat_window_set_full_screen(false));
    EXPECT_FALSE(plat_window_full_screen());
}

} // namespace

namespace {

TEST(PlatPace, DeadlinesFollowTheRefreshPeriod)
{
    constexpr int64_t P = 16'000'000;
    // Presents at these times (ns) sleep until these deadlines (0: at once).
    struct {
        int64_t now, sleep_until;
    } steps[] = {
        {1'000'000'000, 0},            // the first present: at once, the next is due a period later
        {1'000'004'000, 1'016'000'000},  // early: waits for its refresh
        {1'016'100'000, 1'032'000'000},  // just after: waits for the next one
        {1'050'000'000, 0},            // late by less than a period: at once, the count keeps its phase
        {1'055'000'000, 1'064'000'000},
        {1'200'000'000, 0},            // a long stall: at once, counting again from here
        {1'201'000'000, 1'216'000'000},
    };
    plat_pace pace;
    for (const auto& s : steps)
        EXPECT_EQ(plat_pace_deadline(pace, s.now, P), s.sleep_until) << s.now;
    plat_pace none;
    EXPECT_EQ(plat_pace_deadline(none, 5, 0), 0);
}

int64_t fake_now_ns;
std::vector<int64_t> fake_sleeps;
int64_t fake_now() { return fake_now_ns += 1'000'000; }  // every frame takes 1 ms
void fake_sleep(int64_t until)
{
    fake_sleeps.push_back(until);
    fake_now_ns = until;
}

TEST_F(PlatVideo, PresentsSleepUntilEachRefreshWhereTheDisplayDoesNotWait)
{
    plat_video_set_pacing(true);
    plat_video_set_pace_clock(fake_now, fake_sleep);
    fake_now_ns = 0;
    fake_sleeps.clear();
    for (int i = 0; i < 6; ++i)
        plat_video_present(plat_video_frame(), plat_video_pitch(), true);
    plat_video_set_pace_clock(nullptr, nullptr);
    plat_video_set_pacing(false);
    const int64_t period = plat_video_refresh_ns();
    EXPECT_GE(period, 1'000'000'000 / 500);
    EXPECT_LE(period, 1'000'000'000 / 20);
    // The dummy display cannot wait: every present after the first sleeps one period on.
    ASSERT_EQ(fake_sleeps.size(), 5u);
    for (size_t i = 1; i < fake_sleeps.size(); ++i)
        EXPECT_EQ(fake_sleeps[i] - fake_sleeps[i - 1], period);

    // Off: no wait at all.
    fake_sleeps.clear();
    plat_video_set_pace_clock(fake_now, fake_sleep);
    for (int i = 0; i < 3; ++i)
        plat_video_present(plat_video_frame(), plat_video_pitch(), true);
    plat_video_set_pace_clock(nullptr, nullptr);
    EXPECT_TRUE(fake_sleeps.empty());
}

// With the real clock the presents really wait: seven of them span at least five periods.
TEST_F(PlatVideo, PacedPresentsTakeTheirRefreshPeriods)
{
    plat_video_set_pacing(true);
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < 7; ++i)
        plat_video_present(plat_video_frame(), plat_video_pitch(), true);
    clock_gettime(CLOCK_MONOTONIC, &b);
    plat_video_set_pacing(false);
    const int64_t took = (int64_t(b.tv_sec) - a.tv_sec) * 1'000'000'000 + (b.tv_nsec - a.tv_nsec);
    EXPECT_GE(took, 5 * plat_video_refresh_ns());
}

} // namespace
