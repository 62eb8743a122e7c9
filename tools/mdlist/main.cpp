// mdlist: serves a list of games (--address) or asks list services for theirs (--query).
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "net/list/list_service.h"

namespace {

// Shared by the signal handler, the HTTP start in ready and the serving loop, which gets it by
// reference. The handler does nothing but this store, so it interrupts no lock or buffered output
// halfway.
std::atomic<bool> stop_requested{false};
void on_stop(int) { stop_requested.store(true); }

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: mdlist --address udp/HOST/PORT [--http tcp/HOST/PORT|off] [--ttl SECONDS] [--max-games N]\n"
                 "              [--public]\n"
                 "       mdlist --query udp/HOST/PORT|URL [--query ...] [--timeout MS] [--ping]\n"
                 "  --address ADDRESS  serve the list on this address until SIGINT, SIGTERM or SIGHUP (PORT * for any;\n"
                 "                     HOST *, 0.0.0.0, :: or [::] for every address of both families)\n"
                 "  --http ADDRESS     serve the list to players over HTTP here (default: the same host and\n"
                 "                     port on TCP; off: none): /games.json and a web page of the games\n"
                 "  --ttl SECONDS      a game that stops announcing leaves the list after this (default 30,\n"
                 "                     2-3600); servers announce every third of it\n"
                 "  --max-games N      list at most N games in all (default 20000, 1-1000000); servers\n"
                 "                     beyond it are told the list is full\n"
                 "  --public           refuse games and players from loopback, private and link-local\n"
                 "                     addresses (a service on the internet)\n"
                 "  --query ADDRESS    ask this list service (repeatable: the answers are merged) and print\n"
                 "                     one line per game: address, name, level, players/max, transport;\n"
                 "                     an http:// or https:// URL is fetched over HTTP\n"
                 "  --timeout MS       how long a query waits for every service (default 2000)\n"
                 "  --ping             also measure each game's ping (a last column, ms, - for none)\n"
                 "  --reach            also say what the service's check of each game port found (a last\n"
                 "                     column: reachable, not-reachable, introduction-only (a host that\n"
                 "                     takes introductions, reached through them only), or - when not\n"
                 "                     known; only lists fetched over HTTP carry it)\n"
                 "  --help             show this help and exit\n"
                 "  --version          show the version and exit\n");
}

// Reads a whole decimal number within lo to hi, both ends included. On failure *out keeps its
// earlier value. With the --ttl range 2 to 3600, "30" passes, "1" is too small, and "30s" fails
// because parsing stops at the s.
bool number(const char* text, unsigned long lo, unsigned long hi, unsigned long* out)
{
    // strtoul itself would skip leading blanks and take a sign, turning "-1" into a huge value, so
    // the first character must be a digit. This also refuses an empty text.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    // strtoul reports overflow through errno only and leaves it alone on success, so an old error
    // has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// udp/HOST/PORT (or tcp/...) of a service to run: HOST also *, 0.0.0.0, :: or [::], every address
// of both families (0.0.0.0 to the sockets, as the UDP side takes it); PORT * (any) where
// any_port is given. address_parse refuses an any-address: a player cannot ask one.
bool serve_address(const std::string& text, mdlist::ip_address* address, uint16_t* port, bool* any_port = nullptr)
{
    const size_t first = text.find('/'), last = text.rfind('/');
    // The first slash must follow exactly three characters, and host and port must both be
    // non-empty. The three letters themselves are not compared here: callers check the scheme.
    if (first != 3 || last <= first + 1 || last + 1 >= text.size())
        return false;
    std::string host = text.substr(first + 1, last - first - 1), number = text.substr(last + 1);
    if (any_port)
        *any_port = number == "*";
    if (number == "*") {
        if (!any_port)
            return false;
        // address_parse needs a numeric port, so 1 takes the place of the star while the host is
        // checked. The port becomes 0 further down.
        number = "1";
    }
    mdlist::ip_address literal;
    const bool any = host == "*" || (mdlist::ip_parse(host, &literal) && literal.any() && literal.scope == 0);
    if (!mdlist::address_parse("udp/" + (any ? std::string("127.0.0.1") : host) + "/" + number, address, port))
        return false;
    if (any)
        *address = mdlist::ip_address();
    if (any_port && *any_port)
        *port = 0;
    return true;
}

// What the serving callbacks share, passed to them as the context pointer. main fills address and
// http before serving starts, and reads web and failed after it ends.
struct serving {
    mdlist::ip_address address;
    std::string http;  // "" none, else tcp/HOST/PORT ("*" as PORT: the UDP port)
    mdlist::list_http_server web;
    // Keeps a pointer to web, so web must stay declared before it: members are built in order and
    // destroyed in reverse.
    mdlist::list_http_follower follower{&web};
    // Set when the HTTP server could not start. It tells main that the stop was a failure, not a
    // signal.
    bool failed = false;
};

// Called by the serving loop with the UDP port. The HTTP server is started here and not earlier
// because its port may be a star that stands for this very number.
void ready(uint16_t port, void* context)
{
    auto* s = static_cast<serving*>(context);
    std::printf("mdlist: serving on %s\n", mdlist::address_text(s->address, port).c_str());
    if (!s->http.empty()) {
        mdlist::ip_address a;
        uint16_t p = 0;
        std::string text = "udp" + s->http.substr(3);
        if (text.size() > 2 && text.compare(text.size() - 2, 2, "/*") == 0)
            text = text.substr(0, text.size() - 1) + std::to_string(port);
        std::string why;
        // The web server's threads are made with the stop signals blocked: a stop always reaches
        // the serving thread, whose wait it ends (a flood could otherwise hold it reading while
        // another thread took the signal).
        sigset_t stops, old;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGHUP);
        // New threads inherit the mask of the thread that creates them, so the block must be in
        // place before start and lifted right after it, whether or not start succeeded.
        pthread_sigmask(SIG_BLOCK, &stops, &old);
        const bool started = serve_address(text, &a, &p) && s->web.start(a, p, &why);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!started) {
            std::fprintf(stderr, "mdlist: cannot serve HTTP on %s%s%s\n", s->http.c_str(), why.empty() ? "" : ": ",
                         why.c_str());
            // Without its web server the program does not go on with UDP alone: the stop flag ends
            // the serving loop and failed turns the exit code into 1.
            s->failed = true;
            stop_requested.store(true);
        } else {
            std::printf("mdlist: players fetch %s\n", mdlist::list_url(a, s->web.port()).c_str());
        }
    }
    // Output to a pipe or a file is held in a buffer, so a program waiting for these lines to
    // learn the port would not see them without the flush.
    std::fflush(stdout);
}

