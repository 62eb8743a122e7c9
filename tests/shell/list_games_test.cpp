// The menus' side of the list services: a game hosted from the menus is announced only with
// PublicGame set, and says goodbye at its stop; the join list probes the listed hosts of menu
// games, so that a game on a host outside the LAN's addresses is listed (marked, with its ping).
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <thread>

#include "app/join_address.h"
#include "app/list_games.h"
#include "frontend/menu.h"
#include "frontend/multiplayer.h"
#include "net/list/list_client.h"
#include "net/list/list_service.h"
#include "net/transport/dplay_game.h"
#include "net/transport/server.h"
#include "net/transport/services.h"
#include "net/transport/session.h"
#include "platform/dplay/dplay.h"
#include "platform/net_timeouts.h"
#include "platform/settings.h"
#include "shell/settings.h"
#include "system/game_flags.h"
#include "system/player_settings.h"
#include "tests/support/net_session_setup.h"

namespace {

constexpr uint32_t HOST = 0x7f000901;  // 127.0.9.1: not one of the addresses the LAN probes

struct ListService {
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    mdlist::list_service service{mdlist::service_config{}, reinterpret_cast<const uint8_t*>("0123456789abcdef")};
    std::thread thread{[this] {
        mdlist::list_service_serve(service, 0x7f000001, 0, stop,
                                   [](uint16_t p, void* self) { static_cast<ListService*>(self)->port.store(p); },
                                   this);
    }};
    ListService() { poll_until_ms([this] { return port.load() != 0; }, 10000); }
    std::string text() const { return "udp/127.0.0.1/" + std::to_string(port.load()); }
    std::vector<mdlist::listed_game> games() const { return mdlist::list_query({{0x7f000001, port.load()}}, 1000); }
    ~ListService()
    {
        stop.store(true);
        thread.join();
    }
};

class ListGamesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::string config = [] {
            char dir[] = "/tmp/md_list_games_test_XXXXXX";
            return std::string(mkdtemp(dir) ? dir : "/tmp");
        }();
        setenv("MURKDEPTH_CONFIG", config.c_str(), 1);
        const int lo = 9000 + int(getpid() % 400) * 16;
        setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
        // The session layer listens on a host of its own; the LAN probes only 127.0.0.1.
        setenv("MURK_DP_BIND", "127.0.9.1", 1);
        unsetenv("MURK_DP_HOSTS");
        list_settings_keep();
        join_settings_keep();
    }
    void SetUp() override
    {
        game_flags = 0;
        // The settings as a start finds them (each value missing from the file is written from
        // its default).
        settings_defaults();
        forget("PublicGame");
        set("MyServerName", "REEF");
        set("ListServices", list.text());
        net_session_setup(0, 3, 0, "diver");
        net_session_timing.close_wait_ms = 0;
        dplay_startup_shutdown(1);
        ASSERT_TRUE(dplay_ready.load());
    }
    // Hosts a game-only session on HOST: the host's own client finds it there (as MURK_DP_HOSTS
    // naming its address would make it).
    static int host_only()
    {
        dp_config c = dp_config_from_env();
        c.targets.push_back(HOST);
        dplay_client->set_config(c);
        return list_net_session(NET_SESSION_HOST_ONLY);
    }
    void TearDown() override
    {
        list_net_session(NET_SESSION_STOP);
        dplay_startup_shutdown(2);
        net_session_hooks_clear();
    }
    // Each change of settings.ini is followed by the settings' read of a start: the program reads
    // the list settings only then.
    static void set(const char* name, const std::string& text)
    {
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, settings_path(), true));
        plat_settings_set_sz(key, name, text.c_str());
        ASSERT_TRUE(plat_settings_close(key));
        ASSERT_EQ(settings_load(), 1);
    }
    static void set_dword(const char* name, uint32_t v)
    {
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, settings_path(), true));
        plat_settings_set_dword(key, name, v);
        ASSERT_TRUE(plat_settings_close(key));
        ASSERT_EQ(settings_load(), 1);
    }
    static void forget(const char* name)
    {
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, settings_path(), true));
        plat_settings_delete(key, name);
        ASSERT_TRUE(plat_settings_close(key));
        ASSERT_EQ(settings_load(), 1);
    }
    ListService list;
};

