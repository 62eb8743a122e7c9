// A player's fetch of lists from hostile web servers on loopback: bodies built to cost memory and
// time, answers that drip or never come, and the addresses a list may name.
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "net/list/list_service.h"

// The heap the program's C++ allocations hold now and at most since the last reset, counted by
// usable size (what each block really takes).
namespace heap_count {
std::atomic<int64_t> now{0}, peak{0};
void add(void* p)
{
    const int64_t n = int64_t(malloc_usable_size(p)), v = now.fetch_add(n) + n;
    for (int64_t was = peak.load(); v > was && !peak.compare_exchange_weak(was, v);) {
    }
}
void reset_peak() { peak.store(now.load()); }
} // namespace heap_count

void* operator new(std::size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    heap_count::add(p);
    return p;
}
void operator delete(void* p) noexcept
{
    if (p) {
        heap_count::now.fetch_sub(int64_t(malloc_usable_size(p)));
        std::free(p);
    }
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using namespace mdlist;

namespace {

using clock_type = std::chrono::steady_clock;

// What a busy machine may add to a bound before a fetch counts as overrunning it (the faults
// these tests catch overran by seconds: a parse that ran on for 3.7 s, a cancel that waited 3.6 s).
constexpr int64_t SLACK_MS = 3000;
constexpr int64_t CANCEL_SLACK_MS = 1500;

int64_t ms_since(clock_type::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// A web server on 127.0.0.1 of the test's own that answers every request with fixed bytes: all at
// once, one byte every drip_ms, or nothing at all (the connection held open).
struct HostileServer {
    enum mode { WHOLE, DRIP, SILENT };
    std::string answer;
    mode how = WHOLE;
    uint32_t drip_ms = 100;
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0}, sent{0};  // connections taken; answers sent whole
    std::thread thread;

    HostileServer(std::string a, mode m, uint16_t want_port = 0) : answer(std::move(a)), how(m)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(0x7f000001);
        s.sin_port = htons(want_port);
        socklen_t n = sizeof s;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(s.sin_port);
        thread = std::thread([this] { run(); });
    }
    ~HostileServer()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/games.json"; }

    // Waits up to ms for the socket to be writable or the stop; false at the stop.
    bool wait_out(int c, int ms)
    {
        pollfd p{c, POLLOUT, 0};
        return ::poll(&p, 1, ms) >= 0 && !stop.load();
    }
    void run()
    {
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            accepted.fetch_add(1);
            // The request, up to its blank line (or what came within a while).
            std::string request;
            char buf[4096];
            for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos && !stop.load(); ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 20) > 0) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    request.append(buf, size_t(n));
                }
            }
            if (how == SILENT) {
                while (!stop.load()) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0)
                        break;  // the player gave up
                }
            } else {
                bool whole = true;
                for (size_t at = 0; at < answer.size() && whole;) {
                    const size_t step = how == DRIP ? 1 : answer.size() - at;
                    if (how == DRIP && at > 0) {
                        pollfd q{c, POLLIN, 0};  // nothing to read: the wait between two bytes
                        if (::poll(&q, 1, int(drip_ms)) > 0 && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) <= 0)
                            whole = false;
                    }
                    if (!whole || !wait_out(c, 1000))
                        break;
                    const ssize_t n = ::send(c, answer.data() + at, step, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        whole = false;
                    else if (n > 0)
                        at += size_t(n);
                }
                // Whole once the player's side read it to the end and closed its side.
                ::shutdown(c, SHUT_WR);
                while (whole && !stop.load()) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0)
                        break;
                }
                if (whole && !stop.load())
                    sent.fetch_add(1);
            }
            ::close(c);
        }
    }
};

std::string http_answer(const std::string& body, const std::string& headers = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

std::string gzip_of(const std::string& data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string entry(const std::string& address, const std::string& name, int port = 2000)
{
    return R"({"address":")" + address + R"(","port":)" + std::to_string(port) +
           R"(,"ping_port":4000,"transport":"kit","level":4,"players":1,"max_players":16,"version":16,"name":")" +
           name + R"("})";
}

