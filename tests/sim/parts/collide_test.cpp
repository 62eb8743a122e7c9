// Collisions between objects: pair filters and the sweep against a plain double loop, the contact
// lists and their caps, point pairs, vertex-in-mesh tests over several meshes, the responses of
// hull pairs (masses, impulses, spark, sound, sonar mark, event) and of hull-point pairs, container
// pickup, and the emitter segments in world axes.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/frm.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

struct face {
    uint32_t corner;
    float n[3];
};

// A ".frm" image from hull vertices and hull meshes (no meshes: no plane block).
std::vector<uint8_t> frm_image(const std::vector<std::array<float, 3>>& verts, const std::vector<std::vector<face>>& meshes)
{
    std::vector<uint8_t> v(16, 0);
    auto u32 = [&v](uint32_t x) {
        uint8_t b[4];
        std::memcpy(b, &x, 4);
        v.insert(v.end(), b, b + 4);
    };
    auto f32 = [&u32](float x) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        u32(u);
    };
    auto patch = [&v](int word) {
        const uint32_t o = uint32_t(v.size());
        std::memcpy(&v[4 * size_t(word)], &o, 4);
    };
    patch(3);
    u32(uint32_t(verts.size()));
    for (const auto& p : verts)
        f32(p[0]), f32(p[1]), f32(p[2]);
    if (!meshes.empty()) {
        patch(2);
        for (const auto& m : meshes) {
            u32(uint32_t(m.size()));
            for (const face& f : m)
                u32(f.corner), f32(f.n[0]), f32(f.n[1]), f32(f.n[2]);
        }
        u32(0);
    }
    return v;
}

// Box [lo, hi] as 8 vertices appended to verts and its 6 faces (normals inward) in the order +x,
// -x, +y, -y, +z, -z side.
std::vector<face> box(std::vector<std::array<float, 3>>& verts, const std::array<float, 3>& lo,
                      const std::array<float, 3>& hi)
{
    const uint32_t b = uint32_t(verts.size());
    for (int i = 0; i < 8; ++i)
        verts.push_back({(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]});
    return {{b + 1, {-1, 0, 0}}, {b, {1, 0, 0}}, {b + 2, {0, -1, 0}}, {b, {0, 1, 0}}, {b + 4, {0, 0, -1}}, {b, {0, 0, 1}}};
}

// Puts an image into a free model slot and returns the mesh pointer (images live for the run).
const uint8_t* install(int slot, const std::vector<uint8_t>& image)
{
    model_table[slot] = const_cast<uint8_t*>(image.data());
    model_bytes[slot] = uint32_t(image.size());
    return image.data();
}

int32_t last_object() { return object_list[object_count - 1]; }

int events_of(int type)
{
    int n = 0;
    for (int k = 0; k < mission_event_count; ++k)
        n += mission_event_log[k].type == type;
    return n;
}

bool called(const std::string& c) { return std::find(sim_calls.begin(), sim_calls.end(), c) != sim_calls.end(); }
int calls_starting(const std::string& p)
{
    return int(std::count_if(sim_calls.begin(), sim_calls.end(), [&](const std::string& s) { return s.rfind(p, 0) == 0; }));
}

int32_t filed() { return contact_lists.hull_count + contact_lists.hull_point_count + contact_lists.point_count; }

class CollideTest : public SimTest {
public:
    using SimTest::spawn;
    void SetUp() override
    {
        SimTest::SetUp();
        full_meshes();
        view_object = -1;
        camera_mode = 0;
        camera_current = &camera_table[0];
        std::memset(camera_current, 0, sizeof *camera_current);
        mission_log_clear();
        sonar_mark_count = 0;
    }
    // A free unit of class row `code` with armor (its lamps pass through everything).
    int32_t unit(uint8_t code, float x = 0, float y = 0, float z = 0)
    {
        const int32_t o = spawn(code, x, y, z);
        vehicles[objects[o].record].armor = 1000;
        return o;
    }
    // An item without a collision mesh (a plain body) of radius r.
    int32_t plain(float x, float y, float z, float r)
    {
        const int32_t o = spawn(110, x, y, z, 0, 10000);
        objects[o].collision_mesh = nullptr;
        objects[o].radius = r;
        return o;
    }
    int32_t shot(uint8_t row, float x, float y, float z, int32_t life = -1)
    {
        EXPECT_TRUE(object_spawn_projectile(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, row, -1, -1));
        const int32_t o = last_object();
        if (life >= 0)
            objects[o].life = life;
        return o;
    }
    void contact(int32_t a, int32_t b, std::array<float, 3> n, float depth, std::array<float, 3> v = {0, 0, 0})
    {
        current_contact = {};
        current_contact.a = a, current_contact.b = b;
        std::memcpy(current_contact.n, n.data(), 12);
        std::memcpy(current_contact.v, v.data(), 12);
        current_contact.depth = depth;
    }
    // A cargo pod (code 102) holding the vehicle record of a scout made for it.
    int32_t pod(float x, float y, float z)
    {
        const int32_t p = spawn(102, x, y, z, 0, 1800);
        const int32_t donor = spawn(1, 9000, 0, 0);
        const int32_t r = objects[donor].record;
        objects[donor].kind &= uint8_t(~OK_VEHICLE_RECORD);
        objects[donor].record = -1;
        object_remove(objects[donor].list_slot);
        objects[p].kind |= OK_VEHICLE_RECORD;
        objects[p].record = r;
        vehicles[r].object = p;
        vehicles[r].pilot = -1;
        return p;
    }
};

