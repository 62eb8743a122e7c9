// Joining a server by the address a player types (the join page, `murkdepth --connect`), and the
// addresses joined last, offered again.
#pragma once
#include <string>
#include <vector>

constexpr unsigned JOIN_DEFAULT_PORT = 2000;  // mdserver's
constexpr size_t RECENT_ADDRESSES_MAX = 5;
// settings.ini: the addresses joined last, newest first, separated by spaces (a row of the
// settings table: read at the start, saved at each join that records one).
constexpr const char* RECENT_ADDRESSES_SETTING = "RecentServers";
constexpr size_t RECENT_ADDRESSES_BYTES = 2048;

// A typed address taken apart: HOST, HOST:PORT, an IPv4 literal, an IPv6 literal bare or in
// brackets ("[2001:db8::5]:2000"), or a DNS name. Port JOIN_DEFAULT_PORT when none is typed.
struct join_address {
    std::string host;  // without brackets
    unsigned port = JOIN_DEFAULT_PORT;
    bool ipv6 = false;      // host is an IPv6 literal
    bool literal = false;   // host is an IPv4 or IPv6 literal (no name to look up)
};
// False with a short reason in *why (fits a menu panel) when the text is no address.
bool join_address_parse(const std::string& typed, join_address* out, std::string* why);
// The usual printed form: "198.18.0.1:2000", "[2001:db8::5]:2000", "host.example:2000".
std::string join_address_text(const join_address& a);
// The server connection's address text ("udp/a.b.c.d/PORT"): a name is looked up first (IPv4).
// False with a short reason in *why: a name that is not found, an IPv6 address (the server
// connection speaks IPv4 only), a text too long.
bool join_address_resolve(const join_address& a, std::string* kit_address, std::string* why);

// join_address_resolve on a thread of its own while `wait_step` runs about every 50 ms on the
// caller's (the window stays alive); once it returns false the look-up is given up ("cancelled").
bool join_address_resolve_waiting(const join_address& a, std::string* kit_address, std::string* why,
                                  bool (*wait_step)());

// The join page's join (the menus' hook): the typed text read, looked up and joined through the
// kit as a listed server is, `wait_step` running meanwhile; 1 in the game, else 0 and *why. A
// join that succeeds records the address among the recent ones.
int join_address_menu_join(const char* typed, std::string* why, bool (*wait_step)());

// The recent addresses (RecentServers), newest first; ones that no longer parse are left out.
std::vector<std::string> recent_addresses();
// Puts `typed` (as join_address_text prints it) first, once, keeping RECENT_ADDRESSES_MAX.
void recent_address_add(const join_address& a);

// Adds DirectUdpServer (net/transport/session.h) and RecentServers to the kept settings (before
// settings_load).
void join_settings_keep();

// The address the coming start joins (set by --connect or the join page; empty: none). A start
// that succeeds with it set records it among the recent addresses.
extern std::string join_typed_address;
