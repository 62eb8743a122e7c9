// Game simulation: object pools, class tables, random streams, regions and groups, attachments
// and lamps, terrain queries, the world step with its input frames and game events, the world
// start, cameras and the state hash.
#pragma once
#include "core/core.h"
#include "sim/weapon_kinds.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Invariant checks. An internal invariant that fails stops the program in order, naming the check;
// tests replace the handler.
using sim_check_handler = void (*)(int check);
void sim_check_handler_set(sim_check_handler h); // nullptr restores the default (message, exit)
void sim_check_fail(int check);

// ---------------------------------------------------------------------------------------------
// Records.

constexpr int OBJECT_CAPACITY = 1000;
constexpr int VEHICLE_CAPACITY = 100;
constexpr int PILOT_CAPACITY = 100;
constexpr int STRUCTURE_CAPACITY = 50;
constexpr int BASE_CAPACITY = 50;
constexpr int PARTICLE_CAPACITY = 2000;
constexpr int DRIFT_PARTICLE_COUNT = 100;
constexpr int PLAYER_SLOTS = 16;

constexpr uint8_t OF_LIVE = 0x01, OF_PASS = 0x04, OF_DESTROY_AT_ZERO = 0x08, OF_HIDDEN = 0x20,
                  OF_KNOWN_ECO = 0x40, OF_KNOWN_PRO = 0x80;
constexpr uint8_t OK_VEHICLE_RECORD = 0x01, OK_VEHICLE_UPDATE = 0x02, OK_STRUCTURE = 0x04,
                  OK_PROJECTILE = 0x08;
// vehicle_state::toggles: docking autopilot engaged, target lock required, self-repair, mine
// dropper (bomb), active sonar, flare dispenser, engine, lamps.
constexpr uint8_t TG_AUTOPILOT = 0x01, TG_LOCK = 0x02, TG_REPAIR = 0x04, TG_BOMB = 0x08, TG_SONAR = 0x10,
                  TG_FLARE = 0x20, TG_ENGINE = 0x40, TG_LAMPS = 0x80;
// vehicle_state::state: held by a dock, resting on a docking bay (both docking phases), inside a
// base command's hangar.
constexpr uint8_t VS_DOCKED = 0x01, VS_BAY = 0x02, VS_HANGAR = 0x04;

// Class codes the world's passes dispatch on (the projectiles' are projectile_code, weapon_kinds.h).
// Among units and structures odd codes are the eco side's, even codes the pro side's.
enum class_code_value : uint8_t {
    CLASS_ECO_TURRET = 19,
    CLASS_PRO_TURRET = 20,
    CLASS_ECO_GUN = 21,
    CLASS_PRO_GUN = 22,
    CLASS_ECO_BASE = 51,          // base commands 51, 52; their facilities 53-62
    CLASS_FACILITY_LAST = 62,
    CLASS_ECO_SONAR = 63,
    CLASS_PRO_SONAR = 64,
    CLASS_TURRET_BASE = 65,
    CLASS_WRECK = 99,             // a destroyed facility
    CLASS_ITEM_FIRST = 101,
    CLASS_CARGO_POD = 102,        // a destroyed player ship's cargo, for a while
    CLASS_ITEM_LAST = 150,
    CLASS_PROJECTILE_EFFECT_FIRST = 151,  // projectiles and effects from here on
    EFFECT_STRAIGHT_MOVER = 180,
    EFFECT_LAMP = 202,
    EFFECT_EXPLOSION_FLASH = 204,
    EFFECT_MARKER_FIRST = 231,    // base markers: three pairs (eco, pro) 231-236
    EFFECT_MARKER_LAST = 236,
};
// Kinds of the particle pool (not class codes).
enum particle_kind : uint8_t {
    PK_BUBBLE = 201,
    PK_SPARK = 205,       // a spark or drifting water particle
    PK_DEBRIS = 206,      // a debris chunk
    PK_FLASH = 207,
    PK_POINT = 208,
    PK_PIECE = 209,       // a tumbling piece
};

