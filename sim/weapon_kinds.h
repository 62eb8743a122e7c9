// The weapon kinds: one row per kind, with the names the screens show. A kind's four levels become
// rows 4k+1 .. 4k+4 of weapon_class_table (row 0 is no weapon); the cockpit's name list and the
// bay's labels are read from here. Adding a kind is one row below (sim/sim.h includes this file, so
// WEAPON_ROWS follows).
#pragma once
#include <cstdint>
#include <iterator>

// Class codes of the projectile objects that weapons fire.
enum projectile_code : uint8_t {
    // The values are written out because they are object class codes, not positions in the kind
    // table. From here to PROJECTILE_DW_FLARE a code is its kind index plus 151: kind 2 fires 153,
    // kind 14 fires 165.
    PROJECTILE_RF_TORPEDO = 153,
    PROJECTILE_HW_TORPEDO = 154,
    PROJECTILE_LM_FLARE = 155,
    PROJECTILE_SG_TORPEDO = 156,
    PROJECTILE_TRACKER = 157,
    PROJECTILE_BLAST_TORPEDO = 158,
    PROJECTILE_SWHEAD = 159,
    PROJECTILE_BACKSHOT = 160,
    PROJECTILE_CD_POD = 161,
    PROJECTILE_EMP_POD = 162,
    PROJECTILE_EB_MINE = 163,
    PROJECTILE_ED_CARGO = 164,
    PROJECTILE_DW_FLARE = 165,
    // The run of codes breaks here, while the laser and plasma are kinds 0 and 1 in the table.
    // Subtracting a constant from a code therefore does not give the kind for these two; go
    // through the row's projectile_code instead.
    PROJECTILE_LASER = 171,
    PROJECTILE_PLASMA = 172,
};

// blast_sound: a random sound of sound group 0.
constexpr int32_t BLAST_SOUND_RANDOM = int32_t(0xffff0000u);

// One kind: its names, then the weapon_class fields it gives its rows (arrays of four: by level).
struct weapon_kind_row {
    // The leading spaces are part of the string, so trimming or re-indenting a name moves its
    // label in the bay.
    const char* bay_name;     // the bay's slot label, padded as the bay draws it
    // Null for the laser, plasma and SwHead rows, so test it before using it as a string. It
    // cannot be derived from bay_name by trimming, since some names are shortened: "Blast Torpedo"
    // becomes "Blast Torp.".
    const char* cockpit_name; // the cockpit's hold and readout name; nullptr: not listed there
    // Not the kind index. Kinds 0, 1, 2 and 8 share group 0, and the remaining kinds take 1 to 11
    // in table order, so the two numberings drift apart: kind 7 is group 5, but kind 9 is group 6.
    uint8_t bay_group;        // the bay's picture and description (dock_group_file, dock_descriptions)
    // Single values, so the four levels of a kind share them. A seeker_mode of 0 does not mean the
    // kind has no seeker: the HW torpedo has mode 0 with a seeker_range of 10000 and a steer_gain
    // above zero.
    uint8_t projectile_code, launch_dir, seeker_mode, damage_kind;
    // A speed of 0 is a legal entry, used by the SwHead, EB Mine, ED Cargo and DW Flare rows, so
    // code that divides by speed must allow for it. drag is one value for the whole kind, while
    // speed and steer_gain may change with the level.
    float speed[4], drag, steer_gain[4];
    // As a cosine, a smaller seeker_cos stands for a wider angle: 0.4 is about 66 degrees, 0 is 90
    // and -1 is 180. The SG torpedo goes from 0.3 to 0 over its levels, about 73 to 90 degrees. A
    // cosine of 0 does not mark a missing seeker, since the Blast Torpedo pairs it with a range of
    // 10000; the rows without a seeker have a range of 0.
    float seeker_cos[4], seeker_range[4];
    // In each row thrust_after and arm_after are at most life_ticks, and they are set in relation
    // to it: the RF torpedo has 490 and 470 against a life of 500, gaps of 10 and 30. When
    // changing a life, look at the other two as well, or the gaps change with it.
    int32_t life_ticks[4], thrust_after[4], arm_after[4];
    // 0 in the SwHead row, which relies on its blast_radius of 800 instead; the other kinds use 10
    // to 50.
    float hit_radius;
    // Whole numbers, unlike blast_damage, and rising with each level in every row.
    int32_t damage[4];
    // Rows with a blast_radius of 0 also have zero blast_damage, but the reverse does not hold:
    // the CD Pod has a radius of 1000 and no blast damage. Test the radius, not the damage, to
    // learn whether a kind has an area of effect.
    float blast_radius, blast_damage[4];
    // Independent of blast_radius: the laser has a size of 5 and the plasma a light radius of 100,
    // though both have a blast_radius of 0.
    float blast_size, blast_light_radius;
    // blast_light_on is not a plain flag. The laser and plasma rows hold 2 and the others 1, so
    // storing it as a bool would lose the difference.
    uint8_t blast_light_on, blast_light_colour;
    // blast_sound is signed, and BLAST_SOUND_RANDOM converts to -65536, so it must be recognised
    // before the value is used as an index or compared as a sound number.
    int32_t blast_bubbles, blast_mark_ticks, blast_sound;
    // energy_or_weight carries one of two quantities depending on the kind, so its numbers are not
    // comparable across all rows. cargo_value is 0 in exactly the rows whose cockpit_name is null;
    // keep the two in step when adding a kind.
    int32_t energy_or_weight, cargo_value, fire_sound, fire_effect;
    float fire_noise, run_mark_ticks;
    // A glow_colour of 0 does not mean there is no glow: the Backshot row has colour 0 with size
    // 70. The size tells them apart. Both are bytes, and a constant above 255 in a braced row
    // fails to compile instead of wrapping.
    uint8_t glow_colour, glow_size;
    // A radius above 0 does not imply a lit object: the LM Flare row has a radius of 300 with
    // light_on at 0. Read light_on separately.
    float light_radius;
    uint8_t light_on, light_colour;
};

