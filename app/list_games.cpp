#include "app/list_games.h"
#include "app/join_address.h"
#include "platform/net_timeouts.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/menu.h"
#include "frontend/multiplayer.h"
#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "net/portmap/portmap.h"
#include "net/transport/dplay_game.h"
#include "net/transport/dplay_intro.h"
#include "net/transport/server.h"
#include "net/transport/services.h"
#include "net/transport/session.h"
#include "platform/dplay/dplay.h"
#include "shell/settings.h"
#include "system/player_settings.h"
#include "system/protocol_version.h"

namespace {

static_assert(LISTED_GAMES_MAX == mdlist::FETCH_GAMES_MAX, "the join page keeps what a fetch takes");

// The address and port of each listed server in session_list_extra (same order).
std::vector<std::pair<mdlist::ip_address, uint16_t>> listed_servers;

mdlist::list_announcer announcer;
// The hosted game's bound on introductions (the announcer's thread only).
mdlist::punch_limiter punches;
std::atomic<uint64_t> punches_taken{0}, punches_refused{0};
portmap::port_mapper mapper;
bool PortMapping = true;
const settings_value port_mapping_values[] = {
    {PORT_MAPPING_SETTING, settings_kind::dword_flag, 4, &PortMapping, 1, true},
};

// Deviation: a game hosted off loopback asks the home router to map its port (PortMapping).
void port_mapping_start()
{
    mapper.stop();
    const char* env = std::getenv("MURK_PORT_MAPPING");
    const bool on = env && (env[0] == '0' || env[0] == '1') && env[1] == 0 ? env[0] == '1' : PortMapping;
    if (!on || !dplay_server)
        return;
    // Every address (::) gives 0 here: the router is asked from the address it is reached from.
    const uint32_t bound = dp_config_from_env().bind_address().v4();
    if (!portmap::address_mappable(bound))
        return;
    portmap::config c;
    c.port = dplay_server->port();
    c.local_ip = bound;
    c.description = "murkdepth";
    c.on_status = [](const portmap::status& st) { std::fprintf(stderr, "murkdepth: %s\n", st.logged.c_str()); };
    mapper.start(c);
}

// The list settings, rows of the shell's settings table (list_settings_keep): read once at the
// start, each written with its default (the initialiser) when missing. No menu changes them, so
// no save writes them: a file edited while the game runs takes effect at the next start.
bool PublicGame = false;
bool LanSearch = true;
char ListServices[LIST_SERVICES_BYTES] = "";
const settings_value list_values[] = {
    {PUBLIC_GAME_SETTING, settings_kind::dword_flag, 4, &PublicGame, -1, true},
    {LAN_SEARCH_SETTING, settings_kind::dword_flag, 4, &LanSearch, -1, true},
    {LIST_SERVICES_SETTING, settings_kind::text, sizeof ListServices, ListServices, -1, true},
};

// The services a hosted game announces to: the udp/ ones (a URL is for fetching only).
std::vector<mdlist::service_address> services()
{
    std::vector<mdlist::service_address> out;
    for (const std::string& t : list_services_setting()) {
        mdlist::service_address a;
        if (!mdlist::service_is_url(t) && mdlist::address_parse(t, &a.address, &a.port))
            out.push_back(a);
    }
    return out;
}

uint32_t listed_word(const mdlist::listed_game& g)
{
    const uint32_t ping = g.ping_ms < 0 ? SESSION_PING_NONE : uint32_t(std::min(g.ping_ms, 9999));
    return SESSION_LISTED | (g.info.transport == mdlist::TRANSPORT_KIT ? SESSION_LISTED_KIT : 0) |
           (g.info.version != MD_PROTOCOL_VERSION ? SESSION_LISTED_OTHER_VERSION : 0) |
           // Its list could not reach it, or it takes introductions and we have no udp/ list to ask.
           (g.reach == mdlist::REACH_SILENT || (g.reach == mdlist::REACH_INTRODUCED && services().empty())
                ? SESSION_LISTED_UNREACHABLE
                : 0) |
           uint32_t(g.info.level & 0x3f) << 16 | ping;
}

// The name as the join list shows a session's: upper case, at most 15 characters.
void shown_name(const char* from, char out[16])
{
    size_t i = 0;
    for (; i < 15 && from[i]; ++i)
        out[i] = char(std::toupper(static_cast<unsigned char>(from[i])));
    out[i] = 0;
}

// The hosted game's fields on the lists; the name as it was at the host's start (the menus'
// thread owns MyServerName).
mdlist::game_info hosted_info(const std::string& name)
{
    mdlist::game_info g;
    g.transport = mdlist::TRANSPORT_DPLAY;
    const int32_t level = server_level_id.load(std::memory_order_acquire);
    g.level = uint8_t(level >= 0 && level < mdlist::LEVEL_LIMIT ? level : 0);
    uint8_t players = 0;
    for (const server_player_slot& s : server_player_slots)
        players += s.in_game.load(std::memory_order_acquire) != 0;
    g.players = std::min<uint8_t>(players, 16);
    std::memcpy(g.name, name.data(), std::min(name.size(), mdlist::NAME_BYTES_MAX));
    return g;
}

void announce_start()
{
    announcer.stop();
    if (!public_game_setting() || !dplay_server)
        return;
    mdlist::list_announcer::config c;
    c.services = services();
    if (c.services.empty()) {
        std::fprintf(stderr, "murkdepth: PublicGame is set but ListServices names no list service\n");
        return;
    }
    // From the address the session layer listens on, so that the lists show where players reach it
    // (every address with the LAN search on: bind_ip, 127.0.0.1 by default, is then not where it
    // listens, and announcements from it never left the computer).
    const dp_ip bind = dp_config_from_env().bind_address();
    c.bind_address = bind.is_any() ? mdlist::ip_address() : mdlist::ip_address::from_bytes(bind.b, bind.scope);
    c.game_port = dplay_server->port();
    // The session's name as other copies list it; one the lists would refuse goes as the default.
    std::string name(MyServerName, strnlen(MyServerName, sizeof MyServerName));
    if (!mdlist::name_valid(name.c_str(), name.size()))
        name = "MURK-DEPTH";
    c.info = [name] { return hosted_info(name); };
    c.on_reach = [](const mdlist::service_address& by, uint8_t reach) {
        std::fprintf(stderr, "murkdepth: %s (the check of %s)\n",
                     reach == mdlist::REACH_ANSWERED     ? "reachable from the internet"
                     : reach == mdlist::REACH_INTRODUCED ? "reachable through introduction only"
                                                         : "not reachable: game port did not answer",
                     mdlist::address_text(by.address, by.port).c_str());
    };
    // Deviation: the host takes introductions when the player turned them on (TakeIntroductions):
    // the game port sends a few HELLOs to each player a list names, within the limiter's bound.
    c.punch = take_introductions;
    punches = {};
    punches_taken.store(0, std::memory_order_relaxed);
    punches_refused.store(0, std::memory_order_relaxed);
    c.on_punch = [](const mdlist::service_address& by, const mdlist::ip_address& to, uint16_t port) {
        const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
        const std::string who = mdlist::address_text(to, port), list = mdlist::address_text(by.address, by.port);
        if (!punches.take(now) || !dplay_server) {
            punches_refused.fetch_add(1, std::memory_order_relaxed);
            std::fprintf(stderr, "murkdepth: introduction of %s by %s not answered: %u a minute at most\n", who.c_str(),
                         list.c_str(), mdlist::punch_limiter::PER_MINUTE);
            return;
        }
        punches_taken.fetch_add(1, std::memory_order_relaxed);
        dp_ip ip;
        std::memcpy(ip.b, to.b, sizeof ip.b);
        ip.scope = to.scope;
        uint8_t hello[mdlist::HEADER_BYTES];
        mdlist::header_put(hello, mdlist::MSG_HELLO);
        for (uint32_t i = 0; i < mdlist::punch_limiter::HELLOS; ++i)
            dplay_server->send_foreign(ip, port, hello, sizeof hello);
        std::fprintf(stderr, "murkdepth: introduced to %s by %s: %u datagrams sent from the game port\n", who.c_str(),
                     list.c_str(), mdlist::punch_limiter::HELLOS);
    };
    std::string why;
    if (!announcer.start(c, &why))
        std::fprintf(stderr, "murkdepth: the game cannot be announced: %s\n", why.c_str());
}

// Listed menu games of our version that the last search probed and did not find.
std::atomic<size_t> out_of_reach{0};

// Why the last join of a listed server failed when the session's own reason does not say it in a
// player's words ("" none).
std::string join_reason;

// Asks the lists for an introduction to the listed server at game:port from a socket on a free
// port, which the kit's UDP socket then takes (the port the host and its router now expect):
// the INTRO_* answer (0 none) and the port in *port (0: no socket). At most INTRO_WAIT_MS; the
// wait step runs meanwhile, and its false sets *cancelled.
constexpr uint32_t INTRO_WAIT_MS = 1500;
uint8_t introduce(const mdlist::ip_address& game, uint16_t game_port, uint16_t* port, bool* cancelled)
{
    *port = 0;
    const std::vector<mdlist::service_address> lists = services();
    if (lists.empty())
        return 0;
    int family = 0;
    const int fd = mdlist::udp_socket(mdlist::ip_address(), &family);
    if (fd < 0)
        return 0;
    sockaddr_in6 a{};
    socklen_t n = mdlist::socket_address(mdlist::ip_address(), 0, family, &a);
    mdlist::ip_address own;
    if (n == 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), n) != 0 ||
        (n = sizeof a, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n)) != 0 ||
        !mdlist::socket_address_read(&a, n, &own, port)) {
        ::close(fd);
        *port = 0;
        return 0;
    }
    std::atomic<bool> done{false}, cancel{false};
    uint8_t result = 0;
    std::thread asking([&] {
        result = mdlist::list_introduce(fd, lists, game, game_port, INTRO_WAIT_MS, nullptr, nullptr, &cancel);
        done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
        if (!*cancelled && net_services.session.wait_step && !net_services.session.wait_step()) {
            *cancelled = true;
            cancel.store(true, std::memory_order_release);  // Esc ends the introduction at once
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LIST_WAIT_STEP_MS));
    }
    asking.join();
    ::close(fd);
    return result;
}

} // namespace

