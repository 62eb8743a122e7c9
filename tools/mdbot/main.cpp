// mdbot: a headless player for load tests (see bot.h). Stops by itself after --frames, after
// --max-seconds, or on SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/kit/mpio.h"
#include "net/kit/mpioinet.h"
#include "net/kit/mpnetdb.h"
#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "platform/net_timeouts.h"
#include "tools/mdbot/bot.h"

namespace {

// The option list here is kept by hand beside the parser in main, and the defaults it quotes (600
// frames, 300 seconds, level 4) repeat the initialisers of bot_config, so a change in one place
// needs the same change in the others. The caller picks the stream: stdout when help was asked
// for, stderr after a bad option.
void usage(FILE* out)
{
    // The text is itself the format string and no arguments follow, so a percent sign added to it
    // would have to be doubled.
    std::fprintf(out,
                 "usage: mdbot (--server udp/HOST/PORT | --dplay-host NAME | --dplay-join NAME |\n"
                 "              --list udp/HOST/PORT --find NAME [--at ADDRESS]) --out FILE\n"
                 "             [options]\n"
                 "  --server ADDRESS    join a direct-UDP game through the network kit\n"
                 "  --dplay-host NAME   host a DirectPlay-like game named NAME and play in it\n"
                 "  --dplay-join NAME   join the DirectPlay-like game named NAME\n"
                 "  --list ADDRESS      a list service to find the game in (udp/HOST/PORT or an http(s):// URL;\n"
                 "                      repeatable: the lists are merged)\n"
                 "  --find NAME         join the listed game of this name, over the transport it speaks; more\n"
                 "                      than one game of that name: refused, the candidates named\n"
                 "  --punch             before joining the game found, ask the udp/ lists to introduce this\n"
                 "                      player to its host (hole punching), from the port the bot then\n"
                 "                      searches and plays on\n"
                 "  --at ADDRESS        of the games named NAME, the one at this address (udp/HOST/PORT)\n"
                 "  --data DIR          data folder of the pack (default: searched as murkdepth does)\n"
                 "  --config DIR        settings folder (default: MURKDEPTH_CONFIG)\n"
                 "  --name NAME         player name (default BOT)\n"
                 "  --seed N            input seed (default 1)\n"
                 "  --level N           the level the join names (default 4, a deathmatch arena)\n"
                 "  --frames N          leave after frame N (default 600; 0: only when told)\n"
                 "  --end-file FILE     leave after the frame number FILE holds, once it holds one\n"
                 "  --max-seconds N     leave after this long (default 300)\n"
                 "  --allow-remote      let --server name a host outside 127.0.0.0/8 (an address or\n"
                 "                      a host name)\n"
                 "  --sections          also write hashes of parts of the world each frame\n"
                 "  --dump              also write the world's hashed fields after every frame to OUT.dump\n"
                 "  --hunt              steer at the nearest turret and fire at it\n"
                 "  --forge-hash        (a hostile player, for tests) report every hash XOR 1\n"
                 "  --forge-frames N    (a hostile player, for tests) report every frame as frame + N\n"
                 "  --corrupt-at N      (a faulty player, for tests) flip one bit of the world after frame N\n"
                 "  --chat-at N         after frame N, send --chat-lines chat lines at once\n"
                 "  --chat-lines N      how many (default 0)\n"
                 "  --retries N         try a failed session start again, up to N times (default 0)\n"
                 "  --record FILE       also record the game into FILE (murkdepth play FILE plays it back)\n"
                 "  --timeout NAME=MS   set a network time-out (repeatable; names below)\n"
                 "  --help              show this help and exit\n"
                 "  --version           show the version and exit\n"
                 "exit codes: 0 done, 1 failed to start, 2 bad options, 3 refused by the server, 4 connection\n"
                 "lost (no answer from the server, dropped by it, a bad frame, too far behind), 5 --max-seconds\n"
                 "passed, 6 the server's world was refused (failed its check, or none), 7 its game fell out of\n"
                 "step (the host, still talking, could not give it the world again), 8 the host ended the\n"
                 "game, 9 the server speaks another protocol version, 10 the join through an introduction\n"
                 "failed and the introduction tells why (said on a line \"mdbot: cannot reach ADDRESS: WHY\");\n"
                 "a run its lost connection ended names the same reason on its record's \"lost\" line\n"
                 "time-outs: name, default ms (range) and what each bounds:\n");
    // Written with fputs because this text comes from elsewhere and must not be read as a format.
    std::fputs(net_timeouts_help("  ").c_str(), out);
}

// Parses a whole string as a decimal number from 0 to max inclusive. On false, *out is left as it
// was. With max 100, "100" and "007" pass, while "101", "12x", "" and a null pointer fail.
bool number(const char* text, unsigned long long max, unsigned long long* out)
{
    // strtoull by itself skips leading blanks and accepts a sign, turning "-1" into the largest
    // value, so the first character has to be a digit. This also rules out the empty string, which
    // leaves only the end of the text to check below.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    // strtoull reports overflow only through errno and never clears it, so an old error left there
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || v > max)
        return false;
    *out = v;
    return true;
}

