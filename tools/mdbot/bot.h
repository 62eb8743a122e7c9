// A headless player: joins a direct-UDP game server through the game's own session start
// (network mode 2), or hosts or joins a game over the DirectPlay-like layer (network mode 0), runs
// the simulation on the input frames it receives and records, per frame, the simulation's state
// hash and a hash chain over them, and the frames at which players joined and left. No window and
// no sound: only the data pack, the simulation and the transport.
//
// Threads: a send thread of its own takes the input timer's place (100 ms: a seeded input sample,
// then the client's send tick); the calling thread runs the session start, world starts and the
// world ticks, as the game's main thread does.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// How the bot reaches the game.
enum class bot_route {
    kit,         // direct UDP through the network kit to `server`
    dplay_host,  // hosts a DirectPlay-like game named `session` and plays in it
    dplay_join,  // joins the DirectPlay-like game named `session`
};

struct bot_config {
    bot_route route = bot_route::kit;
    std::string server;          // "udp/127.0.0.1/PORT" (loopback only; the kit route)
    std::string session;         // the DirectPlay-like game's name (its routes)
    std::string out;             // the record file
    std::string data_dir;        // MURKDEPTH_DATA (the data pack's folder); empty: from the environment
    std::string config_dir;      // MURKDEPTH_CONFIG (where the session start saves settings)
    std::string name = "BOT";    // the player's name (up to 15 characters)
    uint64_t seed = 1;           // the input generator's seed
    uint32_t end_frame = 600;    // leave after the frame with this number (0: only when told)
    uint32_t max_seconds = 300;  // leave after this long whatever happened
    std::string end_file;        // a file that, once it holds a frame number, sets end_frame
    bool sections = false;       // also write the hashes of parts of the world (S lines)
    int level = 4;               // the level the join names (the first player's decides): 4 is a
                                 // deathmatch arena of the demo pack
    bool dump = false;           // also write the hashed world fields after every frame to <out>.dump
    bool hunt = false;           // steer at the nearest turret and fire at it instead of random input
    uint32_t chat_at = 0;        // from this frame on (0: the first), send `chat_lines` chat lines at once
    uint32_t chat_lines = 0;
    uint32_t retries = 0;        // session starts tried again after one fails unrefused (a player
                                 // pressing join again)
    std::string record;          // also record the game into this file (as `murkdepth record` does)
    // A hostile or faulty player, for tests of the host's check: every hash report XOR 1
    // (forge_hash), every reported frame moved forge_frames ahead, and one bit of the world flipped
    // after frame corrupt_at (0: never).
    bool forge_hash = false;
    uint32_t forge_frames = 0;
    uint32_t corrupt_at = 0;
    // A DirectPlay-like join of a listed game: the udp/ lists asked to introduce the player to the
    // game at punch_game (udp/HOST/PORT) first, from the socket the search and join use (none:
    // not asked).
    std::vector<std::string> punch_lists;
    std::string punch_game;
};

// Exit codes of bot_run.
enum : int {
    BOT_DONE = 0,       // reached end_frame or was told to stop (also while joining)
    BOT_FAILED = 1,     // the data pack, the server address or the session start failed
    BOT_REFUSED = 3,    // the server refused the join
    BOT_LOST = 4,       // the connection counted as lost (net_loss_count reached 2) for another
                        // reason than those below
    BOT_TIMED_OUT = 5,  // max_seconds passed first (also while joining)
    BOT_BAD_WORLD = 6,  // the world the server sent failed its check, or none came before the
                        // announcement: refused, never played
    BOT_OUT_OF_STEP = 7,  // its world fell out of step with the others' and could not be given again
    BOT_HOST_QUIT = 8,    // the host ended the game (it said so)
    BOT_VERSION = 9,      // the server refused the join: it speaks another protocol version
    BOT_UNREACHABLE = 10, // (mdbot --punch) the join failed and the introduction before it tells why
};

// A run that its lost connection ended: the exit code and the words of the record's "lost" line,
// both from the loss's one reason (net_loss_end): the host ended the game BOT_HOST_QUIT, out of
// step BOT_OUT_OF_STEP, a bad world BOT_BAD_WORLD, any other (no answer from the server, dropped
// by it, a bad frame, too far behind) BOT_LOST.
int bot_lost_code(uint8_t why);
const char* bot_lost_words(uint8_t why);

// Set from a signal handler or another thread: the run leaves at the next frame.
extern std::atomic<bool> bot_stop_request;
// Set once the join succeeded.
extern std::atomic<bool> bot_joined;
// Why a join after an introduction (punch_lists) would fail, as far as its answer tells ("" when
// nothing is known).
extern std::string bot_introduction_why;

// What an introduction's answer (INTRO_*, 0 none) and the host's HELLOs read (from its game port;
// moved: from another port of its address) tell of a join that fails after it, in a player's
// words ("" nothing).
std::string introduction_why(uint8_t result, uint32_t hellos, uint32_t moved);
// The line mdbot prints for an introduction: "introduced", "refused (...)" or "no answer".
const char* introduction_answer(uint8_t result);

// The state hash chain step: H_f = bot_chain(H_{f-1}, sim_state_hash() after frame f).
inline uint64_t bot_mix64(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
inline uint64_t bot_chain(uint64_t previous, uint64_t state) { return bot_mix64(previous ^ bot_mix64(state)); }

// Joins, plays and leaves; returns one of the exit codes. Writes the record file:
//   joined_ms <ms>         the session start's time, from its first try to the player in the game
//   slot S                 own player slot
//   placed <n>             the first frame played (the placing frame)
//   F <n> <hash> <chain>   after frame n: the state hash and the chain from the first frame here
//                          (H = bot_chain(0, hash) at the first frame)
//   S <n> <hash> ...       after frame n, with `sections`: hashes of parts of the world
//   join <slot> <n>        a player's join was applied in frame n
//   leave <slot> <n>       a player's leave was applied in frame n
//   turret_hit <n> <k>     in frame n, k hits on turrets were logged (any shooter)
//   sent_chat <n> <k>      after frame n, k chat lines were queued ("<name> <index>")
//   chat <text>            a chat line arrived (as the message log shows it: "NAME: text")
//   loss <count>           the largest connection-loss count seen
//   lost <why>             why the lost connection ended the run (when it did; the exit code
//                          follows from the same reason: bot_lost_code)
//   refused 1              the server refused the join
//   bad_world <why>        the server's world was refused (exit BOT_BAD_WORLD)
//   resync <n> <ms>        the host sent this player's world again; its frames go on from frame n
//                          (ms: since the run started)
//   corrupted <n> <ms>     (corrupt_at) one object's x was moved by one step after frame n
//   desync_report <path>   the host gave this player its world again: its own desync report
//                          (desync_report_failed <why> when it could not be written)
//   retry <why>            a session start failed and is tried again
//   failed <why>           the session start failed otherwise
//   join_seen loss <n> refused_images <n> silent_ms <ms> state <s>
//                          after a failed start: the largest connection-loss count, the world
//                          images refused, the server's silence and the join state at the last look
//   end <n> <code>         the last frame and the exit code
// Hashes are 16 hexadecimal digits; frame numbers are the simulation's tick count / 4.
int bot_run(const bot_config& config);
