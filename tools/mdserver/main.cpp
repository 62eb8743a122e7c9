// mdserver: the game server that lobby and direct-UDP clients join, over a listening UDP session
// of the network kit. Runs until SIGINT, SIGTERM or SIGHUP (each a clean stop).
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/kit/mpioinet.h"
#include "net/list/list_client.h"
#include "net/portmap/portmap.h"
#include "net/transport/server.h"
#include "net/transport/wire.h"
#include "platform/net_timeouts.h"
#include "net/transport/desync_report.h"
#include "tools/mdserver/host_world.h"
#include "tools/mdserver/kit_server.h"

namespace {

// Ticks of the game's time limit per minute (the same factor as the game's "timelimit").
constexpr uint32_t TICKS_PER_MINUTE = 2400;

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: mdserver [options]\n"
                 "  --address udp/HOST/PORT  listening address (default udp/127.0.0.1/2000)\n"
                 "  --port PORT              listen on udp/127.0.0.1/PORT\n"
                 "  --allow-remote           allow an address outside 127.0.0.0/8\n"
                 "  --level ID               play level id 0-%d, whatever the players name (without\n"
                 "                           it the first player's level is played, 0 if it names none)\n"
                 "  --time-limit MINUTES     time limit sent to players (default 0: none)\n"
                 "  --kill-limit KILLS       kill limit sent to players (default 0: none)\n"
                 "  --list ADDRESS           announce the game to the list service at udp/HOST/PORT while\n"
                 "                           the server runs (repeatable: one per service)\n"
                 "  --name NAME              the game's name on the lists (default mdserver; 1-31\n"
                 "                           printable characters)\n"
                 "  --port-mapping MODE      ask the home router to map the game port while the server\n"
                 "                           runs: on (UPnP, else NAT-PMP; the default), upnp, nat-pmp or\n"
                 "                           off; never for a loopback address\n"
                 "  --port-lease SECONDS     the mapping's lease asked for, renewed at half of what the\n"
                 "                           router grants (default 3600, 2-86400)\n"
                 "  --punch                  take introductions of players through the lists (hole\n"
                 "                           punching): the game port sends each player introduced %u\n"
                 "                           small datagrams, at most %u players a minute (default: off)\n"
                 "  --data DIR               the data pack's folder for the host's own world (else\n"
                 "                           MURKDEPTH_DATA and the usual folders)\n"
                 "  --no-world               run no world of its own: the players' hashes are judged by\n"
                 "                           their majority and players send each other the world\n"
                 "  --timeout NAME=MS        set a network time-out (repeatable); the server's are\n"
                 "                           NetServer*, NetSnapshotGapMs, NetMailboxWaitMs and NetKit*\n"
                 "  --help                   show this help and exit\n"
                 "  --version                show the version and exit\n"
                 "time-outs: name, default ms (range) and what each bounds:\n",
                 LEVEL_COUNT - 1, unsigned(mdlist::punch_limiter::HELLOS), unsigned(mdlist::punch_limiter::PER_MINUTE));
    std::fputs(net_timeouts_help("  ").c_str(), out);
}

bool run_world = true;

// A desync report (tick thread): written where README says, its path in the log.
void write_desync_report(const desync_report& report)
{
    desync_report r = report;
    r.program = "mdserver";
    std::string path, why;
    if (desync_report_write(r, &path, &why))
        std::printf("mdserver: desync report for frame %u written to %s\n", r.frame, path.c_str());
    else
        std::printf("mdserver: desync report for frame %u not written: %s\n", r.frame, why.c_str());
    std::fflush(stdout);
}

// The game's fields on the lists: players in the game now, the level played.
std::string list_name = "mdserver";
mdlist::game_info listed_info()
{
    mdlist::game_info g;
    g.transport = mdlist::TRANSPORT_KIT;
    const int32_t level = server_level_id.load(std::memory_order_acquire);
    g.level = uint8_t(level >= 0 && level < mdlist::LEVEL_LIMIT ? level : 0);
    uint8_t players = 0;
    for (const server_player_slot& s : server_player_slots)
        players += s.in_game.load(std::memory_order_acquire) != 0;
    g.players = players;
    g.max_players = NET_SLOTS;
    std::memcpy(g.name, list_name.data(), list_name.size());
    return g;
}

