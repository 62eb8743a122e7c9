// Collisions between objects: the pair search, the three contact lists, the per-pass hull cache,
// vertex-in-mesh and sphere-in-mesh tests, the point pairs, and the responses to a penetration
// (container pickup, separation, impulse and spin, spark, sound, sonar mark and event; the
// hull-point throw-back and projectile hits). Also the emitter segments of an object in world axes.
#include "sim/combat.h"

#include "detmath/convert.h"
#include "sim/contact.h"
#include "sim/frm.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

contact_lists_record contact_lists;
contact_record current_contact;
uint32_t contact_search_fallbacks;
uint32_t hull_cache_refused;
uint32_t hull_cache_rebuilds;

namespace {

// Serials of the objects of each filed pair: a pair whose object slot was taken by a new object
// during the pass (a destruction can spawn) is not answered.
int32_t hull_serial[CONTACT_LIST_MAX][2];
int32_t hull_point_serial[CONTACT_LIST_MAX][2];
int32_t point_serial[CONTACT_LIST_MAX][2];

inline pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

inline int32_t clamp_i32(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v); }

// A subtype beyond the class table reads row 0, as elsewhere in the simulation.
inline const object_class& class_row(const game_object& o)
{
    return object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
}

// The object's vehicle record when it owns a live one (checked both ways), else -1.
int32_t vehicle_record(int32_t object)
{
    if (object < 0 || object >= OBJECT_CAPACITY)
        return -1;
    const game_object& o = objects[object];
    if (!(o.kind & OK_VEHICLE_RECORD) || o.record < 0 || o.record >= vehicle_count ||
        vehicles[o.record].object != object)
        return -1;
    return o.record;
}

// A projectile whose life has come down to its row's arming time. A weapon row outside the table
// is never armed.
bool armed(const game_object& o)
{
    if (!(o.kind & OK_PROJECTILE) || o.subtype >= WEAPON_ROWS)
        return false;
    return o.life <= weapon_class_table[o.subtype].arm_after;
}

// Pair still answerable: an object slot reused by a new object since the pair was filed is not.
// An object removed earlier in the pass (slot free) is still answered with its last state.
inline bool same_object(int32_t object, int32_t serial)
{
    const game_object& o = objects[object];
    return !(o.flags & OF_LIVE) || o.serial == serial;
}

// ---------------------------------------------------------------------------------------------
// Pair search.

// Rule 4: x is a vehicle attached to a parent, and y is that parent, or the parent is a vehicle,
// or y is a structure. A parent index outside the pool is not a vehicle.
inline bool attached_apart(const game_object& x, int32_t y_index, const game_object& y)
{
    if (!(x.kind & OK_VEHICLE_UPDATE) || x.parent == -1)
        return false;
    if (x.parent == y_index || (y.kind & OK_STRUCTURE))
        return true;
    return x.parent >= 0 && x.parent < OBJECT_CAPACITY && (objects[x.parent].kind & OK_VEHICLE_UPDATE);
}

// The pair filters and the strict overlap test for objects ia (earlier in the list) and ib.
inline bool pair_overlaps(int32_t ia, int32_t ib)
{
    const game_object& a = objects[ia];
    const game_object& b = objects[ib];
    if (a.kind & b.kind & OK_STRUCTURE)
        return false;
    if (a.flags & b.flags & OF_DESTROY_AT_ZERO)
        return false;
    if ((a.kind & b.kind & OK_PROJECTILE) && a.subtype <= 8 && b.subtype <= 8)
        return false;
    if (attached_apart(a, ib, b) || attached_apart(b, ia, a))
        return false;
    const float r = a.radius + b.radius;
    return std::fabs(b.z - a.z) < r && std::fabs(b.y - a.y) < r && std::fabs(b.x - a.x) < r;
}

// Sweep and prune on x as a candidate filter in front of the exact tests, with the same
// intervals on y and z to drop candidates apart there before the objects are read. Intervals are
// widened (by |coordinate| + |radius| times 2^-16, plus a small constant) so float rounding cannot
// lose a pair the exact test finds; the radius is taken as |radius|, which covers any radius sum.
// An object with a non-finite x or a NaN radius never passes the exact test and is left out; a
// non-finite y or z gives NaN bounds, which never count as apart (the exact test decides).
struct sweep_item {
    float lo, hi;
    int32_t pos;
};
sweep_item sweep[OBJECT_CAPACITY];
struct sweep_bounds {
    float y_lo, y_hi, z_lo, z_hi;
};
sweep_bounds sweep_yz[OBJECT_CAPACITY]; // by list position