struct game_object {
    float x, y, z;
    float pitch, yaw, roll;
    float vx, vy, vz;
    float spin_pitch, spin_yaw, spin_roll;
    int32_t life;
    const uint8_t* render_mesh;
    const uint8_t* collision_mesh;
    float radius;
    uint8_t class_code;
    uint8_t subtype;
    uint8_t flags;
    uint8_t kind;
    uint8_t child_count;
    int32_t serial;
    int32_t record;
    int32_t target;
    int32_t target_serial;
    int32_t list_slot;
    int32_t parent;
    float attach_offset[3];
    float attach_dir[3];
    uint8_t reserved;
    uint8_t group;
    uint8_t region;
    float light_radius;
    uint8_t light_switch;
    uint8_t light_colour;
    uint16_t glow_mask;
    uint16_t class_words[16];
};

struct weapon_slot {
    int16_t rounds;
    int16_t reload;
    uint8_t row;
    uint8_t mount;
};
static_assert(sizeof(weapon_slot) == 6);

struct vehicle_state {
    int32_t object;
    int32_t pilot;
    uint8_t effects;
    uint8_t collided;
    int8_t controls[6];
    uint8_t buttons;
    uint8_t toggles;
    uint8_t state;
    uint8_t surface;
    float noise;
    uint8_t primary_slot;
    uint8_t secondary_slot;
    uint8_t lock;
    uint8_t reserved_1b;
    int32_t energy;
    int32_t armor;
    int32_t payload;
    float speed;
    float throttle;
    weapon_slot slots[10];
    float target_delta[3];
    uint8_t reserved_88[12];
    float steering[6];
    int32_t dock_candidate;
    int32_t dock_target;
    float dock_distance;
    float ground;
    int32_t spawn_point;
    int32_t carried_object;
    uint8_t cargo_role;
    uint8_t locked_on_count;
    uint8_t homing_count;
    uint8_t reserved_bb;
    int32_t resource_load;
    uint8_t reserved_bc[4];
};
static_assert(sizeof(vehicle_state) == 192);
static_assert(offsetof(vehicle_state, energy) == 28);
static_assert(offsetof(vehicle_state, slots) == 48);
static_assert(offsetof(vehicle_state, dock_candidate) == 156);
static_assert(offsetof(vehicle_state, cargo_role) == 180);

struct pilot {
    uint8_t controller_kind;
    uint8_t flags;
    uint8_t reserved;
    int8_t authority;
    int32_t slot_or_id;
    int32_t object;
    int32_t object_serial;
    uint8_t class_code;
    uint32_t words[7];
    uint8_t order_kind;
    uint8_t order_status;
    int32_t order_target;
    int32_t order_target_serial;
    float point_a[3];
    float point_b[3];
    uint8_t task[36];
    uint8_t unit_state[32];
};
static_assert(sizeof(pilot) == 152);

struct structure_record {
    int32_t object;
    int32_t hit_points;
    int32_t max_hit_points;
    int32_t base;
    float signature;
    float echo;
    float sensor_factor;
    uint32_t sensor_flags;
};
static_assert(sizeof(structure_record) == 32);

struct base_record {
    float dock_point[3];
    float size;
    float dock_radius;
    int32_t object;
    uint8_t dock_flags;
    uint8_t reserved[3];
    int32_t occupant;
    uint8_t item_kinds[12];
    int32_t item_counts[12];
    int32_t energy;
    int32_t max_energy;
    int32_t payload;
    int32_t max_payload;
    int32_t energy_production;
    uint8_t produced_kinds[12];
    int32_t production_target[12];
    int32_t production_period[12];
    int32_t production_countdown[12];
};
static_assert(sizeof(base_record) == 268);

struct side_record {
    int32_t words[63];
};
static_assert(sizeof(side_record) == 252);

struct particle {
    float x, y, z;
    float size_a, size_b;
    float colour;
    float vx, vy, vz;
    float spin_x, spin_y, spin_z;
    float light_radius;
    int32_t life;
    const uint8_t* mesh;
    uint8_t kind;
};