// The list services' check of the game port: a PROBE on the game's socket is answered with its
// ECHO (within the echo budget); every datagram of the list protocol is kept from the kit.
bool list_probe_hook(const uint8_t* data, size_t length, const sockaddr* from, socklen_t from_length, int sock)
{
    uint8_t echo[mdlist::PROBE_BYTES];
    size_t n = 0;
    if (!mdlist::game_socket_datagram(data, length, echo, &n))
        return false;
    if (n > 0)
        ::sendto(sock, echo, n, MSG_DONTWAIT | MSG_NOSIGNAL, from, from_length);
    return true;
}

// The kit's socket of the game port (the listening one): the socket among the process's whose
// bound port is port; -1 when none. The kit gives no handle to it; introductions need to send from it.
int game_socket(uint16_t port, int not_this)
{
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0;
        socklen_t tl = sizeof type;
        sockaddr_in6 a{};
        socklen_t al = sizeof a;
        if (fd == not_this || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0)
            continue;
        mdlist::ip_address host;
        uint16_t bound = 0;
        if (mdlist::socket_address_read(&a, al, &host, &bound) && bound == port)
            return fd;
    }
    return -1;
}

// Introductions taken: each answered with a few HELLOs from the game port to the player's outside
// address (so that the home router lets the player's datagrams in), within the limiter's bound.
mdlist::punch_limiter punches;
uint16_t game_port_inside = 0;
void punch(const mdlist::service_address& by, const mdlist::ip_address& player, uint16_t player_port, int announcer_fd)
{
    const std::string who = mdlist::address_text(player, player_port), where = mdlist::address_text(by.address, by.port);
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    if (!punches.take(now)) {
        std::printf("mdserver: introduction of %s by %s not answered: %u a minute at most (%llu refused)\n",
                    who.c_str(), where.c_str(), unsigned(mdlist::punch_limiter::PER_MINUTE),
                    static_cast<unsigned long long>(punches.refused()));
        std::fflush(stdout);
        return;
    }
    const int fd = game_socket(game_port_inside, announcer_fd);
    int family = AF_INET;
    socklen_t fl = sizeof family;
    sockaddr_in6 to{};
    socklen_t tl = 0;
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &fl) == 0)
        tl = mdlist::socket_address(player, player_port, family, &to);
    uint8_t hello[mdlist::HEADER_BYTES];
    mdlist::header_put(hello, mdlist::MSG_HELLO);
    unsigned sent = 0;
    for (uint32_t i = 0; tl != 0 && i < mdlist::punch_limiter::HELLOS; ++i)
        sent += ::sendto(fd, hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         tl) == ssize_t(sizeof hello);
    std::printf("mdserver: introduced to %s by %s: %u datagrams sent from the game port (introduction %llu)\n",
                who.c_str(), where.c_str(), sent, static_cast<unsigned long long>(punches.taken()));
    std::fflush(stdout);
}

