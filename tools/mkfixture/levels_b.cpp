// Campaign levels of missions 5-10: record 10 (the sonar posts), record 9 (the SERV drones against
// the pro base "Davurur") and record 8 (the turret sites).
#include "tools/mkfixture/world.h"

namespace world {

namespace {

// A region box over world x and z, tall enough for anything above the floor.
region_design box(float min_x, float min_z, float max_x, float max_z)
{
    return {{min_x, -2000.0f, min_z}, {max_x, 40000.0f, max_z}};
}

// Record 10: the eco transporters build four sonar posts around the map's centre (cells (118, 123),
// (124, 115), (111, 130), (133, 105)) coming from the eco base south of them; the pro attack drones
// patrol over the sites. No sonar posts stand at the start.
void sonar_level(level_design& d)
{
    d.name = "Listening Shelf";
    d.eco_x = 125, d.eco_y = 148;
    d.pro_x = 125, d.pro_y = 70;
    d.roughness = 0.6f;
    d.default_placements = false;
    for (const auto& c : {std::array<int, 2>{118, 123}, {124, 115}, {111, 130}, {133, 105}})
        d.flats.push_back({c[0], c[1], 3});
}

// Record 9: the pro base north-east of the south wing, where the pro transporter builds its turrets
// ((-12000, 25440), (-13920, 23520), (-12960, 23840), (-12320, 24480)) clear of the facilities;
// region 0 holds that wing (the LM flare and the player of mission 7). The eco base lies in the
// middle of the map, between the SERV drones' points of missions 7 and 8.
void serv_level(level_design& d)
{
    d.name = "Davurur Ridge";
    d.pro_x = 93, d.pro_y = 38;
    d.eco_x = 120, d.eco_y = 112;
    d.roughness = 0.8f;
    d.default_placements = false;
    d.flats.push_back({87, 51, 5});
    d.regions.push_back(box(-15200.0f, 22400.0f, -11300.0f, 26600.0f));
}

// Record 8: eco turrets (list A) in regions 0 and 1, pro turrets (list B) in regions 2 and 3, each
// region around the patrol route of its defenders; the pro base north, the eco base south.
void turret_level(level_design& d)
{
    d.name = "Turret Flats";
    d.pro_x = 140, d.pro_y = 70;
    d.eco_x = 150, d.eco_y = 170;
    d.roughness = 0.7f;
    d.default_placements = false;
    d.regions.push_back(box(-1760.0f, -2080.0f, 1440.0f, 1120.0f));   // 0: eco site, cell (127, 129)
    d.regions.push_back(box(-7840.0f, -7200.0f, -4640.0f, -4000.0f)); // 1: eco site, cell (108, 145)
    d.regions.push_back(box(-7200.0f, 800.0f, -4000.0f, 3800.0f));    // 2: pro site, cell (109, 121)
    d.regions.push_back(box(-5600.0f, 4200.0f, -2400.0f, 7200.0f));   // 3: pro site, cell (115, 107)
    d.turrets_a = {{125, 128, 0}, {129, 130, 0}, {106, 144, 0}, {110, 146, 0}};
    d.turrets_b = {{107, 120, 0}, {111, 122, 0}, {113, 106, 0}, {117, 108, 0}};
    for (const auto& c : {std::array<int, 2>{127, 129}, {108, 145}, {109, 121}, {115, 107}})
        d.flats.push_back({c[0], c[1], 4});
}

} // namespace

bool campaign_levels_b(int level, level_design& d)
{
    switch (level) {
    case 10: sonar_level(d); return true;
    case 9: serv_level(d); return true;
    case 8: turret_level(d); return true;
    default: return false;
    }
}

} // namespace world
