// The list over HTTP: a service's table published by its web server and fetched by players, over
// loopback (a TCP relay of the test's own adds the delay of a distant player).
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "net/list/list_service.h"
#include "tests/support/tcp_delay_relay.h"

using namespace mdlist;

namespace {

using clock_type = std::chrono::steady_clock;

uint64_t steady_now_ms()
{
    return uint64_t(
               std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count()) +
           1;
}

game_info named(const std::string& name, uint8_t players = 1)
{
    game_info g;
    g.players = players;
    g.max_players = 16;
    g.level = 4;
    std::strncpy(g.name, name.c_str(), NAME_BYTES_MAX);
    return g;
}

struct null_sink final : datagram_sink {
    void send(const mdlist::ip_address&, uint16_t, const uint8_t*, size_t) override {}
};

// A list service on 127.0.0.1 (UDP) with its web server (TCP), both on free ports; prefilled with
// `filler` games from 198.18.x.y before it serves.
struct WebService {
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    std::unique_ptr<list_service> service;
    list_http_server web;
    list_http_follower follower{&web};
    std::thread thread;
    explicit WebService(int filler = 0, service_config c = {})
    {
        const uint8_t key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
        c.max_entries = 50000;
        service = std::make_unique<list_service>(c, key);
        null_sink sink;
        const uint64_t now = steady_now_ms();
        uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
        for (int i = 0; i < filler; ++i) {
            // 16 games an address, 4 addresses a /24 (within the caps).
            const uint32_t address = 0xc6120000u + uint32_t(i / 64) * 256 + uint32_t(i / 16 % 4) + 1;
            const uint16_t from = uint16_t(20000 + i % 16);
            service->token(address, from, now, token);
            const size_t n = announce_encode(buf, token, 1, uint16_t(3000 + i % 16),
                                             named("filler game number " + std::to_string(i), uint8_t(i % 17)));
            service->handle(buf, n, address, from, now, sink);
        }
        EXPECT_TRUE(web.start(0x7f000001, 0));
        thread = std::thread([this] {
            list_service_serve(
                *service, 0x7f000001, 0, stop,
                [](uint16_t p, void* self) { static_cast<WebService*>(self)->port.store(p); }, this,
                [](list_service& s, uint64_t now, void* self) { static_cast<WebService*>(self)->follower.tick(s, now); });
        });
        poll_until_ms([this] { return port.load() != 0; }, 10000);
    }
    service_address address() const { return {0x7f000001, port.load()}; }
    std::string url() const { return list_url(0x7f000001, web.port()); }
    ~WebService()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        web.stop();
    }
};

// 20,000 listed games, one of them changing every 100 ms: a player 300 ms away gets the whole
// list, with the changing one, every time it asks (the time it took is recorded, not judged:
// speed belongs to the benchmark; here about 1.1-1.6 s under ASan, 1.7-2.0 s under TSan).
TEST(ListHttp, TwentyThousandChangingGamesArriveFromFarAway)
{
    WebService svc(20000);
    std::atomic<uint8_t> players{0};
    list_announcer changing;
    list_announcer::config c;
    c.services = {svc.address()};
    c.bind_address = 0x7f000901;
    c.game_port = 2000;
    c.change_check_ms = 100;
    c.info = [&] { return named("changing", uint8_t(players.fetch_add(1) % 17)); };
    ASSERT_TRUE(changing.start(c));
    ASSERT_TRUE(poll_until_ms([&] { return changing.accepted() == 1; }, 10000));
    auto has_changing = [](const std::vector<listed_game>& games) {
        bool found = false;
        for (const listed_game& g : games)
            found |= std::strcmp(g.info.name, "changing") == 0 && g.address == 0x7f000901 && g.port == 2000;
        return found;
    };
    // The web copy is made at most once a second from the table, and making one of 20,000 games
    // takes a while on a loaded machine: the rounds start once a copy holds the changing game.
    ASSERT_TRUE(poll_until_ms([&] { return has_changing(list_fetch({svc.url()}, 10000)); }, 30000, 200));
    tcp_delay_relay far(svc.web.port(), 150);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a newer copy each round
        const auto t0 = clock_type::now();
        std::vector<std::string> missing;
        const std::vector<listed_game> games = list_fetch({far.url()}, 10000, &missing);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        EXPECT_TRUE(missing.empty()) << "round " << round;
        EXPECT_EQ(games.size(), 20001u) << "round " << round;
        RecordProperty("fetch_ms_round_" + std::to_string(round), int(took));
        EXPECT_GE(took, 300) << "the relay did not delay (round " << round << ")";
        EXPECT_TRUE(has_changing(games)) << "round " << round;
    }
}