std::string list_session_status()
{
    return join_reason.empty() ? std::string(net_session_status()) : join_reason;
}

std::vector<std::string> list_services_setting()
{
    const std::string text(ListServices, strnlen(ListServices, sizeof ListServices));
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(" ,", at);
        const std::string t = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!t.empty() && mdlist::service_text_valid(t))
            out.push_back(t);
        else if (!t.empty())
            std::fprintf(stderr, "murkdepth: bad list service address %s (udp/HOST/PORT or an http(s):// URL) in %s\n",
                         t.c_str(), LIST_SERVICES_SETTING);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

bool public_game_setting() { return PublicGame; }

void list_settings_keep() { settings_add(list_values, sizeof list_values / sizeof list_values[0]); }

void port_mapping_keep()
{
    settings_add(port_mapping_values, sizeof port_mapping_values / sizeof port_mapping_values[0]);
}

std::string list_port_mapping_status()
{
    return mapper.running() ? mapper.current().shown : std::string();
}

std::string list_reach_status()
{
    if (!announcer.running())
        return {};
    if (announcer.reach_answered() > 0)
        return "reachable from the internet";
    if (announcer.reach_introduced() > 0)
        return "reachable through introduction only";
    if (announcer.reach_silent() > 0)
        return "not reachable: game port did not answer";
    return {};
}

