// The world snapshot: build (image of the running world, packed), check (every value of outside
// input bounded) and restore (pools filled from a checked image); both read through one decoder.
//
// Image: the header, the object list prefix, the objects, the record pools, the pilots by
// controller kind, the player slots, the mission state, the class, region and group counts, the
// side records (without deathmatch rules) and a check word; then an extension block with the state
// the image above leaves out but the next ticks depend on (see write_extension; under deathmatch
// rules it carries the side records).
#include "sim/snapshot.h"

#include "pack/zeropack.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cstring>

uint8_t* snapshot_buffer;
int32_t snapshot_packed_size;
int32_t tech_level[2];
snapshot_outside_record snapshot_outside = {0, 0};
uint32_t snapshot_extension_spawn_points = 0xFFFFFFFFu;

namespace {

// ---------------------------------------------------------------------------------------------
// Writer with a bound: a write past the end sets `full` and writes nothing.
struct writer {
    uint8_t* p;
    uint32_t cap;
    uint32_t pos = 0;
    bool full = false;
    void raw(const void* src, uint32_t n)
    {
        if (full || n > cap - pos) {
            full = true;
            return;
        }
        std::memcpy(p + pos, src, n);
        pos += n;
    }
    void u8(uint8_t v) { raw(&v, 1); }
    void u16(uint16_t v)
    {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        raw(b, 2);
    }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        raw(b, 4);
    }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f32(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        u32(u);
    }
};

