// The multiplayer session layer as tests and benchmarks set it up: a player's settings, the
// session entries installed, and world starts and level loads that always succeed (no level
// assets and no simulation behind them); and the clearing of every hook afterwards.
#pragma once
#include "net/transport/client.h"
#include "net/transport/services.h"
#include "net/transport/session.h"
#include "net/transport/transport.h"
#include "system/cmdline.h"
#include "system/player_settings.h"
#include "platform/net_timeouts.h"

#include <cstdint>
#include <cstring>

inline void net_session_setup(int32_t mode, uint8_t colour, uint8_t ship, const char* name)
{
    network_mode = mode;
    ShipColor = colour;
    MyShipType = ship;
    std::strncpy(ShipName, name, sizeof ShipName - 1);
    ShipName[sizeof ShipName - 1] = 0;
    net_session_install();
    client_hooks.world_start = [](const uint8_t*, uint32_t) { return 1; };
    net_services.session.level_load = [] { return 1; };
}

inline void net_session_hooks_clear()
{
    net_services.session = {};
    net_session_timing = {};
    net_timeouts = {};
    client_hooks_clear();
    net_transport_io = {};
    net_transport_handlers = {};
    network_mode = 0;
}
