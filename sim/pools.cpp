// Game objects and object pools.
#include "sim/sim.h"
#include "detmath/convert.h"
#include "sim/sim_internal.h"
#include "system/bytes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stores the world's objects and records and keeps them packed as things spawn and die. Objects
// and particles stay at a fixed index while a list splits live from free ones; vehicle, pilot,
// structure and base records are packed by moving the last one into the gap. Spawning takes a slot
// and sets up the record its class code calls for, and removal undoes this and mends indices to
// the moved record. One of the clear functions must run before the first spawn.
game_object objects[OBJECT_CAPACITY];
// The first object_count entries are live, the rest free. Every index must appear exactly once, or
// slots get lost or handed out twice.
int32_t object_list[OBJECT_CAPACITY];
int32_t object_count;
vehicle_state vehicles[VEHICLE_CAPACITY];
int32_t vehicle_count;
pilot pilots[PILOT_CAPACITY];
int32_t pilot_count;
structure_record structures[STRUCTURE_CAPACITY];
int32_t structure_count;
base_record bases[BASE_CAPACITY];
int32_t base_count;
particle particles[PARTICLE_CAPACITY];
int32_t particle_list[PARTICLE_CAPACITY];
int32_t particle_count;
int32_t drift_particle_count;
side_record sides[2];
int32_t class_live_count[256];
// Starts at 1 because object_remove writes serial 0 into a freed slot, where a remembered serial
// from 1 up then no longer matches.
uint32_t serial_counter = 1;

int32_t player_slot_pilot[PLAYER_SLOTS];
int32_t player_ship_type[PLAYER_SLOTS];
int32_t player_color[PLAYER_SLOTS];
char player_name[PLAYER_SLOTS][16];
int32_t player_score[PLAYER_SLOTS];
int32_t player_kills[PLAYER_SLOTS];
uint32_t player_join_tick[PLAYER_SLOTS];
int32_t net_own_slot;
int32_t world_mission;
// A side result of model_radius, so it describes the last hull measured and not a particular
// object.
float model_half_extents[3];

namespace {

sim_check_handler check_handler = nullptr;

const vehicle_state& vehicle_template()
{
    // Built once, on the first call. The index fields need -1, since the zeroes from memset would
    // name entry 0.
    static vehicle_state t = [] {
        vehicle_state v;
        std::memset(&v, 0, sizeof v);
        v.object = -1;
        v.pilot = -1;
        v.toggles = TG_LAMPS | TG_ENGINE | TG_REPAIR;
        v.secondary_slot = 4;
        v.slots[0].row = 1;
        v.slots[1].row = 5;
        v.dock_candidate = -1;
        v.dock_target = -1;
        v.spawn_point = -1;
        return v;
    }();
    return t;
}

structure_record structure_template(uint8_t code)
{
    structure_record s{};
    s.base = -1;
    if (code == 51 || code == 52)
        s = {0, 500000, 500000, -1, 1000.0f, 5000.0f, 2.0f, 16};
    else if (code >= 53 && code <= 62)
        s = {0, 100000, 100000, -1, 1000.0f, 5000.0f, 0, 0};
    else if (code == 63 || code == 64)
        s = {0, 10000, 10000, -1, 5000.0f, 1000.0f, 0.005f, 16};
    else if (code == 65)
        s = {0, 10000, 10000, -1, 0, 2000.0f, 0, 0};
    else if (code == 66)
        s = {0, 100000, 100000, -1, 1000.0f, 3000.0f, 0, 0};
    return s;
}

const uint8_t stock_rows[12] = {9, 13, 17, 21, 25, 29, 37, 41, 45, 49, 53, 57};

void base_template(base_record& b, bool command)
{
    std::memset(&b, 0, sizeof b);
    b.dock_radius = 200.0f;
    b.occupant = -1;
    std::memcpy(b.item_kinds, stock_rows, 12);
    std::memcpy(b.produced_kinds, stock_rows, 12);
    if (command) {
        b.energy = 5000000;
        b.max_energy = 10000000;
        b.max_payload = 100000;
        for (int i = 0; i < 12; ++i)
            b.item_counts[i] = i < 4 ? 100 : 50;
    } else {
        b.energy = 500000;
        b.max_energy = 1000000;
        b.max_payload = 10000;
    }
}

int32_t base_payload(const base_record& b)
{
    int32_t sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += b.item_counts[i] * weapon_class_table[b.item_kinds[i] < WEAPON_ROWS ? b.item_kinds[i] : 0].energy_or_weight;
    return sum;
}

// Model of a structure code: the even facilities 52-62 use the model of the code one below.
int structure_model_code(uint8_t code)
{
    return (code >= 52 && code <= 62 && (code & 1) == 0) ? code - 1 : code;
}

// A model number names two neighbouring table entries: the render mesh at model and the collision
// mesh at model + 1.
void set_meshes(game_object& o, int model)
{
    o.render_mesh = model_render_mesh(model);
    o.collision_mesh = model_collision_mesh(model, nullptr);
}

float mesh_radius(int model)
{
    uint32_t bytes = 0;
    const uint8_t* frm = model_collision_mesh(model, &bytes);
    return model_radius(frm, bytes);
}

// Hands out the first free entry of object_list, or -1 if there is none. It sets list_slot, so the
// caller must carry that field across its own memset of the object.
int32_t take_slot(int check)
{
    if (object_count >= OBJECT_CAPACITY)
        return -1;
    int32_t i = object_list[object_count];
    if (objects[i].flags & OF_LIVE) {
        sim_check_fail(check);
        return -1;
    }
    objects[i].list_slot = object_count;
    ++object_count;
    return i;
}

} // namespace

