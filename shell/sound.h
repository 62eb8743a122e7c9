// Sound effects: the table of 35 sounds loaded from the data pack into device buffers at start-up,
// and the pool of channels that play them with volume and pan computed from the emitter's position.
#pragma once
#include <cstdint>

constexpr int SOUND_COUNT = 35;
constexpr int SOUND_MAX_VOICES = 3;
constexpr int SOUND_CHANNEL_STORAGE = 16;
constexpr int SPEECH_QUEUE_SIZE = 32;
constexpr uint32_t SOUND_NONE = 0xFFFFFFFFu;
constexpr uint32_t SOUND_GROUP = 0xFFFF0000u;  // + g: a random member of group g
constexpr uint32_t SOUND_SAMPLE_RATE = 11025;
constexpr uint32_t SOUND_FIRST_SPEECH = 25;
constexpr uint32_t SOUND_LAST_SPEECH = 32;
constexpr uint32_t SPEECH_PRIORITY = 0xF0000000u;
constexpr int32_t SOUND_VOLUME_CUTOFF = -3600;

// sound_entry flags.
constexpr uint32_t SOUND_POSITIONAL = 1;
constexpr uint32_t SOUND_FREQUENCY = 2;
constexpr uint32_t SOUND_LOOPING = 4;

// Pending work marks of a channel.
constexpr uint32_t MARK_START = 1;
constexpr uint32_t MARK_RESTART = 2;
constexpr uint32_t MARK_FREQUENCY = 4;
constexpr uint32_t MARK_POSITION = 8;

struct sound_entry {
    char file[32];
    uint32_t flags;
    uint32_t voices;
    uint32_t sample_rate;
    uint32_t bits;
};
static_assert(sizeof(sound_entry) == 48);
extern const sound_entry sound_table[SOUND_COUNT];

struct sound_group {
    uint32_t count;
    uint32_t id[2];
};
constexpr int SOUND_GROUP_COUNT = 1;
extern const sound_group sound_group_table[SOUND_GROUP_COUNT];

struct voice_state {
    uint32_t priority;  // 0 = idle
    uint32_t stamp;     // play_counter when last started
};

struct sound_channel {
    uint32_t sound_id;
    uint32_t key;
    uint32_t voice;
    uint32_t priority;  // 0 = free
    float x, y, z;      // relative to the listener, in the listener's axes
    float attenuation;
    int32_t volume;     // last set, hundredths of a decibel
    int32_t pan;        // last set
    uint32_t frequency;
    uint32_t speech;
    uint32_t flags;
    uint32_t marks;
};

struct speech_queue_record {
    uint32_t id[SPEECH_QUEUE_SIZE];
    uint32_t write;
    uint32_t read;
    uint32_t count;  // entries waiting (0..32); a full queue drops its oldest entry
};

// Device buffer handles: voice 0 made from the file, the others duplicates of it.
extern uint32_t sound_voice_buffers[SOUND_COUNT][SOUND_MAX_VOICES];
extern voice_state voice_states[SOUND_COUNT][SOUND_MAX_VOICES];
extern sound_channel sound_channels[SOUND_CHANNEL_STORAGE];
extern speech_queue_record speech_queue;
extern uint32_t play_counter;
extern bool sound_ready;
extern uint32_t stereo_swap;     // 0 or all bits set
extern bool voices_enabled;      // the "voices" menu option

// Channels in use: PrimaryBuffers, kept within 1..16.
int sound_channel_count();

// 1 creates the device, the output and every sound buffer (0 when a sound buffer cannot be made:
// the start fails); without a device or output format the game runs silent (returns 1 after a
// warning). 2 releases everything and returns 1.
int sound_startup_shutdown(int command);
// The file of the sound that ended the last start (a failed sound buffer), or "".
const char* sound_load_failure();
void sound_play(uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t frequency,
                float attenuation);
void sound_stop(uint32_t id, uint32_t key);
void sound_update();
void sound_reap_channels();
void sound_toggle_effects();
void sound_cycle_rate();
void sound_cycle_channels();
void sound_swap_stereo();
// The no-device warning is not to be shown again (true once it was shown): stored at once.
void sound_warning_dialog_proc(bool dont_show_again);

// ---------------------------------------------------------------------------------------------
// Screen sounds: the sounds the front-end screens and the cockpit ask for, each tagged with the
// screen that asked.

enum class sound_screen : uint8_t { menu, intro_story, ship_select, dock, briefing, cockpit_displays };
// A screen table's "no sound" entry.
constexpr uint32_t SCREEN_SOUND_NONE = 255;

// A front-end screen's sound: none for SCREEN_SOUND_NONE; otherwise the recorder (if set) sees
// it, then it plays unpositioned at `priority`. `pane` is the briefing's pane (0 left, 1 right),
// 0 elsewhere.
void screen_sound_play(sound_screen screen, uint32_t id, uint32_t priority, int pane = 0);
// Hands a sound to the recorder (if set) without playing it: for a screen that plays through its
// own route (the cockpit's displays play through cockpit_sound).
void screen_sound_note(sound_screen screen, uint32_t id, int pane = 0);
// Test seam: while set, sees every screen sound in the order asked for. The program leaves it
// unset.
using screen_sound_recorder = void (*)(sound_screen screen, uint32_t id, int pane);
void screen_sound_recorder_set(screen_sound_recorder recorder);
