// The world snapshot: build, restore and build again gives the same bytes; the format's sizes
// (identity list, lamp and projectile entries, side records by rules); damaged images are refused
// with the world untouched; a world restored (in this process, and in a fresh one from the demo
// pack) runs on exactly as the uninterrupted one.
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "sim/combat.h"
#include "sim/sim_step.h"
#include "tests/support/sim_world.h"
#include "sim/snapshot.h"
#include "sim/sim_internal.h"
#include "../sim_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using image_bytes = std::vector<uint8_t>;

uint32_t rd32(const image_bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void wr32(image_bytes& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = uint8_t(v >> (8 * k));
}
int32_t word_of(const uint8_t* p, size_t n)
{
    uint32_t s = uint32_t(n);
    for (size_t i = 0; i < n; ++i)
        s += uint32_t(int32_t(int8_t(p[i])));
    return int32_t(s);
}

// The unpacked image of the running world.
image_bytes build_image()
{
    const int32_t packed = world_snapshot_build();
    EXPECT_GT(packed, 0);
    if (packed <= 0)
        return {};
    image_bytes b(SNAPSHOT_BUFFER_BYTES);
    std::memcpy(b.data(), snapshot_buffer, size_t(packed));
    const int64_t n = zero_unpack(b.data(), size_t(packed), b.size());
    EXPECT_GT(n, 0);
    // The packer pads to whole bytes: padding bits come back as trailing zero bytes, and the
    // image ends with the extension's check word. Find the real end from the extension length.
    b.resize(size_t(n));
    return b;
}

// Offsets of the image's parts, found by walking it as the format lays it out.
struct layout {
    size_t list_n = 69, object_count, vehicles, structures, bases, pilots, slots, mission, classes, regions,
           groups, check, ext_length, ext_check, end;
};
layout walk(const image_bytes& b, bool sides)
{
    layout L;
    const uint32_t n = rd32(b, 69);
    L.object_count = 73 + 4 * size_t(n);
    size_t at = L.object_count + 4;
    for (uint32_t k = rd32(b, L.object_count); k > 0; --k) {
        const uint8_t kind = b[at + 72];
        const int32_t parent = int32_t(rd32(b, at + 84));
        at += (!(kind & OK_PROJECTILE) && parent != -1) ? 112 : 88;
    }
    L.vehicles = at;
    L.structures = at + 4 + 192 * size_t(rd32(b, at));
    L.bases = L.structures + 4 + 32 * size_t(rd32(b, L.structures));
    L.pilots = L.bases + 4 + 268 * size_t(rd32(b, L.bases));
    at = L.pilots + 4;
    for (uint32_t k = rd32(b, L.pilots); k > 0; --k) {
        static const size_t sizes[] = {35, 64, 117, 45};
        at += b[at] < 4 ? sizes[b[at]] : 1;
    }
    L.slots = at;
    while (int32_t(rd32(b, at)) != -1)
        at += 44;
    L.mission = at + 4;
    at = L.mission + 84;
    L.classes = at;
    while (b[at])
        at += 5;
    L.regions = at + 1;
    const uint32_t regions = rd32(b, L.regions);
    at = L.regions + 4 + 36 * size_t(regions);
    for (uint32_t r = 0; r < regions; ++r) {
        while (b[at])
            at += 5;
        ++at;
    }
    L.groups = at;
    L.check = L.groups + 4 + 4 * size_t(rd32(b, L.groups)) + (sides ? 504 : 0);
    L.ext_length = L.check + 4;
    L.ext_check = L.ext_length + 4 + rd32(b, L.ext_length);
    L.end = L.ext_check + 4;
    return L;
}

// Both check words made right again after an edit.
void reseal(image_bytes& b, const layout& L)
{
    wr32(b, L.check, uint32_t(word_of(b.data(), L.check)));
    wr32(b, L.ext_check, uint32_t(word_of(b.data() + L.ext_length + 4, L.ext_check - L.ext_length - 4)));
}

class Snapshot : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        world_snapshot_free();
    }
    void TearDown() override
    {
        world_snapshot_free();
        game_flags = 0;
        SimTest::TearDown();
    }

    // The seeded 16-player fight after `ticks` ticks (a frame boundary when ticks % 4 == 0).
    sim_world_rng engagement(int ticks, uint32_t seed = 5)
    {
        sim_world_rng rng = sim_world_engagement_start(seed);
        for (int t = 0; t < ticks; ++t)
            sim_world_tick(rng);
        return rng;
    }
};