// Asks the lists for the game named `name` and sets the route that joins it: the kit for a
// A kit address on this computer's loopback (127.0.0.0/8 or ::1).
bool loopback_server(const std::string& text)
{
    TLADDR t{};
    MPInetAddr a{};
    int data_type = 0;
    // Each step fills the input of the next, and the && chain stops at the first that fails. Text
    // that can't be parsed therefore counts as not loopback, and main turns it down unless
    // --allow-remote is given.
    return MPStrToTlAddr(text.c_str(), &t) == 0 && MPTlToInetSockAddr(&t, &a, &data_type) == 0 &&
           MPInetAddrIsLoopback(&a);
}

// server, the DirectPlay-like layer (its host probed at the listed address) for a game hosted
// from the menus. 0, or the exit status.
int find_listed(const std::vector<std::string>& lists, const std::string& name, const std::string& at,
                bot_config* config)
{
    // Every address is checked before any list is asked, so one mistyped list ends the run with
    // status 2 (bad options) instead of being left out of the search.
    for (const std::string& l : lists)
        if (!mdlist::service_text_valid(l)) {
            std::fprintf(stderr, "mdbot: bad list service address %s (udp/HOST/PORT or an http(s):// URL)\n",
                         l.c_str());
            return 2;
        }
    std::vector<std::string> missing;
    // A list that gave no full answer only earns a warning below; the search goes on with the
    // games that were gathered.
    const std::vector<mdlist::listed_game> games = mdlist::list_gather(lists, 3000, &missing);
    for (const std::string& m : missing)
        std::fprintf(stderr, "mdbot: no full answer from the list at %s\n", m.c_str());
    // Names are not unique: anybody can announce a game of the same name. More than one is not
    // guessed between (the impostor may be the one that answers first).
    std::vector<const mdlist::listed_game*> named;
    // The --at text is compared as a string, not as a parsed address, so it must be spelled just
    // as address_text writes it. The candidates printed below use that same form and can be copied
    // into --at. The pointers kept in named point into games, which therefore must not change
    // while they are in use.
    for (const mdlist::listed_game& g : games)
        if (name == g.info.name && (at.empty() || mdlist::address_text(g.address, g.port) == at))
            named.push_back(&g);
    if (named.size() > 1) {
        std::fprintf(stderr, "mdbot: %zu games are named \"%s\"; pick one with --at:\n", named.size(), name.c_str());
        for (const mdlist::listed_game* g : named)
            std::fprintf(stderr, "  %s\t%s\n", mdlist::address_text(g->address, g->port).c_str(),
                         g->info.transport == mdlist::TRANSPORT_KIT ? "kit" : "dplay");
        return BOT_FAILED;
    }
    if (named.empty()) {
        std::fprintf(stderr, "mdbot: no game named \"%s\"%s%s on the list%s\n", name.c_str(), at.empty() ? "" : " at ",
                     at.c_str(), lists.size() > 1 ? "s" : "");
        return BOT_FAILED;
    }
    // Exactly one candidate is left here, as none and several have both returned above.
    const mdlist::listed_game& g = *named[0];
    const std::string address = mdlist::address_text(g.address, g.port);
    // Whatever route, server or session the command line set before is replaced from here on; the
    // listed transport alone decides. Any transport other than the kit's is joined through the
    // DirectPlay-like layer.
    if (g.info.transport == mdlist::TRANSPORT_KIT) {
        config->route = bot_route::kit;
        config->server = address;
    } else {
        config->route = bot_route::dplay_join;
        config->session = name;
        config->punch_game = address;
        // Only the IP address goes into the environment, while punch_game keeps address and port
        // together. The final 1 replaces a value inherited from the shell. It has to be set before
        // main calls bot_run.
        setenv("MURK_DP_HOSTS", mdlist::ip_text(g.address).c_str(), 1);
    }
    std::printf("mdbot: found \"%s\" at %s\n", name.c_str(), address.c_str());
    // Into a pipe or a file stdout is buffered in blocks, so without the flush a script waiting
    // for this line might not see it until the run ends.
    std::fflush(stdout);
    return 0;
}

