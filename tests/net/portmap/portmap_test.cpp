// The port mapper against a fake home router on a loopback address of its own (SSDP unicast,
// HTTP, NAT-PMP on 127.x.y.z:5351): every exchange ends by its deadline or cap, a stop never waits
// long on the router, and what the router answered is checked and said in words.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "net/portmap/portmap.h"
#include "tests/net/portmap/fake_router.h"

namespace {

using clock_type = std::chrono::steady_clock;
using fake_router::mode;

// A generous bound on stop(): the mapper's own is one exchange (2 s); only beyond this is it a fault.
constexpr double STOP_BOUND_S = 4.0;
// The first answer comes after a search and at most a few exchanges of 2 s each.
constexpr uint32_t FIRST_ANSWER_MS = 15000;

std::string ip_text(uint32_t ip)
{
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
           "." + std::to_string(ip & 255);
}

class PortMapTest : public ::testing::Test {
protected:
    // The fake router on a loopback address of its own (NAT-PMP's port is fixed), and the mapper
    // started against it.
    void start(fake_router::config rc, bool upnp = true, bool natpmp = false)
    {
        std::mt19937 rng(std::random_device{}());
        std::string why;
        bool up = false;
        for (int i = 0; i < 20 && !up; ++i) {
            rc.ip = 0x7F000000u | (rng() % 0xFFFF00u + 0x100u);
            up = router.start(rc, &why);
            if (!up)
                router.stop();
        }
        ASSERT_TRUE(up) << "no fake router: " << why;
        portmap::config m;
        m.port = 2000;
        m.upnp = upnp;
        m.natpmp = natpmp;
        m.ssdp_ip = router.ip();
        m.ssdp_port = router.ssdp_port();
        m.natpmp_gateway = router.ip();
        m.on_status = [this](const portmap::status& st) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(st.logged);
        };
        mapper.start(m);
    }

    std::string log() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }

    double timed_stop()
    {
        const auto t0 = clock_type::now();
        mapper.stop();
        return std::chrono::duration<double>(clock_type::now() - t0).count();
    }

    fake_router::router router;
    portmap::port_mapper mapper;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace

