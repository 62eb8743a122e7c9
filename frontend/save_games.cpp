// Saved games: the slot list of the load and save pages, save_game and load_game.
#include "frontend/save_games.h"

#include "cockpit/messages.h"
#include "core/core.h"
#include "frontend/menu.h"
#include "pack/zeropack.h"
#include "platform/files.h"
#include "shell/input_timer.h"
#include "shell/overlays.h"
#include "shell/stream.h"
#include "sim/sim.h"
#include "sim/replay.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "system/bytes.h"
#include "system/game_flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

save_slot_record save_slots[SAVE_SLOTS];
bool (*save_write_hook)(int fd, const void* data, size_t n) = plat_write_all;

namespace {

constexpr uint8_t PAGE_LOAD = 26;
constexpr const char* UNUSED_LABEL = "-unused-slot-";
// Shown on the load page for a slot file that was refused while loading from the main menu.
constexpr const char* DAMAGED_LABEL = "-damaged-slot-";
constexpr const char* LOAD_DAMAGED = "Load failed: damaged save game";
constexpr const char* LOAD_UNREADABLE = "Load failed: cannot open save game";
// The save format of the last file refused for its format (0 none): a slot refused from the main
// menu names it, as the in-game message log does.
uint32_t refused_format = 0;

// Game-flag bits a single-player game never has: a network session, multiplayer rules, the front
// end and the base commander; and 0x20, which no game sets.
constexpr uint32_t NOT_SINGLE_PLAYER_FLAGS =
    GAME_FLAG_SESSION | GAME_FLAG_BASE_COMMANDER | GAME_FLAG_MULTIPLAYER_RULES | GAME_FLAG_FRONT_END | 0x20u;

void (*intro_seen_hook)() = nullptr;

void message(const char* text) { message_log_add(text); }

// Why a slot file could not be written, in a few words a player knows.
const char* write_failure_reason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT: return "disk full";
    case EROFS: return "read-only disk";
    case EACCES:
    case EPERM: return "no permission to write";
    case 0: return "write error";
    default: return std::strerror(error);
    }
}

// Opens a slot file for reading only when it is a regular file: a FIFO or device in its place
// would block the open or the read and hang the menus. -1 otherwise.
int open_slot_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool read_all(int fd, void* data, size_t n)
{
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

menu_page* shown_page(uint8_t page)
{
    if (page >= MENU_PAGES)
        return nullptr;
    return &menu_sets[menu_set & 1][page];
}

// The file's label, terminated within its 16 bytes (the bytes after the text are whatever the
// saving program had in memory, and a damaged file need not hold a zero at all).
void label_take(char* to, const uint8_t* from)
{
    std::memcpy(to, from, SAVE_LABEL_BYTES);
    to[SAVE_LABEL_BYTES - 1] = '\0';
}

} // namespace

