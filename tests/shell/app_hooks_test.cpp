// The hooks the program installs: the world's sounds and force-feedback effects reach the sound
// channels and the joystick effects; the multiplayer layer reaches the input timer, the chat
// line's keys, characters and overlay, and the player's settings.
#include "core/core.h"
#include "frontend/menu.h"
#include "net/transport/client.h"
#include "net/transport/records.h"
#include "net/transport/services.h"
#include "net/transport/session.h"
#include "pack/pack.h"
#include "platform/audio.h"
#include "platform/dialog.h"
#include "app/app.h"
#include "shell/bindings.h"
#include "shell/charring.h"
#include "shell/input_timer.h"
#include "shell/input_devices.h"
#include "shell/services.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "tests/shell/input_test_support.h"
#include "tests/shell/sound_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the wiring that app_hooks_install() puts between the simulation, the network layer and
// the shell. A test calls the sending side, such as sim_out_sound_play or a net_services entry,
// and looks for the effect on the receiving side: a sound channel, a joystick effect, the settings
// file or a texture's bytes. All of this is process-wide state, so the fixture installs the hooks
// before each test and takes them out afterwards. The two variables here record what the fake
// force-feedback backend was asked to do.
std::vector<std::string> effects_played;
int effects_created;

struct AppHooks : ::testing::Test {
    temp_dir data, config;

    void SetUp() override
    {
        // Set before the settings and packs are touched, so that both come from this test's own
        // directories. The last argument replaces a value already in the environment.
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        settings_defaults();
        plat_dialog_clear();
        plat_audio_set_manual(true);
        effects_played.clear();
        sim_out_hook_set(nullptr);
        app_hooks_install();
    }
    void TearDown() override
    {
        // The same functions start with 1 and shut down with 2. Sound goes first because it was
        // started on top of the open pack.
        sound_startup_shutdown(2);
        pack_open_close(2);
        plat_audio_hooks_reset();
        // The hook tables are emptied by assignment, so a later test cannot reach a receiver
        // through an entry left behind here.
        sim_out_hooks = {};
        shell_services = {};
        net_services.chat = {};
        net_services.session = {};
        keyboard_state[ChatKey] = 0;
        char_capture_off();
        chat_typing = false;
        chat_reset();
    }
};

