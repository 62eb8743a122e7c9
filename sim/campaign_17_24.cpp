// Campaign missions 17-24: the assault on the enemy base. One set-up and one per-second routine
// serve all eight, driven by a row each: the class the defenders launch, their four patrol groups
// and the bonus. Odd missions attack the pro base, even ones the eco base.
#include "sim/campaign.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

namespace {

struct assault_group {
    uint8_t group;
    uint8_t minimum;
    float ax, az, bx, bz;
};

struct assault_row {
    uint8_t code; // launched class
    float height; // y of both route points
    assault_group groups[4];
    int32_t bonus;
};

const assault_row assault_rows[8] = {
    {12, 5184.0f,
     {{11, 3, -4640.0f, -18720.0f, 15520.0f, -21920.0f},
      {12, 2, -4640.0f, -22560.0f, -1440.0f, -32800.0f},
      {13, 2, 16800.0f, -22240.0f, 20320.0f, -33440.0f},
      {14, 2, -1120.0f, -33760.0f, 16160.0f, -36640.0f}},
     4000},
    {11, 3776.0f,
     {{11, 3, -19040.0f, 19040.0f, -15200.0f, 4960.0f},
      {12, 2, -28640.0f, 4320.0f, -15200.0f, 480.0f},
      {13, 2, -28960.0f, 23200.0f, -19680.0f, 19680.0f},
      {14, 2, -33440.0f, 18720.0f, -29920.0f, 4640.0f}},
     4000},
    {12, 3296.0f,
     {{11, 3, -26400.0f, -13920.0f, -13600.0f, -16160.0f},
      {12, 4, -13600.0f, -16480.0f, -11360.0f, -25440.0f},
      {13, 2, -28640.0f, -19040.0f, -26400.0f, -24800.0f},
      {14, 1, -26080.0f, -24480.0f, -13920.0f, -26720.0f}},
     6000},
    {11, 1280.0f,
     {{11, 3, 11040.0f, 4320.0f, 15840.0f, -6880.0f},
      {12, 2, 16800.0f, -7200.0f, 23520.0f, -9760.0f},
      {13, 1, 16800.0f, 5280.0f, 23200.0f, 3680.0f},
      {14, 1, 23520.0f, 3360.0f, 25120.0f, -7200.0f}},
     6000},
    {12, 2624.0f,
     {{12, 3, -28960.0f, 6240.0f, -18080.0f, 1440.0f},
      {13, 3, -17440.0f, 14240.0f, -14560.0f, 7520.0f},
      {14, 1, -33440.0f, 14560.0f, -30560.0f, 7840.0f},
      {15, 1, -28320.0f, 17440.0f, -18080.0f, 15200.0f}},
     8000},
    {11, 2944.0f,
     {{12, 3, 19680.0f, 4960.0f, 20000.0f, -3360.0f},
      {13, 3, 19680.0f, 9120.0f, 28640.0f, 8480.0f},
      {14, 2, 20960.0f, -5600.0f, 28640.0f, -7520.0f},
      {15, 2, 29920.0f, 4960.0f, 31200.0f, -3360.0f}},
     8000},
    {12, 2880.0f,
     {{10, 3, -25760.0f, -12960.0f, -12000.0f, -16480.0f},
      {11, 3, -12000.0f, -17120.0f, -9760.0f, -25440.0f},
      {12, 2, -28960.0f, -17760.0f, -26720.0f, -26400.0f},
      {13, 2, -25760.0f, -26720.0f, -14880.0f, -28960.0f}},
     10000},
    {11, 1952.0f,
     {{10, 3, 11040.0f, 160.0f, 14240.0f, -10080.0f},
      {11, 3, 13920.0f, -10400.0f, 29920.0f, -13920.0f},
      {12, 2, 13600.0f, 5280.0f, 28640.0f, 1760.0f},
      {13, 2, 30880.0f, 480.0f, 34080.0f, -10720.0f}},
     10000},
};

constexpr uint32_t LAUNCH_PERIOD = 64;
constexpr int32_t COMMAND_HIT_POINTS = 100000, FACILITY_HIT_POINTS = 25000;

const assault_row* current_row()
{
    const int32_t k = world_mission - 17;
    return k >= 0 && k < 8 ? &assault_rows[k] : nullptr;
}

// The side whose base is attacked: pro (0) in the odd missions, eco (1) in the even ones.
int enemy_side() { return (world_mission & 1) ? 0 : 1; }

// The enemy base's structure n: 5..1 a facility, 0 the base command; -1 when its side word names
// no object.
int32_t enemy_structure(int n)
{
    return n == 0 ? mission_base_command(enemy_side()) : mission_facility(enemy_side(), n);
}

void harden(int32_t object, int32_t hit_points)
{
    if (object < 0 || object >= OBJECT_CAPACITY || !(objects[object].kind & OK_STRUCTURE))
        return;
    const int32_t r = objects[object].record;
    if (r < 0 || r >= structure_count)
        return;
    structures[r].hit_points = hit_points;
    structures[r].max_hit_points = hit_points;
}

void assault_setup()
{
    harden(enemy_structure(0), COMMAND_HIT_POINTS);
    for (int n = 1; n <= 5; ++n)
        harden(enemy_structure(n), FACILITY_HIT_POINTS);
}

void assault_tick()
{
    const assault_row* row = current_row();
    if (!row)
        return;
    if (mission_seconds % LAUNCH_PERIOD == 0)
        for (const assault_group& g : row->groups)
            if (mission_group_count(g.group) < g.minimum) {
                mission_order o{7, g.group};
                o.a[0] = g.ax, o.a[1] = row->height, o.a[2] = g.az;
                o.b[0] = g.bx, o.b[1] = row->height, o.b[2] = g.bz;
                mission_launch(row->code, o);
            }
    for (int n = 5; n >= 0; --n) {
        const int32_t s = enemy_structure(n);
        // A side word naming no object (a restored world's side record is outside input) counts as
        // a structure that is gone, like a wreck: the assault can still be finished.
        if (s < 0 || objects[s].class_code == 99)
            continue;
        mission_marker_to_object(0, s);
        return;
    }
    mission_end(2, row->bonus);
}

} // namespace

const mission_script mission_scripts_17_24[8] = {
    {assault_setup, assault_tick, nullptr}, {assault_setup, assault_tick, nullptr},
    {assault_setup, assault_tick, nullptr}, {assault_setup, assault_tick, nullptr},
    {assault_setup, assault_tick, nullptr}, {assault_setup, assault_tick, nullptr},
    {assault_setup, assault_tick, nullptr}, {assault_setup, assault_tick, nullptr},
};