// The file's line of a value ("" when it has none).
std::string stored_line(const char* name)
{
    plat_settings_key key;
    if (!plat_settings_open(key, settings_path(), false))
        return "";
    std::string out;
    for (const plat_setting_value& v : key.values)
        if (v.name == name)
            out = plat_settings_format({v}).substr(std::strlen("# murkdepth settings\n"));
    plat_settings_close(key);
    return out;
}

// Puts a line into the file as a person writes it.
void store_line(const std::string& line)
{
    plat_settings_key key;
    ASSERT_TRUE(plat_settings_open(key, settings_path(), true));
    for (const plat_setting_value& v : plat_settings_parse(line.data(), line.size()))
        plat_settings_set(key, v.name.c_str(), v.type, v.data.data(), v.data.size());
    ASSERT_TRUE(plat_settings_close(key));
}

// The list and join settings are read at the start: a missing one is written with its default (README's),
// a stored one is taken, and saves and the next start keep it.
TEST_F(ListGamesTest, NetworkSettingsAreReadAtTheStartWrittenWhenMissingAndKept)
{
    const auto services = [] {
        std::string out;
        for (const std::string& t : list_services_setting())
            out += (out.empty() ? "" : " ") + t;
        return out;
    };
    const auto recent = [] {
        std::string out;
        for (const std::string& t : recent_addresses())
            out += (out.empty() ? "" : " ") + t;
        return out;
    };
    const struct {
        const char* name;
        const char* default_line;
        std::string default_seen;
        const char* other_line;
        std::string other_seen;
        std::function<std::string()> seen;
    } cases[] = {
        {"PublicGame", "PublicGame=dword:0\n", "0", "PublicGame=dword:1\n", "1",
         [] { return std::to_string(public_game_setting()); }},
        {"LanSearch", "LanSearch=dword:1\n", "1", "LanSearch=dword:0\n", "0",
         [] { return std::to_string(lan_search_setting()); }},
        {"ListServices", "ListServices=sz:\n", "", "ListServices=sz:udp/127.0.0.1/5,https://lists.example.org/g.json\n",
         "udp/127.0.0.1/5 https://lists.example.org/g.json", services},
        {"DirectUdpServer", "DirectUdpServer=sz:udp/127.0.0.1/2000\n", "udp/127.0.0.1/2000",
         "DirectUdpServer=sz:udp/[2001:db8::5]/2417\n", "udp/[2001:db8::5]/2417", net_session_udp_address},
        {"RecentServers", "RecentServers=sz:\n", "", "RecentServers=sz:198.51.100.7:2001 [2001:db8::5]:2000\n",
         "198.51.100.7:2001 [2001:db8::5]:2000", recent},
    };
    unsetenv("MURK_UDP_SERVER");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A first start without the value.
        settings_defaults();
        forget(c.name);
        EXPECT_EQ(stored_line(c.name), c.default_line);
        EXPECT_EQ(c.seen(), c.default_seen);
        // A person's value, taken at the next start (the program's globals start from their
        // defaults again) and kept by every save and the start after.
        store_line(c.other_line);
        settings_defaults();
        ASSERT_EQ(settings_load(), 1);
        EXPECT_EQ(c.seen(), c.other_seen);
        for (int group = 0; group <= SETTINGS_GROUP_JOINED; ++group)
            settings_save(group);
        settings_defaults();
        ASSERT_EQ(settings_load(), 1);
        EXPECT_EQ(stored_line(c.name), c.other_line);
        EXPECT_EQ(c.seen(), c.other_seen);
        settings_defaults();
        forget(c.name);
    }
    // An address longer than the start can take is named and replaced by the default (it was
    // never cut into another address).
    store_line("DirectUdpServer=sz:udp/127.0.0.1/" + std::string(50, '0') + "2000\n");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("DirectUdpServer="), std::string::npos);
    EXPECT_EQ(stored_line("DirectUdpServer"), "DirectUdpServer=sz:udp/127.0.0.1/2000\n");
    EXPECT_EQ(net_session_udp_address(), "udp/127.0.0.1/2000");
}