void sim_check_handler_set(sim_check_handler h) { check_handler = h; }

// With a handler installed this returns, so callers still need their own failure path; without one
// the process exits with code 3.
void sim_check_fail(int check)
{
    if (check_handler) {
        check_handler(check);
        return;
    }
    std::fprintf(stderr, "murkdepth: simulation check %d failed\n", check);
    std::exit(3);
}

const uint8_t* model_render_mesh(int model)
{
    if (model < 0 || model >= MODEL_TABLE_SIZE)
        return nullptr;
    return model_table[model];
}

// On failure *bytes is left as it was, so the caller has to preset it, as mesh_radius does.
const uint8_t* model_collision_mesh(int model, uint32_t* bytes)
{
    if (model < 0 || model + 1 >= MODEL_TABLE_SIZE)
        return nullptr;
    if (bytes)
        *bytes = model_bytes[model + 1];
    return model_table[model + 1];
}

// The word at byte 12 is the offset of a vertex count, and the vertices follow that count as three
// floats each. The result points into frm and is not a copy.
bool frm_hull_vertices(const uint8_t* frm, uint32_t bytes, const float** vertices, uint32_t* count)
{
    *vertices = nullptr;
    *count = 0;
    // Sixteen bytes cover the offset word and also keep bytes - 4 below from wrapping.
    if (!frm || bytes < 16)
        return false;
    const uint32_t off = get_le32(frm + 12);
    if (off > bytes - 4 || (off & 3))
        return false;
    const uint32_t n = get_le32(frm + off);
    // Dividing avoids the overflow that n * 12 could have. With 100 bytes and offset 16, 80 bytes
    // remain, which allows 6 vertices and refuses 7.
    if (n > (bytes - off - 4) / 12)
        return false;
    *vertices = reinterpret_cast<const float*>(frm + off + 4);
    *count = n;
    return true;
}

// Returns the distance from the origin to the farthest vertex plus 10, so a farthest vertex of (3,
// 4, 0) gives 15. A null frm gives 10 and leaves model_half_extents unchanged.
float model_radius(const uint8_t* frm, uint32_t frm_bytes)
{
    const float* v;
    uint32_t n;
    if (!frm) {
        sim_check_fail(20);
        return 10.0f;
    }
    // An unreadable hull counts as empty: the radius becomes 10 and the half extents 0.
    if (!frm_hull_vertices(frm, frm_bytes, &v, &n))
        n = 0;
    float best = 0, hx = 0, hy = 0, hz = 0;
    for (uint32_t i = 0; i < n; ++i) {
        float p[3];
        std::memcpy(p, v + 3 * i, 12);
        float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (len > best)
            best = len;
        if (std::fabs(p[0]) > hx)
            hx = std::fabs(p[0]);
        if (std::fabs(p[1]) > hy)
            hy = std::fabs(p[1]);
        if (std::fabs(p[2]) > hz)
            hz = std::fabs(p[2]);
    }
    model_half_extents[0] = hx;
    model_half_extents[1] = hy;
    model_half_extents[2] = hz;
    return best + 10.0f;
}

