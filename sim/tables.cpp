// Object classes and their constant tables.
#include "sim/sim.h"
#include "sim/weapon_kinds.h"

#include <cstring>

namespace {

// Unit rows by column: 0 scout rv, 1 fast av, 2 heavy av, 3 transporter, 4 tanker rev, 5 attack drone,
// 6 serv drone, 7 repair drone, 8 recon drone, 9 turret, 10 gun, 11 capsule, 12 cargo box.
constexpr int COLS = 13;
using col_f = float[COLS];
using col_i = int32_t[COLS];

// These arrays hold one value per unit type, not per side. build_compiled reads column k for both
// the eco and the pro row of a type, so a change here reaches both unless build_compiled sets the
// pro value apart.
const col_f eye_y = {10, 20, 25, 60, 60, 0, 0, 0, 0, 20, 20, 0, 0};
const col_f eye_z = {10, 12, 100, 100, 100, 10, 10, 10, 10, 10, -2, 12, 0};
const col_f field3 = {0.007f, 0.006f, 0.004f, 0.004f, 0.004f, 0.002f, 0.002f, 0.002f, 0.005f, 0.005f, 0.003f, 0.003f, 0};
const col_f echo_range = {3000, 5000, 7000, 8000, 5000, 4000, 4000, 4000, 2000, 5000, 2000, 4000, 5000};
const col_f divisor = {0.5f, 0.6f, 0.8f, 1, 1, 0.5f, 1, 1, 0.6f, 1, 1, 1, 0};
const col_f sonar_noise = {2600, 3000, 3000, 3000, 3000, 3000, 3000, 2000, 2000, 2000, 1000, 1500, 0};
// Eco values; the pro rows differ where noted in pro_* below.
const col_f idle_noise = {1000, 100, 100, 100, 100, 100, 200, 100, 100, 300, 100, 100, 0};
// Eco values: the 200 of the serv drone, here and in flow_factor, becomes 100 in the pro row.
const col_f engine_factor = {70, 100, 100, 100, 100, 100, 200, 100, 100, 500, 100, 100, 0};
const col_f flow_factor = {20, 100, 100, 100, 100, 100, 200, 100, 100, 500, 100, 100, 0};
const col_i max_energy = {200000, 300000, 400000, 400000, 200000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 10};
// For attack drones, serv drones, transporters, turrets and guns this is a starting value that
// class_upgrade_apply replaces.
const col_i max_armor = {8000, 10000, 20000, 40000, 4000, 1000, 1000, 1000, 1000, 5000, 1000, 10000000, 100000000};
const col_i max_payload = {5000, 7000, 9000, 50000, 5000, 1000, 1000, 1000, 1000, 1000, 100, 100, 10000};
// Nonzero for the scout, the two avs and the repair drone; repair_energy below has values in the
// same columns.
const col_i repair_rate = {2, 2, 2, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0};
const col_i repair_energy = {50, 50, 50, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0};
const col_f strafe = {0.5f, 0.3f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.2f, 0.2f, 0, 0, 0.2f, 0};
const col_f lift = {0.5f, 0.25f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.2f, 0.2f, 0, 0, 0.2f, 0};
const col_f throttle_rate = {0.9f, 1.1f, 0.9f, 0.15f, 0.2f, 0.35f, 0.25f, 0.15f, 0.15f, 0, 0, 1.1f, 0};
const col_f throttle_decay = {0.95f, 0.96f, 0.95f, 0.95f, 0.95f, 0.95f, 0.95f, 0.95f, 0.95f, 0, 0, 0.95f, 0};
const col_f thrust_gain = {0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0, 0, 0.02f, 0};
const col_f brake = {0.5f, 0.4f, 0.4f, 0.1f, 0.1f, 0.5f, 0.2f, 0.2f, 0.2f, 0, 0, 0.1f, 0};
// The pro serv drone gets 30 in place of the 20 here. Turrets and guns have 1 and a minimum of 0.
const col_f max_throttle = {30, 35, 30, 30, 30, 40, 20, 25, 20, 1, 1, 70, 1};
const col_f min_throttle = {-8, -10, -10, -10, -10, -10, -10, -10, -10, 0, 0, -30, 0};
const col_f drag_x = {0.02f, 0.0403f, 0.02f, 0.04f, 0.04f, 0.03f, 0.03f, 0.03f, 0.03f, 0.03f, 0.03f, 0.05f, 0.02f};
const col_f drag_y = {0.05f, 0.0501f, 0.03f, 0.06f, 0.06f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.02f};
const col_f drag_z = {0.004f, 0.004f, 0.007f, 0.008f, 0.008f, 0.005f, 0.005f, 0.005f, 0.005f, 0.005f, 0.005f, 0.02f, 0.02f};
const col_f damp_p = {0.93f, 0.95f, 0.95f, 0.97f, 0.97f, 0.95f, 0.95f, 0.97f, 0.97f, 0.93f, 0.93f, 0.95f, 0.98f};
const col_f damp_y = {0.93f, 0.95f, 0.94f, 0.96f, 0.96f, 0.94f, 0.94f, 0.96f, 0.96f, 0.93f, 0.93f, 0.95f, 0.98f};
const col_f damp_r = {0.91f, 0.94f, 0.94f, 0.96f, 0.96f, 0.94f, 0.94f, 0.96f, 0.96f, 0.93f, 0.93f, 0.97f, 0.98f};
const col_f resp_p = {1.5e-05f, 3e-06f, 1e-06f, 1e-06f, 5e-07f, 5e-05f, 2e-06f, 1e-05f, 1.5e-05f, 1e-05f, 1e-05f, 5e-05f, 1e-05f};
const col_f resp_y = {5e-06f, 3e-06f, 1e-06f, 1e-06f, 3e-07f, 2e-05f, 1e-05f, 3e-05f, 5e-06f, 5e-06f, 5e-06f, 5e-05f, 1e-05f};
const col_f resp_r = {2e-05f, 5e-06f, 2e-06f, 2e-06f, 1e-06f, 5e-05f, 5e-05f, 0.0001f, 2e-05f, 2e-05f, 2e-05f, 2e-05f, 1e-05f};
const col_f pitch_rate = {0.005f, 0.002f, 0.0011f, 0.0003f, 0.0003f, 0.002f, 0.002f, 0.001f, 0.002f, 0.002f, 0.003f, 0.004f, 0};
const col_f yaw_rate = {0.004f, 0, 0.0011f, 0.0004f, 0.0004f, 0.002f, 0.001f, 0.001f, 0, 0.004f, 0.0035f, 0.006f, 0};
const col_f roll_rate = {0.004f, 0.0029f, 0.0015f, 0.0002f, 0.0002f, 0.002f, 0.001f, 0.001f, 0.003f, 0, 0, 0.003f, 0};
const col_f aim_yaw_min = {0.001f, 0.0006f, 0.0005f, 0.0005f, 0.0003f, 0.0005f, 0.001f, 0.0005f, 0.0005f, 0, -9.9f, 0.0005f, 0};
const col_f aim_yaw_max = {0.003f, 0.0021f, 0.001f, 0.0003f, 0.0005f, 0.002f, 0.002f, 0.002f, 0.002f, 0, 9.9f, 0.02f, 0};
const col_f aim_pitch_min = {0, 0, 0, 0, 0, 0, 0, 0, 0, -0.2f, 0, 0, 0};
const col_f aim_pitch_max = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0.6f, 0.9f, 0, 0};
const col_f bank_pitch = {0.01f, 0.0033f, 0.001f, 0.0005f, 0.001f, 0, 0, 0, 0, 0, 0, 0.01f, 0};
const col_f bank_yaw = {0, 0.0007f, 0.001f, 0.0005f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0, 0, 0, 0};
const col_f bank_turn = {0, 0.0024f, 0, 0.0002f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0, 0, 0, 0};
const col_f sink_rate = {0, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.02f, 0.02f, 0.03f, 0.1f};
const col_f mass = {1, 2, 5, 100, 20, 1, 1, 0.5f, 0.5f, 2, 2, 0.2f, 10};
// The tanker is the one type with a resource capacity.
const col_i resource = {0, 0, 0, 0, 500000, 0, 0, 0, 0, 0, 0, 0, 0};