TEST_F(ListGamesTest, HostedGameIsAnnouncedOnlyWhenPublicAndSaysGoodbyeAtItsStop)
{
    // PublicGame missing: written as 0, and nothing is announced.
    ASSERT_EQ(host_only(), 1);
    EXPECT_FALSE(public_game_setting());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(list.games().empty());
    ASSERT_EQ(list_net_session(NET_SESSION_STOP), 1);

    set_dword("PublicGame", 1);
    ASSERT_EQ(host_only(), 1);
    std::vector<mdlist::listed_game> games;
    ASSERT_TRUE(poll_until_ms([&] { return (games = list.games()).size() == 1; }, 10000));
    EXPECT_STREQ(games[0].info.name, "REEF");
    EXPECT_EQ(games[0].info.transport, mdlist::TRANSPORT_DPLAY);
    EXPECT_EQ(games[0].address, HOST);
    EXPECT_EQ(games[0].port, dplay_server->port());
    ASSERT_EQ(list_net_session(NET_SESSION_STOP), 1);
    // Gone at once (the entry itself would live 30 s; the answer pages follow within 200 ms).
    EXPECT_TRUE(poll_until_ms([&] { return list.games().empty(); }, 2000));
}

// The list checks the hosted game's port: the session socket's hook answers it (the game is told
// it is reachable); without the hook the port stays silent (not reachable).
TEST_F(ListGamesTest, HostIsToldWhetherItsGamePortAnswersTheListsCheck)
{
    const struct {
        bool hook;
        const char* want;
    } cases[] = {{true, "reachable from the internet"}, {false, "not reachable: game port did not answer"}};
    set_dword("PublicGame", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        if (c.hook)
            list_probe_answer_install();
        else
            dp_set_foreign_hook(nullptr);
        EXPECT_EQ(list_reach_status(), "");
        ASSERT_EQ(host_only(), 1);
        EXPECT_TRUE(poll_until_ms([&] { return list_reach_status() == c.want; }, 10000)) << list_reach_status();
        ASSERT_EQ(list_net_session(NET_SESSION_STOP), 1);
    }
    list_probe_answer_install();
}

// A UDP socket on 127.0.0.1 and a free port, with a receive wait.
struct Socket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Socket()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000001);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { close(fd); }
    // The next datagram within ms (size, -1 none), its sender in *from.
    ssize_t receive(uint8_t* buf, size_t size, sockaddr_in* from, uint32_t ms)
    {
        for (uint32_t waited = 0; waited < ms; waited += 100) {
            socklen_t len = sizeof *from;
            const ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(from), &len);
            if (n >= 0)
                return n;
        }
        return -1;
    }
};

// The announcement of a game at game_port on 127.0.0.1 to the test's list service: its transport and
// name, whether it takes introductions; punched hears each port its host is asked to send to.
mdlist::list_announcer::config announced(const ListService& list, uint16_t game_port, uint8_t transport,
                                         const char* name, bool punch, std::function<void(uint16_t)> punched)
{
    mdlist::list_announcer::config ac;
    ac.services = {{0x7f000001, list.port.load()}};
    ac.bind_address = 0x7f000001;
    ac.game_port = game_port;
    const std::string shown = name;
    ac.info = [transport, shown] {
        mdlist::game_info g;
        g.transport = transport;
        std::strncpy(g.name, shown.c_str(), sizeof g.name - 1);
        return g;
    };
    ac.punch = punch;
    ac.on_punch = [punched](const mdlist::service_address&, const mdlist::ip_address&, uint16_t port) { punched(port); };
    return ac;
}