inline float sweep_margin(float c, float r) { return (std::fabs(c) + r) * (1.0f / 65536.0f) + 0.001f; }

inline bool apart_in_yz(const sweep_bounds& p, const sweep_bounds& q)
{
    return p.y_lo > q.y_hi || q.y_lo > p.y_hi || p.z_lo > q.z_hi || q.z_lo > p.z_hi;
}
constexpr int CANDIDATE_MAX = 65536;
uint32_t found_pairs[CANDIDATE_MAX]; // list position i * 1024 + j, i < j

void search_plain()
{
    for (int32_t i = 0; i < object_count - 1; ++i) {
        const int32_t a = object_list[i];
        if (objects[a].flags & OF_PASS)
            continue;
        for (int32_t j = i + 1; j < object_count; ++j) {
            const int32_t b = object_list[j];
            if (objects[b].flags & OF_PASS)
                continue;
            if (pair_overlaps(a, b))
                contact_pair_add(a, b);
        }
    }
}

// Finds the overlapping pairs through the sweep and files them in the order of the plain double
// loop (ascending i, then j), so the lists and their caps come out the same. Falls back to the
// plain loop when more pairs overlap than the buffer holds.
void search_sweep()
{
    int32_t n = 0;
    for (int32_t i = 0; i < object_count; ++i) {
        const game_object& o = objects[object_list[i]];
        if ((o.flags & OF_PASS) || !std::isfinite(o.x) || std::isnan(o.radius))
            continue;
        const float r = std::fabs(o.radius);
        const float margin = sweep_margin(o.x, r), my = sweep_margin(o.y, r), mz = sweep_margin(o.z, r);
        sweep[n++] = {(o.x - r) - margin, (o.x + r) + margin, i};
        sweep_yz[i] = {(o.y - r) - my, (o.y + r) + my, (o.z - r) - mz, (o.z + r) + mz};
    }
    std::sort(sweep, sweep + n, [](const sweep_item& p, const sweep_item& q) {
        return p.lo < q.lo || (p.lo == q.lo && p.pos < q.pos);
    });
    int32_t found = 0;
    for (int32_t k = 0; k < n; ++k) {
        const sweep_item& s = sweep[k];
        const sweep_bounds& sb = sweep_yz[s.pos];
        for (int32_t m = k + 1; m < n && sweep[m].lo <= s.hi; ++m) {
            if (apart_in_yz(sb, sweep_yz[sweep[m].pos]))
                continue;
            const int32_t i = std::min(s.pos, sweep[m].pos), j = std::max(s.pos, sweep[m].pos);
            if (!pair_overlaps(object_list[i], object_list[j]))
                continue;
            if (found == CANDIDATE_MAX) {
                ++contact_search_fallbacks;
                search_plain();
                return;
            }
            found_pairs[found++] = uint32_t(i) * 1024u + uint32_t(j);
        }
    }
    std::sort(found_pairs, found_pairs + found);
    for (int32_t k = 0; k < found; ++k)
        contact_pair_add(object_list[found_pairs[k] / 1024u], object_list[found_pairs[k] % 1024u]);
}

// ---------------------------------------------------------------------------------------------
// Hull cache: per entry the rotated hull vertices (offsets from the object's position), the face
// counts of its hull meshes and per face the first corner and the rotated normal. One pass names at
// most 300 objects (two per hull pair, one per hull-point pair), each with an entry. The entries'
// data lives in an arena that holds ordinary worlds whole; when a new entry does not fit, the
// arena is emptied and the entries in use are built again from the pose and mesh each recorded at
// its first request (the same rotation of the same numbers: the same data), so no entry is ever
// refused. The arena holds two entries of the largest usable mesh.
constexpr int CACHE_ENTRIES = 3 * CONTACT_LIST_MAX;
constexpr int CACHE_VERTICES = CACHE_ENTRIES * 256;
constexpr int CACHE_FACES = CACHE_ENTRIES * 512;
static_assert(uint32_t(CACHE_VERTICES) >= 2 * FRM_HULL_VERTEX_MAX && uint32_t(CACHE_FACES) >= 2 * FRM_HULL_FACE_MAX,
              "the hull arena holds the two entries of a pair");