// Repeats one value for the four levels. Writing {80} instead would compile but give {80, 0, 0,
// 0}, leaving levels two to four at zero. A macro is used because an array member needs a braced
// list, which a function cannot return.
#define L4(v) {v, v, v, v}
// Position is data here: the third level of kind 5 is row 4 * 5 + 3 = 23. Inserting a kind in the
// middle shifts the row numbers of all later kinds by four, while appending leaves them alone.
// Designators must follow the field order of weapon_kind_row, and a field left out silently
// becomes zero. Being constexpr lets the checks below read the table while compiling.
inline constexpr weapon_kind_row weapon_kind_rows[] = {
    // kind 0: rows 1-4
    {.bay_name = "    Laser", .cockpit_name = nullptr, .bay_group = 0,
     .projectile_code = PROJECTILE_LASER, .launch_dir = 0, .seeker_mode = 0, .damage_kind = 0,
     .speed = L4(80), .drag = 0, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = L4(50), .thrust_after = L4(50), .arm_after = L4(50), .hit_radius = 10,
     .damage = {200, 300, 400, 500}, .blast_radius = 0, .blast_damage = L4(0),
     .blast_size = 5, .blast_light_radius = 0, .blast_light_on = 2, .blast_light_colour = 12,
     .blast_bubbles = 10, .blast_mark_ticks = 50, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 50, .cargo_value = 0, .fire_sound = 4, .fire_effect = 1,
     .fire_noise = 100, .run_mark_ticks = 0, .glow_colour = 0, .glow_size = 0,
     .light_radius = 100, .light_on = 1, .light_colour = 27},
    // kind 1: rows 5-8
    {.bay_name = "   Plasma", .cockpit_name = nullptr, .bay_group = 0,
     .projectile_code = PROJECTILE_PLASMA, .launch_dir = 0, .seeker_mode = 0, .damage_kind = 0,
     .speed = L4(50), .drag = 0, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = {50, 60, 70, 80}, .thrust_after = {50, 60, 70, 80}, .arm_after = {50, 60, 70, 80}, .hit_radius = 10,
     .damage = {800, 1100, 1300, 1500}, .blast_radius = 0, .blast_damage = L4(0),
     .blast_size = 15, .blast_light_radius = 100, .blast_light_on = 2, .blast_light_colour = 15,
     .blast_bubbles = 20, .blast_mark_ticks = 80, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 100, .cargo_value = 0, .fire_sound = 3, .fire_effect = 1,
     .fire_noise = 200, .run_mark_ticks = 0, .glow_colour = 0, .glow_size = 0,
     .light_radius = 150, .light_on = 1, .light_colour = 12},
    // kind 2: rows 9-12
    {.bay_name = "   RF Torpedo", .cockpit_name = "RF Torpedo", .bay_group = 0,
     .projectile_code = PROJECTILE_RF_TORPEDO, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 0,
     .speed = {2.3f, 2.5f, 2.7f, 2.9f}, .drag = 0.04f, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 20,
     .damage = {2000, 2100, 2300, 2500}, .blast_radius = 500, .blast_damage = L4(100),
     .blast_size = 20, .blast_light_radius = 100, .blast_light_on = 1, .blast_light_colour = 18,
     .blast_bubbles = 20, .blast_mark_ticks = 100, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 10, .fire_sound = 1, .fire_effect = 1,
     .fire_noise = 150, .run_mark_ticks = 3, .glow_colour = 0, .glow_size = 0,
     .light_radius = 0, .light_on = 0, .light_colour = 0},
    // kind 3: rows 13-16
    {.bay_name = "  HW Torpedo", .cockpit_name = "HW Torpedo", .bay_group = 1,
     .projectile_code = PROJECTILE_HW_TORPEDO, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 0,
     .speed = L4(2.3f), .drag = 0.06f, .steer_gain = L4(0.0001f),
     .seeker_cos = L4(0.4f), .seeker_range = L4(10000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = {470, 480, 480, 480}, .hit_radius = 20,
     .damage = {2000, 2100, 2300, 2500}, .blast_radius = 1000, .blast_damage = L4(1000),
     .blast_size = 50, .blast_light_radius = 200, .blast_light_on = 1, .blast_light_colour = 15,
     .blast_bubbles = 40, .blast_mark_ticks = 150, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 10, .fire_sound = 2, .fire_effect = 1,
     .fire_noise = 300, .run_mark_ticks = 3, .glow_colour = 0, .glow_size = 0,
     .light_radius = 0, .light_on = 0, .light_colour = 0},
    // kind 4: rows 17-20
    {.bay_name = "    LM Flare", .cockpit_name = "LM Flare", .bay_group = 2,
     .projectile_code = PROJECTILE_LM_FLARE, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 3,
     .speed = L4(3), .drag = 0.09f, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = L4(700), .thrust_after = L4(690), .arm_after = L4(680), .hit_radius = 20,
     .damage = {100, 200, 300, 500}, .blast_radius = 0, .blast_damage = L4(0),
     .blast_size = 10, .blast_light_radius = 10, .blast_light_on = 1, .blast_light_colour = 6,
     .blast_bubbles = 10, .blast_mark_ticks = 0, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 5, .fire_sound = 1, .fire_effect = 1,
     .fire_noise = 300, .run_mark_ticks = 3, .glow_colour = 2, .glow_size = 100,
     .light_radius = 300, .light_on = 0, .light_colour = 6},
    // kind 5: rows 21-24
    {.bay_name = "  SG Torpedo", .cockpit_name = "SG Torpedo", .bay_group = 3,
     .projectile_code = PROJECTILE_SG_TORPEDO, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 0,
     .speed = {2, 2.1f, 2.2f, 2.3f}, .drag = 0.04f, .steer_gain = {0.0002f, 0.00022f, 0.00024f, 0.00026f},
     .seeker_cos = {0.3f, 0.2f, 0.1f, 0}, .seeker_range = L4(10000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 20,
     .damage = {2000, 2100, 2300, 2500}, .blast_radius = 1000, .blast_damage = L4(1000),
     .blast_size = 50, .blast_light_radius = 300, .blast_light_on = 1, .blast_light_colour = 27,
     .blast_bubbles = 40, .blast_mark_ticks = 120, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 20, .fire_sound = 1, .fire_effect = 1,
     .fire_noise = 300, .run_mark_ticks = 3, .glow_colour = 4, .glow_size = 50,
     .light_radius = 210, .light_on = 0, .light_colour = 12},
    // kind 6: rows 25-28
    {.bay_name = "     Tracker", .cockpit_name = "Tracker", .bay_group = 4,
     .projectile_code = PROJECTILE_TRACKER, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 0,
     .speed = {2.6f, 2.8f, 3, 3.2f}, .drag = 0.1f, .steer_gain = {0.00015f, 0.0002f, 0.00025f, 0.0003f},
     .seeker_cos = L4(-1), .seeker_range = L4(10000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 20,
     .damage = {2000, 2100, 2300, 2500}, .blast_radius = 1000, .blast_damage = L4(1000),
     .blast_size = 50, .blast_light_radius = 200, .blast_light_on = 1, .blast_light_colour = 0,
     .blast_bubbles = 40, .blast_mark_ticks = 150, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 20, .fire_sound = 2, .fire_effect = 1,
     .fire_noise = 500, .run_mark_ticks = 3, .glow_colour = 3, .glow_size = 30,
     .light_radius = 210, .light_on = 0, .light_colour = 9},
    // kind 7: rows 29-32
    {.bay_name = " Blast Torpedo", .cockpit_name = "Blast Torp.", .bay_group = 5,
     .projectile_code = PROJECTILE_BLAST_TORPEDO, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 0,
     .speed = {3, 3, 3.1f, 3.2f}, .drag = 0.1f, .steer_gain = {6e-05f, 8e-05f, 0.0001f, 0.00012f},
     .seeker_cos = L4(0), .seeker_range = L4(10000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 20,
     .damage = {800, 1000, 1500, 2000}, .blast_radius = 500, .blast_damage = {800, 1000, 1500, 2000},
     .blast_size = 20, .blast_light_radius = 200, .blast_light_on = 1, .blast_light_colour = 15,
     .blast_bubbles = 20, .blast_mark_ticks = 100, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 30, .fire_sound = 2, .fire_effect = 1,
     .fire_noise = 300, .run_mark_ticks = 3, .glow_colour = 4, .glow_size = 40,
     .light_radius = 300, .light_on = 0, .light_colour = 12},
    // kind 8: rows 33-36
    {.bay_name = "   SwHead", .cockpit_name = nullptr, .bay_group = 0,
     .projectile_code = PROJECTILE_SWHEAD, .launch_dir = 0, .seeker_mode = 0, .damage_kind = 0,
     .speed = L4(0), .drag = 0.02f, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = L4(20), .thrust_after = L4(15), .arm_after = L4(20), .hit_radius = 0,
     .damage = {500, 600, 700, 800}, .blast_radius = 800, .blast_damage = {500, 600, 700, 800},
     .blast_size = 20, .blast_light_radius = 20, .blast_light_on = 1, .blast_light_colour = 18,
     .blast_bubbles = 10, .blast_mark_ticks = 50, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 0, .fire_sound = 2, .fire_effect = 0,
     .fire_noise = 0, .run_mark_ticks = 0, .glow_colour = 8, .glow_size = 20,
     .light_radius = 150, .light_on = 1, .light_colour = 15},
    // kind 9: rows 37-40
    {.bay_name = "Backshot Torp.", .cockpit_name = "Backshot T.", .bay_group = 6,
     .projectile_code = PROJECTILE_BACKSHOT, .launch_dir = 3, .seeker_mode = 3, .damage_kind = 0,
     .speed = {2.5f, 2.6f, 2.7f, 2.8f}, .drag = 0.08f, .steer_gain = {0.00026f, 0.00029f, 0.00032f, 0.00035f},
     .seeker_cos = L4(-1), .seeker_range = L4(5000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 15,
     .damage = {400, 500, 600, 700}, .blast_radius = 0, .blast_damage = L4(0),
     .blast_size = 20, .blast_light_radius = 50, .blast_light_on = 1, .blast_light_colour = 18,
     .blast_bubbles = 20, .blast_mark_ticks = 80, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 10, .fire_sound = 1, .fire_effect = 1,
     .fire_noise = 200, .run_mark_ticks = 3, .glow_colour = 0, .glow_size = 70,
     .light_radius = 150, .light_on = 0, .light_colour = 0},
    // kind 10: rows 41-44
    {.bay_name = "     CD Pod", .cockpit_name = "CD Pod", .bay_group = 7,
     .projectile_code = PROJECTILE_CD_POD, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 1,
     .speed = L4(3.5f), .drag = 0.08f, .steer_gain = {0.00015f, 0.00018f, 0.0002f, 0.00023f},
     .seeker_cos = L4(-1), .seeker_range = L4(10000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 20,
     .damage = {100, 200, 300, 500}, .blast_radius = 1000, .blast_damage = L4(0),
     .blast_size = 20, .blast_light_radius = 50, .blast_light_on = 1, .blast_light_colour = 15,
     .blast_bubbles = 20, .blast_mark_ticks = 80, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 10, .fire_sound = 2, .fire_effect = 1,
     .fire_noise = 100, .run_mark_ticks = 3, .glow_colour = 0, .glow_size = 0,
     .light_radius = 0, .light_on = 0, .light_colour = 0},
    // kind 11: rows 45-48
    {.bay_name = "     EMP Pod", .cockpit_name = "EMP Pod", .bay_group = 8,
     .projectile_code = PROJECTILE_EMP_POD, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 2,
     .speed = {3.5f, 3.6f, 3.7f, 3.8f}, .drag = 0.09f, .steer_gain = {0.00018f, 0.00023f, 0.00027f, 0.0003f},
     .seeker_cos = L4(-1), .seeker_range = L4(10000),
     .life_ticks = L4(500), .thrust_after = L4(490), .arm_after = L4(470), .hit_radius = 20,
     .damage = {200, 250, 300, 400}, .blast_radius = 0, .blast_damage = L4(0),
     .blast_size = 20, .blast_light_radius = 60, .blast_light_on = 1, .blast_light_colour = 3,
     .blast_bubbles = 20, .blast_mark_ticks = 150, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 15, .fire_sound = 2, .fire_effect = 1,
     .fire_noise = 120, .run_mark_ticks = 3, .glow_colour = 3, .glow_size = 30,
     .light_radius = 80, .light_on = 0, .light_colour = 3},
    // kind 12: rows 49-52
    {.bay_name = "     EB Mine", .cockpit_name = "EB Mine", .bay_group = 9,
     .projectile_code = PROJECTILE_EB_MINE, .launch_dir = 2, .seeker_mode = 0, .damage_kind = 0,
     .speed = L4(0), .drag = 0.02f, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = L4(40000), .thrust_after = L4(0), .arm_after = L4(39900), .hit_radius = 50,
     .damage = {4000, 4500, 5000, 6000}, .blast_radius = 2000, .blast_damage = L4(5000),
     .blast_size = 50, .blast_light_radius = 500, .blast_light_on = 1, .blast_light_colour = 18,
     .blast_bubbles = 40, .blast_mark_ticks = 300, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 20, .fire_sound = 10, .fire_effect = 1,
     .fire_noise = 100, .run_mark_ticks = 0, .glow_colour = 0, .glow_size = 0,
     .light_radius = 0, .light_on = 0, .light_colour = 0},
    // kind 13: rows 53-56
    {.bay_name = "    ED Cargo", .cockpit_name = "ED Cargo", .bay_group = 10,
     .projectile_code = PROJECTILE_ED_CARGO, .launch_dir = 1, .seeker_mode = 0, .damage_kind = 0,
     .speed = L4(0), .drag = 0.02f, .steer_gain = L4(0),
     .seeker_cos = L4(0), .seeker_range = L4(0),
     .life_ticks = L4(20000), .thrust_after = L4(0), .arm_after = L4(19900), .hit_radius = 50,
     .damage = {5000, 6000, 7000, 8000}, .blast_radius = 2000, .blast_damage = L4(5000),
     .blast_size = 50, .blast_light_radius = 620, .blast_light_on = 1, .blast_light_colour = 15,
     .blast_bubbles = 40, .blast_mark_ticks = 350, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 20, .fire_sound = 10, .fire_effect = 1,
     .fire_noise = 110, .run_mark_ticks = 0, .glow_colour = 0, .glow_size = 0,
     .light_radius = 0, .light_on = 0, .light_colour = 0},
    // kind 14: rows 57-60
    {.bay_name = "     DW Flare", .cockpit_name = "DW Flare", .bay_group = 11,
     .projectile_code = PROJECTILE_DW_FLARE, .launch_dir = 1, .seeker_mode = 2, .damage_kind = 0,
     .speed = L4(0), .drag = 0.09f, .steer_gain = L4(0),
     .seeker_cos = L4(-1), .seeker_range = {1000, 1200, 1500, 2000},
     .life_ticks = L4(500), .thrust_after = L4(0), .arm_after = L4(490), .hit_radius = 20,
     .damage = {200, 300, 400, 500}, .blast_radius = 0, .blast_damage = L4(0),
     .blast_size = 20, .blast_light_radius = 20, .blast_light_on = 1, .blast_light_colour = 18,
     .blast_bubbles = 20, .blast_mark_ticks = 220, .blast_sound = BLAST_SOUND_RANDOM,
     .energy_or_weight = 10, .cargo_value = 5, .fire_sound = 10, .fire_effect = 1,
     .fire_noise = 150, .run_mark_ticks = 100, .glow_colour = 0, .glow_size = 0,
     .light_radius = 70, .light_on = 1, .light_colour = 9},
};
#undef L4

// Derived from the table, so it follows added rows by itself. The cast gives a signed count for
// int loops and comparisons.
constexpr int WEAPON_KINDS = int(std::size(weapon_kind_rows));
// The array sizes in weapon_kind_row and the L4 macro spell out four themselves, so changing this
// constant alone does not add a level.
constexpr int WEAPON_LEVELS = 4;

// The kinds by name: a kind's index in weapon_kind_rows (its rows are 4k+1 .. 4k+4). Other tables
// (the bay's allowed weapons) name kinds with these, never by row number.
enum weapon_kind_id : uint8_t {
    // Numbering starts at 0 and follows the order of the names, so give no explicit values. The
    // index is not a row number: this kind is 0, but its first row is 1.
    WEAPON_KIND_LASER,
    WEAPON_KIND_PLASMA,
    WEAPON_KIND_RF_TORPEDO,
    WEAPON_KIND_HW_TORPEDO,
    WEAPON_KIND_LM_FLARE,
    WEAPON_KIND_SG_TORPEDO,
    WEAPON_KIND_TRACKER,
    WEAPON_KIND_BLAST_TORPEDO,
    WEAPON_KIND_SWHEAD,
    WEAPON_KIND_BACKSHOT,
    WEAPON_KIND_CD_POD,
    WEAPON_KIND_EMP_POD,
    WEAPON_KIND_EB_MINE,
    WEAPON_KIND_ED_CARGO,
    WEAPON_KIND_DW_FLARE,
    // The count of names, not a kind. It must stay last, with new names added before it; a new
    // kind also needs its entry in fires below.
    WEAPON_KIND_IDS
};
// Compares counts only, so two swapped names would pass here and are left to kind_names_match. It
// also ensures that the loop there, which runs to WEAPON_KIND_IDS, stays inside the table.
static_assert(WEAPON_KIND_IDS == WEAPON_KINDS, "every kind has a name, in the table's order");
// Each name stands at the row of the projectile it fires (a kind inserted or moved shows here).
constexpr bool kind_names_match()
{
    // Written in enum order, apart from the table, so that the two can disagree. An entry too many
    // fails to compile; one too few leaves a 0 at the end, which equals no projectile code and
    // makes the check fail.
    constexpr uint8_t fires[WEAPON_KIND_IDS] = {
        PROJECTILE_LASER,    PROJECTILE_PLASMA,  PROJECTILE_RF_TORPEDO,    PROJECTILE_HW_TORPEDO, PROJECTILE_LM_FLARE,
        PROJECTILE_SG_TORPEDO, PROJECTILE_TRACKER, PROJECTILE_BLAST_TORPEDO, PROJECTILE_SWHEAD,   PROJECTILE_BACKSHOT,
        PROJECTILE_CD_POD,   PROJECTILE_EMP_POD, PROJECTILE_EB_MINE,       PROJECTILE_ED_CARGO,   PROJECTILE_DW_FLARE};
    // If the RF and HW torpedo rows were swapped, k = 2 would find 154 in the table where 153 is
    // expected, and the result would be false.
    for (int k = 0; k < WEAPON_KIND_IDS; ++k)
        if (weapon_kind_rows[k].projectile_code != fires[k])
            return false;
    // Only the projectile codes have been compared; a wrong label or damage figure in a row goes
    // unnoticed.
    return true;
}
// Evaluated while compiling, so a mismatch stops the build and costs nothing at run time.
static_assert(kind_names_match());