// A game hosted with TakeIntroductions says so in its announcements, and a service's KNOCK (its
// check of a silent port) makes the game port send a HELLO to that port of the service's
// address; one without the service's nonce, or to a host that takes none, makes it send nothing.
// The service here is the test's own socket (the real one's check is driven by ServiceTest).
TEST_F(ListGamesTest, HostThatTakesIntroductionsAnswersTheListsKnockFromItsGamePort)
{
    const struct {
        const char* name;
        bool take;
        uint64_t nonce_delta;
        bool hello;
    } cases[] = {
        {"takes introductions", true, 0, true},
        {"a knock without the service's nonce", true, 1, false},
        {"takes none", false, 0, false},
    };
    set_dword("PublicGame", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket service, check;
        set("ListServices", "udp/127.0.0.1/" + std::to_string(service.port));
        take_introductions = c.take;
        ASSERT_EQ(host_only(), 1);
        uint8_t buf[mdlist::DATAGRAM_MAX];
        sockaddr_in from{};
        const ssize_t n = service.receive(buf, sizeof buf, &from, 5000);
        ASSERT_GT(n, 0);
        uint8_t token[mdlist::TOKEN_BYTES];
        uint64_t nonce = 0;
        uint16_t game_port = 0;
        mdlist::game_info info;
        uint8_t flags = 0;
        ASSERT_TRUE(mdlist::announce_decode(buf, size_t(n), token, &nonce, &game_port, &info, &flags));
        EXPECT_EQ(game_port, dplay_server->port());
        EXPECT_EQ((flags & mdlist::ANNOUNCE_PUNCH) != 0, c.take);
        EXPECT_EQ(list_introductions_status(), c.take ? "takes introductions: 0 so far" : "takes no introductions");
        uint8_t knock[mdlist::KNOCK_BYTES];
        mdlist::knock_encode(knock, nonce + c.nonce_delta, check.port);
        sendto(service.fd, knock, sizeof knock, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in hello_from{};
        const ssize_t h = check.receive(buf, sizeof buf, &hello_from, c.hello ? 5000 : 1000);
        if (c.hello) {
            ASSERT_EQ(h, ssize_t(mdlist::HEADER_BYTES));
            EXPECT_EQ(mdlist::message_type(buf, size_t(h)), mdlist::MSG_HELLO);
            EXPECT_EQ(ntohl(hello_from.sin_addr.s_addr), HOST);
            EXPECT_EQ(ntohs(hello_from.sin_port), dplay_server->port()) << "from the game port";
            EXPECT_EQ(list_introductions_status(), "takes introductions: 1 so far");
        } else {
            EXPECT_EQ(h, -1) << "the game port sent";
        }
        ASSERT_EQ(list_net_session(NET_SESSION_STOP), 1);
    }
    take_introductions = false;
    set("ListServices", list.text());
}

// A listed server that never answers: the join first asks the list for an introduction from the
// port it then plays on (a host that takes introductions is told that port), and when nothing
// comes back the page says why in a player's words, from what the list answered, within the join
// bound; the wait step's false (Esc) ends the wait.
TEST_F(ListGamesTest, JoinOfASilentListedServerSaysWhyInAPlayersWords)
{
    const struct {
        const char* name;
        bool punch;
        bool esc;
        const char* want;
    } cases[] = {
        {"the host takes no introductions", false, false, "cannot reach it: its router lets nobody in"},
        {"introduced, still nothing", true, false, "cannot reach it: the routers block it"},
        {"Esc", true, true, "cancelled"},
    };
    const uint32_t bound = net_timeouts.join_silence_ms;
    net_timeouts.join_silence_ms = 1500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket silent;  // the server's game port: reads, never answers
        // The ports the host was told to send to (the list's own check knocks too).
        std::mutex punched_lock;
        std::vector<uint16_t> punched;
        mdlist::list_announcer announcer;
        ASSERT_TRUE(announcer.start(announced(list, silent.port, mdlist::TRANSPORT_KIT, "SILENT", c.punch, [&](uint16_t port) {
            std::lock_guard<std::mutex> g(punched_lock);
            punched.push_back(port);
        })));
        ASSERT_TRUE(poll_until_ms([&] { return list.games().size() == 1; }, 10000));
        list_enum_sessions();
        ASSERT_EQ(session_list_extra.size(), 1u);
        session_list.chosen = SESSION_LIST_MAX;
        static bool esc;
        esc = c.esc;
        // With Esc, a second list that never answers would hold the introduction for its whole wait.
        Socket silent_list;
        if (c.esc)
            set("ListServices", list.text() + " udp/127.0.0.1/" + std::to_string(silent_list.port));
        net_services.session.wait_step = [] { return !esc; };
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(list_net_session(NET_SESSION_JOIN), 0);
        const auto took = std::chrono::steady_clock::now() - t0;
        net_services.session.wait_step = nullptr;
        set("ListServices", list.text());
        EXPECT_EQ(list_session_status(), c.want);
        EXPECT_LT(took, std::chrono::milliseconds(net_timeouts.join_silence_ms + 2000)) << "past the join bound";
        if (c.esc) {
            EXPECT_LT(took, std::chrono::milliseconds(700)) << "Esc did not end the introduction";
        } else {
            // The kit tried the server from the port the host was told (or, told none, from one);
            // datagrams of the list protocol (the list's check) are not the kit's.
            uint8_t buf[2048];
            sockaddr_in from{};
            ssize_t n = 0;
            while ((n = silent.receive(buf, sizeof buf, &from, 1000)) > 0 && mdlist::message_type(buf, size_t(n)) != 0) {
            }
            ASSERT_GT(n, 0) << "the join sent nothing";
            std::lock_guard<std::mutex> g(punched_lock);
            EXPECT_EQ(std::count(punched.begin(), punched.end(), ntohs(from.sin_port)), c.punch ? 1 : 0)
                << "the host was not told the port the join came from";
        }
        announcer.stop();
        EXPECT_TRUE(poll_until_ms([&] { return list.games().empty(); }, 5000));
    }
    net_timeouts.join_silence_ms = bound;
}

