// The online score report: which games are reported, the order of the score client's calls, the
// keys and values, ranks with ties, and the early ends on a failed start or begin.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/transport/score_report.h"
#include "system/cmdline.h"
#include "shell/dlls.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

namespace {

// Every call of the fake score client, as "call" or "name key value".
std::vector<std::string> calls;
// Zero is the success value: a test sets one of these nonzero to make that call fail, and SetUp
// puts both back to zero.
int startup_result = 0;
int begin_result = 0;

int fake_startup()
{
    calls.push_back("startup");
    return startup_result;
}
int fake_begin()
{
    calls.push_back("begin");
    return begin_result;
}
int fake_report_int(const char* name, const char* key, int32_t value)
{
    // The record is one line joined with single spaces, for example "BORIS RANK 2", so the
    // expected lists and the " RANK " filter depend on this exact form.
    calls.push_back(std::string(name) + " " + key + " " + std::to_string(value));
    return 0;
}
int fake_end()
{
    calls.push_back("end");
    return 0;
}
int fake_shutdown()
{
    calls.push_back("shutdown");
    return 0;
}

struct player {
    int32_t slot;
    const char* name;
    int32_t score, kills;
};

// The report reads its input from globals and calls through the vx_api table, so the fixture sets
// both before each test and clears them afterwards, leaving nothing for later tests in the same
// program.
class ScoreReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        startup_result = begin_result = 0;
        // Clearing the whole table first leaves every entry but the five fakes null.
        vx_api = {};
        vx_api.VXStartup = fake_startup;
        vx_api.VXScoreBeginReport = fake_begin;
        vx_api.VXScoreReportInt = fake_report_int;
        vx_api.VXScoreEndReport = fake_end;
        vx_api.VXShutdown = fake_shutdown;
        // The defaults describe a game that is reported; each test then changes only what it is
        // about.
        network_mode = 2;
        team_play = false;
        net_level = 3;
        net_own_slot = 0;
        for (int s = 0; s < PLAYER_SLOTS; ++s) {
            // A pilot of -1 marks an empty slot, so the table starts with nobody in it.
            player_slot_pilot[s] = -1;
            player_score[s] = player_kills[s] = 0;
            std::memset(player_name[s], 0, sizeof player_name[s]);
        }
    }
    void TearDown() override
    {
        vx_api = {};
        network_mode = 0;
        team_play = false;
        net_level = 0;
        net_own_slot = 0;
    }
    // Adds players to the table without clearing the other slots. The pilot is slot + 100, so even
    // slot 0 gets a number that differs from its slot and from the -1 of an empty one.
    void seat(std::initializer_list<player> players)
    {
        for (const player& p : players) {
            player_slot_pilot[p.slot] = p.slot + 100;
            std::snprintf(player_name[p.slot], sizeof player_name[p.slot], "%s", p.name);
            player_score[p.slot] = p.score;
            player_kills[p.slot] = p.kills;
        }
    }
};

// DORA's 700 is rank 1, ANNA and BORIS share rank 2, and CARL, fourth in order, gets rank 4 rather
// than 3.
TEST_F(ScoreReport, TiedScoresShareTheRankAndTheNextTakesItsPosition)
{
    // Slots out of score order; slot 5 and slot 2 tie at 500 and keep slot order.
    seat({{2, "ANNA", 500, 4}, {5, "BORIS", 500, 6}, {9, "CARL", 200, 1}, {0, "DORA", 700, 9}});
    // The own player is neither the first slot nor the top score, so the three game-wide values
    // under BORIS show that their name comes from net_own_slot.
    net_own_slot = 5;
    net_level = 7;
    online_score_report();
    const std::vector<std::string> expected = {
        "startup",         "begin",          "BORIS num_players 4", "BORIS valid_game 1", "BORIS LEVEL 7",
        "DORA RANK 1",     "DORA SCORE 700", "DORA KILLS 9",        "ANNA RANK 2",        "ANNA SCORE 500",
        "ANNA KILLS 4",    "BORIS RANK 2",   "BORIS SCORE 500",     "BORIS KILLS 6",      "CARL RANK 4",
        "CARL SCORE 200",  "CARL KILLS 1",   "end",                 "shutdown"};
    EXPECT_EQ(calls, expected);
}