// Launch points: per weapon kind, 4 mounts, as text ('A' = 10, 'B' = 11).
constexpr char launch_row1[] = "2323232367676767676767676767676700006767676767670101010101010101";
// Four characters per weapon kind, one for each mount. Kind 2 reads "4545", so its mounts use
// points 4, 5, 4 and 5; kind 9 reads "ABAB", which gives 10, 11, 10 and 11.
constexpr char launch_row34[] = "01010101454532324545232332326767" "0000ABAB2323ABAB898989898989";
constexpr char launch_row56[] = "3434121257576868575768686868575700005757575768680000000000000000";
constexpr char launch_other[] = "0101010147473838565647473838474700005656474738382222222222222222";
// Each text covers every kind (three carry four characters past the last kind, which are not read).
static_assert(sizeof launch_row1 > WEAPON_KINDS * 4 && sizeof launch_row34 > WEAPON_KINDS * 4 &&
              sizeof launch_row56 > WEAPON_KINDS * 4 && sizeof launch_other > WEAPON_KINDS * 4);
// Every kind's projectile draws: with textures of its own (laser, plasma, swarm head) or with the
// laser's, which the texture load gives only to the codes of its two runs (core/core.h).
static_assert([] {
    for (const weapon_kind_row& k : weapon_kind_rows)
        if (!projectile_uses_shared_textures(k.projectile_code) && k.projectile_code != PROJECTILE_LASER &&
            k.projectile_code != PROJECTILE_PLASMA && k.projectile_code != PROJECTILE_SWHEAD)
            return false;
    return true;
}());

