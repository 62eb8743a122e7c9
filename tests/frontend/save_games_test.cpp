// Saved games: the slot list of the load and save pages, the slot file layout and its safe
// write, damaged files refused without touching the running game, and a save loaded back.
#include "frontend/save_games.h"
#include "tests/frontend/menu_support.h"

#include "cockpit/messages.h"
#include "pack/zeropack.h"
#include "platform/files.h"
#include "shell/input_timer.h"
#include "shell/overlays.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "system/game_flags.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t PAGE_LOAD = 26;
constexpr uint8_t PAGE_SAVE = 27;

// The cockpit's message log as one text: its lines, oldest first, joined by spaces (a long
// message wraps at a space).
std::string log_text()
{
    std::string text;
    for (uint32_t i = message_log_oldest; i != message_log_write; i = (i + 1) & (MESSAGE_LOG_LINES - 1)) {
        const char* line = reinterpret_cast<const char*>(message_log[i]);
        if (!text.empty())
            text += ' ';
        text.append(line, strnlen(line, MESSAGE_LINE_CHARS));
    }
    return text;
}
int intro_seen_calls = 0;
void intro_seen() { ++intro_seen_calls; }

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const bytes& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void put32(bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

uint32_t get32(const bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A slot file: label, header, packed bytes.
bytes slot_file(const char* label, int32_t side, uint32_t flags, int32_t size, int32_t own_slot, int32_t ship,
                const bytes& packed)
{
    bytes b(SAVE_PREFIX_BYTES, 0);
    std::memcpy(b.data(), label, std::strlen(label) + 1);
    put32(b, 16, uint32_t(side));
    put32(b, 20, flags);
    put32(b, 24, uint32_t(size));
    put32(b, 28, uint32_t(own_slot));
    put32(b, 32, uint32_t(ship));
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
}

// A packed stream that unpacks inside the load buffer.
bytes packed_stream()
{
    bytes image(4000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i % 7 == 0 ? 0 : i * 13 + 1);
    image.resize(zero_pack_bound(image.size()));
    const int64_t n = zero_pack(image.data(), 4000, image.size());
    image.resize(size_t(n));
    return image;
}

// Write hook failing after `allowed` bytes have gone out (part of the failing call included).
size_t allowed_bytes = 0;
bool failing_write(int fd, const void* data, size_t n)
{
    const size_t part = n < allowed_bytes ? n : allowed_bytes;
    allowed_bytes -= part;
    if (part && !plat_write_all(fd, data, part))
        return false;
    return part == n;
}

// Write hook failing as a full or read-only disk fails a write.
int write_errno = 0;
bool write_failing_with_errno(int, const void*, size_t)
{
    errno = write_errno;
    return false;
}

struct SaveGamesTest : MenuHarness {
    void SetUp() override
    {
        MenuHarness::SetUp();
        message_log_add(nullptr);
        intro_seen_calls = 0;
        save_games_install(intro_seen);
        save_write_hook = plat_write_all;
    }
    void TearDown() override
    {
        save_write_hook = plat_write_all;
        message_log_add(nullptr);
        MenuHarness::TearDown();
    }

    std::string folder() const { return config.path() + "/murkdepth"; }
    void make_folder() { ASSERT_TRUE(plat_make_dirs(folder())); }
    menu_item& item(int set, uint8_t page, int i) { return menu_sets[set][page].items[i]; }
};

TEST_F(SaveGamesTest, FreshInstallListsSevenUnusedSlotsThatOnlyTheSavePageOffers)
{
    // Entered through the main menu's "load-game" item (main page 1, item 2).
    menu_set = 0;
    menu_page_shown = 1;
    menu_item_selected_index = 2;
    ASSERT_STREQ(item(0, 1, 1).label, "load-game");
    menu_goto_page();
    EXPECT_EQ(menu_page_wanted, PAGE_LOAD);
    for (int s = 0; s < SAVE_SLOTS; ++s) {
        EXPECT_STREQ(item(0, PAGE_LOAD, s).label, "-unused-slot-") << s;
        EXPECT_EQ(item(0, PAGE_LOAD, s).label_length, 13) << s;
        EXPECT_EQ(item(0, PAGE_LOAD, s).disabled, 1) << s;
        EXPECT_FALSE(save_slots[s].used) << s;
    }
    menu_set = 1;
    slot_labels_fill(PAGE_SAVE);
    for (int s = 0; s < SAVE_SLOTS; ++s) {
        EXPECT_STREQ(item(1, PAGE_SAVE, s).label, "-unused-slot-") << s;
        EXPECT_EQ(item(1, PAGE_SAVE, s).disabled, 0) << s;
    }
}

TEST_F(SaveGamesTest, UsedSlotsShowTheirLabelsAndShortFilesStayUnused)
{
    make_folder();
    write_file(save_slot_path(2), slot_file("my game", 0, 0, 3, 0, 0, {1, 2, 3}));
    write_file(save_slot_path(4), bytes(15, 'a'));  // shorter than a label
    // 16 letters and no terminator: the label is cut to 15.
    write_file(save_slot_path(5), bytes(16, 'b'));
    menu_set = 0;
    slot_labels_fill(PAGE_LOAD);
    EXPECT_STREQ(item(0, PAGE_LOAD, 2).label, "my game");
    EXPECT_EQ(item(0, PAGE_LOAD, 2).label_length, 7);
    EXPECT_EQ(item(0, PAGE_LOAD, 2).disabled, 0);
    EXPECT_TRUE(save_slots[2].used);
    EXPECT_STREQ(item(0, PAGE_LOAD, 4).label, "-unused-slot-");
    EXPECT_EQ(item(0, PAGE_LOAD, 4).disabled, 1);
    EXPECT_STREQ(item(0, PAGE_LOAD, 5).label, std::string(15, 'b').c_str());
    EXPECT_EQ(item(0, PAGE_LOAD, 5).label_length, 15);
    EXPECT_EQ(item(0, PAGE_LOAD, 3).disabled, 1);
}

TEST_F(SaveGamesTest, AFifoInASlotsPlaceIsNotASave)
{
    make_folder();
    // The test holds both ends of the FIFO with a label's worth of bytes in it, so that an open
    // or read that took it for a file would list it instead of blocking.
    ASSERT_EQ(::mkfifo(save_slot_path(2).c_str(), 0644), 0);
    const int held = ::open(save_slot_path(2).c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, std::string(SAVE_LABEL_BYTES, 'f').data(), SAVE_LABEL_BYTES), SAVE_LABEL_BYTES);
    menu_set = 0;
    slot_labels_fill(PAGE_LOAD);
    ::close(held);
    ASSERT_FALSE(save_slots[2].used);
    EXPECT_STREQ(item(0, PAGE_LOAD, 2).label, "-unused-slot-");
    EXPECT_EQ(item(0, PAGE_LOAD, 2).disabled, 1);
    // With no writer an open without O_NONBLOCK would wait for one: the load refuses at once.
    const char* why = nullptr;
    EXPECT_FALSE(save_slot_load(2, &why));
    EXPECT_STREQ(why, "Load failed: cannot open save game");
    // A FIFO in the temporary file's place does not block a save either.
    ASSERT_EQ(::mkfifo((save_slot_path(3) + ".tmp").c_str(), 0644), 0);
    uint8_t label[SAVE_LABEL_BYTES] = "over a fifo";
    const bytes packed = {1, 2, 3};
    EXPECT_TRUE(save_slot_write(3, label, save_header{0, 0, 0, 0, 0}, packed.data(), 3));
    EXPECT_EQ(read_file(save_slot_path(3)).size(), size_t(SAVE_PREFIX_BYTES) + 3 + SAVE_TRAILER_BYTES);
}

TEST_F(SaveGamesTest, TemporaryFilesOfKilledSavesAreRemovedAtStart)
{
    make_folder();
    write_file(save_slot_path(0) + ".tmp", bytes(5000, 1));
    write_file(save_slot_path(6) + ".tmp", bytes(10, 2));
    write_file(save_slot_path(6), slot_file("kept", 0, 0, 3, 0, 0, {1, 2, 3}));
    const bytes slot6 = read_file(save_slot_path(6));
    save_games_install(intro_seen); // as the program's start does
    for (int s : {0, 6})
        EXPECT_NE(access((save_slot_path(s) + ".tmp").c_str(), F_OK), 0) << s;
    EXPECT_EQ(read_file(save_slot_path(6)), slot6) << "the slot files themselves stay";
}

TEST_F(SaveGamesTest, SlotFileHoldsLabelHeaderAndPackedBytesLittleEndian)
{
    uint8_t label[SAVE_LABEL_BYTES] = "first dive";
    label[14] = 0x5A;  // what a longer name left after the text: written as zeros
    label[15] = 0x5B;
    const save_header h{1, 0x40, 0, 7, 1};
    const bytes packed = {0x80, 0x00, 0xFF, 0x12, 0x34};
    ASSERT_TRUE(save_slot_write(6, label, h, packed.data(), int32_t(packed.size())));
    const bytes f = read_file(save_slot_path(6));
    ASSERT_EQ(f.size(), size_t(SAVE_PREFIX_BYTES) + packed.size() + SAVE_TRAILER_BYTES);
    EXPECT_EQ(0, std::memcmp(f.data(), "first dive", 10));
    EXPECT_EQ(bytes(f.begin() + 10, f.begin() + SAVE_LABEL_BYTES), bytes(SAVE_LABEL_BYTES - 10, 0));
    EXPECT_EQ(get32(f, 16), 1u);
    EXPECT_EQ(get32(f, 20), 0x40u);
    EXPECT_EQ(get32(f, 24), uint32_t(packed.size()));
    EXPECT_EQ(get32(f, 28), 7u);
    EXPECT_EQ(get32(f, 32), 1u);
    EXPECT_EQ(bytes(f.begin() + SAVE_PREFIX_BYTES, f.end() - SAVE_TRAILER_BYTES), packed);
    // The trailer: the save format the file was written with.
    EXPECT_EQ(0, std::memcmp(f.data() + f.size() - 8, "MDSV", 4));
    EXPECT_EQ(get32(f, f.size() - 4), SAVE_FORMAT_VERSION);
    EXPECT_NE(access((save_slot_path(6) + ".tmp").c_str(), F_OK), 0);
}

TEST_F(SaveGamesTest, AFailedWriteKeepsTheOldSaveByteForByte)
{
    uint8_t label[SAVE_LABEL_BYTES] = "old";
    const bytes old_packed(300, 0x11);
    ASSERT_TRUE(save_slot_write(1, label, save_header{0, 0, 0, 0, 0}, old_packed.data(), 300));
    const bytes before = read_file(save_slot_path(1));

    uint8_t new_label[SAVE_LABEL_BYTES] = "new";
    const bytes new_packed(500, 0x22);
    for (size_t allowed : {size_t(0), size_t(10), size_t(36), size_t(200)}) {
        allowed_bytes = allowed;
        save_write_hook = failing_write;
        EXPECT_FALSE(save_slot_write(1, new_label, save_header{1, 0, 0, 0, 0}, new_packed.data(), 500)) << allowed;
        EXPECT_EQ(read_file(save_slot_path(1)), before) << allowed;
        EXPECT_NE(access((save_slot_path(1) + ".tmp").c_str(), F_OK), 0) << allowed;
    }
}

TEST_F(SaveGamesTest, SaveGameClosesTheMenuAndWritesOnlyAnImageTheWorldCanMake)
{
    const int32_t probe = world_snapshot_build();
    world_snapshot_free();

    status_text[0] = 0;
    menu_set = 1;
    menu_visible = true;
    menu_page_shown = PAGE_SAVE;
    menu_slot_index = 3;
    menu_label_set(item(1, PAGE_SAVE, 3), "evening");
    save_game();
    EXPECT_FALSE(menu_visible);
    EXPECT_STREQ(save_slots[3].label, "evening");
    const bytes f = read_file(save_slot_path(3));
    if (probe == 0) {
        // No image: nothing is written and the player is told.
        EXPECT_TRUE(f.empty());
        EXPECT_FALSE(save_slots[3].used);
        EXPECT_EQ(log_text(), "Save failed: the game cannot be imaged now");
    } else {
        ASSERT_GE(f.size(), size_t(SAVE_PREFIX_BYTES));
        EXPECT_STREQ(reinterpret_cast<const char*>(f.data()), "evening");
        EXPECT_EQ(get32(f, 24), uint32_t(f.size() - SAVE_PREFIX_BYTES - SAVE_TRAILER_BYTES));
        EXPECT_EQ(get32(f, 20), game_flags);
        EXPECT_TRUE(save_slots[3].used);
        // Said over the view and in the log.
        EXPECT_STREQ(status_text, "Game saved: evening");
        EXPECT_EQ(log_text(), "Game saved: evening");
    }
}

TEST_F(SaveGamesTest, AFailedSaveSaysWhyOverTheViewAndInTheLog)
{
    const int32_t probe = world_snapshot_build();
    world_snapshot_free();
    ASSERT_GT(probe, 0) << "the menus' world makes an image";
    struct {
        const char* what;
        int write_error;      // the write fails with it (0: writes succeed)
        bool folder_blocked;  // a file stands where the data folder's parent should be
        const char* says;
    } cases[] = {
        {"disk full", ENOSPC, false, "Save failed: disk full"},
        {"read-only disk", EROFS, false, "Save failed: read-only disk"},
        {"data folder cannot be made", 0, true, "Save failed: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        message_log_add(nullptr);
        status_text[0] = 0;
        if (c.write_error) {
            write_errno = c.write_error;
            save_write_hook = write_failing_with_errno;
        }
        if (c.folder_blocked) {
            write_file(config.path() + "/blocked", bytes(1, 'x'));
            setenv("XDG_DATA_HOME", (config.path() + "/blocked").c_str(), 1);
        }
        menu_set = 1;
        menu_visible = true;
        menu_page_shown = PAGE_SAVE;
        menu_slot_index = 2;
        menu_label_set(item(1, PAGE_SAVE, 2), "doomed");
        save_game();
        save_write_hook = plat_write_all;
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);
        EXPECT_FALSE(menu_visible);
        EXPECT_FALSE(save_slots[2].used);
        EXPECT_STREQ(status_text, c.says);
        EXPECT_EQ(log_text(), c.says);
        EXPECT_NE(access(save_slot_path(2).c_str(), F_OK), 0);
    }
}

struct damaged_case {
    const char* name;
    bytes file;
    std::string log = "Load failed: damaged save game";
};

// A slot file with a trailer of the given magic and save format version.
bytes with_trailer(bytes file, const char* magic, uint32_t version)
{
    file.insert(file.end(), magic, magic + 4);
    file.resize(file.size() + 4);
    put32(file, file.size() - 4, version);
    return file;
}

// Every row differs from a loadable file (`image` packed, header of a single-player game) by one fault.
std::vector<damaged_case> damaged_files(const bytes& image)
{
    const int32_t n = int32_t(image.size());
    bytes flipped = slot_file("flipped", 0, 0, n, 0, 0, image);
    flipped[SAVE_PREFIX_BYTES + image.size() / 2] ^= 0x10;
    // Zero bytes unpack eightfold: 80,000 of them would fill 640,000 bytes.
    const bytes zeros(80000, 0);
    bytes truncated = image;
    truncated.push_back(0xFF);  // a 1 bit whose eight data bits are missing
    return {
        {"empty", {}},
        {"header cut", bytes(20, 0)},
        {"bad side", slot_file("x", 2, 0, n, 0, 0, image)},
        {"network flags", slot_file("x", 0, 0x02, n, 0, 0, image)},
        {"multiplayer rules", slot_file("x", 0, GAME_FLAG_MULTIPLAYER_RULES, n, 0, 0, image)},
        {"front end flag", slot_file("x", 0, GAME_FLAG_FRONT_END, n, 0, 0, image)},
        {"local slot 16", slot_file("x", 0, 0, n, 16, 0, image)},
        {"local slot -1", slot_file("x", 0, 0, n, -1, 0, image)},
        {"ship select 2", slot_file("x", 0, 0, n, 0, 2, image)},
        {"size -1", slot_file("x", 0, 0, -1, 0, 0, image)},
        {"size 0", slot_file("x", 0, 0, 0, 0, 0, {})},
        {"size too large", slot_file("x", 0, 0, 700000, 0, 0, image)},
        {"size above the file", slot_file("x", 0, 0, n + 1, 0, 0, image)},
        {"size below the file", slot_file("x", 0, 0, n - 1, 0, 0, image)},
        {"truncated stream", slot_file("x", 0, 0, n + 1, 0, 0, truncated)},
        {"overflowing stream", slot_file("x", 0, 0, 80000, 0, 0, zeros)},
        {"flipped byte", flipped},
        {"trailer of another kind", with_trailer(slot_file("x", 0, 0, n, 0, 0, image), "MDSX", 1)},
        {"save format 0 in a trailer", with_trailer(slot_file("x", 0, 0, n, 0, 0, image), "MDSV", 0),
         "Load failed: save format 0 (this game reads up to " + std::to_string(SAVE_FORMAT_VERSION) + ")"},
        // A file of the next format is refused by name, naming the version this game reads.
        {"next save format", with_trailer(slot_file("x", 0, 0, n, 0, 0, image), "MDSV", SAVE_FORMAT_VERSION + 1),
         "Load failed: save format " + std::to_string(SAVE_FORMAT_VERSION + 1) + " (this game reads up to " +
             std::to_string(SAVE_FORMAT_VERSION) + ")"},
    };
}

TEST_F(SaveGamesTest, DamagedFilesLeaveTheRunningGameAlone)
{
    make_folder();
    start_single_player(0);
    ASSERT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
    // The running mission's own image when the world can be imaged, else any stream.
    bytes image = packed_stream();
    const int32_t built = world_snapshot_build();
    if (built > 0 && snapshot_buffer)
        image.assign(snapshot_buffer, snapshot_buffer + built);
    world_snapshot_free();

    auto in_game_state = [] {
        menu_set = 1;
        menu_visible = true;
        menu_page_shown = PAGE_LOAD;
        menu_slot_index = 3;
        sim_tick = 4321;
        player_side = 1;
        game_flags = 0;
        net_own_slot = 0;
        ship_select_pending = false;
        briefing_state = 1;
        story_state = 1;
        message_log_add(nullptr);
    };
    for (const damaged_case& c : damaged_files(image)) {
        write_file(save_slot_path(3), c.file);
        in_game_state();
        const uint64_t hash = sim_state_hash();

        load_game();
        EXPECT_EQ(sim_tick, 4321) << c.name;
        EXPECT_EQ(sim_state_hash(), hash) << c.name;
        EXPECT_EQ(player_side, 1) << c.name;
        EXPECT_EQ(game_flags, 0u) << c.name;
        EXPECT_EQ(net_own_slot, 0) << c.name;
        EXPECT_FALSE(ship_select_pending) << c.name;
        EXPECT_EQ(briefing_state, 1) << c.name;
        EXPECT_EQ(story_state, 1) << c.name;
        EXPECT_EQ(menu_set, 1) << c.name;
        EXPECT_EQ(log_text(), c.log) << c.name;
        // The in-game menu closes as after any load; the refused file stays as it was.
        EXPECT_FALSE(menu_visible) << c.name;
        EXPECT_EQ(read_file(save_slot_path(3)), c.file) << c.name;
    }

    // The same file without a fault loads, without a trailer (the layout before versions) and with
    // the current one: each row above was refused for its own fault.
    if (built <= 0)
        return;
    const bytes good = slot_file("good", 0, 0, int32_t(image.size()), 0, 1, image);
    for (const bytes& file : {good, with_trailer(good, "MDSV", SAVE_FORMAT_VERSION)}) {
        write_file(save_slot_path(3), file);
        in_game_state();
        load_game();
        EXPECT_NE(sim_tick, 4321);
        EXPECT_EQ(player_side, 0);
        EXPECT_TRUE(ship_select_pending);
        EXPECT_STREQ(save_slots[3].label, "good");
        EXPECT_EQ(log_text().find("Load failed"), std::string::npos);
        // Loaded in game: the briefing and story states stay.
        EXPECT_EQ(briefing_state, 1);
        EXPECT_EQ(story_state, 1);
    }
}

TEST_F(SaveGamesTest, RefusedFromTheMainMenuTheLoadPageStaysAndMarksTheSlot)
{
    make_folder();
    write_file(save_slot_path(0), slot_file("x", 5, 0, 3, 0, 0, {1, 2, 3}));
    game_flags = GAME_FLAG_FRONT_END;
    menu_set = 0;
    slot_labels_fill(PAGE_LOAD);
    ASSERT_EQ(item(0, PAGE_LOAD, 0).disabled, 0);
    menu_page_shown = menu_page_wanted = PAGE_LOAD;
    menu_slot_index = 0;
    const uint64_t hash = sim_state_hash();
    load_game();
    EXPECT_EQ(sim_state_hash(), hash);
    EXPECT_EQ(game_flags, GAME_FLAG_FRONT_END);
    EXPECT_EQ(menu_set, 0);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_page_shown, PAGE_LOAD);
    EXPECT_STREQ(item(0, PAGE_LOAD, 0).label, "-damaged-slot-");
    EXPECT_EQ(item(0, PAGE_LOAD, 0).disabled, 1);
    EXPECT_EQ(log_text(), "Load failed: damaged save game");
}