// Reads and checks slot `slot` and restarts the world from it. The running game is touched only
// once the file, its stream and the image have all been accepted. false with *why set otherwise.
bool save_slot_load(int slot, const char** why)
{
    const int fd = open_slot_file(save_slot_path(slot));
    if (fd < 0) {
        *why = LOAD_UNREADABLE;
        return false;
    }
    *why = LOAD_DAMAGED;
    refused_format = 0;
    struct stat st{};
    uint8_t prefix[SAVE_PREFIX_BYTES];
    save_header h{};
    const char* fault = nullptr;
    bool has_trailer = false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_all(fd, prefix, sizeof prefix) ||
        !save_header_check(prefix, size_t(st.st_size), &h, &fault, &has_trailer)) {
        ::close(fd);
        return false;
    }
    auto* image = static_cast<uint8_t*>(mem_alloc(SAVE_IMAGE_MAX));
    if (!image) {
        ::close(fd);
        return false;
    }
    bool read = read_all(fd, image, size_t(h.packed_size));
    if (read && has_trailer) {
        // A save format this game does not know is refused by name before its bytes are read as ours.
        uint8_t trailer[SAVE_TRAILER_BYTES];
        uint32_t version = 0;
        static std::string refusal;
        read = read_all(fd, trailer, sizeof trailer) && save_trailer_check(trailer, &version, &refusal);
        if (!read && !refusal.empty()) {
            refusal = "Load failed: " + refusal;
            *why = refusal.c_str();
            refused_format = get_le32(trailer + 4);
        }
    }
    ::close(fd);
    const int64_t length = read ? zero_unpack(image, size_t(h.packed_size), SAVE_IMAGE_MAX) : -1;
    bool ok = false;
    if (length > 0) {
        // The header's values are in place while the world restores from the image, and go back
        // when the image is refused (the restore checks it whole before touching the world).
        // The sim's snapshot_packed_size describes its own build buffer and is left alone.
        const int32_t side = player_side;
        const uint32_t flags = game_flags;
        const int32_t own_slot = net_own_slot;
        const bool ship_select = ship_select_pending;
        player_side = h.player_side;
        game_flags = h.game_flags;
        net_own_slot = h.net_own_slot;
        ship_select_pending = h.ship_select_pending != 0;
        const char* image_fault = nullptr;
        ok = world_start_snapshot(image, uint32_t(length), &image_fault) == 1;
        if (ok) {
            // The campaign's clock and score travel in the image (the compass markers are the world's).
            campaign_time = snapshot_outside.campaign_time;
            campaign_score = snapshot_outside.campaign_score;
        }
        if (!ok) {
            player_side = side;
            game_flags = flags;
            net_own_slot = own_slot;
            ship_select_pending = ship_select;
        }
    }
    mem_free(&image);
    // The slot's label is taken from an accepted file only.
    if (ok)
        label_take(save_slots[slot].label, prefix);
    return ok;
}

std::string save_slot_path(int slot)
{
    char name[16];
    std::snprintf(name, sizeof name, "slot%d.dat", slot);
    // The slot files live in the user's data folder, not the current folder.
    return plat_user_data_dir() + "/" + name;
}

int save_header_check(const uint8_t* prefix, size_t file_size, save_header* out, const char** why, bool* trailer)
{
    // The header is outside input: a value the saving single-player game could not have written
    // refuses the file (the packed size is bounded by the load buffer and must account for the
    // whole rest of the file).
    auto fail = [why](const char* text) {
        if (why)
            *why = text;
        return 0;
    };
    if (file_size < size_t(SAVE_PREFIX_BYTES))
        return fail("short file");
    const uint8_t* p = prefix + SAVE_LABEL_BYTES;
    save_header h;
    h.player_side = int32_t(get_le32(p));
    h.game_flags = get_le32(p + 4);
    h.packed_size = int32_t(get_le32(p + 8));
    h.net_own_slot = int32_t(get_le32(p + 12));
    h.ship_select_pending = int32_t(get_le32(p + 16));
    if (h.player_side != 0 && h.player_side != 1)
        return fail("player side");
    if (h.game_flags & NOT_SINGLE_PLAYER_FLAGS)
        return fail("game flags");
    if (h.net_own_slot < 0 || h.net_own_slot > 15)
        return fail("local slot");
    if (h.ship_select_pending != 0 && h.ship_select_pending != 1)
        return fail("ship select");
    if (h.packed_size <= 0 || uint32_t(h.packed_size) > SAVE_IMAGE_MAX)
        return fail("packed size");
    const size_t rest = file_size - SAVE_PREFIX_BYTES;
    if (size_t(h.packed_size) != rest && size_t(h.packed_size) + SAVE_TRAILER_BYTES != rest)
        return fail("packed size does not match the file");
    if (trailer)
        *trailer = size_t(h.packed_size) != rest;
    if (out)
        *out = h;
    return 1;
}

int save_trailer_check(const uint8_t* trailer, uint32_t* version, std::string* why)
{
    if (std::memcmp(trailer, SAVE_TRAILER_MAGIC, sizeof SAVE_TRAILER_MAGIC) != 0) {
        if (why)
            why->clear();
        return 0;
    }
    const uint32_t v = get_le32(trailer + 4);
    if (v == 0 || v > SAVE_FORMAT_VERSION) {
        if (why)
            *why = "save format " + std::to_string(v) + " (this game reads up to " +
                   std::to_string(SAVE_FORMAT_VERSION) + ")";
        return 0;
    }
    *version = v;
    return 1;
}

