// The game's message boxes on a bare desktop: a virtual display with only the server's built-in
// fonts, no window manager, no fonts for the font library and no dialog program on the path. The
// box must show, fit the screen, carry its text and answer the keys, the pointer and SIGTERM.
#include "tests/shell/xvfb_support.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace {

using namespace xvfb;

constexpr uint32_t TEXT = 0xEEEEEE;        // the boxes' text colour
constexpr uint32_t FOCUS_FACE = 0x2E6CC0;  // the face of the focused button

struct bare_desktop {
    process_guard guard;
    Display* d = nullptr;
    std::string display;
    int screen_w = 0, screen_h = 0;
    temp_dir home;
    pid_t game = -1;

    ~bare_desktop()
    {
        if (d)
            XCloseDisplay(d);
    }

    void start_display(int w, int h)
    {
        screen_w = w, screen_h = h;
        display = start_xvfb(guard, {"-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24", "-fp",
                                     "built-ins", "-nolisten", "tcp"});
        ASSERT_FALSE(display.empty()) << "Xvfb did not start on any display from :" << first_display();
        d = XOpenDisplay(display.c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(ignore_x_errors);
        // The pointer away from where a box comes up: a window under it would get the keys anyway.
        XTestFakeMotionEvent(d, -1, 0, 0, 0);
        XSync(d, False);
    }

    // The game with `data` as its data folder (empty: no pack) and the settings in `home`.
    void start_game(const std::string& data, const std::vector<std::string>& env = {})
    {
        const std::string empty = home.path() + "/empty-path";
        mkdir(empty.c_str(), 0755);
        const std::string fonts = home.path() + "/fonts.conf";
        std::ofstream(fonts) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
        std::vector<std::string> environment = {
            "DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "MURKDEPTH_DATA=" + data,
            "MURKDEPTH_CONFIG=" + home.path(), "XDG_DATA_HOME=" + home.path(), "XDG_DATA_DIRS=" + empty,
            // Boxes on the display, not only in the log.
            "MURKDEPTH_DIALOG_LOG=",
            // No dialog program to be found, no fonts for the font library.
            "PATH=" + empty, "FONTCONFIG_FILE=" + fonts, "ASAN_OPTIONS=detect_leaks=0"};
        for (const auto& kv : env) {
            const std::string name = kv.substr(0, kv.find('=') + 1);
            std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
            environment.push_back(kv);
        }
        game = spawn({std::string(MD_BIN_DIR) + "/murkdepth"}, environment, -1, (home.path() + "/stderr.log").c_str());
        ASSERT_GT(game, 0);
        guard.pids.insert(guard.pids.begin(), game);
    }

    // The viewable window named `name`, waiting up to `seconds`; 0 when none came.
    Window wait_window(const char* name, int seconds = 120) const
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < give_up) {
            XWindowAttributes a{};
            const Window w = find_window(d, DefaultRootWindow(d), name);
            if (w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
                return w;
            pause_ms(100);
        }
        return 0;
    }