// A listed server's whole name (up to 31 characters) reaches the join page, upper case as names
// are shown there; the session entry keeps its first 15.
TEST_F(ListGamesTest, ListedServersWholeNameReachesTheJoinPage)
{
    const std::string name = "Listed server, a long name 0031";
    ASSERT_EQ(name.size(), mdlist::NAME_BYTES_MAX);
    Socket game;
    mdlist::list_announcer announcer;
    ASSERT_TRUE(
        announcer.start(announced(list, game.port, mdlist::TRANSPORT_KIT, name.c_str(), false, [](uint16_t) {})));
    ASSERT_TRUE(poll_until_ms([&] { return list.games().size() == 1; }, 10000));
    list_enum_sessions();
    ASSERT_EQ(session_list_extra.size(), 1u);
    ASSERT_EQ(join_listed_names.size(), 1u);
    EXPECT_EQ(join_listed_names[0], "LISTED SERVER, A LONG NAME 0031");
    EXPECT_STREQ(session_list_extra[0].name, "LISTED SERVER, ");
    EXPECT_EQ(join_source_name(SESSION_LIST_MAX), "LISTED SERVER, A LONG NAME 0031");
    announcer.stop();
    EXPECT_TRUE(poll_until_ms([&] { return list.games().empty(); }, 5000));
}