bool save_slot_write(int slot, const uint8_t label[SAVE_LABEL_BYTES], const save_header& header, const uint8_t* packed,
                     int32_t packed_size, int* error)
{
    int unused = 0;
    int& err = error ? *error : unused;
    err = EINVAL;
    // A slot file is never truncated in place: the new one is written beside it and renamed over
    // it only when every byte reached the disk, so a failed save keeps the old one.
    if (slot < 0 || slot >= SAVE_SLOTS || packed_size <= 0 || uint32_t(packed_size) > SAVE_IMAGE_MAX || !packed)
        return false;
    const std::string folder = plat_user_data_dir();
    errno = 0;
    if (!plat_make_dirs(folder)) {
        err = errno;
        return false;
    }
    const std::string path = save_slot_path(slot);
    const std::string temp = path + ".tmp";
    // The label's text, zeros after it: what an earlier, longer name left in the buffer is not
    // written.
    uint8_t prefix[SAVE_PREFIX_BYTES];
    std::memset(prefix, 0, SAVE_LABEL_BYTES);
    std::memcpy(prefix, label, strnlen(reinterpret_cast<const char*>(label), SAVE_LABEL_BYTES - 1));
    uint8_t* p = prefix + SAVE_LABEL_BYTES;
    put_le32(p, uint32_t(header.player_side));
    put_le32(p + 4, header.game_flags);
    put_le32(p + 8, uint32_t(packed_size));
    put_le32(p + 12, uint32_t(header.net_own_slot));
    put_le32(p + 16, uint32_t(header.ship_select_pending));

    // Whatever is in the temporary file's place (a stale one, or a FIFO that would block the
    // open) is replaced by a new file of our own.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        return false;
    }
    // The first failing step's errno is the reason (0 when a write wrote nothing without one).
    errno = 0;
    uint8_t trailer[SAVE_TRAILER_BYTES];
    std::memcpy(trailer, SAVE_TRAILER_MAGIC, sizeof SAVE_TRAILER_MAGIC);
    put_le32(trailer + 4, SAVE_FORMAT_VERSION);
    bool ok = save_write_hook(fd, prefix, sizeof prefix) && save_write_hook(fd, packed, size_t(packed_size)) &&
              save_write_hook(fd, trailer, sizeof trailer) && ::fsync(fd) == 0;
    if (!ok)
        err = errno;
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    err = 0;
    // The rename reaches the disk with the folder's entry.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void slot_labels_fill(uint8_t page)
{
    menu_page* pg = shown_page(page);
    for (int s = 0; s < SAVE_SLOTS; ++s) {
        save_slot_record& slot = save_slots[s];
        uint8_t bytes[SAVE_LABEL_BYTES];
        slot.used = false;
        const int fd = open_slot_file(save_slot_path(s));
        if (fd >= 0) {
            slot.used = read_all(fd, bytes, sizeof bytes);
            ::close(fd);
        }
        if (slot.used)
            label_take(slot.label, bytes);
        if (!pg || s >= MENU_ITEMS)
            continue;
        menu_item& item = pg->items[s];
        menu_label_set(item, slot.used ? slot.label : UNUSED_LABEL);
        if (page == PAGE_LOAD)
            item.disabled = slot.used ? 0 : 1;
    }
}