// Reader over an image: a read past the end sets `bad` and yields zeros.
struct reader {
    const uint8_t* p;
    uint32_t len;
    uint32_t pos = 0;
    bool bad = false;
    void raw(void* dst, uint32_t n)
    {
        if (bad || n > len - pos) {
            bad = true;
            std::memset(dst, 0, n);
            return;
        }
        std::memcpy(dst, p + pos, n);
        pos += n;
    }
    void skip(uint32_t n)
    {
        if (bad || n > len - pos)
            bad = true;
        else
            pos += n;
    }
    uint8_t u8()
    {
        uint8_t v;
        raw(&v, 1);
        return v;
    }
    uint16_t u16()
    {
        uint8_t b[2];
        raw(b, 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    uint32_t u32()
    {
        uint8_t b[4];
        raw(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    int32_t i32() { return int32_t(u32()); }
    float f32()
    {
        const uint32_t u = u32();
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
};

int32_t check_word(const uint8_t* p, uint32_t n)
{
    uint32_t sum = n;
    for (uint32_t i = 0; i < n; ++i)
        sum += uint32_t(int32_t(int8_t(p[i])));
    return int32_t(sum);
}

bool deathmatch() { return (game_flags & GAME_FLAG_MULTIPLAYER_RULES) != 0; }

// ---------------------------------------------------------------------------------------------
// Pilots. The controller words w0-w6 are pilot::words; an ordered unit's state is its phase in
// unit_state[0] and seven words in unit_state[4..31].

void write_pilot_head(writer& w, const pilot& pl, bool long_form)
{
    w.u8(pl.controller_kind);
    w.u8(pl.flags);
    if (long_form) {
        w.u8(pl.reserved);
        w.u8(uint8_t(pl.authority));
    }
    w.i32(pl.slot_or_id);
    w.i32(pl.object);
    w.i32(pl.object_serial);
    w.u8(pl.class_code);
}

void write_words(writer& w, const pilot& pl, int from)
{
    for (int k = from; k < 7; ++k)
        w.u32(pl.words[k]);
}

void write_order(writer& w, const pilot& pl)
{
    w.u8(pl.order_kind);
    w.u8(pl.order_status);
    w.u16(0);
    w.i32(pl.order_target);
    w.i32(pl.order_target_serial);
    for (float f : pl.point_a)
        w.f32(f);
    for (float f : pl.point_b)
        w.f32(f);
    w.raw(pl.task, sizeof pl.task);
}

void write_pilot(writer& w, const pilot& pl)
{
    switch (pl.controller_kind) {
    case 0:
        write_pilot_head(w, pl, false);
        write_words(w, pl, 2);
        break;
    case 1:
        write_pilot_head(w, pl, false);
        w.u8(pl.unit_state[0]);
        w.raw(pl.unit_state + 4, 28);
        write_words(w, pl, 2);
        break;
    case 2:
        write_pilot_head(w, pl, true);
        write_words(w, pl, 0);
        write_order(w, pl);
        break;
    case 3:
        write_pilot_head(w, pl, true);
        write_words(w, pl, 0);
        break;
    default:
        w.u8(pl.controller_kind);
        break;
    }
}

// Every field of a pilot (extension block).
void write_pilot_record(writer& w, const pilot& pl)
{
    write_pilot_head(w, pl, true);
    write_words(w, pl, 0);
    write_order(w, pl);
    w.raw(pl.unit_state, sizeof pl.unit_state);
}

void read_pilot_head(reader& r, pilot& pl, bool long_form)
{
    pl.controller_kind = r.u8();
    pl.flags = r.u8();
    if (long_form) {
        pl.reserved = r.u8();
        pl.authority = int8_t(r.u8());
    }
    pl.slot_or_id = r.i32();
    pl.object = r.i32();
    pl.object_serial = r.i32();
    pl.class_code = r.u8();
}

void read_words(reader& r, pilot& pl, int from)
{
    for (int k = from; k < 7; ++k)
        pl.words[k] = r.u32();
}

void read_order(reader& r, pilot& pl)
{
    pl.order_kind = r.u8();
    pl.order_status = r.u8();
    r.u16();
    pl.order_target = r.i32();
    pl.order_target_serial = r.i32();
    for (float& f : pl.point_a)
        f = r.f32();
    for (float& f : pl.point_b)
        f = r.f32();
    r.raw(pl.task, sizeof pl.task);
}

// Reads one pilot entry of the image into pl (fields a kind does not store are left alone).
void read_pilot(reader& r, pilot& pl)
{
    const uint32_t start = r.pos;
    const uint8_t kind = r.u8();
    r.pos = start;
    r.bad = r.bad || start >= r.len;
    switch (kind) {
    case 0:
        read_pilot_head(r, pl, false);
        read_words(r, pl, 2);
        break;
    case 1:
        read_pilot_head(r, pl, false);
        pl.unit_state[0] = r.u8();
        r.raw(pl.unit_state + 4, 28);
        read_words(r, pl, 2);
        break;
    case 2:
        read_pilot_head(r, pl, true);
        read_words(r, pl, 0);
        read_order(r, pl);
        break;
    case 3:
        read_pilot_head(r, pl, true);
        read_words(r, pl, 0);
        break;
    default:
        pl.controller_kind = r.u8();
        break;
    }
}

void read_pilot_record(reader& r, pilot& pl)
{
    read_pilot_head(r, pl, true);
    read_words(r, pl, 0);
    read_order(r, pl);
    r.raw(pl.unit_state, sizeof pl.unit_state);
}

// ---------------------------------------------------------------------------------------------
// Build.

void write_object(writer& w, const game_object& o)
{
    const float fs[12] = {o.x, o.y, o.z, o.pitch, o.yaw, o.roll, o.vx, o.vy, o.vz, o.spin_pitch, o.spin_yaw, o.spin_roll};
    for (float f : fs)
        w.f32(f);
    w.i32(o.life);
    w.u8(o.class_code);
    w.u8(o.subtype);
    w.u8(o.flags);
    w.u8(o.child_count);
    w.i32(o.serial);
    w.i32(o.record);
    w.i32(o.target);
    w.i32(o.target_serial);
    w.u8(o.kind);
    w.u8(o.reserved);
    w.u8(o.group);
    w.u8(o.region);
    w.f32(o.light_radius);
    w.u8(o.light_switch);
    w.u8(o.light_colour);
    w.u16(o.glow_mask);
    w.i32(o.parent);
    if (!(o.kind & OK_PROJECTILE) && o.parent != -1) {
        for (float f : o.attach_offset)
            w.f32(f);
        for (float f : o.attach_dir)
            w.f32(f);
    }
}

// The extension block: its body length, the body, and the body's check word. The body holds what
// the image above leaves out and a restored world needs to run on as the original would: the
// water current, mission words 16-31, marker B, both marker inside flags, the mission countdown,
// the spawn point count, every group count (a projectile counts in group 0 before any group exists), the timed hit effects, the sonar marks, the
// commander orders, every pilot whole (authority and the other fields a kind does not store),
// under deathmatch rules the side records, and the event log of the last tick.
void write_extension(writer& w)
{
    const uint32_t length_at = w.pos;
    w.u32(0);
    const uint32_t body = w.pos;
    w.f32(water_current.x);
    w.f32(water_current.y);
    w.f32(water_current.z);
    for (int k = 16; k < MISSION_STATE_WORDS; ++k)
        w.u32(mission_state[k]);
    w.f32(mission_markers[1].x);
    w.f32(mission_markers[1].z);
    w.u32(mission_markers[0].marker_inside_flag);
    w.u32(mission_markers[1].marker_inside_flag);
    w.i32(mission_countdown);
    w.u8(uint8_t(spawn_point_count));
    for (int32_t g : group_live_count)
        w.i32(g);
    const int32_t effects = hit_effect_count < 0 ? 0 : hit_effect_count > HIT_EFFECT_MAX ? HIT_EFFECT_MAX : hit_effect_count;
    w.u32(uint32_t(effects));
    for (int k = 0; k < effects; ++k) {
        const timed_hit_effect& e = hit_effects[k];
        w.u8(e.kind);
        w.i32(e.target);
        for (float f : e.hit_point)
            w.f32(f);
        w.i32(e.ticks);
    }
    const int32_t marks = sonar_mark_count < 0 ? 0 : sonar_mark_count > SONAR_MARK_MAX ? SONAR_MARK_MAX : sonar_mark_count;
    w.u32(uint32_t(marks));
    for (int k = 0; k < marks; ++k) {
        const sonar_mark& m = sonar_marks[k];
        w.f32(m.x);
        w.f32(m.y);
        w.f32(m.z);
        w.i32(m.ticks);
    }
    w.raw(commander_orders, sizeof commander_orders);
    for (int p = 0; p < pilot_count; ++p)
        write_pilot_record(w, pilots[p]);
    // The image leaves the side records out under deathmatch rules, yet a level with bases still
    // runs on them (base markers, docks, the AI's base command): they come here instead.
    if (deathmatch())
        w.raw(sides, sizeof sides);
    // The last tick's event log: the next tick's controllers read it (gunners, AI pilots and
    // ordered units react to the hits and shots in it). Last in the block, so that an image
    // without it (an older save) still reads, with an empty log.
    const int32_t logged = mission_event_count < 0 ? 0 : mission_event_count > MISSION_EVENT_LOG_MAX ? MISSION_EVENT_LOG_MAX : mission_event_count;
    w.u32(uint32_t(logged));
    for (int k = 0; k < logged; ++k) {
        const mission_event_record& e = mission_event_log[k];
        w.i32(e.object);
        w.i32(e.other);
        w.i32(e.value);
        w.i32(e.type);
    }
    if (w.full)
        return;
    const uint32_t n = w.pos - body;
    const uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    std::memcpy(w.p + length_at, b, 4);
    w.i32(check_word(w.p + body, n));
}

// Writes the unpacked image; false when it does not fit.
bool write_image(writer& w)
{
    // Counts beyond their pools (a broken invariant) are not imaged.
    if (object_count < 0 || object_count > OBJECT_CAPACITY || vehicle_count < 0 || vehicle_count > VEHICLE_CAPACITY ||
        structure_count < 0 || structure_count > STRUCTURE_CAPACITY || base_count < 0 || base_count > BASE_CAPACITY ||
        pilot_count < 0 || pilot_count > PILOT_CAPACITY || region_count < 0 || region_count > REGION_CAPACITY ||
        group_count < 0 || group_count > GROUP_CAPACITY)
        return false;
    w.i32(current_level);
    w.u32(uint32_t(sim_tick));
    w.u32(rand_seed);
    w.u32(rand_seed2);
    w.u32(0);
    w.i32(pause_flag);
    w.u32(serial_counter);
    w.u32(time_limit_ticks);
    w.i32(kill_limit);
    w.i32(team_play ? 1 : 0);
    w.u8(uint8_t(game_over));
    w.i32(world_mission);
    w.i32(current_mission);
    w.i32(snapshot_outside.campaign_time);
    w.i32(snapshot_outside.campaign_score);
    w.i32(tech_level[0]);
    w.i32(tech_level[1]);
    w.i32(last_spawn_point);
    uint32_t n = 0;
    for (int i = 0; i < OBJECT_CAPACITY; ++i)
        if (object_list[i] != i)
            n = uint32_t(i + 1);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i)
        w.i32(object_list[i]);

    w.u32(uint32_t(object_count));
    for (int i = 0; i < object_count; ++i) {
        const int32_t o = object_list[i];
        if (o < 0 || o >= OBJECT_CAPACITY)
            return false;
        write_object(w, objects[o]);
    }
    w.u32(uint32_t(vehicle_count));
    w.raw(vehicles, uint32_t(sizeof(vehicle_state)) * uint32_t(vehicle_count));
    w.u32(uint32_t(structure_count));
    w.raw(structures, uint32_t(sizeof(structure_record)) * uint32_t(structure_count));
    w.u32(uint32_t(base_count));
    w.raw(bases, uint32_t(sizeof(base_record)) * uint32_t(base_count));
    w.u32(uint32_t(pilot_count));
    for (int p = 0; p < pilot_count; ++p)
        write_pilot(w, pilots[p]);

    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        if (player_slot_pilot[s] == -1)
            continue;
        w.i32(s);
        w.i32(player_slot_pilot[s]);
        w.i32(player_ship_type[s]);
        w.i32(player_color[s]);
        w.raw(player_name[s], 16);
        w.i32(player_score[s]);
        w.i32(player_kills[s]);
        w.u32(player_join_tick[s]);
    }
    w.i32(-1);

    w.u32(mission_seconds);
    w.i32(mission_tick_countdown);
    for (int k = 0; k < 16; ++k)
        w.u32(mission_state[k]);
    w.f32(mission_markers[0].x);
    w.f32(mission_markers[0].z);
    w.i32(mission_end_request);

    for (int c = 1; c < 256; ++c)
        if (class_live_count[c]) {
            w.u8(uint8_t(c));
            w.i32(class_live_count[c]);
        }
    w.u8(0);
    w.u32(uint32_t(region_count));
    w.raw(region_boxes, uint32_t(sizeof(region_box)) * uint32_t(region_count));
    for (int r = 0; r < region_count; ++r) {
        for (int c = 1; c < 256; ++c)
            if (region_class_count[r][c]) {
                w.u8(uint8_t(c));
                w.i32(region_class_count[r][c]);
            }
        w.u8(0);
    }
    w.u32(uint32_t(group_count));
    for (int g = 0; g < group_count; ++g)
        w.i32(group_live_count[g]);
    if (!deathmatch())
        w.raw(sides, sizeof sides);
    if (w.full)
        return false;
    w.i32(check_word(w.p, w.pos));
    write_extension(w);
    return !w.full;
}

// ---------------------------------------------------------------------------------------------
// Reading an image. decode_image reads the records in their order (one image_decoder reader per
// kind) and refuses what would leave a read unbounded or the bytes unsound (a short image, counts
// past their pools, a repeated player slot, the check words, the extension's length); it hands
// each record to a sink. image_check bounds every value and writes nothing outside `stage`;
// image_apply fills the world from an image the check accepted. A sink's call returns nullptr to
// go on, or why the image is refused.

bool index_or_none(int32_t i, int32_t count) { return i == -1 || (i >= 0 && i < count); }

struct image_header {
    int32_t level;
    uint32_t tick, seed, seed2;
    int32_t pause;
    uint32_t serial, limit;
    int32_t kills, team;
    uint8_t over;
    int32_t world_mission, campaign_mission, campaign_time, campaign_score, tech_pro, tech_eco, last_spawn;
};

// The record pools' counts, read before the player slots.
struct image_counts {
    uint32_t objects, vehicles, structures, bases, pilots;
};

struct image_slot {
    int32_t pilot, ship, colour;
    char name[16];
    int32_t score, kills;
    uint32_t join;
};

struct image_mission {
    uint32_t seconds;
    int32_t countdown;
    uint32_t words[16];
    float ax, az;
    int32_t end_request;
};

// The extension's state other than its per-entry records.
struct image_extension {
    float wx, wy, wz;
    uint32_t upper[MISSION_STATE_WORDS - 16];
    float bx, bz;
    uint32_t inside_a, inside_b;
    int32_t mission_count_down;
    int32_t groups[GROUP_CAPACITY];
    uint32_t effects, marks;
    commander_order orders[20];
    side_record sides[2];  // under deathmatch rules
    uint32_t logged;
    mission_event_record log[MISSION_EVENT_LOG_MAX];
};

struct parse_result {
    bool ok = true;
    const char* why = nullptr;
    uint32_t spawn_points = 0;
    bool fail(const char* w)
    {
        if (ok)
            why = w;
        ok = false;
        return false;
    }
};

// One object entry (meshes, radius and class words are rebuilt after the pools are filled).
game_object read_object(reader& r)
{
    game_object t{};
    float* fs[12] = {&t.x, &t.y, &t.z, &t.pitch, &t.yaw, &t.roll, &t.vx, &t.vy, &t.vz, &t.spin_pitch, &t.spin_yaw, &t.spin_roll};
    for (float* f : fs)
        *f = r.f32();
    t.life = r.i32();
    t.class_code = r.u8();
    t.subtype = r.u8();
    t.flags = r.u8();
    t.child_count = r.u8();
    t.serial = r.i32();
    t.record = r.i32();
    t.target = r.i32();
    t.target_serial = r.i32();
    t.kind = r.u8();
    t.reserved = r.u8();
    t.group = r.u8();
    t.region = r.u8();
    t.light_radius = r.f32();
    t.light_switch = r.u8();
    t.light_colour = r.u8();
    t.glow_mask = r.u16();
    t.parent = r.i32();
    if (!(t.kind & OK_PROJECTILE) && t.parent != -1) {
        for (float& f : t.attach_offset)
            f = r.f32();
        for (float& f : t.attach_dir)
            f = r.f32();
    }
    return t;
}

// The decoder's record readers, in image order. Each returns false when it refused the image (the
// reason is in `res`); a sink's reason refuses it too.
template <class Sink>
struct image_decoder {
    const uint8_t* image;
    uint32_t length;
    Sink& sink;
    parse_result& res;
    reader r{image, length};
    image_counts counts{};

    bool pass(const char* why) { return !why || res.fail(why); }

    // The header; `n` is the length of the stored object list prefix.
    bool header(uint32_t& n)
    {
        image_header h;
        h.level = r.i32();
        h.tick = r.u32();
        h.seed = r.u32(), h.seed2 = r.u32();
        r.u32();
        h.pause = r.i32();
        h.serial = r.u32(), h.limit = r.u32();
        h.kills = r.i32(), h.team = r.i32();
        h.over = r.u8();
        h.world_mission = r.i32(), h.campaign_mission = r.i32(), h.campaign_time = r.i32(), h.campaign_score = r.i32();
        h.tech_pro = r.i32(), h.tech_eco = r.i32(), h.last_spawn = r.i32();
        n = r.u32();
        if (r.bad)
            return res.fail("the image is shorter than its header");
        if (h.level < 0 || h.level >= LEVEL_COUNT)
            return res.fail("the level is out of range");
        if (n > OBJECT_CAPACITY)
            return res.fail("the object list is longer than its pool");
        return pass(sink.header_block(h));
    }

    // The stored prefix of the object list; the rest keeps its place.
    bool list_prefix(uint32_t n)
    {
        int32_t list[OBJECT_CAPACITY];
        for (int i = 0; i < OBJECT_CAPACITY; ++i)
            list[i] = i;
        for (uint32_t i = 0; i < n; ++i)
            list[i] = r.i32();
        return pass(sink.list_prefix(list, n));
    }

    bool object_entries()
    {
        counts.objects = r.u32();
        if (r.bad)
            return res.fail("the image ends inside the object list");
        if (counts.objects > OBJECT_CAPACITY)
            return res.fail("the object count is larger than its pool");
        for (uint32_t i = 0; i < counts.objects; ++i) {
            const game_object t = read_object(r);
            if (r.bad)
                return res.fail("the image ends inside an object");
            if (!pass(sink.object_entry(i, t)))
                return false;
        }
        return true;
    }

    // A pool of fixed-size entries: its count, then the entries (a short image reads zeros here;
    // the pilot count is where it is refused).
    template <class T, class Take>
    bool pool_entries(uint32_t& count, uint32_t capacity, const char* too_many, Take take)
    {
        count = r.u32();
        if (count > capacity)
            return res.fail(too_many);
        for (uint32_t k = 0; k < count; ++k) {
            T entry;
            r.raw(&entry, sizeof entry);
            if (!pass(take(k, entry)))
                return false;
        }
        return true;
    }

    bool record_pools()
    {
        auto vehicle = [&](uint32_t k, const vehicle_state& v) { return sink.vehicle_entry(k, v); };
        auto structure = [&](uint32_t k, const structure_record& st) { return sink.structure_entry(k, st); };
        auto base = [&](uint32_t k, const base_record& b) { return sink.base_entry(k, b); };
        return pool_entries<vehicle_state>(counts.vehicles, VEHICLE_CAPACITY,
                                           "the vehicle count is larger than its pool", vehicle) &&
               pool_entries<structure_record>(counts.structures, STRUCTURE_CAPACITY,
                                              "the structure count is larger than its pool", structure) &&
               pool_entries<base_record>(counts.bases, BASE_CAPACITY, "the base count is larger than its pool", base);
    }

    // A pilot entry fills only the fields its kind stores, into the sink's pilot.
    bool pilot_entries()
    {
        counts.pilots = r.u32();
        if (r.bad)
            return res.fail("the image ends inside the record pools");
        if (counts.pilots > PILOT_CAPACITY)
            return res.fail("the pilot count is larger than its pool");
        for (uint32_t k = 0; k < counts.pilots; ++k) {
            pilot& pl = sink.pilot_target(k);
            read_pilot(r, pl);
            if (!pass(sink.pilot_entry(k, pl)))
                return false;
        }
        if (r.bad)
            return res.fail("the image ends inside the pilots");
        return pass(sink.pools(counts));
    }

    // Slot numbers with their entries, up to -1.
    bool player_slots()
    {
        bool slot_seen[PLAYER_SLOTS] = {};
        for (;;) {
            const int32_t s = r.i32();
            if (r.bad)
                return res.fail("the image ends inside the player slots");
            if (s == -1)
                return true;
            if (s < 0 || s >= PLAYER_SLOTS || slot_seen[s])
                return res.fail("a player slot is out of range or repeated");
            slot_seen[s] = true;
            image_slot slot;
            slot.pilot = r.i32(), slot.ship = r.i32(), slot.colour = r.i32();
            r.raw(slot.name, 16);
            slot.score = r.i32(), slot.kills = r.i32();
            slot.join = r.u32();
            if (!pass(sink.player_slot_entry(s, slot)))
                return false;
        }
    }

    bool mission()
    {
        image_mission m;
        m.seconds = r.u32();
        m.countdown = r.i32();
        for (uint32_t& wd : m.words)
            wd = r.u32();
        m.ax = r.f32(), m.az = r.f32();
        m.end_request = r.i32();
        return pass(sink.mission_block(m));
    }

    // Class code and count pairs, up to a zero code.
    template <class Take>
    bool class_counts(const char* short_image, Take take)
    {
        for (;;) {
            const uint8_t c = r.u8();
            if (r.bad)
                return res.fail(short_image);
            if (c == 0)
                return true;
            if (!pass(take(c, r.i32())))
                return false;
        }
    }

    bool regions()
    {
        const uint32_t rcount = r.u32();
        if (rcount > REGION_CAPACITY)
            return res.fail("the region count is larger than its pool");
        region_box boxes[REGION_CAPACITY];
        r.raw(boxes, uint32_t(sizeof(region_box)) * rcount);
        if (!pass(sink.region_boxes_block(rcount, boxes)))
            return false;
        for (uint32_t k = 0; k < rcount; ++k)
            if (!class_counts("the image ends inside the region counts",
                              [&](uint8_t c, int32_t v) { return sink.region_count_entry(k, c, v); }))
                return false;
        return true;
    }

    bool group_counts()
    {
        const uint32_t gcount = r.u32();
        if (r.bad)
            return res.fail("the image ends inside the group counts");
        if (gcount > GROUP_CAPACITY)
            return res.fail("the group count is larger than its pool");
        int32_t live[GROUP_CAPACITY];
        for (uint32_t g = 0; g < gcount; ++g)
            live[g] = r.i32();
        return pass(sink.group_counts_block(gcount, live));
    }

    // Without deathmatch rules the side records close the body.
    bool side_records()
    {
        if (deathmatch())
            return true;
        side_record sd[2];
        r.raw(sd, sizeof sd);
        return pass(sink.side_records(sd));
    }

    bool check_word_of_body()
    {
        if (r.bad)
            return res.fail("the image ends before its check word");
        const uint32_t body_end = r.pos;
        const int32_t word = r.i32();
        if (r.bad)
            return res.fail("the image ends before its check word");
        if (word != check_word(image, body_end))
            return res.fail("the image's check word does not match");
        return true;
    }

    // The extension block's length, what may follow it and its check word; `start` and `size`
    // bound its contents.
    bool extension_frame(uint32_t& start, uint32_t& size)
    {
        const uint32_t ext_length = r.u32();
        if (r.bad)
            return res.fail("the image has no extension block");
        const uint32_t ext_start = r.pos;
        if (ext_length > length - ext_start || length - ext_start - ext_length < 4)
            return res.fail("the extension block's length does not match the image");
        // The zero packer fills its last byte with padding bits, which unpack as up to seven zero
        // bytes after the image: those (and nothing else) may follow the extension's check word.
        {
            const uint32_t tail = length - ext_start - ext_length - 4;
            bool zeros = tail < 8;
            for (uint32_t k = length - tail; zeros && k < length; ++k)
                zeros = image[k] == 0;
            if (!zeros)
                return res.fail("the extension block's length does not match the image");
        }
        {
            reader cw{image, length};
            cw.pos = ext_start + ext_length;
            if (cw.i32() != check_word(image + ext_start, ext_length))
                return res.fail("the extension block's check word does not match");
        }
        start = ext_start, size = ext_length;
        return true;
    }

    bool hit_effects(reader& e, image_extension& x)
    {
        x.effects = e.u32();
        if (x.effects > HIT_EFFECT_MAX)
            return res.fail("the hit effect count is larger than its list");
        for (uint32_t k = 0; k < x.effects; ++k) {
            timed_hit_effect hit{};
            hit.kind = e.u8();
            hit.target = e.i32();
            for (float& f : hit.hit_point)
                f = e.f32();
            hit.ticks = e.i32();
            if (!pass(sink.hit_effect_entry(k, hit)))
                return false;
        }
        return true;
    }

    bool sonar_marks(reader& e, image_extension& x)
    {
        x.marks = e.u32();
        if (e.bad)
            return res.fail("the extension block ends early");
        if (x.marks > SONAR_MARK_MAX)
            return res.fail("the sonar mark count is larger than its list");
        for (uint32_t k = 0; k < x.marks; ++k) {
            sonar_mark mark;
            mark.x = e.f32(), mark.y = e.f32(), mark.z = e.f32();
            mark.ticks = e.i32();
            if (!pass(sink.sonar_mark_entry(k, mark)))
                return false;
        }
        return true;
    }

    // The pilots' records the body leaves out, one per pilot of the body.
    bool pilot_records(reader& e)
    {
        for (uint32_t k = 0; k < counts.pilots; ++k) {
            pilot& pl = sink.pilot_target(k);
            read_pilot_record(e, pl);
            if (!pass(sink.pilot_record_entry(k, pl)))
                return false;
        }
        return true;
    }

    // The event log (absent from images written before it was carried: an empty log).
    bool event_log(reader& e, image_extension& x)
    {
        x.logged = 0;
        if (e.bad || e.pos == e.len)
            return true;
        x.logged = e.u32();
        if (x.logged > uint32_t(MISSION_EVENT_LOG_MAX))
            return res.fail("the event log is longer than its list");
        for (uint32_t k = 0; k < x.logged; ++k) {
            x.log[k].object = e.i32();
            x.log[k].other = e.i32();
            x.log[k].value = e.i32();
            x.log[k].type = e.i32();
        }
        return true;
    }

    // The extension's contents, read only inside its bounds.
    bool extension(uint32_t start, uint32_t size)
    {
        reader e{image, start + size};
        e.pos = start;
        image_extension x;
        x.wx = e.f32(), x.wy = e.f32(), x.wz = e.f32();
        for (uint32_t& wd : x.upper)
            wd = e.u32();
        x.bx = e.f32(), x.bz = e.f32();
        x.inside_a = e.u32(), x.inside_b = e.u32();
        x.mission_count_down = e.i32();
        res.spawn_points = e.u8();
        for (int32_t& g : x.groups)
            g = e.i32();
        if (!hit_effects(e, x) || !sonar_marks(e, x))
            return false;
        e.raw(x.orders, sizeof x.orders);
        if (!pilot_records(e))
            return false;
        if (deathmatch())
            e.raw(x.sides, sizeof x.sides);
        if (!event_log(e, x))
            return false;
        if (e.bad || e.pos != e.len)
            return res.fail("the extension block's length does not match its contents");
        return pass(sink.extension_block(x));
    }
};

template <class Sink>
bool decode_image(const uint8_t* image, uint32_t length, Sink& sink, parse_result& res)
{
    if (!image)
        return res.fail("no image");
    image_decoder<Sink> d{image, length, sink, res};
    uint32_t n = 0, ext_start = 0, ext_length = 0;
    return d.header(n) && d.list_prefix(n) && d.object_entries() && d.record_pools() && d.pilot_entries() &&
           d.player_slots() && d.mission() &&
           d.class_counts("the image ends inside the class counts",
                          [&](uint8_t c, int32_t v) { return sink.class_count_entry(c, v); }) &&
           d.regions() && d.group_counts() && d.side_records() && d.check_word_of_body() &&
           d.extension_frame(ext_start, ext_length) && d.extension(ext_start, ext_length) && d.pass(sink.finish());
}

// The check's notes of what later records refer to.
struct staged_object {
    int32_t record;
    uint8_t kind;
    uint8_t region;
};

struct stage_record {
    staged_object obj[OBJECT_CAPACITY];
    int32_t vehicle_pilot[VEHICLE_CAPACITY];
    int32_t structure_base[STRUCTURE_CAPACITY];
    uint8_t pilot_kind[PILOT_CAPACITY];
    int32_t slot_pilot[PLAYER_SLOTS];
};
stage_record stage;

// Bounds every value of an image; writes nothing outside `stage`.
struct image_check {
    image_counts counts{};
    uint32_t region_total = 0;
    pilot scratch{};

    image_check()
    {
        for (int32_t& sp : stage.slot_pilot)
            sp = -1;
    }
    const char* header_block(const image_header&) { return nullptr; }
    const char* list_prefix(const int32_t* list, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            if (list[i] < 0 || list[i] >= OBJECT_CAPACITY)
                return "an object list entry is out of range";
        bool seen[OBJECT_CAPACITY] = {};
        for (int i = 0; i < OBJECT_CAPACITY; ++i) {
            if (seen[list[i]])
                return "the object list is not a permutation";
            seen[list[i]] = true;
        }
        return nullptr;
    }
    const char* object_entry(uint32_t i, const game_object& t)
    {
        // An object that an event of the image's frame took out of the game (a player's leave
        // takes its vehicle) stays listed until the frame's first tick removes it, on the donor
        // and so on the joiner: its entry is bounded as any other.
        if (t.class_code == 0)
            return "an object entry has no class";
        if (!index_or_none(t.target, OBJECT_CAPACITY) || !index_or_none(t.parent, OBJECT_CAPACITY))
            return "an object's target or parent is out of range";
        if (t.group >= GROUP_CAPACITY)
            return "an object's group is out of range";
        const bool veh = t.kind & OK_VEHICLE_RECORD, str = t.kind & OK_STRUCTURE, proj = t.kind & OK_PROJECTILE;
        if (int(veh) + int(str) + int(proj) > 1)
            return "an object has more than one record kind";
        // A cargo pod (102) keeps the record of the vehicle it came from.
        if (veh && ((t.class_code > 50 && t.class_code != 102) || t.subtype >= CLASS_ROWS))
            return "a vehicle object has a class code or row out of range";
        if (str && (t.class_code < 51 || t.class_code > 100))
            return "a structure object has a class code out of range";
        if (proj && (t.class_code <= 150 || t.subtype >= WEAPON_ROWS))
            return "a projectile has a class code or weapon row out of range";
        if (!proj && t.class_code == 204 && t.subtype >= DEBRIS_ROWS)
            return "an effect has a debris row out of range";
        stage.obj[i] = {t.record, t.kind, t.region};
        return nullptr;
    }
    const char* vehicle_entry(uint32_t k, const vehicle_state& v)
    {
        if (v.object < 0 || v.object >= OBJECT_CAPACITY || !index_or_none(v.dock_candidate, OBJECT_CAPACITY) ||
            !index_or_none(v.dock_target, OBJECT_CAPACITY) || !index_or_none(v.carried_object, OBJECT_CAPACITY))
            return "a vehicle's object index is out of range";
        for (const weapon_slot& s : v.slots)
            if (s.row >= WEAPON_ROWS)
                return "a vehicle's weapon row is out of range";
        stage.vehicle_pilot[k] = v.pilot;
        return nullptr;
    }
    const char* structure_entry(uint32_t k, const structure_record& s)
    {
        if (!index_or_none(s.object, OBJECT_CAPACITY))
            return "a structure's object index is out of range";
        stage.structure_base[k] = s.base;
        return nullptr;
    }
    const char* base_entry(uint32_t, const base_record& b)
    {
        if (!index_or_none(b.object, OBJECT_CAPACITY) || !index_or_none(b.occupant, OBJECT_CAPACITY))
            return "a base's object index is out of range";
        for (int i = 0; i < 12; ++i)
            if (b.item_kinds[i] >= WEAPON_ROWS || b.produced_kinds[i] >= WEAPON_ROWS)
                return "a base's weapon row is out of range";
        return nullptr;
    }
    pilot& pilot_target(uint32_t)
    {
        scratch = pilot{};
        return scratch;
    }
    const char* pilot_entry(uint32_t, const pilot& pl)
    {
        return index_or_none(pl.object, OBJECT_CAPACITY) ? nullptr : "a pilot's object index is out of range";
    }
    const char* pools(const image_counts& c)
    {
        counts = c;
        return nullptr;
    }
    const char* player_slot_entry(int32_t s, const image_slot& slot)
    {
        if (slot.pilot < 0 || slot.pilot >= int32_t(counts.pilots))
            return "a player slot's pilot is out of range";
        if (slot.colour < 0 || slot.colour >= 16 || slot.ship < 0 || slot.ship > 50)
            return "a player slot's colour or ship type is out of range";
        stage.slot_pilot[s] = slot.pilot;
        return nullptr;
    }
    const char* mission_block(const image_mission&) { return nullptr; }
    const char* class_count_entry(uint8_t, int32_t) { return nullptr; }
    const char* region_boxes_block(uint32_t n, const region_box*)
    {
        region_total = n;
        return nullptr;
    }
    const char* region_count_entry(uint32_t, uint8_t, int32_t) { return nullptr; }
    const char* group_counts_block(uint32_t, const int32_t*) { return nullptr; }
    const char* side_records(const side_record*) { return nullptr; }
    const char* hit_effect_entry(uint32_t, const timed_hit_effect& hit)
    {
        return index_or_none(hit.target, OBJECT_CAPACITY) ? nullptr : "a hit effect's target is out of range";
    }
    const char* sonar_mark_entry(uint32_t, const sonar_mark&) { return nullptr; }
    const char* pilot_record_entry(uint32_t k, const pilot& pl)
    {
        if (!index_or_none(pl.object, OBJECT_CAPACITY))
            return "a pilot's object index is out of range";
        stage.pilot_kind[k] = pl.controller_kind;
        return nullptr;
    }
    const char* extension_block(const image_extension&) { return nullptr; }
    // Cross checks that need every count.
    const char* finish()
    {
        for (uint32_t i = 0; i < counts.objects; ++i) {
            const staged_object& s = stage.obj[i];
            if ((s.kind & OK_VEHICLE_RECORD) && (s.record < 0 || s.record >= int32_t(counts.vehicles)))
                return "a vehicle object's record is out of range";
            if ((s.kind & OK_STRUCTURE) && (s.record < 0 || s.record >= int32_t(counts.structures)))
                return "a structure object's record is out of range";
            if (s.region != 255 && s.region >= region_total)
                return "an object's region is out of range";
        }
        for (uint32_t k = 0; k < counts.vehicles; ++k)
            if (!index_or_none(stage.vehicle_pilot[k], int32_t(counts.pilots)))
                return "a vehicle's pilot is out of range";
        for (uint32_t k = 0; k < counts.structures; ++k)
            if (!index_or_none(stage.structure_base[k], int32_t(counts.bases)))
                return "a structure's base is out of range";
        // A player slot is steered by a player pilot (or a manned gun): any other kind there would
        // stop the controllers' pass.
        for (int32_t sp : stage.slot_pilot)
            if (sp >= 0 && stage.pilot_kind[sp] != 0 && stage.pilot_kind[sp] != 4)
                return "a player slot's pilot is not a player";
        return nullptr;
    }
};

// Fills the world from an image the check accepted.
struct image_apply {
    const char* header_block(const image_header& h)
    {
        current_level = h.level;
        sim_tick = int32_t(h.tick);
        rand_seed = h.seed, rand_seed2 = h.seed2;
        pause_flag = h.pause;
        serial_counter = h.serial;
        time_limit_ticks = h.limit;
        kill_limit = h.kills;
        team_play = h.team != 0;
        game_over = h.over;
        world_mission = h.world_mission;
        current_mission = h.campaign_mission;
        snapshot_outside.campaign_time = h.campaign_time;
        snapshot_outside.campaign_score = h.campaign_score;
        tech_level[0] = h.tech_pro, tech_level[1] = h.tech_eco;
        last_spawn_point = h.last_spawn;
        return nullptr;
    }
    const char* list_prefix(const int32_t* list, uint32_t)
    {
        std::memcpy(::object_list, list, sizeof(int32_t) * OBJECT_CAPACITY);
        return nullptr;
    }
    const char* object_entry(uint32_t i, const game_object& t)
    {
        game_object& o = objects[::object_list[i]];
        o = t;
        o.list_slot = int32_t(i);
        return nullptr;
    }
    const char* vehicle_entry(uint32_t k, const vehicle_state& v)
    {
        vehicles[k] = v;
        return nullptr;
    }
    const char* structure_entry(uint32_t k, const structure_record& s)
    {
        structures[k] = s;
        return nullptr;
    }
    const char* base_entry(uint32_t k, const base_record& b)
    {
        bases[k] = b;
        return nullptr;
    }
    pilot& pilot_target(uint32_t k) { return pilots[k]; }
    const char* pilot_entry(uint32_t, const pilot&) { return nullptr; }
    const char* pools(const image_counts& c)
    {
        object_count = int32_t(c.objects);
        vehicle_count = int32_t(c.vehicles);
        structure_count = int32_t(c.structures);
        base_count = int32_t(c.bases);
        pilot_count = int32_t(c.pilots);
        return nullptr;
    }
    const char* player_slot_entry(int32_t s, const image_slot& slot)
    {
        player_slot_pilot[s] = slot.pilot;
        player_ship_type[s] = slot.ship;
        player_color[s] = slot.colour;
        std::memcpy(player_name[s], slot.name, 16);
        player_score[s] = slot.score;
        player_kills[s] = slot.kills;
        player_join_tick[s] = slot.join;
        return nullptr;
    }
    const char* mission_block(const image_mission& m)
    {
        mission_seconds = m.seconds;
        mission_tick_countdown = m.countdown;
        std::memcpy(mission_state, m.words, sizeof m.words);
        mission_markers[0].x = m.ax, mission_markers[0].z = m.az;
        mission_end_request = m.end_request;
        std::memset(class_live_count, 0, sizeof class_live_count);
        return nullptr;
    }
    const char* class_count_entry(uint8_t c, int32_t v)
    {
        class_live_count[c] = v;
        return nullptr;
    }
    const char* region_boxes_block(uint32_t n, const region_box* boxes)
    {
        region_count = int32_t(n);
        std::memcpy(region_boxes, boxes, sizeof(region_box) * n);
        std::memset(region_class_count, 0, sizeof region_class_count);
        return nullptr;
    }
    const char* region_count_entry(uint32_t k, uint8_t c, int32_t v)
    {
        ::region_class_count[k][c] = v;
        return nullptr;
    }
    const char* group_counts_block(uint32_t n, const int32_t* counts)
    {
        group_count = int32_t(n);
        std::memcpy(group_live_count, counts, sizeof(int32_t) * n);
        return nullptr;
    }
    const char* side_records(const side_record* sd)
    {
        std::memcpy(::sides, sd, sizeof(side_record) * 2);
        return nullptr;
    }
    const char* hit_effect_entry(uint32_t k, const timed_hit_effect& hit)
    {
        hit_effects[k] = hit;
        return nullptr;
    }
    const char* sonar_mark_entry(uint32_t k, const sonar_mark& mark)
    {
        sonar_marks[k] = mark;
        return nullptr;
    }
    const char* pilot_record_entry(uint32_t, const pilot&) { return nullptr; }
    const char* extension_block(const image_extension& x)
    {
        water_current = {x.wx, x.wy, x.wz};
        std::memcpy(mission_state + 16, x.upper, sizeof x.upper);
        mission_markers[1].x = x.bx, mission_markers[1].z = x.bz;
        mission_markers[0].marker_inside_flag = x.inside_a;
        mission_markers[1].marker_inside_flag = x.inside_b;
        mission_countdown = x.mission_count_down;
        std::memcpy(group_live_count, x.groups, sizeof x.groups);
        hit_effect_count = int32_t(x.effects);
        sonar_mark_count = int32_t(x.marks);
        std::memcpy(commander_orders, x.orders, sizeof x.orders);
        if (deathmatch())
            std::memcpy(::sides, x.sides, sizeof x.sides);
        std::memcpy(mission_event_log, x.log, sizeof(mission_event_record) * x.logged);
        mission_event_count = int32_t(x.logged);
        return nullptr;
    }
    const char* finish() { return nullptr; }
};

// Clears what the image fills (the particles stay: the world start made them).
void pools_clear_for_restore()
{
    pools_clear_records();
    hit_effect_count = 0;
    sonar_mark_count = 0;
}

// The class words are constants of a class (not imaged): vehicles take their class's row (their
// type, not a deathmatch colour code), projectiles their weapon row's glow.
void class_words_rebuild()
{
    for (int k = 0; k < object_count; ++k) {
        game_object& o = objects[object_list[k]];
        if (o.kind & OK_VEHICLE_RECORD) {
            const uint8_t code = o.subtype == 25 ? o.class_code : o.subtype;
            std::memcpy(o.class_words, class_constants[code < 50 ? code : 0], sizeof o.class_words);
        } else if (o.kind & OK_PROJECTILE) {
            const weapon_class& w = weapon_class_table[o.subtype < WEAPON_ROWS ? o.subtype : 0];
            o.class_words[0] = uint16_t(w.glow_colour | w.glow_size << 8);
        }
    }
}

} // namespace

int32_t world_snapshot_build()
{
    // The event log is left as it is (the image carries it): the next tick's controllers read it
    // on this machine as on every machine that built nothing.
    if (!snapshot_buffer)
        snapshot_buffer = static_cast<uint8_t*>(mem_alloc(SNAPSHOT_BUFFER_BYTES));
    snapshot_packed_size = 0;
    if (!snapshot_buffer)
        return 0;
    // Bounded: a world whose image (or packed image) does not fit the buffer is refused rather
    // than written past its end.
    writer w{snapshot_buffer, SNAPSHOT_BUFFER_BYTES};
    if (!write_image(w))
        return 0;
    const int64_t packed = zero_pack(snapshot_buffer, w.pos, SNAPSHOT_BUFFER_BYTES);
    if (packed <= 0)
        return 0;
    snapshot_packed_size = int32_t(packed);
    return snapshot_packed_size;
}

void world_snapshot_free()
{
    mem_free(&snapshot_buffer);
    snapshot_packed_size = 0;
}

void world_snapshot_request()
{
    if (world_snapshot_build() > 0 && sim_out_hooks.snapshot_send)
        sim_out_hooks.snapshot_send(snapshot_buffer, uint32_t(snapshot_packed_size));
}

int world_snapshot_check(const uint8_t* image, uint32_t length, const char** why)
{
    parse_result res;
    image_check check;
    decode_image(image, length, check, res);
    if (why)
        *why = res.ok ? "" : res.why;
    return res.ok ? 1 : 0;
}

int world_snapshot_restore(const uint8_t* image, uint32_t length, const char** why)
{
    if (!world_snapshot_check(image, length, why))
        return 0;
    pools_clear_for_restore();
    parse_result res;
    image_apply apply;
    decode_image(image, length, apply, res);
    snapshot_extension_spawn_points = res.spawn_points;
    // Under deathmatch rules the stored class codes already are the slots' colour codes (a
    // respawn sets them, with the counts): setting them again from the ship type and the slot
    // would also recode a player's escape capsule and leave the class and region counts wrong.
    // Only the slots' textures are loaded again.
    if (deathmatch())
        for (int s = 0; s < PLAYER_SLOTS; ++s) {
            const int32_t p = player_slot_pilot[s];
            if (p < 0 || p >= pilot_count)
                continue;
            const int32_t o = pilots[p].object;
            if (o < 0 || o >= OBJECT_CAPACITY || !(objects[o].flags & OF_LIVE) || objects[o].class_code != s + 1)
                continue;
            model_texture_variant_load(s + 1, player_color[s], player_ship_type[s]);
        }
    class_words_rebuild();
    object_models_rebuild();
    // A deathmatch player's vehicle carries its slot's code (s + 1), but its meshes are those of
    // its ship type, as when it was spawned: the rebuild above took the code's, which is another
    // vehicle's model (a different collision mesh, so a different motion on the ground).
    if (deathmatch())
        for (int s = 0; s < PLAYER_SLOTS; ++s) {
            const int32_t p = player_slot_pilot[s];
            const int32_t ship = player_ship_type[s];
            if (p < 0 || p >= pilot_count || ship < 1 || ship > 50)
                continue;
            const int32_t o = pilots[p].object;
            if (o < 0 || o >= OBJECT_CAPACITY || !(objects[o].flags & OF_LIVE) ||
                !(objects[o].kind & OK_VEHICLE_RECORD) || objects[o].class_code != s + 1)
                continue;
            objects[o].render_mesh = model_render_mesh(class_model_index[ship]);
            objects[o].collision_mesh = model_collision_mesh(class_model_index[ship], nullptr);
        }
    // A cargo pod (102) carries a vehicle record, so the rebuild gave it a vehicle row's radius (row
    // 0); it keeps the meshes and radius of its own model, as when it was made.
    for (int k = 0; k < object_count; ++k) {
        game_object& o = objects[object_list[k]];
        if (o.class_code != 102 || !(o.kind & OK_VEHICLE_RECORD))
            continue;
        const int model = class_model_index[102];
        uint32_t bytes = 0;
        o.render_mesh = model_render_mesh(model);
        o.collision_mesh = model_collision_mesh(model, &bytes);
        o.radius = o.collision_mesh ? model_radius(o.collision_mesh, bytes) : 0.0f;
    }
    return 1;
}
