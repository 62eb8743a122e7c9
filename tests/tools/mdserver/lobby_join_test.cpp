// The lobby mode's session start (network mode 1): the lobby library (libmlobby.so, bound as the
// program binds it) names the server in its lobby.ini, and the start joins mdserver there.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <atomic>
#include <thread>

#include "net/kit/mprq.h"
#include "net/list/list_client.h"
#include "net/list/list_service.h"
#include "net/transport/session.h"
#include "platform/dll.h"
#include "platform/lobby/mlobby.h"
#include "shell/dlls.h"
#include "tests/tools/mdserver/server_process.h"

namespace {

struct LobbyJoinTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        plat_dll_set_dir(MD_BIN_DIR);
        network_mode = 1;  // a network mode binds the lobby library
        ASSERT_EQ(bind_outside_dlls(), 1);
        network_mode = 0;
        ASSERT_NE(lobby_library, nullptr);
    }
    static void TearDownTestSuite()
    {
        free_outside_dlls();
        plat_dll_set_dir(nullptr);
    }
};

TEST_F(LobbyJoinTest, JoinsTheServerTheLobbyNamesAndStopsCleanly)
{
    ServerProcess server;
    ASSERT_TRUE(server.start({}));
    GameClient game(1);
    ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "ServerAddress", "udp/127.0.0.1/" + std::to_string(server.port)));
    ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "PlayerName", "lobbyist"));

    EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 1) << net_session_status();
    EXPECT_STREQ(net_session_status(), "");
    EXPECT_TRUE(session_ready.load());
    EXPECT_EQ(client_join_state.load(), JOIN_JOINED);
    // The game definition the lobby loaded: its game handle and the player name of lobby.ini.
    EXPECT_EQ(lobby_game_def[0] | lobby_game_def[1] << 8, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(lobby_game_def + MLOBBY_DEF_PLAYER_NAME), "lobbyist");
    EXPECT_TRUE(server.read_until("mdserver: player 1 from udp/127.0.0.1/")) << server.output;

    EXPECT_EQ(net_session(NET_SESSION_STOP), 1);
    EXPECT_TRUE(server.read_until("mdserver: player 1 left (said goodbye)")) << server.output;
    EXPECT_FALSE(session_ready.load());
    EXPECT_EQ(kit_session, nullptr);
    EXPECT_EQ(MPReqModuleStarted(), 0);
    // The stop left the game and closed the lobby: it knows no game any more.
    EXPECT_EQ(lobby_api.MPLeaveGame(1), MP_LOBBY_NO_GAME);
    EXPECT_EQ(server.stop(), 0) << server.output;
}

// A list service in a thread of the test.
struct ListService {
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    mdlist::list_service service{mdlist::service_config{}, std::array<uint8_t, 16>{7, 1, 7}.data()};
    std::thread thread{[this] {
        mdlist::list_service_serve(service, 0x7f000001, 0, stop,
                                   [](uint16_t p, void* self) { static_cast<ListService*>(self)->port.store(p); },
                                   this);
    }};
    std::string address()
    {
        wait_until([this] { return port.load() != 0; });
        return "udp/127.0.0.1/" + std::to_string(port.load());
    }
    ~ListService()
    {
        stop.store(true);
        thread.join();
    }
};

// With list services set, the lobby's server is the listed one (the one named GameName among
// several), not the settings file's own address; with no such game listed, that address is taken.
TEST_F(LobbyJoinTest, FindsTheServerThroughTheListServices)
{
    ListService list, empty_list;
    const std::string lists = list.address() + ", " + empty_list.address();
    ServerProcess other, named;
    ASSERT_TRUE(other.start({"--list", list.address(), "--name", "Other game"}));
    ASSERT_TRUE(named.start({"--list", list.address(), "--name", "Named game"}));
    ASSERT_TRUE(wait_until([&] {
        mdlist::service_address a{0x7f000001, list.port.load()};
        return mdlist::list_query({a}, 1000).size() == 2;
    }));
    GameClient game(1);
    ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "ServerAddress", "udp/127.0.0.1/" + std::to_string(other.port)));
    ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "ListServices", lists));
    ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "GameName", "Named game"));

    EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 1) << net_session_status();
    EXPECT_TRUE(named.read_until("mdserver: player 1 from udp/127.0.0.1/")) << named.output;
    EXPECT_EQ(net_session(NET_SESSION_STOP), 1);
    EXPECT_EQ(other.output.find("player 1 from"), std::string::npos) << other.output;

    ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "GameName", "Missing game"));
    EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 1) << net_session_status();
    EXPECT_TRUE(other.read_until("mdserver: player 1 from udp/127.0.0.1/")) << other.output;
    EXPECT_EQ(net_session(NET_SESSION_STOP), 1);
    EXPECT_EQ(other.stop(), 0) << other.output;
    EXPECT_EQ(named.stop(), 0) << named.output;
}

// A lobby that names no usable server fails the start with nothing left open.
TEST_F(LobbyJoinTest, UnusableServerAddressFailsTheStart)
{
    GameClient game(1);
    for (const char* address : {"udp/127.0.0.1", "udp/nowhere/2000", "ipx/127.0.0.1/2000", ""}) {
        ASSERT_TRUE(game.set(MLOBBY_SETTINGS_FILE, "ServerAddress", address));
        EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0) << address;
        EXPECT_STREQ(net_session_status(), "the lobby found no game server") << address;
        EXPECT_EQ(kit_session, nullptr) << address;
        EXPECT_EQ(MPReqModuleStarted(), 0) << address;
        EXPECT_EQ(lobby_api.MPLeaveGame(1), MP_LOBBY_NO_GAME) << address;
    }
}

} // namespace