// The untouched starting rows. object_class_table is the working copy, which class_table_reset
// restores from here after upgrades have changed it.
object_class compiled_rows[CLASS_ROWS];
bool compiled_ready = false;

// Decodes one launch text into point numbers. The text must hold four characters for each weapon
// kind. sizeof counts the ending zero as well, which is why the checks above ask for more than
// WEAPON_KINDS * 4.
void fill_launch(object_class& c, const char* text)
{
    for (int k = 0; k < WEAPON_KINDS; ++k)
        for (int m = 0; m < 4; ++m) {
            char ch = text[k * 4 + m];
            c.launch_point[k][m] = uint8_t(ch >= 'A' ? ch - 'A' + 10 : ch - '0');
        }
}

// Fills the starting rows from the column arrays, the launch texts and the depth bands. It runs
// once, on the first call that needs the table.
void build_compiled()
{
    // Row 0 is skipped by the loop and stays zero, so an object without a valid subtype reads
    // zeros.
    std::memset(compiled_rows, 0, sizeof compiled_rows);
    for (int row = 1; row < CLASS_ROWS; ++row) {
        object_class& c = compiled_rows[row];
        // Rows 1 to 24 come in eco and pro pairs, so rows 7 and 8 both use column 3, the
        // transporter. Row 25 is the cargo box with a column of its own.
        const int k = row == 25 ? 12 : (row - 1) / 2;
        // Even rows are pro. Row 25 stands alone and belongs to neither side here.
        const bool pro = row != 25 && (row & 1) == 0;
        // Row and class code are equal up to 24, which lets class_upgrade_apply index the table by
        // code. The cargo box breaks this: its row is 25 and its code 31.
        c.class_code = row == 25 ? 31 : row;
        c.eye_offset[1] = eye_y[k];
        c.eye_offset[2] = eye_z[k];
        c.field3 = field3[k];
        c.sonar_echo_range = echo_range[k];
        c.sensor_divisor = divisor[k];
        c.sonar_noise = sonar_noise[k];
        c.engine_idle_noise = idle_noise[k];
        c.engine_noise_factor = engine_factor[k];
        c.flow_noise_factor = flow_factor[k];
        // The pro scout idles at 500 where the eco one has 1000, and the pro serv drone at 100
        // where the eco one has 200.
        if (pro && (k == 0 || k == 6))
            c.engine_idle_noise = k == 0 ? 500 : 100;
        if (pro && k == 6) {
            c.engine_noise_factor = 100;
            c.flow_noise_factor = 100;
        }
        c.max_energy = max_energy[k];
        c.max_armor = max_armor[k];
        c.max_payload = max_payload[k];
        c.repair_rate = repair_rate[k];
        c.repair_energy = repair_energy[k];
        c.strafe_thrust = strafe[k];
        c.lift_thrust = lift[k];
        c.throttle_rate = throttle_rate[k];
        c.throttle_decay = throttle_decay[k];
        c.thrust_gain = thrust_gain[k];
        c.brake = brake[k];
        c.max_throttle = (pro && k == 6) ? 30.0f : max_throttle[k];
        c.min_throttle = min_throttle[k];
        for (int w = 0; w < WEAPON_KINDS; ++w) {
            uint16_t v;
            if (w < 2) {
                // Reload times of the first two weapon kinds for columns 0 to 4; the last pair
                // serves every later column. A turret, column 9, thus gets 10 and 20.
                static const uint16_t prim[6][2] = {{3, 5}, {2, 4}, {2, 3}, {4, 6}, {10, 10}, {10, 20}};
                v = prim[k < 5 ? k : 5][w];
            } else if (k == 0) {
                // For the scout, kinds 2 and 3 reload in 10 ticks and the later ones in 30. The
                // fast av takes 50 for all of these kinds and the other types 40.
                v = w <= 3 ? 10 : 30;
            } else {
                v = k == 1 ? 50 : 40;
            }
            c.reload_ticks[w] = v;
        }
        c.primary_slots = row == 25 ? 1 : 4;
        // The launch text goes by row, not by column: the eco scout has its own, while the pro
        // scout in row 2 falls through to launch_other.
        if (row == 1)
            fill_launch(c, launch_row1);
        else if (row == 3 || row == 4)
            fill_launch(c, launch_row34);
        else if (row == 5 || row == 6)
            fill_launch(c, launch_row56);
        else
            fill_launch(c, launch_other);
        c.linear_drag[0] = drag_x[k];
        c.linear_drag[1] = drag_y[k];
        c.linear_drag[2] = drag_z[k];
        c.spin_damping[0] = damp_p[k];
        c.spin_damping[1] = damp_y[k];
        c.spin_damping[2] = damp_r[k];
        c.spin_response[0] = resp_p[k];
        c.spin_response[1] = resp_y[k];
        c.spin_response[2] = resp_r[k];
        c.pitch_rate = pitch_rate[k];
        c.yaw_rate = yaw_rate[k];
        c.roll_rate = roll_rate[k];
        c.aim_yaw_min = aim_yaw_min[k];
        c.aim_yaw_max = aim_yaw_max[k];
        c.aim_pitch_min = aim_pitch_min[k];
        c.aim_pitch_max = aim_pitch_max[k];
        c.bank_pitch_gain = bank_pitch[k];
        c.bank_yaw_gain = bank_yaw[k];
        c.bank_turn_gain = bank_turn[k];
        c.sink_rate = sink_rate[k];
        c.mass = mass[k];
        // The limits are set without a mission offset here. class_upgrade_apply writes them again
        // from the same table with the offset added. The fifth number of a band is not copied.
        c.shallow_damage_limit = depth_band_table[row][0];
        c.shallow_limit = depth_band_table[row][1];
        c.depth_limit = depth_band_table[row][2];
        c.depth_damage_limit = depth_band_table[row][3];
        c.resource_capacity = resource[k];
    }
    // Set last, once the rows are complete; class_table_reset and class_upgrade_apply test it.
    compiled_ready = true;
}