// What a curl fetch of url brings: status, headers and body (undecoded when raw).
struct fetched {
    long status = 0;
    std::string headers, body;
};
fetched get(const std::string& url, const std::vector<std::string>& extra, bool decode)
{
    fetched f;
    CURL* e = curl_easy_init();
    curl_slist* h = nullptr;
    for (const std::string& x : extra)
        h = curl_slist_append(h, x.c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    if (decode)
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    auto append = +[](char* d, size_t s, size_t n, void* to) {
        static_cast<std::string*>(to)->append(d, s * n);
        return s * n;
    };
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &f.headers);
    curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &f.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    return f;
}

std::string header(const std::string& headers, const std::string& name)
{
    const size_t at = headers.find("\n" + name + ":");
    if (at == std::string::npos)
        return {};
    size_t from = at + name.size() + 2;
    while (from < headers.size() && headers[from] == ' ')
        ++from;
    return headers.substr(from, headers.find('\r', from) - from);
}

// Names with the characters JSON and HTML give a meaning to arrive as they were announced, and
// the page shows them as text, each kit server with its join link.
TEST(ListHttp, NamesArriveAsAnnouncedAndThePageShowsThemAsText)
{
    WebService svc;
    const std::vector<std::string> names = {"<script>alert(1)</script>", "quote\" back\\slash", "a&b 'c' <i>",
                                            "plain"};
    std::vector<std::unique_ptr<list_announcer>> servers;
    for (size_t i = 0; i < names.size(); ++i) {
        list_announcer::config c;
        c.services = {svc.address()};
        c.bind_address = 0x7f000a01u + uint32_t(i);
        c.game_port = uint16_t(2100 + i);
        const std::string name = names[i];
        c.info = [name] { return named(name); };
        servers.push_back(std::make_unique<list_announcer>());
        ASSERT_TRUE(servers.back()->start(c));
    }
    std::vector<listed_game> games;
    ASSERT_TRUE(poll_until_ms([&] { return (games = list_fetch({svc.url()}, 5000)).size() == names.size(); }, 10000));
    for (const listed_game& g : games) {
        const size_t i = g.address.v4() - 0x7f000a01u;
        ASSERT_LT(i, names.size());
        EXPECT_EQ(std::string(g.info.name), names[i]);
        EXPECT_EQ(g.port, 2100 + i);
    }
    const fetched page = get("http://127.0.0.1:" + std::to_string(svc.web.port()) + "/", {}, true);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<i>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("a&amp;b &#39;c&#39; &lt;i&gt;"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"murkdepth://join/127.0.10.4:2103?level=4\">plain</a>"), std::string::npos) << page.body;
}