struct hull_entry {
    int32_t object;
    pose at;       // the object's pose at the entry's first request
    frm_view view; // its mesh then
    bool resident; // its data is in the arena
    uint32_t vertex_count, vertex_first;
    uint32_t mesh_count, mesh_first;
    uint32_t face_first;
};
hull_entry cache_entries[CACHE_ENTRIES];
int32_t cache_entry_count;
float cache_vertices[CACHE_VERTICES * 3];
uint32_t cache_vertex_used;
uint32_t cache_mesh_faces[CACHE_FACES]; // a mesh has at least one face
uint32_t cache_mesh_used;
uint32_t cache_corners[CACHE_FACES];
float cache_normals[CACHE_FACES * 3];
uint32_t cache_face_used;

void hull_cache_clear()
{
    cache_entry_count = 0;
    cache_vertex_used = cache_mesh_used = cache_face_used = 0;
}

bool arena_fits(const hull_entry& e)
{
    return e.vertex_count <= uint32_t(CACHE_VERTICES) - cache_vertex_used &&
           e.mesh_count <= uint32_t(CACHE_FACES) - cache_mesh_used &&
           e.view.face_count <= uint32_t(CACHE_FACES) - cache_face_used;
}

// Writes the entry's data at the arena's end (the caller made room).
void arena_place(hull_entry& e)
{
    const frm_view& view = e.view;
    e.vertex_first = cache_vertex_used;
    e.mesh_first = cache_mesh_used;
    e.face_first = cache_face_used;
    float* v = cache_vertices + 3 * size_t(e.vertex_first);
    for (uint32_t k = 0; k < e.vertex_count; ++k)
        frm_vec3(view.hull + 12 * size_t(k), v + 3 * size_t(k));
    points_rotate_by_pose(v, e.at, int32_t(e.vertex_count));
    cache_vertex_used += e.vertex_count;
    const uint8_t* q = view.planes;
    for (uint32_t m = 0; m < e.mesh_count; ++m) {
        const uint32_t f = frm_u32(q);
        q += 4;
        cache_mesh_faces[cache_mesh_used++] = f;
        for (uint32_t k = 0; k < f; ++k, q += 16) {
            cache_corners[cache_face_used] = frm_u32(q);
            frm_vec3(q + 4, cache_normals + 3 * size_t(cache_face_used));
            ++cache_face_used;
        }
    }
    points_rotate_by_pose(cache_normals + 3 * size_t(e.face_first), e.at, int32_t(cache_face_used - e.face_first));
    e.resident = true;
}

// The object's entry, built on first request in the pass, with its data in the arena. `keep` (an
// entry the caller still uses, or nullptr) stays in the arena too. An object whose mesh has no
// usable view gets an entry without vertices and meshes (it meets nothing).
hull_entry* hull_cache_get(int32_t object, hull_entry* keep = nullptr)
{
    hull_entry* e = nullptr;
    for (int32_t k = cache_entry_count - 1; k >= 0 && !e; --k)
        if (cache_entries[k].object == object)
            e = &cache_entries[k];
    if (!e) {
        // Room for every object of the pass (see above); a full table is a broken invariant.
        if (cache_entry_count >= CACHE_ENTRIES) {
            ++hull_cache_refused;
            return nullptr;
        }
        e = &cache_entries[cache_entry_count++];
        const game_object& o = objects[object];
        frm_view view;
        if (!frm_view_get(o.collision_mesh, &view) || !view.planes)
            view.planes = nullptr, view.mesh_count = view.face_count = 0;
        if (!view.hull)
            view.hull_count = 0;
        *e = {object, pose_of(o), view, false, view.hull_count, 0, view.mesh_count, 0, 0};
    }
    if (e->resident)
        return e;
    if (!arena_fits(*e)) {
        for (int32_t k = 0; k < cache_entry_count; ++k)
            cache_entries[k].resident = false;
        cache_vertex_used = cache_mesh_used = cache_face_used = 0;
        ++hull_cache_rebuilds;
        if (keep)
            arena_place(*keep);
    }
    arena_place(*e);
    return e;
}