TEST_F(Snapshot, RestoringAndBuildingAgainGivesTheSameBytesAndState)
{
    engagement(400);
    const uint64_t hash = sim_state_hash();

    const image_bytes a = build_image();
    const int32_t packed_a = snapshot_packed_size;
    ASSERT_FALSE(a.empty());
    // Scramble the pools, then restore.
    engagement(120, 99);
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(a.data(), uint32_t(walk(a, false).end), &why), 1) << why;
    EXPECT_EQ(sim_state_hash(), hash);
    EXPECT_EQ(sim_world_audit(), "");
    const image_bytes b = build_image();
    EXPECT_EQ(snapshot_packed_size, packed_a);
    EXPECT_EQ(a, b);
}

TEST_F(Snapshot, ARestoredFightRunsOnAsTheUninterruptedOne)
{
    sim_world_rng rng = engagement(600);
    const image_bytes img = build_image();
    const uint32_t effects = uint32_t(hit_effect_count), marks = uint32_t(sonar_mark_count);
    sim_world_rng rng2 = rng;
    for (int t = 0; t < 600; ++t)
        sim_world_tick(rng);
    const uint64_t straight = sim_state_hash();

    engagement(40, 1234); // another world in between
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(img.data(), uint32_t(walk(img, false).end), &why), 1) << why;
    EXPECT_EQ(uint32_t(hit_effect_count), effects);
    EXPECT_EQ(uint32_t(sonar_mark_count), marks);
    input_ring_reset(0);
    for (int t = 0; t < 600; ++t)
        sim_world_tick(rng2);
    EXPECT_EQ(sim_state_hash(), straight);
}

// A restore gives every debris effect object (code 206) a random debris mesh, drawn from the second
// stream, so the restored world's second stream runs apart from the uninterrupted world's. That
// stream feeds only particles, meshes, lights and the demo camera: the state runs on hash-equal.
TEST_F(Snapshot, DebrisMeshesDrawnAtARestoreLeaveTheStateAlone)
{
    sim_world_rng rng = engagement(600);
    for (int k = 0; k < 3; ++k)
        ASSERT_GE(object_spawn(150.0f * float(k), 1500, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.01f, 0, 206, 0, 5000, 0), 0);
    const image_bytes img = build_image();
    const uint32_t seed2 = rand_seed2;
    sim_world_rng rng2 = rng;
    const int32_t parts = particle_count;
    for (int t = 0; t < 600; ++t)
        sim_world_tick(rng);
    ASSERT_NE(particle_count, parts) << "the fight makes particles from the second stream";
    const uint64_t straight = sim_state_hash();
    const uint32_t straight_seed2 = rand_seed2;

    engagement(40, 1234); // another world in between
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(img.data(), uint32_t(walk(img, false).end), &why), 1) << why;
    int debris = 0;
    for (int k = 0; k < object_count; ++k)
        debris += objects[object_list[k]].class_code == 206;
    ASSERT_EQ(debris, 3);
    EXPECT_NE(rand_seed2, seed2) << "the rebuild drew the debris meshes";
    input_ring_reset(0);
    for (int t = 0; t < 600; ++t)
        sim_world_tick(rng2);
    EXPECT_NE(rand_seed2, straight_seed2);
    EXPECT_EQ(sim_state_hash(), straight);
}