void pools_clear_records()
{
    std::memset(objects, 0, sizeof objects);
    std::memset(vehicles, 0, sizeof vehicles);
    std::memset(pilots, 0, sizeof pilots);
    std::memset(structures, 0, sizeof structures);
    std::memset(bases, 0, sizeof bases);
    // The side words too, so that a level without fixed bases names nothing of the last world.
    std::memset(sides, 0, sizeof sides);
    std::memset(class_live_count, 0, sizeof class_live_count);
    // take_slot reads the index at object_count, so the free part must list real slots before the
    // first spawn.
    for (int i = 0; i < OBJECT_CAPACITY; ++i)
        object_list[i] = i;
    object_count = vehicle_count = pilot_count = structure_count = base_count = 0;
    // The players' names, colours and ship types belong to the session and stay.
    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        player_slot_pilot[s] = -1;
        player_score[s] = player_kills[s] = 0;
        player_join_tick[s] = 0;
    }
    regions_clear();
}

// Restarts the serials at 1 as well, so a serial remembered from before this call can match a new
// object.
void pools_clear()
{
    pools_clear_records();
    std::memset(particles, 0, sizeof particles);
    for (int i = 0; i < PARTICLE_CAPACITY; ++i)
        particle_list[i] = i;
    particle_count = drift_particle_count = 0;
    serial_counter = 1;
}

// The caller must set vehicles[record].object and o.record afterwards: the template copied here
// resets the first to -1, and the second is not touched.
void vehicle_state_init(int32_t object, int32_t record, uint8_t code)
{
    game_object& o = objects[object];
    o.life = 1;
    // An assignment, so known-side flags are dropped too; object_spawn adds them after this call.
    o.flags = OF_LIVE;
    o.kind |= OK_VEHICLE_RECORD | OK_VEHICLE_UPDATE;
    o.serial = int32_t(serial_counter++);
    o.light_switch = 0;
    o.glow_mask = 0;
    std::memcpy(o.class_words, class_constants[code < 50 ? code : 0], sizeof o.class_words);
    set_meshes(o, class_model_index[code]);
    o.target = -1;
    // Both cargo-box codes use row 25.
    const uint8_t row = (code == 31 || code == 32) ? 25 : code;
    o.subtype = row;
    vehicle_state& v = vehicles[record];
    v = vehicle_template();
    const object_class& c = object_class_table[row < CLASS_ROWS ? row : 0];
    v.armor = c.max_armor;
    // Selects the slot whose index equals primary_slots, so 2 primary slots give slot 2. Row 25
    // keeps the template's slot 4.
    if (row != 25)
        v.secondary_slot = c.primary_slots;
    v.pilot = -1;
    o.radius = c.class_radius;
}

// Cuts the vehicle's links to sounds, hit effects, bay, pilot and target. The record stays in the
// array until vehicle_state_remove closes the gap.
void vehicle_state_release(int32_t record)
{
    vehicle_state& v = vehicles[record];
    if (v.object < 0 || v.object >= OBJECT_CAPACITY)
        return;
    game_object& o = objects[v.object];
    // Sound keys are serial * 16 plus a small number, so serial 5 uses 81 and 84 here. This must
    // run before object_remove clears the serial.
    sim_out_sound_stop(0, uint32_t(o.serial) * 16 + 1);
    sim_out_sound_stop(14, uint32_t(o.serial) * 16 + 4);
    hit_effects_remove_for(v.object);
    if (v.dock_target >= 0 && v.dock_target < OBJECT_CAPACITY) {
        const game_object& bay = objects[v.dock_target];
        if ((bay.kind & OK_STRUCTURE) && bay.record >= 0 && bay.record < structure_count) {
            int32_t b = structures[bay.record].base;
            // The bay is freed only if this vehicle is its occupant, so one that merely has it as
            // dock_target does not evict another.
            if (b >= 0 && b < base_count && (bases[b].dock_flags & 0x01) && bases[b].occupant == v.object) {
                bases[b].dock_flags &= ~0x03;
                v.state &= ~VS_DOCKED;
                v.toggles &= ~TG_AUTOPILOT;
            }
        }
    }
    v.dock_target = -1;
    if (v.pilot >= 0 && v.pilot < pilot_count) {
        pilots[v.pilot].object = -1;
        pilots[v.pilot].object_serial = -1;
    }
    v.pilot = -1;
    // Lock bit 0x01 means this vehicle is counted in the target's locked_on_count, so its share is
    // given back; the test above zero keeps the count from going negative.
    if (o.target >= 0 && o.target < OBJECT_CAPACITY && (v.lock & 0x01)) {
        const game_object& t = objects[o.target];
        if ((t.kind & OK_VEHICLE_RECORD) && t.record >= 0 && t.record < vehicle_count &&
            vehicles[t.record].locked_on_count > 0)
            --vehicles[t.record].locked_on_count;
    }
    o.target = -1;
    o.kind &= ~(OK_VEHICLE_RECORD | OK_VEHICLE_UPDATE);
}

