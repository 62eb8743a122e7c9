// libmlobby.so: a lobby over the list services of its settings file. MPFindServer asks them for
// the listed game servers and names the nearest one with room (or the one named GameName); with no
// list service, or none that lists a server, it names the settings file's server address.
#include "platform/lobby/mlobby.h"

#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "platform/files.h"
#include "platform/net_timeouts.h"
#include "platform/settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <algorithm>
#include <strings.h>

namespace {

constexpr uint16_t GAME_HANDLE = 1;
constexpr uint32_t GAME_MP_ADDR = 1;
constexpr uint32_t MPADDR_NONE = 0x7fffffff;

std::mutex lock;
bool initialised = false;
bool in_game = false;
char server_address[MLOBBY_DEF_SERVER_SIZE];
char player_name[MLOBBY_DEF_PLAYER_NAME_SIZE];
std::string list_services;  // "udp/HOST/PORT ..." (spaces or commas between)
std::string game_name;      // the listed game to join; "" the nearest with room

// Reads one text value; a missing or bad one takes its default and is written back.
void read_text(plat_settings_key& key, const char* name, char* out, size_t size, const char* fallback)
{
    size_t got = 0;
    if (plat_settings_query(key, name, PLAT_REG_SZ, out, size, &got) && got >= 1 && out[got - 1] == 0)
        return;
    std::strncpy(out, fallback, size - 1);
    out[size - 1] = 0;
    plat_settings_set_sz(key, name, out);
}

void load_settings()
{
    std::strcpy(server_address, MLOBBY_DEFAULT_SERVER);
    std::strcpy(player_name, MLOBBY_DEFAULT_PLAYER);
    list_services.clear();
    game_name.clear();
    plat_settings_key key;
    const std::string path = plat_config_dir() + "/" + MLOBBY_SETTINGS_FILE;
    // The lobby runs on its defaults when its file cannot be read or written; it says so.
    if (!plat_settings_open(key, path, true)) {
        std::fprintf(stderr, "mlobby: the lobby settings file %s cannot be opened (%s); using the defaults\n",
                     path.c_str(), std::strerror(errno != 0 ? errno : EIO));
        return;
    }
    if (key.read_error != 0)
        std::fprintf(stderr, "mlobby: the lobby settings file %s cannot be read (%s); using the defaults\n",
                     path.c_str(), std::strerror(key.read_error));
    read_text(key, "ServerAddress", server_address, sizeof server_address, MLOBBY_DEFAULT_SERVER);
    read_text(key, "PlayerName", player_name, sizeof player_name, MLOBBY_DEFAULT_PLAYER);
    char text[MLOBBY_LIST_TEXT_SIZE];
    read_text(key, "ListServices", text, sizeof text, "");
    list_services = text;
    read_text(key, "GameName", text, sizeof text, "");
    game_name = text;
    if (!plat_settings_close(key))
        std::fprintf(stderr, "mlobby: the lobby settings file %s cannot be written (%s)\n", path.c_str(),
                     std::strerror(key.write_error));
}

bool valid_game(uint16_t handle) { return initialised && handle == GAME_HANDLE; }

// "proto/a.b.c.d/port" into the first 8-byte element of a transport address.
bool parse_address(const char* text, uint8_t out[16])
{
    std::string s(text);
    size_t a = s.find('/');
    size_t b = a == std::string::npos ? a : s.find('/', a + 1);
    if (b == std::string::npos)
        return false;
    std::string proto = s.substr(0, a), host = s.substr(a + 1, b - a - 1), port = s.substr(b + 1);
    uint16_t protocol;
    if (strcasecmp(proto.c_str(), "udp") == 0)
        protocol = 3;
    else if (strcasecmp(proto.c_str(), "tcp") == 0)
        protocol = 2;
    else
        return false;
    if (strcasecmp(host.c_str(), "localhost") == 0)
        host = "127.0.0.1";
    in_addr ip{};
    if (::inet_pton(AF_INET, host.c_str(), &ip) != 1)
        return false;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535)
        return false;
    std::memset(out, 0, 16);
    out[0] = uint8_t(protocol);
    out[1] = uint8_t(protocol >> 8);
    out[2] = uint8_t(p >> 8);
    out[3] = uint8_t(p);
    std::memcpy(out + 4, &ip.s_addr, 4);
    return true;
}

