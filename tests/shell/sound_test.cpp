// Sound table and channels over the software mixer in manual mode.
#include "platform/audio.h"
#include "pack/pack.h"
#include "platform/dialog.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "tests/shell/sound_fixture.h"
#include "tests/support/temp_dir.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs the sound code from pack file to mixed samples and checks its channels, voices, speech
// queue and settings on the way. A test packs the effects and starts the sound system, then
// sound_play claims a channel and a voice (or queues a warning), sound_update passes the values to
// the buffers and starts them, mix moves playback on, and sound_reap_channels frees what has
// ended. The order matters, since a request reaches its buffer at the next sound_update. Settings,
// channels and queue are globals shared by the tests, so the fixture resets what they change. One
// test at the end leaves the fixture aside and records through SDL's disk driver.
struct SoundTest : ::testing::Test {
    temp_dir data, config;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        // Tests write straight to globals such as PrimaryBuffers, PrimaryFreq and iFxMessage, so
        // each test starts again from the defaults.
        settings_defaults();
        plat_dialog_clear();
        plat_dialog_set_answer(PLAT_ID_OK);
        plat_audio_set_manual(true);
        voices_enabled = true;
        stereo_swap = 0;
    }
    void TearDown() override
    {
        // Sound goes down before the pack its files came from.
        sound_startup_shutdown(2);
        pack_open_close(2);
        // Failures switched on with plat_audio_fail must not reach the next test, and the disk
        // driver test opens its device without choosing a mode itself.
        plat_audio_hooks_reset();
    }

    // An ASSERT in this helper leaves the helper, not the calling test, which runs on with the
    // failure recorded.
    void make_pack(std::vector<pack_input_file> files)
    {
        // Puts a file at the target path first, so the GAMEDATA folder exists when pack_build is
        // given the same path.
        data.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build(std::move(files), data.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        ASSERT_EQ(pack_open_close(1), 1);
    }
    // The default of 2205 samples lasts 0.2 s at 11025 Hz, which is 4410 output frames at 22050
    // Hz. Tests that wait for a sound to end choose their mix lengths from this.
    void start(uint32_t frames = 2205)
    {
        make_pack(sound_pack_files(frames));
        ASSERT_EQ(sound_startup_shutdown(1), 1);
        ASSERT_TRUE(sound_ready);
    }

    // Gives 0 for a voice slot the sound does not use.
    static uint32_t buffer(uint32_t id, uint32_t voice) { return sound_voice_buffers[id][voice]; }
    static plat_audio_buffer_state state(uint32_t id, uint32_t voice)
    {
        plat_audio_buffer_state st{};
        EXPECT_TRUE(plat_audio_buffer_get(buffer(id, voice), &st));
        return st;
    }
    // Counts bytes, not samples: 250 samples of a 16-bit mono sound give 500.
    static uint32_t position(uint32_t id, uint32_t voice)
    {
        uint32_t p = 0;
        plat_audio_buffer_position(buffer(id, voice), &p);
        return p;
    }
    // Output is stereo, hence two values per frame. The samples are thrown away; the call is made
    // to move the buffers' play positions on.
    static void mix(uint32_t frames)
    {
        std::vector<int16_t> out(frames * 2);
        plat_audio_mix(out.data(), frames);
    }
    // A priority of 0 marks a free channel, so counting the others gives the channels in use.
    static int active_channels()
    {
        int n = 0;
        for (int i = 0; i < sound_channel_count(); ++i)
            n += sound_channels[i].priority != 0;
        return n;
    }
    // Returns a pointer into the live channel array, so its fields change with later calls and the
    // slot may come to hold another sound. Null means no busy channel has this id and key. Queued
    // warnings are found under key 0, whatever key they were requested with.
    static const sound_channel* channel_of(uint32_t id, uint32_t key)
    {
        for (int i = 0; i < sound_channel_count(); ++i)
            if (sound_channels[i].priority && sound_channels[i].sound_id == id && sound_channels[i].key == key)
                return &sound_channels[i];
        return nullptr;
    }
};