// An unchanged list costs a 304; a player that takes gzip gets the same list compressed.
TEST(ListHttp, EtagAndGzip)
{
    WebService svc(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // (the first copy is published)
    const fetched plain = get(svc.url(), {}, false);
    ASSERT_EQ(plain.status, 200);
    const std::string tag = header(plain.headers, "ETag");
    ASSERT_FALSE(tag.empty()) << plain.headers;
    const fetched again = get(svc.url(), {"If-None-Match: " + tag}, false);
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    const fetched zipped = get(svc.url(), {"Accept-Encoding: gzip"}, false);
    EXPECT_EQ(header(zipped.headers, "Content-Encoding"), "gzip");
    EXPECT_LT(zipped.body.size() * 3, plain.body.size()) << "not compressed";
    const fetched decoded = get(svc.url(), {}, true);
    EXPECT_EQ(decoded.body, plain.body);
    std::vector<listed_game> parsed;
    ASSERT_TRUE(games_json_parse(plain.body, &parsed));
    EXPECT_EQ(parsed.size(), 500u);
    // Nothing but GET and HEAD.
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, svc.url().c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "x=1");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    EXPECT_EQ(status, 405);
}

// A game announced in the service's first second is in the very next copy players fetch: the
// copy of the empty table the service starts with does not hold it back (the copy is rebuilt at
// most once a second, timed by the service's clock, here the test's).
TEST(ListHttp, GameAnnouncedAtTheStartIsFetchedAtOnce)
{
    const uint8_t key[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
    list_service service(service_config{}, key);
    list_http_server web;
    ASSERT_TRUE(web.start(0x7f000001, 0));
    list_http_follower follower{&web};
    const std::string url = list_url(0x7f000001, web.port());
    uint64_t now = 5000;
    follower.tick(service, now);  // the serve loop's first pass: nothing listed yet
    EXPECT_TRUE(list_fetch({url}, 5000).empty());

    now += 100;
    null_sink sink;
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    service.token(0xc6120001u, 20000, now, token);
    service.handle(buf, announce_encode(buf, token, 1, 3000, named("early")), 0xc6120001u, 20000, now, sink);
    ASSERT_EQ(service.size(), 1u);
    follower.tick(service, now);
    const std::vector<listed_game> got = list_fetch({url}, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].info.name, "early");
}

// A web server on an any-address (0.0.0.0 or ::) serves the list over both families, as the
// list's UDP socket does: fetched over 127.0.0.1 and over ::1.
TEST(ListHttp, AnyAddressServesBothFamilies)
{
    static const uint8_t v6_any[16] = {};
    const ip_address anys[] = {ip_address(), ip_address::from_bytes(v6_any)};
    listed_game g;
    g.address = 0xc6120001u;
    g.port = 2000;
    g.ping_port = 4000;
    g.info = named("both families");
    for (const ip_address& any : anys) {
        SCOPED_TRACE(ip_text(any));
        list_http_server web;
        std::string why;
        ASSERT_TRUE(web.start(any, 0, &why)) << why;
        web.publish({g});
        for (const char* host : {"127.0.0.1", "[::1]"}) {
            SCOPED_TRACE(host);
            std::vector<std::string> missing;
            const std::vector<listed_game> got = list_fetch(
                {"http://" + std::string(host) + ":" + std::to_string(web.port()) + "/games.json"}, 5000, &missing);
            EXPECT_TRUE(missing.empty());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_STREQ(got[0].info.name, "both families");
        }
    }
}

// ---- slow clients, keep-alive, tags and headers ----

// A non-blocking TCP socket from `from` (host order, port any) connecting to 127.0.0.1:port; -1
// when the socket cannot be made or bound.
int connect_from(uint32_t from, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(0x7f000001);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How many of fds match the events (0: none waited for, only hang-ups and errors) right now.
size_t count_ready(const std::vector<int>& fds, short events)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back({fd, events, 0});
    if (::poll(p.data(), p.size(), 0) < 0)
        return 0;
    size_t n = 0;
    for (const pollfd& x : p)
        n += (x.revents & (events | POLLHUP | POLLERR)) != 0;
    return n;
}

// Ended by the server: readable with nothing to read (an answer would be data; none is asked for).
size_t count_ended(const std::vector<int>& fds)
{
    return count_ready(fds, POLLIN | POLLRDHUP);
}