TEST_F(ScoreReport, RanksOfTheTableOneOneThree)
{
    seat({{0, "A", 500, 0}, {1, "B", 500, 0}, {2, "C", 200, 0}});
    online_score_report();
    std::vector<std::string> ranks;
    for (const std::string& c : calls)
        if (c.find(" RANK ") != std::string::npos)
            ranks.push_back(c);
    EXPECT_EQ(ranks, (std::vector<std::string>{"A RANK 1", "B RANK 1", "C RANK 3"}));
}

// A negative score is still ranked and keeps its sign.
TEST_F(ScoreReport, SinglePlayerIsRankOneOfOne)
{
    seat({{3, "SOLO", -20, 0}});
    net_own_slot = 3;
    online_score_report();
    const std::vector<std::string> expected = {"startup",       "begin",          "SOLO num_players 1",
                                               "SOLO valid_game 1", "SOLO LEVEL 3",  "SOLO RANK 1",
                                               "SOLO SCORE -20", "SOLO KILLS 0",  "end",
                                               "shutdown"};
    EXPECT_EQ(calls, expected);
}

TEST_F(ScoreReport, GamesThatAreNotReportedMakeNoCall)
{
    struct {
        const char* name;
        int32_t mode;
        bool team;
        bool players;
    } cases[] = {{"DirectPlay game", 0, false, true},
                 {"team game, lobby", 1, true, true},
                 {"team game, direct UDP", 2, true, true},
                 {"no player", 2, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh table: without this, the players seated by the earlier cases
        // would still be there in the "no player" case.
        SetUp();
        network_mode = c.mode;
        team_play = c.team;
        if (c.players)
            seat({{0, "A", 10, 1}, {1, "B", 5, 0}});
        online_score_report();
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(ScoreReport, LobbyGameIsReported)
{
    network_mode = 1;
    seat({{0, "A", 10, 1}});
    online_score_report();
    // Stops the test here on an empty list, because front and back on an empty vector are
    // undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "startup");
    EXPECT_EQ(calls.back(), "shutdown");
}

// A client that did not start is not shut down either, unlike after a failed begin, where startup
// had succeeded.
TEST_F(ScoreReport, FailedStartupMakesNoFurtherCall)
{
    seat({{0, "A", 10, 1}, {1, "B", 5, 0}});
    startup_result = 4;
    online_score_report();
    EXPECT_EQ(calls, std::vector<std::string>{"startup"});
}

TEST_F(ScoreReport, FailedBeginStillShutsTheClientDown)
{
    seat({{0, "A", 10, 1}, {1, "B", 5, 0}});
    begin_result = 2;
    online_score_report();
    EXPECT_EQ(calls, (std::vector<std::string>{"startup", "begin", "shutdown"}));
}

TEST_F(ScoreReport, UnterminatedNameAndOwnSlotOutsideTheTable)
{
    seat({{0, "X", 1, 0}});
    // Overwrites the terminator that seat wrote, so the name fills its field and a read that looks
    // for a zero byte would run past it.
    std::memset(player_name[0], 'Q', sizeof player_name[0]);
    net_own_slot = 40;
    online_score_report();
    const std::string sixteen(16, 'Q');
    ASSERT_GE(calls.size(), 3u);
    // With the own slot out of range, the game-wide values are expected under the name of the one
    // seated player.
    EXPECT_EQ(calls[2], sixteen + " num_players 1");
    EXPECT_EQ(calls[5], sixteen + " RANK 1");
}

} // namespace