TEST_F(AppHooks, WorldSoundsReachTheSoundChannels)
{
    data.write("GAMEDATA/PACK0.DAT", "");
    std::string err;
    ASSERT_TRUE(pack_build(sound_pack_files(), data.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
    ASSERT_EQ(pack_open_close(1), 1);
    ASSERT_EQ(sound_startup_shutdown(1), 1);
    ASSERT_TRUE(sound_ready);

    // The counter runs on through the process, so the test compares it with its value just before
    // the call.
    const uint32_t before = play_counter;
    sim_out_sound_play(15, 7 * 16 + 2, 90000, 0.0f, 0.0f, 0.0f, 0, 1.0f);
    EXPECT_EQ(play_counter, before + 1);
    bool found = false;
    // Which channel gets the sound is not fixed, so all are searched for the same id, key (7 * 16
    // + 2 = 114) and priority.
    for (int i = 0; i < sound_channel_count(); ++i)
        found |= sound_channels[i].sound_id == 15 && sound_channels[i].key == 7 * 16 + 2 &&
                 sound_channels[i].priority == 90000;
    EXPECT_TRUE(found) << "the world's sound holds a channel";

    sim_out_sound_stop(15, 7 * 16 + 2);
    for (int i = 0; i < sound_channel_count(); ++i)
        EXPECT_FALSE(sound_channels[i].sound_id == 15 && sound_channels[i].priority != 0) << "stopped again";
}

TEST_F(AppHooks, WorldForceFeedbackReachesTheJoystickEffects)
{
    // The fakes have to be in place before input starts, because the start already creates the
    // effects.
    force_feedback_backend.play = [](int id, int32_t x, int32_t y, int32_t gain) {
        effects_played.push_back(std::to_string(id) + ":" + std::to_string(x) + "," + std::to_string(y) + ":" +
                                 std::to_string(gain));
        return true;
    };
    // Returns the count before raising it, so the effects get the ids 0 to 3.
    force_feedback_backend.create = [](int, const plat_effect&) { return effects_created++; };
    force_feedback_backend.joystick_haptic = [](int j) { return j == 0; };
    force_feedback_backend.destroy_all = [] {};
    effects_created = 0;
    virtual_joystick stick;
    ASSERT_TRUE(stick.attach());
    ASSERT_EQ(input_startup_shutdown(1), 1);
    ASSERT_EQ(effects_created, 4);
    EnableForceFeedback = true;
    // At this power the gain of 2000 arrives unchanged.
    force_feedback_power = 10000;

    sim_out_force_feedback(1, 3, -4, 2000);
    // Input is shut down before the results are checked, since a failing ASSERT leaves the test at
    // once and would skip it.
    input_startup_shutdown(2);
    stick.detach();
    ASSERT_EQ(effects_played.size(), 1u);
    EXPECT_EQ(effects_played[0], "1:3,-4:2000");
}

TEST_F(AppHooks, MultiplayerReachesTheInputTimerTheChatLineAndThePlayersSettings)
{
    EXPECT_EQ(shell_services.client_send_tick, &client_send_tick);

    menu_visible = false;
    // The chat line advances by one step per call: key down opens the capture, key up starts
    // typing, and character 27 (Escape) ends both.
    keyboard_state[ChatKey] = 1;
    chat_line(nullptr);
    EXPECT_TRUE(char_capture) << "the chat key opens the shell's character capture";
    keyboard_state[ChatKey] = 0;
    chat_line(nullptr);
    EXPECT_TRUE(chat_typing);
    char_ring_put(27);
    chat_line(nullptr);
    EXPECT_FALSE(char_capture);
    EXPECT_FALSE(chat_typing);

    ASSERT_NE(net_services.session.player_settings_save, nullptr);
    ASSERT_EQ(settings_load(), 1);
    // The name is set after loading, so that the load cannot overwrite it before the save.
    std::strcpy(ShipName, "diver");
    net_services.session.player_settings_save();
    std::ifstream in(settings_path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("diver"), std::string::npos) << text.str();
}

} // namespace

// The simulation asks for a player vehicle's texture by its class code (the player slot + 1);
// the program's hook loads the variant of the slot's colour and ship into that class's texture:
// two players of different colours show different skins, each the pack's variant file.
TEST_F(AppHooks, PlayerColoursReachTheShipTextures)
{
    // Replaces the temporary directory from SetUp, because this test compares with real texture
    // files.
    setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
    ASSERT_EQ(pack_open_close(1), 1);
    const uint32_t flags = game_flags;
    const bool board = glide_active;
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    glide_active = false;  // the software slots (a start earlier in the process may leave the board on)
    ASSERT_EQ(render_assets_load(1), 1);
    auto file = [](const char* name) {
        // An empty result skips the read and then fails the size checks below.
        std::vector<uint8_t> b(pack_file_size(name));
        if (!b.empty())
            pack_read(name, b.data(), uint32_t(b.size()));
        return b;
    };
    auto texels = [](int class_code) {
        // Copies the class's first software texture out of its slot, so a later reload cannot
        // change a result already taken.
        const uint8_t* t = reinterpret_cast<const uint8_t*>(
            texture_slot_address[SOFT_SLOT_FIRST + class_first_slot_soft[class_code]]);
        return std::vector<uint8_t>(t, t + 32768);
    };
    const std::vector<uint8_t> red = file("sc03.565"), blue = file("he0a.565");
    ASSERT_EQ(red.size(), 32768u);
    ASSERT_EQ(blue.size(), 32768u);
    ASSERT_NE(red, blue);
    // Without this, the matches below could hold even if the reload did nothing.
    ASSERT_NE(texels(1), red);  // the default skins before
    ASSERT_NE(texels(2), blue);
    // Player slots count from 0 and class codes from 1, so slot 0 is class 1. The file name joins
    // the ship's prefix and the colour in two hex digits: scout with 3 gives sc03, heavy with 10
    // gives he0a.
    player_color[0] = 3;
    player_ship_type[0] = 1;  // scout
    player_color[1] = 10;
    player_ship_type[1] = 2;  // heavy
    sim_out_texture_reload(1);
    sim_out_texture_reload(2);
    EXPECT_EQ(texels(1), red);
    EXPECT_EQ(texels(2), blue);
    // The assets are released here, before TearDown closes the pack, and the saved globals are put
    // back for later tests.
    render_assets_load(2);
    game_flags = flags;
    glide_active = board;
    player_color[0] = player_color[1] = 0;
    player_ship_type[0] = player_ship_type[1] = 0;
}