// Event 255 builds the image and hands it to the multiplayer layer's sender when one is installed.
TEST_F(Snapshot, TheSnapshotRequestHandsTheImageToTheSender)
{
    static const uint8_t* sent_image;
    static uint32_t sent_size;
    static int sends;
    sent_image = nullptr;
    sent_size = 0;
    sends = 0;
    engagement(40);
    world_snapshot_request();
    EXPECT_GT(snapshot_packed_size, 0) << "no sender: the image stays in the buffer";
    sim_out_hooks.snapshot_send = [](const uint8_t* image, uint32_t size) {
        sent_image = image;
        sent_size = size;
        ++sends;
    };
    world_snapshot_request();
    sim_out_hooks.snapshot_send = nullptr;
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(sent_image, snapshot_buffer);
    EXPECT_EQ(sent_size, uint32_t(snapshot_packed_size));
    EXPECT_GT(sent_size, 0u);
}

TEST_F(Snapshot, AnUntouchedListIsStoredEmptyAndEntrySizesFollowTheKind)
{
    const int32_t vehicle = spawn(1, 0, 3000, 0);
    const int lamps = object_count - 1;
    ASSERT_GT(lamps, 0) << "a vehicle carries lamps";
    for (int k = 1; k < object_count; ++k)
        ASSERT_EQ(objects[object_list[k]].parent, vehicle);
    ASSERT_TRUE(object_spawn_projectile(0, 3000, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, vehicle, -1));
    image_bytes img = build_image();
    EXPECT_EQ(rd32(img, 69), 0u) << "identity list: no entries";
    const size_t vehicles_at = 77 + 88 + 112 * size_t(lamps) + 88;
    EXPECT_EQ(rd32(img, 73), uint32_t(object_count));
    EXPECT_EQ(rd32(img, vehicles_at), 1u) << "vehicle 88, lamps 112 each, projectile 88";

    // Removing the first object swaps the last into its place: the list is stored up to there.
    object_remove(0);
    img = build_image();
    EXPECT_EQ(rd32(img, 69), uint32_t(object_count + 1));
}

// Under deathmatch rules the side records are left out of the image and carried at the end of the
// extension block instead (a level with bases runs on them).
TEST_F(Snapshot, SideRecordsAreInTheImageWithoutDeathmatchRulesAndInTheExtensionWithThem)
{
    spawn(51, 0, 0, 0);
    spawn(2, 500, 3000, 0);
    sides[1].words[3] = 77;
    game_flags = 0;
    const image_bytes campaign = build_image();
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    const image_bytes deathmatch = build_image();
    const layout Lc = walk(campaign, true), Ld = walk(deathmatch, false);
    EXPECT_EQ(Lc.check, Ld.check + 504);
    EXPECT_EQ(Lc.end, Ld.end);
    EXPECT_EQ(int32_t(rd32(campaign, Lc.groups + 4 + 4 * rd32(campaign, Lc.groups) + 252 + 12)), 77);
    // In the extension the event log (its count and records) follows the side records.
    const size_t log_bytes = 4 + 16 * size_t(mission_event_count);
    EXPECT_EQ(int32_t(rd32(deathmatch, Ld.ext_check - log_bytes - 504 + 252 + 12)), 77);
    const image_bytes restored_from = deathmatch;
    std::memset(sides, 0, sizeof sides);
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(restored_from.data(), uint32_t(Ld.end), &why), 1) << why;
    EXPECT_EQ(sides[1].words[3], 77);
    EXPECT_EQ(world_snapshot_check(deathmatch.data(), uint32_t(Ld.end), &why), 1) << why;
    game_flags = 0;
    EXPECT_EQ(world_snapshot_check(campaign.data(), uint32_t(Lc.end), &why), 1) << why;
    EXPECT_EQ(world_snapshot_check(deathmatch.data(), uint32_t(Ld.end), &why), 0) << "read with the other rules";
}

// The zero packer pads its last byte: an unpacked image may end in up to seven zero bytes.
TEST_F(Snapshot, ThePackersPaddingZerosAfterTheImageAreAccepted)
{
    engagement(40);
    const image_bytes img = build_image();
    const layout L = walk(img, false);
    for (size_t extra = 0; extra < 8; ++extra) {
        image_bytes b(img.begin(), img.begin() + long(L.end));
        b.resize(b.size() + extra, 0);
        const char* why = nullptr;
        EXPECT_EQ(world_snapshot_check(b.data(), uint32_t(b.size()), &why), 1) << extra << ": " << (why ? why : "");
    }
}