// ---------------------------------------------------------------------------------------------
// Pair search.

TEST_F(CollideTest, PairFilters)
{
    struct c {
        const char* what;
        void (*build)(CollideTest&);
        int32_t pairs;
    };
    static const c cases[] = {
        {"two lasers", [](CollideTest& t) { t.shot(1, 0, 0, 0), t.shot(2, 5, 0, 0); }, 0},
        {"laser and plasma", [](CollideTest& t) { t.shot(1, 0, 0, 0), t.shot(8, 5, 0, 0); }, 0},
        {"laser and torpedo", [](CollideTest& t) { t.shot(1, 0, 0, 0), t.shot(9, 5, 0, 0); }, 1},
        {"two torpedoes", [](CollideTest& t) { t.shot(9, 0, 0, 0), t.shot(10, 5, 0, 0); }, 1},
        {"two structures", [](CollideTest& t) { t.spawn(53, 0, 0, 0), t.spawn(54, 5, 0, 0); }, 0},
        {"both flag 0x08",
         [](CollideTest& t) {
             objects[t.plain(0, 0, 0, 50)].flags |= OF_DESTROY_AT_ZERO;
             objects[t.plain(5, 0, 0, 50)].flags |= OF_DESTROY_AT_ZERO;
         },
         0},
        {"one flag 0x08", [](CollideTest& t) { objects[t.plain(0, 0, 0, 50)].flags |= OF_DESTROY_AT_ZERO, t.plain(5, 0, 0, 50); }, 1},
        {"one passes through", [](CollideTest& t) { objects[t.plain(0, 0, 0, 50)].flags |= OF_PASS, t.plain(5, 0, 0, 50); }, 0},
        {"R apart on x", [](CollideTest& t) { t.plain(0, 0, 0, 30), t.plain(50, 0, 0, 20); }, 0},
        {"R apart on y", [](CollideTest& t) { t.plain(0, 0, 0, 30), t.plain(0, -50, 0, 20); }, 0},
        {"R apart on z", [](CollideTest& t) { t.plain(0, 0, 0, 30), t.plain(0, 0, 50, 20); }, 0},
        {"just inside R", [](CollideTest& t) { t.plain(0, 0, 0, 30), t.plain(49.99f, 49.99f, -49.99f, 20); }, 1},
        {"NaN position", [](CollideTest& t) { t.plain(0, 0, 0, 30), t.plain(NAN, 0, 0, 20); }, 0},
        // A gun on a transporter (parent a vehicle) meets nothing: not its transporter, not another
        // unit; the transporter and the other unit meet.
        {"gun on a transporter",
         [](CollideTest& t) {
             const int32_t tr = t.unit(7, 0, 0, 0), gun = t.unit(9, 10, 0, 0);
             objects[gun].parent = tr;
             t.unit(1, 20, 0, 0);
         },
         1},
        // A turret on its base meets neither the base nor another structure, but meets a unit.
        {"turret on a base",
         [](CollideTest& t) {
             const int32_t base = t.spawn(53, 0, 0, 0), tur = t.unit(9, 10, 0, 0);
             objects[tur].parent = base;
             t.spawn(56, 5000, 0, 0);
             objects[last_object()].x = 20;
         },
         0},
        {"turret and a unit",
         [](CollideTest& t) {
             const int32_t base = t.spawn(53, 0, 0, 0), tur = t.unit(9, 10, 0, 0);
             objects[tur].parent = base;
             objects[base].x = 9000;
             t.unit(1, 20, 0, 0);
         },
         1},
    };
    for (const c& k : cases) {
        pools_clear();
        k.build(*this);
        contact_pairs_find();
        EXPECT_EQ(filed(), k.pairs) << k.what;
    }
}