// ---------------------------------------------------------------------------------------------
// Weapon rows, made from the kind rows (sim/weapon_kinds.h) by level.

struct weapon_table_holder {
    weapon_class rows[WEAPON_ROWS];
    // Builds every weapon row during program start. The kind rows are compile-time constants, so
    // this does not depend on another file having been initialised first.
    weapon_table_holder()
    {
        std::memset(rows, 0, sizeof rows);
        // Row 0 stays zero as the row for no weapon data. Each other row number is split into a
        // kind and a level by weapon_kind and weapon_level.
        for (int r = 1; r < WEAPON_ROWS; ++r) {
            const weapon_kind_row& k = weapon_kind_rows[weapon_kind(r)];
            const int l = weapon_level(r);
            weapon_class& w = rows[r];
            w.projectile_code = k.projectile_code;
            w.launch_dir = k.launch_dir;
            w.damage_kind = k.damage_kind;
            // Values indexed by l differ from level to level. The ones without an index are the
            // same for every level of the kind, so changing one in the kind row changes all its
            // levels.
            w.damage = k.damage[l];
            w.glow_colour = k.glow_colour;
            w.glow_size = k.glow_size;
            w.light_radius = k.light_radius;
            w.light_on = k.light_on;
            w.light_colour = k.light_colour;
            w.blast_radius = k.blast_radius;
            w.blast_damage = k.blast_damage[l];
            w.blast_size = k.blast_size;
            w.blast_light_radius = k.blast_light_radius;
            w.blast_mark_ticks = k.blast_mark_ticks;
            w.blast_light_on = k.blast_light_on;
            w.blast_light_colour = k.blast_light_colour;
            w.blast_bubbles = k.blast_bubbles;
            w.energy_or_weight = k.energy_or_weight;
            w.life_ticks = k.life_ticks[l];
            w.thrust_after = k.thrust_after[l];
            w.arm_after = k.arm_after[l];
            w.speed = k.speed[l];
            w.drag = k.drag;
            w.steer_gain = k.steer_gain[l];
            w.seeker_cos = k.seeker_cos[l];
            w.seeker_range = k.seeker_range[l];
            w.hit_radius = k.hit_radius;
            w.cargo_value = k.cargo_value;
            w.fire_sound = k.fire_sound;
            w.blast_sound = k.blast_sound;
            w.fire_effect = k.fire_effect;
            w.fire_noise = k.fire_noise;
            w.run_mark_ticks = k.run_mark_ticks;
            w.seeker_mode = k.seeker_mode;
        }
    }
};
const weapon_table_holder weapon_holder;

