// Campaign levels of the assault missions: record 12 (missions 17/18), 15 (19/20) and 16 (23/24).
// Each mission pair attacks one base from the other: the pro base stands inside the patrol routes
// of the odd mission's defenders, the eco base inside those of the even mission's.
#include "tools/mkfixture/world.h"

namespace world {

namespace {

struct assault_level {
    int level;
    const char* name;
    int eco_x, eco_y, pro_x, pro_y;
    float roughness;
};

// The facilities reach 14 cells to either side of the base command in x and 11 cell rows away
// (towards lower rows for the eco base, higher rows for the pro base, which faces the other way);
// each base is set so that this footprint lies in the middle of its defenders' routes.
const assault_level assault_levels[3] = {
    {12, "Sunken Bastion", 52, 96, 152, 209, 0.9f},
    {15, "Twin Shelves", 184, 139, 65, 186, 1.0f},
    {16, "Last Reach", 198, 146, 67, 188, 1.1f},
};

} // namespace

bool campaign_levels_d(int level, level_design& d)
{
    for (const assault_level& a : assault_levels) {
        if (a.level != level)
            continue;
        d.name = a.name;
        d.eco_x = a.eco_x, d.eco_y = a.eco_y;
        d.pro_x = a.pro_x, d.pro_y = a.pro_y;
        d.roughness = a.roughness;
        d.default_placements = false;
        // Flat ground under every facility of both bases.
        d.flats.push_back({a.eco_x, a.eco_y - 4, 15});
        d.flats.push_back({a.pro_x, a.pro_y + 4, 15});
        // Two turrets guard each base on the side away from its facilities.
        d.turrets_a = {{a.eco_x - 8, a.eco_y + 8, 0}, {a.eco_x + 8, a.eco_y + 8, 0}};
        d.turrets_b = {{a.pro_x - 8, a.pro_y - 8, 0}, {a.pro_x + 8, a.pro_y - 8, 0}};
        return true;
    }
    return false;
}

} // namespace world
