// Games beyond the LAN in the menus: the join list gets the games the list services of the
// setting ListServices name, beside the enumerated LAN sessions, and a game hosted from the menus
// is announced to them while the setting PublicGame is 1.
#pragma once
#include <string>
#include <vector>

#include "net/transport/wire.h"

// settings.ini values, rows of the shell's settings table (read at the start, written with their
// defaults when missing): the list services, several "udp/HOST/PORT" (announced to; the list
// fetched from its web server) or http(s):// URLs of a list (fetched only), separated by spaces or
// commas (none by default; at most LIST_SERVICES_BYTES - 1 bytes); PublicGame 0 or 1 (0).
constexpr const char* LIST_SERVICES_SETTING = "ListServices";
constexpr size_t LIST_SERVICES_BYTES = 4096;
constexpr const char* PUBLIC_GAME_SETTING = "PublicGame";
// LanSearch 0 or 1 (1): the join page's search of the LAN by broadcast and multicast (MURK_DP_LAN,
// when set, goes first).
constexpr const char* LAN_SEARCH_SETTING = "LanSearch";
// The waits for every service's whole list and for the ping: net_timeouts.list_query_ms and
// list_ping_ms (platform/net_timeouts.h).
// How often the search's wait step runs while the lists are fetched.
constexpr uint32_t LIST_WAIT_STEP_MS = 50;
// Listed servers the join page keeps (a bound on what services can make it hold).
constexpr size_t LISTED_GAMES_MAX = 65536;
// Hosts of listed menu games probed as the LAN's are (each probe covers several ports).
constexpr size_t LISTED_HOSTS_PROBED = 8;

// The services of ListServices that parse (a bad one is named on stderr and left out).
std::vector<std::string> list_services_setting();
bool public_game_setting();
// What the list services said of the game hosted from the menus: "" when it is not announced,
// else "listed on N of M lists" and, when some refused it, why ("list full", ...).
std::string list_listing_status();
bool lan_search_setting();
// Adds ListServices, PublicGame and LanSearch to the kept settings (before settings_load).
void list_settings_keep();

// PortMapping 0 or 1 (1), kept through the shell's settings table: while a game hosted from the
// menus runs on an address other than loopback, the home router is asked to map its port (UPnP
// IGD, else NAT-PMP), the mapping renewed and removed at the stop. MURK_PORT_MAPPING=0/1, when
// set, goes first.
constexpr const char* PORT_MAPPING_SETTING = "PortMapping";
// Adds PortMapping to the kept settings (before settings_load).
void port_mapping_keep();
// What the router answered ("" when no mapping was asked for), for the stop-server page.
std::string list_port_mapping_status();
// What the list services' check of the hosted game's port found: "reachable from the internet"
// (one service's check was answered), "reachable through introduction only" (it answered only
// after it sent to the check: the host takes introductions behind a router that keeps the port),
// "not reachable: game port did not answer", or "" (not announced, or no check came back yet).
std::string list_reach_status();
// Whether the announced game takes introductions (the setting TakeIntroductions, on the misc
// page): "takes no introductions", "takes introductions: N so far", or "" when it is not announced.
std::string list_introductions_status();
// Installs the session layer's hook that answers the lists' check on the hosted game's socket.
void list_probe_answer_install();

// The join list's enumeration: the LAN sessions (the listed hosts of games hosted from the menus
// probed too, so that they enumerate as LAN ones do) and the listed servers after them, each
// listed game marked with its level and the ping the game measured (SESSION_LISTED).
// `wait_step`, when given, runs about every LIST_WAIT_STEP_MS while the lists are fetched, before
// the ping and about every 50 ms of the LAN enumeration; once it returns false the search ends
// with what was found so far (a fetch under way, its parse too, ends within about 50 ms, and the
// wait step goes on being called, for the window, until it has; the ping, at most
// net_timeouts.list_ping_ms plus its pacing, is not cut short).
session_list_record* list_enum_sessions(bool (*wait_step)() = nullptr);
// How many listed games hosted from the menus (of this version) the last search probed, after
// asking for an introduction, and did not find: the join page says so.
size_t list_out_of_reach();

// net_session with the lists: a join of a listed server goes through the kit to it, after the
// lists were asked to introduce the player to it from the port the kit then plays on; a host
// start with PublicGame announces the game until the stop.
int list_net_session(int mode);
// Why the last start failed: net_session_status(), or for a listed server that did not answer,
// what the player can make of it: "cannot reach it: its router lets nobody in"
// when no list introduced the player, "...: the routers block it" when one
// did.
std::string list_session_status();