struct debris_table_holder {
    debris_class rows[DEBRIS_ROWS];
    // Builds the table at program start: row 0 gets small values of its own, and rows 1 to 44 are
    // filled from the spans below.
    debris_table_holder()
    {
        std::memset(rows, 0, sizeof rows);
        // Row 0 sets no wreck sound, debris count or splash, so these stay zero from the memset.
        debris_class& f = rows[0];
        f.bubble_count = 10;
        f.mark_ticks = 10;
        f.flash_size[0] = f.flash_size[1] = 10;
        f.flash_light_step = -3;
        f.flash_size_step = 5;
        f.flash_light_radius = 100;
        f.flash_light_on = 2;
        f.flash_light_colour = 6;
        // One run of rows with the same values; first and last are both included.
        struct span {
            int first, last, debris, mark;
            float light, damage, radius;
        };
        // The spans cover rows 1 to 44 without gaps or overlaps, and a new span has to keep that,
        // since a later one overwrites an earlier one. Row 30, for example, falls in {28, 37,
        // ...}: 25 debris, mark 150, light 400, damage 1000 and radius 3200.
        static const span spans[] = {
            {1, 2, 10, 150, 400, 500, 1600},   {3, 4, 20, 150, 400, 500, 1600},
            {5, 6, 30, 150, 400, 500, 1600},   {7, 8, 50, 150, 400, 500, 1600},
            {9, 10, 40, 150, 400, 500, 1600},  {11, 25, 10, 150, 400, 500, 1600},
            {26, 27, 30, 150, 400, 1000, 3200}, {28, 37, 25, 150, 400, 1000, 3200},
            {38, 39, 2, 150, 400, 500, 3200},  {40, 40, 0, 150, 400, 300, 960},
            {41, 41, 10, 150, 400, 1000, 3200}, {42, 42, 10, 150, 400, 1000, 3200},
            {43, 43, 0, 50, 100, 100, 960},    {44, 44, 0, 50, 200, 100, 960},
        };
        for (const span& s : spans)
            for (int r = s.first; r <= s.last; ++r) {
                debris_class& d = rows[r];
                d.wreck_sound = int32_t(0xffff0000u);
                d.debris_count = s.debris;
                d.bubble_count = 100;
                d.mark_ticks = s.mark;
                d.flash_size[0] = d.flash_size[1] = 150;
                d.flash_light_step = -11;
                d.flash_size_step = 10;
                d.flash_light_radius = s.light;
                d.flash_light_on = 1;
                d.flash_light_colour = 27;
                d.wreck_splash_damage = s.damage;
                // Changes at row 25, although the span table already changes its damage and radius
                // at the same place.
                d.wreck_splash_unused = r <= 25 ? 5.0f : 20.0f;
                d.wreck_splash_radius = s.radius;
            }
    }
};
const debris_table_holder debris_holder;

// ---------------------------------------------------------------------------------------------
// Class upgrades: armour by level as given; the other fields follow the pattern of the given records.

const int32_t upgrade_armor[10][24] = {
    {1500, 1400, 1500, 2200, 2600, 3000, 3400, 3800, 2200, 2600, 2000, 3400, 3800, 2200, 4000, 4000, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500},
    {1000, 1400, 1800, 1500, 2600, 3000, 3400, 3800, 1400, 1800, 2200, 2000, 3000, 3400, 4000, 4000, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500},
    {2000, 2000, 5000, 5000, 2000, 620, 10000, 10000, 3000, 4000, 5000, 6000, 700, 9000, 15000, 15000, 4000, 5000, 6000, 7000, 9000, 10, 12000, 15000},
    {2000, 3000, 4000, 5000, 6000, 7000, 9000, 10000, 3000, 4000, 5000, 6000, 7000, 9000, 15000, 15000, 4000, 5000, 6000, 7000, 9000, 10000, 12000, 15000},
    {1000, 1000, 2000, 2000, 3000, 3000, 4000, 1000, 2000, 2000, 3000, 3000, 4000, 4000, 1000, 2000, 2000, 3000, 3000, 4000, 4000, 4000, 3000, 5000},
    {1000, 1000, 2000, 2000, 3000, 3000, 500, 5000, 1000, 2000, 2000, 3000, 3000, 4000, 4000, 1000, 2000, 2000, 3000, 3000, 4000, 4000, 3000, 5000},
    {10000, 15000, 15000, 25000, 30000, 40000, 50000, 60000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 75000, 90000},
    {5000, 15000, 5000, 15000, 2000, 20000, 50000, 60000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 75000, 90000},
    {500, 600, 700, 800, 900, 1000, 1100, 1200, 600, 700, 800, 900, 1000, 600, 700, 800, 900, 1000, 1100, 1200, 1100, 1200, 1500, 2000},
    {500, 600, 700, 800, 900, 1000, 1100, 1200, 600, 700, 800, 900, 1000, 1100, 1200, 600, 700, 800, 900, 1000, 1100, 1200, 1500, 2000},
};