    // The game's exit status within `seconds`, -1 when it still runs.
    int wait_exit(int seconds) const
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < give_up) {
            if (waitpid(game, &status, WNOHANG) == game)
                return status;
            pause_ms(50);
        }
        return -1;
    }

    void key(KeySym sym) const
    {
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
    }

    void click_root(int x, int y) const
    {
        XTestFakeMotionEvent(d, -1, x, y, 0);
        XFlush(d);
        pause_ms(300);
        XTestFakeButtonEvent(d, 1, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeButtonEvent(d, 1, False, 0);
        XFlush(d);
    }

    std::string err() const
    {
        std::ifstream f(home.path() + "/stderr.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

// A box's place on the screen and its picture.
struct box_view {
    int x = 0, y = 0, w = 0, h = 0;
    picture pic;
};

box_view look_at(const bare_desktop& desk, Window w)
{
    box_view v;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(desk.d, w, &a))
        return v;
    Window child;
    XTranslateCoordinates(desk.d, w, DefaultRootWindow(desk.d), 0, 0, &v.x, &v.y, &child);
    v.w = a.width, v.h = a.height;
    // The first pictures may come before the box drew itself.
    for (int i = 0; i < 50; ++i) {
        v.pic = grab(desk.d, w, v.w, v.h);
        if (!v.pic.pixels.empty() && std::count(v.pic.pixels.begin(), v.pic.pixels.end(), TEXT) > 0)
            break;
        pause_ms(100);
    }
    return v;
}

// The bands of rows holding text-coloured pixels, top to bottom (a caption, text lines, labels).
int text_bands(const picture& p)
{
    int bands = 0;
    bool in = false;
    for (int y = 0; y < p.height; ++y) {
        bool any = false;
        for (int x = 0; x < p.width && !any; ++x)
            any = p.at(x, y) == TEXT;
        if (any && !in)
            ++bands;
        in = any;
    }
    return bands;
}

void expect_fits_and_reads(const bare_desktop& desk, const box_view& v, int min_bands)
{
    EXPECT_GE(v.x, 0);
    EXPECT_GE(v.y, 0);
    EXPECT_LE(v.x + v.w, desk.screen_w) << "the box runs off the right of the screen";
    EXPECT_LE(v.y + v.h, desk.screen_h) << "the box runs off the bottom of the screen";
    // The caption, the text's lines and the button's label, each a band of its own.
    EXPECT_GE(text_bands(v.pic), min_bands);
}

enum class answer_by { return_key, escape_key, pointer, terminate };

struct start_box_case {
    const char* label;
    int screen_w, screen_h;
    answer_by how;
};

void PrintTo(const start_box_case& c, std::ostream* os) { *os << c.label; }

class XvfbStartFailureBox : public ::testing::TestWithParam<start_box_case> {};

TEST_P(XvfbStartFailureBox, ShowsFitsAndAnswers)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    const start_box_case& c = GetParam();
    bare_desktop desk;
    ASSERT_NO_FATAL_FAILURE(desk.start_display(c.screen_w, c.screen_h));
    temp_dir no_data;
    ASSERT_NO_FATAL_FAILURE(desk.start_game(no_data.path()));
    const Window box = desk.wait_window("UNRECOVERABLE ERROR");
    ASSERT_NE(box, 0u) << "no box came up; stderr:\n" << desk.err();
    const box_view v = look_at(desk, box);
    v.pic.save(std::string("murkdepth-start-box-") + c.label);
    // The text names the folders searched: more than one line on any of these screens.
    expect_fits_and_reads(desk, v, 4);
    EXPECT_EQ(desk.wait_exit(1), -1) << "the game must wait for the answer";

    switch (c.how) {
    case answer_by::return_key:
        desk.key(XK_Return);
        break;
    case answer_by::escape_key:
        desk.key(XK_Escape);
        break;
    case answer_by::pointer: {
        // The OK button: the focused face, found in the picture.
        int left = v.w, right = -1, top = v.h, bottom = -1;
        for (int y = 0; y < v.h; ++y)
            for (int x = 0; x < v.w; ++x)
                if (v.pic.at(x, y) == FOCUS_FACE) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        ASSERT_GE(right, left) << "no button in the box";
        // A click beside the button does nothing.
        desk.click_root(v.x + 2, v.y + v.h / 2);
        EXPECT_EQ(desk.wait_exit(2), -1) << "a click outside the button answered the box";
        desk.click_root(v.x + (left + right) / 2, v.y + (top + bottom) / 2);
        break;
    }
    case answer_by::terminate:
        ASSERT_EQ(kill(desk.game, SIGTERM), 0);
        break;
    }
    const int status = desk.wait_exit(30);
    ASSERT_NE(status, -1) << "the box did not take the answer";
    desk.guard.pids.erase(desk.guard.pids.begin());
    ASSERT_TRUE(WIFEXITED(status)) << "the game did not exit by itself";
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

const start_box_case start_cases[] = {
    {"ReturnOnASmallScreen", 800, 600, answer_by::return_key},
    {"EscapeAtFullHd", 1920, 1080, answer_by::escape_key},
    {"PointerAtFullHd", 1920, 1080, answer_by::pointer},
    {"Terminate", 1024, 768, answer_by::terminate},
};

INSTANTIATE_TEST_SUITE_P(Cases, XvfbStartFailureBox, ::testing::ValuesIn(start_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// Without a sound device the warning shows on the bare desktop, takes Return, says so in plain
// words, and the next start does not show it again.
TEST(XvfbSoundWarning, ShowsOnceAndSaysThereIsNoSoundDevice)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    bare_desktop desk;
    ASSERT_NO_FATAL_FAILURE(desk.start_display(1280, 1024));
    const std::string data = std::string(MD_BIN_DIR) + "/../data";
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=no-such-driver"};
    ASSERT_NO_FATAL_FAILURE(desk.start_game(data, env));
    const Window box = desk.wait_window("Murk Depth warning...");
    ASSERT_NE(box, 0u) << "no warning came up; stderr:\n" << desk.err();
    const box_view v = look_at(desk, box);
    v.pic.save("murkdepth-sound-warning");
    // The caption, the three sentences and the label.
    expect_fits_and_reads(desk, v, 5);
    desk.key(XK_Return);
    ASSERT_NE(desk.wait_window("Murk Depth", 120), 0u) << "the game did not go on after the warning:\n" << desk.err();
    ASSERT_EQ(kill(desk.game, SIGTERM), 0);
    ASSERT_NE(desk.wait_exit(60), -1);
    desk.guard.pids.erase(desk.guard.pids.begin());

    // The second start comes up without the warning.
    ASSERT_NO_FATAL_FAILURE(desk.start_game(data, env));
    ASSERT_NE(desk.wait_window("Murk Depth", 120), 0u) << desk.err();
    pause_ms(1000);
    EXPECT_EQ(find_window(desk.d, DefaultRootWindow(desk.d), "Murk Depth warning..."), 0u);
    std::ifstream f(desk.home.path() + "/settings.ini");
    const std::string settings((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(settings.find("iFxMessage=dword:1"), std::string::npos) << settings;
    ASSERT_EQ(kill(desk.game, SIGTERM), 0);
    ASSERT_NE(desk.wait_exit(60), -1);
    desk.guard.pids.erase(desk.guard.pids.begin());
}

// The first start without a sound device on a desktop without a window manager: the warning had
// the keyboard, and once Return closed it the keys reach the game's window (nothing else gives the
// focus back there). The pointer rests off the game's window, so only the focus can carry them.
TEST(XvfbSoundWarning, KeysReachTheGameOnceTheWarningCloses)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    bare_desktop desk;
    ASSERT_NO_FATAL_FAILURE(desk.start_display(1024, 768));
    XTestFakeMotionEvent(desk.d, -1, desk.screen_w - 1, desk.screen_h - 1, 0);
    XSync(desk.d, False);
    const std::string data = std::string(MD_BIN_DIR) + "/../data";
    ASSERT_NO_FATAL_FAILURE(desk.start_game(data, {"SDL_AUDIODRIVER=no-such-driver"}));
    ASSERT_NE(desk.wait_window("Murk Depth warning..."), 0u) << "no warning came up; stderr:\n" << desk.err();
    desk.key(XK_Return);

    // The side picture of the page (main page 1, single-player page 2), found again each look as
    // the window may be re-created while video output is set up.
    auto side = [&] {
        std::vector<uint32_t> out;
        const Window w = desk.wait_window("Murk Depth", 5);
        XWindowAttributes a{};
        if (!w || !XGetWindowAttributes(desk.d, w, &a) || a.width < 640)
            return out;
        return grab(desk.d, w, a.width, a.height).region(20 * a.width / 640, 0, 144 * a.width / 640, a.height);
    };
    auto poll = [](auto done, int seconds) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < give_up) {
            if (done())
                return true;
            pause_ms(250);
        }
        return false;
    };
    // The main page, drawn and still.
    std::vector<uint32_t> main_side, last;
    ASSERT_TRUE(poll(
        [&] {
            std::vector<uint32_t> now = side();
            const bool settled = !now.empty() && std::set<uint32_t>(now.begin(), now.end()).size() > 16 && now == last;
            last = std::move(now);
            if (settled)
                main_side = last;
            return settled;
        },
        180))
        << "the main page did not come up; stderr:\n" << desk.err();
    EXPECT_EQ(find_window(desk.d, DefaultRootWindow(desk.d), "Murk Depth warning..."), 0u);
    // Up selects "single-player", Return opens it: the side picture changes.
    desk.key(XK_Up);
    desk.key(XK_Return);
    EXPECT_TRUE(poll(
        [&] {
            const std::vector<uint32_t> now = side();
            return !now.empty() && now != main_side;
        },
        60))
        << "the keys did not reach the game after the warning closed";
    ASSERT_EQ(kill(desk.game, SIGTERM), 0);
    ASSERT_NE(desk.wait_exit(60), -1);
    desk.guard.pids.erase(desk.guard.pids.begin());
}

} // namespace