std::string list_introductions_status()
{
    if (!announcer.running())
        return {};
    if (!take_introductions)
        return "takes no introductions";
    char text[64];
    std::snprintf(text, sizeof text, "takes introductions: %llu so far",
                  static_cast<unsigned long long>(punches_taken.load(std::memory_order_relaxed)));
    return text;
}

void list_probe_answer_install()
{
    dp_set_foreign_hook([](const uint8_t* data, size_t length, const void* from, uint32_t from_length, int fd) {
        uint8_t echo[mdlist::PROBE_BYTES];
        size_t n = 0;
        if (!mdlist::game_socket_datagram(data, length, echo, &n))
            return false;
        dplay_intro_offer(data, length, from, from_length);  // an introduction from the client socket
        if (n > 0)
            ::sendto(fd, echo, n, MSG_DONTWAIT | MSG_NOSIGNAL, static_cast<const sockaddr*>(from), socklen_t(from_length));
        return true;
    });
}

std::string list_listing_status()
{
    if (!announcer.running())
        return {};
    char text[80];
    std::snprintf(text, sizeof text, "listed on %u of %zu list%s", announcer.accepted(), announcer.services(),
                  announcer.services() == 1 ? "" : "s");
    std::string out = text;
    // Lists that listed the game and then went silent for longer than its entry lives there.
    if (const uint32_t gone = announcer.delisted(); gone > 0) {
        std::snprintf(text, sizeof text, "; no longer listed on %u", gone);
        out += text;
    }
    if (announcer.refused() > 0) {
        const uint8_t r = announcer.refused_reason();
        out += r == mdlist::FULL_ADDRESS   ? "; address full"
               : r == mdlist::FULL_NETWORK ? "; network full"
                                           : "; list full";
    }
    return out;
}

