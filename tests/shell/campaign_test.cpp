// A whole campaign as a player plays it, for each side: the menus, every mission of the side
// through its story, briefing, ship select, bay and play (ended by the hidden mission-end key), the
// debriefing's "next", the end movie and a hall-of-fame entry written to the settings file. The
// images and the heap taken by a mission are given back before the next one.
#include "frontend/briefing.h"
#include "frontend/menu.h"
#include "platform/settings.h"
#include "system/cmdline.h"
#include "shell/images.h"
#include "shell/settings.h"
#include "system/game_flags.h"
#include "tests/shell/game_driver.h"
#include "tests/support/heap_in_use.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

int images_in_use()
{
    int n = 0;
    for (const image_entry& e : image_registry)
        n += e.buffer != nullptr;
    return n;
}

// The hall of fame before the campaign: nine scores no campaign ended by the mission-end key
// reaches and one far below any, the entry the new one replaces.
constexpr int32_t SEEDED_SCORES[10] = {90000, 80000, 70000, 60000, 50000, 40000, 30000, 20000, 10000, -1000000};
constexpr int LOWEST = 9;

struct mission_record {
    int32_t mission;
    int32_t screens[8];            // from the briefing (or the story) to the running mission
    int screen_count;
    int images;                    // registered images in the running mission
    size_t heap;                   // heap bytes in use there
    int32_t score;                 // the debriefing's mission score and time
    int32_t time;
};

