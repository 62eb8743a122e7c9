#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/list/list_service.h"
#include "tests/net/list/list_messages.h"

using namespace mdlist;
using namespace list_test;

namespace {


struct ServiceTest : ::testing::Test {
    service_config config;
    recorder sink;
    std::unique_ptr<list_service> s;
    void SetUp() override { s = std::make_unique<list_service>(config, KEY); }
    void make(const service_config& c) { s = std::make_unique<list_service>(c, KEY); }
    void feed(const std::vector<uint8_t>& b, ip_address a = HOST, uint16_t p = PORT, uint64_t t = T0)
    {
        s->handle(b.data(), b.size(), a, p, t, sink);
    }
    // The token the service gives address:port in a CHALLENGE (asked with an announcement).
    std::vector<uint8_t> challenge_for(const ip_address& a, uint16_t p, uint64_t t = T0)
    {
        sink.out.clear();
        feed(announce(ZERO, info("x")), a, p, t);
        EXPECT_EQ(sink.out.size(), 1u);
        const std::vector<uint8_t> none(TOKEN_BYTES, 0);
        if (sink.out.empty())
            return none;
        const sent& c = sink.out.back();
        EXPECT_EQ(message_type(c.bytes.data(), c.bytes.size()), MSG_CHALLENGE);
        if (c.bytes.size() != CHALLENGE_BYTES)
            return none;
        EXPECT_EQ(c.address, a);
        EXPECT_EQ(c.port, p);
        EXPECT_EQ(nonce_of(c.bytes.data(), MSG_CHALLENGE), NONCE);
        return {c.bytes.begin() + HEADER_BYTES, c.bytes.begin() + HEADER_BYTES + TOKEN_BYTES};
    }
    // Lists a game from HOST:PORT through the challenge, as an announcer does.
    void list(const game_info& g, ip_address a = HOST, uint16_t p = PORT, uint64_t t = T0)
    {
        const auto token = challenge_for(a, p, t);
        feed(announce(token.data(), g), a, p, t);
    }
    // Every entry of the pages answering a proven query from the player address.
    std::vector<listed_game> ask(uint64_t t = T0, ip_address a = 0x0a000001u, uint16_t p = 5000)
    {
        sink.out.clear();
        feed(query(ZERO), a, p, t);
        if (sink.out.size() != 1)
            return {};
        const std::vector<uint8_t> token(sink.out[0].bytes.begin() + HEADER_BYTES,
                                         sink.out[0].bytes.begin() + HEADER_BYTES + TOKEN_BYTES);
        std::vector<listed_game> games;
        uint16_t next = 0, pages = 1;
        while (next < pages) {
            sink.out.clear();
            feed(query(token.data(), next), a, p, t);
            if (sink.out.empty())
                break;
            for (const sent& d : sink.out) {
                list_page h;
                listed_game e[255];
                EXPECT_TRUE(list_decode(d.bytes.data(), d.bytes.size(), &h, e, 255));
                EXPECT_LE(d.bytes.size(), DATAGRAM_MAX);
                pages = h.pages;
                next = uint16_t(h.page + 1);
                games.insert(games.end(), e, e + h.count);
            }
        }
        return games;
    }
};

TEST_F(ServiceTest, AnnouncementIsListedOnlyWithTheTokenOfItsSource)
{
    feed(announce(ZERO, info("Deep One")));
    EXPECT_EQ(s->size(), 0u) << "listed without proof";
    const auto token = challenge_for(HOST, PORT);

    // The token from another port or another address proves nothing there.
    feed(announce(token.data(), info("Deep One")), HOST, PORT + 1);
    feed(announce(token.data(), info("Deep One")), HOST + 1, PORT);
    EXPECT_EQ(s->size(), 0u);

    sink.out.clear();
    feed(announce(token.data(), info("Deep One")));
    ASSERT_EQ(s->size(), 1u);
    ASSERT_EQ(sink.out.size(), 1u);
    EXPECT_EQ(message_type(sink.out[0].bytes.data(), sink.out[0].bytes.size()), MSG_ACCEPTED);
    const listed_game g = s->games()[0];
    EXPECT_EQ(g.address, HOST);
    EXPECT_EQ(g.port, 2000);  // the announced game port at the source's address
    EXPECT_EQ(g.ping_port, PORT);
    EXPECT_STREQ(g.info.name, "Deep One");

    // A token from two slots back is no longer taken.
    feed(announce(token.data(), info("Deep One")), HOST, PORT, T0 + 70000);
    EXPECT_EQ(s->stats().refreshed, 0u);
}

TEST_F(ServiceTest, NoAnswerToAnUnprovenSourceIsLargerThanItsRequest)
{
    uint8_t random_token[TOKEN_BYTES];
    for (size_t i = 0; i < sizeof random_token; ++i)
        random_token[i] = uint8_t(i * 37 + 11);
    std::vector<std::vector<uint8_t>> requests = {
        announce(ZERO, info("A")),
        announce(random_token, info(std::string(NAME_BYTES_MAX, 'n').c_str())),
        query(ZERO),
        query(random_token, 3, 99),
        tokened(MSG_GOODBYE, random_token),
        tokened(MSG_CHALLENGE, ZERO),
        std::vector<uint8_t>{'M', 'D', 'L', 'S', VERSION, MSG_PING, 0, 0, 0, 1},
        std::vector<uint8_t>{'M', 'D', 'L', 'S', VERSION, MSG_QUERY},
        std::vector<uint8_t>(DATAGRAM_MAX, 0xff),
    };
    // A listed game and a prepared list: there is something large to reflect.
    for (int i = 0; i < 40; ++i)
        list(info(("game " + std::to_string(i)).c_str()), HOST + uint32_t(i), PORT);
    ASSERT_EQ(ask().size(), 40u);
    for (size_t i = 0; i < requests.size(); ++i) {
        sink.out.clear();
        feed(requests[i], 0xcb007101, uint16_t(6000 + i));
        size_t bytes = 0;
        for (const sent& d : sink.out)
            bytes += d.bytes.size();
        EXPECT_LE(bytes, requests[i].size()) << "request " << i;
    }
}

TEST_F(ServiceTest, FieldsOutsideTheirBoundsAreNotListed)
{
    const auto token = challenge_for(HOST, PORT);
    struct bad_case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto with = [&](auto change) {
        auto b = announce(token.data(), info("Good name"));
        change(b);
        return b;
    };
    const size_t fields = HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES;  // game port, transport, level, players, max, length
    const std::vector<bad_case> cases = {
        {"control character", announce(token.data(), info("bell\a"))},
        {"byte above 0x7e", announce(token.data(), info("caf\xe9"))},
        {"leading space", announce(token.data(), info(" lead"))},
        {"trailing space", announce(token.data(), info("trail "))},
        {"NUL inside", with([](auto& b) { b[b.size() - 3] = 0; })},
        {"length past the end", with([&](auto& b) { b[fields + 6] += 1; })},
        // (One byte more is the flags byte.)
        {"length short of the end", with([](auto& b) { b.push_back(1); b.push_back('x'); })},
        {"name of 32", with([&](auto& b) { b[fields + 6] = 32; b.resize(ANNOUNCE_FIXED + 32, 'x'); })},
        {"empty name", with([&](auto& b) { b[fields + 6] = 0; b.resize(ANNOUNCE_FIXED); })},
        {"game port 0", with([&](auto& b) { b[fields] = 0; b[fields + 1] = 0; })},
        {"unknown transport", with([&](auto& b) { b[fields + 2] = 3; })},
        {"level 64", with([&](auto& b) { b[fields + 3] = LEVEL_LIMIT; })},
        {"more players than the maximum", with([&](auto& b) { b[fields + 4] = 9; b[fields + 5] = 8; })},
        {"maximum 0", with([&](auto& b) { b[fields + 4] = 0; b[fields + 5] = 0; })},
        {"maximum 17", with([&](auto& b) { b[fields + 5] = 17; })},
        {"another version", with([](auto& b) { b[4] = VERSION + 1; })},
        {"game version 0", with([](auto& b) { b.back() = 0; })},
    };
    for (const bad_case& c : cases) {
        feed(c.bytes);
        EXPECT_EQ(s->size(), 0u) << c.what;
    }
    feed(announce(token.data(), info("Good name")));
    EXPECT_EQ(s->size(), 1u) << "the good form of the cases";
}

// Each game's protocol version arrives with it (players of another version cannot join it).
TEST_F(ServiceTest, GameVersionArrivesWithTheEntry)
{
    game_info other = info("Other build");
    other.version = uint8_t(MD_PROTOCOL_VERSION + 1);
    list(other, HOST, PORT);
    list(info("This build"), HOST, PORT + 1);
    const std::vector<listed_game> games = ask();
    ASSERT_EQ(games.size(), 2u);
    for (const listed_game& g : games)
        EXPECT_EQ(g.info.version, std::strcmp(g.info.name, "Other build") == 0 ? MD_PROTOCOL_VERSION + 1
                                                                                 : MD_PROTOCOL_VERSION)
            << g.info.name;
}

TEST_F(ServiceTest, EntryExpiresWithoutAnnouncementsAndGoodbyeRemovesIt)
{
    const uint64_t ttl = uint64_t(config.entry_ttl_s) * 1000;
    list(info("Stays"), HOST, PORT);
    list(info("Goes"), HOST, PORT + 1);
    const auto token = challenge_for(HOST, PORT, T0 + ttl - 1000);
    sink.out.clear();
    feed(announce(token.data(), info("Stays")), HOST, PORT, T0 + ttl - 1000);
    ASSERT_EQ(sink.out.size(), 1u);
    ASSERT_EQ(sink.out[0].bytes.size(), ACCEPTED_BYTES);
    const uint8_t* accepted = sink.out[0].bytes.data() + HEADER_BYTES + NONCE_BYTES;
    const std::vector<uint8_t> handed(accepted, accepted + TOKEN_BYTES);
    s->expire(T0 + ttl - 1);
    EXPECT_EQ(s->size(), 2u);
    s->expire(T0 + ttl);
    ASSERT_EQ(s->size(), 1u);
    EXPECT_STREQ(s->games()[0].info.name, "Stays");

    // A goodbye counts only with the token the entry's ACCEPTED handed out: not another address's,
    // nor the time-slot token that announcements carry.
    uint8_t wrong[TOKEN_BYTES] = {};
    wrong[0] = 1;
    feed(tokened(MSG_GOODBYE, wrong), HOST, PORT, T0 + ttl);
    const auto other = challenge_for(HOST, PORT + 7, T0 + ttl);
    feed(tokened(MSG_GOODBYE, other.data()), HOST, PORT, T0 + ttl);
    feed(tokened(MSG_GOODBYE, token.data()), HOST, PORT, T0 + ttl);
    EXPECT_EQ(s->size(), 1u);
    feed(tokened(MSG_GOODBYE, handed.data()), HOST, PORT, T0 + ttl);
    EXPECT_EQ(s->size(), 0u);
}

TEST_F(ServiceTest, QueryAnswersEveryEntryInPagesOnlyAfterProof)
{
    for (int i = 0; i < 300; ++i)
        list(info(("server number " + std::to_string(i)).c_str(), uint8_t(i % 17)),
             HOST + uint32_t(i / 16) * 256 /* a /24 each */, uint16_t(PORT + i));
    ASSERT_EQ(s->size(), 300u);
    sink.out.clear();
    feed(query(ZERO), 0x0a000009, 4000);
    ASSERT_EQ(sink.out.size(), 1u);
    EXPECT_EQ(message_type(sink.out[0].bytes.data(), sink.out[0].bytes.size()), MSG_CHALLENGE);

    std::vector<listed_game> got = ask();
    ASSERT_EQ(got.size(), 300u);
    std::vector<std::string> names;
    for (const listed_game& g : got)
        names.push_back(g.info.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.front(), "server number 0");
}

// A player part-way through a list keeps getting its generation while it is the previous one;
// asked for one no longer kept, the service answers the newest from its first page.
TEST_F(ServiceTest, QueryOfAnOldGenerationGetsTheNewestFromItsStart)
{
    auto generation_of = [&](uint16_t first, uint32_t generation, uint64_t t, uint16_t* page) {
        sink.out.clear();
        const auto token = challenge_for(0x0a000001, 5000, t);  // (an announcement asks for it)
        sink.out.clear();
        feed(query(token.data(), first, generation), 0x0a000001, 5000, t);
        list_page h;
        listed_game e[255];
        if (sink.out.empty() || !list_decode(sink.out[0].bytes.data(), sink.out[0].bytes.size(), &h, e, 255))
            return uint32_t(0);
        *page = h.page;
        return h.generation;
    };
    for (int i = 0; i < 200; ++i)
        list(info(("old " + std::to_string(i)).c_str()), HOST + uint32_t(i) * 256, PORT);
    uint16_t page = 0;
    const uint32_t g1 = generation_of(0, 0, T0, &page);
    ASSERT_NE(g1, 0u);
    list(info("second"), 0x08080801, PORT, T0 + 1000);
    const uint32_t g2 = generation_of(0, 0, T0 + 1000, &page);
    ASSERT_NE(g2, g1);
    EXPECT_EQ(generation_of(2, g1, T0 + 1000, &page), g1) << "the previous generation is still kept";
    EXPECT_EQ(page, 2);
    list(info("third"), 0x08080802, PORT, T0 + 2000);
    const uint32_t g3 = generation_of(0, 0, T0 + 2000, &page);
    EXPECT_EQ(generation_of(2, g1, T0 + 2000, &page), g3);
    EXPECT_EQ(page, 0);
}

TEST_F(ServiceTest, OneSourceGetsAtMostItsBurstOfChallenges)
{
    for (int i = 0; i < 1000; ++i)
        feed(announce(ZERO, info("flood")), HOST, uint16_t(PORT + i % 50));
    EXPECT_EQ(s->stats().challenges, uint64_t(config.challenge_burst));
    // A second later the bucket has refilled by its rate.
    sink.out.clear();
    for (int i = 0; i < 1000; ++i)
        feed(announce(ZERO, info("flood")), HOST, PORT, T0 + 1000);
    EXPECT_EQ(sink.out.size(), size_t(config.challenge_rate));
    // Another source is not held by the first one's limit.
    sink.out.clear();
    feed(announce(ZERO, info("other")), 0x08080808, PORT, T0 + 1000);
    EXPECT_EQ(sink.out.size(), 1u);
}

TEST_F(ServiceTest, OneAddressListsAtMostItsShare)
{
    // (A few more than the share, within the address's burst of challenges.)
    for (uint32_t i = 0; i < config.per_address_max + 3; ++i)
        list(info("many"), HOST, uint16_t(PORT + i));
    EXPECT_EQ(s->size(), config.per_address_max);
    list(info("another host"), HOST + 1, PORT);
    EXPECT_EQ(s->size(), config.per_address_max + 1);
}

TEST_F(ServiceTest, PublicServiceRefusesPrivateSources)
{
    service_config c;
    c.public_only = true;
    make(c);
    for (const uint32_t a : {0x7f000001u, 0x0a000001u, 0xc0a80001u, 0xa9fe0101u, 0xac100001u}) {
        sink.out.clear();
        feed(announce(ZERO, info("lan")), a, PORT);
        EXPECT_TRUE(sink.out.empty()) << std::hex << a;
    }
    list(info("internet"), 0x08080808, PORT);
    EXPECT_EQ(s->size(), 1u);
}

// A newly listed game's port is checked from the check's own socket; only the game port's ECHO of
// the check's nonce, from the listed address and game port, on that socket, counts. The announcer
// hears what was found (with its own nonce), and again with every later ACCEPTED.
TEST_F(ServiceTest, NewGamePortIsCheckedAndTheAnnouncerToldWhatAnswered)
{
    const struct {
        const char* name;
        int32_t id_delta;  // the echo on another check's socket
        uint16_t from_port;
        uint64_t nonce_delta;
        uint8_t want;
    } cases[] = {
        {"the game port echoes", 0, 2000, 0, REACH_ANSWERED},
        {"another port echoes", 0, 2001, 0, REACH_SILENT},
        {"a wrong nonce", 0, 2000, 1, REACH_SILENT},
        {"another socket", 1, 2000, 0, REACH_SILENT},
        {"nothing echoes", -1, 0, 0, REACH_SILENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sink = recorder{};
        list(info("Checked"));
        ASSERT_EQ(sink.probes.size(), 1u) << "probed at once";
        const auto [id, probe] = sink.probes[0];
        EXPECT_EQ(probe.address, HOST);
        EXPECT_EQ(probe.port, 2000);
        uint8_t echo[PROBE_BYTES];
        ASSERT_EQ(probe_answer(probe.bytes.data(), probe.bytes.size(), echo), PROBE_BYTES);
        if (c.id_delta >= 0) {
            put64(echo + HEADER_BYTES, get64(echo + HEADER_BYTES) + c.nonce_delta);
            sink.out.clear();
            s->handle_probe_reply(id + uint64_t(c.id_delta), echo, sizeof echo, HOST, c.from_port, T0 + 10, sink);
        }
        for (uint64_t t = T0; t <= T0 + config.probe_wait_ms; t += 500)
            s->checks_run(t, sink);
        EXPECT_EQ(s->reach_of(HOST, PORT), c.want);
        // Sent again while unanswered, never past the check's time; its socket closed once.
        EXPECT_LE(sink.probes.size(), size_t(config.probe_wait_ms / config.probe_resend_ms) + 1);
        EXPECT_EQ(std::count(sink.done.begin(), sink.done.end(), id), 1);
        std::vector<sent> told;
        for (const sent& d : sink.out)
            if (message_type(d.bytes.data(), d.bytes.size()) == MSG_REACH)
                told.push_back(d);
        ASSERT_EQ(told.size(), 1u);
        uint64_t nonce = 0;
        uint8_t reach = 0;
        ASSERT_TRUE(reach_decode(told[0].bytes.data(), told[0].bytes.size(), &nonce, &reach));
        EXPECT_EQ(told[0].address, HOST);
        EXPECT_EQ(told[0].port, PORT);  // the announcer's socket
        EXPECT_EQ(nonce, NONCE);
        EXPECT_EQ(reach, c.want);
        EXPECT_LE(told[0].bytes.size(), announce(ZERO, info("x")).size());
        // The next announcement's ACCEPTED goes with the finding again; a silent port is checked
        // again (a mapping may have come since), one that answered is not.
        const auto token = challenge_for(HOST, PORT, T0 + 5000);
        sink.out.clear();
        sink.probes.clear();
        feed(announce(token.data(), info("Checked")), HOST, PORT, T0 + 5000);
        ASSERT_EQ(sink.out.size(), 2u);
        EXPECT_EQ(message_type(sink.out[1].bytes.data(), sink.out[1].bytes.size()), MSG_REACH);
        if (c.want == REACH_SILENT) {
            ASSERT_EQ(sink.probes.size(), 1u);
            EXPECT_NE(sink.probes[0].first, id) << "a check of its own";
            // Answered this time: the host hears it.
            uint8_t again[PROBE_BYTES];
            ASSERT_EQ(probe_answer(sink.probes[0].second.bytes.data(), PROBE_BYTES, again), PROBE_BYTES);
            sink.out.clear();
            s->handle_probe_reply(sink.probes[0].first, again, sizeof again, HOST, 2000, T0 + 5010, sink);
            EXPECT_EQ(s->reach_of(HOST, PORT), REACH_ANSWERED);
            ASSERT_EQ(sink.out.size(), 1u);
        } else {
            EXPECT_TRUE(sink.probes.empty()) << "an answered port checked again";
        }
    }
}

// A game port silent to the check, of a host that takes introductions: the check asks the host
// (KNOCK, on its announcing socket with its nonce) to send to the check's socket and probes again;
// an echo from the listed port then means a router that keeps the port (players get in through an
// introduction), none or one from another port a router that does not. A host that takes no
// introductions is never asked.
TEST_F(ServiceTest, SilentPortOfAHostThatTakesIntroductionsIsCheckedThroughAKnock)
{
    enum answer { NEVER, AT_ONCE, AFTER_KNOCK, AFTER_KNOCK_FROM_ANOTHER_PORT };
    const struct {
        const char* name;
        bool punch;
        answer game;
        uint8_t want;
        bool knocked;
    } cases[] = {
        {"the port answers", true, AT_ONCE, REACH_ANSWERED, false},
        {"silent, answers once it sent to the check", true, AFTER_KNOCK, REACH_INTRODUCED, true},
        {"silent, a router that maps each destination apart", true, AFTER_KNOCK_FROM_ANOTHER_PORT, REACH_SILENT, true},
        {"silent, never answers", true, NEVER, REACH_SILENT, true},
        {"silent, the host takes no introductions", false, AFTER_KNOCK, REACH_SILENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sink = recorder{};
        const auto token = challenge_for(HOST, PORT);
        sink.out.clear();
        feed(announce(token.data(), info("Home"), 2000, NONCE, c.punch ? ANNOUNCE_PUNCH : 0));
        ASSERT_EQ(sink.probes.size(), 1u);
        sink.out.clear();  // the ACCEPTED
        const uint64_t id = sink.probes[0].first;
        std::vector<sent> knocks, told;
        size_t probes_seen = 0;
        const uint64_t end = T0 + config.probe_wait_ms + config.knock_wait_ms + config.probe_wait_ms + 1000;
        for (uint64_t t = T0; t <= end; t += 50) {
            s->checks_run(t, sink);
            for (const sent& d : sink.out)
                (message_type(d.bytes.data(), d.bytes.size()) == MSG_KNOCK ? knocks : told).push_back(d);
            sink.out.clear();
            // The game answers each new probe as its router lets it through.
            for (; probes_seen < sink.probes.size(); ++probes_seen) {
                const sent& probe = sink.probes[probes_seen].second;
                const bool through = c.game == AT_ONCE || (c.game >= AFTER_KNOCK && !knocks.empty());
                if (!through)
                    continue;
                uint8_t echo[PROBE_BYTES];
                ASSERT_EQ(probe_answer(probe.bytes.data(), probe.bytes.size(), echo), PROBE_BYTES);
                const uint16_t from = c.game == AFTER_KNOCK_FROM_ANOTHER_PORT ? 31000 : 2000;
                s->handle_probe_reply(sink.probes[probes_seen].first, echo, sizeof echo, HOST, from, t, sink);
            }
            for (const sent& d : sink.out)
                told.push_back(d);
            sink.out.clear();
        }
        EXPECT_EQ(s->reach_of(HOST, PORT), c.want);
        EXPECT_EQ(!knocks.empty(), c.knocked);
        for (const sent& k : knocks) {
            uint64_t nonce = 0;
            uint16_t port = 0;
            ASSERT_TRUE(knock_decode(k.bytes.data(), k.bytes.size(), &nonce, &port));
            EXPECT_EQ(k.address, HOST);
            EXPECT_EQ(k.port, PORT) << "to the announcing socket";
            EXPECT_EQ(nonce, NONCE);
            EXPECT_LE(k.bytes.size(), announce(ZERO, info("x")).size());
            // A socket of the check's own that has not probed before the knock (the first one's
            // unanswered probes left state in the host's router); the probes after it go from it.
            ASSERT_GE(port, recorder::PROBE_PORT);
            ASSERT_LT(size_t(port - recorder::PROBE_PORT), sink.opened.size());
            const uint64_t knocked = sink.opened[size_t(port - recorder::PROBE_PORT)];
            EXPECT_NE(knocked, id);
            const auto first_after = std::find_if(sink.probes.begin(), sink.probes.end(),
                                                  [&](const auto& q) { return q.first != id; });
            EXPECT_EQ(std::count_if(sink.probes.begin(), sink.probes.end(), [&](const auto& q) { return q.first == knocked; }),
                      sink.probes.end() - first_after) << "a probe after the knock from another socket";
        }
        EXPECT_LE(knocks.size(), size_t(config.probe_wait_ms / config.probe_resend_ms) + 1);
        EXPECT_EQ(std::count(sink.done.begin(), sink.done.end(), id), 1);
        ASSERT_EQ(told.size(), 1u);
        uint64_t nonce = 0;
        uint8_t reach = 0;
        ASSERT_TRUE(reach_decode(told[0].bytes.data(), told[0].bytes.size(), &nonce, &reach));
        EXPECT_EQ(reach, c.want);
        EXPECT_EQ(nonce, NONCE);
    }
}

TEST(ListWire, ProbeAnswerAndReachTakeOnlyTheirExactForm)
{
    uint8_t probe[PROBE_BYTES], out[PROBE_BYTES];
    probe_encode(probe, MSG_PROBE, 42);
    ASSERT_EQ(probe_answer(probe, sizeof probe, out), PROBE_BYTES);
    EXPECT_EQ(message_type(out, sizeof out), MSG_ECHO);
    EXPECT_EQ(get64(out + HEADER_BYTES), 42u);
    EXPECT_EQ(probe_answer(probe, sizeof probe - 1, out), 0u);
    EXPECT_EQ(probe_answer(out, sizeof out, out), 0u) << "an echo is not answered (no ping-pong between games)";
    uint8_t reach[REACH_BYTES + 1] = {};
    uint64_t nonce = 0;
    uint8_t r = 0;
    for (uint8_t v : {uint8_t(REACH_ANSWERED), uint8_t(REACH_SILENT), uint8_t(REACH_INTRODUCED)}) {
        reach_encode(reach, 7, v);
        EXPECT_TRUE(reach_decode(reach, REACH_BYTES, &nonce, &r));
        EXPECT_EQ(r, v);
        EXPECT_EQ(nonce, 7u);
        EXPECT_FALSE(reach_decode(reach, REACH_BYTES + 1, &nonce, &r));
    }
    reach_encode(reach, 7, REACH_UNKNOWN);
    EXPECT_FALSE(reach_decode(reach, REACH_BYTES, &nonce, &r));
    reach_encode(reach, 7, REACH_INTRODUCED + 1);
    EXPECT_FALSE(reach_decode(reach, REACH_BYTES, &nonce, &r));
    uint8_t knock[KNOCK_BYTES + 1] = {};
    uint16_t port = 0;
    ASSERT_EQ(knock_encode(knock, 9, 41000), KNOCK_BYTES);
    EXPECT_TRUE(knock_decode(knock, KNOCK_BYTES, &nonce, &port));
    EXPECT_EQ(nonce, 9u);
    EXPECT_EQ(port, 41000);
    EXPECT_FALSE(knock_decode(knock, KNOCK_BYTES + 1, &nonce, &port));
    EXPECT_FALSE(knock_decode(knock, KNOCK_BYTES - 1, &nonce, &port));
    knock_encode(knock, 9, 0);
    EXPECT_FALSE(knock_decode(knock, KNOCK_BYTES, &nonce, &port)) << "port 0";
}

// A player asks to be introduced to a listed game: only a host that takes introductions is told
// the player's outside address (on its announcing socket, with its nonce), only for a proven
// player, and only a few times a minute per game.
TEST_F(ServiceTest, IntroductionTellsOnlyAHostThatTakesThem)
{
    const ip_address player = 0xcb007109u;  // 203.0.113.9
    const uint16_t player_port = 8123;
    for (const bool punch : {true, false}) {
        SCOPED_TRACE(punch ? "host takes introductions" : "host takes none");
        SetUp();
        sink = recorder{};
        const auto host_token = challenge_for(HOST, PORT);
        feed(announce(host_token.data(), info("Home"), 2000, NONCE, punch ? ANNOUNCE_PUNCH : 0));
        ASSERT_EQ(s->size(), 1u);
        // Without the player's token: a challenge only, nothing to the host.
        uint8_t msg[INTRO_BYTES];
        sink.out.clear();
        s->handle(msg, intro_encode(msg, ZERO, 77, HOST, 2000), player, player_port, T0, sink);
        ASSERT_EQ(sink.out.size(), 1u);
        ASSERT_EQ(message_type(sink.out[0].bytes.data(), sink.out[0].bytes.size()), MSG_CHALLENGE);
        const std::vector<uint8_t> token(sink.out[0].bytes.begin() + HEADER_BYTES,
                                         sink.out[0].bytes.begin() + HEADER_BYTES + TOKEN_BYTES);
        size_t punched = 0, done = 0, refused = 0, busy = 0;
        for (int i = 0; i < 30; ++i) {
            sink.out.clear();
            // One a second from the player: within its own budget, past the game's.
            const uint64_t t = T0 + uint64_t(i) * 1000;
            s->handle(msg, intro_encode(msg, token.data(), 77, HOST, 2000), player, player_port, t, sink);
            for (const sent& d : sink.out) {
                const uint8_t type = message_type(d.bytes.data(), d.bytes.size());
                uint64_t nonce = 0;
                ip_address a;
                uint16_t p = 0;
                uint8_t result = 0;
                if (type == MSG_PUNCH) {
                    ++punched;
                    ASSERT_TRUE(punch_decode(d.bytes.data(), d.bytes.size(), &nonce, &a, &p));
                    EXPECT_EQ(d.address, HOST);
                    EXPECT_EQ(d.port, PORT) << "to the announcing socket";
                    EXPECT_EQ(nonce, NONCE);
                    EXPECT_EQ(a, player);
                    EXPECT_EQ(p, player_port);
                } else {
                    ASSERT_TRUE(introduced_decode(d.bytes.data(), d.bytes.size(), &nonce, &a, &p, &result));
                    EXPECT_EQ(d.address, player);
                    EXPECT_EQ(nonce, 77u);
                    EXPECT_EQ(a, ip_address(HOST));
                    EXPECT_EQ(p, 2000);
                    (result == INTRO_DONE ? done : result == INTRO_BUSY ? busy : refused) += 1;
                }
            }
        }
        if (punch) {
            EXPECT_EQ(punched, done);
            EXPECT_GE(done, size_t(config.game_intro_burst));
            EXPECT_LE(done, size_t(config.game_intro_burst + 30 * config.game_intro_rate + 1));
            EXPECT_GT(busy, 0u) << "the game's budget ends";
        } else {
            EXPECT_EQ(punched, 0u);
            EXPECT_EQ(refused, 30u);
        }
    }
}

// What one proven INTRO brought: the player's result and every PUNCH (to where, with which nonce).
struct intro_outcome {
    uint8_t result = 0;  // 0: no INTRODUCED
    std::vector<std::pair<sent, uint64_t>> punches;
};

struct IntroTest : ServiceTest {
    uint32_t next_player = 0xcb007100u;  // 203.0.113.x, one address a request
    intro_outcome intro(const ip_address& game, uint16_t game_port, uint64_t t)
    {
        const ip_address player = next_player++;
        uint8_t token[TOKEN_BYTES], msg[INTRO_BYTES];
        s->token(player, 8123, t, token);
        sink.out.clear();
        s->handle(msg, intro_encode(msg, token, 77, game, game_port), player, 8123, t, sink);
        intro_outcome o;
        for (const sent& d : sink.out) {
            uint64_t nonce = 0;
            ip_address a;
            uint16_t p = 0;
            if (message_type(d.bytes.data(), d.bytes.size()) == MSG_PUNCH) {
                EXPECT_TRUE(punch_decode(d.bytes.data(), d.bytes.size(), &nonce, &a, &p));
                EXPECT_EQ(a, player);
                o.punches.push_back({d, nonce});
            } else {
                EXPECT_TRUE(introduced_decode(d.bytes.data(), d.bytes.size(), &nonce, &a, &p, &o.result));
                EXPECT_EQ(d.address, player);
                EXPECT_EQ(a, game);
                EXPECT_EQ(p, game_port);
            }
        }
        return o;
    }
    // An announcement with the source's token (as after its challenge).
    void announce_from(const ip_address& a, uint16_t ping_port, uint16_t game_port, uint64_t nonce, bool punch,
                       uint64_t t)
    {
        uint8_t token[TOKEN_BYTES];
        s->token(a, ping_port, t, token);
        sink.out.clear();
        feed(announce(token, info("Intro"), game_port, nonce, punch ? ANNOUNCE_PUNCH : 0), a, ping_port, t);
        // The token its ACCEPTED handed out: the only one its goodbye counts with.
        for (const sent& d : sink.out)
            if (d.address == a && d.port == ping_port && message_type(d.bytes.data(), d.bytes.size()) == MSG_ACCEPTED &&
                d.bytes.size() == ACCEPTED_BYTES) {
                const uint8_t* handed = d.bytes.data() + HEADER_BYTES + NONCE_BYTES;
                accepted[{a, ping_port}].assign(handed, handed + TOKEN_BYTES);
            }
    }
    void goodbye_from(const ip_address& a, uint16_t ping_port, uint64_t t)
    {
        const auto it = accepted.find({a, ping_port});
        ASSERT_NE(it, accepted.end()) << "no ACCEPTED for this announcer";
        feed(tokened(MSG_GOODBYE, it->second.data()), a, ping_port, t);
    }
    std::map<std::pair<ip_address, uint16_t>, std::vector<uint8_t>> accepted;
};

// An INTRO reaches the game it names among many (listed address and game port, which is not the
// announcing port), and the lookup follows the table through goodbyes, expiry and a game moved
// to another port or announced again from another socket.
TEST_F(IntroTest, IntroductionFindsItsGameAmongManyAndFollowsTheTable)
{
    service_config c;
    c.intro_rate = c.intro_burst = 1e6;
    c.game_intro_burst = 1e6;
    make(c);
    constexpr int FILLERS = 300;
    auto filler = [](int i) { return ip_address(0x08000000u + uint32_t(i) * 256 + 1); };
    auto fill = [&](uint64_t t) {
        for (int i = 0; i < FILLERS; ++i)
            announce_from(filler(i), PORT, uint16_t(2000 + i % 5), 1000 + uint64_t(i), i % 2 == 0, t);
    };
    // HOST's games: announcing port, game port, takes introductions.
    struct game {
        uint16_t ping, port;
        bool punch;
    };
    // 40007 and 40008 name one game port (two announcers of one host), as do 40009 and 40010 in
    // the other order: the one that takes introductions is told.
    const game own[] = {{40000, 2000, true}, {40001, 2001, false}, {40002, 2002, true},  {40003, 2003, true},
                        {40004, 2004, true}, {40005, 2005, true},  {40007, 2020, false}, {40008, 2020, true},
                        {40009, 2021, true}, {40010, 2021, false}};
    fill(T0);
    for (const game& g : own)
        announce_from(HOST, g.ping, g.port, g.ping, g.punch, T0);
    ASSERT_EQ(s->size(), size_t(FILLERS) + std::size(own));

    struct want {
        const char* what;
        ip_address address;
        uint16_t port;
        uint8_t result;
        ip_address punch_to;  // with the nonce that announcer used
        uint16_t punch_port;
        uint64_t nonce;
    };
    auto run = [&](const std::vector<want>& cases, uint64_t t) {
        for (const want& w : cases) {
            SCOPED_TRACE(w.what);
            const intro_outcome o = intro(w.address, w.port, t);
            EXPECT_EQ(o.result, w.result);
            if (w.result != INTRO_DONE) {
                EXPECT_TRUE(o.punches.empty());
                continue;
            }
            ASSERT_EQ(o.punches.size(), 1u);
            EXPECT_EQ(o.punches[0].first.address, w.punch_to);
            EXPECT_EQ(o.punches[0].first.port, w.punch_port);
            EXPECT_EQ(o.punches[0].second, w.nonce);
        }
    };
    const ip_address host = HOST;
    run({{"listed, takes introductions", host, 2000, INTRO_DONE, host, 40000, 40000},
         {"listed, takes none", host, 2001, INTRO_REFUSED, {}, 0, 0},
         {"another port of a listed address", host, 2009, INTRO_REFUSED, {}, 0, 0},
         {"the announcing port is not the game's", host, 40000, INTRO_REFUSED, {}, 0, 0},
         {"an address not listed", 0xc6336408u, 2000, INTRO_REFUSED, {}, 0, 0},
         {"two announcers of one game port", host, 2020, INTRO_DONE, host, 40008, 40008},
         {"two announcers of one game port (the other order)", host, 2021, INTRO_DONE, host, 40009, 40009},
         {"a filler that takes them", filler(100), 2000, INTRO_DONE, filler(100), PORT, 1100},
         {"a filler that takes none", filler(101), 2001, INTRO_REFUSED, {}, 0, 0},
         {"a filler's game port at another filler", filler(102), 2000, INTRO_REFUSED, {}, 0, 0}},
        T0);

    // 20 s on: every game renews but 40003; 40002 and 40005 say goodbye, 40004 moves its game to
    // port 2014, and a new socket (40006) lists game port 2005 again.
    const uint64_t t1 = T0 + 20000;
    fill(t1);
    for (const game& g : own)
        if (g.ping != 40003)
            announce_from(HOST, g.ping, g.ping == 40004 ? 2014 : g.port, g.ping, g.punch, t1);
    goodbye_from(HOST, 40002, t1);
    goodbye_from(HOST, 40005, t1);
    announce_from(HOST, 40006, 2005, 40006, true, t1);
    const uint64_t t2 = T0 + uint64_t(c.entry_ttl_s) * 1000 + 1;
    s->expire(t2);
    EXPECT_EQ(s->stats().expired, 1u);
    EXPECT_EQ(s->stats().goodbyes, 2u);
    run({{"said goodbye", host, 2002, INTRO_REFUSED, {}, 0, 0},
         {"expired", host, 2003, INTRO_REFUSED, {}, 0, 0},
         {"the port a game left", host, 2004, INTRO_REFUSED, {}, 0, 0},
         {"the port it moved to", host, 2014, INTRO_DONE, host, 40004, 40004},
         {"listed again from another socket", host, 2005, INTRO_DONE, host, 40006, 40006},
         {"still listed", host, 2000, INTRO_DONE, host, 40000, 40000},
         {"a filler still listed", filler(100), 2000, INTRO_DONE, filler(100), PORT, 1100}},
        t2);
    // Every game gone: none is found.
    s->expire(t2 + uint64_t(c.entry_ttl_s) * 1000);
    ASSERT_EQ(s->size(), 0u);
    run({{"the table is empty", host, 2000, INTRO_REFUSED, {}, 0, 0},
         {"the table is empty (moved port)", host, 2014, INTRO_REFUSED, {}, 0, 0},
         {"the table is empty (port left)", host, 2004, INTRO_REFUSED, {}, 0, 0},
         {"the table is empty (expired)", host, 2003, INTRO_REFUSED, {}, 0, 0}},
        t2 + uint64_t(c.entry_ttl_s) * 1000);
}

// Proven introductions beyond the total (each sender within its own limit) are dropped
// unanswered and counted; the total refills at its rate.
TEST_F(IntroTest, IntroductionsBeyondTheTotalAreDroppedUnansweredAndCounted)
{
    service_config c;
    c.intro_total_rate = 5;
    c.intro_total_burst = 10;
    c.game_intro_burst = 1e6;
    make(c);
    announce_from(HOST, PORT, 2000, NONCE, true, T0);
    ASSERT_EQ(s->size(), 1u);
    auto burst = [&](int n, uint64_t t) {
        int answered = 0;
        for (int i = 0; i < n; ++i) {
            const intro_outcome o = intro(HOST, 2000, t);
            if (o.result == 0) {
                EXPECT_TRUE(o.punches.empty()) << "a dropped introduction sent nothing";
            } else {
                ++answered;
                EXPECT_EQ(o.punches.size(), 1u);
            }
        }
        return answered;
    };
    EXPECT_EQ(burst(30, T0), 10);
    EXPECT_EQ(s->stats().intro_dropped, 20u);
    EXPECT_EQ(s->stats().introduced, 10u);
    EXPECT_EQ(burst(30, T0 + 2000), 10) << "2 s at 5 a second";
    EXPECT_EQ(s->stats().intro_dropped, 40u);
    // Unproven introductions (challenged) take nothing from it.
    const ip_address stranger = 0xcb0071feu;
    uint8_t msg[INTRO_BYTES];
    for (int i = 0; i < 50; ++i)
        s->handle(msg, intro_encode(msg, ZERO, 1, HOST, 2000), stranger, uint16_t(9000 + i), T0 + 4000, sink);
    EXPECT_EQ(burst(10, T0 + 4000), 10);
}

TEST(ListWire, IntroductionMessagesTakeOnlyTheirExactForm)
{
    // An announcement without the flags byte (as before) has none; with it, its flags.
    const std::vector<uint8_t> plain = announce(ZERO, info("Old")), flagged = announce(ZERO, info("Old"), 2000, NONCE, 1);
    EXPECT_EQ(flagged.size(), plain.size() + 1);
    uint8_t t[TOKEN_BYTES], flags = 9;
    uint64_t nonce = 0;
    uint16_t port = 0;
    game_info g;
    ASSERT_TRUE(announce_decode(plain.data(), plain.size(), t, &nonce, &port, &g, &flags));
    EXPECT_EQ(flags, 0);
    ASSERT_TRUE(announce_decode(flagged.data(), flagged.size(), t, &nonce, &port, &g, &flags));
    EXPECT_EQ(flags, ANNOUNCE_PUNCH);
    std::vector<uint8_t> longer = flagged;
    longer.push_back(0);
    EXPECT_FALSE(announce_decode(longer.data(), longer.size(), t, &nonce, &port, &g, &flags));

    uint8_t b[INTRO_BYTES + 1] = {};
    ip_address a;
    uint8_t r = 0;
    ASSERT_EQ(intro_encode(b, ZERO, 5, ip_address(HOST), 2000), INTRO_BYTES);
    EXPECT_TRUE(intro_decode(b, INTRO_BYTES, t, &nonce, &a, &port));
    EXPECT_FALSE(intro_decode(b, INTRO_BYTES - 1, t, &nonce, &a, &port));
    EXPECT_FALSE(intro_decode(b, INTRO_BYTES + 1, t, &nonce, &a, &port));
    ASSERT_EQ(punch_encode(b, 5, ip_address(HOST), 2000), PUNCH_BYTES);
    EXPECT_TRUE(punch_decode(b, PUNCH_BYTES, &nonce, &a, &port));
    EXPECT_FALSE(punch_decode(b, PUNCH_BYTES + 1, &nonce, &a, &port));
    // No port, no address a sender can have: the host is never told to send there.
    for (const auto& [address, p] : {std::pair<ip_address, uint16_t>{ip_address(HOST), 0},
                                     {ip_address(0u), 2000}, {ip_address(0xe0000001u), 2000}}) {
        punch_encode(b, 5, address, p);
        EXPECT_FALSE(punch_decode(b, PUNCH_BYTES, &nonce, &a, &port));
    }
    for (uint8_t result : {uint8_t(INTRO_DONE), uint8_t(INTRO_REFUSED), uint8_t(INTRO_BUSY), uint8_t(0), uint8_t(4)}) {
        introduced_encode(b, 5, ip_address(HOST), 2000, result);
        EXPECT_EQ(introduced_decode(b, INTRODUCED_BYTES, &nonce, &a, &port, &r), result >= 1 && result <= 3);
        EXPECT_FALSE(introduced_decode(b, INTRODUCED_BYTES - 1, &nonce, &a, &port, &r));
    }
}

ip_address v6(const char* text)
{
    ip_address a;
    EXPECT_TRUE(ip_parse(text, &a)) << text;
    return a;
}

// A server announcing from an IPv6 address is listed with it, the page carries it whole, and the
// per-address share counts a /64 (one subscriber's addresses), the network share a /48.
TEST_F(ServiceTest, IPv6SourcesAreListedWholeAndCountedByTheirPrefixes)
{
    const ip_address server = v6("2001:db8:5:6::21");
    list(info("six"), server, PORT);
    auto games = ask();
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].address, server);
    EXPECT_FALSE(games[0].address.is_v4());
    EXPECT_EQ(address_text(games[0].address, games[0].port), "udp/[2001:db8:5:6::21]/2000");
    // Other addresses of the same /64 share its count.
    for (uint32_t i = 0; i < config.per_address_max + 3; ++i) {
        ip_address other = server;
        other.b[15] = uint8_t(0x40 + i);
        list(info("same64"), other, PORT);
    }
    EXPECT_EQ(s->size(), config.per_address_max);
    list(info("next64"), v6("2001:db8:5:7::21"), PORT);
    EXPECT_EQ(s->size(), config.per_address_max + 1);
    // An IPv4 source whose value matches an IPv6 key's low bits is another address.
    list(info("four"), 0x20010db8u, PORT);
    EXPECT_EQ(s->size(), config.per_address_max + 2);
}

TEST(ListWire, IPv6AddressTable)
{
    struct row {
        const char* text;
        bool parses;
        const char* printed;  // address_text with port 7
        bool is_private;
    } rows[] = {
        {"2001:db8::5", true, "udp/[2001:db8::5]/7", true},
        {"[2606:4700::1]", true, "udp/[2606:4700::1]/7", false},
        {"::ffff:198.51.100.7", true, "udp/198.51.100.7/7", true},  // mapped: IPv4
        {"8.8.8.8", true, "udp/8.8.8.8/7", false},
        {"::1", true, "udp/[::1]/7", true},
        {"fe80::1%1", true, "udp/[fe80::1%1]/7", true},
        {"fd00::1", true, "udp/[fd00::1]/7", true},
        {"ff02::1", true, "udp/[ff02::1]/7", true},
        {"2001:db8::zz", false, nullptr, false},
        {"[2001:db8::5", false, nullptr, false},
        {"fe80::1%", false, nullptr, false},
    };
    for (const row& r : rows) {
        ip_address a;
        ASSERT_EQ(ip_parse(r.text, &a), r.parses) << r.text;
        if (!r.parses)
            continue;
        EXPECT_EQ(address_text(a, 7), r.printed) << r.text;
        EXPECT_EQ(address_private(a), r.is_private) << r.text;
        ip_address back;
        uint16_t port = 0;
        ASSERT_TRUE(address_parse(address_text(a, 7), &back, &port)) << r.text;
        EXPECT_EQ(back, a) << r.text;
    }
    EXPECT_TRUE(address_impossible(v6("::")));
    EXPECT_TRUE(address_impossible(v6("ff0e::1")));
    EXPECT_FALSE(address_impossible(v6("2001:db8::1")));
    // The LIST entry carries the 16 bytes; an IPv4 address as ::ffff:a.b.c.d.
    for (const ip_address& address : {v6("2001:db8::7"), ip_address(0xc6336407u)}) {
        listed_game g;
        g.address = address;
        g.port = 2000;
        g.ping_port = 2001;
        std::strcpy(g.info.name, "REEF");
        std::vector<uint8_t> page(DATAGRAM_MAX);
        header_put(page.data(), MSG_LIST);
        put32(page.data() + HEADER_BYTES, 1);
        put16(page.data() + HEADER_BYTES + 4, 0);
        put16(page.data() + HEADER_BYTES + 6, 1);
        page[LIST_FIXED - 1] = 1;
        const size_t n = entry_encode(page.data() + LIST_FIXED, g);
        EXPECT_EQ(n, ENTRY_FIXED + 4);
        EXPECT_EQ(std::memcmp(page.data() + LIST_FIXED, address.b, 16), 0);
        if (address.is_v4()) {
            EXPECT_EQ(std::memcmp(page.data() + LIST_FIXED, "\0\0\0\0\0\0\0\0\0\0\xff\xff\xc6\x33\x64\x07", 16), 0);
        }
        page.resize(LIST_FIXED + n);
        list_page head;
        listed_game got[1];
        ASSERT_TRUE(list_decode(page.data(), page.size(), &head, got, 1));
        EXPECT_EQ(got[0].address, address);
        EXPECT_EQ(got[0].port, 2000);
        EXPECT_STREQ(got[0].info.name, "REEF");
        // Cut anywhere inside the entry: refused.
        for (size_t cut = LIST_FIXED; cut < page.size(); ++cut)
            EXPECT_FALSE(list_decode(page.data(), cut, &head, got, 1)) << cut;
    }
    // Join links name an IPv6 server in brackets, without a scope.
    ip_address a;
    uint16_t p = 0;
    int level = 0;
    EXPECT_EQ(join_link(v6("2001:db8::5"), 2000, 4), "murkdepth://join/[2001:db8::5]:2000?level=4");
    ASSERT_TRUE(join_link_parse("murkdepth://join/[2001:db8::5]:2000?level=4", &a, &p, &level));
    EXPECT_EQ(a, v6("2001:db8::5"));
    for (const char* bad : {"murkdepth://join/[fe80::1%1]:2000", "murkdepth://join/[::]:2000",
                            "murkdepth://join/[ff02::1]:2000", "murkdepth://join/2001:db8::5:2000",
                            "murkdepth://join/[::ffff:1.2.3.4]:2000", "murkdepth://join/[2001:db8::5:2000"})
        EXPECT_FALSE(join_link_parse(bad, &a, &p, &level)) << bad;
}

TEST(ListWire, SipHashMatchesTheReferenceVector)
{
    // The algorithm's published test vector: key 00..0f, message 00..0e.
    uint8_t key[16], msg[15];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i);
    for (int i = 0; i < 15; ++i)
        msg[i] = uint8_t(i);
    EXPECT_EQ(siphash24(key, msg, sizeof msg), 0xa129ca6149be45e5ull);
}