bool lan_search_setting() { return LanSearch; }

size_t list_out_of_reach() { return out_of_reach.load(std::memory_order_relaxed); }

session_list_record* list_enum_sessions(bool (*wait_step)())
{
    bool cancelled = false;
    std::vector<dp_ip> searched;  // the hosts the search probed
    auto go_on = [&] { return !cancelled && !(cancelled = wait_step && !wait_step()); };
    const std::vector<std::string> lists = list_services_setting();
    std::vector<mdlist::listed_game> games;
    if (!lists.empty() && go_on()) {
        // Fetched on a thread of its own: the wait step goes on meanwhile (the window stays
        // alive, Esc gives the search up at once).
        std::atomic<bool> cancel{false}, done{false};
        std::thread fetch([&] {
            games = mdlist::list_gather(lists, net_timeouts.list_query_ms, nullptr, 0, &cancel);
            done.store(true, std::memory_order_release);
        });
        while (!done.load(std::memory_order_acquire)) {
            if (!cancel.load(std::memory_order_relaxed) && !go_on())
                cancel.store(true, std::memory_order_release);
            else if (cancelled && wait_step)
                wait_step();  // the window is drawn until the fetch, cancelled, has ended
            std::this_thread::sleep_for(std::chrono::milliseconds(LIST_WAIT_STEP_MS));
        }
        fetch.join();
        if (go_on())
            mdlist::list_ping(games, net_timeouts.list_ping_ms);
    }
    // Hosts of listed menu games are probed like the LAN's: each such probe goes to several ports
    // of the host, so only the first LISTED_HOSTS_PROBED hosts are (a list names any address).
    if (dplay_client) {
        dp_config c = dp_config_from_env();
        size_t added = 0;
        std::vector<dplay_intro_target> introduced;
        for (const mdlist::listed_game& g : games) {
            dp_ip host;
            std::memcpy(host.b, g.address.b, sizeof host.b);
            host.scope = g.address.scope;
            if (g.info.transport != mdlist::TRANSPORT_DPLAY)
                continue;
            bool probed = std::find(c.targets.begin(), c.targets.end(), host) != c.targets.end();
            if (!probed && added < LISTED_HOSTS_PROBED) {
                c.targets.push_back(host);
                ++added;
                probed = true;
            }
            if (probed && introduced.size() < LISTED_HOSTS_PROBED &&
                g.reach != mdlist::REACH_ANSWERED && g.info.version == MD_PROTOCOL_VERSION)
                introduced.push_back({g.address, g.port});
        }
        dplay_client->set_config(c);
        searched = c.targets;
        // Deviation: a listed menu game that no list saw answer its check is introduced first, from
        // the socket the search and the join then use: a host behind a router that takes
        // introductions sends to it, and its router then lets our search and join in. Asked
        // before the search: a probe of ours that reached the host's router first would make that
        // router give the host's answer another outside port. A host reachable from anywhere
        // answers the search all the same; one that takes none is refused by the lists at once.
        if (!cancelled && !introduced.empty() && !dplay_introduce(services(), introduced, INTRO_WAIT_MS, wait_step))
            cancelled = true;
        for (const dplay_intro_target& t : introduced)
            if (t.result != 0)
                std::fprintf(stderr, "murkdepth: introduction to %s: %s; %u datagrams from the host\n",
                             mdlist::address_text(t.address, t.port).c_str(),
                             t.result == mdlist::INTRO_DONE      ? "introduced"
                             : t.result == mdlist::INTRO_REFUSED ? "refused (the host takes no introductions)"
                                                                 : "refused (the host had all it takes for now)",
                             unsigned(t.hellos));
    }
    // A search given up already still empties the LAN list: its first poll ends the enumeration.
    dplay_enum_sessions(cancelled ? +[] { return false; } : wait_step);
    session_list_extra.clear();
    join_listed_names.clear();
    listed_servers.clear();
    out_of_reach.store(0, std::memory_order_relaxed);
    for (const mdlist::listed_game& g : games) {
        char name[16];
        shown_name(g.info.name, name);
        if (g.info.transport == mdlist::TRANSPORT_DPLAY) {
            bool found = false;
            for (int32_t i = 0; i < session_list.count && i < SESSION_LIST_MAX; ++i)
                if (!(session_list.entries[i].reserved & SESSION_LISTED) &&
                    std::strncmp(session_list.entries[i].name, name, sizeof name) == 0) {
                    session_list.entries[i].reserved = listed_word(g);
                    found = true;
                }
            // Listed, searched for, and not found: the player is told how many (its host's router
            // kept the search out, or the host has gone).
            dp_ip host;
            std::memcpy(host.b, g.address.b, sizeof host.b);
            host.scope = g.address.scope;
            if (!found && !cancelled && g.info.version == MD_PROTOCOL_VERSION &&
                std::find(searched.begin(), searched.end(), host) != searched.end())
                out_of_reach.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Listed servers go after the LAN's sessions, as many as came (the join page scrolls).
        if (session_list_extra.size() >= LISTED_GAMES_MAX)
            continue;
        session_entry& e = session_list_extra.emplace_back();
        e = {};
        std::memcpy(e.name, name, sizeof e.name);
        e.players = g.info.players;
        e.max_players = g.info.max_players;
        e.kind = 1;
        e.reserved = listed_word(g);
        // The instance bytes of a listed server hold its address (16 bytes, IPv4 mapped); its
        // port goes beside the entry.
        std::memcpy(e.instance, g.address.b, sizeof e.instance);
        listed_servers.push_back({g.address, g.port});
        // The whole name (the entry holds 15 characters), as the join page shows names.
        std::string whole(g.info.name, strnlen(g.info.name, sizeof g.info.name));
        for (char& ch : whole)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        join_listed_names.push_back(std::move(whole));
    }
    return &session_list;
}

int list_net_session(int mode)
{
    join_reason.clear();
    if (mode == NET_SESSION_STOP) {
        announcer.stop();  // goodbye first: players stop finding a game that is going
        mapper.stop();     // the router's mapping removed
        return net_session(mode);
    }
    const int32_t c = session_list.chosen;
    const session_entry* chosen = c >= 0 && c < session_list.count && c < SESSION_LIST_MAX ? &session_list.entries[c]
                                  : c >= SESSION_LIST_MAX && size_t(c - SESSION_LIST_MAX) < session_list_extra.size()
                                      ? &session_list_extra[size_t(c - SESSION_LIST_MAX)]
                                      : nullptr;
    if (mode == NET_SESSION_JOIN && chosen &&
        (chosen->reserved & (SESSION_LISTED | SESSION_LISTED_KIT)) == (SESSION_LISTED | SESSION_LISTED_KIT)) {
        const size_t k = size_t(c - SESSION_LIST_MAX);
        if (c < SESSION_LIST_MAX || k >= listed_servers.size() ||
            std::memcmp(chosen->instance, listed_servers[k].first.b, sizeof chosen->instance) != 0)
            return net_session(mode);  // not a listed server of the last search
        const std::string address = mdlist::address_text(listed_servers[k].first, listed_servers[k].second);
        // Deviation: the lists are asked to introduce the player to the server first, from the
        // port the kit then plays on (a host behind a router that takes introductions sends to
        // it, which opens its router); asking only once the join went unanswered would double the
        // wait past the join bound. A host that takes none refuses, and is joined as before.
        bool cancelled = false;
        uint16_t own_port = 0;
        const uint8_t intro = introduce(listed_servers[k].first, listed_servers[k].second, &own_port, &cancelled);
        if (cancelled) {
            join_reason = "cancelled";
            return 0;
        }
        std::snprintf(direct_udp_server, sizeof direct_udp_server, "%s", address.c_str());
        net_session_kit_join = true;
        net_session_kit_local_port = own_port;  // the kit plays from the port the lists named
        const int r = net_session(mode);
        net_session_kit_local_port = 0;
        net_session_kit_join = false;
        direct_udp_server[0] = 0;
        // Nothing came back: said in a player's words, from what the lists answered.
        if (r != 1 && std::strcmp(net_session_status(), "no answer from server") == 0)
            join_reason = intro == mdlist::INTRO_DONE ? "cannot reach it: the routers block it"
                                                      : "cannot reach it: its router lets nobody in";
        return r;
    }
    const int r = net_session(mode);
    if (r == 1 && (mode == NET_SESSION_HOST_PLAY || mode == NET_SESSION_HOST_ONLY)) {
        port_mapping_start();
        announce_start();
    }
    // A start on a typed address (--connect) that succeeded: offered again next time.
    if (r == 1 && !join_typed_address.empty() && mode != NET_SESSION_HOST_PLAY && mode != NET_SESSION_HOST_ONLY) {
        join_address a;
        if (join_address_parse(join_typed_address, &a, nullptr))
            recent_address_add(a);
    }
    return r;
}