TEST(RouterText, EscapesAndCuts)
{
    const struct {
        std::string raw;
        size_t max;
        std::string want;
    } cases[] = {
        {"http://198.19.1.1:5000/ctl", 80, "http://198.19.1.1:5000/ctl"},
        {std::string("a\x01\nb\\c\xff", 7), 80, "a\\x01\\x0ab\\x5cc\\xff"},
        {std::string(5000, 'x'), 10, "xxxxxxxxxx..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(portmap::router_text(c.raw, c.max), c.want);
}

TEST(OutsideAddress, Kinds)
{
    const struct {
        uint32_t ip;
        portmap::outside_kind kind;
    } cases[] = {
        {0x00000000, portmap::OUTSIDE_UNUSABLE}, {0x7F000001, portmap::OUTSIDE_UNUSABLE},
        {0xE0000001, portmap::OUTSIDE_UNUSABLE}, {0xEFFFFFFA, portmap::OUTSIDE_UNUSABLE},
        {0xFFFFFFFF, portmap::OUTSIDE_UNUSABLE}, {0xC0A80101, portmap::OUTSIDE_PRIVATE},
        {0x0A000001, portmap::OUTSIDE_PRIVATE},  {0xAC100001, portmap::OUTSIDE_PRIVATE},
        {0xAC1FFFFF, portmap::OUTSIDE_PRIVATE},  {0x64400001, portmap::OUTSIDE_PRIVATE},
        {0xA9FE0001, portmap::OUTSIDE_PRIVATE},  {0xAC200001, portmap::OUTSIDE_PUBLIC},
        {0xC612000B, portmap::OUTSIDE_PUBLIC},   {0x08080808, portmap::OUTSIDE_PUBLIC},
    };
    for (const auto& c : cases)
        EXPECT_EQ(portmap::outside_address_kind(c.ip), c.kind) << ip_text(c.ip);
}

// A proper router: mapped with the outside address it told, removed at the stop.
TEST_F(PortMapTest, MapsAndRemoves)
{
    start({});
    ASSERT_TRUE(mapper.wait_first(FIRST_ANSWER_MS)) << log();
    const portmap::status st = mapper.current();
    EXPECT_TRUE(st.mapped) << log();
    EXPECT_EQ(st.external_ip, 0xC612000Bu);
    EXPECT_EQ(st.external_port, 2000);
    EXPECT_EQ(st.shown, "upnp mapped 198.18.0.11:2000");
    mapper.stop();
    EXPECT_TRUE(router.wait_asked("DeletePortMapping", 1)) << log();
    EXPECT_NE(log().find("UDP port 2000 mapping removed (UPnP)"), std::string::npos) << log();
}

// Wherever the router stalls (the stop comes while it is being waited for), stop() returns within
// about one exchange's deadline; a held mapping whose removal goes unanswered is left to its lease.
TEST_F(PortMapTest, StopNeverWaitsLongOnTheRouter)
{
    const struct {
        const char* name;
        mode description, control, removal;
        const char* wait_for;  // what the router was asked when the stop comes
        const char* said;      // a line logged by the stop, if any
    } cases[] = {
        {"description drips", mode::DRIP, mode::ANSWER, mode::ANSWER, "GET /rootDesc.xml", nullptr},
        {"description silent", mode::SILENT, mode::ANSWER, mode::ANSWER, "GET /rootDesc.xml", nullptr},
        {"description endless", mode::ENDLESS, mode::ANSWER, mode::ANSWER, "GET /rootDesc.xml", nullptr},
        {"mapping drips", mode::ANSWER, mode::DRIP, mode::ANSWER, "AddPortMapping", nullptr},
        {"mapping silent", mode::ANSWER, mode::SILENT, mode::ANSWER, "AddPortMapping", nullptr},
        {"removal drips", mode::ANSWER, mode::ANSWER, mode::DRIP, "GetExternalIPAddress",
         "mapping left to expire with its lease (3600 s)"},
        {"removal silent", mode::ANSWER, mode::ANSWER, mode::SILENT, "GetExternalIPAddress",
         "mapping left to expire with its lease (3600 s)"},
        {"removal endless", mode::ANSWER, mode::ANSWER, mode::ENDLESS, "GetExternalIPAddress",
         "mapping not removed: UPnP: the router sent an answer longer than 16 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_router::config rc;
        rc.description = c.description;
        rc.control = c.control;
        rc.removal = c.removal;
        start(rc);
        ASSERT_TRUE(router.wait_asked(c.wait_for, FIRST_ANSWER_MS)) << log();
        if (c.said)
            ASSERT_TRUE(mapper.wait_first(FIRST_ANSWER_MS)) << log();
        const double took = timed_stop();
        EXPECT_LT(took, STOP_BOUND_S) << log();
        if (c.said)
            EXPECT_NE(log().find(c.said), std::string::npos) << log();
        router.stop();
        lines.clear();
    }
}

// Every exchange ends by its deadline or its cap, and the answer says which in words.
TEST_F(PortMapTest, EveryExchangeEndsByItsDeadlineOrCap)
{
    const struct {
        const char* name;
        mode description, control;
        const char* said;
    } cases[] = {
        {"description drips", mode::DRIP, mode::ANSWER, "/rootDesc.xml did not answer within 2 s"},
        {"description silent", mode::SILENT, mode::ANSWER, "/rootDesc.xml did not answer within 2 s"},
        {"description endless", mode::ENDLESS, mode::ANSWER, "/rootDesc.xml sent an answer longer than 64 KiB"},
        {"description malformed", mode::MALFORMED, mode::ANSWER, "names no usable WAN connection service"},
        {"mapping drips", mode::ANSWER, mode::DRIP, "/ctl/IPConn did not answer within 2 s"},
        {"mapping endless", mode::ANSWER, mode::ENDLESS, "/ctl/IPConn sent an answer longer than 16 KiB"},
        {"mapping refused", mode::ANSWER, mode::FAULT, "refused 127."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_router::config rc;
        rc.description = c.description;
        rc.control = c.control;
        start(rc);
        ASSERT_TRUE(mapper.wait_first(FIRST_ANSWER_MS)) << log();
        const portmap::status st = mapper.current();
        EXPECT_FALSE(st.mapped);
        EXPECT_EQ(st.logged.rfind("UDP port 2000 not mapped: UPnP: ", 0), 0u) << st.logged;
        EXPECT_NE(st.logged.find("http://" + ip_text(router.ip()) + ":"), std::string::npos) << st.logged;
        EXPECT_NE(st.logged.find(c.said), std::string::npos) << st.logged;
        if (c.description == mode::ENDLESS) {
            // The fetch ended at the cap: the router could send only what the sockets' buffers hold.
            EXPECT_GE(router.endless_bytes(), portmap::DESCRIPTION_MAX);
        }
        mapper.stop();
        router.stop();
        lines.clear();
    }
}

// The outside address the router told: unusable ones count as not mapped and are said in words,
// never logged raw; a private one maps but says another router is in front.
TEST_F(PortMapTest, OutsideAddressesChecked)
{
    const struct {
        std::string outside;
        bool mapped;
        const char* said;
        const char* shown;
    } cases[] = {
        {"127.0.0.1", false, "gave an unusable outside address (loopback)", "no port mapping: unusable outside address"},
        {"0.0.0.0", false, "gave an unusable outside address (unspecified)", "no port mapping: unusable outside address"},
        {"239.1.2.3", false, "gave an unusable outside address (multicast)", "no port mapping: unusable outside address"},
        {std::string(5000, '7'), false, "gave an unusable outside address (not an IPv4 address)",
         "no port mapping: unusable outside address"},
        {"1.2.3.4\x01\x1b[2J", false, "gave an unusable outside address (not an IPv4 address)",
         "no port mapping: unusable outside address"},
        {"192.168.1.1", true, "outside 192.168.1.1:2000, lease 3600 s; the outside address is private: another router "
                              "in front", "upnp mapped, another router in front"},
        {"198.18.0.11", true, "outside 198.18.0.11:2000, lease 3600 s", "upnp mapped 198.18.0.11:2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        fake_router::config rc;
        rc.outside = c.outside;
        start(rc);
        ASSERT_TRUE(mapper.wait_first(FIRST_ANSWER_MS)) << log();
        const portmap::status st = mapper.current();
        EXPECT_EQ(st.mapped, c.mapped) << st.logged;
        EXPECT_NE(st.logged.find(c.said), std::string::npos) << st.logged;
        EXPECT_EQ(st.shown, c.shown);
        EXPECT_LE(st.shown.size(), portmap::SHOWN_MAX);
        EXPECT_LT(st.logged.size(), 300u) << st.logged;
        for (char ch : st.logged)
            EXPECT_TRUE(ch >= ' ' && ch <= '~') << int(ch);
        if (!c.mapped)
            EXPECT_EQ(st.external_ip, 0u);
        // What the router granted is removed at the stop, usable or not.
        mapper.stop();
        EXPECT_TRUE(router.wait_asked("DeletePortMapping", 1)) << log();
        router.stop();
        lines.clear();
    }
}

// NAT-PMP's grant checked: a port below 1024 (or 0) is not mapped, and the game must not be
// announced there; a proper grant maps with the outside address told.
TEST_F(PortMapTest, NatPmpGrantChecked)
{
    const struct {
        int grant;
        uint32_t outside;
        bool mapped;
        const char* said;
    } cases[] = {
        {9, 0xC6120011, false, "granted outside port 9, which is unusable"},
        {0, 0xC6120011, false, "granted outside port 0, which is unusable"},
        {1023, 0xC6120011, false, "granted outside port 1023, which is unusable"},
        {-1, 0x7F000001, false, "gave an unusable outside address (loopback)"},
        {-1, 0xC0A80101, true, "outside 192.168.1.1:2000, lease 3600 s; the outside address is private"},
        {4000, 0xC6120011, true, "outside 198.18.0.17:4000, lease 3600 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        fake_router::config rc;
        rc.natpmp = true;
        rc.natpmp_grant = c.grant;
        rc.natpmp_outside = c.outside;
        start(rc, false, true);
        ASSERT_TRUE(mapper.wait_first(FIRST_ANSWER_MS)) << log();
        const portmap::status st = mapper.current();
        EXPECT_EQ(st.mapped, c.mapped) << st.logged;
        EXPECT_NE(st.logged.find(c.said), std::string::npos) << st.logged;
        if (!c.mapped) {
            EXPECT_EQ(st.external_port, 0) << "a port a player could be sent to";
            EXPECT_EQ(st.shown.rfind("no port mapping", 0), 0u) << st.shown;
        }
        const double took = timed_stop();
        EXPECT_LT(took, STOP_BOUND_S);
        // A port granted (even an unusable one) is given back.
        if (c.grant != 0)
            EXPECT_TRUE(router.wait_asked("NAT-PMP map 0", 1)) << log();
        router.stop();
        lines.clear();
    }
}

// No router at all (the search goes to a socket that never answers): the search ends by its own
// wait; the words say so.
TEST_F(PortMapTest, NoRouterAnswers)
{
    const int quiet = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
    portmap::config m;
    m.port = 2000;
    m.natpmp = false;
    m.ssdp_ip = INADDR_LOOPBACK;
    m.ssdp_port = ntohs(a.sin_port);
    const auto t0 = clock_type::now();
    mapper.start(m);
    ASSERT_TRUE(mapper.wait_first(FIRST_ANSWER_MS));
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_EQ(mapper.current().logged, "UDP port 2000 not mapped: UPnP: no internet gateway device answered");
    EXPECT_EQ(mapper.current().shown, "no port mapping: no router answered");
    EXPECT_LT(took, STOP_BOUND_S) << "the search waits discover_ms once, not once for each kind of device";
    EXPECT_LT(timed_stop(), STOP_BOUND_S);
    close(quiet);
}
