// World start and level population.
#include "detmath/detmath.h"
#include "sim/cargo.h"
#include "sim/combat.h"
#include "sim/frm.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/replay.h"
#include "sim/snapshot.h"
#include "sim/spawn.h"
#include "system/bytes.h"
#include "system/command.h"
#include "system/record_field.h"

#include <cstddef>
#include <cstring>

spawn_point spawn_points[19];
int32_t current_mission = 0;
int32_t player_side = 0;
int32_t spawn_point_count;

namespace {

// The level record's placement block. Offsets count from the level record's start, as the level
// format gives them; every list has room for 19 entries.
constexpr uint32_t PLACEMENT_ENTRIES = 19;

struct cell_entry {  // a structure on a map cell
    using cell_x = rec_field<uint8_t, 0>;
    using cell_y = rec_field<uint8_t, cell_x::end>;
    using layer = rec_field<uint8_t, cell_y::end>;  // low 2 bits: terrain layer; spawn point flags
    static constexpr uint32_t bytes = layer::end;
};
struct base_entry {
    using cell_x = rec_field<uint8_t, 0>;
    using cell_y = rec_field<uint8_t, cell_x::end>;
    using heading = rec_field<uint8_t, cell_y::end>;  // quarter turns
    using layer = rec_field<uint8_t, heading::end>;
    static constexpr uint32_t bytes = layer::end;
};
struct item_entry {
    using cell_x = rec_field<uint8_t, 0>;
    using cell_y = rec_field<uint8_t, cell_x::end>;
    using layer = rec_field<uint8_t, cell_y::end>;
    using turned = rec_field<uint8_t, layer::end>;  // non-zero: yaw a quarter turn
    static constexpr uint32_t bytes = turned::end;
};
struct bay_entry {
    using cell_x = rec_field<uint8_t, 0>;
    using cell_y = rec_field<uint8_t, cell_x::end>;
    using layer = rec_field<uint8_t, cell_y::end>;
    using reserved = rec_reserved<layer::end, 1>;
    using item_counts = rec_field<int32_t, reserved::end, 12>;
    using production_ms = rec_field<int32_t, item_counts::end, 12>;
    using energy_percent = rec_field<int32_t, production_ms::end>;
    static constexpr uint32_t bytes = energy_percent::end;
};

struct placement_block {
    using level_kind = rec_field<uint8_t, offsetof(level_record, placement)>;  // 0: the two fixed bases
    using bay_count = rec_field<uint8_t, level_kind::end>;
    using reserved = rec_reserved<bay_count::end, 2>;
    using bays = rec_table<bay_entry, reserved::end, PLACEMENT_ENTRIES>;
    using spawn_point_count = rec_field<uint8_t, bays::end>;
    using spawn_points = rec_table<cell_entry, spawn_point_count::end, PLACEMENT_ENTRIES>;
    using eco_base = rec_table<base_entry, spawn_points::end, 1>;
    using pro_base = rec_table<base_entry, eco_base::end, 1>;
    using turret_b_count = rec_field<uint8_t, pro_base::end>;
    using turret_a_count = rec_field<uint8_t, turret_b_count::end>;
    using eco_sonar_count = rec_field<uint8_t, turret_a_count::end>;
    using pro_sonar_count = rec_field<uint8_t, eco_sonar_count::end>;
    using item_count = rec_field<uint8_t, pro_sonar_count::end>;
    using turrets_b = rec_table<cell_entry, item_count::end, PLACEMENT_ENTRIES>;
    using turrets_a = rec_table<cell_entry, turrets_b::end, PLACEMENT_ENTRIES>;
    using eco_sonars = rec_table<cell_entry, turrets_a::end, PLACEMENT_ENTRIES>;
    using pro_sonars = rec_table<cell_entry, eco_sonars::end, PLACEMENT_ENTRIES>;
    using items = rec_table<item_entry, pro_sonars::end, PLACEMENT_ENTRIES>;
    using region_count = rec_field<uint8_t, items::end>;
    using region_boxes = rec_field<uint8_t, region_count::end, uint32_t(sizeof(region_box)) * PLACEMENT_ENTRIES>;
};
using PB = placement_block;
static_assert(PB::spawn_point_count::offset == 0xC6C && PB::eco_base::offset == 0xCA6 &&
              PB::turrets_b::offset == 0xCB3 && PB::items::offset == 0xD97 && PB::region_boxes::offset == 0xDE4);
static_assert(PB::region_boxes::end <= offsetof(level_record, placement) + sizeof(level_record::placement));

// The level record as bytes (the offsets above count from its start).
const uint8_t* level_bytes()
{
    const level_record& l = level_table[current_level >= 0 && current_level < LEVEL_COUNT ? current_level : 0];
    return reinterpret_cast<const uint8_t*>(&l);
}
// Entry k of a list of the placement block.
template <class List>
const uint8_t* entry(int k)
{
    return level_bytes() + List::at(uint32_t(k));
}
// A list's count, at most the room the list has.
template <class Count>
uint8_t count19(const uint8_t* level)
{
    const uint8_t n = Count::get(level);
    return n > PLACEMENT_ENTRIES ? PLACEMENT_ENTRIES : n;
}
template <class Count>
uint8_t count19()
{
    return count19<Count>(level_bytes());
}
float cell_x(int c) { return (float(c) - 127.5f) * 320.0f; }
float cell_z(int r) { return (127.5f - float(r)) * 320.0f; }

void spawn_points_from_level(uint32_t at_most = 19)
{
    spawn_point_count = count19<PB::spawn_point_count>();
    if (uint32_t(spawn_point_count) > at_most)
        spawn_point_count = int32_t(at_most);
    for (int k = 0; k < spawn_point_count; ++k) {
        const uint8_t* e = entry<PB::spawn_points>(k);
        spawn_point& s = spawn_points[k];
        s.cell_x = cell_entry::cell_x::get(e);
        s.cell_y = cell_entry::cell_y::get(e);
        s.flags = cell_entry::layer::get(e);
        s.x = cell_x(cell_entry::cell_x::get(e));
        s.z = cell_z(cell_entry::cell_y::get(e));
        s.y = terrain_height_at(int8_t(s.flags & 3), s.x, s.z) + 500.0f;
    }
}

const float facility_offsets[5][2] = {{-4480, -320}, {-3520, 2560}, {0, 3500}, {3840, 2880}, {4160, -320}};

void place_base(const uint8_t* e, int side)
{
    using B = base_entry;
    const float x = cell_x(B::cell_x::get(e)), z = cell_z(B::cell_y::get(e));
    const float y = terrain_height_at(int8_t(B::layer::get(e) & 3), x, z) + 1.0f;
    const float yaw = float(B::heading::get(e)) * 1.5707964f;
    const uint8_t base = side ? 51 : 52;
    object_spawn(x, y, z, 0, yaw, 0, 0, 0, 0, 0, 0, 0, base, 0, 0, 1);
    for (int m = 0; m < 3; ++m)
        object_spawn(x, y, z, 0, yaw, 0, 0, 0, 0, 0, 0, 0, uint8_t((side ? 231 : 232) + 2 * m), 0, 0, 1);
    const float cy = det_cos(yaw), sy = det_sin(yaw);
    for (int f = 0; f < 5; ++f) {
        const float r = facility_offsets[f][0], fw = facility_offsets[f][1];
        const float fx = x + r * cy + fw * sy, fz = z + fw * cy - r * sy;
        object_spawn(fx, y, fz, 0, yaw, 0, 0, 0, 0, 0, 0, 0, uint8_t((side ? 53 : 54) + 2 * f), 0, 0, 1);
    }
}

} // namespace

