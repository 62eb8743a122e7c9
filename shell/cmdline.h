// The command line: start options read from the words of the arguments.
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

// TODO: simulation globals set by a briefing-only run; they move to the simulation when it is built.
extern int32_t current_mission;
extern int32_t player_side;

// Numbers after words are clamped to 0..CMDLINE_NUMBER_MAX.
constexpr int32_t CMDLINE_NUMBER_MAX = 99999;
// Campaign missions a briefing-only run may show.
constexpr int32_t CAMPAIGN_FIRST_MISSION = 1;
constexpr int32_t CAMPAIGN_LAST_MISSION = 24;

// The hidden 20-letter switch (a setting of the build).
#ifndef MD_MISSION_END_SWITCH
#define MD_MISSION_END_SWITCH "plumbgizmoverdantqkx"
#endif

// Reads the start options from the arguments joined by blanks (not the program path). The line
// is matched case-insensitively; each word is searched as a substring, in a fixed order, so a
// later word overrides an earlier one. Returns 1.
int parse_command_line(const char* command_line);