// Every vertex of b's entry against the meshes of a's entry; each penetration goes to collide_pair
// with A = a, B = b. min and the best face are kept over the meshes of one vertex.
void vertices_in_meshes(int32_t a, const hull_entry& ea, int32_t b, const hull_entry& eb)
{
    for (uint32_t vi = 0; vi < eb.vertex_count; ++vi) {
        const float* v = cache_vertices + 3 * size_t(eb.vertex_first + vi);
        float min = 1000000.0f;
        int64_t best = -1;
        uint32_t face = ea.face_first;
        for (uint32_t m = 0; m < ea.mesh_count; ++m) {
            const uint32_t f = cache_mesh_faces[ea.mesh_first + m];
            bool inside = true;
            for (uint32_t k = 0; k < f; ++k) {
                const game_object& A = objects[a];
                const game_object& B = objects[b];
                const float* P = cache_vertices + 3 * size_t(ea.vertex_first + cache_corners[face + k]);
                const float* n = cache_normals + 3 * size_t(face + k);
                const float wx = ((v[0] + B.x) - A.x) - P[0];
                const float wy = ((v[1] + B.y) - A.y) - P[1];
                const float wz = ((v[2] + B.z) - A.z) - P[2];
                const float dist = wx * n[0] + wy * n[1] + wz * n[2];
                if (dist < 0.0f) {
                    inside = false;
                    break;
                }
                if (dist < min) {
                    min = dist;
                    best = face + k;
                }
            }
            face += f;
            if (!inside)
                continue;
            min = min + 1.0f;
            // A vertex that never set a best face (every distance NaN or beyond the start value)
            // has no face to answer with and is not answered.
            if (best < 0)
                continue;
            current_contact.a = a;
            current_contact.b = b;
            std::memcpy(current_contact.v, v, 12);
            std::memcpy(current_contact.p, cache_vertices + 3 * size_t(ea.vertex_first + cache_corners[best]), 12);
            std::memcpy(current_contact.n, cache_normals + 3 * size_t(best), 12);
            current_contact.depth = min;
            collide_pair();
        }
    }
}

// q's bounding sphere against the meshes of o's entry; min is kept over the whole pair.
void sphere_in_meshes(int32_t o, const hull_entry& eo, int32_t q)
{
    float min = 1000000.0f;
    int64_t best = -1;
    uint32_t face = eo.face_first;
    for (uint32_t m = 0; m < eo.mesh_count; ++m) {
        const uint32_t f = cache_mesh_faces[eo.mesh_first + m];
        bool inside = true;
        for (uint32_t k = 0; k < f; ++k) {
            const game_object& O = objects[o];
            const game_object& Q = objects[q];
            const float* P = cache_vertices + 3 * size_t(eo.vertex_first + cache_corners[face + k]);
            const float* n = cache_normals + 3 * size_t(face + k);
            const float wx = (Q.x - O.x) - P[0];
            const float wy = (Q.y - O.y) - P[1];
            const float wz = (Q.z - O.z) - P[2];
            const float dist = (wx * n[0] + wy * n[1] + wz * n[2]) + Q.radius;
            if (dist < 0.0f) {
                inside = false;
                break;
            }
            if (dist < min) {
                min = dist;
                best = face + k;
            }
        }
        face += f;
        if (!inside)
            continue;
        min = min + 1.0f;
        if (best < 0) // no face to answer with (see vertices_in_meshes)
            continue;
        current_contact.a = o;
        current_contact.b = q;
        current_contact.v[0] = current_contact.v[1] = current_contact.v[2] = 0.0f;
        std::memcpy(current_contact.p, cache_vertices + 3 * size_t(eo.vertex_first + cache_corners[best]), 12);
        std::memcpy(current_contact.n, cache_normals + 3 * size_t(best), 12);
        current_contact.depth = min;
        hull_point_response();
    }
}