// The HTTP copy of the list follows the table, rebuilt at most once a second.
void tick(mdlist::list_service& service, uint64_t now_ms, void* context)
{
    auto* s = static_cast<serving*>(context);
    if (!s->http.empty() && !s->failed)
        s->follower.tick(service, now_ms);
}

} // namespace

int main(int argc, char** argv)
{
    // "default" means that no --http was given. It cannot be typed as a value, since the check of
    // --http accepts only "off" or a tcp/ address.
    std::string serve, http = "default";
    std::vector<std::string> queries;
    mdlist::service_config config;
    unsigned long timeout_ms = 2000;
    bool ping = false, reach = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // For an option with a value, ok starts as whether one follows. Flags are handled before
        // it is looked at and use continue, so they do not skip the next argument.
        bool ok = value != nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("mdlist %s\n", MD_VERSION);
            return 0;
        } else if (a == "--public") {
            config.public_only = true;
            continue;
        } else if (a == "--reach") {
            reach = true;
            continue;
        } else if (a == "--ping") {
            ping = true;
            continue;
        } else if (!ok) {
        } else if (a == "--address") {
            serve = value;
        } else if (a == "--http") {
            http = value;
            mdlist::ip_address ha;
            uint16_t hp = 0;
            // serve_address gets no any_port here, so a star as the HTTP port is refused. Such a
            // port comes only from the default, which copies --address.
            ok = http == "off" || (http.size() > 4 && strncasecmp(http.c_str(), "tcp/", 4) == 0 &&
                                   serve_address("udp" + http.substr(3), &ha, &hp));
        } else if (a == "--query") {
            queries.push_back(value);
        } else if (a == "--ttl") {
            // On a bad number n is still 0 and goes into the config, but the error exit below
            // leaves before the config is used.
            ok = number(value, 2, 3600, &n);
            config.entry_ttl_s = uint32_t(n);
        } else if (a == "--max-games") {
            ok = number(value, 1, 1000000, &n);
            config.max_entries = size_t(n);
        } else if (a == "--timeout") {
            ok = number(value, 1, 600000, &timeout_ms);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "mdlist: bad option %s%s%s\n", a.c_str(), value ? " " : "", value ? value : "");
            usage(stderr);
            return 2;
        }
        ++i;
    }
    // Equal means both were given or neither was. The program runs in exactly one of the two
    // modes.
    if (serve.empty() == queries.empty()) {
        std::fprintf(stderr, "mdlist: give either --address or --query\n");
        usage(stderr);
        return 2;
    }

    if (!queries.empty()) {
        // Every address is checked before the first service is asked, so one mistyped query ends
        // the run with code 2 and no waiting.
        for (const std::string& q : queries)
            if (!mdlist::service_text_valid(q)) {
                std::fprintf(stderr, "mdlist: bad address %s (udp/HOST/PORT or an http(s):// URL)\n", q.c_str());
                return 2;
            }
        std::vector<std::string> missing;
        std::vector<mdlist::listed_game> games = mdlist::list_gather(queries, uint32_t(timeout_ms), &missing);
        for (const std::string& m : missing)
            std::fprintf(stderr, "mdlist: no full answer from %s\n", m.c_str());
        // Exit code 1 is for a run in which every service is missing, and then no games are
        // printed. With two queries and one missing, the merged list is still printed and the code
        // is 0.
        if (missing.size() == queries.size())
            return 1;
        if (ping)
            mdlist::list_ping(games, 1000);
        for (const mdlist::listed_game& g : games) {
            // Columns are separated by tabs. The optional ones follow in a fixed order, ping then
            // reach, whatever the order on the command line.
            std::printf("%s\t%s\t%u\t%u/%u\t%s", mdlist::address_text(g.address, g.port).c_str(), g.info.name,
                        g.info.level, g.info.players, g.info.max_players,
                        g.info.transport == mdlist::TRANSPORT_KIT ? "kit" : "dplay");
            if (ping) {
                if (g.ping_ms >= 0)
                    std::printf("\t%d", g.ping_ms);
                else
                    std::printf("\t-");
            }
            if (reach)
                std::printf("\t%s", g.reach == mdlist::REACH_ANSWERED ? "reachable"
                                    : g.reach == mdlist::REACH_SILENT  ? "not-reachable"
                                    : g.reach == mdlist::REACH_INTRODUCED ? "introduction-only"
                                                                       : "-");
            std::printf("\n");
        }
        return 0;
    }

    mdlist::ip_address address;
    uint16_t port = 0;
    // "*" as the port: any free one (the line on stdout names it).
    bool any_port = false;
    // The scheme is compared here because serve_address only looks at where the slashes are. The
    // default HTTP address below relies on it when it swaps the first three characters.
    if (strncasecmp(serve.c_str(), "udp/", 4) != 0 || !serve_address(serve, &address, &port, &any_port)) {
        std::fprintf(stderr, "mdlist: bad address %s (udp/HOST/PORT)\n", serve.c_str());
        return 2;
    }
    uint8_t key[16];
    // The key is drawn anew at each start and is not stored. An error or a short read ends the
    // program, since the rest of the array would be uninitialized.
    if (::getrandom(key, sizeof key, 0) != ssize_t(sizeof key)) {
        std::fprintf(stderr, "mdlist: no random key: %s\n", std::strerror(errno));
        return 1;
    }
    // The zeroed flags leave out SA_RESTART, so a signal makes a blocking wait return early and
    // the stop flag is seen promptly.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr); // a closed terminal or a reload request: the same clean stop
    // Writing to a connection that its reader has closed would otherwise kill the process.
    // Ignored, it becomes an ordinary write error.
    signal(SIGPIPE, SIG_IGN);
    mdlist::list_service service(config, key);
    serving ctx;
    ctx.address = address;
    if (http == "default")
        ctx.http = "tcp" + serve.substr(3);
    else if (http != "off")
        ctx.http = http;
    // Blocks until a stop is requested or serving fails. service and ctx are locals of main that
    // the callbacks use, so both must outlive this call.
    const int e = mdlist::list_service_serve(service, address, port, stop_requested, ready, &ctx, tick);
    // Stopped on every path, before the fetch count is read for the closing line.
    ctx.web.stop();
    // Tested before e, because ready has already printed the reason for this failure.
    if (ctx.failed)
        return 1;
    if (e != 0) {
        std::fprintf(stderr, "mdlist: cannot serve on %s: %s\n", serve.c_str(), std::strerror(e));
        return 1;
    }
    const mdlist::service_stats& s = service.stats();
    // Queries answered: the UDP ones (the service's count) and the fetches its web server
    // answered (most players fetch the list over HTTP).
    const unsigned long long fetched = ctx.web.served();
    // The first query figure is the sum: 10 asked over UDP and 90 fetches print as 100 queries (90
    // over HTTP).
    std::printf("mdlist: stopped (%zu listed; %llu accepted, %llu goodbyes, %llu expired, %llu queries (%llu over "
                "HTTP), %llu challenges, %llu bad tokens, %llu rate-limited, %llu malformed; %llu challenges "
                "not sent while the socket was behind, %llu datagrams its full queue dropped)\n",
                service.size(), (unsigned long long)s.accepted, (unsigned long long)s.goodbyes,
                (unsigned long long)s.expired, (unsigned long long)s.queries + fetched, fetched,
                (unsigned long long)s.challenges,
                (unsigned long long)s.bad_token, (unsigned long long)s.rate_limited,
                (unsigned long long)s.malformed, (unsigned long long)s.shed, (unsigned long long)s.socket_drops);
    return 0;
}
