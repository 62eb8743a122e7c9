// Passive movers: items (loose bodies that sink, are slowed by the water and bounce off the
// terrain at each hull vertex) and tumbling pieces kept out of the terrain.
#include "detmath/detmath.h"
#include "sim/contact.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

#include <cmath>

// Turns cur_axes by the object's spins (pitch, yaw, roll in that order) and reads the angles back.
void object_turn_integrate(game_object& o)
{
    float* rt = cur_axes;
    float* up = cur_axes + 3;
    float* fw = cur_axes + 6;
    float sa, ca;
    det_sincos(o.spin_pitch, &sa, &ca);
    for (int k = 0; k < 3; ++k) {
        // Copies are taken first, since each new row needs the old value of the other.
        const float u = up[k], f = fw[k];
        up[k] = u * ca - f * sa;
        fw[k] = u * sa + f * ca;
    }
    float sb, cb;
    det_sincos(o.spin_yaw, &sb, &cb);
    for (int k = 0; k < 3; ++k) {
        const float r = rt[k], f = fw[k];
        rt[k] = r * cb - f * sb;
        fw[k] = r * sb + f * cb;
    }
    float sr, cr;
    det_sincos(o.spin_roll, &sr, &cr);
    for (int k = 0; k < 3; ++k) {
        const float u = up[k], r = rt[k];
        up[k] = u * cr - r * sr;
        rt[k] = u * sr + r * cr;
    }
    // The angles come off in the order yaw, pitch, roll, each turned out of the rows before the
    // next is read. Afterwards cur_axes no longer holds the object's axes, so a caller that needs
    // them must rebuild them.
    o.yaw = det_atan2(fw[0], fw[2]);
    points_rotate_inverse_pose(cur_axes, pose{0.0f, 0.0f, 0.0f, 0.0f, o.yaw, 0.0f}, 3);
    o.pitch = det_atan2(fw[1], fw[2]);
    points_rotate_inverse_pose(cur_axes, pose{0.0f, 0.0f, 0.0f, o.pitch, 0.0f, 0.0f}, 3);
    o.roll = det_atan2(-rt[1], rt[0]);
}