TEST_F(CollideTest, ListsAndOrderInsidePairs)
{
    const int32_t meshless = plain(0, 0, 0, 50);
    const int32_t item = spawn(110, 10, 0, 0);
    objects[item].radius = 50;
    const int32_t rock = spawn(111, 20, 0, 0);
    objects[rock].radius = 50;
    const int32_t far = plain(5000, 0, 0, 50);
    const int32_t far2 = plain(5010, 0, 0, 50);
    contact_pairs_find();
    ASSERT_EQ(contact_lists.hull_count, 1);
    EXPECT_EQ(contact_lists.hull[0].a, item);
    EXPECT_EQ(contact_lists.hull[0].b, rock);
    ASSERT_EQ(contact_lists.hull_point_count, 2);
    // The mesh owner first, though the meshless object is earlier in the list.
    EXPECT_EQ(contact_lists.hull_point[0].a, item);
    EXPECT_EQ(contact_lists.hull_point[0].b, meshless);
    EXPECT_EQ(contact_lists.hull_point[1].a, rock);
    ASSERT_EQ(contact_lists.point_count, 1);
    EXPECT_EQ(contact_lists.point[0].a, far);
    EXPECT_EQ(contact_lists.point[0].b, far2);
}

TEST_F(CollideTest, HundredAndFirstPairDropped)
{
    // A chain of 102 plain bodies: neighbours overlap, the next but one do not (101 pairs).
    for (int k = 0; k < 102; ++k)
        plain(float(k) * 15.0f, 0, 0, 10);
    const uint32_t dropped = contact_lists.dropped;
    contact_pairs_find();
    EXPECT_EQ(contact_lists.point_count, CONTACT_LIST_MAX);
    EXPECT_EQ(contact_lists.dropped, dropped + 1);
    EXPECT_EQ(contact_lists.point[99].a, object_list[99]);
    EXPECT_EQ(contact_lists.point[99].b, object_list[100]);
}

TEST_F(CollideTest, DockedVehicleAndItsBayAreNoHullPair)
{
    const int32_t bay = spawn(53, 0, 0, 0);
    const int32_t v = unit(1, 10, 0, 0);
    vehicle_state& s = vehicles[objects[v].record];
    s.state = VS_DOCKED;
    s.dock_target = bay;
    contact_pairs_find();
    EXPECT_EQ(contact_lists.hull_count, 0);
    s.state = 0;
    contact_pairs_find();
    EXPECT_EQ(contact_lists.hull_count, 1);
    s.state = VS_DOCKED;
    s.dock_target = -1; // docked elsewhere
    contact_pairs_find();
    EXPECT_EQ(contact_lists.hull_count, 1);
}

// The plain double loop the pair search must reproduce, written from the rules.
bool reference_overlap(int32_t ia, int32_t ib)
{
    const game_object& a = objects[ia];
    const game_object& b = objects[ib];
    if ((a.kind & OK_STRUCTURE) && (b.kind & OK_STRUCTURE))
        return false;
    if ((a.flags & OF_DESTROY_AT_ZERO) && (b.flags & OF_DESTROY_AT_ZERO))
        return false;
    if ((a.kind & OK_PROJECTILE) && (b.kind & OK_PROJECTILE) && a.subtype <= 8 && b.subtype <= 8)
        return false;
    auto apart = [](const game_object& x, int32_t yi, const game_object& y) {
        if (!(x.kind & OK_VEHICLE_UPDATE) || x.parent == -1)
            return false;
        const bool parent_vehicle =
            x.parent >= 0 && x.parent < OBJECT_CAPACITY && (objects[x.parent].kind & OK_VEHICLE_UPDATE);
        return x.parent == yi || parent_vehicle || (y.kind & OK_STRUCTURE);
    };
    if (apart(a, ib, b) || apart(b, ia, a))
        return false;
    const float r = a.radius + b.radius;
    return std::fabs(b.z - a.z) < r && std::fabs(b.y - a.y) < r && std::fabs(b.x - a.x) < r;
}

contact_lists_record reference_lists()
{
    contact_lists.hull_count = contact_lists.hull_point_count = contact_lists.point_count = 0;
    for (int32_t i = 0; i < object_count - 1; ++i)
        for (int32_t j = i + 1; j < object_count; ++j) {
            const int32_t a = object_list[i], b = object_list[j];
            if (!(objects[a].flags & OF_PASS) && !(objects[b].flags & OF_PASS) && reference_overlap(a, b))
                contact_pair_add(a, b);
        }
    return contact_lists;
}

void expect_same_lists(const contact_lists_record& want, const contact_lists_record& got, const std::string& what)
{
    auto same = [&](const contact_pair* w, int32_t wn, const contact_pair* g, int32_t gn, const char* list) {
        ASSERT_EQ(wn, gn) << what << " " << list;
        for (int32_t k = 0; k < wn; ++k) {
            EXPECT_EQ(w[k].a, g[k].a) << what << " " << list << " " << k;
            EXPECT_EQ(w[k].b, g[k].b) << what << " " << list << " " << k;
        }
    };
    same(want.hull, want.hull_count, got.hull, got.hull_count, "hull");
    same(want.hull_point, want.hull_point_count, got.hull_point, got.hull_point_count, "hull-point");
    same(want.point, want.point_count, got.point, got.point_count, "point");
}

