// A list service's web page in a real headless browser, and its join link given to the game: the
// page lists the games of a running service, a game's hostile name is shown as text and runs
// nothing, and the game started with a game's link ("murkdepth://join/A.B.C.D:PORT", as the
// desktop's handler of the scheme passes it) joins that server from its lobby page.
#include "tests/shell/xvfb_support.h"
#include "tests/support/free_port.h"
#include "tests/support/poll_until.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <regex>

// Named: the test program is built as one unit with the other Xvfb tests.
namespace xvfb_link {

using namespace xvfb;

constexpr const char* CHROMIUM = "/usr/bin/chromium";
// The lobby page's "accept" (its fourth item).
constexpr int ACCEPT_X = 240, ACCEPT_Y = 358;

// The page as the browser built it (its DOM after scripts would have run), or "" when the browser
// did not finish in time. Only loopback is reached: every name resolves to nothing, and the
// browser's own background traffic is off.
std::string browser_dom(const std::string& url, const std::string& dir)
{
    const std::string out = dir + "/dom.html";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawn({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + dir + "/profile",
                             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync", "--disable-default-apps",
                             "--disable-domain-reliability", "--disable-breakpad", "--no-pings",
                             "--metrics-recording-only", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                             "--virtual-time-budget=2000", "--dump-dom", url},
                            {}, fd, (dir + "/browser.log").c_str());
    close(fd);
    if (pid <= 0)
        return {};
    for (int i = 0; i < 600; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return read_file(out);
        pause_ms(100);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {};
}

TEST(XvfbLink, BrowserShowsTheListedGamesAndTheGameJoinsByTheLink)
{
    if (access(CHROMIUM, X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (tools/install-deps)";
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    temp_dir dir;
    const std::string bin = MD_BIN_DIR;
    const uint16_t list_port = free_udp_port();
    const std::string list = "udp/127.0.0.1/" + std::to_string(list_port);
    const std::string list_log = dir.path() + "/list.log", arena_log = dir.path() + "/arena.log",
                      hostile_log = dir.path() + "/hostile.log";
    process_guard children;
    auto start = [&](const std::vector<std::string>& args, const std::string& log) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        children.pids.push_back(spawn(args, {}, fd));
        close(fd);
    };
    start({bin + "/mdlist", "--address", list}, list_log);
    ASSERT_TRUE(poll_until([&] { return read_file(list_log).find("players fetch") != std::string::npos; }, 60))
        << read_file(list_log);
    const uint16_t arena_port = free_udp_port();
    // A name that would run if the page took it as markup (it sets the page's title).
    const std::string hostile = "<svg onload=document.title=1>";
    start({bin + "/mdserver", "--address", "udp/127.0.15.1/" + std::to_string(arena_port), "--level", "4", "--list",
           list, "--name", "Link Arena"},
          arena_log);
    start({bin + "/mdserver", "--address", "udp/127.0.15.2/" + std::to_string(free_udp_port()), "--level", "4",
           "--list", list, "--name", hostile},
          hostile_log);

    const std::string page = "http://127.0.0.1:" + std::to_string(list_port) + "/";
    std::string dom;
    ASSERT_TRUE(poll_until(
        [&] {
            dom = browser_dom(page, dir.path());
            return dom.find("Link Arena") != std::string::npos && dom.find("svg onload") != std::string::npos;
        },
        120))
        << dom << read_file(dir.path() + "/browser.log");
    EXPECT_NE(dom.find("<title>Public games</title>"), std::string::npos) << "the hostile name ran:\n" << dom;
    EXPECT_NE(dom.find("&lt;svg onload=document.title=1&gt;"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<svg"), std::string::npos) << "the hostile name became markup:\n" << dom;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("href=\"(murkdepth://join/[0-9.:]+\\?level=[0-9]+)\">Link Arena<")))
        << dom;
    const std::string link = m[1];
    EXPECT_EQ(link, "murkdepth://join/127.0.15.1:" + std::to_string(arena_port) + "?level=4");

    // The game, given the link as the desktop's handler gives it, joins that server from its
    // lobby page (the software renderer: XTest's placed clicks reach its pointer).
    game_on_display game;
    game.start(dir, {"no3dfx", link}, {});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(game.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
    auto title_of = [](const picture& p) { return p.region(33, 17, 118, 42); };
    const std::vector<uint32_t> lobby_title =
        game.wait_settled(title_of, [](const std::vector<uint32_t>& t) { return !t.empty(); }, 180, "the lobby page");
    ASSERT_FALSE(lobby_title.empty());
    EXPECT_TRUE(game.click_until(
        ACCEPT_X, ACCEPT_Y, [&](const picture&) { return read_file(arena_log).find("player 1 from") != std::string::npos; },
        3, 60))
        << read_file(arena_log) << read_file(game.err_log);
    EXPECT_EQ(read_file(hostile_log).find("player 1 from"), std::string::npos);
    // In the game: the lobby page is gone and stays gone (the join held).
    EXPECT_TRUE(game.wait_until(
        [&](const picture& p) { return title_of(p) != lobby_title && p.distinct_colours(64) >= 64; }, 120,
        "the game after the join"));
    pause_ms(3000);
    EXPECT_NE(title_of(game.shot()), lobby_title) << "back in the lobby page: the join did not hold";
    game.stop();
    if (HasFailure())
        std::printf("the game's stderr:\n%s\n", read_file(game.err_log).c_str());
}

} // namespace xvfb_link
