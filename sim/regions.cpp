// Regions and object groups.
#include "sim/sim.h"
#include "sim/sim_internal.h"

#include <cstring>

// Tracks which region box holds an object and keeps matching counts per region and class, and per
// group. The object's own region and group fields say which counter it occupies, so both must
// change together.
region_box region_boxes[REGION_CAPACITY];
int32_t region_count;
int32_t region_class_count[REGION_CAPACITY][256];
int32_t group_live_count[GROUP_CAPACITY];
int32_t group_count;

void regions_clear()
{
    std::memset(region_class_count, 0, sizeof region_class_count);
    std::memset(group_live_count, 0, sizeof group_live_count);
    group_count = 0;
}

static bool encloses(const region_box& b, const game_object& o)
{
    return b.min[0] < o.x && o.x < b.max[0] && b.min[1] < o.y && o.y < b.max[1] && b.min[2] < o.z &&
           o.z < b.max[2];
}

void object_region_update(int32_t i)
{
    game_object& o = objects[i];
    // 255 means no region. A call either enters or leaves, so crossing directly between boxes
    // takes two calls; where boxes overlap, the lowest index wins.
    if (o.region == 255) {
        for (int r = 0; r < region_count && r < REGION_CAPACITY; ++r)
            if (encloses(region_boxes[r], o)) {
                o.region = uint8_t(r);
                ++region_class_count[r][o.class_code];
                return;
            }
        return;
    }
    if (o.region < REGION_CAPACITY && o.region < region_count && encloses(region_boxes[o.region], o))
        return;
    if (o.region < REGION_CAPACITY)
        --region_class_count[o.region][o.class_code];
    o.region = 255;
}

int32_t object_set_group(int32_t i, uint8_t g)
{
    game_object& o = objects[i];
    // Groups beyond the table keep the object in its current group.
    if (g >= GROUP_CAPACITY)
        return group_live_count[o.group < GROUP_CAPACITY ? o.group : 0];
    // Slots coming into use start at zero: with group_count 2 and g = 5, slots 2 to 5 are cleared
    // and the count becomes 6.
    if (g >= group_count) {
        for (int k = group_count; k <= g; ++k)
            group_live_count[k] = 0;
        group_count = g + 1;
    }
    // Leaving before joining keeps the count unchanged when g is already the object's group.
    if (o.group < GROUP_CAPACITY)
        --group_live_count[o.group];
    o.group = g;
    return ++group_live_count[g];
}