// The server the list services name: a network-kit game, named game_name when that is set, with
// room; the one with the shortest ping the lobby measured. False when none is listed.
bool find_listed(uint8_t out[16])
{
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < list_services.size()) {
        const size_t end = list_services.find_first_of(" ,", at);
        const std::string t = list_services.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!t.empty())
            texts.push_back(t);
        at = end == std::string::npos ? list_services.size() : end + 1;
    }
    std::vector<std::string> services;
    for (const std::string& t : texts) {
        if (mdlist::service_text_valid(t))
            services.push_back(t);
        else
            std::fprintf(stderr, "mlobby: bad list service address %s (udp/HOST/PORT or an http(s):// URL) in ListServices\n",
                         t.c_str());
    }
    if (services.empty())
        return false;
    std::vector<mdlist::listed_game> games = mdlist::list_gather(services, net_timeouts.list_query_ms);
    std::erase_if(games, [](const mdlist::listed_game& g) {
        // The lobby's interface hands over a 16-byte address record (an IPv4 element): IPv6
        // servers are joined by address or from the game's own list, not through the lobby.
        return g.info.transport != mdlist::TRANSPORT_KIT || !g.address.is_v4() || g.info.players >= g.info.max_players ||
               (!game_name.empty() && game_name != g.info.name);
    });
    if (games.empty())
        return false;
    mdlist::list_ping(games, net_timeouts.list_ping_ms);
    const auto best = std::min_element(games.begin(), games.end(), [](const auto& a, const auto& b) {
        return uint32_t(a.ping_ms) < uint32_t(b.ping_ms);  // no answer (-1) last
    });
    std::memset(out, 0, 16);
    out[0] = 3;  // udp
    out[2] = uint8_t(best->port >> 8);
    out[3] = uint8_t(best->port);
    const uint32_t ip = htonl(best->address.v4());
    std::memcpy(out + 4, &ip, 4);
    return true;
}

} // namespace

int MLobbyInit(void)
{
    std::lock_guard<std::mutex> g(lock);
    load_settings();
    initialised = true;
    in_game = false;
    return MP_LOBBY_OK;
}

int MLobbyDestroy(void)
{
    std::lock_guard<std::mutex> g(lock);
    initialised = false;
    in_game = false;
    return MP_LOBBY_OK;
}

int MPLoadGameDef(void* game_def, int size)
{
    std::lock_guard<std::mutex> g(lock);
    if (!game_def || size < MLOBBY_GAME_DEF_SIZE)
        return MP_LOBBY_BAD_ARGUMENT;
    if (!initialised)
        return MP_LOBBY_NO_GAME;
    uint8_t* d = static_cast<uint8_t*>(game_def);
    std::memset(d, 0, size_t(MLOBBY_GAME_DEF_SIZE));
    d[MLOBBY_DEF_GAME_HANDLE] = uint8_t(GAME_HANDLE);
    d[MLOBBY_DEF_GAME_HANDLE + 1] = uint8_t(GAME_HANDLE >> 8);
    std::strcpy(reinterpret_cast<char*>(d + MLOBBY_DEF_GAME_NAME), "murkdepth");
    std::memcpy(d + MLOBBY_DEF_PLAYER_NAME, player_name, sizeof player_name);
    std::memcpy(d + MLOBBY_DEF_SERVER, server_address, sizeof server_address);
    return MP_LOBBY_OK;
}

uint16_t MPJoinGame(uint16_t game_handle, const char*)
{
    std::lock_guard<std::mutex> g(lock);
    if (!valid_game(game_handle))
        return MP_LOBBY_NO_GAME;
    in_game = true;
    return MP_LOBBY_OK;
}

int MPLeaveGame(uint16_t game_handle)
{
    std::lock_guard<std::mutex> g(lock);
    if (!valid_game(game_handle) || !in_game)
        return MP_LOBBY_NO_GAME;
    in_game = false;
    return MP_LOBBY_OK;
}

uint32_t MPGetMPAddr(uint16_t game_handle)
{
    std::lock_guard<std::mutex> g(lock);
    return valid_game(game_handle) ? GAME_MP_ADDR : MPADDR_NONE;
}

uint16_t MPFindServer(uint16_t game_handle, const char* server_name, void* tladdr16)
{
    std::lock_guard<std::mutex> g(lock);
    if (!server_name || !tladdr16)
        return MP_LOBBY_BAD_ARGUMENT;
    if (!valid_game(game_handle))
        return MP_LOBBY_NO_GAME;
    if (find_listed(static_cast<uint8_t*>(tladdr16)))
        return MP_LOBBY_OK;
    return parse_address(server_address, static_cast<uint8_t*>(tladdr16)) ? MP_LOBBY_OK : MP_LOBBY_NO_SERVER;
}

#define MD_LOBBY_DEFINE_UNUSED(name) \
    int name(void) { return MP_LOBBY_UNSUPPORTED; }
MD_LOBBY_UNUSED_EXPORTS(MD_LOBBY_DEFINE_UNUSED)