// A listed game hosted from the menus is introduced to the socket the join list searches from,
// before that socket sends it anything: a host behind a router that takes introductions is told
// the port first (its router would otherwise give its answer another outside port), and a host
// that takes none is still searched. Esc during the introduction ends the search at once, while
// a list that never answers would hold it for the introduction's whole wait.
TEST_F(ListGamesTest, SearchIntroducesAListedMenuGameBeforeSearchingItFromTheSameSocket)
{
    using clock = std::chrono::steady_clock;
    const struct {
        const char* name;
        bool punch;
        bool silent_list;  // a second udp/ list that never answers
        bool esc;          // the wait step says Esc once the host was told
    } cases[] = {
        {"the host takes introductions", true, false, false},
        {"the host takes none", false, false, false},
        {"Esc during the introduction", true, true, true},
    };
    const char* ports = getenv("MURK_DP_PORTS");
    ASSERT_NE(ports, nullptr);
    const uint16_t game_port = uint16_t(std::stoi(std::strchr(ports, '-') + 1));  // the last of the search's range
    list_probe_answer_install();  // as the program's start does
    const uint32_t query_ms = net_timeouts.list_query_ms;
    net_timeouts.list_query_ms = 400;  // the silent list's wait in the fetch
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The game port: every datagram it gets, with when and from which port.
        const int game = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in ga{};
        ga.sin_family = AF_INET;
        ga.sin_addr.s_addr = htonl(0x7f000001);
        ga.sin_port = htons(game_port);
        ASSERT_EQ(bind(game, reinterpret_cast<sockaddr*>(&ga), sizeof ga), 0);
        timeval tv{0, 50000};
        setsockopt(game, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::mutex seen_lock;
        std::vector<std::pair<uint16_t, uint8_t>> reached;  // (from port, list message type; 0 another)
        std::vector<std::pair<clock::time_point, uint16_t>> punched;  // (when, port told)
        std::atomic<bool> stop{false};
        std::thread reading([&] {
            uint8_t buf[2048];
            while (!stop.load()) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(game, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    continue;
                // The list's check is answered, as a game's port does: the list knocks at no silent port.
                uint8_t echo[mdlist::PROBE_BYTES];
                size_t echo_length = 0;
                if (mdlist::game_socket_datagram(buf, size_t(n), echo, &echo_length) && echo_length > 0)
                    sendto(game, echo, echo_length, 0, reinterpret_cast<sockaddr*>(&from), len);
                std::lock_guard<std::mutex> g(seen_lock);
                reached.push_back({ntohs(from.sin_port), mdlist::message_type(buf, size_t(n))});
            }
        });
        mdlist::list_announcer announcer;
        ASSERT_TRUE(announcer.start(announced(list, game_port, mdlist::TRANSPORT_DPLAY, "KELP", c.punch, [&](uint16_t port) {
            std::lock_guard<std::mutex> g(seen_lock);
            punched.push_back({clock::now(), port});
        })));
        ASSERT_TRUE(poll_until_ms([&] { return list.games().size() == 1; }, 10000));
        Socket silent_list;
        if (c.silent_list)
            set("ListServices", list.text() + " udp/127.0.0.1/" + std::to_string(silent_list.port));
        static std::function<bool()> step;
        step = [&] {
            std::lock_guard<std::mutex> g(seen_lock);
            return !(c.esc && !punched.empty());
        };
        list_enum_sessions([] { return step(); });
        const clock::time_point ended = clock::now();
        step = nullptr;
        announcer.stop();
        stop.store(true);
        reading.join();
        close(game);
        set("ListServices", list.text());
        const uint16_t searched_from = dplay_client->port();
        ASSERT_NE(searched_from, 0) << "the search's socket stays for the join";
        std::lock_guard<std::mutex> g(seen_lock);
        if (c.punch) {
            ASSERT_EQ(punched.size(), 1u) << "the host was not told";
            EXPECT_EQ(punched[0].second, searched_from) << "the host was told another port than the search's";
            // The player's HELLO goes only once a list answered that it told the host: as the
            // search's first datagram there, it shows the search came after (one socket to one
            // port keeps its order). An introduction given up says no HELLO.
            const auto first = std::find_if(reached.begin(), reached.end(),
                                            [&](const auto& r) { return r.first == searched_from; });
            ASSERT_NE(first, reached.end()) << "nothing came from the search's socket";
            if (!c.esc) {
                EXPECT_EQ(first->second, mdlist::MSG_HELLO) << "the search reached the host before the host was told";
            }
        } else {
            EXPECT_TRUE(punched.empty());
        }
        // The game never answers a search: the page counts it as listed and not reached (a search
        // given up counts nothing).
        EXPECT_EQ(list_out_of_reach(), c.esc ? 0u : 1u);
        if (c.esc) {
            EXPECT_LT(ended - punched[0].first, std::chrono::milliseconds(700)) << "Esc did not end the introduction";
        } else {
            EXPECT_TRUE(std::any_of(reached.begin(), reached.end(),
                                    [&](const auto& r) { return r.first == searched_from && r.second == 0; }))
                << "the host was not searched";
        }
        EXPECT_TRUE(poll_until_ms([&] { return list.games().empty(); }, 5000));
    }
    net_timeouts.list_query_ms = query_ms;
}