// Pools and counters.
extern game_object objects[OBJECT_CAPACITY];
extern int32_t object_list[OBJECT_CAPACITY];
extern int32_t object_count;
extern vehicle_state vehicles[VEHICLE_CAPACITY];
extern int32_t vehicle_count;
extern pilot pilots[PILOT_CAPACITY];
extern int32_t pilot_count;
extern structure_record structures[STRUCTURE_CAPACITY];
extern int32_t structure_count;
extern base_record bases[BASE_CAPACITY];
extern int32_t base_count;
extern particle particles[PARTICLE_CAPACITY];
extern int32_t particle_list[PARTICLE_CAPACITY];
extern int32_t particle_count;
extern int32_t drift_particle_count;
extern side_record sides[2];
extern int32_t class_live_count[256];
extern uint32_t serial_counter;

extern int32_t player_slot_pilot[PLAYER_SLOTS];
extern int32_t player_ship_type[PLAYER_SLOTS];
extern int32_t player_color[PLAYER_SLOTS];
extern char player_name[PLAYER_SLOTS][16];
extern int32_t player_score[PLAYER_SLOTS];
extern int32_t player_kills[PLAYER_SLOTS];
extern uint32_t player_join_tick[PLAYER_SLOTS];
extern int32_t net_own_slot;
extern int32_t world_mission;
extern float model_half_extents[3];

// Empties every pool (lists become the identity, counts zero, serial_counter 1, no groups) and
// the slots' pilots, scores, kills and join ticks; the players' names, colours and ship types stay.
void pools_clear();
int32_t object_spawn(float x, float y, float z, float pitch, float yaw, float roll, float vx, float vy,
                     float vz, float spin_pitch, float spin_yaw, float spin_roll, uint8_t class_code,
                     uint8_t subtype, int32_t life, uint8_t group);
bool object_spawn_projectile(float x, float y, float z, float pitch, float yaw, float roll, float vx,
                             float vy, float vz, float sx, float sy, float sz, uint8_t weapon_row,
                             int32_t owner_object, int32_t owner_pilot);
bool object_remove(int32_t list_position);
void vehicle_state_init(int32_t object, int32_t record, uint8_t class_code);
void vehicle_state_release(int32_t record);
void vehicle_state_remove(int32_t record);
void structure_init(int32_t object, int32_t record, uint8_t class_code);
void structure_record_remove(int32_t record);
int32_t pilot_create(uint8_t kind, int32_t id, int32_t object);
int32_t pilot_remove(int32_t p);
bool particle_spawn(float x, float y, float z, float size_a, float size_b, float colour, float vx, float vy,
                    float vz, float spin_x, float spin_y, float spin_z, uint8_t kind, int32_t life);
bool particle_spawn_drift(float x, float y, float z, float vx, float vy, float vz, float colour);
void particle_remove(int32_t j);
float model_radius(const uint8_t* frm, uint32_t frm_bytes);
void set_object_target(int32_t object, int32_t target);
void object_models_rebuild();
// Meshes of a model number (render, collision) from the engine core's model table.
const uint8_t* model_render_mesh(int model);
const uint8_t* model_collision_mesh(int model, uint32_t* bytes);
// Reads the hull vertex block of a ".frm" image; false when the block lies outside the image.
bool frm_hull_vertices(const uint8_t* frm, uint32_t bytes, const float** vertices, uint32_t* count);

// ---------------------------------------------------------------------------------------------
// Class tables.

struct object_class {
    int32_t class_code;
    float eye_offset[3];
    float field3;
    float sonar_echo_range;
    float sensor_divisor;
    float sonar_noise;
    float engine_idle_noise;
    float engine_noise_factor;
    float flow_noise_factor;
    int32_t max_energy;
    int32_t max_armor;
    int32_t max_payload;
    int32_t repair_rate;
    int32_t repair_energy;
    float strafe_thrust, lift_thrust;
    float throttle_rate;
    float throttle_decay;
    float thrust_gain;
    float brake;
    float max_throttle, min_throttle;
    uint16_t reload_ticks[16];
    uint8_t primary_slots;
    uint8_t launch_point[WEAPON_KINDS][4];
    float linear_drag[3];
    float spin_damping[3];
    float spin_response[3];
    float pitch_rate, yaw_rate, roll_rate;
    float aim_yaw_min, aim_yaw_max, aim_pitch_min, aim_pitch_max;
    float bank_pitch_gain, bank_yaw_gain, bank_turn_gain;
    float sink_rate;
    float mass;
    int32_t shallow_damage_limit, shallow_limit, depth_limit, depth_damage_limit;
    int32_t resource_capacity;
    float half_extent[3];
    float class_radius;
};