// Release comes first, while the record is still at its index. Then the last record fills the gap
// and its object gets the new index: with 5 vehicles, removing 1 moves record 4 to 1. A pointer
// held across this call may then show another vehicle.
void vehicle_state_remove(int32_t record)
{
    if (record < 0 || record >= vehicle_count)
        return;
    vehicle_state_release(record);
    --vehicle_count;
    if (record != vehicle_count) {
        vehicles[record] = vehicles[vehicle_count];
        int32_t ob = vehicles[record].object;
        if (ob >= 0 && ob < OBJECT_CAPACITY)
            objects[ob].record = record;
        int32_t p = vehicles[record].pilot;
        (void)p;
    }
}

// The object's pose and radius must be set before this call, since the dock point and dock radius
// of a base are computed from them.
void structure_init(int32_t object, int32_t record, uint8_t code)
{
    game_object& o = objects[object];
    o.kind |= OK_STRUCTURE;
    o.subtype = uint8_t(code - 25);
    structure_record& s = structures[record];
    s = structure_template(code);
    s.object = object;
    const int side = code & 1; // 1 eco, 0 pro
    if ((code == 51 || code == 52) && base_count < BASE_CAPACITY) {
        const int32_t b = base_count++;
        // Word 0 holds a base index, words 1 to 6 structure records and words 7 to 12 object
        // indices; structure_record_remove relies on this layout.
        sides[side].words[0] = b;
        sides[side].words[1] = record;
        sides[side].words[7] = object;
        s.base = b;
        base_record& br = bases[b];
        base_template(br, true);
        // Replaces the template's counts, so it must come before base_payload. A mission outside 0
        // to 24 starts without stock.
        for (int i = 0; i < 12; ++i)
            br.item_counts[i] = (world_mission >= 0 && world_mission < 25) ? base_stock_table[world_mission][i] : 0;
        br.dock_flags = 0x80;
        br.dock_radius = o.radius + 640.0f;
        float pt[3] = {0, 100, -200};
        pose ps{o.x, o.y, o.z, o.pitch, o.yaw, o.roll};
        points_rotate_by_pose(pt, ps, 1);
        br.dock_point[0] = o.x + pt[0];
        br.dock_point[1] = o.y + pt[1];
        br.dock_point[2] = o.z + pt[2];
        br.object = object;
        br.payload = base_payload(br);
        // Words 13 to 62 are cleared first, then every second one is set to 100: words 14, 16 up
        // to 34 for side 1 and 15, 17 up to 35 for side 0.
        for (int w = 13; w < 63; ++w)
            sides[side].words[w] = 0;
        for (int c = side ? 1 : 2; c <= 22; c += 2)
            sides[side].words[13 + c] = 100;
    } else if (code >= 53 && code <= 62) {
        // Two neighbouring codes share a pair index: 53 and 54 give 0, 61 and 62 give 4. Code 60
        // gives 3 and so fills words 5 and 11 of side 0.
        const int pair = (code - 53) / 2;
        sides[side].words[2 + pair] = record;
        sides[side].words[8 + pair] = object;
    } else if (code == 66 && base_count < BASE_CAPACITY) {
        const int32_t b = base_count++;
        s.base = b;
        base_record& br = bases[b];
        base_template(br, false);
        float pt[3] = {0, o.radius, 0};
        pose ps{o.x, o.y, o.z, o.pitch, o.yaw, o.roll};
        points_rotate_by_pose(pt, ps, 1);
        br.dock_point[0] = o.x + pt[0];
        br.dock_point[1] = o.y + pt[1];
        br.dock_point[2] = o.z + pt[2];
        br.object = object;
        br.payload = base_payload(br);
    }
}

