// Recorded games: the file that holds one (the world at the start, every input frame with the game
// events applied at its start, the state hash every few ticks, and the end), its writer and its
// reader. The reader takes outside input: a damaged, cut short or foreign file is refused with a
// reason, never read out of bounds.
#pragma once
#include "system/event_records.h"
#include "system/input_ring.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr char REPLAY_MAGIC[8] = {'M', 'D', 'E', 'P', 'T', 'H', 'R', 'G'};
constexpr uint16_t REPLAY_VERSION = 1;
// Largest file the reader takes (an hour of a full 16-player game is far smaller).
constexpr size_t REPLAY_FILE_MAX = 64u << 20;
// Largest unpacked world image (the snapshot buffer's size).
constexpr uint32_t REPLAY_IMAGE_MAX = 262144;
// Room for one event's payload: the largest event record (system/event_records.h). A larger record
// changes what files hold: REPLAY_VERSION goes up with it.
constexpr uint32_t REPLAY_EVENT_PAYLOAD_MAX = GAME_EVENT_PAYLOAD_MAX;
static_assert(REPLAY_EVENT_PAYLOAD_MAX == 100 || REPLAY_VERSION > 1);

// The world at the start: the values a save header carries beside the image, the limits of a
// network game, and the packed world image (a snapshot) itself.
struct replay_start {
    uint32_t game_flags = 0;
    int32_t mission = 0;
    int32_t side = 0;
    int32_t level = 0;
    int32_t own_slot = 0;
    int32_t kill_limit = 0;
    uint32_t time_limit_ticks = 0;
    uint8_t team_play = 0;
    uint8_t camera_mode = 0;
    uint32_t hash_interval = 4; // ticks between state hashes (at least 1)
    uint32_t start_tick = 0;    // the world's tick count at the start (peers' files line up on it)
    uint64_t start_hash = 0;    // the world's hash when the image was taken
    uint32_t image_length = 0;  // unpacked
    std::vector<uint8_t> packed_image;
};

// Events a frame holds at most: the live event queue's size (every event of a frame was in it).
constexpr uint32_t REPLAY_FRAME_EVENTS_MAX = 256;
// Frames a recording holds at most: eight hours at one frame every 100 ms. The recorder ends its
// recording there (the game goes on), and the reader refuses more, so that a file's frames in
// memory stay within about 40 MB.
constexpr uint32_t REPLAY_FRAMES_MAX = 8u * 3600u * 10u;

// One event: kept in replay_file::event_bytes as [code][arg][length][payload bytes].
struct replay_event {
    uint8_t code = 0;
    uint8_t arg = 0;
    uint8_t length = 0; // payload bytes kept (the rest are zero)
    uint8_t payload[REPLAY_EVENT_PAYLOAD_MAX] = {};
};

// One input frame (INPUT_TICKS_PER_FRAME ticks): its 16 records, the events applied at its start
// (event_count of them from byte first_event of event_bytes on), and the camera the recorder
// watched it from.
struct replay_frame {
    input_record records[16] = {};
    uint32_t first_event = 0;
    uint32_t event_count = 0;
    uint8_t camera_mode = 0;
};

// The mission's end request as the program set it between ticks (the hidden mission-end key sets
// it; the world's own requests come from its ticks): in effect from tick `tick` on.
struct replay_request {
    uint32_t tick = 0; // the first tick that sees it
    uint8_t value = 0;
};

struct replay_hash {
    uint32_t tick = 0; // ticks since the start, counting the one just run
    uint64_t hash = 0;
};

// How the recording ended: 0 stopped (quit, left the game), 1 mission failed, 2 mission completed,
// 3 game over (a network game's limit).
struct replay_end {
    uint32_t ticks = 0;
    int32_t score = 0;
    int32_t time = 0; // ticks the mission lasted, as the debriefing counts them
    uint8_t outcome = 0;
    uint64_t hash = 0; // the world's hash after the last tick
};

struct replay_file {
    replay_start start;
    std::vector<replay_frame> frames;
    // The events of every frame back to back, each as it is in the file (no fixed-size copies:
    // memory follows the file's size).
    std::vector<uint8_t> event_bytes;
    std::vector<replay_hash> hashes;
    std::vector<replay_request> requests;
    replay_end end;
};

// Appends an event to event_bytes (a frame's first_event is the size before its first event).
void replay_event_add(replay_file& r, const replay_event& e);
// Reads the event at byte `at` of event_bytes into `e` and moves `at` past it; false when it is
// not whole there.
bool replay_event_next(const replay_file& r, size_t& at, replay_event& e);
// Every event of the file in order.
std::vector<replay_event> replay_events(const replay_file& r);

// The file's bytes.
std::vector<uint8_t> replay_encode(const replay_file& r);
// Reads a file's bytes; false with *why naming the first fault (nothing of `out` is to be used then).
bool replay_decode(const uint8_t* data, size_t size, replay_file& out, std::string* why);
// Reads a file from disk (at most REPLAY_FILE_MAX bytes); false with *why set.
bool replay_load(const char* path, replay_file& out, std::string* why);
// Writes the file whole (to PATH.part, on disk, then renamed); false with *why set.
bool replay_save(const char* path, const replay_file& r, std::string* why);
// Removes a PATH.part a write cut short left behind (a new recording to PATH starts).
void replay_part_remove(const char* path);
// The unpacked world image of a start; false with *why set when it does not unpack to its length.
bool replay_image(const replay_start& s, std::vector<uint8_t>& image, std::string* why);