void point_pair(int32_t ia, int32_t ib)
{
    game_object& a = objects[ia];
    game_object& b = objects[ib];
    const bool pa = a.kind & OK_PROJECTILE, pb = b.kind & OK_PROJECTILE;
    if (!pa && !pb) {
        const float r = a.radius + b.radius;
        float d[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Two centres at one place have no line between them: they part along x (a to -x).
        if (len > 0.0f) {
            d[0] /= len, d[1] /= len, d[2] /= len;
        } else {
            d[0] = 1.0f, d[1] = d[2] = 0.0f;
        }
        const float half = (r - len) * 0.5f;
        a.x -= d[0] * half, a.y -= d[1] * half, a.z -= d[2] * half;
        b.x += d[0] * half, b.y += d[1] * half, b.z += d[2] * half;
        return;
    }
    if (pa && pb) {
        if (armed(a)) {
            const uint8_t ca = a.class_code, cb = b.class_code;
            object_destroy(ia, cb);
            object_destroy(ib, ca);
        }
        return;
    }
    if (pb) {
        if (armed(b))
            object_destroy(ib, a.class_code);
        return;
    }
    if (armed(a))
        object_destroy(ia, b.class_code);
}

// ---------------------------------------------------------------------------------------------
// Responses.

// Mass and spin response of an object in a hull pair.
void mass_of(const game_object& o, float* m, float* spin)
{
    spin[0] = spin[1] = spin[2] = 0.0f;
    if ((o.flags & OF_DESTROY_AT_ZERO) || (o.kind & OK_STRUCTURE)) {
        *m = 0.0f;
        return;
    }
    if (!(o.kind & OK_VEHICLE_UPDATE)) {
        *m = o.radius * 0.1f;
        spin[0] = spin[1] = spin[2] = 0.0001f / o.radius;
        return;
    }
    const object_class& c = class_row(o);
    *m = o.parent == -1 ? c.mass : 0.0f;
    std::memcpy(spin, c.spin_response, 12);
}

inline void spin_add(game_object& o, const float* i, const float* r, const float* j)
{
    o.spin_pitch += i[0] * (r[2] * j[1] - r[1] * j[2]);
    o.spin_yaw += i[1] * (r[2] * j[0] - r[0] * j[2]);
    o.spin_roll += i[2] * (r[0] * j[1] - r[1] * j[0]);
}

// The x argument is negated in 64 bits and clamped (trunc_i32 gives INT32_MIN for NaN or huge).
inline void jolt(const float* j, float share)
{
    sim_out_force_feedback(1, clamp_i32(-int64_t(trunc_i32(j[0]))), trunc_i32(j[2]), trunc_i32(share * 10000.0f));
}

// The impulse of collide_pair on one object: J = n vn share (sign applied by the caller) at lever r
// (already in the object's frame).
void impulse(int32_t index, float* j, const float* r, const float* spin, float share)
{
    game_object& o = objects[index];
    o.vx += j[0], o.vy += j[1], o.vz += j[2];
    points_rotate_inverse_pose(j, pose_of(o), 1);
    if (index == view_object)
        jolt(j, share);
    j[0] *= 10.0f, j[1] *= 10.0f, j[2] *= 10.0f;
    spin_add(o, spin, r, j);
}

void metal_sound(int32_t ia, int32_t ib, const float* v)
{
    const game_object& A = objects[ia];
    const game_object& B = objects[ib];
    if (ia == view_object && camera_mode == 1) {
        float p[3] = {(B.x + v[0]) - A.x, (B.y + v[1]) - A.y, (B.z + v[2]) - A.z};
        points_rotate_inverse_pose(p, pose_of(A), 1);
        const float* e = class_row(A).eye_offset;
        sim_out_sound_play(13, uint32_t(A.serial) * 16u + 4u, 10000, p[0] - e[0], p[1] - e[1], p[2] - e[2], 0, 1.0f);
        return;
    }
    if (ib == view_object && camera_mode == 1) {
        float p[3] = {v[0], v[1], v[2]};
        points_rotate_inverse_pose(p, pose_of(B), 1);
        const float* e = class_row(B).eye_offset;
        sim_out_sound_play(13, uint32_t(B.serial) * 16u + 4u, 10000, p[0] - e[0], p[1] - e[1], p[2] - e[2], 0, 1.0f);
        return;
    }
    float p[3] = {A.x, A.y, A.z};
    // Without a current camera the offset is taken from the origin, unturned.
    if (camera_current) {
        const camera_record& c = *camera_current;
        p[0] -= c.x, p[1] -= c.y, p[2] -= c.z;
        points_rotate_inverse_pose(p, pose{c.x, c.y, c.z, c.pitch, c.yaw, c.roll}, 1);
    }
    // The sum is taken in 64 bits so that an absurd offset cannot overflow it.
    const int64_t sum = std::llabs(int64_t(trunc_i32(p[0]))) + std::llabs(int64_t(trunc_i32(p[1]))) +
                        std::llabs(int64_t(trunc_i32(p[2]))) + 1;
    sim_out_sound_play(13, uint32_t(A.serial) * 16u + 4u, uint32_t(10000 / sum), p[0], p[1], p[2], 0, 1.0f);
}

// Pickup of container c by vehicle v when c is a cargo pod holding a vehicle record and v a
// vehicle other than an escape capsule; the vehicle must hold a live record of its own too (one
// destroyed earlier in the pass has none and takes nothing).
bool pickup(int32_t c, int32_t v)
{
    const game_object& C = objects[c];
    const game_object& V = objects[v];
    if (C.class_code != 102 || vehicle_record(c) < 0 || !(V.kind & OK_VEHICLE_UPDATE) || V.subtype == 23 ||
        V.subtype == 24 || vehicle_record(v) < 0)
        return false;
    container_unload(c, v);
    object_remove(C.list_slot);
    mission_event(17, v, -1, 0);
    if (v == view_object)
        sim_out_sound_play(15, uint32_t(V.serial) * 16u + 2u, 90000, 0.0f, 0.0f, 0.0f, 0, 1.0f);
    return true;
}

// Ticks of a contact's sonar mark: 5 + 2 trunc(3 |ux|), taken in 64 bits and clamped so that a
// NaN or huge speed cannot overflow.
int32_t contact_mark_ticks(float ux) { return clamp_i32(5 + 2 * int64_t(trunc_i32(3.0f * std::fabs(ux)))); }

} // namespace