TEST_F(SoundTest, StartLoadsEveryVoiceWithItsControlsAndFormat)
{
    start(1000);
    int voices = 0;
    for (const auto& e : sound_table)
        voices += int(e.voices);
    // Each voice has a buffer of its own, so the count is the sum of the table's voices.
    EXPECT_EQ(plat_audio_buffer_count(), voices);
    plat_audio_buffer_state engine = state(0, 2);
    EXPECT_EQ(engine.controls, PA_CTRL_VOLUME | PA_CTRL_PAN | PA_CTRL_FREQUENCY);
    // 1000 samples of 2 bytes; the 8-bit sound below needs 1000 bytes for the same length.
    EXPECT_EQ(engine.bytes, 2000u);
    EXPECT_EQ(state(6, 0).controls, 0u);
    plat_audio_buffer_state dock = state(20, 0);
    EXPECT_EQ(dock.format.bits, 8);
    EXPECT_EQ(dock.format.rate, 11025u);
    EXPECT_EQ(dock.bytes, 1000u);
    // Sound 1 has no third voice, so that slot stays 0.
    EXPECT_EQ(buffer(1, 2), 0u);
    EXPECT_EQ(plat_audio_rate(), 22050u);
}

TEST_F(SoundTest, MissingFileOrFailedBufferEndsTheStart)
{
    auto files = sound_pack_files(100);
    files.erase(std::remove_if(files.begin(), files.end(), [](const pack_input_file& f) { return f.name == "Kar.snd"; }),
                files.end());
    make_pack(files);
    // A start that fails returns 0. A missing device is different: it returns 1 and the game runs
    // silent.
    EXPECT_EQ(sound_startup_shutdown(1), 0);
    EXPECT_FALSE(sound_ready);
    // Clears away the half-finished start and closes the pack, so the second case begins from
    // nothing with a new pack.
    sound_startup_shutdown(2);
    pack_open_close(2);

    make_pack(sound_pack_files(100));
    // The files are complete this time; what fails is the making of a buffer.
    plat_audio_fail(PA_STEP_DUPLICATE, true);
    EXPECT_EQ(sound_startup_shutdown(1), 0);
    EXPECT_FALSE(sound_ready);
    // Neither failure shows a box here; the caller learns of it from the return value.
    EXPECT_TRUE(plat_dialog_captured().empty());
}

TEST_F(SoundTest, NoDeviceOrNoFormatRunsSilentWithOneWarning)
{
    make_pack(sound_pack_files(100));
    plat_audio_fail(PA_STEP_CREATE, true);
    EXPECT_EQ(sound_startup_shutdown(1), 1);
    EXPECT_FALSE(sound_ready);
    ASSERT_EQ(plat_dialog_captured().size(), 1u);
    EXPECT_EQ(plat_dialog_captured()[0].caption, "Murk Depth warning...");
    EXPECT_EQ(plat_dialog_captured()[0].text,
              "You have not DirectSound\u00ae acceptable soundcard or wave device is busy (media player or anything "
              "else uses it)!\nNo sound device could be opened, so the game runs without sound.\n"
              "This message is not shown again.");
    EXPECT_TRUE(iFxMessage);
    // Warned once per run.
    EXPECT_EQ(sound_startup_shutdown(1), 1);
    EXPECT_EQ(plat_dialog_captured().size(), 1u);

    // The flag set by the first warning would also hold back the second one.
    iFxMessage = false;
    // The create failure has to go first, or the start would never reach the format step.
    plat_audio_fail(PA_STEP_CREATE, false);
    plat_audio_fail(PA_STEP_FORMAT, true);
    EXPECT_EQ(sound_startup_shutdown(1), 1);
    EXPECT_FALSE(sound_ready);
    ASSERT_EQ(plat_dialog_captured().size(), 2u);
    EXPECT_EQ(plat_dialog_captured()[1].caption, "Warning...");
    // The box names the setting that chose the rate, not another application.
    EXPECT_EQ(plat_dialog_captured()[1].text.find("another application"), std::string::npos);
    EXPECT_NE(plat_dialog_captured()[1].text.find("PrimaryFreq"), std::string::npos);

    // Silent: every routine returns at once.
    sound_play(12, 1, 1000, 0, 0, 0, 0, 1.0f);
    sound_update();
    EXPECT_EQ(active_channels(), 0);
    // The counter still at 0 shows the request was turned away before it was counted, not just
    // played without output.
    EXPECT_EQ(play_counter, 0u);
}