int32_t structure_place(int cx, int cy, int layer, uint8_t code)
{
    const float x = cell_x(cx), z = cell_z(cy);
    const float y = terrain_height_at(int8_t(layer & 3), x, z);
    if (code == 19 || code == 20) {
        uint8_t* cell = terrain_cell(cx, cy);
        if ((layer & 3) < 3)
            cell[3 + (layer & 3)] = uint8_t(ground_tile_last);
        const int32_t base = object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, 65, 0, 0, 1);
        if (base < 0)
            return -1;
        const int32_t t = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, 0, 0, 1);
        // No turret (a full pool): its base goes again at once. Left behind, it would blow up at the
        // next object pass, a base without anything attached to it.
        if (t < 0) {
            object_remove(objects[base].list_slot);
            return -1;
        }
        object_attach(t, base, 0, 65, 0, 0, 0, 0);
        pilot_create(3, -1, t);
        vehicle_initial_loadout(t);
        return t;
    }
    if (code == 101)
        return object_spawn(x, y + 600.0f, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 10000, 1);
    return object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, 0, 0, 1);
}

int32_t spawn_on_cell(int cx, int cy, int layer, float height, uint8_t code, uint8_t group)
{
    const float x = cell_x(cx), z = cell_z(cy);
    const float y = terrain_height_at(int8_t(layer & 3), x, z) + height;
    return object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, 0, 0, group);
}

