/*
 * Plays a folder of numbered sound files as if it were a CD drive. Track queries rescan the folder
 * each time, so files added or removed count at the next call. plat_cd_play opens the track and a
 * one-second sound buffer and hands both to a player thread, which decodes ahead of the play
 * cursor and frees both when it ends. The two atomics are the flags shared with that thread; the
 * rest has no lock, so callers have to come from one thread at a time.
 */
#include "platform/cd.h"

#include "platform/audio.h"
#include "platform/files.h"
#include "platform/movie.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr uint32_t CD_RATE = 44100;
// One stereo frame of 16-bit samples, matching the format plat_cd_play asks for.
constexpr uint32_t CD_BLOCK = 4;
constexpr uint32_t RING_BYTES = CD_RATE * CD_BLOCK;  // one second
constexpr uint32_t CHUNK_FRAMES = 2048;

struct track_file {
    int number;
    std::string path;
    std::string name;
    uint64_t size;
};

bool drive_open = false;

// The player thread.
std::thread player;
std::atomic<bool> player_stop{false};
std::atomic<bool> player_playing{false};

bool folder(std::string* path) { return plat_resolve_path(plat_data_dir(), "cdaudio", *path); }

// "trackNN.<ext>" (any case): NN, else 0.
int track_number(const char* name)
{
    // The tests stop at the end of a short name, so nothing past the terminator is read.
    // "track07.ogg" gives 7; "track7.ogg" and "track123.ogg" give 0.
    if (strncasecmp(name, "track", 5) != 0 || !std::isdigit(uint8_t(name[5])) || !std::isdigit(uint8_t(name[6])) ||
        name[7] != '.' || name[8] == '\0')
        return 0;
    return (name[5] - '0') * 10 + (name[6] - '0');
}

std::vector<track_file> listing()
{
    std::vector<track_file> files;
    std::string dir;
    if (!folder(&dir))
        return files;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return files;
    while (dirent* e = ::readdir(d)) {
        int n = track_number(e->d_name);
        if (n <= 0)
            continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.push_back({n, path, e->d_name, uint64_t(st.st_size)});
    }
    ::closedir(d);
    // One file per number: the first name in order.
    std::sort(files.begin(), files.end(),
              [](const track_file& a, const track_file& b) { return a.number != b.number ? a.number < b.number : a.name < b.name; });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const track_file& a, const track_file& b) { return a.number == b.number; }),
                files.end());
    return files;
}

const track_file* find_track(const std::vector<track_file>& files, int n)
{
    for (const auto& f : files)
        if (f.number == n)
            return &f;
    return nullptr;
}

// The flags are reset only after the join, when no player can write them. A player that ran to its
// end is joined too, because assigning to a joinable std::thread terminates the program.
void player_join()
{
    player_stop = true;
    if (player.joinable())
        player.join();
    player_stop = false;
    player_playing = false;
}