TEST_F(SoundTest, TheNoDeviceWarningShowsOnceAndIsRememberedForTheNextRuns)
{
    // No sound system, and a sound system whose output device cannot be opened.
    for (const plat_audio_step step : {PA_STEP_CREATE, PA_STEP_OPEN}) {
        SCOPED_TRACE(step);
        // Both switches are set on each pass, so the second pass does not keep the failure of the
        // first.
        plat_audio_fail(PA_STEP_CREATE, step == PA_STEP_CREATE);
        plat_audio_fail(PA_STEP_OPEN, step == PA_STEP_OPEN);
        settings_defaults();
        // The first pass stored the flag, and reading it back would silence the warning this pass
        // waits for. Loading with no file still returns 1.
        std::remove(settings_path());
        ASSERT_EQ(settings_load(), 1);
        plat_dialog_clear();
        EXPECT_EQ(sound_startup_shutdown(1), 1);
        ASSERT_EQ(plat_dialog_captured().size(), 1u);
        EXPECT_EQ(plat_dialog_captured()[0].buttons, std::vector<std::string>{"OK"});
        EXPECT_NE(plat_dialog_captured()[0].text.find("No sound device"), std::string::npos);

        // The next run reads what was stored, and does not warn again.
        settings_defaults();
        // The defaults have just cleared the flag in memory, so finding it set below proves that
        // the start itself wrote it to the settings file.
        ASSERT_EQ(settings_load(), 1);
        EXPECT_TRUE(iFxMessage);
        plat_dialog_clear();
        EXPECT_EQ(sound_startup_shutdown(1), 1);
        EXPECT_TRUE(plat_dialog_captured().empty());
    }
}

TEST_F(SoundTest, PositionGivesVolumeAndPanUntilTheCutOff)
{
    start();
    struct pos_case {
        float x, y, z;
        bool plays;
        int32_t volume, pan;
    };
    // Volume is minus the distance, cut to a whole number, and 3600 is the last distance that
    // plays. Pan is 20 times the distance to x = -50 less the distance to x = 50, each cut first.
    // For (30, 0, 40) the volume is -50, and the distances 89 and 44 give a pan of 900. For x =
    // 1000 they are 1050 and 950, which gives 2000.
    const pos_case cases[] = {
        {0, 0, 3600, true, -3600, 0},
        {0, 3601, 0, false, 0, 0},
        {1000, 0, 0, true, -1000, 2000},
        {-1000, 0, 0, true, -1000, -2000},
        {30, 0, 40, true, -50, 20 * (int32_t(std::sqrt(80.0f * 80 + 1600)) - int32_t(std::sqrt(20.0f * 20 + 1600)))},
    };
    uint32_t key = 16;
    for (const auto& c : cases) {
        // A fresh key for each case makes it a new request, not a retrigger of an earlier one.
        ++key;
        sound_play(1, key, 500, c.x, c.y, c.z, 0, 1.0f);
        sound_update();
        const sound_channel* ch = channel_of(1, key);
        if (!c.plays) {
            EXPECT_EQ(ch, nullptr);
            // A sound beyond the cut-off must give back its voice as well as its channel, or the
            // voice would stay claimed with nothing playing.
            EXPECT_EQ(voice_states[1][0].priority + voice_states[1][1].priority, 0u);
            EXPECT_FALSE(plat_audio_buffer_playing(buffer(1, 0)));
            EXPECT_FALSE(plat_audio_buffer_playing(buffer(1, 1)));
            continue;
        }
        ASSERT_NE(ch, nullptr);
        plat_audio_buffer_state st = state(1, ch->voice);
        EXPECT_TRUE(st.playing);
        EXPECT_EQ(st.volume, c.volume) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(st.pan, c.pan) << c.x << "," << c.y << "," << c.z;
        sound_stop(1, key);
    }
    // Swapped stereo negates the pan on the buffer.
    stereo_swap = 0xFFFFFFFFu;
    sound_play(1, 99, 500, 1000, 0, 0, 0, 1.0f);
    sound_update();
    EXPECT_EQ(state(1, channel_of(1, 99)->voice).pan, -2000);
}

