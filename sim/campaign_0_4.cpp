// Scripts of the attract world (0), the cargo drops (missions 1 and 2) and the transporter
// convoys (missions 3 and 4).
#include "sim/campaign.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cstdint>

namespace {

// Class codes.
constexpr uint8_t ECO_TRANSPORTER = 7, PRO_TRANSPORTER = 8, ECO_DRONE = 11, PRO_DRONE = 12, ECO_RECON = 17,
                  PRO_RECON = 18, PRO_TURRET = 20, CARGO_BOX = 31;
constexpr int PRO = 0, ECO = 1;

int32_t& word(int k) { return reinterpret_cast<int32_t&>(mission_state[k]); }

// A state word used as an object index: -1 unless it names an object slot (words are restored
// from saved games).
int32_t object_word(int k)
{
    const int32_t o = word(k);
    return o >= 0 && o < OBJECT_CAPACITY ? o : -1;
}

bool object_live(int32_t o) { return o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE); }

// Bonuses are computed wide (stock words and restored state words may hold anything) and
// saturated to the score's range.
int32_t bonus_of(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

// The live vehicle objects of class `code` in vehicle order; `visit` sees each.
template <class F>
void each_vehicle_of(uint8_t code, F visit)
{
    for (int32_t k = 0; k < vehicle_count && k < VEHICLE_CAPACITY; ++k) {
        const int32_t o = vehicles[k].object;
        if (object_live(o) && objects[o].record == k && objects[o].class_code == code)
            visit(o);
    }
}

// The last pro turret in vehicle order whose region is box 0, leaving out `except`; -1 if none.
// "Standing in region 0" is the object's tracked region (what region_class_count counts). A turret
// killed earlier in the same tick (armour 0, not yet removed) no longer stands: with two kills in
// one tick the marker would otherwise stay on a wreck and the last kill would never be announced.
int32_t last_pro_turret_in_region_0(int32_t except)
{
    int32_t found = -1;
    each_vehicle_of(PRO_TURRET, [&](int32_t o) {
        const vehicle_state* v = live_vehicle_record(o);
        if (o != except && objects[o].region == 0 && v && v->armor > 0)
            found = o;
    });
    return found;
}

mission_order patrol(uint8_t group, float ax, float az, float bx, float bz, float y = 0.0f)
{
    mission_order o{7, group};
    o.a[0] = ax, o.a[1] = y, o.a[2] = az;
    o.b[0] = bx, o.b[1] = y, o.b[2] = bz;
    return o;
}

mission_order targeted(uint8_t kind, uint8_t group, int32_t target)
{
    mission_order o{kind, group};
    o.target = target;
    return o;
}

// ---------------------------------------------------------------------------------------------
// Mission 0: the attract world. Two groups of eight patrol one box and are kept at strength by
// launches from the bases.

void attract_setup()
{
    const mission_order eco = patrol(11, -8800, 8800, 7200, -8480);
    const mission_order pro = patrol(12, -8800, 8800, 7200, -8480);
    for (int i = 0; i < 8; ++i) {
        const uint8_t code = uint8_t(2 * rand_int(6) + 1);
        mission_place_ordered(code, float(100 + 5 * i), 100.0f, 0.0f, 2, eco);
    }
    for (int i = 0; i < 8; ++i) {
        const uint8_t code = uint8_t(2 * (rand_int(6) + 1));
        mission_place_ordered(code, float(100 + 5 * i), 150.0f, 0.0f, 2, pro);
    }
}

void attract_tick()
{
    if (mission_group_count(12) < 8)
        mission_launch(PRO_DRONE, patrol(12, -5600, 3040, 5920, -8480));
    if (mission_group_count(11) < 8)
        mission_launch(ECO_DRONE, patrol(11, -5600, 3040, 5920, -8480));
}

// ---------------------------------------------------------------------------------------------
// Missions 1 and 2: three cargo boxes dropped over the drop zone (region 0, guarded by pro
// turrets), picked up by eco transporters. Words: 0 drops left, 1 the second after which the next
// drop may come, 2 the box, 3/4 the transporter and its serial (mission 1), 6 eco transporters
// killed (mission 2).

// Marker that points at the turrets: A in mission 1, B in mission 2.
int turret_marker() { return world_mission == 1 ? 0 : 1; }

void cargo_setup()
{
    word(0) = 3;
    word(1) = 100;
    each_vehicle_of(PRO_TURRET, [](int32_t o) {
        if (objects[o].region == 0)
            mission_marker_to_object(turret_marker(), o);
    });
}

void cargo_event(int type, int32_t, int32_t other)
{
    if (type != ME_KILL || other < 0 || other >= OBJECT_CAPACITY)
        return;
    const uint8_t code = objects[other].class_code;
    if (code == PRO_TURRET) {
        const int m = turret_marker();
        const int32_t next = last_pro_turret_in_region_0(other);
        if (next >= 0) {
            mission_marker_to_object(m, next);
        } else {
            mission_marker_hide(m);
            if (world_mission == 1)
                mission_message("Mission A is completed.");
        }
    } else if (code == ECO_TRANSPORTER && world_mission == 2) {
        ++mission_state[6];
    }
}

void cargo_tick()
{
    const bool one = world_mission == 1;
    if (mission_class_count(ECO_RECON) == 0)
        mission_launch(ECO_RECON, [] {
            mission_order o = patrol(1, -2400, -160, 2720, -5280);
            o.kind = 10;
            return o;
        }());
    if (mission_class_count(PRO_RECON) == 0)
        mission_launch(PRO_RECON, [] {
            mission_order o = patrol(1, -2400, -160, 2720, -5280);
            o.kind = 10;
            return o;
        }());
    if (!one) {
        if (mission_group_count(11) < 3)
            mission_launch(ECO_DRONE, patrol(11, -5600, 3040, 5920, -8480));
        if (mission_state[6] == 3) {
            const int32_t stock = mission_base_stock(ECO, CARGO_BOX);
            mission_end(stock == 3 ? 1 : 2, bonus_of((6 - int64_t(stock)) * 1000));
        }
    }
    if (one && mission_state[0] == 0 && mission_class_count(CARGO_BOX) == 0) {
        const int32_t stock = mission_base_stock(ECO, CARGO_BOX);
        mission_end(stock != 0 ? 2 : 1, bonus_of(int64_t(stock) * 2000));
    }
    if (mission_state[0] > 0 && mission_state[1] < mission_seconds && mission_class_count(CARGO_BOX) == 0) {
        --mission_state[0];
        const int32_t dz = rand_int(6);
        const int32_t dx = rand_int(6);
        // The drop falls from 10000 above the floor (query kind 2, as for placed units).
        const int32_t box = spawn_on_cell(125 + dx, 133 + dz, 2, 10000.0f, CARGO_BOX, 10);
        word(2) = box;
        mission_state[1] = mission_seconds + 100;
        mission_message("Cargo drop detected above drop zone.");
        mission_marker_to_object(one ? 1 : 0, box);
    }
    if (one && mission_group_count(11) < 2)
        mission_launch(PRO_DRONE, patrol(11, -5600, 3040, 5920, -8480));
    if (mission_region_has(0, CARGO_BOX) && mission_class_count(ECO_TRANSPORTER) == 0) {
        const int32_t t = mission_launch(ECO_TRANSPORTER, targeted(15, 1, object_word(2)));
        word(3) = t;
        word(4) = mission_object_serial(t);
        if (one)
            mission_message("Transporter launched to pickup cargo.");
    }
    if (one) {
        if (mission_object_alive(word(3), word(4)))
            mission_marker_to_object(1, word(3));
    } else {
        const mission_order home = targeted(11, 12, mission_base_command(ECO));
        int32_t last = -1;
        each_vehicle_of(ECO_TRANSPORTER, [&](int32_t o) {
            if (mission_pilot_order_status(o) == 2)
                mission_order_unit(o, home);
            last = o;
        });
        if (last >= 0)
            mission_marker_to_object(0, last);
    }
}

// ---------------------------------------------------------------------------------------------
// Missions 3 and 4: three eco transporters enter at cell (58, 6) and fly to the eco base command.
// Words: 0 convoys left, 1 the second after which the next may come, 2 the eco transporter stock
// at set-up, 3 the convoy's transporter; mission 3: 4 the pro builder transporter; mission 4: 5-7
// the escorts and 10-12 their serials.

// Mission 3's pro drone routes (at y 3072) and mission 4's escort route.
mission_order north_route(uint8_t g) { return patrol(g, -22240, 36000, -19680, 28000, 3072.0f); }
mission_order south_route(uint8_t g) { return patrol(g, -17440, 13280, -14560, 7200, 3072.0f); }
mission_order escort_route(uint8_t g) { return patrol(g, -27040, 36960, -10720, 19040); }

void convoy_next()
{
    if (mission_state[0] > 0 && mission_state[1] < mission_seconds && mission_class_count(ECO_TRANSPORTER) == 0) {
        --mission_state[0];
        mission_state[1] = mission_seconds + 100;
        const int32_t t = mission_place(ECO_TRANSPORTER, 58.0f, 6.0f, 2368.0f, 2);
        word(3) = t;
        mission_message("Eco Transporter detected at entry point.");
        if (t >= 0)
            mission_order_unit(t, targeted(11, 10, mission_base_command(ECO)));
    }
}

void convoy_marker()
{
    if (mission_class_count(ECO_TRANSPORTER) > 0)
        mission_marker_to_object(0, object_word(3));
    else
        mission_marker_set(0, -22240.0f, 38880.0f);
}

void convoy3_setup()
{
    word(2) = mission_base_stock(ECO, ECO_TRANSPORTER);
    mission_state[0] = 3;
    mission_state[1] = 100;
    const int32_t builder = mission_place(PRO_TRANSPORTER, 56.0f, 131.0f, 0.0f, 2);
    if (builder >= 0)
        object_set_group(builder, 14);
    word(4) = builder;
    for (int i = 0; i < 3; ++i)
        mission_place_ordered(PRO_DRONE, float(58 + 3 * i), float(15 + 8 * i), 2880.0f, 255, north_route(11));
    for (int i = 0; i < 3; ++i)
        mission_place_ordered(PRO_DRONE, float(73 + 3 * i), float(86 + 6 * i), float((53 + 10 * i) * 32), 255,
                              south_route(12));
}

void convoy3_tick()
{
    if (mission_state[0] == 0 && mission_class_count(ECO_TRANSPORTER) == 0) {
        const int32_t stock = mission_base_stock(ECO, ECO_TRANSPORTER);
        mission_end(stock != word(2) ? 2 : 1, bonus_of((int64_t(stock) - word(2)) * 2000));
    }
    convoy_next();
    // The builder word is checked to name a live object (restored words may hold anything); no
    // random numbers are drawn without an order.
    const int32_t builder = object_word(4);
    if (mission_group_count(14) > 0 && mission_class_count(PRO_TURRET) < 3 && object_live(builder) &&
        mission_pilot_order_status(builder) != 1) {
        const int32_t cx = 81 + rand_int(7);
        const int32_t cz = 123 + rand_int(15);
        mission_order build = targeted(12, 13, PRO_TURRET);
        build.a[0] = cell_world_x(float(cx));
        build.a[2] = cell_world_z(float(cz));
        mission_order_unit(builder, build);
    }
    convoy_marker();
    if (mission_group_count(11) < 3)
        mission_place_ordered(PRO_DRONE, 18.0f, 6.0f, 2880.0f, 255, north_route(11));
    if (mission_group_count(12) < 3)
        mission_place_ordered(PRO_DRONE, 51.0f, 105.0f, 864.0f, 255, south_route(12));
}

void convoy4_setup()
{
    for (int k = 0; k < 3; ++k) {
        const int32_t e = mission_launch(ECO_DRONE, escort_route(11));
        word(5 + k) = e;
        word(10 + k) = mission_object_serial(e);
    }
    mission_state[0] = 3;
    mission_state[1] = 100;
    word(2) = mission_base_stock(ECO, ECO_TRANSPORTER);
}

void convoy4_tick()
{
    if (mission_state[0] == 0 && mission_class_count(ECO_TRANSPORTER) == 0) {
        const int32_t stock = mission_base_stock(ECO, ECO_TRANSPORTER);
        mission_end(stock == word(2) ? 2 : 1, bonus_of((int64_t(word(2)) - stock + 3) * 2000));
    }
    const bool convoy = mission_class_count(ECO_TRANSPORTER) > 0;
    for (int k = 0; k < 3; ++k) {
        // "Its serial number changed (it died)": an escort that is not live with its stored serial
        // (killed, its slot reused, or never launched for want of room) is replaced; when no unit
        // could be launched there is nothing to order this second.
        if (!mission_object_alive(word(5 + k), word(10 + k))) {
            const int32_t e = mission_launch(ECO_DRONE, escort_route(11));
            word(5 + k) = e;
            word(10 + k) = mission_object_serial(e);
            if (e < 0)
                continue;
        }
        const int32_t e = word(5 + k);
        const int32_t kind = mission_pilot_order_kind(e);
        if (convoy && kind == 7)
            mission_order_unit(e, targeted(6, 11, object_word(3)));
        else if (!convoy && kind != 7)
            mission_order_unit(e, escort_route(11));
    }
    if (mission_group_count(12) < 2)
        mission_launch(ECO_DRONE, escort_route(12));
    convoy_next();
    convoy_marker();
}

} // namespace

const mission_script mission_scripts_0_4[5] = {
    {attract_setup, attract_tick, nullptr},
    {cargo_setup, cargo_tick, cargo_event},
    {cargo_setup, cargo_tick, cargo_event},
    {convoy3_setup, convoy3_tick, nullptr},
    {convoy4_setup, convoy4_tick, nullptr},
};
