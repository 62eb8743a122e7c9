// Seeds for the world snapshot fuzz target: images of small worlds built by the simulation (one
// per rules: deathmatch without side records, campaign with), then damaged copies (a count too
// large, a bad index, a flipped byte, truncated). Each seed is [rules byte][unpacked image].
#include "pack/zeropack.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "tests/support/sim_world.h"
#include "tools/mkfixture/fixture.h"

#include <cstring>

namespace {

// A world with a base, a dock, an item, players with lamps, a projectile, a hit effect and a mark.
void small_world(bool deathmatch)
{
    sim_world_box_models();
    std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
    class_table_reset();
    for (int r = 1; r < CLASS_ROWS; ++r)
        object_class_table[r].class_radius = 80.0f;
    pools_clear();
    hit_effect_count = sonar_mark_count = 0;
    game_flags = deathmatch ? GAME_FLAG_MULTIPLAYER_RULES : 0;
    region_count = 1;
    region_boxes[0] = {{-5000, 0, -5000}, {5000, 8000, 5000}, {0, 0, 0}};
    object_spawn(0, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51, 0, 0, 1);
    object_spawn(3000, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 66, 0, 0, 1);
    object_spawn(500, 2200, 500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 10000, 2);
    for (int k = 0; k < 4; ++k) {
        const int32_t o = object_spawn(float(k * 300), 2500, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(k + 1), 0, 1, 0);
        const int32_t p = pilot_create(uint8_t(k < 2 ? 0 : k), k < 2 ? k : -1, o);
        if (k < 2) {
            player_slot_pilot[k] = p;
            player_ship_type[k] = k + 1;
        }
    }
    object_spawn_projectile(0, 2500, 300, 0, 0, 0, 0, 0, 10, 0, 0, 0, 1, object_list[3], 0);
    hit_effects[hit_effect_count++] = {1, object_list[3], {0, 0, 0}, 20};
    sonar_mark_add(100, 2000, 100, 30);
}

fixture_bytes image_of(bool deathmatch)
{
    small_world(deathmatch);
    const int32_t packed = world_snapshot_build();
    if (packed <= 0)
        return {};
    fixture_bytes b(SNAPSHOT_BUFFER_BYTES);
    std::memcpy(b.data(), snapshot_buffer, size_t(packed));
    const int64_t n = zero_unpack(b.data(), size_t(packed), b.size());
    if (n <= 0)
        return {};
    uint32_t length = uint32_t(n);
    const char* why = nullptr;
    while (length > 0 && !world_snapshot_check(b.data(), length, &why))
        --length;
    b.resize(length);
    b.insert(b.begin(), uint8_t(deathmatch ? 1 : 0));
    return b;
}

void put32(fixture_bytes& b, size_t at, uint32_t v)
{
    if (at + 4 <= b.size())
        for (int k = 0; k < 4; ++k)
            b[at + k] = uint8_t(v >> (8 * k));
}

void snapshot_seeds(const std::string& dir)
{
    const fixture_bytes dm = image_of(true), campaign = image_of(false);
    world_snapshot_free();
    game_flags = 0;
    if (dm.empty() || campaign.empty())
        return;
    fixture_write_file(dir + "/deathmatch", dm);
    fixture_write_file(dir + "/campaign", campaign);
    // Damaged copies (offsets +1 for the rules byte).
    fixture_bytes b = campaign;
    put32(b, 1 + 74, 1001); // object count
    fixture_write_file(dir + "/count_too_large", b);
    b = campaign;
    put32(b, 1 + 78 + 64, 1000); // the first object's target
    fixture_write_file(dir + "/bad_target", b);
    b = campaign;
    b[b.size() / 2] ^= 0x40;
    fixture_write_file(dir + "/flipped", b);
    b = campaign;
    b.resize(b.size() * 2 / 3);
    fixture_write_file(dir + "/truncated", b);
    b = campaign;
    put32(b, 1, 30); // level
    fixture_write_file(dir + "/bad_level", b);
}

// Slot files of the saved-game loader: label, header (side, flags, packed size, local slot, ship
// select) and the packed campaign image; then copies with a damaged header or stream.
void save_slot_seeds(const std::string& dir)
{
    fixture_bytes image = image_of(false);
    world_snapshot_free();
    if (image.empty())
        return;
    image.erase(image.begin()); // the rules byte of the snapshot seeds
    fixture_bytes packed(zero_pack_bound(image.size()));
    std::memcpy(packed.data(), image.data(), image.size());
    const int64_t n = zero_pack(packed.data(), image.size(), packed.size());
    if (n <= 0)
        return;
    packed.resize(size_t(n));
    auto slot_file = [&packed](int32_t side, uint32_t flags, int32_t size) {
        fixture_bytes f(36, 0);
        std::memcpy(f.data(), "my game", 7);
        put32(f, 16, uint32_t(side));
        put32(f, 20, flags);
        put32(f, 24, uint32_t(size));
        put32(f, 28, 0);
        put32(f, 32, 0);
        f.resize(36 + packed.size());
        std::memcpy(f.data() + 36, packed.data(), packed.size());
        return f;
    };
    const int32_t size = int32_t(packed.size());
    fixture_write_file(dir + "/good", slot_file(1, 0, size));
    fixture_write_file(dir + "/bad_side", slot_file(7, 0, size));
    fixture_write_file(dir + "/network_flags", slot_file(1, 0x0b, size));
    fixture_write_file(dir + "/size_minus_one", slot_file(1, 0, -1));
    fixture_write_file(dir + "/size_mismatch", slot_file(1, 0, size - 3));
    fixture_bytes t = slot_file(1, 0, size);
    t.resize(t.size() / 2);
    fixture_write_file(dir + "/truncated", t);
}

} // namespace

MKFIXTURE_SEEDS("snapshot", snapshot_seeds);
MKFIXTURE_SEEDS("save_slot", save_slot_seeds);