struct lcg {
    uint32_t s;
    uint32_t next() { return (s = s * 1664525u + 1013904223u) >> 8; }
    int range(int n) { return int(next() % uint32_t(n)); }
};

// Random worlds of items made into every kind of object: clusters, a grid of 50 (radii multiples of
// 25, so many pairs lie exactly R apart or at one position), far spreads, NaN positions, passing
// and 0x08 flags, projectile rows up to 20, attached vehicles with vehicle, structure or bad parents.
void random_world(uint32_t seed, int count, int spread, bool one_point)
{
    lcg g{seed};
    const uint8_t* mesh = objects[object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 110, 0, 1, 0)].collision_mesh;
    for (int k = 1; k < count; ++k)
        object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 110, 0, 1, 0);
    const float centres[4][3] = {{0, 0, 0}, {400, -200, 100}, {-3000, 50, 2000}, {1e6f, 0, 0}};
    for (int k = 0; k < object_count; ++k) {
        game_object& o = objects[object_list[k]];
        if (one_point) {
            o.x = o.y = o.z = 7.0f;
        } else {
            const int mode = g.range(4);
            if (mode == 0) { // cluster
                const float* c = centres[g.range(4)];
                o.x = c[0] + float(g.range(200) - 100), o.y = c[1] + float(g.range(200) - 100), o.z = c[2] + float(g.range(200) - 100);
            } else if (mode == 1) { // grid
                o.x = float(50 * g.range(8)), o.y = float(50 * g.range(3)), o.z = float(50 * g.range(3));
            } else { // spread
                o.x = float(g.range(spread) - spread / 2), o.y = float(g.range(2000)), o.z = float(g.range(spread) - spread / 2);
            }
            if (g.range(50) == 0)
                (g.range(2) ? o.x : o.y) = std::numeric_limits<float>::quiet_NaN();
        }
        o.radius = 25.0f * float(1 + g.range(4));
        if (g.range(20) == 0)
            o.radius = 0.3f + float(g.range(1000)) * 0.7f;
        o.collision_mesh = g.range(3) ? mesh : nullptr;
        o.flags = OF_LIVE;
        if (g.range(10) == 0)
            o.flags |= OF_PASS;
        if (g.range(8) == 0)
            o.flags |= OF_DESTROY_AT_ZERO;
        o.parent = -1;
        o.kind = 0;
        switch (g.range(5)) {
        case 0: // vehicle, some attached
            o.kind = OK_VEHICLE_UPDATE;
            if (g.range(3) == 0)
                o.parent = g.range(4) == 0 ? 5000 : object_list[g.range(object_count)];
            break;
        case 1:
            o.kind = OK_STRUCTURE;
            break;
        case 2:
            o.kind = OK_PROJECTILE;
            o.subtype = uint8_t(1 + g.range(20));
            o.collision_mesh = nullptr;
            break;
        default:
            break;
        }
    }
}

TEST_F(CollideTest, SweepFindsExactlyThePairsOfTheDoubleLoop)
{
    struct c {
        uint32_t seed;
        int count, spread;
        bool one_point;
    };
    const c cases[] = {
        {1, 60, 4000, false}, {2, 200, 20000, false}, {3, 400, 60000, false}, {4, 1000, 200000, false},
        {5, 1000, 3000, false}, {6, 150, 600, false},
    };
    auto check = [](const std::string& what, bool fallback) {
        const uint32_t dropped = contact_lists.dropped;
        const contact_lists_record want = reference_lists();
        const uint32_t fallbacks = contact_search_fallbacks;
        contact_pairs_find();
        expect_same_lists(want, contact_lists, what);
        EXPECT_EQ(contact_lists.dropped - want.dropped, want.dropped - dropped) << what << ": pairs dropped";
        EXPECT_EQ(contact_search_fallbacks, fallbacks + (fallback ? 1 : 0)) << what;
        EXPECT_GT(want.hull_count + want.hull_point_count + want.point_count, 0) << what;
    };
    for (const c& k : cases) {
        pools_clear();
        random_world(k.seed, k.count, k.spread, k.one_point);
        check("seed " + std::to_string(k.seed), false);
    }
    // Everything at one point: more pairs than the sweep's buffer, the plain loop answers.
    pools_clear();
    random_world(7, 1000, 0, true);
    check("one point", true);
}

// ---------------------------------------------------------------------------------------------
// Point pairs.