TEST_F(SoundTest, AChannelSetsANewBufferEvenWhenItsLastValuesMatch)
{
    start();
    sound_play(1, 1, 500, 1000, 0, 0, 0, 1.0f);
    sound_update();
    // Frees the channel, which may still remember a volume of -1000 and a pan of 2000 from sound
    // 1.
    sound_stop(1, 1);
    // Another sound in the same channel at the same place: its own buffer still gets the values.
    sound_play(2, 1, 500, 1000, 0, 0, 0, 1.0f);
    sound_update();
    // The test means something only if the same channel is used again, so that is checked before
    // the values.
    ASSERT_EQ(channel_of(2, 1), &sound_channels[0]);
    EXPECT_EQ(state(2, 0).volume, -1000);
    EXPECT_EQ(state(2, 0).pan, 2000);
}

TEST_F(SoundTest, RetriggerRestartsAOneShotButOnlyUpdatesALoop)
{
    start();
    sound_play(5, 7, 100, 10, 0, 0, 0, 1.0f);
    sound_update();
    mix(500);  // 250 samples at 11025 Hz
    EXPECT_EQ(position(5, 0), 500u);
    sound_play(5, 7, 200, 20, 0, 0, 0, 1.0f);
    // The same id and key find the channel already playing, so no second one is taken.
    EXPECT_EQ(active_channels(), 1);
    sound_update();
    // The one-shot went back from byte 500 to its start, and took the priority and distance of the
    // new request.
    EXPECT_EQ(position(5, 0), 0u);
    EXPECT_EQ(channel_of(5, 7)->priority, 200u);
    EXPECT_EQ(state(5, 0).volume, -20);

    // Engine: looping; a retrigger keeps the position and applies the new place.
    sound_play(0, 3, 100, 10, 0, 0, 0, 1.0f);
    sound_update();
    mix(500);
    sound_play(0, 3, 100, 0, 0, 300, 0, 1.0f);
    sound_update();
    const sound_channel* ch = channel_of(0, 3);
    // Still at byte 500, where the 500 mixed frames left it, so the loop was not rewound.
    EXPECT_EQ(position(0, ch->voice), 500u);
    EXPECT_EQ(state(0, ch->voice).volume, -300);
    EXPECT_TRUE(state(0, ch->voice).looping);
    // A loop keeps playing past its end.
    mix(5000);
    EXPECT_TRUE(plat_audio_buffer_playing(buffer(0, ch->voice)));
}