struct fd_set_closer {
    std::vector<int> fds;
    ~fd_set_closer()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

// A list server on the any-address (IPv4 clients arrive IPv4-mapped) with two games.
struct GuardedWeb {
    list_http_server web;
    explicit GuardedWeb(const http_limits& limits)
    {
        std::string why;
        EXPECT_TRUE(web.start(ip_address(), 0, limits, &why)) << why;
        listed_game g;
        g.address = 0xc6120001u;
        g.port = 2000;
        g.ping_port = 4000;
        g.info = named("guarded one");
        listed_game h = g;
        h.port = 2001;
        h.info = named("guarded two");
        web.publish({g, h});
    }
    std::string url() const { return list_url(0x7f000001, web.port()); }
};

// 70 addresses of one /24 (127.0.0.2-71) each hold 64 half-open connections (4,480: more than
// the server's connection limit), half with a partial request, half silent. The server keeps 32
// of that network and ends the rest; a player of another network (127.1.0.1) gets the whole list,
// one more of the crowded network (127.0.0.72) does not.
TEST(ListHttpGuard, HalfOpenConnectionsOfOneNetworkDoNotStarveOthers)
{
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 6000) {
        if (files.rlim_max < 6000)
            GTEST_SKIP() << "needs 6,000 open files; the hard limit is " << files.rlim_max;
        files.rlim_cur = 6000;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    http_limits limits;
    limits.request_ms = 120000;  // (neither the deadline nor MHD's idle timeout is tested here)
    limits.idle_ms = 120000;
    limits.stall_s = 120;
    GuardedWeb svc(limits);
    fd_set_closer held;
    for (uint32_t a = 2; a <= 71; ++a)
        for (int i = 0; i < 64; ++i) {
            const int fd = connect_from(0x7f000000u + a, svc.web.port());
            ASSERT_GE(fd, 0) << "address " << a << ": " << std::strerror(errno);
            held.fds.push_back(fd);
        }
    // Every connection made (the kernel's backlog may make some retry), then half of them send
    // the start of a request they never finish.
    ASSERT_TRUE(poll_until([&] { return count_ready(held.fds, POLLOUT) == held.fds.size(); }, 60));
    static const char partial[] = "GET /games.json HTTP/1.1\r\nHost: list\r\n";
    for (size_t i = 0; i < held.fds.size(); i += 2)
        (void)::send(held.fds[i], partial, sizeof partial - 1, MSG_NOSIGNAL);
    const size_t keep = 32;
    ASSERT_TRUE(poll_until([&] { return count_ended(held.fds) >= held.fds.size() - keep; }, 60))
        << count_ended(held.fds) << " of " << held.fds.size() << " ended";
    EXPECT_GT(svc.web.refused(), 0u);

    std::vector<std::string> missing;
    const std::vector<listed_game> got = list_fetch({svc.url()}, 10000, &missing, ip_address(0x7f010001u));
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(got.size(), 2u);
    missing.clear();
    EXPECT_TRUE(list_fetch({svc.url()}, 3000, &missing, ip_address(0x7f000048u)).empty());
    EXPECT_EQ(missing.size(), 1u) << "a 33rd connection of the crowded /24 was served";
}

// One address alone holds at most its own limit (16), below its network's.
TEST(ListHttpGuard, OneAddressHoldsSixteen)
{
    http_limits limits;
    limits.request_ms = 120000;
    limits.idle_ms = 120000;
    limits.stall_s = 120;
    GuardedWeb svc(limits);
    fd_set_closer held;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_from(0x7f000202u, svc.web.port());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        held.fds.push_back(fd);
    }
    ASSERT_TRUE(poll_until([&] { return count_ended(held.fds) >= 40 - 16; }, 30));
    // Another address of the same /24 still gets the list.
    std::vector<std::string> missing;
    EXPECT_EQ(list_fetch({svc.url()}, 10000, &missing, ip_address(0x7f000203u)).size(), 2u);
    EXPECT_TRUE(missing.empty());
}