TEST_F(CollideTest, PlainBodiesPartAlongTheLineOfTheirCentres)
{
    struct c {
        float bx, by, bz;
        float ax_after, ay_after, bx_after, by_after;
    };
    const c cases[] = {
        {90, 0, 0, -5, 0, 95, 0},     // 10 overlap on x: 5 each
        {54, 72, 0, -3, -4, 57, 76},  // 90 apart along (0.6, 0.8)
        {0, 0, 0, -50, 0, 50, 0},     // one place: they part along x
    };
    for (const c& k : cases) {
        pools_clear();
        const int32_t a = plain(0, 0, 0, 50), b = plain(k.bx, k.by, k.bz, 50);
        collide_all();
        EXPECT_NEAR(objects[a].x, k.ax_after, 1e-4f) << k.bx;
        EXPECT_NEAR(objects[a].y, k.ay_after, 1e-4f) << k.bx;
        EXPECT_NEAR(objects[b].x, k.bx_after, 1e-4f) << k.bx;
        EXPECT_NEAR(objects[b].y, k.by_after, 1e-4f) << k.bx;
    }
}

TEST_F(CollideTest, ProjectilesInPointPairsEndWhenArmed)
{
    // Laser row 1 arms at life 50 (it starts armed), torpedo row 9 at 470.
    struct c {
        const char* what;
        int first_row, first_life, second_row, second_life; // -1 row: a plain body
        bool first_gone, second_gone;
    };
    const c cases[] = {
        {"armed laser first", 1, 50, 9, 500, true, true},
        {"armed torpedo second, unarmed first", 9, 500, 1, 50, false, false},
        {"body and armed torpedo", -1, 0, 9, 400, false, true},
        {"body and unarmed torpedo", -1, 0, 9, 471, false, false},
        {"armed torpedo and body", 9, 470, -1, 0, true, false},
    };
    for (const c& k : cases) {
        pools_clear();
        auto make = [&](int row, int life, float x) { return row < 0 ? plain(x, 0, 0, 20) : shot(uint8_t(row), x, 0, 0, life); };
        const int32_t a = make(k.first_row, k.first_life, 0), b = make(k.second_row, k.second_life, 10);
        objects[a].radius = objects[b].radius = 20;
        const int32_t sa = objects[a].serial, sb = objects[b].serial;
        collide_all();
        // Gone: removed, or its slot already holds the blast flash of the other.
        auto gone = [](int32_t o, int32_t serial) { return !(objects[o].flags & OF_LIVE) || objects[o].serial != serial; };
        EXPECT_EQ(gone(a, sa), k.first_gone) << k.what;
        EXPECT_EQ(gone(b, sb), k.second_gone) << k.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Hull pairs.

TEST_F(CollideTest, VertexAgainstTwoMeshes)
{
    // Mesh 1: box (30, 15, 60) about the centre; mesh 2: x -40..40, y -20..20, z 0..120. The other
    // object is one vertex at its centre. Both are immovable, so every answer sees the same places.
    static std::vector<uint8_t> owner_image, point_image;
    if (owner_image.empty()) {
        std::vector<std::array<float, 3>> v;
        const std::vector<face> m1 = box(v, {-30, -15, -60}, {30, 15, 60});
        const std::vector<face> m2 = box(v, {-40, -20, 0}, {40, 20, 120});
        owner_image = frm_image(v, {m1, m2});
        point_image = frm_image({{0, 0, 0}}, {});
    }
    struct c {
        float x, y, z; // the vertex relative to the owner
        int answers;
        float depth;         // of the last answer
        float n[3];          // of the last answer
    };
    const c cases[] = {
        {10, 0, 30, 2, 17, {0, -1, 0}},  // inside both; mesh 2's faces are all beyond min + 1
        {10, 0, -30, 1, 16, {0, -1, 0}}, // inside mesh 1 only
        {10, 0, 100, 1, 16, {0, -1, 0}}, // outside mesh 1 after its y faces set min 15: mesh 2 keeps it
        {10, 0, 110, 1, 11, {0, 0, -1}}, // mesh 2 only, its +z side face (10) below the carried 15
        {100, 0, 0, 0, 0, {0, 0, 0}},    // inside neither
    };
    for (const c& k : cases) {
        pools_clear();
        mission_log_clear();
        const int32_t owner = spawn(53, 0, 0, 0);
        objects[owner].collision_mesh = install(300, owner_image);
        objects[owner].radius = 200;
        const int32_t p = spawn(110, k.x, k.y, k.z);
        objects[p].collision_mesh = install(301, point_image);
        objects[p].radius = 200;
        objects[p].flags |= OF_DESTROY_AT_ZERO;
        current_contact = {};
        collide_all();
        EXPECT_EQ(events_of(4), k.answers) << k.z;
        if (k.answers == 0)
            continue;
        EXPECT_EQ(current_contact.a, owner);
        EXPECT_EQ(current_contact.b, p);
        EXPECT_FLOAT_EQ(current_contact.depth, k.depth) << k.z;
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(current_contact.n[i], k.n[i]) << k.z;
        EXPECT_FLOAT_EQ(objects[p].z, k.z) << "immovable";
    }
}

TEST_F(CollideTest, CollidePairSharesAndImpulses)
{
    // A at x 0, B at x 100; n = +x, depth 10, v = (0, 0, 5) from B.
    enum kind { STRUCTURE, MASS1, MASS2, GUN };
    struct c {
        const char* what;
        kind a, b;
        float avx, bvx;         // velocities before (B closing: bvx - avx > 0)
        float ax, bx, avx1, bvx1; // after
    };
    const c cases[] = {
        {"structure and free unit", STRUCTURE, MASS1, 0, 2, 0, 90, 0, 0},
        {"free unit and structure", MASS1, STRUCTURE, -2, 0, 10, 100, 0, 0},
        {"mass 1 and mass 2", MASS1, MASS2, 0, 2, 20 / 3.0f, 100 - 10 / 3.0f, 4 / 3.0f, 4 / 3.0f},
        {"two attached guns", GUN, GUN, 0, 2, 0, 100, 0, 2},
    };
    for (const c& k : cases) {
        pools_clear();
        mission_log_clear();
        sim_calls.clear();
        sonar_mark_count = 0;
        auto make = [&](kind t, float x) {
            if (t == STRUCTURE)
                return spawn(53, x, 0, 0);
            const int32_t o = unit(t == MASS2 ? 3 : 1, x, 0, 0);
            if (t == GUN)
                objects[o].parent = spawn(7, 9000, 0, 0);
            return o;
        };
        const int32_t a = make(k.a, 0), b = make(k.b, 100);
        objects[a].vx = k.avx, objects[b].vx = k.bvx;
        const int32_t particles = particle_count;
        contact(a, b, {1, 0, 0}, 10, {0, 0, 5});
        collide_pair();
        EXPECT_NEAR(objects[a].x, k.ax, 1e-4f) << k.what;
        EXPECT_NEAR(objects[b].x, k.bx, 1e-4f) << k.what;
        EXPECT_NEAR(objects[a].vx, k.avx1, 1e-5f) << k.what;
        EXPECT_NEAR(objects[b].vx, k.bvx1, 1e-5f) << k.what;
        EXPECT_EQ(events_of(4), 1) << k.what;
        EXPECT_EQ(particle_count, particles + 1) << k.what;
        EXPECT_TRUE(called("sound_play:13:" + std::to_string(uint32_t(objects[a].serial) * 16u + 4u))) << k.what;
        EXPECT_EQ(sonar_mark_count, 1) << k.what;
        // What takes no impulse does not turn; a lever arm turns what does.
        EXPECT_EQ(objects[a].spin_yaw != 0.0f, k.a == MASS1) << k.what;
        EXPECT_EQ(objects[b].spin_yaw != 0.0f, k.b == MASS1 || k.b == MASS2) << k.what;
    }
}

TEST_F(CollideTest, SeparatingContactIsPushedButMakesNoImpulseSoundOrEvent)
{
    const int32_t a = unit(1, 0, 0, 0), b = unit(1, 100, 0, 0);
    objects[b].vx = -0.5f; // n . u < 0: B already moves back along -n
    contact(a, b, {1, 0, 0}, 10);
    collide_pair();
    EXPECT_FLOAT_EQ(objects[a].x, 5);
    EXPECT_FLOAT_EQ(objects[b].x, 95);
    EXPECT_FLOAT_EQ(objects[a].vx, 0);
    EXPECT_FLOAT_EQ(objects[b].vx, -0.5f);
    EXPECT_EQ(mission_event_count, 0);
    EXPECT_EQ(calls_starting("sound_play:13:"), 0);
    EXPECT_EQ(sonar_mark_count, 0);
}

TEST_F(CollideTest, SonarMarkTicksFromRelativeXSpeed)
{
    struct c {
        float ux;
        int32_t ticks;
    };
    for (const c& k : {c{0.5f, 7}, c{0.2f, 5}, c{1.0f, 11}}) {
        pools_clear();
        sonar_mark_count = 0;
        const int32_t a = spawn(53, 0, 0, 0), b = unit(1, 100, 0, 0);
        objects[b].vx = k.ux;
        contact(a, b, {1, 0, 0}, 1);
        collide_pair();
        ASSERT_EQ(sonar_mark_count, 1) << k.ux;
        EXPECT_EQ(sonar_marks[0].ticks, k.ticks) << k.ux;
        EXPECT_FLOAT_EQ(sonar_marks[0].x, 0.0f);
    }
}

TEST_F(CollideTest, MetalSoundInTheViewedCockpit)
{
    const int32_t a = unit(1, 0, 0, 0), b = spawn(53, 100, 0, 0);
    objects[a].vx = -1;
    view_object = b; // B viewed in the cockpit view: B's key
    camera_mode = 1;
    contact(a, b, {1, 0, 0}, 1);
    collide_pair();
    EXPECT_TRUE(called("sound_play:13:" + std::to_string(uint32_t(objects[b].serial) * 16u + 4u)));
    sim_calls.clear();
    view_object = a;
    objects[a].vx = -1;
    contact(a, b, {1, 0, 0}, 1);
    collide_pair();
    EXPECT_TRUE(called("sound_play:13:" + std::to_string(uint32_t(objects[a].serial) * 16u + 4u)));
    // A takes the whole impulse: the viewed vehicle's jolt at full strength.
    EXPECT_TRUE(called("force_feedback:1:10000"));
}

// ---------------------------------------------------------------------------------------------
// Containers.

TEST_F(CollideTest, ContainerPickup)
{
    const int32_t v = unit(1, 0, 0, 0);
    const int32_t p = pod(50, 0, 0);
    vehicle_state& vs = vehicles[objects[v].record];
    vs.energy = object_class_table[1].max_energy - 300;
    vehicles[objects[p].record].energy = 1000;
    for (weapon_slot& w : vs.slots)
        w = {};
    vs.payload = 0;
    for (weapon_slot& w : vehicles[objects[p].record].slots)
        w = {};
    vehicles[objects[p].record].slots[7] = {3, 0, 9, 0}; // three torpedoes of row 9
    view_object = v;
    const int32_t serial = objects[v].serial;
    contact(v, p, {1, 0, 0}, 5); // either order: here the vehicle is A
    collide_pair();
    EXPECT_FALSE(objects[p].flags & OF_LIVE);
    EXPECT_EQ(vs.energy, object_class_table[1].max_energy);
    ASSERT_EQ(mission_event_count, 1);
    EXPECT_EQ(mission_event_log[0].type, 17);
    EXPECT_EQ(mission_event_log[0].object, v);
    EXPECT_EQ(mission_event_log[0].other, -1);
    EXPECT_TRUE(called("sound_play:15:" + std::to_string(uint32_t(serial) * 16u + 2u)));
    EXPECT_FLOAT_EQ(objects[v].x, 0.0f) << "nothing else happens";
    // The torpedoes go to the first slot after the primaries.
    EXPECT_EQ(vs.slots[4].row, 9);
    EXPECT_EQ(vs.slots[4].rounds, 3);
}

TEST_F(CollideTest, FullVehicleTakesNoEnergy)
{
    const int32_t v = unit(1, 0, 0, 0);
    const int32_t p = pod(50, 0, 0);
    vehicle_state& vs = vehicles[objects[v].record];
    vs.energy = object_class_table[1].max_energy;
    vehicles[objects[p].record].energy = 1000;
    container_unload(p, v);
    EXPECT_EQ(vs.energy, object_class_table[1].max_energy);
    EXPECT_EQ(vehicles[objects[p].record].energy, 1000) << "the container keeps its energy";
}

TEST_F(CollideTest, ContainerTargetSlots)
{
    // Scout: primary slots 0-3; slots 4-9 for the rest.
    const int32_t v = unit(1, 0, 0, 0);
    vehicle_state& vs = vehicles[objects[v].record];
    for (weapon_slot& w : vs.slots)
        w = {};
    vs.slots[0].row = 9; // a primary slot never receives
    vs.slots[4].row = 13;
    vs.slots[5].row = 9;
    EXPECT_EQ(container_target_slot(v, 9), 5);
    EXPECT_EQ(container_target_slot(v, 13), 4);
    EXPECT_EQ(container_target_slot(v, 17), 6);
    for (int s = 6; s < 10; ++s)
        vs.slots[s].row = 21;
    EXPECT_EQ(container_target_slot(v, 17), -1);
    EXPECT_EQ(container_target_slot(plain(0, 0, 0, 5), 9), -1) << "no vehicle record";
}

TEST_F(CollideTest, CapsuleBouncesOffContainer)
{
    const int32_t p = pod(0, 0, 0);
    const int32_t cap = unit(23, 50, 0, 0);
    objects[cap].vx = 1; // closing: n . (vB - vA) >= 0
    contact(p, cap, {1, 0, 0}, 5);
    collide_pair();
    EXPECT_TRUE(objects[p].flags & OF_LIVE);
    EXPECT_EQ(events_of(17), 0);
    EXPECT_EQ(events_of(4), 1);
    EXPECT_LT(objects[cap].x, 50.0f);
}

TEST_F(CollideTest, ContainerTakenOnceInAPass)
{
    // The pod and the unit overlap deeply: many vertices penetrate, one pickup, the rest answered as
    // plain bodies (the pod's record is gone).
    const int32_t v = unit(1, 0, 0, 0);
    const int32_t p = pod(10, 0, 0);
    collide_all();
    EXPECT_FALSE(objects[p].flags & OF_LIVE);
    EXPECT_EQ(events_of(17), 1);
    EXPECT_TRUE(objects[v].flags & OF_LIVE);
}

// ---------------------------------------------------------------------------------------------
// Hull-point pairs.

TEST_F(CollideTest, HullPointPushesTheProjectileOutAndHits)
{
    // Box (30, 15, 60) unit at the centre; a torpedo of radius r at x = 25 is nearest to the +x face:
    // dist 5 + r, depth 6 + r, n = -x; it is thrown out by 1.2 d.
    struct c {
        int32_t life;
        bool hit;
    };
    for (const c& k : {c{400, true}, c{500, false}}) {
        pools_clear();
        mission_log_clear();
        const int32_t v = unit(1, 0, 0, 0);
        vehicles[objects[v].record].armor = 100000;
        const int32_t t = shot(9, 25, 0, 0, k.life);
        objects[t].radius = 2;
        const float d = 6 + 2;
        collide_all();
        EXPECT_NEAR(objects[t].x, 25 + 1.2f * d, 1e-4f) << k.life;
        EXPECT_NE(objects[v].vx, 0.0f) << "a free unit is nudged";
        EXPECT_EQ(!(objects[t].flags & OF_LIVE), k.hit) << k.life;
        EXPECT_EQ(events_of(1) + events_of(2), k.hit ? 1 : 0) << k.life;
    }
}

TEST_F(CollideTest, FlareOnAnItemPassesThrough)
{
    struct c {
        int32_t item_life, after;
    };
    for (const c& k : {c{10000, 9900}, c{50, 0}}) {
        pools_clear();
        const int32_t item = spawn(110, 0, 0, 0, 0, k.item_life);
        const int32_t f = shot(17, 0, 0, 0, 600); // LM flare row 17: damage 100, armed below 681
        objects[f].radius = 2;
        collide_all();
        EXPECT_EQ(objects[item].life, k.after);
        EXPECT_TRUE(objects[f].flags & OF_LIVE);
        EXPECT_TRUE(objects[f].flags & OF_PASS);
        // From now on the flare is left out of the search.
        contact_pairs_find();
        EXPECT_EQ(filed(), 0);
    }
}

TEST_F(CollideTest, TorpedoOnAnItemEnds)
{
    const int32_t item = spawn(110, 0, 0, 0, 0, 10000);
    const int32_t t = shot(9, 0, 0, 0, 400);
    collide_all();
    EXPECT_EQ(objects[item].life, 10000 - weapon_class_table[9].damage);
    EXPECT_FALSE(objects[t].flags & OF_LIVE);
}

// ---------------------------------------------------------------------------------------------
// Cache bound and emitter segments.

// A hull of more vertices than a mesh in the model heap can have (an image from outside the heap)
// is not used: the objects meet nothing, and nothing is read past the cache.
TEST_F(CollideTest, AHullLargerThanAnyLoadableMeshIsNotUsed)
{
    static std::vector<uint8_t> big;
    if (big.empty()) {
        std::vector<std::array<float, 3>> v(70000, std::array<float, 3>{0, 0, 0});
        std::vector<face> m = box(v, {-30, -15, -60}, {30, 15, 60});
        big = frm_image(v, {m});
    }
    const int32_t a = spawn(110, 0, 0, 0), b = spawn(111, 0, 0, 0);
    objects[a].collision_mesh = objects[b].collision_mesh = install(302, big);
    objects[a].radius = objects[b].radius = 100;
    frm_view view;
    ASSERT_TRUE(frm_view_get(big.data(), &view));
    EXPECT_EQ(view.hull, nullptr);
    const uint32_t refused = hull_cache_refused;
    collide_all();
    EXPECT_EQ(hull_cache_refused, refused);
    EXPECT_EQ(mission_event_count, 0);
}

TEST_F(CollideTest, SegmentsInWorldAxes)
{
    const int32_t o = spawn(110, 100, 200, 300);
    int32_t n = -1;
    float pts[SEGMENT_MAX * 6];
    object_segments_world(o, &n, pts);
    ASSERT_EQ(n, 1);
    const float want[6] = {0, 0, -60, 0, 15, -60};
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(pts[i], want[i]);
    objects[o].yaw = 0.7f;
    object_segments_world(o, &n, pts);
    float turned[6];
    std::memcpy(turned, want, sizeof turned);
    points_rotate_by_pose(turned, pose{0, 0, 0, 0, 0.7f, 0}, 2);
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(pts[i], turned[i]);
    EXPECT_NE(pts[2], want[2]);
    objects[o].collision_mesh = nullptr;
    object_segments_world(o, &n, pts);
    EXPECT_EQ(n, 0);
}

} // namespace