// Asks the lists (their udp/ addresses) to introduce the player to the kit game at server, from
// a port the kit then plays on; counts the host's HELLOs that reach it. 0, or the exit status.
// *why: what a failed join is then put down to, in a player's words ("" when nothing is known).
int introduce(const std::vector<std::string>& lists, const std::string& server, std::string* why)
{
    // Only lists whose text starts with "udp/" can take part; rfind with position 0 tests just the
    // start of the string. Lists given as http(s) URLs served the search but are passed over here.
    std::vector<std::string> udp;
    for (const std::string& l : lists)
        if (l.rfind("udp/", 0) == 0)
            udp.push_back(l);
    std::vector<mdlist::service_address> services;
    std::string bad;
    mdlist::ip_address game;
    uint16_t game_port = 0;
    // The order matters: address_parse runs last and fills game and game_port, which everything
    // below relies on.
    if (udp.empty() || !mdlist::services_parse(udp, &services, &bad) ||
        !mdlist::address_parse(server, &game, &game_port)) {
        std::fprintf(stderr, "mdbot: --punch needs a udp/ list and a kit game\n");
        return 2;
    }
    int family = 0;
    const int fd = mdlist::udp_socket(mdlist::ip_address(), &family);
    sockaddr_in6 a{};
    socklen_t n = mdlist::socket_address(mdlist::ip_address(), 0, family, &a);
    // A negative fd ends the condition before bind is tried. The bind asks for port 0, so the
    // system picks a free port, and getsockname then overwrites a and n with the address really
    // bound. That port is what the kit is later told to use.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::fprintf(stderr, "mdbot: no socket for the introduction: %s\n", std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    mdlist::ip_address own;
    uint16_t port = 0;
    mdlist::socket_address_read(&a, n, &own, &port);
    // The host's HELLOs (a few, at once): counted while asking and for half a second after.
    uint32_t hellos = 0, moved = 0;
    // Both counters are handed in by pointer, and the loop below goes on adding to the same two,
    // so the totals cover the asking and the wait after it.
    const uint8_t result = mdlist::list_introduce(fd, services, game, game_port, 3000, &hellos, &moved);
    // The deadline is fixed once, so a steady stream of datagrams does not push it back. Each poll
    // waits at most 50 ms, which is about as far as the loop can overrun when nothing arrives.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         std::chrono::steady_clock::now() < end;) {
        // poll's result is not needed: the reads below do not block, so after a time-out the first
        // one simply fails and the deadline is tested again.
        pollfd f{fd, POLLIN, 0};
        ::poll(&f, 1, 50);
        uint8_t b[64];
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        mdlist::ip_address source;
        uint16_t source_port = 0;
        ssize_t got;
        // One wake-up can stand for several datagrams, so the socket is drained until a read
        // fails.
        while ((got = ::recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl)) >= 0) {
            // A datagram counts only if it is exactly one header long, is of the HELLO type and
            // comes from the game's IP address. The port then picks the counter: for a game at
            // port 4000, a HELLO from 4000 raises hellos and one from 4001 raises moved.
            if (got == ssize_t(mdlist::HEADER_BYTES) && mdlist::message_type(b, size_t(got)) == mdlist::MSG_HELLO &&
                mdlist::socket_address_read(&from, fl, &source, &source_port) && source == game)
                ++(source_port == game_port ? hellos : moved);
            // recvfrom overwrites fl with the length of the sender's address, so the full size is
            // restored before the next read.
            fl = sizeof from;
        }
    }
    ::close(fd);
    std::printf("mdbot: introduction to %s from port %u: %s; %u datagrams from the host\n", server.c_str(),
                unsigned(port), introduction_answer(result), unsigned(hellos));
    if (moved > 0)
        std::printf("mdbot: %u datagrams from the host's address but another port than the game's\n", unsigned(moved));
    std::fflush(stdout);
    *why = introduction_why(result, hellos, moved);
    // The kit's UDP socket takes the same port (the one the host and its router now expect).
    MPPortRange only{port, 1};
    // The range holds just the one port that was introduced. By now fd is closed, which leaves
    // that port free for the kit to bind, and the option has to be in place before bot_run opens
    // the kit's socket.
    MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&only));
    return 0;
}