int container_target_slot(int32_t vehicle, uint8_t row)
{
    const int32_t r = vehicle_record(vehicle);
    if (r < 0)
        return -1;
    const vehicle_state& s = vehicles[r];
    for (int t = class_row(objects[vehicle]).primary_slots; t < 10; ++t)
        if (s.slots[t].row == 0 || s.slots[t].row == row)
            return t;
    return -1;
}

void container_unload(int32_t container, int32_t vehicle)
{
    const int32_t rc = vehicle_record(container), rv = vehicle_record(vehicle);
    if (rc < 0 || rv < 0)
        return;
    const game_object& C = objects[container];
    const game_object& V = objects[vehicle];
    vehicle_state& vs = vehicles[rv];
    // In 64 bits: energies read from a snapshot cannot overflow the sum.
    const int64_t room = int64_t(class_row(V).max_energy) - vs.energy;
    vs.energy = clamp_i32(vs.energy + std::min<int64_t>(vehicles[rc].energy, room));
    for (int s = class_row(C).primary_slots; s < 10; ++s) {
        const weapon_slot& w = vehicles[rc].slots[s];
        // A weapon row outside the table is left where it is.
        if (w.row == 0 || w.rounds == 0 || w.row >= WEAPON_ROWS)
            continue;
        const int t = container_target_slot(vehicle, w.row);
        if (t < 0)
            continue;
        const loadout_transfer x{w.row, uint8_t(s), uint8_t(t), container, C.serial, vehicle, V.serial,
                                 int32_t(uint16_t(w.rounds))};
        uint8_t record[27];
        cargo_transfer_encode(x, record);
        apply_cargo_transfer(record);
    }
}