// Packs the bases before the structures, because the moved base finds its structure through an
// object's record index, which must still be the old one.
void structure_record_remove(int32_t record)
{
    if (record < 0 || record >= structure_count)
        return;
    structure_record& s = structures[record];
    if (s.object >= 0 && s.object < OBJECT_CAPACITY) {
        game_object& o = objects[s.object];
        o.kind &= ~OK_STRUCTURE;
        const uint8_t code = o.class_code;
        if ((code == 51 || code == 52 || code == 66) && s.base >= 0 && s.base < base_count) {
            const int32_t b = s.base, last = base_count - 1;
            --base_count;
            if (b != last) {
                bases[b] = bases[last];
                const int32_t mob = bases[b].object;
                if (mob >= 0 && mob < OBJECT_CAPACITY) {
                    const int32_t mrec = objects[mob].record;
                    if (mrec >= 0 && mrec < structure_count)
                        structures[mrec].base = b;
                }
                for (side_record& sd : sides)
                    if (sd.words[0] == last)
                        sd.words[0] = b;
            }
        }
    }
    // Words naming the removed record become -1 before the last record is renumbered below. In the
    // other order the renumbered words would match too and be wiped.
    for (side_record& sd : sides)
        for (int w = 1; w <= 6; ++w)
            if (sd.words[w] == record)
                sd.words[w] = -1;
    const int32_t last = structure_count - 1;
    --structure_count;
    if (record != last) {
        structures[record] = structures[last];
        const int32_t ob = structures[record].object;
        if (ob >= 0 && ob < OBJECT_CAPACITY)
            objects[ob].record = record;
        for (side_record& sd : sides)
            for (int w = 1; w <= 6; ++w)
                if (sd.words[w] == last)
                    sd.words[w] = record;
    }
}

// The class code picks the setup: 1 to 50 vehicles, 51 to 100 structures, 101 to 150 objects with
// a model per subtype, higher codes effects. If the vehicle or structure table is full, the index
// is still returned, but that object's record stays -1.
int32_t object_spawn(float x, float y, float z, float pitch, float yaw, float roll, float vx, float vy, float vz,
                     float spin_pitch, float spin_yaw, float spin_roll, uint8_t code, uint8_t subtype, int32_t life,
                     uint8_t group)
{
    if (code == 0) {
        sim_check_fail(0);
        return -1;
    }
    const int32_t i = take_slot(7);
    if (i < 0)
        return -1;
    game_object& o = objects[i];
    const int32_t slot = o.list_slot;
    std::memset(&o, 0, sizeof o);
    o.list_slot = slot;
    o.flags = code > 200 ? OF_LIVE | OF_PASS : OF_LIVE;
    o.x = x, o.y = y, o.z = z;
    o.pitch = pitch, o.yaw = yaw, o.roll = roll;
    o.vx = vx, o.vy = vy, o.vz = vz;
    o.spin_pitch = spin_pitch, o.spin_yaw = spin_yaw, o.spin_roll = spin_roll;
    o.class_code = code;
    o.target = -1;
    o.record = -1;
    o.parent = -1;
    o.region = 255;
    // The object is counted in group 0 first, so that object_set_group starts from a group and a
    // count that agree.
    o.group = 0;
    ++group_live_count[0];
    object_set_group(i, group);
    ++class_live_count[code];

    if (code >= 1 && code <= 50) {
        if (vehicle_count >= VEHICLE_CAPACITY) {
            sim_check_fail(0);
            return i;
        }
        vehicle_state_init(i, vehicle_count, code);
        o.record = vehicle_count;
        vehicles[vehicle_count].object = i;
        ++vehicle_count;
        if (code != 31) {
            o.light_radius = 0;
            o.light_colour = 24;
            o.light_switch = 0;
            o.flags |= (code & 1) ? OF_KNOWN_ECO : OF_KNOWN_PRO;
            vehicle_lamps_attach(i);
        }
    } else if (code <= 100) {
        o.serial = int32_t(serial_counter++);
        const int model = class_model_index[structure_model_code(code)];
        set_meshes(o, model);
        if (code != 65 && code != 66)
            o.flags |= (code & 1) ? OF_KNOWN_ECO : OF_KNOWN_PRO;
        o.radius = mesh_radius(model);
        if (structure_count >= STRUCTURE_CAPACITY) {
            sim_check_fail(0);
            return i;
        }
        structure_init(i, structure_count, code);
        o.record = structure_count;
        ++structure_count;
    } else if (code <= 150) {
        o.serial = int32_t(serial_counter++);
        if (code == 102 && subtype == 0) {
            const int model = class_model_index[102];
            set_meshes(o, model);
            o.radius = mesh_radius(model);
            o.life = life;
            object_region_update(i);
            o.light_radius = 70.0f;
            o.light_colour = 6;
            o.light_switch = 2;
            o.glow_mask = 0;
            return i;
        }
        o.subtype = subtype;
        // Each subtype takes two entries, render and collision mesh: with a class index of 40,
        // subtype 3 uses 46 and 47.
        const int model = class_model_index[code] + 2 * subtype;
        set_meshes(o, model);
        o.radius = mesh_radius(model);
        o.life = life;
    } else {
        o.serial = int32_t(serial_counter++);
        o.flags |= OF_PASS;
        o.collision_mesh = nullptr;
        o.radius = 0;
        if (code == 180) {
            o.render_mesh = model_render_mesh(class_model_index[171]);
            o.radius = 50.0f;
            o.life = 1;
        } else if (code == 202) {
            o.light_switch = 0;
            o.light_colour = 0;
            o.light_radius = 260.0f;
            o.life = 1;
            o.radius = 1280.0f;
            o.render_mesh = nullptr;
        } else if (code == 204) {
            o.render_mesh = nullptr;
            const debris_class& d = debris_table[subtype < DEBRIS_ROWS ? subtype : 0];
            // For effect 204 the pitch and yaw fields carry flash sizes and the spin fields carry
            // steps, so don't read them as angles.
            o.pitch = d.flash_size[0];
            o.yaw = d.flash_size[1];
            o.spin_pitch = d.flash_light_step;
            o.spin_yaw = d.flash_size_step;
            o.light_radius = d.flash_light_radius;
            o.light_switch = d.flash_light_on;
            o.light_colour = d.flash_light_colour;
            o.life = 31;
            o.serial = 0;
            --serial_counter; // effect 204 takes no serial
        } else if (code >= 231 && code <= 236) {
            o.render_mesh = model_render_mesh(class_model_index[(code & 1) ? code : code - 1]);
            o.radius = 1300.0f;
            o.life = 1;
        } else {
            o.render_mesh = model_render_mesh(class_model_index[code]);
            o.life = life;
        }
    }
    object_region_update(i);
    return i;
}