// Runs as a signal handler, where very little may be called, so it only sets the atomic flag and
// leaves the actual stopping to the run.
void on_stop(int) { bot_stop_request.store(true, std::memory_order_release); }

} // namespace

// The order is fixed: options are parsed, a listed game fills in the route and address, the
// introduction uses that address and picks the port, and only then does bot_run start. Status 2,
// for bad options, is returned from here and the helpers and is missing from the exit codes of
// bot_run.
int main(int argc, char** argv)
{
    bot_config config;
    std::vector<std::string> lists;
    std::string find, find_at;
    bool allow_remote = false, punch = false;
    std::string unreachable_why;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        // Starts out as "a value follows". Options without a value continue before it is looked
        // at; for the rest, the empty !ok branch below catches a missing value, so no later branch
        // sees a null one, and the shared error report follows.
        bool ok = value != nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("mdbot %s\n", MD_VERSION);
            return 0;
        } else if (a == "--sections") {
            config.sections = true;
            continue;
        } else if (a == "--allow-remote") {
            allow_remote = true;
            continue;
        } else if (a == "--dump") {
            config.dump = true;
            continue;
        } else if (a == "--punch") {
            punch = true;
            continue;
        } else if (a == "--hunt") {
            config.hunt = true;
            continue;
        } else if (a == "--forge-hash") {
            config.forge_hash = true;
            continue;
        } else if (!ok) {
        } else if (a == "--server") {
            config.route = bot_route::kit;
            config.server = value;
        } else if (a == "--dplay-host" || a == "--dplay-join") {
            // All route options write the same field, so the last one on the command line wins.
            config.route = a == "--dplay-host" ? bot_route::dplay_host : bot_route::dplay_join;
            config.session = value;
        } else if (a == "--list") {
            lists.push_back(value);
        } else if (a == "--find") {
            find = value;
        } else if (a == "--at") {
            find_at = value;
        } else if (a == "--chat-at") {
            // When number fails, n is still 0 and gets stored all the same; that does no harm,
            // since a false ok ends the program below before config is used. The other numeric
            // options work the same way.
            ok = number(value, 0xffffffffu, &n);
            config.chat_at = uint32_t(n);
        } else if (a == "--retries") {
            ok = number(value, 100, &n);
            config.retries = uint32_t(n);
        } else if (a == "--chat-lines") {
            ok = number(value, 200, &n);
            config.chat_lines = uint32_t(n);
        } else if (a == "--out") {
            config.out = value;
        } else if (a == "--record") {
            config.record = value;
        } else if (a == "--data") {
            config.data_dir = value;
        } else if (a == "--config") {
            config.config_dir = value;
        } else if (a == "--end-file") {
            config.end_file = value;
        } else if (a == "--name") {
            config.name = value;
        } else if (a == "--level") {
            // The limit is inclusive and levels count from 0, hence LEVEL_COUNT - 1.
            ok = number(value, LEVEL_COUNT - 1, &n);
            config.level = int(n);
        } else if (a == "--forge-frames") {
            ok = number(value, 0xffffffffu, &n);
            config.forge_frames = uint32_t(n);
        } else if (a == "--corrupt-at") {
            ok = number(value, 0xffffffffu, &n);
            config.corrupt_at = uint32_t(n);
        } else if (a == "--seed") {
            ok = number(value, ~0ull, &n);
            config.seed = n;
        } else if (a == "--frames") {
            ok = number(value, 0xffffffffu, &n);
            config.end_frame = uint32_t(n);
        } else if (a == "--max-seconds") {
            // Zero is turned down here, unlike for --frames, where 0 means no last frame. The
            // upper limit of 86400 seconds is one day.
            ok = number(value, 86400, &n) && n > 0;
            config.max_seconds = uint32_t(n);
        } else if (a == "--timeout" && value != nullptr) {
            std::string why;
            if (!net_timeout_option(value, &why)) {
                std::fprintf(stderr, "mdbot: --timeout %s: %s\n", value, why.c_str());
                return 2;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "mdbot: bad option %s%s%s\n", a.c_str(), value ? " " : "", value ? value : "");
            usage(stderr);
            return 2;
        }
        // Steps over the value just used; options without a value skip this through continue.
        ++i;
    }
    // Loopback servers only unless --allow-remote says otherwise: the bot is a test tool.
    if (!find.empty() || !lists.empty()) {
        // Either of --find and --list brings control here, and both are then required, so giving
        // just one of them is an error and not a quiet fall back to --server.
        if (find.empty() || lists.empty() || config.out.empty()) {
            std::fprintf(stderr, "mdbot: --find needs --list and --out\n");
            usage(stderr);
            return 2;
        }
        // A game found on a list is taken wherever the list proved it is (hosts check their public
        // server from outside); a --server given by hand stays loopback only.
        const int found = find_listed(lists, find, find_at, &config);
        if (found != 0)
            return found;
    } else if ((config.route == bot_route::kit && !allow_remote && !loopback_server(config.server)) ||
               config.out.empty()) {
        std::fprintf(stderr, "mdbot: --server must be a loopback address (udp/127.x.x.x/PORT, udp/[::1]/PORT; or "
                             "--allow-remote) and --out is needed\n");
        usage(stderr);
        return 2;
    }
    if (punch) {
        if (lists.empty() || config.route == bot_route::dplay_host) {
            std::fprintf(stderr, "mdbot: --punch needs --list and a listed game\n");
            return 2;
        }
        if (config.route == bot_route::kit) {
            // A kit game is introduced here, before the run, because the port can be handed on to
            // the kit. Any status but 0 ends the program without trying the join.
            if (const int r = introduce(lists, config.server, &unreachable_why); r != 0)
                return r;
        } else {
            // A game hosted from the menus: asked from the session layer's socket, in the run.
            for (const std::string& l : lists)
                if (l.rfind("udp/", 0) == 0)
                    config.punch_lists.push_back(l);
            if (config.punch_lists.empty()) {
                std::fprintf(stderr, "mdbot: --punch needs a udp/ list\n");
                return 2;
            }
        }
    }
    // The empty braces zero the structure, so sa_flags lacks SA_RESTART and a blocking system call
    // may return early with EINTR on a signal. Until this point SIGINT and SIGTERM keep their
    // default effect and end the program at once, also during the list search and the
    // introduction.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a socket or pipe whose other end has closed then fails with EPIPE instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    const int code = bot_run(config);
    // A join that failed after an introduction that told why: said in words, with a code of its own.
    if (unreachable_why.empty())
        unreachable_why = bot_introduction_why;
    // Only a start that failed or ran out of time is reworded. Codes such as BOT_REFUSED or
    // BOT_VERSION already name their own cause and pass through. For example, BOT_TIMED_OUT before
    // the join with a known reason becomes BOT_UNREACHABLE, but after a successful join it stays
    // BOT_TIMED_OUT.
    if (!bot_joined.load() && !unreachable_why.empty() && (code == BOT_FAILED || code == BOT_TIMED_OUT)) {
        // punch_game is filled only for a game on the DirectPlay-like layer; for a kit game it is
        // empty and the address is in server.
        std::printf("mdbot: cannot reach %s: %s\n",
                    config.punch_game.empty() ? config.server.c_str() : config.punch_game.c_str(),
                    unreachable_why.c_str());
        return BOT_UNREACHABLE;
    }
    return code;
}