// A whole decimal number in [0, max].
bool number(const char* text, unsigned long max, unsigned long* out)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != 0 || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    kit_server_config config;
    std::vector<std::string> lists;
    bool map_upnp = true, map_natpmp = true;
    uint32_t map_lease = 3600;
    bool take_punches = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("mdserver %s\n", MD_VERSION);
            return 0;
        } else if (a == "--allow-remote") {
            config.allow_remote = true;
            continue;
        } else if (a == "--no-world") {
            run_world = false;
            continue;
        } else if (a == "--data" && value != nullptr) {
            setenv("MURKDEPTH_DATA", value, 1);
            ++i;
            continue;
        } else if (a == "--punch") {
            take_punches = true;
            continue;
        } else if (a == "--list" && value != nullptr) {
            lists.push_back(value);
        } else if (a == "--name" && value != nullptr) {
            list_name = value;
            ok = mdlist::name_valid(value, std::strlen(value));
        } else if (a == "--port-mapping" && value != nullptr) {
            const std::string m = value;
            ok = m == "on" || m == "off" || m == "upnp" || m == "nat-pmp";
            map_upnp = m == "on" || m == "upnp";
            map_natpmp = m == "on" || m == "nat-pmp";
        } else if (a == "--port-lease") {
            ok = number(value, 86400, &n) && n >= 2;
            map_lease = uint32_t(n);
        } else if (a == "--address" && value != nullptr) {
            config.address = value;
        } else if (a == "--port") {
            ok = number(value, 65535, &n) && n != 0;
            config.address = "udp/127.0.0.1/" + std::to_string(n);
        } else if (a == "--level") {
            ok = number(value, LEVEL_COUNT - 1, &n);
            config.level_id = int32_t(n);
            config.level_fixed = true;  // the players' own level choice does not replace it
        } else if (a == "--time-limit") {
            ok = number(value, 0xffffffffu / TICKS_PER_MINUTE, &n);
            config.time_limit_ticks = uint32_t(n) * TICKS_PER_MINUTE;
        } else if (a == "--kill-limit") {
            ok = number(value, 0x7fffffff, &n);
            config.kill_limit = int32_t(n);
        } else if (a == "--timeout" && value != nullptr) {
            std::string why;
            if (!net_timeout_option(value, &why)) {
                std::fprintf(stderr, "mdserver: --timeout %s: %s\n", value, why.c_str());
                return 2;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "mdserver: bad option %s%s%s\n", a.c_str(), value ? " " : "", value ? value : "");
            usage(stderr);
            return 2;
        }
        ++i;
    }

    std::vector<mdlist::service_address> services;
    std::string bad;
    if (!mdlist::services_parse(lists, &services, &bad)) {
        std::fprintf(stderr, "mdserver: bad list service address %s (udp/HOST/PORT)\n", bad.c_str());
        return 2;
    }

    // The kit's threads inherit a mask without the stop signals; this thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // A closed terminal or a reload request: no configuration is read again, so the same stop.
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    MPUDPSetForeignHook(list_probe_hook);
    switch (kit_server_start(config)) {
    case KIT_SERVER_OK:
        break;
    case KIT_SERVER_BAD_ADDRESS:
        std::fprintf(stderr, "mdserver: bad address %s (udp/HOST/PORT)\n", config.address.c_str());
        return 2;
    case KIT_SERVER_BAD_PORT:
        std::fprintf(stderr, "mdserver: bad port in %s (1-65535, or * for any)\n", config.address.c_str());
        return 2;
    case KIT_SERVER_NOT_LOOPBACK:
        std::fprintf(stderr, "mdserver: %s is not a loopback address (--allow-remote to listen there)\n",
                     config.address.c_str());
        return 2;
    default: {
        const std::string why = kit_server_error();
        std::fprintf(stderr, "mdserver: cannot listen on %s%s%s\n", config.address.c_str(), why.empty() ? "" : ": ",
                     why.c_str());
        return 1;
    }
    }
    std::printf("mdserver: listening on %s\n", kit_server_address().c_str());
    // The host's own world: the reference of the world's check and the source of every world sent.
    server_desync_report = write_desync_report;
    if (run_world) {
        std::string why;
        if (host_world_start(&why))
            std::printf("mdserver: running the world itself: players are judged against it and take it from the host\n");
        else
            std::printf("mdserver: no world of its own (%s): players are judged by their majority\n", why.c_str());
    }
    std::fflush(stdout);

    // The game port mapped by the home router while the server runs (the log says what it answered).
    portmap::port_mapper mapper;
    int sig = 0;  // a stop signal taken before the main wait
    {
        const std::string listening = kit_server_address();
        const size_t a = listening.find('/'), b = listening.rfind('/');
        in_addr host{};
        const bool v4 = a != std::string::npos && b > a &&
                        inet_pton(AF_INET, listening.substr(a + 1, b - a - 1).c_str(), &host) == 1;
        const uint32_t bound = v4 ? ntohl(host.s_addr) : 0;
        if ((map_upnp || map_natpmp) && v4 && portmap::address_mappable(bound)) {
            portmap::config m;
            m.port = uint16_t(std::strtoul(listening.c_str() + b + 1, nullptr, 10));
            m.local_ip = bound;
            m.lease_s = map_lease;
            m.upnp = map_upnp;
            m.natpmp = map_natpmp;
            m.description = "mdserver " + list_name;
            // SIGUSR1 tells this thread the router answered, so that one wait takes it or a stop
            // signal (a router that stalls never holds a SIGTERM back); blocked here, pending after.
            const pthread_t main_thread = pthread_self();
            sigset_t first = stop;
            sigaddset(&first, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &first, nullptr);
            m.on_status = [main_thread](const portmap::status& st) {
                std::printf("mdserver: %s\n", st.logged.c_str());
                std::fflush(stdout);
                pthread_kill(main_thread, SIGUSR1);
            };
            mapper.start(m);
            // The lists check the game port when they first list it: announced once the router
            // answered (a UPnP search and a NAT-PMP wait at most).
            if (!services.empty()) {
                const uint32_t ms = 2 * m.discover_ms + 2000;
                const timespec bound{time_t(ms / 1000), long(ms % 1000) * 1000000L};
                int got = -1;
                while ((got = sigtimedwait(&first, nullptr, &bound)) < 0 && errno == EINTR) {
                }
                if (got > 0 && got != SIGUSR1)
                    sig = got;
            }
        }
    }

    // Announced from the listening address, so that the lists show the address players reach.
    mdlist::list_announcer announcer;
    if (!services.empty() && sig == 0) {
        mdlist::list_announcer::config c;
        c.services = services;
        // "udp/a.b.c.d/port" or "udp/[v6]/port": an any-host address (0.0.0.0) announces from any
        // address (of both families).
        const std::string listening = kit_server_address();
        const size_t a = listening.find('/'), b = listening.rfind('/');
        mdlist::ip_address host;
        if (a != std::string::npos && b > a && mdlist::ip_parse(listening.substr(a + 1, b - a - 1), &host))
            c.bind_address = host;
        c.game_port = uint16_t(std::strtoul(listening.c_str() + b + 1, nullptr, 10));
        // A router that mapped the game port to another port outside: players come there.
        if (const portmap::status st = mapper.current(); st.mapped && st.external_port != 0)
            c.game_port = st.external_port;
        c.info = listed_info;
        game_port_inside = uint16_t(std::strtoul(listening.c_str() + b + 1, nullptr, 10));
        c.punch = take_punches;
        if (take_punches)
            c.on_punch = [&announcer](const mdlist::service_address& by, const mdlist::ip_address& player,
                                      uint16_t player_port) { punch(by, player, player_port, announcer.socket()); };
        c.on_status = [](const mdlist::service_address& at, mdlist::list_announcer::status st, uint8_t reason) {
            const std::string where = mdlist::address_text(at.address, at.port);
            if (st == mdlist::list_announcer::STATUS_LISTED)
                std::printf("mdserver: listed by %s\n", where.c_str());
            else if (st == mdlist::list_announcer::STATUS_FULL)
                std::printf("mdserver: not listed by %s: %s\n", where.c_str(),
                            reason == mdlist::FULL_ADDRESS   ? "this address lists all the games it may"
                            : reason == mdlist::FULL_NETWORK ? "this network lists all the games it may"
                                                             : "the list is full");
            else  // STATUS_WAITING comes only after STATUS_LISTED: the service went silent
                std::printf("mdserver: no longer listed by %s: no answer for longer than the entry lives there "
                            "(announcing again)\n",
                            where.c_str());
            std::fflush(stdout);
        };
        c.on_reach = [](const mdlist::service_address& at, uint8_t reach) {
            const std::string where = mdlist::address_text(at.address, at.port);
            if (reach == mdlist::REACH_ANSWERED)
                std::printf("mdserver: reachable from the internet (the game port answered the check of %s)\n",
                            where.c_str());
            else if (reach == mdlist::REACH_INTRODUCED)
                std::printf("mdserver: reachable through introduction only: the game port answered the check of "
                            "%s after it sent to it (players who ask for an introduction get in)\n",
                            where.c_str());
            else
                std::printf("mdserver: not reachable: the game port did not answer the check of %s (forward "
                            "the UDP port, or turn on UPnP or NAT-PMP in the router)\n",
                            where.c_str());
            std::fflush(stdout);
        };
        std::string why;
        if (!announcer.start(c, &why)) {
            std::fprintf(stderr, "mdserver: cannot announce the game: %s\n", why.c_str());
            kit_server_stop();
            return 1;
        }
        std::printf("mdserver: announcing \"%s\" to %zu list service%s\n", list_name.c_str(), services.size(),
                    services.size() == 1 ? "" : "s");
        std::fflush(stdout);
    }

    while (sig == 0 && sigwait(&stop, &sig) != 0) {
    }
    mapper.begin_stop();  // the router's mapping removed beside the stops below (at most ~2 s)
    announcer.stop();     // goodbye to the lists first: players stop finding a server that is going
    kit_server_stop();
    const uint32_t world_frames = host_world_frames();
    const uint64_t world_cpu = host_world_cpu_us();
    host_world_stop();
    mapper.stop();
    if (run_world && world_frames > 0)
        std::printf("mdserver: the host's world stepped %u frames in %.3f s of CPU\n", world_frames, double(world_cpu) / 1e6);
    std::printf("mdserver: stopped on signal %d (%u joined, %u left, %u refused, %u dropped, %u requests ignored)\n",
                sig, kit_server_stats.joined.load(), kit_server_stats.left.load(), kit_server_stats.refused.load(),
                kit_server_stats.dropped.load(), kit_server_stats.ignored.load());
    return 0;
}
