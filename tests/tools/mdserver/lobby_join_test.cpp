// The lobby mode's session start (network mode 1): the lobby library (libmlobby.so, bound as the
// program binds it) names the server in its lobby.ini, and the start joins mdserver there.
#include <gtest/gtest.h>

#include <string>

#include "net/kit/mprq.h"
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
    EXPECT_TRUE(server.read_until("mdserver: player 1 left (reason 0)")) << server.output;
    EXPECT_FALSE(session_ready.load());
    EXPECT_EQ(kit_session, nullptr);
    EXPECT_EQ(MPReqModuleStarted(), 0);
    // The stop left the game and closed the lobby: it knows no game any more.
    EXPECT_EQ(lobby_api.MPLeaveGame(1), MP_LOBBY_NO_GAME);
    EXPECT_EQ(server.stop(), 0) << server.output;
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