// Here record holds the owner's pilot and parent the owner's object, whereas record elsewhere
// indexes a vehicle or structure. Check OK_PROJECTILE before using either field. Returns false if
// no slot is free.
bool object_spawn_projectile(float x, float y, float z, float pitch, float yaw, float roll, float vx, float vy,
                             float vz, float sx, float sy, float sz, uint8_t row, int32_t owner_object,
                             int32_t owner_pilot)
{
    const int32_t i = take_slot(8);
    if (i < 0)
        return false;
    const weapon_class& w = weapon_class_table[row < WEAPON_ROWS ? row : 0];
    game_object& o = objects[i];
    const int32_t slot = o.list_slot;
    std::memset(&o, 0, sizeof o);
    o.list_slot = slot;
    o.x = x, o.y = y, o.z = z;
    o.pitch = pitch, o.yaw = yaw, o.roll = roll;
    o.vx = vx, o.vy = vy, o.vz = vz;
    o.spin_pitch = sx, o.spin_yaw = sy, o.spin_roll = sz;
    o.flags = OF_LIVE;
    o.kind = OK_PROJECTILE;
    o.class_code = w.projectile_code;
    o.subtype = row;
    o.target = -1;
    o.serial = int32_t(serial_counter++);
    o.record = owner_pilot;
    o.parent = owner_object;
    o.render_mesh = model_render_mesh(class_model_index[o.class_code]);
    o.life = w.life_ticks;
    o.radius = w.hit_radius;
    // Colour sits in the low byte and size above it: colour 5 and size 2 give 517.
    o.class_words[0] = uint16_t(w.glow_colour | w.glow_size << 8);
    o.light_radius = w.light_radius;
    o.light_switch = w.light_on;
    o.light_colour = w.light_colour;
    o.group = 0;
    ++group_live_count[0];
    ++class_live_count[o.class_code];
    // In this class pitch and yaw hold the life in ticks, without the random extra added below.
    if (o.class_code == 172) {
        o.render_mesh = nullptr;
        o.pitch = o.yaw = float(w.life_ticks);
    }
    if (o.class_code == 159 || o.class_code == 172)
        o.life += rand_int(10);
    o.region = 255;
    object_region_update(i);
    return true;
}

// p is a position in object_list, not an object index. The last live object moves to p, so a loop
// that removes while walking upwards must look at p again. A position outside the live part
// changes nothing and also returns true.
bool object_remove(int32_t p)
{
    if (object_count <= 0 || p < 0 || p >= object_count)
        return true;
    const int32_t i = object_list[p];
    game_object& o = objects[i];
    if (o.child_count)
        object_detach_children(i);
    // A projectile was not added to its owner's child_count when it spawned, so it must not be
    // taken off here.
    if (!(o.kind & OK_PROJECTILE) && o.parent >= 0 && o.parent < OBJECT_CAPACITY) {
        if (objects[o.parent].child_count)
            --objects[o.parent].child_count;
        o.parent = -1;
    }
    if (o.kind & OK_VEHICLE_RECORD)
        vehicle_state_remove(o.record);
    else if (o.kind & OK_STRUCTURE)
        structure_record_remove(o.record);
    if (o.region != 255 && o.region < REGION_CAPACITY)
        --region_class_count[o.region][o.class_code];
    --class_live_count[o.class_code];
    if (o.group < GROUP_CAPACITY)
        --group_live_count[o.group];
    o.flags = 0;
    o.serial = 0;
    o.group = 0;
    --object_count;
    // Swaps rather than overwrites, so no index gets lost. A list of 7, 3, 9, 5 with p = 1 becomes
    // 7, 5, 9, 3, and the next spawn reuses 3.
    if (p != object_count) {
        const int32_t moved = object_list[object_count];
        object_list[object_count] = i;
        object_list[p] = moved;
        objects[moved].list_slot = p;
        o.list_slot = object_count;
    }
    return true;
}