// A request trickled a byte at a time (faster than the idle timeout, never whole) is ended by the
// request deadline; so is a connection that sends nothing.
TEST(ListHttpGuard, ATrickledRequestIsEndedByTheDeadline)
{
    http_limits limits;
    limits.request_ms = 1500;
    limits.stall_s = 120;  // (not MHD's idle timeout: the deadline ends them)
    GuardedWeb svc(limits);
    fd_set_closer c;
    c.fds = {connect_from(0x7f000301u, svc.web.port()), connect_from(0x7f000302u, svc.web.port())};
    ASSERT_GE(c.fds[0], 0);
    ASSERT_GE(c.fds[1], 0);
    static const char request[] = "GET /games.json HTTP/1.1\r\nHost: list\r\nX-Trickle: ";
    size_t sent = 0;
    bool ended = false;
    const auto until = clock_type::now() + std::chrono::seconds(30);
    while (!ended && clock_type::now() < until) {
        pollfd p{c.fds[0], POLLIN | POLLRDHUP, 0};
        // The drip's pace: a byte each 200 ms unless the server ends the connection meanwhile.
        if (::poll(&p, 1, 200) > 0) {
            ended = true;
            break;
        }
        const char b = sent < sizeof request - 1 ? request[sent] : 'x';
        if (::send(c.fds[0], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            ended = true;
        ++sent;
    }
    EXPECT_TRUE(ended) << "still open after " << sent << " bytes";
    EXPECT_TRUE(poll_until([&] { return count_ended({c.fds[1]}) == 1; }, 30)) << "the silent one";
    EXPECT_TRUE(poll_until([&] { return svc.web.timed_out() == 2; }, 30)) << svc.web.timed_out();
}

// Reads one answer (headers and a Content-Length body) from a blocking socket; "" when it ends
// first.
std::string read_answer(int fd)
{
    std::string in;
    char b[4096];
    for (;;) {
        const size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t at = in.find("Content-Length: ");
            const size_t length = at < end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
            if (in.size() >= end + 4 + length)
                return in.substr(0, end + 4 + length);
        }
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return {};
        in.append(b, size_t(n));
    }
}

// Two requests on one connection, each answered whole and the connection kept; left idle, the
// server ends it.
TEST(ListHttpGuard, KeepAliveThenIdleEnd)
{
    http_limits limits;
    limits.idle_ms = 1500;
    limits.stall_s = 120;  // (not MHD's idle timeout: the idle bound ends it)
    GuardedWeb svc(limits);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd_set_closer c;
    c.fds = {fd};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    a.sin_port = htons(svc.web.port());
    timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (const char* path : {"/games.json", "/"}) {
        SCOPED_TRACE(path);
        const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: list\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        const std::string answer = read_answer(fd);
        ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
        EXPECT_NE(answer.find("guarded two"), std::string::npos);
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    }
    EXPECT_TRUE(poll_until([&] { return count_ended({fd}) == 1; }, 30)) << "an idle connection was kept";
    char b;
    EXPECT_LE(::recv(fd, &b, 1, MSG_DONTWAIT), 0);
}

// Each encoding has its own tag: a tag of one form never gets a 304 for the other; a list of
// tags and a weak tag match.
TEST(ListHttpGuard, EachEncodingHasItsOwnTag)
{
    GuardedWeb svc(http_limits{});
    for (const std::string path : {"/games.json", "/"}) {
        SCOPED_TRACE(path);
        const std::string url = "http://127.0.0.1:" + std::to_string(svc.web.port()) + path;
        const fetched plain = get(url, {}, false);
        const fetched zipped = get(url, {"Accept-Encoding: gzip"}, false);
        ASSERT_EQ(plain.status, 200);
        ASSERT_EQ(header(zipped.headers, "Content-Encoding"), "gzip");
        const std::string plain_tag = header(plain.headers, "ETag"), zipped_tag = header(zipped.headers, "ETag");
        ASSERT_FALSE(plain_tag.empty());
        ASSERT_FALSE(zipped_tag.empty());
        EXPECT_NE(plain_tag, zipped_tag);
        EXPECT_EQ(header(plain.headers, "Vary"), "Accept-Encoding");
        EXPECT_EQ(header(zipped.headers, "Vary"), "Accept-Encoding");
        const struct {
            std::vector<std::string> sent;
            long status;
        } cases[] = {
            {{"If-None-Match: " + plain_tag}, 304},
            {{"If-None-Match: " + zipped_tag, "Accept-Encoding: gzip"}, 304},
            {{"If-None-Match: " + plain_tag, "Accept-Encoding: gzip"}, 200},
            {{"If-None-Match: " + zipped_tag}, 200},
            {{"If-None-Match: \"other\", W/" + plain_tag}, 304},
            {{"If-None-Match: *"}, 304},
            {{"If-None-Match: \"other\""}, 200},
        };
        for (const auto& c : cases) {
            const fetched f = get(url, c.sent, false);
            EXPECT_EQ(f.status, c.status) << c.sent[0] << (c.sent.size() > 1 ? " + gzip" : "");
            if (f.status == 304) {
                EXPECT_EQ(header(f.headers, "ETag"), c.sent.size() > 1 ? zipped_tag : plain_tag);
            }
        }
    }
}

// The page and the document say they are not to be framed nor sniffed, in headers (a meta tag
// cannot forbid framing).
TEST(ListHttpGuard, PageAndDocumentForbidFramingAndSniffing)
{
    GuardedWeb svc(http_limits{});
    const std::string base = "http://127.0.0.1:" + std::to_string(svc.web.port());
    const fetched page = get(base + "/", {}, true);
    ASSERT_EQ(page.status, 200);
    const std::string policy = header(page.headers, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'unsafe-inline'"), std::string::npos) << policy;
    EXPECT_EQ(header(page.headers, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(page.headers, "X-Content-Type-Options"), "nosniff");
    const fetched json = get(base + "/games.json", {}, true);
    ASSERT_EQ(json.status, 200);
    EXPECT_EQ(header(json.headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_NE(header(json.headers, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// A document that is not a list, or entries outside the list's checks, give nothing.
TEST(ListHttp, MalformedDocumentsAndEntriesAreRefused)
{
    std::vector<listed_game> out;
    for (const char* bad : {"", "[]", "{\"games\":{}}", "{\"games\":[", "not json", "{\"version\":2}"})
        EXPECT_FALSE(games_json_parse(bad, &out)) << bad;
    const std::string good = R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"ok"})";
    const std::vector<std::string> entries = {
        good,
        R"({"address":"198.18.0.1","port":0,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"port 0"})",
        R"({"address":"224.0.0.1","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"multicast"})",
        R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":9,"max_players":8,"version":16,"name":"too many"})",
        R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"bell\u0007"})",
        R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"other","level":4,"players":1,"max_players":16,"version":16,"name":"transport"})",
        R"({"address":"198.18.0.1","port":70000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"port"})",
        R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"kit","level":64,"players":1,"max_players":16,"version":16,"name":"level"})",
        R"({"address":"host","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"address"})",
        R"({"address":"198.18.0.1","port":-1,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":"negative"})",
        R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":0,"name":"version 0"})",
        R"({"address":"198.18.0.1","port":2000,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"name":"no version"})",
        R"("just text")",
    };
    std::string doc = "{\"games\":[";
    for (size_t i = 0; i < entries.size(); ++i)
        doc += (i ? "," : "") + entries[i];
    doc += "]}";
    ASSERT_TRUE(games_json_parse(doc, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0].info.name, "ok");
    EXPECT_EQ(out[0].address, 0xc6120001u);
}

} // namespace
