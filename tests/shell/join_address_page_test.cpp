// The join page's address field, as a player uses it: from the main menu to the join page, the
// field chosen with the keys, an address typed and Enter. A host at the typed address takes the
// player in; a wrong address, a name nobody knows and an IPv6 address say why on the page, in
// the field's place; Esc ends the wait for a host that stays silent; and after the game starts
// again the field offers the address joined last.
#include "app/join_address.h"
#include "frontend/menu.h"
#include "frontend/multiplayer.h"
#include "net/transport/session.h"
#include "platform/settings.h"
#include "system/game_flags.h"
#include "tests/shell/game_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/hostile_kit_host.h"
#include "tests/support/quiet_kit_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// Named: the test program is built in batches with the other tests of its folder.
namespace join_address_page {

struct JoinAddressPage : game_driver {
    void SetUp() override
    {
        game_driver::SetUp();
        // Ports of its own for the LAN search: no other test's session shows on the page.
        const int lo = 18000 + int(getpid() % 200) * 16;
        setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
    }
    void TearDown() override
    {
        app_startup_shutdown(APP_STOP);
        frontend_reset();
        unsetenv("MURK_DP_PORTS");
        game_driver::TearDown();
    }

    // A fresh start of the game, on to the join page.
    void to_join_page()
    {
        // As a new process: not shut down, no messages left.
        shutdown_done = false;
        quit = false;
        plat_queue_clear();
        frontend_reset();
        ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
        passes(40);
        ASSERT_TRUE(menu_visible);
        ASSERT_EQ(menu_page_shown, 0);
        choose("multiplayer", 5);
        choose("join-game", 5, 40);
        ASSERT_EQ(menu_page_shown, 8);
    }

    // Characters as the keyboard gives them while a text is typed: one event each.
    void type(const std::string& text)
    {
        for (char c : text) {
            SDL_Event e{};
            e.type = SDL_TEXTINPUT;
            e.text.text[0] = c;
            SDL_PushEvent(&e);
            passes(3);
        }
    }

    // The field's text or reason as the page shows it, its lines joined.
    static std::string field_shown(bool* dotted = nullptr)
    {
        failure_row rows[2];
        const int n = join_address_lines(rows, 2);
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (out.empty() ? "" : " ") + std::string(rows[i].text);
        if (dotted)
            *dotted = !join_address_reason.empty();
        return out;
    }

    // Passes until `done` or about 400 passes (the join blocks inside one of them).
    template <class F>
    void passes_until(F done)
    {
        for (int i = 0; i < 400 && !done(); ++i)
            passes(1);
    }

    // The field chosen with the keys, `address` typed after what it offers is taken away, Enter.
    void join(const std::string& address)
    {
        choose("address:", 5, 5);
        ASSERT_EQ(menu_text_field, FIELD_JOIN_ADDRESS) << "the field is not being edited";
        for (size_t i = 0; i < JOIN_ADDRESS_MAX; ++i)
            key_event(SDL_SCANCODE_BACKSPACE, true), passes(1), key_event(SDL_SCANCODE_BACKSPACE, false), passes(1);
        type(address);
        key(SDL_SCANCODE_RETURN, 5);
    }
};

// A host at the typed address takes the player into its game; the game starts again and its
// join page's field holds that address; Enter twice joins it again.
TEST_F(JoinAddressPage, TypedAddressJoinsItsHostAndIsOfferedAfterARestart)
{
    auto host = std::make_unique<hostile::hostile_host>(hostile::world_kind::bad_events);
    ASSERT_TRUE(host->start());
    const std::string address = "127.0.0.1:" + std::to_string(host->port);
    ASSERT_NO_FATAL_FAILURE(to_join_page());
    EXPECT_EQ(field_shown(), "") << "a fresh game offers no address";
    join(address);
    passes_until([] { return !menu_visible; });
    {
        std::lock_guard<std::mutex> g(host->lock);
        EXPECT_TRUE(host->join_seen) << "the host at the typed address heard no join";
    }
    ASSERT_FALSE(menu_visible) << "not in the game: " << join_address_reason;
    EXPECT_NE(game_flags & GAME_FLAG_SESSION, 0u);
    passes(20);

    // The game ends and starts again: its join page offers the address, and the field's Enter
    // and a second Enter join it.
    app_startup_shutdown(APP_STOP);
    const uint16_t port = host->port;
    host.reset();
    host = std::make_unique<hostile::hostile_host>(hostile::world_kind::bad_events);
    ASSERT_TRUE(host->start(port));
    ASSERT_NO_FATAL_FAILURE(to_join_page());
    EXPECT_EQ(field_shown(), address) << "the address joined last is not offered";
    choose("address:", 5, 5);
    key(SDL_SCANCODE_RETURN, 5);
    passes_until([] { return !menu_visible; });
    std::lock_guard<std::mutex> g(host->lock);
    EXPECT_TRUE(host->join_seen) << "the offered address was not joined";
    EXPECT_FALSE(menu_visible) << "not in the game: " << join_address_reason;
}

// What a wrong or unreachable address shows on the page, in the field's place (dotted, as the
// pages' other reasons): the page stays, and editing the field again takes the reason away.
TEST_F(JoinAddressPage, WrongAddressesSayWhyOnThePage)
{
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"300.1.2.3", "not an IPv4 address"},
        {"127.0.0.1:70000", "port not 1 to 65535"},
        {"nosuch.invalid", "no computer of that name"},
        {"[2001:db8::5:2000", "a bracket not closed"},
    };
    ASSERT_NO_FATAL_FAILURE(to_join_page());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        join(c.typed);
        passes_until([] { return !join_address_reason.empty(); });
        passes(10);
        bool dotted = false;
        EXPECT_EQ(field_shown(&dotted), c.shown);
        EXPECT_TRUE(dotted);
        EXPECT_TRUE(menu_visible);
        EXPECT_EQ(menu_page_shown, 8);
        EXPECT_EQ(menu_set, 0);
    }
    // A click on the field's text: the reason goes, the text typed comes back to be mended.
    move_to(300, 300);
    click(480, 420);
    passes(5);
    ASSERT_EQ(menu_text_field, FIELD_JOIN_ADDRESS) << "the click on the field did not choose it";
    EXPECT_EQ(field_shown().substr(0, 17), "[2001:db8::5:2000");
}