// The host learns what the lists said of its public game: listed, or refused by a full list.
TEST_F(ListGamesTest, HostIsToldWhetherItsGameIsListed)
{
    EXPECT_EQ(list_listing_status(), "");
    set_dword("PublicGame", 1);
    ASSERT_EQ(host_only(), 1);
    EXPECT_TRUE(poll_until_ms([] { return list_listing_status() == "listed on 1 of 1 list"; }, 10000))
        << list_listing_status();
    ASSERT_EQ(list_net_session(NET_SESSION_STOP), 1);
    EXPECT_EQ(list_listing_status(), "");

    // A list that holds nothing more.
    mdlist::service_config full;
    full.max_entries = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    mdlist::list_service service{full, reinterpret_cast<const uint8_t*>("fedcba9876543210")};
    std::thread serving([&] {
        mdlist::list_service_serve(service, 0x7f000001, 0, stop,
                                   [](uint16_t p, void* at) { static_cast<std::atomic<uint16_t>*>(at)->store(p); },
                                   &port);
    });
    ASSERT_TRUE(poll_until_ms([&] { return port.load() != 0; }, 10000));
    set("ListServices", "udp/127.0.0.1/" + std::to_string(port.load()));
    ASSERT_EQ(host_only(), 1);
    EXPECT_TRUE(poll_until_ms([] { return list_listing_status() == "listed on 0 of 1 list; list full"; }, 10000))
        << list_listing_status();
    ASSERT_EQ(list_net_session(NET_SESSION_STOP), 1);
    stop.store(true);
    serving.join();
}

// A list that never answers does not hold the search: the wait step runs while it is fetched,
// and giving the search up ends the fetch at once.
TEST_F(ListGamesTest, SearchGivenUpEndsAFetchThatHangs)
{
    // A web server that takes the connection and never answers.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    set("ListServices", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/games.json");
    static int steps;
    steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    list_enum_sessions([] { return ++steps < 4; });
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(steps, 4);
    EXPECT_LT(took, std::chrono::milliseconds(net_timeouts.list_query_ms / 2)) << "the search waited for the silent list";
    close(silent);
}

TEST_F(ListGamesTest, JoinListProbesTheListedHostOfAMenuGame)
{
    set_dword("PublicGame", 1);
    ASSERT_EQ(host_only(), 1);
    ASSERT_TRUE(poll_until_ms([&] { return list.games().size() == 1; }, 10000));
    auto reef = [] {
        for (int32_t i = 0; i < session_list.count; ++i)
            if (std::strcmp(session_list.entries[i].name, "REEF") == 0)
                return i;
        return -1;
    };
    // Without the list the host is not probed: it is not on the LAN's addresses. (A copy bound to
    // HOST itself probes it, so the searching copy here is configured without MURK_DP_BIND.)
    unsetenv("MURK_DP_BIND");
    struct rebind {
        ~rebind() { setenv("MURK_DP_BIND", "127.0.9.1", 1); }
    } rebind_at_end;
    set("ListServices", "");
    list_enum_sessions();
    EXPECT_EQ(reef(), -1);

    set("ListServices", list.text());
    list_enum_sessions();
    const int32_t i = reef();
    ASSERT_GE(i, 0);
    const uint32_t word = session_list.entries[i].reserved;
    EXPECT_EQ(word & (SESSION_LISTED | SESSION_LISTED_KIT), SESSION_LISTED) << std::hex << word;
    EXPECT_NE(word & 0xffff, SESSION_PING_NONE) << "the game measured its ping";
    EXPECT_EQ(list_out_of_reach(), 0u) << "the game found counts as not reached";
    session_entry own{};
    EXPECT_TRUE(dplay_own_session(&own));
    EXPECT_EQ(std::memcmp(own.instance, session_list.entries[i].instance, 16), 0) << "the host's own session";
}

} // namespace