void level_populate()
{
    const uint8_t* const level = level_bytes();
    region_count = count19<PB::region_count>(level);
    std::memcpy(region_boxes, level + PB::region_boxes::offset, sizeof(region_box) * size_t(region_count));
    const uint8_t kind = PB::level_kind::get(level);
    if (kind == 0) {
        place_base(entry<PB::eco_base>(0), 1);
        place_base(entry<PB::pro_base>(0), 0);
    }
    const int bays = count19<PB::bay_count>(level);
    for (int k = 0; k < bays; ++k) {
        using E = bay_entry;
        const uint8_t* e = entry<PB::bays>(k);
        const int32_t o = structure_place(E::cell_x::get(e), E::cell_y::get(e), E::layer::get(e), 66);
        if (o < 0 || !(objects[o].kind & OK_STRUCTURE))
            continue;
        const int32_t b = structures[objects[o].record].base;
        if (b < 0 || b >= base_count)
            continue;
        base_record& br = bases[b];
        int32_t pct = E::energy_percent::get(e);
        if (pct < 0)
            pct = 0;
        if (pct > 100)
            pct = 100;
        br.energy = int32_t(int64_t(pct) * br.max_energy / 100);
        for (int i = 0; i < 12; ++i) {
            int32_t n = E::item_counts::get(e, uint32_t(i));
            br.item_counts[i] = n < 0 ? 0 : n;
            br.production_target[i] = kind == 0 ? 0 : br.item_counts[i];
            int32_t per = E::production_ms::get(e, uint32_t(i)) / 1000;
            br.production_period[i] = per < 0 ? 0 : per;
        }
        br.energy_production = kind == 0 ? 0 : 200;
        int32_t sum = 0;
        for (int i = 0; i < 12; ++i)
            sum += br.item_counts[i] * weapon_class_table[br.item_kinds[i]].energy_or_weight;
        br.payload = sum;
    }
    using C = cell_entry;
    const int list_a = count19<PB::turret_a_count>(level), list_b = count19<PB::turret_b_count>(level);
    for (int k = 0; k < list_a; ++k) {
        const uint8_t* e = entry<PB::turrets_a>(k);
        structure_place(C::cell_x::get(e), C::cell_y::get(e), C::layer::get(e), 19);
    }
    if (world_mission != 13 && world_mission != 14)
        for (int k = 0; k < list_b; ++k) {
            const uint8_t* e = entry<PB::turrets_b>(k);
            structure_place(C::cell_x::get(e), C::cell_y::get(e), C::layer::get(e), world_mission == 6 ? 19 : 20);
        }
    for (int s = 0; s < 2; ++s) {
        const int n = s ? count19<PB::pro_sonar_count>(level) : count19<PB::eco_sonar_count>(level);
        for (int k = 0; k < n; ++k) {
            const uint8_t* e = s ? entry<PB::pro_sonars>(k) : entry<PB::eco_sonars>(k);
            structure_place(C::cell_x::get(e), C::cell_y::get(e), C::layer::get(e), uint8_t(s ? 64 : 63));
        }
    }
    const int items = count19<PB::item_count>(level);
    for (int k = 0; k < items; ++k) {
        using I = item_entry;
        const uint8_t* e = entry<PB::items>(k);
        const int32_t o = structure_place(I::cell_x::get(e), I::cell_y::get(e), I::layer::get(e), 101);
        if (o < 0)
            continue;
        objects[o].flags |= OF_DESTROY_AT_ZERO;
        if (I::turned::get(e))
            objects[o].yaw = 1.5707964f;
    }
}