struct CampaignTest : game_driver {
    void SetUp() override
    {
        game_driver::SetUp();
        // The settings file holds the seeded hall of fame before the program reads it.
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, settings_path(), true));
        plat_settings_set(key, "HighScorePoint", PLAT_REG_BINARY, SEEDED_SCORES, sizeof SEEDED_SCORES);
        ASSERT_TRUE(plat_settings_close(key));
    }

    // Plays the side's twelve missions from the main menu to the end movie.
    std::vector<mission_record> play_campaign(int side_item)
    {
        // The records are kept off the heap while it is measured: room for all is taken first.
        std::vector<mission_record> played;
        played.reserve(12);
        key(SDL_SCANCODE_RETURN);  // "single-player"
        EXPECT_EQ(menu_page_shown, 1);
        key(SDL_SCANCODE_RETURN);  // "new-game"
        EXPECT_EQ(menu_page_shown, 6);
        for (int i = 0; i < side_item; ++i)
            key(SDL_SCANCODE_DOWN);
        key(SDL_SCANCODE_RETURN);  // the side
        passes(100);
        mission_end_key_on = true;
        for (int m = 0; m < 12 && !quit; ++m) {
            mission_record r{};
            r.mission = current_mission;
            {
                const std::vector<int32_t> seen = campaign_screens_to_the_mission();
                r.screen_count = int(std::min<size_t>(seen.size(), std::size(r.screens)));
                std::copy_n(seen.begin(), r.screen_count, r.screens);
            }
            if (screen_mode != 1) {
                ADD_FAILURE() << "mission " << r.mission << " did not start: screen mode " << screen_mode;
                break;
            }
            r.images = images_in_use();
            r.heap = testsupport::heap_in_use();
            key(SDL_SCANCODE_KP_MULTIPLY);  // mission completed
            passes(60);
            EXPECT_EQ(screen_mode, 4) << "the debriefing of mission " << r.mission;
            EXPECT_EQ(briefing_state, 3);
            r.score = mission_score;
            r.time = mission_time;
            played.push_back(r);
            key(SDL_SCANCODE_RIGHT);  // "next"
            key(SDL_SCANCODE_RETURN);
            passes(100);
        }
        mission_end_key_on = false;
        return played;
    }

    // The end movie (skipped with a key) and the name typed into the hall of fame; returns with its
    // page shown.
    void end_movie_and_name()
    {
        EXPECT_EQ(story_state, 2) << "the end movie";
        EXPECT_EQ(screen_mode, 5);
        key(SDL_SCANCODE_SPACE);
        passes(60);
        EXPECT_EQ(story_state, 0);
        EXPECT_TRUE(menu_visible);
        EXPECT_EQ(menu_page_shown, 4) << "the name edit of the hall of fame";
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::strcpy(e.text.text, "tester");
        SDL_PushEvent(&e);
        passes(10);
        key(SDL_SCANCODE_RETURN);
        passes(30);
    }

    void campaign(int side_item, int32_t first_mission)
    {
        ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
        passes(40);
        ASSERT_TRUE(menu_visible);
        ASSERT_EQ(menu_page_shown, 0);
        ASSERT_EQ(HighScorePoint[LOWEST], SEEDED_SCORES[LOWEST]) << "the seeded hall of fame was read";

        const std::vector<mission_record> played = play_campaign(side_item);
        ASSERT_EQ(played.size(), 12u);
        int32_t score_sum = 0, time_sum = 0;
        for (size_t m = 0; m < played.size(); ++m) {
            const mission_record& r = played[m];
            EXPECT_EQ(r.mission, first_mission + 2 * int32_t(m));
            // The story only before the first mission; every mission starts in its base's hangar.
            const std::vector<int32_t> screens =
                m == 0 ? std::vector<int32_t>{5, 4, 3, 2, 1} : std::vector<int32_t>{4, 3, 2, 1};
            EXPECT_EQ(std::vector<int32_t>(r.screens, r.screens + r.screen_count), screens) << "mission " << r.mission;
            score_sum += r.score;
            time_sum += r.time;
            EXPECT_GT(r.time, 0) << "mission " << r.mission << " ran";
        }
        EXPECT_EQ(campaign_score, score_sum) << "the debriefings add up the campaign's score";
        EXPECT_EQ(campaign_time, time_sum) << "and its time";

        // A mission's images and heap are given back: each running mission holds what the first
        // held, measured in the same place (the running mission, settled).
        for (const mission_record& r : played)
            EXPECT_EQ(r.images, played[0].images) << "images in mission " << r.mission;
        const size_t first = played[0].heap;
        for (const mission_record& r : played)
            EXPECT_LE(r.heap, first + HEAP_TOLERANCE) << "heap in mission " << r.mission;
        std::string heaps;
        for (const mission_record& r : played)
            heaps += std::to_string(r.mission) + ":" + std::to_string(r.heap) + " ";
        std::printf("heap per mission: %s\n", heaps.c_str());

        end_movie_and_name();
        EXPECT_EQ(menu_page_shown, PAGE_HALL_OF_FAME);
        key(SDL_SCANCODE_ESCAPE);
        EXPECT_EQ(menu_page_shown, 0) << "back at the main menu";
        EXPECT_NE(game_flags & GAME_FLAG_FRONT_END, 0u);

        // The settings file holds the entry in place of the lowest one; the others stay.
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, settings_path(), false));
        char names[10][16] = {};
        int32_t points[10] = {};
        size_t size = 0;
        ASSERT_TRUE(plat_settings_query(key, "HighScoreName", PLAT_REG_BINARY, names, sizeof names, &size));
        EXPECT_EQ(size, sizeof names);
        ASSERT_TRUE(plat_settings_query(key, "HighScorePoint", PLAT_REG_BINARY, points, sizeof points, &size));
        EXPECT_EQ(size, sizeof points);
        plat_settings_close(key);
        EXPECT_STREQ(names[LOWEST], "tester");
        EXPECT_EQ(points[LOWEST], campaign_score);
        for (int i = 0; i < LOWEST; ++i)
            EXPECT_EQ(points[i], SEEDED_SCORES[i]) << i;

        EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
    }

    // Heap bytes a running mission may hold beyond the first mission's. The sanitizer's count is
    // the program's blocks alone: every mission holds the same but for a passing 2.3 KB seen in
    // some, and 1.5 KB left behind by each of the eleven missions after the first goes past the
    // limit. glibc's count also holds its own bookkeeping (thread and loader records), which grows
    // by about 33 KB over the first missions and then stays: 6 KB a mission still goes past it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr size_t HEAP_TOLERANCE = 16 * 1024;
#else
    static constexpr size_t HEAP_TOLERANCE = 64 * 1024;
#endif
};

TEST_F(CampaignTest, EcoSideFromTheFirstMissionToTheHallOfFame)
{
    campaign(0, 1);
}

TEST_F(CampaignTest, ProSideFromTheFirstMissionToTheHallOfFame)
{
    campaign(1, 2);
}

} // namespace