int free_object_update(int32_t object)
{
    // An index outside the pool (never passed by the world step) is ignored.
    if (object < 0 || object >= OBJECT_CAPACITY)
        return 0;
    game_object& o = objects[object];
    cur_object = &o;
    if (o.life <= 0)
        return 1;
    const pose p{o.x, o.y, o.z, o.pitch, o.yaw, o.roll};
    axes_from_angles(cur_axes, p);
    // Contacts add to these damped spins while their formulas read the undamped ones; the object
    // gets the sums after the last vertex.
    spin_next[0] = o.spin_pitch * 0.98f;
    spin_next[1] = o.spin_yaw * 0.98f;
    spin_next[2] = o.spin_roll * 0.98f;
    // This is the velocity before sinking, drag and bounces, turned into the object's own frame
    // for the spin terms below.
    flow_velocity[0] = o.vx, flow_velocity[1] = o.vy, flow_velocity[2] = o.vz;
    points_rotate_inverse_pose(flow_velocity, p, 1);

    // The pull grows with the radius: at 50 it is 0.05 a tick, which the 2% drag balances at a
    // sinking speed of about 2.45.
    o.vy -= 0.001f * o.radius;
    o.vx *= 0.98f, o.vy *= 0.98f, o.vz *= 0.98f;

    object_hull_world(object, &world_hull_count, world_hull);
    // A radius of 0 or less (never made by the spawn, which adds 10 to the hull's) gives no spin
    // instead of a division by zero.
    const float q = o.radius > 0.0f ? 0.0001f / o.radius : 0.0f;
    const float sp = o.spin_pitch, sy = o.spin_yaw, sr = o.spin_roll;
    for (int32_t i = 0; i < world_hull_count; ++i) {
        const float* h = world_hull + 3 * i;
        // The offsets keep the starting attitude, but the position is read anew, so a push at one
        // vertex shifts the later probes.
        const float d = terrain_probe(o.x + h[0], o.z + h[2], o.y + h[1], o.y + h[1]);
        if (!(d > 0.0f))
            continue;
        const float n[3] = {terrain_normal[0], terrain_normal[1], terrain_normal[2]};
        // One contact corrects only part of the depth: d = 10 with n[1] = 0.8 pushes by 4 along
        // the normal.
        const float k = std::fabs(n[1]) * d * 0.5f;
        o.x += n[0] * k, o.y += n[1] * k, o.z += n[2] * k;

        // On flat ground vy = -2 gives vn = 2.2 and leaves vy at 0.2. A vertex already moving away
        // keeps the push but gets no bounce.
        const float vn = -1.1f * (n[0] * o.vx + n[1] * o.vy + n[2] * o.vz);
        if (!(vn > 0.0f))
            continue;
        const float jw[3] = {vn * n[0], vn * n[1], vn * n[2]};
        o.vx += jw[0], o.vy += jw[1], o.vz += jw[2];

        float r[3];
        object_hull_vertex(object, i, r);
        float j[3] = {2.0f * jw[0], 2.0f * jw[1], 2.0f * jw[2]};
        // The impulse must be in the same frame as r before the two are multiplied into spin
        // changes.
        points_rotate_inverse_pose(j, p, 1);
        const float jx = j[0] + 0.15f * (sy * r[2] + sr * r[1] - flow_velocity[0]);
        const float jy = j[1] + 0.15f * (sp * r[2] + sr * r[0] - flow_velocity[1]);
        const float jz = j[2] + 0.15f * (sp * r[1] + sy * r[0] - flow_velocity[2]);
        spin_next[0] += q * (jy * r[2] - jz * r[1]);
        spin_next[1] += q * (jx * r[2] - jz * r[0]);
        spin_next[2] += q * (jy * r[0] - jx * r[1]);

        if (vn > 0.5f) {
            // Each draw has its own statement because C++ does not fix the evaluation order of
            // call arguments, and the order decides which value gets which number.
            const int32_t life = rand_int2(300) + 20;
            const float bz = rand_float2(2.0f) - 1.0f;
            const float by = rand_float2(2.0f) - 1.0f;
            const float bx = rand_float2(2.0f) - 1.0f;
            const float size = rand_float2(4.0f) + 2.0f;
            particle_spawn(o.x + h[0], o.y + h[1], o.z + h[2], size, 0.0f, 0.0f, bx, by, bz, 0.0f, 0.0f, 0.0f, 201,
                           life);
        }
    }

    o.spin_pitch = spin_next[0], o.spin_yaw = spin_next[1], o.spin_roll = spin_next[2];
    object_turn_integrate(o);
    o.x += o.vx, o.y += o.vy, o.z += o.vz;

    // The border is soft: the position is not clamped, and the velocity is nudged inwards by 3 a
    // tick until the object is back.
    if (o.x < -38400.0f)
        o.vx += 3.0f;
    else if (o.x > 38400.0f)
        o.vx -= 3.0f;
    if (o.z < -38400.0f)
        o.vz += 3.0f;
    else if (o.z > 38400.0f)
        o.vz -= 3.0f;
    return 0;
}

int32_t piece_terrain_bounce(particle* q)
{
    const float h = q->light_radius;
    const float d = terrain_probe(q->x, q->z, q->y + h, q->y - h);
    if (!(d > 0.0f))
        return 0;
    const float n[3] = {terrain_normal[0], terrain_normal[1], terrain_normal[2]};
    const float k = std::fabs(n[1]) * d * 0.5f;
    q->x += n[0] * k, q->y += n[1] * k, q->z += n[2] * k;
    // The rebound keeps 90% of the closing speed: on flat ground vy = -2 becomes 1.8.
    const float vn = -1.9f * (n[0] * q->vx + n[1] * q->vy + n[2] * q->vz);
    if (vn > 0.0f) {
        q->vx += vn * n[0], q->vy += vn * n[1], q->vz += vn * n[2];
        q->spin_x *= -0.91f, q->spin_y *= -0.91f, q->spin_z *= -0.91f;
    }
    // Contact is reported even when the piece was already leaving and was only pushed out.
    return 1;
}