// A file of a later save format, loaded from the main menu, is refused by its format on the load
// page (not called damaged), as the in-game load's message names it, and left as it is.
TEST_F(SaveGamesTest, ALaterSaveFormatFromTheMainMenuIsRefusedByName)
{
    make_folder();
    const bytes image = packed_stream();
    const bytes later = with_trailer(slot_file("later", 0, 0, int32_t(image.size()), 0, 0, image), "MDSV",
                                     SAVE_FORMAT_VERSION + 1);
    write_file(save_slot_path(2), later);
    game_flags = GAME_FLAG_FRONT_END;
    menu_set = 0;
    slot_labels_fill(PAGE_LOAD);
    menu_page_shown = menu_page_wanted = PAGE_LOAD;
    menu_slot_index = 2;
    const uint64_t hash = sim_state_hash();
    load_game();
    EXPECT_EQ(sim_state_hash(), hash);
    EXPECT_EQ(menu_set, 0);
    EXPECT_EQ(menu_page_shown, PAGE_LOAD);
    const std::string label = "-save format " + std::to_string(SAVE_FORMAT_VERSION + 1) + "-";
    EXPECT_STREQ(item(0, PAGE_LOAD, 2).label, label.c_str());
    EXPECT_EQ(item(0, PAGE_LOAD, 2).disabled, 1);
    EXPECT_EQ(log_text(), "Load failed: save format " + std::to_string(SAVE_FORMAT_VERSION + 1) +
                              " (this game reads up to " + std::to_string(SAVE_FORMAT_VERSION) + ")");
    EXPECT_EQ(read_file(save_slot_path(2)), later);

    // A damaged file after it is called damaged again: nothing of the refusal is left over.
    write_file(save_slot_path(2), slot_file("x", 5, 0, 3, 0, 0, {1, 2, 3}));
    slot_labels_fill(PAGE_LOAD);
    load_game();
    EXPECT_STREQ(item(0, PAGE_LOAD, 2).label, "-damaged-slot-");
}