// Decodes the track into a looping one-second buffer ahead of its play cursor; after the last
// sample it writes silence until the cursor has passed the end, then stops.
void player_run(plat_movie* track, uint32_t ring)
{
    std::vector<uint8_t> pcm(size_t(CHUNK_FRAMES) * CD_BLOCK);
    const uint64_t chunk = pcm.size();
    uint64_t written = 0, played = 0, data_end = UINT64_MAX;
    uint32_t decoded = 0, last_cursor = 0;
    bool started = false;
    while (!player_stop) {
        uint32_t cursor = 0;
        if (plat_audio_buffer_position(ring, &cursor) != PA_OK)
            break;  // the device went away
        // played and written count bytes from the start. A cursor going from 176000 to 400 gives
        // (400 + 176400 - 176000) % 176400 = 800. A full lap between two looks would not show, so
        // the loop has to come round within a second.
        played += (cursor + RING_BYTES - last_cursor) % RING_BYTES;
        last_cursor = cursor;
        if (played >= data_end)
            break;
        if (played > written)
            written = played;  // an underrun: go on writing at the cursor
        // One block stays free, so writing never catches up with the cursor from behind. The first
        // fill has 176396 bytes free and writes 21 chunks of 8192.
        uint64_t free_bytes = RING_BYTES - CD_BLOCK - (written - played);
        bool failed = false;
        while (free_bytes >= chunk) {
            if (data_end == UINT64_MAX) {
                uint32_t n = plat_movie_audio(track, decoded, CHUNK_FRAMES, pcm.data());
                decoded += n;
                std::memset(pcm.data() + size_t(n) * CD_BLOCK, 0, pcm.size() - size_t(n) * CD_BLOCK);
                // A short read marks the end: n = 500 puts data_end 2000 bytes past written.
                if (n < CHUNK_FRAMES)
                    data_end = written + uint64_t(n) * CD_BLOCK;
            } else {
                std::memset(pcm.data(), 0, pcm.size());  // silence after the end
            }
            if (plat_audio_buffer_write(ring, uint32_t(written % RING_BYTES), pcm.data(), uint32_t(chunk)) != PA_OK) {
                failed = true;
                break;
            }
            written += chunk;
            free_bytes -= chunk;
        }
        if (failed)
            break;
        if (!started) {
            if (plat_audio_buffer_play(ring, true) != PA_OK)
                break;
            started = true;
        }
        if (played >= data_end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each way out of the loop ends here, since this thread owns the ring and the track.
    plat_audio_buffer_release(ring);
    plat_movie_close(track);
    player_playing = false;
}

} // namespace

bool plat_cd_open()
{
    std::string dir;
    drive_open = folder(&dir);
    return drive_open;
}

void plat_cd_close()
{
    plat_cd_stop();
    drive_open = false;
}

bool plat_cd_is_open() { return drive_open; }

bool plat_cd_ready()
{
    if (!drive_open)
        return false;
    return !listing().empty();
}

int plat_cd_track_count()
{
    if (!plat_cd_ready())
        return 0;
    auto files = listing();
    return files.back().number;
}

bool plat_cd_track_is_audio(int track)
{
    if (!plat_cd_ready() || track < 1)
        return false;
    auto files = listing();
    return find_track(files, track) != nullptr;
}

bool plat_cd_track_length(int track, uint32_t* ms)
{
    if (!ms || !plat_cd_track_is_audio(track))
        return false;
    auto files = listing();
    plat_movie* m = plat_movie_open_sound(find_track(files, track)->path.c_str(), CD_RATE);
    if (!m)
        return false;
    *ms = plat_movie_get_info(m)->duration_ms;
    plat_movie_close(m);
    return true;
}

bool plat_cd_identity(std::string* text)
{
    if (!text || !plat_cd_ready())
        return false;
    // FNV-1a over the names and sizes of the track files.
    uint32_t h = 2166136261u;
    auto mix = [&h](const std::string& s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 16777619u;
        }
    };
    // The listing is sorted, so the order readdir gives does not matter. New contents of the same
    // length leave the identity as it was.
    for (const auto& f : listing())
        mix(f.name + ":" + std::to_string(f.size) + ";");
    *text = std::to_string(h);
    return true;
}

bool plat_cd_play(int track)
{
    // Comes first, so the old track ends even when the new one cannot be played.
    plat_cd_stop();
    if (!plat_cd_track_is_audio(track))
        return false;
    if (!plat_audio_open())
        return false;
    auto files = listing();
    plat_movie* m = plat_movie_open_sound(find_track(files, track)->path.c_str(), CD_RATE);
    if (!m)
        return false;
    uint32_t ring = 0;
    if (plat_audio_buffer_create({CD_RATE, 2, 16}, RING_BYTES, 0, &ring) != PA_OK) {
        plat_movie_close(m);
        return false;
    }
    // Set before the thread starts; later, it could overwrite the false of a player that has
    // already ended.
    player_playing = true;
    player = std::thread(player_run, m, ring);
    return true;
}

void plat_cd_stop()
{
    player_join();
}

bool plat_cd_playing() { return player_playing.load(); }