struct class_upgrade {
    int32_t max_armor;
    float strafe_thrust, lift_thrust, throttle_rate, max_throttle, pitch_rate, yaw_rate, roll_rate;
    float unused;
    uint16_t reload_ticks[16];
};

struct weapon_class {
    uint8_t projectile_code;
    uint8_t launch_dir;
    uint8_t damage_kind;
    int32_t damage;
    uint8_t glow_colour, glow_size;
    float light_radius;
    uint8_t light_on, light_colour;
    float blast_radius;
    float blast_unused;
    float blast_damage;
    float blast_size, blast_light_radius;
    int32_t blast_mark_ticks;
    uint8_t blast_light_on, blast_light_colour;
    int32_t blast_bubbles;
    int32_t energy_or_weight;
    int32_t life_ticks;
    int32_t thrust_after;
    int32_t arm_after;
    float speed;
    float drag;
    float steer_gain;
    float seeker_cos;
    float seeker_range;
    float hit_radius;
    int32_t cargo_value;
    int32_t fire_sound;
    int32_t blast_sound;
    int32_t fire_effect;
    float fire_noise;
    float run_mark_ticks;
    uint8_t seeker_mode;
};

struct debris_class {
    int32_t wreck_sound;
    int32_t debris_count;
    int32_t bubble_count;
    int32_t mark_ticks;
    float flash_size[2];
    float flash_light_step;
    float flash_size_step;
    float flash_light_radius;
    uint8_t flash_light_on, flash_light_colour;
    float wreck_splash_damage;
    float wreck_splash_unused;
    float wreck_splash_radius;
};

constexpr int CLASS_ROWS = 26;
constexpr int WEAPON_ROWS = 1 + WEAPON_KINDS * WEAPON_LEVELS; // row 0: no weapon; kinds in sim/weapon_kinds.h
// Each class keeps a reload time per kind (its upgrades too).
static_assert(sizeof object_class::reload_ticks / sizeof object_class::reload_ticks[0] >= WEAPON_KINDS);
static_assert(sizeof class_upgrade::reload_ticks / sizeof class_upgrade::reload_ticks[0] >= WEAPON_KINDS);
constexpr int DEBRIS_ROWS = 45;
constexpr int UPGRADE_RECORDS = 240;
extern object_class object_class_table[CLASS_ROWS];
extern const class_upgrade* const class_upgrade_table;
extern const uint8_t class_upgrade_codes[10];
extern const weapon_class* const weapon_class_table;
extern const debris_class* const debris_table;
extern const int32_t depth_band_table[CLASS_ROWS][5];
extern const int32_t mission_depth_offsets[25];
extern const uint16_t class_constants[50][16];
extern const char* const object_type_names[48];
extern const int32_t base_stock_table[25][12];

// Resets object_class_table to its compiled values.
void class_table_reset();
// Upgrades and depth bands for a campaign mission (0: none).
void class_upgrade_apply(int32_t mission);
// Name of a class code ("" when it has none).
const char* class_name(uint8_t code);
constexpr int weapon_kind(int row) { return (row - 1) >> 2; }
constexpr int weapon_level(int row) { return (row - 1) & 3; }

// ---------------------------------------------------------------------------------------------
// Random streams and simulation math.

