// Games beyond the LAN in the menus: the join list gets the games the list services of the
// setting ListServices name, beside the enumerated LAN sessions, and a game hosted from the menus
// is announced to them while the setting PublicGame is 1.
#pragma once
#include <string>
#include <vector>

#include "net/transport/wire.h"

// settings.ini values (written with their defaults when missing): the list services, several
// "udp/HOST/PORT" separated by spaces or commas (none by default); PublicGame 0 or 1 (0).
constexpr const char* LIST_SERVICES_SETTING = "ListServices";
constexpr const char* PUBLIC_GAME_SETTING = "PublicGame";
// LanSearch 0 or 1 (1): the join page's search of the LAN by broadcast and multicast (MURK_DP_LAN,
// when set, goes first).
constexpr const char* LAN_SEARCH_SETTING = "LanSearch";
constexpr uint32_t LIST_QUERY_WAIT_MS = 1000;  // for every service's full answer
constexpr uint32_t LIST_PING_WAIT_MS = 300;

// The services of ListServices that parse (a bad one is named on stderr and left out).
std::vector<std::string> list_services_setting();
bool public_game_setting();
bool lan_search_setting();

// The join list's enumeration: the LAN sessions (the listed hosts of games hosted from the menus
// probed too, so that they enumerate as LAN ones do) and the listed servers after them, each
// listed game marked with its level and the ping the game measured (SESSION_LISTED).
// `wait_step`, when given, runs between the list services' query and ping and about every 50 ms
// of the LAN enumeration; once it returns false the search ends with what was found so far (the
// services' waits are not cut short, at most LIST_QUERY_WAIT_MS + LIST_PING_WAIT_MS).
session_list_record* list_enum_sessions(bool (*wait_step)() = nullptr);

// net_session with the lists: a join of a listed server goes through the kit to it; a host start
// with PublicGame announces the game until the stop.
int list_net_session(int mode);