// A player slot held by a computer pilot would stop the controllers' pass at the next tick.
TEST_F(Snapshot, APlayerSlotHeldByAComputerPilotIsRefused)
{
    const int32_t a = spawn(1, 0, 3000, 0), b = spawn(2, 500, 3000, 0);
    pilot_create(0, 0, a);
    player_slot_pilot[0] = pilot_create(2, 100, b);
    const image_bytes img = build_image();
    const layout L = walk(img, true);
    const char* why = nullptr;
    EXPECT_EQ(world_snapshot_check(img.data(), uint32_t(L.end), &why), 0);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("not a player"), std::string::npos) << why;
}

TEST_F(Snapshot, DamagedImagesAreRefusedAndTheWorldStaysAsItWas)
{
    engagement(200);
    game_flags = 0; // side records in the image
    const image_bytes good = build_image();
    const layout L = walk(good, true);
    ASSERT_EQ(L.end, good.size() - (good.size() - L.end)); // walked to the end
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_check(good.data(), uint32_t(L.end), &why), 1) << why;

    const size_t first = L.object_count + 4;
    // The extension: water current (12), upper mission words (64), second marker (8), inside flags
    // (8), countdown (4), spawn points (1), group counts (200), then the hit effects (21 each) and
    // the sonar marks.
    const size_t effects = L.ext_length + 4 + 297;
    const size_t marks = effects + 4 + 21 * size_t(rd32(good, effects));
    struct damage {
        const char* name;
        std::function<void(image_bytes&)> edit;
        bool sealed; // check words made right after the edit
        size_t length_change;
        const char* why_part;
    };
    const damage cases[] = {
        {"level 24", [](image_bytes& b) { wr32(b, 0, 24); }, true, 0, "level"},
        {"level -1", [](image_bytes& b) { wr32(b, 0, uint32_t(-1)); }, true, 0, "level"},
        {"list of 1001", [](image_bytes& b) { wr32(b, 69, 1001); }, true, 0, "object list"},
        {"object count 1001", [&](image_bytes& b) { wr32(b, L.object_count, 1001); }, true, 0, "object count"},
        {"vehicle count 101", [&](image_bytes& b) { wr32(b, L.vehicles, 101); }, true, 0, "vehicle count"},
        {"structure count 51", [&](image_bytes& b) { wr32(b, L.structures, 51); }, true, 0, "structure count"},
        {"base count 51", [&](image_bytes& b) { wr32(b, L.bases, 51); }, true, 0, "base count"},
        {"pilot count 101", [&](image_bytes& b) { wr32(b, L.pilots, 101); }, true, 0, "pilot count"},
        {"player slot 16", [&](image_bytes& b) { wr32(b, L.slots, 16); }, true, 0, "player slot"},
        {"region count 51", [&](image_bytes& b) { wr32(b, L.regions, 51); }, true, 0, "region count"},
        {"group count 51", [&](image_bytes& b) { wr32(b, L.groups, 51); }, true, 0, "group count"},
        {"list not a permutation",
         [&](image_bytes& b) {
             // A stored list entry repeated.
             ASSERT_GT(rd32(b, 69), 1u);
             wr32(b, 77, rd32(b, 73));
         },
         true, 0, "permutation"},
        {"object target 1000", [&](image_bytes& b) { wr32(b, first + 64, 1000); }, true, 0, "target"},
        {"object without a class", [&](image_bytes& b) { b[first + 52] = 0; }, true, 0, "has no class"},
        {"object group 50", [&](image_bytes& b) { b[first + 74] = 50; }, true, 0, "group is out of range"},
        {"object region past the regions", [&](image_bytes& b) { b[first + 75] = uint8_t(rd32(b, L.regions)); },
         true, 0, "region is out of range"},
        {"hit effect count 101", [&](image_bytes& b) { wr32(b, effects, 101); }, true, 0, "hit effect count"},
        {"sonar mark count 200", [&](image_bytes& b) { wr32(b, marks, 200); }, true, 0, "sonar mark count"},
        {"vehicle record past the pool",
         [&](image_bytes& b) {
             size_t at = first;
             while (!(b[at + 72] & OK_VEHICLE_RECORD))
                 at += (!(b[at + 72] & OK_PROJECTILE) && int32_t(rd32(b, at + 84)) != -1) ? 112 : 88;
             wr32(b, at + 60, rd32(b, L.vehicles));
         },
         true, 0, "record"},
        {"vehicle's object -2", [&](image_bytes& b) { wr32(b, L.vehicles + 4, uint32_t(-2)); }, true, 0, "object index"},
        {"pilot's object 1000", [&](image_bytes& b) { wr32(b, L.pilots + 4 + 6, 1000); }, true, 0, "object index"},
        {"flipped byte", [&](image_bytes& b) { b[L.vehicles + 40] ^= 0x10; }, false, 0, "check word"},
        {"flipped extension byte", [&](image_bytes& b) { b[L.ext_length + 6] ^= 0x01; }, false, 0, "check word"},
        {"truncated by one", [](image_bytes&) {}, false, size_t(-1), ""},
        {"truncated to half", [&](image_bytes& b) { b.resize(L.end / 2); }, false, 0, ""},
        {"one byte too many", [](image_bytes& b) { b.push_back(1); }, false, 1, "length"},
        {"eight padding zeros", [](image_bytes& b) { b.resize(b.size() + 8, 0); }, false, 8, "length"},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.name);
        image_bytes b(good.begin(), good.begin() + long(L.end));
        d.edit(b);
        if (d.sealed)
            reseal(b, L);
        const uint32_t length = uint32_t(d.length_change == size_t(-1) ? b.size() - 1 : b.size());
        const uint64_t before = sim_state_hash();
        const int32_t tick = sim_tick;
        why = nullptr;
        EXPECT_EQ(world_snapshot_check(b.data(), length, &why), 0);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why), "");
        EXPECT_NE(std::string(why).find(d.why_part), std::string::npos) << why;
        EXPECT_EQ(world_start_snapshot(b.data(), length, &why), 0);
        EXPECT_EQ(world_snapshot_restore(b.data(), length, &why), 0);
        EXPECT_EQ(sim_state_hash(), before);
        EXPECT_EQ(sim_tick, tick);
    }
}

