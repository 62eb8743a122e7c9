/*
 * Plays the game's sound effects through a fixed set of device buffers and a pool of channels that
 * compete by priority. sound_play touches the device only to stop a sound it displaces: otherwise
 * it fills a channel and sets marks, and sound_update turns those marks into frequency, volume,
 * pan and play calls. sound_reap_channels then frees channels whose buffer has ended, which also
 * lets the next queued speech line begin. A channel and the voice it plays in carry the same
 * priority, zero meaning idle, and both must change together. Nothing plays until
 * sound_startup_shutdown has set sound_ready.
 */
#include "shell/sound.h"

#include "pack/pack.h"
#include "platform/audio.h"
#include "platform/dialog.h"
#include "shell/crand.h"
#include "shell/settings.h"
#include "shell/stream.h"
#include "system/command.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// A sound's id is its position here, so inserting or moving a row shifts every later id, including
// the speech range 25 to 32 ("Damage critical.snd" to "Weapon count low.snd") and the members of
// sound_group_table. The numbers are flags, voices, rate and bits: 7 for the engine is positional
// + frequency + looping (1 + 2 + 4), and 5 is positional + looping. Voices must stay within 1 to
// SOUND_MAX_VOICES, since sound_play indexes voice_states by that count.
const sound_entry sound_table[SOUND_COUNT] = {
    {"Engine.snd", 7, 3, SOUND_SAMPLE_RATE, 16},
    {"Missile1.snd", 1, 2, SOUND_SAMPLE_RATE, 16},
    {"Missile2.snd", 1, 2, SOUND_SAMPLE_RATE, 16},
    {"Plasma.snd", 1, 3, SOUND_SAMPLE_RATE, 16},
    {"Laser.snd", 1, 3, SOUND_SAMPLE_RATE, 16},
    {"GroundHit.snd", 1, 1, SOUND_SAMPLE_RATE, 16},
    {"Threat Beep.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"LockBeep.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"Explosion1.snd", 1, 2, SOUND_SAMPLE_RATE, 16},
    {"Explosion2.snd", 1, 2, SOUND_SAMPLE_RATE, 16},
    {"Release_mine.snd", 1, 1, SOUND_SAMPLE_RATE, 16},
    {"BelowAbove.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"Change Weapon.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"MetalHit.snd", 1, 1, SOUND_SAMPLE_RATE, 16},
    {"GroundScrap.snd", 1, 1, SOUND_SAMPLE_RATE, 16},
    {"PowerUp.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"NewMessage.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"No Weapon.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"Switch.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"DockBeep.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"Dock In.snd", 1, 1, SOUND_SAMPLE_RATE, 8},
    {"Building1.snd", 5, 1, SOUND_SAMPLE_RATE, 8},
    {"Building2.snd", 5, 1, SOUND_SAMPLE_RATE, 8},
    {"Open Base.snd", 1, 1, SOUND_SAMPLE_RATE, 8},
    {"Close Base.snd", 1, 1, SOUND_SAMPLE_RATE, 8},
    {"Damage critical.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Energy depleted.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Energy low.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Target lock.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Warning - above shallow lim.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Warning - below depth limit.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Warning - lock on detected.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Weapon count low.snd", 0, 1, SOUND_SAMPLE_RATE, 8},
    {"Enter.snd", 0, 1, SOUND_SAMPLE_RATE, 16},
    {"Kar.snd", 0, 2, SOUND_SAMPLE_RATE, 16},
};

// Asking for SOUND_GROUP + 0 plays sound 8 or 9, one of the two explosions.
const sound_group sound_group_table[SOUND_GROUP_COUNT] = {{2, {8, 9}}};

// A handle of 0 means no buffer; release_all relies on this to release each one once.
uint32_t sound_voice_buffers[SOUND_COUNT][SOUND_MAX_VOICES];
voice_state voice_states[SOUND_COUNT][SOUND_MAX_VOICES];
sound_channel sound_channels[SOUND_CHANNEL_STORAGE];
speech_queue_record speech_queue;
// Goes up with each accepted request; the stamps taken from it show which of two voices of equal
// priority started earlier.
uint32_t play_counter = 0;
bool sound_ready = false;
uint32_t stereo_swap = 0;
bool voices_enabled = true;

namespace {

// A volume or pan that no buffer was given: the next update sets the buffer.
constexpr int32_t NOT_SET = INT32_MIN;

// Float to integer, truncating; NaN and values out of range give INT32_MIN.
int32_t trunc_int(float v)
{
    // Written as a negated range test so that NaN, for which both comparisons are false, is caught
    // too. Converting such values to int32_t directly would be undefined behaviour.
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return INT32_MIN;
    return int32_t(v);
}

// Gives 0 for an id or voice outside the tables. A zeroed channel still names sound 0, voice 0,
// which is a real buffer, so callers check that the channel's priority is not 0 first.
uint32_t buffer_of(const sound_channel& c)
{
    if (c.sound_id >= uint32_t(SOUND_COUNT) || c.voice >= uint32_t(SOUND_MAX_VOICES))
        return 0;
    return sound_voice_buffers[c.sound_id][c.voice];
}

voice_state* voice_of(const sound_channel& c)
{
    if (c.sound_id >= uint32_t(SOUND_COUNT) || c.voice >= uint32_t(SOUND_MAX_VOICES))
        return nullptr;
    return &voice_states[c.sound_id][c.voice];
}

// Stops a channel's buffer; rewinds it unless the sound loops.
void channel_stop(const sound_channel& c, bool rewind_loops)
{
    uint32_t b = buffer_of(c);
    if (!b)
        return;
    plat_audio_buffer_stop(b);
    // With rewind_loops false a looping sound keeps its play position, while a one-shot goes back
    // to its beginning. The rewind matters because a later MARK_START only calls play and does not
    // set a position.
    if (rewind_loops || !(c.flags & SOUND_LOOPING))
        plat_audio_buffer_set_position(b, 0);
}

// Frees the channel and its voice together; if the voice kept its priority, sound_play would go on
// treating it as busy. The buffer is not stopped here, so a caller whose sound may still be
// playing calls channel_stop first.
void channel_free(sound_channel& c)
{
    c.priority = 0;
    c.speech = 0;
    if (voice_state* v = voice_of(c))
        v->priority = 0;
}

// Stops every active channel and clears the channels, the voice states and the speech queue.
void channels_clear()
{
    // Walks the whole storage, not just sound_channel_count() entries, so the result does not
    // depend on the current PrimaryBuffers.
    for (sound_channel& c : sound_channels)
        if (c.priority != 0)
            channel_stop(c, true);
    std::memset(sound_channels, 0, sizeof sound_channels);
    std::memset(voice_states, 0, sizeof voice_states);
    std::memset(&speech_queue, 0, sizeof speech_queue);
}

// Adds to a ring in which write equals (read + count) modulo 32. When it is full, write and read
// meet, so read has to move on before the slot is overwritten: with read 0 and count 32, a new
// line goes into slot 0, read becomes 1 and count is 32 again.
void speech_append(uint32_t id)
{
    if (speech_queue.count == SPEECH_QUEUE_SIZE) {
        // Full: the oldest entry is dropped.
        speech_queue.read = (speech_queue.read + 1) % SPEECH_QUEUE_SIZE;
        --speech_queue.count;
    }
    speech_queue.id[speech_queue.write] = id;
    speech_queue.write = (speech_queue.write + 1) % SPEECH_QUEUE_SIZE;
    ++speech_queue.count;
}

// The channel with the lowest priority (the first on ties).
int lowest_channel()
{
    // The count is at least 1, so channel 0 is a valid starting choice. Free channels have
    // priority 0 and therefore win over busy ones.
    int n = sound_channel_count();
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (sound_channels[i].priority < sound_channels[best].priority)
            best = i;
    return best;
}

// The warning shows once: it is remembered in the settings as soon as it was shown.
// Changed: the box says in plain words below its first line that there is no sound device and that
// the game runs silent, and it has only OK, as it never shows again (the check box is gone).
void warn_no_device()
{
    // The same flag guards warn_format, so once either warning has been shown the other stays
    // silent as well.
    if (iFxMessage)
        return;
    plat_message_box("Murk Depth warning...",
                     "You have not DirectSound\u00ae acceptable soundcard or wave device is busy (media player or "
                     "anything else uses it)!\n"
                     "No sound device could be opened, so the game runs without sound.\n"
                     "This message is not shown again.",
                     PLAT_MB_OK | PLAT_MB_ICONWARNING);
    sound_warning_dialog_proc(true);
}

// Changed: the box names the setting that chose the rate the device refused (it blamed another
// application using the device, which sent players looking for the wrong cause).
void warn_format()
{
    if (iFxMessage)
        return;
    const std::string text = "The sound output cannot be opened at " + std::to_string(int(PrimaryFreq)) +
                             " Hz, the rate the PrimaryFreq setting in " + settings_path() +
                             " asks for.\nThe game runs without sound.";
    plat_message_box("Warning...", text.c_str(), PLAT_MB_OK | PLAT_MB_ICONINFO | PLAT_MB_SYSTEMMODAL);
    iFxMessage = true;
}

const char* failed_sound_file = "";  // the sound whose buffer could not be made at the last start

// Creates the voices of one sound and fills voice 0 from its file; false on any failure.
bool sound_load(int id, std::vector<uint8_t>& scratch)
{
    const sound_entry& e = sound_table[id];
    uint32_t size = pack_file_size(e.file);
    if (size == 0)
        return false;
    // Volume, pan and frequency control are requested only for sounds whose flags call for them.
    uint32_t controls = 0;
    if (e.flags & SOUND_POSITIONAL)
        controls |= PA_CTRL_VOLUME | PA_CTRL_PAN;
    if (e.flags & SOUND_FREQUENCY)
        controls |= PA_CTRL_FREQUENCY;
    plat_audio_format format{e.sample_rate, 1, uint16_t(e.bits)};
    if (plat_audio_buffer_create(format, size, controls, &sound_voice_buffers[id][0]) != PA_OK)
        return false;
    // Only voice 0 receives sample data, further down, so the duplicates depend on sharing its
    // memory.
    for (uint32_t v = 1; v < e.voices && v < uint32_t(SOUND_MAX_VOICES); ++v)
        if (plat_audio_buffer_duplicate(sound_voice_buffers[id][0], &sound_voice_buffers[id][v]) != PA_OK)
            return false;
    scratch.resize(size);
    if (pack_read(e.file, scratch.data(), size) != size)
        return false;
    return plat_audio_buffer_write(sound_voice_buffers[id][0], 0, scratch.data(), size) == PA_OK;
}

// Clearing sound_ready first makes the play and update calls return early while buffers go away.
// The buffers are released before the device, and the channels are zeroed so that none refers to a
// released handle. It can be called when nothing was created, as each start does.
void release_all()
{
    sound_ready = false;
    stream_forget();
    for (auto& row : sound_voice_buffers)
        for (uint32_t& b : row) {
            if (b)
                plat_audio_buffer_release(b);
            b = 0;
        }
    plat_audio_release();
    std::memset(sound_channels, 0, sizeof sound_channels);
    std::memset(voice_states, 0, sizeof voice_states);
    std::memset(&speech_queue, 0, sizeof speech_queue);
}

} // namespace

const char* sound_load_failure() { return failed_sound_file; }

// Limits the setting to the storage: 0 gives 1, 8 gives 8 and 40 gives 16. The lower limit
// guarantees lowest_channel a channel to return.
int sound_channel_count()
{
    if (PrimaryBuffers < 1)
        return 1;
    return PrimaryBuffers > SOUND_CHANNEL_STORAGE ? SOUND_CHANNEL_STORAGE : int(PrimaryBuffers);
}

int sound_startup_shutdown(int command)
{
    if (command == 2) {
        release_all();
        return 1;
    }
    if (command != 1)
        return 1;
    // A start begins from an empty state, so a repeated start does not leave the earlier buffers
    // behind.
    release_all();
    failed_sound_file = "";
    if (plat_audio_create() != PA_OK) {
        warn_no_device();
        return 1;
    }
    const int format = plat_audio_set_format(uint32_t(PrimaryFreq));
    if (format == PA_ERR_NO_DEVICE) {
        // The default device is only opened here: no device to open is the warning of a missing
        // sound card (with its check box), not the one of a refused format.
        std::fprintf(stderr, "murkdepth: no sound output device can be opened; the game runs without sound\n");
        warn_no_device();
        return 1;
    }
    if (format != PA_OK) {
        // The box keeps its text; the log names the setting that chose the rate.
        std::fprintf(stderr,
                     "murkdepth: the sound output cannot be opened at %d Hz, the rate the PrimaryFreq setting "
                     "in %s asks for; the game runs without sound\n",
                     int(PrimaryFreq), settings_path());
        warn_format();
        return 1;
    }
    std::vector<uint8_t> scratch;
    // The first sound that fails ends the start with 0 and leaves sound_ready false. Buffers made
    // before it stay in the table until the next release_all.
    for (int id = 0; id < SOUND_COUNT; ++id)
        if (!sound_load(id, scratch)) {
            failed_sound_file = sound_table[id].file;
            return 0;
        }
    sound_ready = true;
    return 1;
}

void sound_warning_dialog_proc(bool dont_show_again)
{
    iFxMessage = dont_show_again;
    settings_save(2);
}

// Requests a sound, or refreshes it if the same id and key already hold a channel. Otherwise it
// needs both a voice of that sound and a channel, and may take either from a sound of equal or
// lower priority; a request that outranks neither is dropped without notice.
void sound_play(uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t frequency,
                float attenuation)
{
    if (!EnableFx || !sound_ready || id == SOUND_NONE || priority == 0)
        return;
    // The upper 16 bits mark a group and the lower 16 give its index; the chosen member replaces
    // id before the range check below.
    if ((id & SOUND_GROUP) == SOUND_GROUP) {
        uint32_t g = id & 0xFFFFu;
        if (g >= uint32_t(SOUND_GROUP_COUNT) || sound_group_table[g].count == 0)
            return;
        const sound_group& group = sound_group_table[g];
        id = group.id[uint32_t(crt_rand()) % group.count];
    }
    if (id >= uint32_t(SOUND_COUNT))
        return;
    ++play_counter;
    const sound_entry& e = sound_table[id];

    // Speech goes to the queue and sound_update picks its channel later, so key, position and the
    // caller's priority are not used. With voices disabled the request is still consumed here.
    if (id >= SOUND_FIRST_SPEECH && id <= SOUND_LAST_SPEECH) {
        if (voices_enabled)
            speech_append(id);
        return;
    }

    int n = sound_channel_count();
    for (int i = 0; i < n; ++i) {
        sound_channel& c = sound_channels[i];
        // Id and key together identify one emitter's sound, which lets a caller repeat the request
        // to move a sound without using up another voice.
        if (c.priority == 0 || c.sound_id != id || c.key != key)
            continue;
        if (c.flags & SOUND_POSITIONAL) {
            c.x = x;
            c.y = y;
            c.z = z;
            c.attenuation = attenuation;
            c.marks |= MARK_POSITION;
        }
        if (frequency != 0) {
            // Widened to signed 64 bits because an unsigned difference would wrap when the pitch
            // falls. From 11025, a request for 11070 is ignored and one for 11100 is taken. The
            // comparison is with the last accepted value, so slow drift still gets through once it
            // adds up to more than 50.
            int64_t diff = int64_t(frequency) - int64_t(c.frequency);
            if (diff > 50 || diff < -50) {
                c.frequency = frequency;
                c.marks |= MARK_FREQUENCY;
            }
        }
        // A loop simply keeps running, while a one-shot starts over and gets a fresh stamp, making
        // it the newest voice.
        if (!(c.flags & SOUND_LOOPING)) {
            c.marks |= MARK_RESTART;
            voice_states[id][c.voice].stamp = play_counter;
        }
        c.priority = priority;
        voice_states[id][c.voice].priority = priority;
        return;
    }

    // The voice with the lowest priority; on ties the one started longest ago.
    uint32_t voices = e.voices;
    // Idle voices have priority 0 and so go first. With priorities 5, 5, 8 and stamps 10, 7, 2,
    // voice 1 is chosen: it ties with voice 0 but is older. A request of priority 5 may then take
    // it, and one of 4 is dropped.
    uint32_t v = 0;
    for (uint32_t i = 1; i < voices; ++i) {
        const voice_state& a = voice_states[id][i];
        const voice_state& b = voice_states[id][v];
        if (a.priority < b.priority || (a.priority == b.priority && a.stamp < b.stamp))
            v = i;
    }
    if (voice_states[id][v].priority > priority)
        return;

    // The channel this voice plays in, else the one with the lowest priority.
    int ch = -1;
    // A busy voice must be taken over in its own channel, or two channels would drive the same
    // buffer.
    for (int i = 0; i < n && ch < 0; ++i)
        if (sound_channels[i].priority != 0 && sound_channels[i].sound_id == id && sound_channels[i].voice == v)
            ch = i;
    if (ch < 0)
        ch = lowest_channel();
    sound_channel& c = sound_channels[ch];
    if (c.priority > priority)
        return;
    if (c.priority != 0) {
        channel_stop(c, false);
        c.speech = 0;
        // The old voice is marked idle before the new state is written below. When a sound takes
        // over its own voice both are the same entry, and the reverse order would leave the new
        // sound marked idle.
        if (voice_state* old = voice_of(c))
            old->priority = 0;
    }

    c.sound_id = id;
    c.key = key;
    c.voice = v;
    c.priority = priority;
    voice_states[id][v] = {priority, play_counter};
    c.flags = e.flags;
    c.speech = 0;
    c.marks = MARK_START;
    // Neither value can match a computed one, so the first update sends volume and pan to the
    // buffer whatever its previous user left there.
    c.volume = NOT_SET;
    c.pan = NOT_SET;
    if (frequency != 0) {
        c.frequency = frequency;
        c.marks |= MARK_FREQUENCY;
    } else {
        c.frequency = e.sample_rate;
    }
    if (e.flags & SOUND_POSITIONAL) {
        c.x = x;
        c.y = y;
        c.z = z;
        c.attenuation = attenuation;
        c.marks |= MARK_POSITION;
    }
}

// Starts at most one queued speech line, then carries out each active channel's marks. Frequency,
// volume and pan are set before play, so a sound does not begin with the settings of the buffer's
// last use.
void sound_update()
{
    if (!EnableFx || !sound_ready)
        return;
    int n = sound_channel_count();

    if (speech_queue.count > 0) {
        bool speaking = false;
        for (int i = 0; i < n; ++i)
            if (sound_channels[i].priority != 0 && sound_channels[i].speech)
                speaking = true;
        // Lines are spoken one at a time: the next one waits until sound_reap_channels has freed
        // the channel of the current one. It then takes the lowest channel without comparing
        // priorities, and SPEECH_PRIORITY protects it from requests ranked below that.
        if (!speaking) {
            sound_channel& c = sound_channels[lowest_channel()];
            if (c.priority != 0) {
                channel_stop(c, false);
                channel_free(c);
            }
            uint32_t id = speech_queue.id[speech_queue.read];
            speech_queue.read = (speech_queue.read + 1) % SPEECH_QUEUE_SIZE;
            --speech_queue.count;
            c.sound_id = id;
            c.key = 0;
            c.voice = 0;
            c.priority = SPEECH_PRIORITY;
            voice_states[id][0] = {SPEECH_PRIORITY, play_counter};
            c.flags = sound_table[id].flags;
            c.marks = MARK_START;
            c.frequency = sound_table[id].sample_rate;
            c.speech = 1;
            c.volume = NOT_SET;
            c.pan = NOT_SET;
        }
    }

    for (int i = 0; i < n; ++i) {
        sound_channel& c = sound_channels[i];
        if (c.priority == 0)
            continue;
        uint32_t b = buffer_of(c);
        if (c.marks & MARK_FREQUENCY) {
            plat_audio_buffer_set_frequency(b, c.frequency);
            c.marks &= ~MARK_FREQUENCY;
        }
        if (c.marks & MARK_POSITION) {
            float d = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
            // Volume falls linearly with distance, in hundredths of a decibel: attenuation 1 at
            // distance 300 gives -300, or 3 dB down. At 3600 the sound is still kept and at 3601
            // its channel is freed. A NaN distance becomes INT32_MIN and is dropped the same way.
            int32_t volume = trunc_int(-(c.attenuation * d));
            if (volume < SOUND_VOLUME_CUTOFF) {
                channel_stop(c, false);
                channel_free(c);
                continue;
            }
            float yz = c.y * c.y + c.z * c.z;
            // Pan comes from the distances to two points 50 units either side of the listener on
            // the x axis. An emitter at x = 100, y = z = 0 is 150 from one and 50 from the other,
            // giving 20 * 100 = 2000; straight ahead gives 0. The two points are 100 apart, so
            // ordinary positions stay within 2000 either way.
            float left = std::sqrt((c.x + 50.0f) * (c.x + 50.0f) + yz);
            float right = std::sqrt((c.x - 50.0f) * (c.x - 50.0f) + yz);
            int64_t pan = 20 * (int64_t(trunc_int(left)) - int64_t(trunc_int(right)));
            if (pan > PA_PAN_LIMIT || pan < -PA_PAN_LIMIT)
                pan = 0;  // only reachable through distances beyond the integer range
            // MARK_POSITION stays set, so this is worked out at each update; comparing with the
            // last values avoids needless device calls.
            if (volume != c.volume) {
                plat_audio_buffer_set_volume(b, volume);
                c.volume = volume;
            }
            if (int32_t(pan) != c.pan) {
                plat_audio_buffer_set_pan(b, stereo_swap ? -int32_t(pan) : int32_t(pan));
                c.pan = int32_t(pan);
            }
        }
        if (c.marks & MARK_START) {
            plat_audio_buffer_play(b, (c.flags & SOUND_LOOPING) != 0);
            c.marks &= ~MARK_START;
        } else if (c.marks & MARK_RESTART) {
            // A buffer still playing only needs rewinding; one that has already ended has to be
            // played again.
            if (plat_audio_buffer_playing(b))
                plat_audio_buffer_set_position(b, 0);
            else
                plat_audio_buffer_play(b, false);
            c.marks &= ~MARK_RESTART;
        }
    }
}

// Frees the channels of sounds that have finished. A pending MARK_RESTART does not hold a channel,
// so sound_update should run between a sound_play and this call.
void sound_reap_channels()
{
    if (!EnableFx || !sound_ready)
        return;
    int n = sound_channel_count();
    for (int i = 0; i < n; ++i) {
        sound_channel& c = sound_channels[i];
        // A channel waiting for its start has not played yet.
        if (c.priority == 0 || (c.marks & MARK_START))
            continue;
        if (!plat_audio_buffer_playing(buffer_of(c)))
            channel_free(c);
    }
}

// Stops each channel with this id and key and rewinds loops too, so a later start begins at the
// top. Speech still waiting in the queue is not affected.
void sound_stop(uint32_t id, uint32_t key)
{
    int n = sound_channel_count();
    for (int i = 0; i < n; ++i) {
        sound_channel& c = sound_channels[i];
        if (c.priority == 0 || c.sound_id != id || c.key != key)
            continue;
        channel_stop(c, true);
        channel_free(c);
    }
}

void sound_toggle_effects()
{
    if (!sound_ready)
        return;
    EnableFx = !EnableFx;
    // Needed when switching off: sound_update and sound_reap_channels return early without
    // EnableFx, so a loop left running would never be stopped by them.
    channels_clear();
}

void sound_cycle_rate()
{
    if (!sound_ready)
        return;
    // The stream is stopped while its device still exists. The new rate takes effect only through
    // the full restart, which passes PrimaryFreq to the device and loads every sound again.
    stream_stop();
    sound_startup_shutdown(CMD_STOP);
    if (PrimaryFreq == 11025)
        PrimaryFreq = 22050;
    else if (PrimaryFreq == 22050)
        PrimaryFreq = 44100;
    else if (PrimaryFreq == 44100)
        PrimaryFreq = 11025;
    sound_startup_shutdown(CMD_START);
}

void sound_cycle_channels()
{
    if (!sound_ready)
        return;
    // The channels are emptied around the change because later loops visit only the new count:
    // going from 16 to 4 would otherwise leave channels 4 to 15 playing with nothing to update or
    // free them.
    channels_clear();
    if (PrimaryBuffers == 4)
        PrimaryBuffers = 8;
    else if (PrimaryBuffers == 8)
        PrimaryBuffers = 16;
    else if (PrimaryBuffers == 16)
        PrimaryBuffers = 4;
    channels_clear();
}

void sound_swap_stereo()
{
    if (!sound_ready)
        return;
    stereo_swap = ~stereo_swap;
    // Channels remember the unswapped pan, so a running sound would look unchanged and keep its
    // old side. Once cleared, sounds start again with pan NOT_SET and pick up the new orientation.
    channels_clear();
}

namespace {
screen_sound_recorder screen_recorder = nullptr;
} // namespace

void screen_sound_note(sound_screen screen, uint32_t id, int pane)
{
    if (screen_recorder)
        screen_recorder(screen, id, pane);
}

void screen_sound_play(sound_screen screen, uint32_t id, uint32_t priority, int pane)
{
    // Tested before the recorder is called, so a table's empty entry is not recorded. Other
    // requests are recorded even when effects are off and sound_play drops them.
    if (id == SCREEN_SOUND_NONE)
        return;
    screen_sound_note(screen, id, pane);
    // The fixed key 1 makes a repeated request restart the sound already playing instead of using
    // another voice. A positional sound at the origin comes out at volume 0 (no attenuation) and
    // pan 0, as both side distances are 50.
    sound_play(id, 1, priority, 0.0f, 0.0f, 0.0f, 0, 1.0f);
}

void screen_sound_recorder_set(screen_sound_recorder recorder) { screen_recorder = recorder; }