// Linear step from a to b over levels 0-15 (levels 16-23 repeat the curve from level 8).
float ramp(float a, float b, int level)
{
    // Levels 16 to 23 become steps 8 to 15, so level 16 equals level 8 and level 23 equals level
    // 15. The ramp from 0.1 to 0.25 gives 0.15 at level 5.
    int t = level < 16 ? level : level - 8;
    return a + (b - a) * float(t) / 15.0f;
}
uint16_t ramp_u(int a, int b, int level)
{
    int t = level < 16 ? level : level - 8;
    // Whole-number arithmetic, cut towards zero, so a falling ramp stays at or slightly above the
    // exact line. From 20 to 10 at level 7 it is 20 - 70 / 15 = 20 - 4 = 16. Step 15 gives exactly
    // b.
    return uint16_t(a + (b - a) * t / 15);
}

// Makes the record of one class pair, side and level. The pair order must match
// class_upgrade_codes and upgrade_armor; level runs from 0 to 23.
class_upgrade make_upgrade(int pair, bool eco, int level)
{
    // Starts from zero, and what a case leaves out stays zero. Turrets and guns thus have no
    // strafe, lift, throttle rate or roll, and class_upgrade_apply copies those zeros into the
    // table.
    class_upgrade u{};
    // The armour rows alternate pro and eco: an eco turret is pair 1, so it reads row 3.
    u.max_armor = upgrade_armor[pair * 2 + (eco ? 1 : 0)][level];
    switch (pair) {
    case 0: { // attack drones
        bool strong = (!eco && (level == 7 || level == 14 || level == 15 || level == 12)) ||
                      (eco && (level == 7 || level == 14 || level == 15));
        // Tested before the strong levels. From level 16 on, attack drones have fixed values and
        // do not follow the ramps.
        if (level >= 16) {
            u.strafe_thrust = u.lift_thrust = 0.1f;
            u.throttle_rate = 0.35f;
            u.max_throttle = 30;
            u.pitch_rate = u.yaw_rate = u.roll_rate = 0.001f;
            u.reload_ticks[0] = 40;
            u.reload_ticks[1] = 60;
        } else if (strong) {
            u.strafe_thrust = u.lift_thrust = 0.3f;
            u.throttle_rate = 0.45f;
            // The strong levels differ by side. Pro has 50 at level 12 and 30 at the others; eco
            // has 55 at level 7 and 60 at levels 14 and 15.
            u.max_throttle = !eco ? (level == 12 ? 50.0f : 30.0f) : (level == 7 ? 55.0f : 60.0f);
            u.pitch_rate = u.yaw_rate = u.roll_rate = 0.003f;
            u.reload_ticks[0] = 60;
            u.reload_ticks[1] = 80;
        } else {
            u.strafe_thrust = u.lift_thrust = ramp(0.1f, 0.25f, level);
            u.throttle_rate = ramp(0.25f, 0.4f, level);
            u.max_throttle = 30;
            u.pitch_rate = u.yaw_rate = u.roll_rate = ramp(0.001f, 0.0025f, level);
            u.reload_ticks[0] = 60;
            u.reload_ticks[1] = 80;
        }
        break;
    }
    case 1: // turrets
        u.max_throttle = 1;
        u.pitch_rate = ramp(0.001f, 0.002f, level);
        u.yaw_rate = ramp(0.002f, 0.004f, level);
        u.reload_ticks[0] = ramp_u(20, 10, level);
        u.reload_ticks[1] = ramp_u(50, 30, level);
        // Two pro turret levels depart from the ramp: level 4, used by mission 5, fires faster,
        // and level 21, used by mission 22, has a first reload of 100.
        if (!eco && level == 4) {
            u.reload_ticks[0] = 5;
            u.reload_ticks[1] = 20;
        }
        if (!eco && level == 21) {
            u.reload_ticks[0] = 100;
            u.reload_ticks[1] = 30;
        }
        break;
    case 2: // serv drones
        u.strafe_thrust = u.lift_thrust = ramp(0.1f, 0.3f, level);
        u.throttle_rate = ramp(0.25f, 0.45f, level);
        u.max_throttle = ramp(15, 45, level);
        u.pitch_rate = u.yaw_rate = ramp(0.002f, 0.004f, level);
        u.roll_rate = ramp(0.002f, 0.006f, level);
        // The largest 16-bit value keeps these two kinds from coming round again in practice. Zero
        // would not do, because class_upgrade_apply turns a zero reload into 50.
        u.reload_ticks[0] = u.reload_ticks[1] = 65535;
        break;
    case 3: // transporters
        u.strafe_thrust = u.lift_thrust = 0.1f;
        u.throttle_rate = 0.15f;
        // Eco transporters run at half speed at levels 2 and 3, which are missions 3 and 4.
        u.max_throttle = (eco && (level == 2 || level == 3)) ? 15.0f : 30.0f;
        u.pitch_rate = 0.0003f;
        u.yaw_rate = 0.0004f;
        u.roll_rate = 0.0002f;
        u.reload_ticks[0] = ramp_u(20, 10, level);
        u.reload_ticks[1] = ramp_u(50, 30, level);
        break;
    default: // guns
        u.max_throttle = 1;
        u.pitch_rate = ramp(0.0012f, 0.0038f, level);
        u.yaw_rate = ramp(0.0015f, 0.0042f, level);
        u.reload_ticks[0] = ramp_u(20, 6, level);
        u.reload_ticks[1] = ramp_u(45, 15, level);
        break;
    }
    return u;
}