TEST(ListWire, AddressParseTakesOnlyUdpHostPort)
{
    ip_address a;
    uint16_t p = 0;
    EXPECT_TRUE(address_parse("udp/127.0.3.4/2000", &a, &p));
    EXPECT_EQ(a, 0x7f000304u);
    EXPECT_EQ(p, 2000);
    EXPECT_TRUE(address_parse("UDP/localhost/9", &a, &p));
    for (const char* bad : {"tcp/127.0.0.1/2000", "udp/127.0.0.1", "udp/127.0.0.1/0", "udp/127.0.0.1/65536",
                            "udp//2000", "udp/0.0.0.0/2000", "udp/127.0.0.1/2x", "udpx/127.0.0.1/1"})
        EXPECT_FALSE(address_parse(bad, &a, &p)) << bad;
}

} // namespace

namespace {

// One actor with 1,250 addresses in five /24 networks, 16 games at each: its networks' caps hold
// it to a share of the list, a real server elsewhere is listed, and the actor's extra
// announcements are told why they are not.
TEST_F(ServiceTest, OneActorWithManyAddressesCannotFillTheList)
{
    config.challenge_burst = 1000;  // (addresses share rate buckets by hash; not what is tried here)
    make(config);
    uint64_t t = T0;
    for (uint32_t i = 0; i < 1250; ++i) {
        const uint32_t address = 0xc6120000u + (i / 250) * 256 + i % 250 + 1;  // 198.18.N.x
        for (uint16_t port = 0; port < 16; ++port)
            list(info("filler"), address, uint16_t(PORT + port), t);
        t += 2;  // (within the challenges' rates over the whole run)
    }
    EXPECT_EQ(s->size(), size_t(5 * config.per_network_max));
    // The last refusal told the announcer why (a proven source is answered).
    ASSERT_FALSE(sink.out.empty());
    const auto& last = sink.out.back().bytes;
    ASSERT_EQ(message_type(last.data(), last.size()), MSG_FULL);
    EXPECT_EQ(last[HEADER_BYTES + NONCE_BYTES], FULL_NETWORK);
    EXPECT_EQ(nonce_of(last.data(), MSG_FULL), NONCE);

    list(info("Real server"), HOST, PORT, t);
    const auto games = s->games();
    EXPECT_TRUE(std::any_of(games.begin(), games.end(),
                            [](const listed_game& g) { return std::strcmp(g.info.name, "Real server") == 0; }));
}

// Zero-token queries from everywhere drain the queries' challenges, not the announcements': a new
// server is still proven and listed.
TEST_F(ServiceTest, QueryFloodLeavesAnnouncementsTheirChallenges)
{
    for (uint32_t i = 0; i < 50000; ++i)
        feed(query(ZERO), 0x08000000u + i * 7, PORT, T0);
    EXPECT_GT(s->stats().rate_limited, 0u);
    list(info("New server"), HOST, PORT, T0);
    EXPECT_EQ(s->size(), 1u);
}

} // namespace