TEST_F(SaveGamesTest, AMissingFileLeavesTheGameAndSaysSo)
{
    menu_set = 1;
    menu_visible = true;
    menu_slot_index = 4;
    sim_tick = 99;
    message_log_add("before");
    load_game();
    EXPECT_EQ(sim_tick, 99);
    // The log is emptied first.
    EXPECT_EQ(log_text(), "Load failed: cannot open save game");
    EXPECT_FALSE(menu_visible);
    EXPECT_EQ(intro_seen_calls, 1);
    // "load/save" is the in-game menu's first item again.
    EXPECT_STREQ(item(1, 0, 0).label, "load/save");
}

TEST_F(SaveGamesTest, ASavedMissionLoadsBackFromTheMainMenu)
{
    start_single_player(0);
    ASSERT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
    ASSERT_TRUE(ship_select_pending);
    const int32_t probe = world_snapshot_build();
    world_snapshot_free();
    if (probe == 0)
        GTEST_SKIP() << "the world cannot be imaged yet";

    const uint64_t saved_hash = sim_state_hash();
    const int32_t saved_side = player_side;
    menu_set = 1;
    menu_visible = true;
    menu_page_shown = PAGE_SAVE;
    menu_slot_index = 0;
    menu_label_set(item(1, PAGE_SAVE, 0), "mission one");
    save_game();
    ASSERT_TRUE(save_slots[0].used);

    return_to_menu(0);
    ASSERT_EQ(game_flags, GAME_FLAG_FRONT_END);
    ASSERT_FALSE(ship_select_pending);
    menu_set = 0;
    slot_labels_fill(PAGE_LOAD);
    EXPECT_STREQ(item(0, PAGE_LOAD, 0).label, "mission one");
    EXPECT_EQ(item(0, PAGE_LOAD, 0).disabled, 0);
    menu_page_shown = PAGE_LOAD;
    menu_slot_index = 0;
    briefing_state = story_state = 1;
    sim_suspend = 0x10000u;
    input_hold = true;
    message_log_add("before");
    load_game();

    EXPECT_EQ(sim_state_hash(), saved_hash);
    EXPECT_EQ(player_side, saved_side);
    EXPECT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
    EXPECT_TRUE(ship_select_pending);  // the ship choice is still to be made
    EXPECT_EQ(net_own_slot, 0);
    EXPECT_EQ(briefing_state, 0);
    EXPECT_EQ(story_state, 0);
    EXPECT_EQ(sim_suspend, 0u);
    EXPECT_FALSE(input_hold);
    EXPECT_EQ(menu_set, 1);
    EXPECT_FALSE(menu_visible);
    EXPECT_EQ(intro_seen_calls, 1);  // no intro movie for a loaded campaign
    EXPECT_EQ(log_text().find("before"), std::string::npos) << "the log is emptied";
}

} // namespace