void collide_pair()
{
    const int32_t ia = current_contact.a, ib = current_contact.b;
    // A contact naming objects outside the pool is not answered.
    if (ia < 0 || ia >= OBJECT_CAPACITY || ib < 0 || ib >= OBJECT_CAPACITY)
        return;
    if (pickup(ia, ib) || pickup(ib, ia))
        return;
    game_object& A = objects[ia];
    game_object& B = objects[ib];
    const float* n = current_contact.n;
    const float* v = current_contact.v;
    const float d = current_contact.depth;
    float ma, mb, spin_a[3], spin_b[3];
    mass_of(A, &ma, spin_a);
    mass_of(B, &mb, spin_b);
    float share_a = 0.0f, share_b = 0.0f;
    if (ma == 0.0f && mb == 0.0f) {
    } else if (ma == 0.0f) {
        share_b = 1.0f;
    } else if (mb == 0.0f) {
        share_a = 1.0f;
    } else {
        share_a = mb / (ma + mb);
        share_b = ma / (ma + mb);
    }
    const float sa = share_a * d, sb = share_b * d;
    A.x += sa * n[0], A.y += sa * n[1], A.z += sa * n[2];
    B.x -= sb * n[0], B.y -= sb * n[1], B.z -= sb * n[2];

    const float u[3] = {B.vx - A.vx, B.vy - A.vy, B.vz - A.vz};
    const float vn = n[0] * u[0] + n[1] * u[1] + n[2] * u[2];
    if (vn < 0.0f)
        return;
    if (share_a != 0.0f) {
        float r[3] = {(B.x + v[0]) - A.x, (B.y + v[1]) - A.y, (B.z + v[2]) - A.z};
        points_rotate_inverse_pose(r, pose_of(A), 1);
        float j[3] = {n[0] * vn * share_a, n[1] * vn * share_a, n[2] * vn * share_a};
        impulse(ia, j, r, spin_a, share_a);
    }
    if (share_b != 0.0f) {
        float r[3] = {v[0], v[1], v[2]};
        points_rotate_inverse_pose(r, pose_of(B), 1);
        float j[3] = {-(n[0] * vn * share_b), -(n[1] * vn * share_b), -(n[2] * vn * share_b)};
        impulse(ib, j, r, spin_b, share_b);
    }
    const float ra = rand_float2(4.0f);
    const float rb = rand_float2(4.0f);
    const float rc = rand_float2(4.0f);
    particle_spawn_drift(B.x + v[0], B.y + v[1], B.z + v[2], rc - 2.0f, rb - 2.0f, ra - 2.0f, 0.0f);
    metal_sound(ia, ib, v);
    sonar_mark_add(A.x, A.y, A.z, contact_mark_ticks(u[0]));
    mission_event(4, ia, ib, 0);
}

void hull_point_response()
{
    const int32_t ia = current_contact.a, ib = current_contact.b;
    // A contact naming objects outside the pool is not answered.
    if (ia < 0 || ia >= OBJECT_CAPACITY || ib < 0 || ib >= OBJECT_CAPACITY)
        return;
    game_object& A = objects[ia];
    game_object& B = objects[ib];
    const float* n = current_contact.n;
    const float s12 = 1.2f * current_contact.depth;
    B.x -= s12 * n[0], B.y -= s12 * n[1], B.z -= s12 * n[2];
    B.vx -= n[0], B.vy -= n[1], B.vz -= n[2];

    if (A.kind & OK_VEHICLE_UPDATE) {
        float s, j[3] = {B.vx - A.vx, B.vy - A.vy, B.vz - A.vz};
        if (A.parent == -1) {
            const float m = class_row(A).mass;
            const float k = m / (m + 0.2f);
            s = 1.0f - k;
            j[0] *= s, j[1] *= s, j[2] *= s;
            A.vx += 0.05f * j[0], A.vy += 0.05f * j[1], A.vz += 0.05f * j[2];
        } else {
            s = 0.2f;
            j[0] *= 0.2f, j[1] *= 0.2f, j[2] *= 0.2f;
        }
        j[0] *= 2.0f, j[1] *= 2.0f, j[2] *= 2.0f;
        float r[3] = {B.x - A.x, B.y - A.y, B.z - A.z};
        const pose p = pose_of(A);
        points_rotate_inverse_pose(j, p, 1);
        points_rotate_inverse_pose(r, p, 1);
        if (ia == view_object)
            jolt(j, s);
        spin_add(A, class_row(A).spin_response, r, j);
        if (armed(B))
            hit_damage(ia, ib);
        return;
    }
    if (A.kind & OK_STRUCTURE) {
        if (armed(B))
            structure_hit_damage(ia, ib);
        return;
    }
    if (!armed(B))
        return;
    const weapon_class& w = weapon_class_table[B.subtype];
    // The difference is taken in 64 bits (a restored life cannot overflow it).
    A.life = int32_t(std::max<int64_t>(0, int64_t(A.life) - w.damage));
    if (w.damage_kind <= 2)
        object_destroy(ib, A.class_code);
    else if (w.damage_kind == 3)
        B.flags |= OF_PASS;
}

