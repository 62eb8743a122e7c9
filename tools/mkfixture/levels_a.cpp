// Campaign levels of the first missions: the attract world's record 1, record 3 (cargo drops,
// technology boxes and the assault of missions 21/22) and record 11 (the convoys).
#include "tools/mkfixture/world.h"

namespace world {

bool campaign_levels_a(int level, level_design& d)
{
    if (level != 3)
        return false;
    d.name = "Arena Reef";
    // The bases stand where the assault of missions 21 (pro base) and 22 (eco base) has its
    // defenders patrol.
    d.pro_x = 56, d.pro_y = 98;
    d.eco_x = 206, d.eco_y = 124;
    d.roughness = 0.8f;
    d.default_placements = false;
    // The drop zone of missions 1/2 (cells 125-130 x 133-138) lies in region 0, guarded by three
    // pro turrets (list B).
    d.flats.push_back({127, 135, 7});
    d.turrets_b = {{120, 130, 0}, {134, 131, 0}, {127, 142, 0}};
    d.regions.push_back({{-4000.0f, -2000.0f, -6500.0f}, {4000.0f, 40000.0f, 800.0f}});
    return true;
}

} // namespace world
