// The platform video and window layers: presenting the memory frame through SDL, the message
// queue, and the mapping of SDL events to window messages.
#include "platform/video.h"
#include "platform/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Sharp pixels by default: at 2x every picture pixel is a 2x2 block of its own colour; smooth
// filtering blends neighbours.
TEST_F(PlatVideo, SharpScalingKeepsPixelsWholeAndSmoothBlends)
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
    plat_video_present(f, plat_video_pitch(), true);
    EXPECT_EQ(grey_levels(), 0) << "sharp";
    plat_video_set_smooth(true);
    plat_video_present(f, plat_video_pitch(), true);
    EXPECT_GT(grey_levels(), 100) << "smooth";
    plat_video_set_smooth(false);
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