// An object index outside the pool still gives a pilot, one without an object; -1 means the table
// is full.
int32_t pilot_create(uint8_t kind, int32_t id, int32_t object)
{
    if (pilot_count >= PILOT_CAPACITY)
        return -1;
    const int32_t p = pilot_count++;
    pilot& pl = pilots[p];
    std::memset(&pl, 0, sizeof pl);
    pl.authority = 100;
    pl.controller_kind = kind;
    if (id == -1) {
        // The 16 keeps made-up ids clear of the player slots 0 to 15: a counter of 1 gives id 17.
        // Raising the counter makes the next id differ.
        id = int32_t(serial_counter + 16);
        ++serial_counter;
    }
    pl.slot_or_id = id;
    pl.object = -1;
    if (object < 0 || object >= OBJECT_CAPACITY)
        return p;
    pl.object = object;
    pl.object_serial = objects[object].serial;
    pl.class_code = objects[object].class_code;
    if ((objects[object].kind & OK_VEHICLE_RECORD) && objects[object].record >= 0 &&
        objects[object].record < vehicle_count)
        vehicles[objects[object].record].pilot = p;
    return p;
}

// The last pilot moves to p, and its vehicle and player slot are told. Other pilot indices held
// across the call may be stale.
int32_t pilot_remove(int32_t p)
{
    if (pilot_count <= 0)
        return -1;
    if (p < 0 || p >= pilot_count)
        return -1;
    if (pilots[p].controller_kind == 0 && pilots[p].slot_or_id >= 0 && pilots[p].slot_or_id < 16)
        player_slot_pilot[pilots[p].slot_or_id] = -1;
    --pilot_count;
    if (p != pilot_count) {
        pilots[p] = pilots[pilot_count];
        pilot& pl = pilots[p];
        const int32_t ob = pl.object;
        // The serial shows whether the slot still holds the pilot's own object. If not, the moved
        // pilot is left without an object.
        if (ob >= 0 && ob < OBJECT_CAPACITY && (objects[ob].flags & OF_LIVE) && objects[ob].serial == pl.object_serial &&
            (objects[ob].kind & OK_VEHICLE_RECORD) && objects[ob].record >= 0 && objects[ob].record < vehicle_count)
            vehicles[objects[ob].record].pilot = p;
        else
            pl.object = -1;
        if (pl.controller_kind == 0 && pl.slot_or_id >= 0 && pl.slot_or_id < 16)
            player_slot_pilot[pl.slot_or_id] = p;
    }
    return 1;
}

// What a, b, colour and the spin arguments mean depends on kind; kinds without a case of their own
// store them unchanged.
bool particle_spawn(float x, float y, float z, float a, float b, float colour, float vx, float vy, float vz,
                    float sx, float sy, float sz, uint8_t kind, int32_t life)
{
    if (particle_count >= PARTICLE_CAPACITY)
        return false;
    particle& q = particles[particle_list[particle_count++]];
    std::memset(&q, 0, sizeof q);
    q.x = x, q.y = y, q.z = z;
    q.vx = vx, q.vy = vy, q.vz = vz;
    q.kind = kind;
    q.life = life;
    switch (kind) {
    case 201:
        q.size_a = q.size_b = a;
        q.colour = a * a * 0.01f;
        break;
    case 206: {
        int m = class_model_index[206] + rand_int2(12);
        q.mesh = model_render_mesh(m);
        q.size_a = a, q.size_b = b, q.colour = colour;
        q.spin_x = sx, q.spin_y = sy, q.spin_z = sz;
        break;
    }
    case 207: {
        q.size_a = a, q.size_b = b;
        // The float field carries the bits of an integer here: colour 300.7 is cut to 300 and its
        // low byte, 44, is copied in. It must be read back as bits too.
        uint32_t c = uint32_t(trunc_i32(colour)) & 0xff;
        std::memcpy(&q.colour, &c, 4);
        q.spin_x = sx, q.spin_y = sy;
        q.light_radius = sz;
        break;
    }
    case 209: {
        // Steps of two land on render meshes, since the entries between them are collision meshes.
        int m = class_model_index[101] + 2 + 2 * rand_int2(2);
        q.mesh = model_render_mesh(m);
        q.size_a = a, q.size_b = b, q.colour = colour;
        q.spin_x = sx, q.spin_y = sy, q.spin_z = sz;
        q.light_radius = 100.0f;
        break;
    }
    default:
        q.size_a = a, q.size_b = b, q.colour = colour;
        q.spin_x = sx, q.spin_y = sy, q.spin_z = sz;
        break;
    }
    return true;
}