void structure_production_tick()
{
    for (int32_t n = 0; n < base_count; ++n) {
        base_record& b = bases[n];
        for (int k = 0; k < 12; ++k) {
            const uint8_t kind = b.produced_kinds[k];
            if (!kind || !b.production_target[k] || kind >= WEAPON_ROWS)
                continue;
            if (b.production_countdown[k]-- > 0)
                continue;
            b.production_countdown[k] = b.production_period[k];
            int slot = -1, empty = -1;
            for (int s = 11; s >= 0; --s) {
                if (b.item_counts[s] != 0 && b.item_kinds[s] == kind)
                    slot = s;
                else if (b.item_counts[s] == 0)
                    empty = s;
            }
            const bool is_empty = slot < 0;
            if (is_empty)
                slot = empty;
            if (slot < 0)
                continue;
            const int32_t weight = weapon_class_table[kind].energy_or_weight;
            const int32_t room = weight > 0 ? (b.max_payload - b.payload) / weight : 0;
            const int32_t want = is_empty ? b.production_target[k] : b.production_target[k] - b.item_counts[slot];
            const int32_t amount = room < want ? room : want;
            if (amount <= 0)
                continue;
            // Made from nothing (source -1) into the base's stock entry.
            const int32_t serial = (b.object >= 0 && b.object < OBJECT_CAPACITY) ? objects[b.object].serial : 0;
            const loadout_transfer made{kind, 255, uint8_t(slot), -1, -1, b.object, serial, amount};
            uint8_t rec[CARGO_TRANSFER_BYTES];
            cargo_transfer_encode(made, rec);
            apply_cargo_transfer(rec);
        }
        if (int64_t(b.energy) + b.energy_production <= b.max_energy)
            b.energy += b.energy_production;
    }
}

void apply_player_colors()
{
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES))
        return;
    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        const int32_t p = player_slot_pilot[s];
        if (p < 0 || p >= pilot_count)
            continue;
        const int32_t o = pilots[p].object;
        if (o < 0 || o >= OBJECT_CAPACITY || !(objects[o].flags & OF_LIVE))
            continue;
        objects[o].class_code = uint8_t(s + 1);
        model_texture_variant_load(s + 1, player_color[s], player_ship_type[s]);
    }
}

void player_colours_set() { apply_player_colors(); }

uint8_t slot_weapon_selection(int32_t slot)
{
    if (slot < 0 || slot >= PLAYER_SLOTS)
        return 0;
    const int32_t p = player_slot_pilot[slot];
    if (p < 0 || p >= pilot_count)
        return 0;
    const int32_t o = pilots[p].object;
    if (o < 0 || o >= OBJECT_CAPACITY || !(objects[o].flags & OF_LIVE) || objects[o].serial != pilots[p].object_serial ||
        !(objects[o].kind & OK_VEHICLE_RECORD) || objects[o].record < 0 || objects[o].record >= vehicle_count)
        return 0;
    const vehicle_state& v = vehicles[objects[o].record];
    return uint8_t(v.primary_slot | v.secondary_slot << 4);
}