// Fills all upgrade records at program start, 5 pairs by 2 sides by 24 levels, which makes 240.
struct upgrade_holder {
    class_upgrade rows[UPGRADE_RECORDS];
    upgrade_holder()
    {
        // The same index formula is used in class_upgrade_apply, and the two must change together.
        // Side 1 is eco.
        for (int pair = 0; pair < 5; ++pair)
            for (int side = 0; side < 2; ++side)
                for (int level = 0; level < 24; ++level)
                    rows[pair * 48 + side * 24 + level] = make_upgrade(pair, side == 1, level);
    }
};
const upgrade_holder upgrade_rows;

} // namespace

// The table the game reads. It is zero until class_table_reset or class_upgrade_apply has run.
object_class object_class_table[CLASS_ROWS];
const class_upgrade* const class_upgrade_table = upgrade_rows.rows;
// Class codes of the five upgraded pairs, the pro code before the eco one: attack drones, turrets,
// serv drones, transporters, guns. This order matches the side and pair order of the upgrade
// records.
const uint8_t class_upgrade_codes[10] = {12, 11, 20, 19, 14, 13, 8, 7, 22, 21};

// One band per class row: the first two numbers are the shallow limits, the next two the deep
// ones. Rows 1 to 22 share a band, the capsules in rows 23 and 24 have shallow limits 2000 lower,
// and row 25 is the cargo box.
const int32_t depth_band_table[CLASS_ROWS][5] = {
    {0, 0, 0, 0, 0},
#define BAND {29650, 29700, 29950, 30000, -1}
    BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND,
    BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND, BAND,
#undef BAND
    {27650, 27700, 29950, 30000, -1},
    {27650, 27700, 29950, 30000, -1},
    {0, 100, 100000, 110000, -1},
};
// Read in pairs from index 1: the odd entry shifts the shallow limits and the even entry after it
// the deep limits, for two missions in a row.
const int32_t mission_depth_offsets[25] = {0, 45, -10, -60, 80, -200, 85, -150, 25, 0, 0, -120, 0,
                                           45, -10, 60, 40, -80, 20, 0, 10, 45, -10, 0, 0};

// Rows not written out, and entries missing from a short row, are zero. The list ends at row 18,
// so rows 19 to 49 are zero throughout.
const uint16_t class_constants[50][16] = {
    {0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006, 0x2006,
     0x2006, 0x2006, 0x2006},
    {0, 0x2004, 0x2002}, {0, 0x2004, 0x2002}, {0x2002, 0x2004}, {0x2002, 0x2004},
    {0, 0x2004, 0x2002}, {0, 0x2004, 0x2002}, {0x2002, 0x2004}, {0x2002, 0x2004},
    {}, {}, {0x2002, 0, 0x2004}, {0x2002, 0, 0x2004}, {}, {}, {}, {},
    {0, 0x2004, 0x2002}, {0, 0x2004, 0x2002},
};

// Indexed by class code minus one for codes 1 to 48. The six empty names hold the places of codes
// 25 to 30, so removing them would shift every later name. The buildings start at index 32.
const char* const object_type_names[48] = {
    "eco scout rv", "pro scout rv", "eco fast av", "pro fast av", "eco heavy av", "pro heavy av",
    "eco transporter", "pro transporter", "eco tanker rev", "pro tanker rev", "eco attack drone",
    "pro attack drone", "eco serv drone", "pro serv drone", "eco repair drone", "pro repair drone",
    "eco recon drone", "pro recon drone", "eco turret", "pro turret", "eco gun", "pro gun", "eco capsule",
    "pro capsule", "", "", "", "", "", "", "eco cargo box", "pro cargo box", "eco base command",
    "pro base command", "eco production facility", "pro production facility", "eco research facility",
    "pro research facility", "eco weapons facility", "pro weapons facility", "eco resource rpp",
    "pro resource rpp", "eco rec unit", "pro rec unit", "eco sonar post", "pro sonar post", "turret base",
    "docking bay",
};