namespace {

TEST(ListWire, JoinLinkTakesOnlyAServerAddressAndLevel)
{
    ip_address a;
    uint16_t p = 0;
    int level = 0;
    ASSERT_TRUE(join_link_parse(join_link(0xc6120005, 2000, 4), &a, &p, &level));
    EXPECT_EQ(a, 0xc6120005u);
    EXPECT_EQ(p, 2000);
    EXPECT_EQ(level, 4);
    EXPECT_TRUE(join_link_parse("MurkDepth://JOIN/127.0.0.1:65535/", &a, &p, &level));
    EXPECT_EQ(p, 65535);
    EXPECT_EQ(level, -1);
    EXPECT_TRUE(join_link_parse("murkdepth://join/127.0.0.1:9/?level=63", &a, &p, &level));
    EXPECT_EQ(level, 63);
    for (const char* bad :
         {"murkdepth://join/", "murkdepth://join/1.2.3.4", "murkdepth://join/1.2.3.4:0", "murkdepth://join/1.2.3.4:65536",
          "murkdepth://join/host.example:2000", "murkdepth://join/1.2.3.4:2000/level", "murkdepth://join/1.2.3.4:20x",
          "murkdepth://join/1.2.3.4:2000?udp", "murkdepth://join/1.2.3.4:2000?level=64",
          "murkdepth://join/1.2.3.4:2000?level=", "murkdepth://join/1.2.3.4:2000?level=4&x=1",
          "murkdepth://join/1.2.3.4:2000?level=-1", "murkdepth://join/0.0.0.0:2000", "murkdepth://join/224.0.0.1:2000",
          "murkdepth://join/1.2.3:2000", "murkdepth://host/1.2.3.4:2000", "http://join/1.2.3.4:2000",
          "murkdepth://join/1.2.3.4:2000 udp", "murkdepth://join/-1.2.3.4:2000"})
        EXPECT_FALSE(join_link_parse(bad, &a, &p, &level)) << bad;
}

// A refused link says why; the reason never changes which links are taken (the parse and the
// check agree on each).
TEST(ListWire, JoinLinkRefusalSaysWhy)
{
    const struct {
        std::string link;
        join_link_error why;
    } cases[] = {
        {"murkdepth://join/198.18.0.5:2000?level=4", join_link_error::none},
        {"MurkDepth://JOIN/[2001:db8::5]:2000/", join_link_error::none},
        {"http://join/1.2.3.4:2000", join_link_error::scheme},
        {"murkdepth:join/1.2.3.4:2000", join_link_error::scheme},
        {"", join_link_error::scheme},
        {"murkdepth://host/1.2.3.4:2000", join_link_error::not_join},
        {"murkdepth://joi", join_link_error::not_join},
        {"murkdepth://join/" + std::string(65, '1'), join_link_error::too_long},
        {"murkdepth://join/", join_link_error::address_missing},
        {"murkdepth://join/:2000", join_link_error::address_missing},
        {"murkdepth://join/1.2.3:2000", join_link_error::address},
        {"murkdepth://join/-1.2.3.4:2000", join_link_error::address},
        {"murkdepth://join/2001:db8::5:2000", join_link_error::address},
        {"murkdepth://join/[2001:db8::5:2000", join_link_error::address},
        {"murkdepth://join/[fe80::1%1]:2000", join_link_error::address},
        {"murkdepth://join/[::ffff:1.2.3.4]:2000", join_link_error::address},
        {"murkdepth://join/host.example:2000", join_link_error::name},
        {"murkdepth://join/host.example", join_link_error::name},
        {"murkdepth://join/0.0.0.0:2000", join_link_error::unusable},
        {"murkdepth://join/224.0.0.1:2000", join_link_error::unusable},
        {"murkdepth://join/[ff02::1]:2000", join_link_error::unusable},
        {"murkdepth://join/1.2.3.4", join_link_error::port_missing},
        {"murkdepth://join/1.2.3.4:", join_link_error::port_missing},
        {"murkdepth://join/[2001:db8::5]", join_link_error::port_missing},
        {"murkdepth://join/1.2.3.4:0", join_link_error::port_range},
        {"murkdepth://join/1.2.3.4:65536", join_link_error::port_range},
        {"murkdepth://join/1.2.3.4:000002000", join_link_error::port_range},
        {"murkdepth://join/1.2.3.4:2000?level=64", join_link_error::level},
        {"murkdepth://join/1.2.3.4:2000?level=", join_link_error::level},
        {"murkdepth://join/1.2.3.4:2000?level=-1", join_link_error::level},
        {"murkdepth://join/1.2.3.4:2000?level=100", join_link_error::level},
        {"murkdepth://join/1.2.3.4:2000?level=4&x=1", join_link_error::trailing},
        {"murkdepth://join/1.2.3.4:2000?udp", join_link_error::trailing},
        {"murkdepth://join/1.2.3.4:2000/level", join_link_error::trailing},
        {"murkdepth://join/1.2.3.4:2000 udp", join_link_error::trailing},
        {"murkdepth://join/1.2.3.4:2000\n\x1b[31m", join_link_error::trailing},
        {"murkdepth://join/[2001:db8::5]x:2000", join_link_error::address},
        {"murkdepth://join/[2001:db8::5]x", join_link_error::trailing},
    };
    for (const auto& c : cases) {
        ip_address a;
        uint16_t p = 0;
        int level = 0;
        EXPECT_EQ(join_link_check(c.link, &a, &p, &level), c.why) << c.link;
        EXPECT_EQ(join_link_parse(c.link, &a, &p, &level), c.why == join_link_error::none) << c.link;
        EXPECT_STRNE(join_link_error_text(c.why), "refused") << c.link;
    }
}

} // namespace