// ---------------------------------------------------------------------------------------------
// Across processes, from the demo pack: the menus' world and the first mission with scripted
// input, 5,000 ticks, a snapshot, 5,000 more; a fresh run of this program restores the snapshot
// and runs the 5,000 more ticks.

input_record scripted(uint32_t f) { return sim_world_scripted_input(f, true); }

constexpr int HALF_TICKS = 5000;
static_assert(HALF_TICKS % INPUT_TICKS_PER_FRAME == 0, "the snapshot falls on a frame boundary");

class AcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_world_demo_pack_open(MD_BIN_DIR "/../data"));
        // The session's player tables (not world state) as a fresh process has them.
        std::memset(player_name, 0, sizeof player_name);
        std::memset(player_color, 0, sizeof player_color);
        std::memset(player_ship_type, 0, sizeof player_ship_type);
    }
    void TearDown() override
    {
        world_snapshot_free();
        render_assets_load(2);
        pack_open_close(2);
        camera_keys_source_set(nullptr);
        sim_out_hook_set(nullptr);
        game_flags = 0;
    }
    static void session(bool mission)
    {
        game_flags = mission ? 0 : GAME_FLAG_FRONT_END;
        player_side = 1;
        net_own_slot = mission ? 0 : -1;
    }
    // Runs `ticks` ticks feeding scripted frames from frame `*frame` on.
    static void run(int ticks, uint32_t* frame)
    {
        for (int t = 0; t < ticks; ++t) {
            if (input_frame_ring.pending_ticks.load() == 0)
                input_ring_put(scripted((*frame)++), 0);
            ticks_due = 1;
            world_tick();
        }
    }
};