extern uint32_t rand_seed;
extern uint32_t rand_seed2;
float rand_float(float x);
int32_t rand_int(int32_t a);
float rand_float2(float x);
int32_t rand_int2(int32_t a);
float wrap_angle(float a);
// One step of 2 pi toward [-pi, pi] (an angle further out stays outside).
float wrap_angle_once(float a);
void vector_to_heading_pitch(const float* v, float* heading, float* pitch);
void angles_to_direction(float* out, const pose& p);
float fast_distance(float dx, float dy, float dz);
extern int32_t found_build_site[3]; // column, row, layer-2 height of the last find
uint8_t find_build_site(int32_t cell);

// ---------------------------------------------------------------------------------------------
// Regions and groups.

struct region_box {
    float min[3];
    float max[3];
    float current[3];
};
static_assert(sizeof(region_box) == 36);
constexpr int REGION_CAPACITY = 50;
constexpr int GROUP_CAPACITY = 50;
extern region_box region_boxes[REGION_CAPACITY];
extern int32_t region_count;
extern int32_t region_class_count[REGION_CAPACITY][256];
extern int32_t group_live_count[GROUP_CAPACITY];
extern int32_t group_count;
void object_region_update(int32_t o);
int32_t object_set_group(int32_t o, uint8_t g);

// ---------------------------------------------------------------------------------------------
// State hash (particles, the second random stream and render-only fields excluded).
uint64_t sim_state_hash();

// ---------------------------------------------------------------------------------------------
// Attachments and lamps.
void object_attach(int32_t child, int32_t parent, float ox, float oy, float oz, float dx, float dy, float dz);
void object_attach_offset(int32_t child, int32_t parent, float ox, float oy, float oz);
void object_detach_children(int32_t parent);
void vehicle_lamps_attach(int32_t vehicle);
void lamp_update(int32_t lamp);

// ---------------------------------------------------------------------------------------------
// Calls out of the simulation (sound, force feedback, messages, texture reloads, redraws). The
// program installs the entries it serves; an unset entry does nothing.
struct sim_out_hooks_record {
    void (*sound_stop)(uint32_t id, uint32_t key) = nullptr;
    void (*sound_play)(uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t frequency,
                       float attenuation) = nullptr;
    void (*sound_reset)() = nullptr;
    void (*force_feedback)(int effect, int32_t x, int32_t y, int32_t strength) = nullptr;
    void (*message)(const char* text) = nullptr;
    void (*texture_reload)(int class_code) = nullptr;
    void (*screen_dirty)() = nullptr;  // static screen content must be drawn again
    // The multiplayer layer's record queue (type, payload, length): 1 when queued or applied, 0
    // when it has no room. Unset (single player): the record goes to its event decoder at once.
    int (*net_queue_record)(uint8_t type, const uint8_t* payload, uint8_t length) = nullptr;
    // The front end learns that a player_info record (19 bytes) was applied.
    void (*ship_select_confirmed)(const uint8_t* player_info) = nullptr;
    // The multiplayer layer sends a world snapshot that event 255 built (the packed image in
    // snapshot_buffer); it may free the buffer. Unset: the image stays in the buffer.
    void (*snapshot_send)(const uint8_t* image, uint32_t size) = nullptr;
    // After the last tick of every frame (the multiplayer layer reports the world's hash).
    void (*frame_done)() = nullptr;
};
extern sim_out_hooks_record sim_out_hooks;

// Test recorder: when set, the sound, force-feedback, message, texture and ship-select calls go to
// it as "name" with two integer arguments instead of sim_out_hooks.
using sim_out_hook = void (*)(const char* name, int32_t a, int32_t b);
void sim_out_hook_set(sim_out_hook h);

// ---------------------------------------------------------------------------------------------
// Current records of the object being updated.
extern game_object* cur_object;
extern vehicle_state* cur_vehicle;
extern object_class* cur_class;
extern pilot* cur_pilot;
extern float cur_axes[9];

// ---------------------------------------------------------------------------------------------
// Terrain queries.
extern uint8_t terrain_contact_kind;
extern float terrain_normal[3];
extern uint8_t terrain_contact_material;
float terrain_height_at(int8_t layer, float x, float z);
float terrain_probe(float x, float z, float top, float bottom);
float terrain_blocks_segment(const float* from, const float* to);
int terrain_touches_object();