void contact_pair_add(int32_t a, int32_t b)
{
    // Object indices outside the pool are dropped quietly.
    if (a < 0 || a >= OBJECT_CAPACITY || b < 0 || b >= OBJECT_CAPACITY)
        return;
    const game_object& A = objects[a];
    const game_object& B = objects[b];
    contact_lists_record& L = contact_lists;
    auto file = [&L](contact_pair* list, int32_t* count, int32_t (*serials)[2], int32_t x, int32_t y) {
        if (*count >= CONTACT_LIST_MAX) {
            ++L.dropped;
            return;
        }
        list[*count] = {x, y};
        serials[*count][0] = objects[x].serial;
        serials[*count][1] = objects[y].serial;
        ++*count;
    };
    if (!A.collision_mesh && !B.collision_mesh) {
        file(L.point, &L.point_count, point_serial, a, b);
        return;
    }
    if (!A.collision_mesh || !B.collision_mesh) {
        if (A.collision_mesh)
            file(L.hull_point, &L.hull_point_count, hull_point_serial, a, b);
        else
            file(L.hull_point, &L.hull_point_count, hull_point_serial, b, a);
        return;
    }
    // The docked bit and dock target are read only from a vehicle record that checks out both ways.
    auto docked_in = [](int32_t x, int32_t y) {
        const int32_t r = vehicle_record(x);
        return r >= 0 && (objects[x].kind & OK_VEHICLE_UPDATE) && (vehicles[r].state & VS_DOCKED) &&
               vehicles[r].dock_target == y;
    };
    if (docked_in(a, b) || docked_in(b, a))
        return;
    file(L.hull, &L.hull_count, hull_serial, a, b);
}

void contact_pairs_find()
{
    hull_cache_clear();
    contact_lists.hull_count = contact_lists.hull_point_count = contact_lists.point_count = 0;
    search_sweep();
}

void collide_all()
{
    contact_pairs_find();
    const contact_lists_record& L = contact_lists;
    for (int32_t k = 0; k < L.hull_count; ++k) {
        const int32_t a = L.hull[k].a, b = L.hull[k].b;
        if (!same_object(a, hull_serial[k][0]) || !same_object(b, hull_serial[k][1]))
            continue;
        hull_entry* ea = hull_cache_get(a);
        const hull_entry* eb = ea ? hull_cache_get(b, ea) : nullptr;
        if (!ea || !eb)
            continue;
        vertices_in_meshes(a, *ea, b, *eb);
        vertices_in_meshes(b, *eb, a, *ea);
    }
    for (int32_t k = 0; k < L.hull_point_count; ++k) {
        const int32_t o = L.hull_point[k].a, q = L.hull_point[k].b;
        if (!same_object(o, hull_point_serial[k][0]) || !same_object(q, hull_point_serial[k][1]))
            continue;
        if (const hull_entry* e = hull_cache_get(o))
            sphere_in_meshes(o, *e, q);
    }
    for (int32_t k = 0; k < L.point_count; ++k) {
        const int32_t a = L.point[k].a, b = L.point[k].b;
        if (!same_object(a, point_serial[k][0]) || !same_object(b, point_serial[k][1]))
            continue;
        point_pair(a, b);
    }
}

void object_segments_world(int32_t object, int32_t* count, float* points)
{
    *count = 0;
    if (object < 0 || object >= OBJECT_CAPACITY)
        return;
    const game_object& o = objects[object];
    frm_view view;
    if (!o.collision_mesh || !frm_view_get(o.collision_mesh, &view) || !view.segments)
        return;
    // The caller's room holds SEGMENT_MAX segments: a model with more yields its first SEGMENT_MAX.
    const uint32_t nf = std::min<uint32_t>(view.segment_count, SEGMENT_MAX);
    for (uint32_t k = 0; k < 2 * nf; ++k)
        frm_vec3(view.segments + 12 * size_t(k), points + 3 * size_t(k));
    points_rotate_by_pose(points, pose_of(o), int32_t(2 * nf));
    *count = int32_t(nf);
}
