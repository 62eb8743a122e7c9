// Campaign levels of the first missions: the attract world's record 1, record 3 (cargo drops,
// technology boxes and the assault of missions 21/22) and record 11 (the convoys).
#include "tools/mkfixture/world.h"

namespace world {

namespace {

// Record 3: the cargo drops of missions 1/2 and the later missions on the same map.
void arena_reef(level_design& d)
{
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
}

// Record 11: the convoys of missions 3/4. The eco transporters enter in the north at cell (58, 6)
// and fly south to the eco base, past the pro drones' two patrol boxes (cells 58-66 x 15-40 and
// 73-82 x 86-105) and the pro turret site west of the base's approach (cells 81-87 x 123-137),
// where the pro transporter from cell (56, 131) builds. The pro base lies west of the site.
void convoy_channel(level_design& d)
{
    d.name = "Convoy Channel";
    d.eco_x = 100, d.eco_y = 162;
    d.pro_x = 30, d.pro_y = 140;
    d.roughness = 0.7f;
    d.default_placements = false;
    // Flat ground at the entry point, under the builder's start and on the turret site.
    d.flats.push_back({58, 10, 4});
    d.flats.push_back({56, 131, 3});
    d.flats.push_back({84, 130, 6});
    // Two pro turrets already guard the site: the builder adds a third.
    d.turrets_b = {{82, 126, 0}, {86, 134, 0}};
}

} // namespace

bool campaign_levels_a(int level, level_design& d)
{
    if (level == 3) {
        arena_reef(d);
        return true;
    }
    if (level == 11) {
        convoy_channel(d);
        return true;
    }
    return false;
}

} // namespace world