namespace {

// The turret cells' texture bytes that the level's population set (the only terrain edit so far):
// a restore reloads the level's terrain, so they are set again as the population set them.
void turret_cell_edits_replay()
{
    using C = cell_entry;
    const int list_a = count19<PB::turret_a_count>(), list_b = count19<PB::turret_b_count>();
    for (int k = 0; k < list_a + list_b; ++k) {
        if (k >= list_a && (world_mission == 13 || world_mission == 14))
            break;
        const uint8_t* e = k < list_a ? entry<PB::turrets_a>(k) : entry<PB::turrets_b>(k - list_a);
        const uint8_t layer = C::layer::get(e) & 3;
        if (layer < 3)
            terrain_cell(C::cell_x::get(e), C::cell_y::get(e))[3 + layer] = uint8_t(ground_tile_last);
    }
}

int32_t image_level(const uint8_t* image) { return get_le_i32(image); }

// The collision meshes the start and the level's population measure: the unit rows and the cargo
// box, the structures (51-66) and the items (101, 102). The pack may lack a mesh or hold it empty;
// that is outside data, refused by name like the engine's assets (no check 20 stop).
bool collision_meshes_present()
{
    auto present = [](int code) {
        // The even facilities 52-62 use the model of the code one below.
        const int model = class_model_index[(code >= 52 && code <= 62 && code % 2 == 0) ? code - 1 : code];
        if (model_collision_mesh(model, nullptr))
            return true;
        asset_refused(model_file_name(model + 1), "a missing or empty collision mesh");
        return false;
    };
    for (int code = 1; code < 25; ++code)
        if (!present(code))
            return false;
    for (int code : {31, 101, 102})
        if (!present(code))
            return false;
    for (int code = 51; code <= 66; ++code)
        if (!present(code))
            return false;
    return true;
}

int world_start_from(const uint8_t* image, uint32_t length, const char** why)
{
    // A recording or a playback ends with the world it was made of.
    if (sim_replay_hooks)
        replay_world_restart();
    camera_pose_source_set(camera_record_pose);
    pools_clear();
    // Every world starts without timed hit effects, sonar marks or sensor contacts, and with an
    // empty event log (a restored world takes its image's log): the previous world's records
    // would otherwise meet the new world's objects at the first tick.
    hit_effect_count = 0;
    sonar_mark_count = 0;
    sensor_contact_count = 0;
    mission_log_clear();
    std::memset(&water_current, 0, sizeof water_current);
    sim_tick = 0;
    game_over = 0;
    region_count = 0;
    mission_end_request = 0;
    frame_in_progress = 0;
    spawn_point_count = 0;
    pause_flag = 0;
    mission_tick_countdown = 40;
    view_object = -1;
    rand_seed = rand_seed2 = 0;
    drift_particle_count = 0;
    for (int k = 0; k < DRIFT_PARTICLE_COUNT; ++k) {
        const float c = rand_float2(10000), b = rand_float2(10000), a = rand_float2(10000);
        particle_spawn_drift(a, b, c, 0, 0, 0, -1);
    }
    drift_particle_count = DRIFT_PARTICLE_COUNT;
    sim_out_sound_reset();
    {
        // A restored world's assets are those of its own level, loaded before its pools are
        // filled (the image was checked already, so the fill cannot fail half way).
        if (image)
            current_level = image_level(image);
        // A level whose assets are missing or refused is outside data, not a broken invariant:
        // no check 4 stop; the caller stops in order (the engine core names the asset).
        if (render_assets_load(CMD_START) != 1 || !collision_meshes_present()) {
            world_started = 0;
            if (why)
                *why = "the level's assets cannot be loaded";
            return 0;
        }
        // The class radii are measured for a restored world too: a machine that never started a
        // world has none, and the restored meshes and radii are rebuilt from them.
        frm_views_reset();
        class_table_reset();
        for (int row = 1; row < CLASS_ROWS; ++row) {
            const uint8_t code = row == 25 ? 31 : uint8_t(row);
            uint32_t bytes = 0;
            const uint8_t* frm = model_collision_mesh(class_model_index[code], &bytes);
            object_class_table[row].class_radius = model_radius(frm, bytes);
            std::memcpy(object_class_table[row].half_extent, model_half_extents, sizeof model_half_extents);
        }
    }
    game_flags &= ~GAME_FLAG_BASE_COMMANDER;
    // The view and player objects are cleared before the players join: a joining player takes
    // the view (a reset after the join would leave the local player without a camera).
    view_object = player_object = -1;
    view_object_serial = player_object_serial = 0;
    last_spawn_point = 0;
    // An image is restored whatever the front-end bit says: the attract world is the start
    // without one.
    if (image) {
        mission_setup(-1);
        world_snapshot_restore(image, length, why);
        class_upgrade_apply(world_mission > 0 ? world_mission : 0);
        // No more spawn points than the saved world had (a single-player mission has none).
        spawn_points_from_level(snapshot_extension_spawn_points);
        turret_cell_edits_replay();
    } else if (game_flags & GAME_FLAG_FRONT_END) {
        net_own_slot = -1;
        current_level = 1;
        world_mission = 0;
        level_populate();
        mission_setup(0);
        class_upgrade_apply(0);
        camera_mode = 3;
    } else if (game_flags & GAME_FLAG_SESSION) {
        mission_setup(-1);
        world_mission = 0;
        class_upgrade_apply(0);
        world_mission = -1;
        level_populate();
        if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
            spawn_points_from_level();
        } else {
            // No strategic roles are ever written: every slot counts as role 0 (a pro pilot).
            player_side = 0;
            local_weapon_selection = slot_weapon_selection(net_own_slot);
        }
    } else {
        world_mission = current_mission;
        level_populate();
        mission_setup(current_mission);
        class_upgrade_apply(current_mission);
        net_own_slot = 0;
        player_ship_type[0] = 2 - player_side;
        player_respawn(0);
        local_weapon_selection = slot_weapon_selection(0);
    }
    camera_update();
    last_step_time = 0;
    world_started = 1;
    ++world_starts;
    return 1;
}

} // namespace

int world_start(const void* image)
{
    // An image without its length cannot be checked: images start through world_start_snapshot.
    if (image)
        return 0;
    return world_start_from(nullptr, 0, nullptr);
}

int world_start_snapshot(const uint8_t* image, uint32_t length, const char** why)
{
    // The check comes before anything is touched: a refused image leaves the running world as it
    // was (outside input, not a broken invariant, so no stop).
    if (!world_snapshot_check(image, length, why))
        return 0;
    return world_start_from(image, length, why);
}