bool particle_spawn_drift(float x, float y, float z, float vx, float vy, float vz, float colour)
{
    if (particle_count >= PARTICLE_CAPACITY)
        return false;
    particle& q = particles[particle_list[particle_count++]];
    std::memset(&q, 0, sizeof q);
    q.kind = 205;
    q.life = 64;
    q.colour = colour;
    q.x = x, q.y = y, q.z = z;
    q.vx = vx, q.vy = vy, q.vz = vz;
    return true;
}

// j is a position in particle_list. The particle data stays put and just the indices swap, so a
// loop must look at j again after removing.
void particle_remove(int32_t j)
{
    if (particle_count <= 0 || j < 0 || j >= particle_count)
        return;
    --particle_count;
    if (j != particle_count) {
        int32_t t = particle_list[j];
        particle_list[j] = particle_list[particle_count];
        particle_list[particle_count] = t;
    }
}

// Does not test OF_LIVE, which live_vehicle_record adds. The pointer holds until
// vehicle_state_remove moves records.
vehicle_state* vehicle_record_of(int32_t o)
{
    if (o < 0 || o >= OBJECT_CAPACITY)
        return nullptr;
    const game_object& g = objects[o];
    if (!(g.kind & OK_VEHICLE_RECORD) || g.record < 0 || g.record >= vehicle_count)
        return nullptr;
    return &vehicles[g.record];
}

vehicle_state* live_vehicle_record(int32_t o)
{
    return o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) ? vehicle_record_of(o) : nullptr;
}

// target must be -1 or a valid index, because its serial is read without a check. With -1 the old
// target_serial stays.
void set_object_target(int32_t object, int32_t target)
{
    if (target == -1) {
        objects[object].target = -1;
        return;
    }
    objects[object].target = target;
    objects[object].target_serial = objects[target].serial;
}

// Derives mesh pointers and radii again from class code, subtype and kind, which must already be
// in place. Records, counts and life are not touched.
void object_models_rebuild()
{
    for (int k = 0; k < object_count; ++k) {
        game_object& o = objects[object_list[k]];
        const uint8_t code = o.class_code;
        if (o.kind & OK_VEHICLE_RECORD) {
            set_meshes(o, class_model_index[code]);
            // Vehicles take the radius of their class row, as in vehicle_state_init, not one
            // measured from the mesh.
            o.radius = object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0].class_radius;
        } else if (code >= 51 && code <= 100) {
            const int model = class_model_index[structure_model_code(code)];
            set_meshes(o, model);
            o.radius = mesh_radius(model);
        } else if (code > 150) {
            o.collision_mesh = nullptr;
            if (o.kind & OK_PROJECTILE) {
                o.render_mesh = model_render_mesh(class_model_index[code]);
                o.radius = weapon_class_table[o.subtype < WEAPON_ROWS ? o.subtype : 0].hit_radius;
                if (code == 172)
                    o.render_mesh = nullptr;
            } else {
                o.radius = 0;
                o.render_mesh = nullptr;
                if (code == 202)
                    o.radius = 1280.0f;
                else if (code == 206)
                    o.render_mesh = model_render_mesh(class_model_index[206] + rand_int2(12));
                else if (code >= 231 && code <= 236) {
                    o.render_mesh = model_render_mesh(class_model_index[(code & 1) ? code : code - 1]);
                    o.radius = 1300.0f;
                }
            }
        } else if (code >= 101) {
            // Codes 101 to 150 end up here. For code 102 with subtype 0 this gives the same model
            // as its special case in object_spawn.
            const int model = class_model_index[code] + 2 * o.subtype;
            set_meshes(o, model);
            o.radius = mesh_radius(model);
        }
    }
}