TEST_F(SoundTest, FrequencyChangesOfFiftyHertzOrLessAreIgnored)
{
    start();
    sound_play(0, 1, 100, 0, 0, 0, 8000, 1.0f);
    sound_update();
    const sound_channel* ch = channel_of(0, 1);
    EXPECT_EQ(state(0, ch->voice).frequency, 8000u);
    // Exactly 50 Hz away, so the buffer stays at 8000.
    sound_play(0, 1, 100, 0, 0, 0, 8050, 1.0f);
    sound_update();
    EXPECT_EQ(state(0, ch->voice).frequency, 8000u);
    // 51 Hz below the 8000 still in the buffer, the smallest difference that is applied.
    sound_play(0, 1, 100, 0, 0, 0, 7949, 1.0f);
    sound_update();
    EXPECT_EQ(state(0, ch->voice).frequency, 7949u);
    // Frequency 0 keeps the table rate for a new sound.
    sound_play(0, 2, 100, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(channel_of(0, 2)->frequency, 11025u);
}

TEST_F(SoundTest, GroupsPickAMemberAndOutOfRangeIdsPlayNothing)
{
    start();
    std::set<uint32_t> seen;
    // Forty requests give the group room to pick both of its members, sounds 8 and 9.
    for (uint32_t key = 1; key <= 40; ++key) {
        sound_play(SOUND_GROUP, key, 10, 0, 0, 0, 0, 1.0f);
        for (int i = 0; i < sound_channel_count(); ++i)
            if (sound_channels[i].priority && sound_channels[i].key == key)
                seen.insert(sound_channels[i].sound_id);
        // Switching effects off and on empties the channels, so earlier picks do not hold voices
        // that the next request needs.
        sound_toggle_effects();
        sound_toggle_effects();
    }
    EXPECT_EQ(seen, (std::set<uint32_t>{8, 9}));

    uint32_t before = play_counter;
    // The table holds ids 0 to 34, so 35 is the first one past its end.
    for (uint32_t id : {35u, 1000u, 0xFFFF0001u, 0xFFFFFFFEu, SOUND_NONE})
        sound_play(id, 1, 10, 0, 0, 0, 0, 1.0f);
    // A valid sound with priority 0 is refused too, since 0 is how a free channel is marked.
    sound_play(3, 1, 0, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(play_counter, before);
    EXPECT_EQ(active_channels(), 0);
}

TEST_F(SoundTest, BusyVoicesAndChannelsDropLessImportantRequestsAndEvictTheLeast)
{
    // Four channels are few enough to fill with single sounds, so the eviction below can be
    // reached.
    PrimaryBuffers = 4;
    start();
    // "Threat Beep" has one voice: a lower priority cannot take it.
    sound_play(6, 1, 500, 0, 0, 0, 0, 1.0f);
    sound_play(6, 2, 400, 0, 0, 0, 0, 1.0f);
    EXPECT_NE(channel_of(6, 1), nullptr);
    EXPECT_EQ(channel_of(6, 2), nullptr);
    // 600 beats the 500 that holds the single voice. The loser's channel is freed with it, so one
    // channel remains in use.
    sound_play(6, 3, 600, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(channel_of(6, 1), nullptr);
    EXPECT_NE(channel_of(6, 3), nullptr);
    EXPECT_EQ(active_channels(), 1);

    // With sound 6 at 600 already playing, these fill the four channels with priorities 600, 300,
    // 200 and 700.
    sound_play(7, 1, 300, 0, 0, 0, 0, 1.0f);
    sound_play(11, 1, 200, 0, 0, 0, 0, 1.0f);
    sound_play(12, 1, 700, 0, 0, 0, 0, 1.0f);
    sound_update();
    EXPECT_EQ(active_channels(), 4);
    // All four channels busy: 100 is dropped, 250 evicts the 200 one and stops its buffer.
    sound_play(15, 1, 100, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(channel_of(15, 1), nullptr);
    sound_play(15, 1, 250, 0, 0, 0, 0, 1.0f);
    EXPECT_NE(channel_of(15, 1), nullptr);
    EXPECT_EQ(channel_of(11, 1), nullptr);
    EXPECT_FALSE(plat_audio_buffer_playing(buffer(11, 0)));
    // The evicted sound's voice must be free again, or later requests for it would be measured
    // against a priority of 200 that no longer plays.
    EXPECT_EQ(voice_states[11][0].priority, 0u);
}

TEST_F(SoundTest, ReapingFreesChannelsWhoseBuffersEnded)
{
    start(1000);
    sound_play(12, 1, 100, 0, 0, 0, 0, 1.0f);
    sound_play(3, 1, 100, 5, 0, 0, 0, 1.0f);
    sound_reap_channels();  // not started yet: kept
    EXPECT_EQ(active_channels(), 2);
    sound_update();
    mix(1000);  // 1000 samples at 11025 Hz last about 2000 output frames
    sound_reap_channels();
    EXPECT_EQ(active_channels(), 2);
    // 2100 frames in all, past the 2000 or so that the sounds last.
    mix(1100);
    sound_reap_channels();
    EXPECT_EQ(active_channels(), 0);
    EXPECT_EQ(voice_states[12][0].priority, 0u);
    EXPECT_EQ(voice_states[3][0].priority, 0u);
}

TEST_F(SoundTest, SpeechWaitsForTheSpeakingChannelAndAFullQueueDropsTheOldest)
{
    start(1000);
    // Sounds 25 to 27 are warnings: the request joins the queue and takes no channel yet.
    sound_play(25, 9, 10, 0, 0, 0, 0, 1.0f);
    sound_play(26, 9, 10, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(speech_queue.count, 2u);
    sound_update();
    const sound_channel* c25 = channel_of(25, 0);
    ASSERT_NE(c25, nullptr);
    // The caller's priority of 10 and key of 9 are not kept; the queue plays the warning at
    // SPEECH_PRIORITY under key 0.
    EXPECT_EQ(c25->priority, SPEECH_PRIORITY);
    EXPECT_EQ(c25->speech, 1u);
    EXPECT_TRUE(plat_audio_buffer_playing(buffer(25, 0)));
    // Sound 25 is still speaking, so this update must leave 26 in the queue.
    sound_update();
    EXPECT_EQ(channel_of(26, 0), nullptr);
    mix(2100);
    // The ended warning holds its channel until it is reaped, so reaping comes before the update
    // that starts the next one.
    sound_reap_channels();
    sound_update();
    EXPECT_NE(channel_of(26, 0), nullptr);
    EXPECT_EQ(speech_queue.count, 0u);

    // 33 warnings queued: only the oldest is dropped, the other 32 wait in order.
    sound_toggle_effects();
    sound_toggle_effects();
    sound_play(25, 0, 1, 0, 0, 0, 0, 1.0f);
    // One 25, thirty-one 26s and one 27 make 33 requests for 32 places, so the 25 is lost.
    for (int i = 0; i < 31; ++i)
        sound_play(26, 0, 1, 0, 0, 0, 0, 1.0f);
    sound_play(27, 0, 1, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(speech_queue.count, 32u);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < speech_queue.count; ++i)
        order.push_back(speech_queue.id[(speech_queue.read + i) % SPEECH_QUEUE_SIZE]);
    std::vector<uint32_t> expect(31, 26);
    expect.push_back(27);
    EXPECT_EQ(order, expect);
    sound_update();
    EXPECT_NE(channel_of(26, 0), nullptr);
    EXPECT_EQ(speech_queue.count, 31u);

    // Voices off: warnings are dropped, other sounds still play.
    sound_toggle_effects();
    sound_toggle_effects();
    voices_enabled = false;
    sound_play(27, 0, 10, 0, 0, 0, 0, 1.0f);
    sound_play(16, 1, 10, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(speech_queue.count, 0u);
    EXPECT_NE(channel_of(16, 1), nullptr);
}

TEST_F(SoundTest, ToggleTwiceOnlyClearsAndSwitchesStopEverything)
{
    start();
    sound_play(0, 1, 100, 0, 0, 0, 0, 1.0f);
    sound_play(12, 1, 100, 0, 0, 0, 0, 1.0f);
    sound_update();
    // The buffer handle is kept now, because after the toggle channel_of no longer finds the
    // channel.
    uint32_t engine = buffer(0, channel_of(0, 1)->voice);
    ASSERT_TRUE(plat_audio_buffer_playing(engine));
    sound_toggle_effects();
    EXPECT_FALSE(EnableFx);
    EXPECT_FALSE(plat_audio_buffer_playing(engine));
    sound_play(12, 1, 100, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(active_channels(), 0);
    // Switching back on does not bring the engine loop back; it has to be requested again.
    sound_toggle_effects();
    EXPECT_TRUE(EnableFx);
    EXPECT_EQ(active_channels(), 0);

    sound_play(0, 1, 100, 0, 0, 0, 0, 1.0f);
    sound_update();
    sound_cycle_channels();
    EXPECT_EQ(PrimaryBuffers, 16);
    EXPECT_EQ(active_channels(), 0);
    EXPECT_FALSE(plat_audio_buffer_playing(buffer(0, 0)));
    // 5 is not one of the counts the switch steps through, and it is left as it is.
    PrimaryBuffers = 5;
    sound_cycle_channels();
    EXPECT_EQ(PrimaryBuffers, 5);
    PrimaryBuffers = 100;  // a stored value out of range uses the 16 channels there are
    EXPECT_EQ(sound_channel_count(), 16);

    sound_swap_stereo();
    EXPECT_EQ(stereo_swap, 0xFFFFFFFFu);
}

TEST_F(SoundTest, CycleRateReopensTheDeviceAtTheNextRate)
{
    start(100);
    sound_cycle_rate();
    EXPECT_EQ(PrimaryFreq, 44100);
    EXPECT_TRUE(sound_ready);
    EXPECT_EQ(plat_audio_rate(), 44100u);
    // The step after 44100 wraps round to 11025.
    sound_cycle_rate();
    EXPECT_EQ(plat_audio_rate(), 11025u);
    // A rate outside the steps is kept, yet the device is still reopened: it was running at 11025
    // and now runs at 32000.
    PrimaryFreq = 32000;
    sound_cycle_rate();
    EXPECT_EQ(plat_audio_rate(), 32000u);
    int voices = 0;
    for (const auto& e : sound_table)
        voices += int(e.voices);
    // After three reopenings the count is still one buffer per voice, so none were left over from
    // the earlier devices.
    EXPECT_EQ(plat_audio_buffer_count(), voices);
    sound_startup_shutdown(2);
    EXPECT_FALSE(sound_ready);
    sound_cycle_rate();  // nothing while not ready
    EXPECT_EQ(PrimaryFreq, 32000);
    EXPECT_EQ(plat_audio_buffer_count(), 0);
}

} // namespace

namespace {

// The real SDL device with its disk driver: a sound and the menu music end up in a file.
TEST(SoundDevice, DiskDriverRecordsTheSoundAndTheMenuMusicAtTheirLevels)
{
    temp_dir data, config;
    const std::string out_file = data.path() + "/out.raw";
    setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
    setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
    // SDL reads these when the audio device is opened, so they are set before the sound start
    // below.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
    settings_defaults();
    auto files = sound_pack_files(100);
    for (auto& f : files)
        if (f.name == "Change Weapon.snd")
            f.data = square16(11025, 8000, 30);
    for (auto& f : stream_pack_files())
        files.push_back(std::move(f));
    data.write("GAMEDATA/PACK0.DAT", "");
    std::string err;
    ASSERT_TRUE(pack_build(std::move(files), data.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
    ASSERT_EQ(pack_open_close(1), 1);
    ASSERT_EQ(sound_startup_shutdown(1), 1);
    ASSERT_TRUE(sound_ready);

    // Played at distance 0, so the volume is not lowered and the samples of 8000 reach the file at
    // full level.
    sound_play(12, 1, 1000, 0, 0, 0, 0, 1.0f);
    sound_update();
    // Thirty passes of 20 ms give about 600 ms of real time for the device to write.
    for (int frame = 0; frame < 30; ++frame) {
        ASSERT_EQ(stream_sound_play(2), 1);
        SDL_Delay(20);
    }
    // The device is closed before the file is read, so nothing is still being written to it.
    sound_startup_shutdown(2);
    pack_open_close(2);

    std::string raw = read_file(out_file);
    // A stereo frame of 16-bit samples is 4 bytes, so a tenth of a second at 22050 Hz is 8820
    // bytes.
    ASSERT_GE(raw.size(), 22050u * 4 / 10) << "at least 100 ms recorded";
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    // The effect (+-8000 at 11025 Hz, 0 where it steps) plus the music (+-4000).
    const std::set<int> levels = {0, 4000, -4000, 8000, -8000, 12000, -12000};
    int both = 0, music = 0, other = 0, uneven = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // Both sounds are centred, so left and right must be equal in each frame.
        uneven += pcm[i] != pcm[i + 1];
        other += levels.count(pcm[i]) == 0;
        both += std::abs(pcm[i]) == 12000;
        music += std::abs(pcm[i]) == 4000;
    }
    EXPECT_EQ(uneven, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(both, 1000);
    EXPECT_GT(music, 1000);
}

// A rate the device refuses: the box and the log line name the setting and its value.
TEST_F(SoundTest, RefusedRateNamesThePrimaryFreqSetting)
{
    make_pack(sound_pack_files(100));
    for (int32_t rate : {1000, 250000}) {
        // The first refused rate sets the flag, which would hide the box for the second.
        iFxMessage = false;
        plat_dialog_clear();
        PrimaryFreq = rate;
        ::testing::internal::CaptureStderr();
        // A refused rate is not a failed start: it returns 1 and leaves the game silent.
        EXPECT_EQ(sound_startup_shutdown(1), 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(sound_ready);
        ASSERT_EQ(plat_dialog_captured().size(), 1u);
        const std::string text = plat_dialog_captured()[0].text;
        EXPECT_EQ(text.find("another application"), std::string::npos) << text;
        // The box must give the path of the settings file as well as the name and value of the
        // setting, so a player knows what to change and where.
        EXPECT_NE(text.find("PrimaryFreq setting in " + std::string(settings_path())), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(rate) + " Hz"), std::string::npos) << text;
        EXPECT_NE(err.find("PrimaryFreq"), std::string::npos) << err;
        EXPECT_NE(err.find(std::to_string(rate)), std::string::npos) << err;
    }
}

} // namespace