// Nested arrays, and games whose entries nest objects, of a few MB: malformed, and read in a heap
// far smaller than the document (a tree of it takes tens of times its size).
TEST(ListFetch, DeepNestingIsRefusedInLittleMemory)
{
    const size_t depth = 2u << 20;
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects = R"({"games":[)";
    for (size_t i = 0; i < depth / 8; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(depth / 8, '}') + "]}";
    for (const std::string* doc : {&arrays, &objects}) {
        std::vector<listed_game> out;
        heap_count::reset_peak();
        const int64_t before = heap_count::now.load();
        EXPECT_FALSE(games_json_parse(*doc, &out));
        const int64_t grew = heap_count::peak.load() - before;
        EXPECT_LT(grew, int64_t(doc->size() / 8)) << "the parse of " << doc->size() << " bytes took " << grew;
    }
    // And over the wire: the fetch says the list is missing, within its bound.
    HostileServer web(http_answer(arrays), HostileServer::WHOLE);
    ASSERT_GE(web.fd, 0);
    std::vector<std::string> missing;
    const auto t0 = clock_type::now();
    EXPECT_TRUE(list_fetch({web.url()}, 5000, &missing).empty());
    EXPECT_LT(ms_since(t0), 5000 + SLACK_MS);
    EXPECT_EQ(missing, std::vector<std::string>{web.url()});
}

// A whole list of many games is read in a heap of about the body and its entries.
TEST(ListFetch, LargeListIsReadWithinTheBodyAndItsEntries)
{
    std::string doc = R"({"version":2,"games":[)";
    const int games = 20000;
    for (int i = 0; i < games; ++i)
        doc += (i ? "," : "") + entry("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                      "game " + std::to_string(i));
    doc += "]}";
    std::vector<listed_game> out;
    heap_count::reset_peak();
    const int64_t before = heap_count::now.load();
    ASSERT_TRUE(games_json_parse(doc, &out));
    const int64_t grew = heap_count::peak.load() - before;
    ASSERT_EQ(out.size(), size_t(games));
    // The entries' vector doubles as it grows: up to three times the entries at the last growth.
    EXPECT_LT(grew, int64_t(3 * games * sizeof(listed_game) + (64 << 10))) << "bytes " << doc.size();
}

// The documents the list's rules refuse or take, read by the stream as a tree's reading did.
TEST(ListFetch, DocumentRulesOfTheStream)
{
    const std::string ok = entry("198.18.0.1", "ok");
    const struct {
        std::string doc;
        int games;  // -1: malformed
    } cases[] = {
        {"{\"games\":[" + ok + "]}", 1},
        {"{\"games\":[" + ok + "]} x", -1},             // trailing bytes
        {"{\"games\":5,\"games\":[" + ok + "]}", 1},    // the last "games" counts
        {"{\"games\":[" + ok + "],\"games\":5}", -1},
        {"{\"games\":[" + ok + "],\"games\":[]}", 0},
        {"{\"games\":[[" + ok + "],5,null]}", 0},       // entries that are not objects
        {"{\"x\":{\"games\":[" + ok + "]}}", -1},        // "games" below the top
        {"[{\"games\":[" + ok + "]}]", -1},
        {"{\"games\":[{\"port\":1,\"port\":2000," + ok.substr(1) + "]}", 1},  // the last key counts
        {"{\"games\":[" + ok.substr(0, ok.size() - 1) + ",\"port\":{\"a\":1}}]}", 0},
        {"{\"games\":[" + ok.substr(0, ok.size() - 1) + ",\"port\":2000.0}]}", 0},
        {"{\"games\":[" + ok.substr(0, ok.size() - 1) + ",\"reachable\":true}]}", 1},
        {"{\"games\":[[[[[[" + ok + "]]]]]]}", 0},       // eight levels
        {"{\"games\":[[[[[[[" + ok + "]]]]]]]}", -1},    // nine
        {"{\"games\":[" + ok + "],\"note\":\"" + std::string(1000, 'n') + "\"}", 1},
        {"{\"games\":[" + ok + "],\"note\":\"" + std::string(1100, 'n') + "\"}", -1},
        {"{\"games\":[" + ok + "],\"n\":" + std::string(64, '1') + "}", 1},
        {"{\"games\":[" + ok + "],\"n\":" + std::string(65, '1') + "}", -1},
        {"{\"games\":[" + entry("198.18.0.1", "\\u006f\\u006b") + "]}", 1},
        {"{\"games\":[" + ok + "]" + std::string(60000, ' ') + "}", 1},
        {"{\"games\":[" + ok + "]" + std::string(70000, ' ') + "}", -1},  // no list is padded so
    };
    for (const auto& c : cases) {
        std::vector<listed_game> out;
        const bool parsed = games_json_parse(c.doc, &out);
        EXPECT_EQ(parsed ? int(out.size()) : -1, c.games) << c.doc.substr(0, 200);
    }
    std::vector<listed_game> out;
    ASSERT_TRUE(games_json_parse("{\"games\":[" + ok.substr(0, ok.size() - 1) +
                                     ",\"reachable\":false,\"through_introduction\":true}]}",
                                 &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reach, REACH_INTRODUCED);
    EXPECT_STREQ(out[0].info.name, "ok");
}

// A body that decompresses far past the cap, and one just under it that nests: both refused
// within the bound and a small margin.
TEST(ListFetch, GzipBombEndsWithinTheBound)
{
    const std::string zeros = gzip_of(std::string(100u << 20, '\0'));
    const std::string nesting = gzip_of(std::string(60u << 20, '['));
    for (const std::string* body : {&zeros, &nesting}) {
        HostileServer web(http_answer(*body, "Content-Encoding: gzip\r\n"), HostileServer::WHOLE);
        ASSERT_GE(web.fd, 0);
        std::vector<std::string> missing;
        const auto t0 = clock_type::now();
        EXPECT_TRUE(list_fetch({web.url()}, 2000, &missing).empty());
        EXPECT_LT(ms_since(t0), 2000 + SLACK_MS);
        EXPECT_EQ(missing.size(), 1u);
    }
}

// A list that comes one byte every 100 ms: the fetch ends by its bound.
TEST(ListFetch, SlowDripEndsByTheBound)
{
    HostileServer web(http_answer("{\"games\":[" + entry("198.18.0.1", "slow") + "]}"), HostileServer::DRIP);
    ASSERT_GE(web.fd, 0);
    std::vector<std::string> missing;
    const auto t0 = clock_type::now();
    EXPECT_TRUE(list_fetch({web.url()}, 1500, &missing).empty());
    EXPECT_LT(ms_since(t0), 1500 + SLACK_MS);
    EXPECT_EQ(missing.size(), 1u);
}

// A document within every bound and slow to read: some millions of entries of one field.
const std::string& slow_document()
{
    static const std::string doc = [] {
        std::string d = "{\"games\":[{\"x\":1}";
        d.reserve(33u << 20);
        while (d.size() < (32u << 20))
            d += ",{\"x\":1},{\"x\":1},{\"x\":1},{\"x\":1}";
        return d + "]}";
    }();
    return doc;
}

// The deadline ends a long parse: the list is not taken then.
TEST(ListFetch, DeadlineEndsALongParse)
{
    std::vector<listed_game> out;
    slow_document();
    const auto t0 = clock_type::now();
    EXPECT_EQ(games_json_read(slow_document(), &out, t0 + std::chrono::milliseconds(100), nullptr), JSON_STOPPED);
    EXPECT_LT(ms_since(t0), 100 + CANCEL_SLACK_MS);
}

// A cancel while a big list is parsed ends the fetch at once.
TEST(ListFetch, CancelEndsALongParse)
{
    HostileServer web(http_answer(slow_document()), HostileServer::WHOLE);
    ASSERT_GE(web.fd, 0);
    std::atomic<bool> cancel{false}, done{false};
    std::vector<std::string> missing;
    std::thread fetch([&] {
        list_fetch({web.url()}, 60000, &missing, ip_address(), &cancel);
        done.store(true);
    });
    // The player's side read the whole body and closed the connection (it parses now): cancelled
    // then.
    const bool sent = poll_until_ms([&] { return web.sent.load() == 1 || done.load(); }, 60000);
    const auto t0 = clock_type::now();
    cancel.store(true);
    const bool ended = poll_until_ms([&] { return done.load(); }, 60000, 1);
    const int64_t took = ms_since(t0);
    fetch.join();
    ASSERT_TRUE(sent && ended);
    EXPECT_LT(took, CANCEL_SLACK_MS);  // about 50 ms; the bound is for a loaded machine
    EXPECT_EQ(missing.size(), 1u);
}

// What a list at one address may name: the table of list address x entry address.
TEST(ListFetch, ListedAddressesByTheListsOwn)
{
    auto ip = [](const char* text) {
        ip_address a;
        EXPECT_TRUE(ip_parse(text, &a)) << text;
        return a;
    };
    const char* entries[] = {"127.0.0.1", "::1",        "0.0.0.0",     "224.0.0.1",  "255.255.255.255",
                             "10.1.2.3",  "192.168.1.1", "169.254.1.1", "fe80::1",    "198.18.3.4",
                             "2001:db8::7", "::ffff:127.0.0.1", "::127.0.0.1", "172.20.0.1", "100.64.0.1",
                             "fd00::1",   "ff02::1",     "8.8.4.4"};
    const struct {
        const char* list;
        const char* kept;  // one letter an entry: y kept, n not
    } rows[] = {
        // entries:       127 ::1 0.0 224 bc 10 192 169 fe80 198 db8 m127 c127 172 100 fd ff02 8.8
        {"198.18.0.1",   "n" "n" "n" "n" "n" "n" "n" "n" "n" "y" "y" "n" "n" "n" "n" "n" "n" "y"},
        {"2001:db8::1",  "n" "n" "n" "n" "n" "n" "n" "n" "n" "y" "y" "n" "n" "n" "n" "n" "n" "y"},
        {"127.0.0.1",    "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y"},
        {"::1",          "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y" "y"},
        {"10.9.9.9",     "n" "n" "n" "n" "n" "y" "n" "n" "n" "y" "y" "n" "n" "n" "n" "n" "n" "y"},
        {"192.168.7.5",  "n" "n" "n" "n" "n" "n" "y" "n" "n" "y" "y" "n" "n" "n" "n" "n" "n" "y"},
        {"169.254.0.9",  "n" "n" "n" "n" "n" "n" "n" "y" "n" "y" "y" "n" "n" "n" "n" "n" "n" "y"},
        {"fe80::9",      "n" "n" "n" "n" "n" "n" "n" "n" "y" "y" "y" "n" "n" "n" "n" "n" "n" "y"},
        {"172.16.0.2",   "n" "n" "n" "n" "n" "n" "n" "n" "n" "y" "y" "n" "n" "y" "n" "n" "n" "y"},
        {"100.100.0.2",  "n" "n" "n" "n" "n" "n" "n" "n" "n" "y" "y" "n" "n" "n" "y" "n" "n" "y"},
        {"fdff::2",      "n" "n" "n" "n" "n" "n" "n" "n" "n" "y" "y" "n" "n" "n" "n" "y" "n" "y"},
    };
    for (const auto& r : rows)
        for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
            EXPECT_EQ(listed_address_allowed(ip(r.list), ip(entries[i])), r.kept[i] == 'y')
                << "list " << r.list << ", entry " << entries[i];
    // A link-local entry that names a scope is taken only from a list on that scope.
    ip_address list = ip("fe80::9"), other = ip("fe80::1");
    list.scope = 2;
    other.scope = 3;
    EXPECT_FALSE(listed_address_allowed(list, other));
    other.scope = 2;
    EXPECT_TRUE(listed_address_allowed(list, other));
}

// A list on loopback (the address its connection went to) keeps loopback and private entries.
TEST(ListFetch, LoopbackListKeepsLocalEntries)
{
    HostileServer web(http_answer("{\"games\":[" + entry("127.0.0.1", "here") + "," + entry("10.1.2.3", "lan") + "," +
                                  entry("198.18.0.1", "far") + "]}"),
                      HostileServer::WHOLE);
    ASSERT_GE(web.fd, 0);
    const std::vector<listed_game> got = list_fetch({web.url()}, 5000);
    EXPECT_EQ(got.size(), 3u);
}

// A udp/ service whose web server takes the connection and never answers: the UDP query, run
// beside the fetch, brings its list within the bound.
TEST(ListFetch, GatherGetsTheListOverUdpWhenTheWebServerHangs)
{
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    const uint8_t key[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 1, 2, 3};
    list_service service(service_config{}, key);
    std::thread serving([&] {
        list_service_serve(service, 0x7f000001, 0, stop,
                           [](uint16_t p, void* at) { static_cast<std::atomic<uint16_t>*>(at)->store(p); }, &port);
    });
    ASSERT_TRUE(poll_until_ms([&] { return port.load() != 0; }, 10000));
    const std::string service_text = "udp/127.0.0.1/" + std::to_string(port.load());
    list_announcer game;
    list_announcer::config c;
    c.services = {{0x7f000001, port.load()}};
    c.bind_address = 0x7f000001;
    c.game_port = 2000;
    c.info = [] {
        game_info g;
        g.max_players = 16;
        std::strcpy(g.name, "over udp");
        return g;
    };
    ASSERT_TRUE(game.start(c));
    ASSERT_TRUE(poll_until_ms([&] { return game.accepted() == 1; }, 10000));
    auto gathered = [&](const char* what) {
        SCOPED_TRACE(what);
        std::vector<std::string> missing;
        const auto t0 = clock_type::now();
        const std::vector<listed_game> got = list_gather({service_text}, 3000, &missing);
        EXPECT_LT(ms_since(t0), 3000 + SLACK_MS);
        EXPECT_TRUE(missing.empty());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_STREQ(got[0].info.name, "over udp");
    };
    // No web server (the fetch fails at once: the query goes on), then one on the service's port
    // number that takes the connection and never answers.
    gathered("no web server");
    HostileServer web("", HostileServer::SILENT, port.load());
    if (web.fd >= 0) {
        gathered("a silent web server");

        // A cancel ends both paths: here the web server holds the fetch and a silent UDP port the
        // query.
        game.stop();
        stop.store(true);
        serving.join();
        const int quiet = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(0x7f000001);
        s.sin_port = htons(web.port);
        if (::bind(quiet, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) {
            std::atomic<bool> cancel{false}, done{false};
            const int before = web.accepted.load();
            std::thread gather([&] {
                list_gather({"udp/127.0.0.1/" + std::to_string(web.port)}, 60000, nullptr, ip_address(), &cancel);
                done.store(true);
            });
            EXPECT_TRUE(poll_until_ms([&] { return web.accepted.load() > before; }, 10000));
            const auto t1 = clock_type::now();
            cancel.store(true);
            EXPECT_TRUE(poll_until_ms([&] { return done.load(); }, 60000, 1));
            EXPECT_LT(ms_since(t1), CANCEL_SLACK_MS);  // about 50 ms; the bound is for a loaded machine
            gather.join();
        } else {
            ADD_FAILURE() << "UDP port " << web.port << " taken";
        }
        ::close(quiet);
    } else {
        ADD_FAILURE() << "TCP port " << port.load() << " taken";
    }
    game.stop();
    stop.store(true);
    if (serving.joinable())
        serving.join();
}

} // namespace
