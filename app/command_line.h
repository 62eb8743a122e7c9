// The command line: start options read from the words of the arguments.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

// A join link given as an argument ("murkdepth://join/A.B.C.D:PORT", as the desktop's handler of
// the murkdepth scheme passes a web page's link): the game starts on the direct-UDP route to that
// server (direct_udp_server; the caller adds the word "udp"), whose lobby page's "accept" joins it.
// The link is outside input: it is taken only whole and only as an address, never as words.
// 1: taken (join_link_shown names the server and level); 0: not a link; -1: a murkdepth:
// argument that is not a join link (refused, the reason in *why).
int app_join_link(const char* argument, std::string* why = nullptr);
// Outside text as a message may print it: bytes outside printable ASCII and the backslash as
// \xNN, cut at `max` characters with "..." (a terminal shows no control byte of it).
std::string printable_argument(const char* text, size_t max = 200);
// The level id the taken link named (-1 none): the direct route's level when no "level N" word
// names an arena.
extern int32_t join_link_level;