// Row 0 has a stock of its own, and each macro is named after the rows it fills: R710 covers rows
// 7 to 10. Each has to be repeated once per row, because a row left out would move the later ones
// up and leave zeros at the end.
const int32_t base_stock_table[25][12] = {
    {100, 100, 100, 100, 50, 50, 50, 50, 50, 50, 50, 50},
#define R16 {200, 150, 50, 120, 100, 100, 50, 50, 50, 50, 50, 100}
#define R710 {200, 150, 50, 120, 100, 100, 100, 50, 50, 50, 50, 120}
#define R1114 {250, 180, 50, 180, 150, 130, 100, 50, 50, 50, 50, 120}
#define R1516 {250, 180, 50, 180, 150, 130, 150, 100, 100, 100, 100, 120}
#define R1724 {250, 180, 50, 180, 150, 130, 150, 100, 100, 100, 100, 150}
    R16, R16, R16, R16, R16, R16, R710, R710, R710, R710, R1114, R1114, R1114, R1114, R1516, R1516,
    R1724, R1724, R1724, R1724, R1724, R1724, R1724, R1724,
#undef R16
#undef R710
#undef R1114
#undef R1516
#undef R1724
};

// The pointer is fixed, but the rows behind it are filled during program start. Another file's
// static initialiser may therefore still find zeros here and in debris_table.
const weapon_class* const weapon_class_table = weapon_holder.rows;
const debris_class* const debris_table = debris_holder.rows;

// Puts every class row back to its starting values, which drops upgrades and mission depth offsets
// applied earlier.
void class_table_reset()
{
    if (!compiled_ready)
        build_compiled();
    std::memcpy(object_class_table, compiled_rows, sizeof object_class_table);
}

// Writes the values of a mission into the working table. The ten upgraded classes get new armour,
// thrust, turn rates and reload times and keep their other fields; every row from 1 on gets its
// depth limits.
void class_upgrade_apply(int32_t mission)
{
    // Makes sure the fields not written below hold their starting values on the first use. Later
    // calls do not reset the table.
    if (!compiled_ready)
        class_table_reset();
    // Missions 1 to 24 use levels 0 to 23, and a number outside that range uses level 0.
    const int level = (mission >= 1 && mission <= 24) ? mission - 1 : 0;
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < 5; ++k) {
            object_class& c = object_class_table[class_upgrade_codes[2 * k + side]];
            // For mission 5 and the eco turret, k is 1, side is 1 and level is 4, so the record is
            // 48 + 24 + 4 = 76 and the class code is 19.
            const class_upgrade& u = class_upgrade_table[k * 48 + side * 24 + level];
            c.max_armor = u.max_armor;
            c.strafe_thrust = u.strafe_thrust;
            c.lift_thrust = u.lift_thrust;
            c.throttle_rate = u.throttle_rate;
            c.max_throttle = u.max_throttle;
            c.pitch_rate = u.pitch_rate;
            c.yaw_rate = u.yaw_rate;
            c.roll_rate = u.roll_rate;
            // make_upgrade sets the first two kinds only, so the rest are zero here and become 50,
            // replacing the starting reload times.
            for (int w = 0; w < WEAPON_KINDS; ++w)
                c.reload_ticks[w] = u.reload_ticks[w] ? u.reload_ticks[w] : 50;
        }
    int32_t a = 0, b = 0;
    if (mission >= 1 && mission <= 24) {
        // An even mission uses the entries of the odd one before it: missions 5 and 6 both take j
        // = 5. Mission 24 takes 23 and 24, the last two entries.
        const int j = (mission & 1) ? mission : mission - 1;
        a = mission_depth_offsets[j];
        b = mission_depth_offsets[j + 1];
    }
    for (int row = 1; row < CLASS_ROWS; ++row) {
        object_class& c = object_class_table[row];
        // Always computed from the constant band, so repeated calls do not add up. In mission 5
        // the offsets are -200 and 85: a shallow damage limit of 29650 becomes 29450 and a depth
        // limit of 29950 becomes 30035.
        c.shallow_damage_limit = depth_band_table[row][0] + a;
        c.shallow_limit = depth_band_table[row][1] + a;
        c.depth_limit = depth_band_table[row][2] + b;
        c.depth_damage_limit = depth_band_table[row][3] + b;
    }
}

// Returns the readable name of a class code, or an empty string and never null when the code has
// none.
const char* class_name(uint8_t code)
{
    // Code 49 passes the outer test but lies past the 48 names, so the inner test gives it an
    // empty string.
    if (code >= 1 && code < 50)
        return code - 1 < 48 ? object_type_names[code - 1] : "";
    // Codes 51 to 66 name the buildings again: 51 reads index 32, "eco base command", and 66 reads
    // index 47, "docking bay".
    if (code >= 51 && code <= 66)
        return object_type_names[code - 19];
    return "";
}