namespace {

// 2,000 proven players at 20 queries a second each (within their own rate) ask for more than the
// service answers in all: it answers at most its total a second and drops the rest unanswered (so
// that reading the socket, where the servers' announcements wait, keeps up), and the servers
// announcing meanwhile are all answered and stay listed.
TEST_F(ServiceTest, QueriesBeyondTheTotalBudgetAreDroppedAndServersStayListed)
{
    struct counter final : datagram_sink {
        uint64_t pages = 0, accepted = 0;
        void send(const mdlist::ip_address&, uint16_t, const uint8_t* d, size_t n) override
        {
            const uint8_t t = message_type(d, n);
            pages += t == MSG_LIST;
            accepted += t == MSG_ACCEPTED;
        }
    } out;
    constexpr int SERVERS = 100, PLAYERS = 2000, SECONDS = 30;
    for (int i = 0; i < SERVERS; ++i)
        list(info(("server " + std::to_string(i)).c_str()), 0x08000000u + uint32_t(i) * 256, PORT);
    ASSERT_EQ(s->size(), size_t(SERVERS));
    auto player = [](int i) { return 0x09000000u + uint32_t(i); };
    std::vector<std::vector<uint8_t>> tokens(PLAYERS, std::vector<uint8_t>(TOKEN_BYTES));
    std::vector<std::vector<uint8_t>> server_tokens(SERVERS, std::vector<uint8_t>(TOKEN_BYTES));
    const uint64_t queries_before = s->stats().queries;
    for (int second = 0; second < SECONDS; ++second) {
        const uint64_t t = T0 + uint64_t(second) * 1000;
        if (second % 25 == 0) {  // fresh tokens (a token is good for its 30 s slot and the next)
            for (int i = 0; i < PLAYERS; ++i)
                s->token(player(i), 5000, t, tokens[size_t(i)].data());
            for (int i = 0; i < SERVERS; ++i)
                s->token(0x08000000u + uint32_t(i) * 256, PORT, t, server_tokens[size_t(i)].data());
        }
        for (int step = 0; step < 20; ++step)  // 20 a second each, 50 ms apart
            for (int i = 0; i < PLAYERS; ++i) {
                const auto q = query(tokens[size_t(i)].data());
                s->handle(q.data(), q.size(), player(i), 5000, t + uint64_t(step) * 50, out);
            }
        if (second % 10 == 9)  // every server announces every 10 s
            for (int i = 0; i < SERVERS; ++i) {
                const auto a = announce(server_tokens[size_t(i)].data(), info(("server " + std::to_string(i)).c_str()));
                s->handle(a.data(), a.size(), 0x08000000u + uint32_t(i) * 256, PORT, t + 999, out);
            }
        s->expire(t + 999);
    }
    const uint64_t answered = s->stats().queries - queries_before;
    EXPECT_LE(answered, uint64_t(config.query_total_rate * SECONDS + config.query_total_burst));
    EXPECT_GE(answered, uint64_t(config.query_total_rate * (SECONDS - 1)));
    EXPECT_EQ(out.accepted, uint64_t(SERVERS * (SECONDS / 10)));
    EXPECT_EQ(s->size(), size_t(SERVERS));
    EXPECT_EQ(s->stats().expired, 0u);
}

} // namespace
