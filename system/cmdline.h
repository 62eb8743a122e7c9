// The start options the command line sets (the program's parse_command_line sets them).
#pragma once
#include <cstdint>

// Network mode: 0 DirectPlay over IPX, 1 the lobby service ("vext"), 2 direct UDP ("udp").
extern int32_t network_mode;
// The game to host or join in network modes 1 and 2.
extern int32_t net_level;
extern int32_t net_time_limit;  // minutes
extern int32_t net_kill_limit;
extern bool net_team_play;
// Overlays: 0 none, 1 frame rate ("fps"), 2 frame rate and times ("times").
extern int32_t overlay_mode;
extern bool netinfo_on;
extern bool serverver_on;
// "no3dfx": never use the 3dfx board.
extern bool skip_3dfx;
// The hidden switch: the menus' key that ends the running mission.
extern bool mission_end_key_on;
