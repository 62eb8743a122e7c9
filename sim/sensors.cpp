// Sensors and sonar marks: who hears whom (side bits of the objects), the view object's contact
// list for the cockpit, the structure-detection event, and the short-lived echoes of noisy events.
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cmath>

float sensor_divisor_now;
bool sensor_active_now;
sonar_mark sonar_marks[SONAR_MARK_MAX];
int32_t sonar_mark_count;
int32_t sensor_contacts[SENSOR_CONTACT_MAX];
int32_t sensor_contact_count;

namespace {

constexpr uint8_t CODE_CARGO_BOX = 31;

uint8_t side_bit(const game_object& o) { return (o.class_code & 1) ? OF_KNOWN_ECO : OF_KNOWN_PRO; }

const vehicle_state* vehicle_record(const game_object& o)
{
    if (!(o.kind & OK_VEHICLE_RECORD) || o.record < 0 || o.record >= vehicle_count)
        return nullptr;
    return &vehicles[o.record];
}
const structure_record* structure_of(const game_object& o)
{
    if (!(o.kind & OK_STRUCTURE) || o.record < 0 || o.record >= structure_count)
        return nullptr;
    return &structures[o.record];
}
const object_class& class_row(const game_object& o) { return object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0]; }

// Observer parameters of a vehicle and of a structure; false when the record is missing.
bool vehicle_observes(const game_object& o)
{
    const vehicle_state* v = vehicle_record(o);
    if (!v)
        return false;
    sensor_divisor_now = class_row(o).sensor_divisor;
    sensor_active_now = (v->toggles & TG_SONAR) != 0;
    return true;
}
bool structure_observes(const game_object& o)
{
    const structure_record* s = structure_of(o);
    if (!s)
        return false;
    sensor_divisor_now = s->sensor_factor;
    sensor_active_now = (s->sensor_flags & TG_SONAR) != 0;
    return true;
}

// The object of vehicle record k, or -1 when the record names no pool slot.
int32_t vehicle_object(int32_t k)
{
    const int32_t i = vehicles[k].object;
    return i >= 0 && i < OBJECT_CAPACITY ? i : -1;
}
int32_t structure_object(int32_t k)
{
    const int32_t i = structures[k].object;
    return i >= 0 && i < OBJECT_CAPACITY ? i : -1;
}

// a (with the observer parameters set) hears or finds b; nothing is marked.
bool in_range(const game_object& oa, const game_object& ob)
{
    // A divisor of 0 or less (or not a number) senses nothing, whoever the caller is.
    if (!(sensor_divisor_now > 0.0f))
        return false;
    // Only vehicles and structures carry a signature; anything else is silent.
    float s = 0.0f;
    if (const vehicle_state* v = vehicle_record(ob))
        s = sensor_active_now ? class_row(ob).sonar_echo_range : v->noise;
    else if (const structure_record* st = structure_of(ob))
        s = sensor_active_now ? st->echo : st->signature;
    const float r = s / sensor_divisor_now;
    const float dx = ob.x - oa.x, dy = ob.y - oa.y, dz = ob.z - oa.z;
    if (!(std::fabs(dz) <= r) || !(std::fabs(dy) <= r) || !(std::fabs(dx) <= r))
        return false;
    return dx * dx + dy * dy + dz * dz < r * r;
}

void contact_add(int32_t i)
{
    if (sensor_contact_count < SENSOR_CONTACT_MAX)
        sensor_contacts[sensor_contact_count++] = i;
}

// The view object's contact list. Its tests mark nothing: the view object differs from machine
// to machine, and the sweeps after this one mark what it hears all the same (it is one of the
// vehicles there), so the side bits and the structure-detection events of those sweeps do not
// depend on which object is viewed.
// Deviation: marking here would set the view object's side bit on a structure it finds before the
// structure sweep, which then logs no event 3 for it; without the mark that sweep logs event 3 for
// the view object's first detection of a structure, on every machine alike.
void view_contacts()
{
    sensor_contact_count = 0;
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return;
    const game_object& view = objects[view_object];
    if (!(view.kind & OK_VEHICLE_UPDATE) || (view.flags & OF_PASS) || !vehicle_observes(view) ||
        !(sensor_divisor_now > 0.0f))
        return;
    const int32_t vn = vehicle_count < VEHICLE_CAPACITY ? vehicle_count : VEHICLE_CAPACITY;
    for (int32_t k = 0; k < vn; ++k) {
        const int32_t i = vehicle_object(k);
        if (i < 0 || i == view_object || (objects[i].flags & OF_PASS))
            continue;
        if (in_range(view, objects[i]))
            contact_add(i);
    }
    const int32_t sn = structure_count < STRUCTURE_CAPACITY ? structure_count : STRUCTURE_CAPACITY;
    for (int32_t k = 0; k < sn; ++k) {
        const int32_t i = structure_object(k);
        if (i < 0 || i == view_object || (objects[i].flags & OF_PASS))
            continue;
        if (in_range(view, objects[i]))
            contact_add(i);
    }
}

