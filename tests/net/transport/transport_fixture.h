// Every test starts from a cleared transport: no session, empty windows, stores, rings and record
// ring, no hooks, lines "_".
#pragma once
#include <gtest/gtest.h>

#include "net/transport/services.h"
#include "net/transport/transport.h"
#include "system/net_stats.h"
#include "system/game_flags.h"

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_reliable_reset();
        net_transport_io = {};
        net_transport_handlers = {};
        for (int s = 0; s < NET_SLOTS; ++s) {
            server_player_slot_clear(s);
            frame_slot_present[s] = 0;
        }
        session_list = {};
        record_ring_clear();
        chat_reset();
        net_services.chat = {};
        game_flags = 0;
    }
    // This class's clearing, not a derived fixture's SetUp (which would, say, turn the fake clock
    // on again for every later test of the program).
    void TearDown() override { TransportTest::SetUp(); }
};
