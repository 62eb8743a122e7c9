// The list over HTTP: a service's table published by its web server and fetched by players, over
// loopback (a TCP relay of the test's own adds the delay of a distant player).
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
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