// A host that places the player and then stays silent: Esc ends the wait, the page says so.
TEST_F(JoinAddressPage, EscEndsTheWaitForASilentHost)
{
    quiet_kit_host host(quiet_kit_host::WELCOME);
    ASSERT_EQ(host.address.rfind("udp/127.0.0.1/", 0), 0u) << host.address;
    const std::string typed = "127.0.0.1:" + host.address.substr(std::strlen("udp/127.0.0.1/"));
    ASSERT_NO_FATAL_FAILURE(to_join_page());
    std::atomic<bool> run{true};
    std::thread esc([&] {
        while (run.load() && !host.placed.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        key_event(SDL_SCANCODE_ESCAPE, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        key_event(SDL_SCANCODE_ESCAPE, false);
    });
    join(typed);
    passes_until([] { return !join_address_reason.empty(); });
    run.store(false);
    esc.join();
    EXPECT_TRUE(host.placed.load()) << "the host at the typed address never placed the player";
    passes(20);
    EXPECT_EQ(field_shown(), "cancelled");
    EXPECT_EQ(menu_page_shown, 8) << "the Esc that ended the wait also left the page";
    EXPECT_TRUE(menu_visible);
}

// The addresses joined before (as a player's settings keep them): the field starts with the
// newest; Up steps to older ones and stops at the oldest, Down comes back, and past the newest
// gives back what was typed.
TEST_F(JoinAddressPage, UpAndDownWalkTheAddressesJoinedBefore)
{
    {
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, config.path() + "/settings.ini", true));
        plat_settings_set_sz(key, "RecentServers", "arena.example:2000 198.51.100.7:2001 [2001:db8::5]:2000");
        ASSERT_TRUE(plat_settings_close(key));
    }
    ASSERT_NO_FATAL_FAILURE(to_join_page());
    EXPECT_EQ(field_shown(), "arena.example:2000");
    choose("address:", 5, 5);
    ASSERT_EQ(menu_text_field, FIELD_JOIN_ADDRESS);
    // The text as edited, without its blinking cursor.
    auto text = [] {
        std::string t(join_address_field);
        while (!t.empty() && (t.back() == '_' || t.back() == ' '))
            t.pop_back();
        return t;
    };
    EXPECT_EQ(text(), "arena.example:2000");
    const struct {
        SDL_Scancode key;
        const char* then;
    } steps[] = {{SDL_SCANCODE_UP, "198.51.100.7:2001"},  {SDL_SCANCODE_UP, "[2001:db8::5]:2000"},
                 {SDL_SCANCODE_UP, "[2001:db8::5]:2000"}, {SDL_SCANCODE_DOWN, "198.51.100.7:2001"},
                 {SDL_SCANCODE_DOWN, "arena.example:2000"}};
    for (const auto& st : steps) {
        key(st.key, 5);
        EXPECT_EQ(text(), st.then);
    }
    // Typed text comes back past the newest.
    key(SDL_SCANCODE_BACKSPACE, 5);
    type("1");
    EXPECT_EQ(text(), "arena.example:2001");
    key(SDL_SCANCODE_UP, 5);
    EXPECT_EQ(text(), "arena.example:2000");
    key(SDL_SCANCODE_DOWN, 5);
    EXPECT_EQ(text(), "arena.example:2001");
    EXPECT_EQ(menu_text_field, FIELD_JOIN_ADDRESS) << "the keys ended the edit";
}

// Typing on the selected field (not chosen yet) types a new address into it, not into the page's
// search of the games; Esc gives the offered address back.
TEST_F(JoinAddressPage, TypingOnTheSelectedFieldTypesANewAddress)
{
    {
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, config.path() + "/settings.ini", true));
        plat_settings_set_sz(key, "RecentServers", "arena.example:2000");
        ASSERT_TRUE(plat_settings_close(key));
    }
    ASSERT_NO_FATAL_FAILURE(to_join_page());
    key(SDL_SCANCODE_DOWN, 5);  // from "no servers found." to the field
    ASSERT_EQ(menu_text_field, 0);
    type("198.51.100.7");
    EXPECT_EQ(menu_text_field, FIELD_JOIN_ADDRESS);
    std::string t(join_address_field);
    while (!t.empty() && (t.back() == '_' || t.back() == ' '))
        t.pop_back();
    EXPECT_EQ(t, "198.51.100.7");
    EXPECT_TRUE(join_view.search.empty()) << "the typing went to the search: " << join_view.search;
    key(SDL_SCANCODE_ESCAPE, 5);
    EXPECT_EQ(menu_text_field, 0);
    EXPECT_EQ(field_shown(), "arena.example:2000");
    EXPECT_EQ(menu_page_shown, 8) << "the Esc that ended the typing also left the page";
}

} // namespace join_address_page