void save_game()
{
    const int s = menu_slot_index;
    menu_page* pg = shown_page(menu_page_shown);
    // Only the seven slot items save (the save page has no others).
    if (pg && s < SAVE_SLOTS) {
        menu_item& item = pg->items[s];
        item.label[sizeof item.label - 1] = '\0';
        item.label_length = uint8_t(std::strlen(item.label));
        save_slot_record& slot = save_slots[s];
        std::memcpy(slot.label, item.label, SAVE_LABEL_BYTES);
        slot.label[SAVE_LABEL_BYTES - 1] = '\0';

        // The snapshot is built before the file is touched: a world that cannot be imaged
        // (packed size 0) writes nothing and keeps the old save.
        snapshot_outside.campaign_time = campaign_time;
        snapshot_outside.campaign_score = campaign_score;
        const int32_t size = world_snapshot_build();
        bool ok = false;
        const char* reason = "the game cannot be imaged now";
        if (size > 0 && snapshot_buffer && uint32_t(size) <= SNAPSHOT_BUFFER_BYTES) {
            save_header h{player_side, game_flags, size, net_own_slot, ship_select_pending ? 1 : 0};
            int error = 0;
            ok = save_slot_write(s, reinterpret_cast<const uint8_t*>(slot.label), h, snapshot_buffer, size, &error);
            reason = write_failure_reason(error);
        }
        world_snapshot_free();
        if (ok) {
            slot.used = true;
            // Added: a save that worked says so, as a failed one says why.
            char text[STATUS_TEXT_BYTES];
            std::snprintf(text, sizeof text, "Game saved: %s", slot.label);
            message(text);
            status_message_set(text);
        } else {
            // A failed save says why, in the message log and on the status line over the view the
            // menu closes onto (the log is on a console page that need not be shown).
            char text[STATUS_TEXT_BYTES];
            std::snprintf(text, sizeof text, "Save failed: %s", reason);
            message(text);
            status_message_set(text);
        }
    }
    menu_close();
}

void load_game()
{
    stream_sound_play(-1);
    message(nullptr);
    const int s = menu_slot_index;
    const bool from_main_menu = menu_set == 0;
    const char* why = LOAD_UNREADABLE;
    const bool ok = s < SAVE_SLOTS && save_slot_load(s, &why);
    if (ok) {
        screens_release();
        if (from_main_menu) {
            briefing_state = 0;
            story_state = 0;
            input_hold = false;
            sim_suspend = 0;
        }
        menu_set_requested = 1;
        menu_set_switch();
        window_origin_key = -1;
    } else {
        // A refused or unreadable file leaves the running game as it was and says why.
        message(why);
    }
    menu_set_first_item(0);
    if (!ok && from_main_menu) {
        // The message log is not drawn behind the main menu: instead of closing, the menu stays on
        // the load page and the slot shows that it cannot be loaded.
        if (menu_page* pg = shown_page(menu_page_shown); pg && menu_page_shown == PAGE_LOAD && s < SAVE_SLOTS) {
            // A file of a save format this game does not read is refused by that format, not
            // called damaged (the log behind the main menu, which names both, is not drawn).
            char label[sizeof pg->items[s].label];
            if (refused_format != 0 && why != LOAD_DAMAGED && why != LOAD_UNREADABLE)
                std::snprintf(label, sizeof label, "-save format %u-", unsigned(refused_format));
            else
                std::snprintf(label, sizeof label, "%s", DAMAGED_LABEL);
            menu_label_set(pg->items[s], label);
            pg->items[s].disabled = 1;
        }
    } else {
        menu_close();
    }
    if (intro_seen_hook)
        intro_seen_hook();
}

bool replay_game_start(replay_file r, replay_desync_report report, std::string* why)
{
    stream_sound_play(-1);
    message(nullptr);
    // Held before the world starts: the input timer would otherwise put a frame of the viewer's
    // controls into the ring between its reset and the recording's first frame.
    const bool held = input_hold;
    input_hold = true;
    if (!replay_play_begin(std::move(r), report, why)) {
        input_hold = held;
        return false;
    }
    screens_release();
    briefing_state = 0;
    story_state = 0;
    // The bay's ship select is not part of the world: a recording docked at its start shows the bay.
    ship_select_pending = false;
    sim_suspend = 0;
    input_hold = true;
    menu_set_requested = 1;
    menu_set_switch();
    window_origin_key = -1;
    menu_set_first_item(0);
    menu_close();
    if (intro_seen_hook)
        intro_seen_hook();
    return true;
}

void save_slot_temps_remove()
{
    for (int s = 0; s < SAVE_SLOTS; ++s)
        ::unlink((save_slot_path(s) + ".tmp").c_str());
}

void save_games_install(void (*intro_movie_seen)())
{
    intro_seen_hook = intro_movie_seen;
    // A save killed before its rename leaves its temporary file behind (up to the size of a
    // save): nothing else would remove it until that slot is saved again.
    save_slot_temps_remove();
}