// a observes b with a's vehicle sensors unless b already carries a's side bit.
void vehicle_listens(int32_t a, int32_t b)
{
    if (objects[b].flags & side_bit(objects[a]))
        return;
    if (vehicle_observes(objects[a]) && sensor_divisor_now > 0.0f)
        sensor_detects(a, b);
}

} // namespace

int sensor_detects(int32_t a, int32_t b)
{
    if (a < 0 || a >= OBJECT_CAPACITY || b < 0 || b >= OBJECT_CAPACITY)
        return 0;
    const game_object& oa = objects[a];
    game_object& ob = objects[b];
    if (!in_range(oa, ob))
        return 0;
    const uint8_t bit = side_bit(oa);
    ob.flags |= bit;
    // The parent chain comes from outside input too: indices are checked and the walk is bounded,
    // so a cycle ends.
    int32_t p = ob.parent;
    for (int n = 0; n < OBJECT_CAPACITY && p >= 0 && p < OBJECT_CAPACITY; ++n) {
        objects[p].flags |= bit;
        p = objects[p].parent;
    }
    return 1;
}

void detect_contacts()
{
    const int32_t vn = vehicle_count < VEHICLE_CAPACITY ? vehicle_count : VEHICLE_CAPACITY;
    const int32_t sn = structure_count < STRUCTURE_CAPACITY ? structure_count : STRUCTURE_CAPACITY;

    // Forgetting: only when the object last made current in the tick (the last of the object pass,
    // or a bay's occupant the base pass took up) is a turret.
    if (cur_object && (cur_object->class_code == 19 || cur_object->class_code == 20))
        for (int32_t k = 0; k < vn; ++k) {
            const int32_t i = vehicle_object(k);
            if (i < 0)
                continue;
            game_object& o = objects[i];
            if (o.class_code == CODE_CARGO_BOX)
                o.flags &= uint8_t(~(OF_KNOWN_ECO | OF_KNOWN_PRO));
            else
                o.flags &= uint8_t(~(side_bit(o) ^ (OF_KNOWN_ECO | OF_KNOWN_PRO)));
        }

    view_contacts();

    for (int32_t i = 0; i < vn; ++i) {
        const int32_t a = vehicle_object(i);
        if (a < 0 || (objects[a].flags & OF_PASS))
            continue;
        for (int32_t j = i + 1; j < vn; ++j) {
            const int32_t b = vehicle_object(j);
            if (b < 0 || (objects[b].flags & OF_PASS))
                continue;
            vehicle_listens(a, b);
            vehicle_listens(b, a);
        }
    }

    for (int32_t k = 0; k < sn; ++k) {
        const int32_t s = structure_object(k);
        if (s < 0 || (objects[s].flags & OF_PASS))
            continue;
        for (int32_t m = 0; m < vn; ++m) {
            const int32_t v = vehicle_object(m);
            if (v < 0 || (objects[v].flags & OF_PASS))
                continue;
            if (!(objects[v].flags & side_bit(objects[s])) && structure_observes(objects[s]) &&
                sensor_divisor_now > 0.0f)
                sensor_detects(s, v);
            if (!(objects[s].flags & side_bit(objects[v])) && vehicle_observes(objects[v]) &&
                sensor_divisor_now > 0.0f && sensor_detects(v, s))
                mission_event(3, v, s, 0);
        }
    }
}

void sonar_mark_add(float x, float y, float z, int32_t ticks)
{
    if (ticks < 2 || sonar_mark_count >= SONAR_MARK_MAX)
        return;
    sonar_marks[sonar_mark_count++] = {x, y, z, ticks};
}

void sonar_marks_age()
{
    for (int32_t i = 0; i < sonar_mark_count;) {
        // Tested before the decrement: a restored mark at the lowest count cannot wrap.
        if (sonar_marks[i].ticks <= 0) {
            sonar_marks[i] = sonar_marks[--sonar_mark_count];
            continue;
        }
        --sonar_marks[i].ticks;
        ++i;
    }
}