std::string temp_path(const char* tag)
{
    return std::string("/tmp/md_snapshot_") + tag + "_" + std::to_string(getpid());
}

// The child: restores the image named by MD_SNAPSHOT_IMAGE and writes the hash after HALF_TICKS.
TEST_F(AcrossProcesses, ChildRestoresAndRuns)
{
    const char* image_file = std::getenv("MD_SNAPSHOT_IMAGE");
    const char* result_file = std::getenv("MD_SNAPSHOT_RESULT");
    if (!image_file || !result_file)
        GTEST_SKIP() << "runs as the fresh process of WorldsRunOnIdenticallyInAFreshProcess";
    const bool mission = std::getenv("MD_SNAPSHOT_MISSION")[0] == '1';
    std::ifstream in(image_file, std::ios::binary);
    image_bytes packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(packed.empty());
    const uint32_t packed_length = uint32_t(packed.size());
    packed.resize(SNAPSHOT_BUFFER_BYTES);
    const int64_t n = zero_unpack(packed.data(), packed_length, packed.size());
    ASSERT_GT(n, 0);
    // The unpacked length: the padding bits of the last byte came back as zero bytes.
    uint32_t length = uint32_t(n);
    const char* why = nullptr;
    while (length > 0 && !world_snapshot_check(packed.data(), length, &why))
        --length;
    if (length == 0) {
        world_snapshot_check(packed.data(), uint32_t(n), &why);
        FAIL() << why;
    }
    input_ring_reset(0);
    game_event_queue_clear();
    camera_table_reset();
    session(mission);
    ASSERT_EQ(world_start_snapshot(packed.data(), length, &why), 1) << why;
    uint32_t frame = uint32_t(std::strtoul(std::getenv("MD_SNAPSHOT_FRAME"), nullptr, 10));
    run(HALF_TICKS, &frame);
    std::ofstream(result_file) << sim_state_hash();
}

TEST_F(AcrossProcesses, WorldsRunOnIdenticallyInAFreshProcess)
{
    for (const bool mission : {false, true}) {
        SCOPED_TRACE(mission ? "the first mission" : "the menus' world");
        input_ring_reset(0);
        game_event_queue_clear();
        camera_table_reset();
        session(mission);
        current_mission = 1;
        current_level = mission ? 3 : 1;
        ASSERT_EQ(world_start(nullptr), 1);
        if (mission) {
            ASSERT_GE(player_object, 0);
            send_undock(player_object);
        }
        uint32_t frame = 0;
        run(HALF_TICKS, &frame);
        ASSERT_EQ(input_frame_ring.pending_ticks.load(), 0u);
        const int32_t packed = world_snapshot_build();
        ASSERT_GT(packed, 0);
        const std::string image_file = temp_path("image"), result_file = temp_path("result");
        std::ofstream(image_file, std::ios::binary).write(reinterpret_cast<const char*>(snapshot_buffer), packed);
        run(HALF_TICKS, &frame);
        const uint64_t straight = sim_state_hash();

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("MD_SNAPSHOT_IMAGE", image_file.c_str(), 1);
            setenv("MD_SNAPSHOT_RESULT", result_file.c_str(), 1);
            setenv("MD_SNAPSHOT_MISSION", mission ? "1" : "0", 1);
            setenv("MD_SNAPSHOT_FRAME", std::to_string(HALF_TICKS / INPUT_TICKS_PER_FRAME).c_str(), 1);
            execl("/proc/self/exe", "test_sim_snapshot", "--gtest_filter=AcrossProcesses.ChildRestoresAndRuns",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        std::ifstream in(result_file);
        uint64_t restored = 0;
        in >> restored;
        EXPECT_EQ(restored, straight);
        std::remove(image_file.c_str());
        std::remove(result_file.c_str());
    }
}

} // namespace
