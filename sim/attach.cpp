// Attachments and lamps.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/spawn.h"

// Links child objects to a parent and keeps vehicle lamps moving with theirs. A link is the
// child's parent index, an offset and a direction in the parent's axes, balanced by a child count
// on the parent. vehicle_lamps_attach picks mounts by class code, then spawns and attaches each
// lamp; lamp_update later rebuilds the lamp's pose from the stored link.
void object_attach(int32_t child, int32_t parent, float ox, float oy, float oz, float dx, float dy, float dz)
{
    object_attach_offset(child, parent, ox, oy, oz);
    game_object& c = objects[child];
    const game_object& p = objects[parent];
    // Has to follow object_attach_offset, which zeroes the direction.
    c.attach_dir[0] = dx, c.attach_dir[1] = dy, c.attach_dir[2] = dz;
    c.x = p.x + ox, c.y = p.y + oy, c.z = p.z + oz;
    c.pitch = p.pitch, c.yaw = p.yaw, c.roll = p.roll;
    object_region_update(child);
}

void object_attach_offset(int32_t child, int32_t parent, float ox, float oy, float oz)
{
    game_object& c = objects[child];
    // A child has one parent at a time, so an old link gives back its count first; the parent
    // passed in must be a valid slot.
    if (c.parent >= 0 && c.parent < OBJECT_CAPACITY) {
        if (objects[c.parent].child_count)
            --objects[c.parent].child_count;
        c.parent = -1;
    }
    c.attach_offset[0] = ox, c.attach_offset[1] = oy, c.attach_offset[2] = oz;
    c.parent = parent;
    c.attach_dir[0] = c.attach_dir[1] = c.attach_dir[2] = 0;
    ++objects[parent].child_count;
}

void object_detach_children(int32_t parent)
{
    game_object& p = objects[parent];
    // Stops once the count reaches zero. Projectiles naming this parent are passed over, keeping
    // their link and leaving the count alone.
    for (int k = object_count - 1; k >= 0 && p.child_count; --k) {
        game_object& o = objects[object_list[k]];
        if ((o.kind & OK_PROJECTILE) || o.parent != parent)
            continue;
        o.parent = -1;
        o.flags &= ~OF_LIVE;
        --p.child_count;
    }
}

void lamp_update(int32_t i)
{
    game_object& l = objects[i];
    if (l.parent < 0 || l.parent >= OBJECT_CAPACITY) {
        l.flags &= ~OF_LIVE; // removed by the object pass
        return;
    }
    const game_object& p = objects[l.parent];
    l.light_switch = p.light_switch;
    l.flags = uint8_t((l.flags & ~OF_HIDDEN) | (p.flags & OF_HIDDEN));
    // An unlit lamp keeps its last pose; the first call after switching on recomputes it from the
    // parent.
    if (!l.light_switch)
        return;
    const pose ps{p.x, p.y, p.z, p.pitch, p.yaw, p.roll};
    float v[6];
    rotate_vectors_copy(l.attach_offset, v, ps, 1);
    l.x = p.x + v[0], l.y = p.y + v[1], l.z = p.z + v[2];
    // The direction is rotated without adding the position, then turned into yaw and pitch.
    rotate_vectors_copy(l.attach_dir, v + 3, ps, 1);
    vector_to_heading_pitch(v + 3, &l.yaw, &l.pitch);
    l.roll = 0;
}

namespace {
struct lamp_mount {
    float ox, oy, oz, dx, dy, dz;
};

void lamp_at(int32_t vehicle, const lamp_mount& m)
{
    int32_t l = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 202, 0, 1, 0);
    if (l < 0)
        return;
    object_attach(l, vehicle, m.ox, m.oy, m.oz, m.dx, m.dy, m.dz);
}
} // namespace

void vehicle_lamps_attach(int32_t v)
{
    const uint8_t code = objects[v].class_code;
    switch (code) {
    case 1:
        // The beam drops 2 units for every 10 forward, about 11 degrees.
        lamp_at(v, {0, -10, 0, 0, -2, 10});
        break;
    case 2:
        lamp_at(v, {50, -10, 0, 0, -3, 10});
        lamp_at(v, {-50, -10, 0, 0, -3, 10});
        break;
    case 3:
    case 4:
        lamp_at(v, {67, -20, -33, 0, -2, 10});
        lamp_at(v, {-67, -20, -33, 0, -2, 10});
        break;
    case 5:
    case 6:
        lamp_at(v, {80, -8, 65, 0, -3, 10});
        lamp_at(v, {-80, -8, 65, 0, -3, 10});
        break;
    case 7:
    case 8: {
        int32_t g = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(code == 7 ? 21 : 22), 1, 1, 0);
        // With no free object the vehicle goes without this unit and its pilot, but still gets its
        // lamps.
        if (g >= 0) {
            vehicle_initial_loadout(g);
            object_attach(g, v, 0, 140, -50, 0, 0, 0);
            pilot_create(3, -1, g);
        }
        lamp_at(v, {-54, -22, 352, 0, -3, 10});
        lamp_at(v, {54, -22, 352, 0, -3, 10});
        break;
    }
    case 9:
    case 10:
        lamp_at(v, {-35, -30, 205, 0, -3, 10});
        lamp_at(v, {35, -30, 205, 0, -3, 10});
        break;
    case 11:
    case 12:
        lamp_at(v, {14, 0, 30, 0, 0, 10});
        break;
    default:
        break;
    }
}
