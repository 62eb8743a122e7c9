// Campaign levels of missions 11-16: record 14 (the mine fields of missions 11/12) and record 13
// (the SERV drones and the base assault of missions 15/16).
#include "tools/mkfixture/world.h"

namespace world {

namespace {

int cell_of_x(float x) { return int(x / 320.0f + 127.5f); }
int cell_of_z(float z) { return int(127.5f - z / 320.0f); }

// Record 14: five pairs of region boxes, one pair a row, west box and east box 3200 wide with a
// 3840 gap between them. Mission 11 picks up in the west boxes (6, 4, 3, 1, 9) and mines the east
// ones (7, 5, 2, 0, 8), whose pro guards stand in the gap west of them; mission 12 the other way
// round, with eco guards in the gap east of the west boxes. Every box holds one item (class 101).
void mine_fields(level_design& d)
{
    d.name = "Mine Straits";
    d.eco_x = 60, d.eco_y = 196;
    d.pro_x = 196, d.pro_y = 60;
    d.roughness = 0.6f;
    d.default_placements = false;
    static constexpr int west[5] = {6, 4, 3, 1, 9}, east[5] = {7, 5, 2, 0, 8};
    constexpr float west_min = -8800.0f, width = 3200.0f, gap = 3840.0f;
    d.regions.resize(10);
    for (int k = 0; k < 5; ++k) {
        const float z0 = 12800.0f - 5440.0f * float(k);
        for (int s = 0; s < 2; ++s) {
            const float x0 = west_min + float(s) * (width + gap);
            d.regions[size_t(s ? east[k] : west[k])] = {{x0, -2000.0f, z0}, {x0 + width, 40000.0f, z0 + width}};
            const int cx = cell_of_x(x0 + 0.5f * width), cz = cell_of_z(z0 + 0.5f * width);
            d.items.push_back({cx, cz, 0, 0});
        }
        // Level ground across the pair and the guards' gap.
        d.flats.push_back({cell_of_x(-3680.0f), cell_of_z(z0 + 0.5f * width), 9});
    }
}

// Record 13: the pro "Davurur Tech" base command stands at cell (190, 52), world (20000, 24160),
// the main building mission 15 sends the player to; its turrets are built west of it, in region 0
// (the south wing the player marks with a flare). The eco base command stands at cell (70, 180),
// world (-18400, -16800), where mission 16's drones dive (cells 70/71, z -14880); its turrets are
// built east of it and region 1 holds the whole eco base.
void drone_bases(level_design& d)
{
    d.name = "Davurur Deep";
    d.pro_x = 190, d.pro_y = 52;
    d.eco_x = 70, d.eco_y = 180;
    d.roughness = 0.7f;
    d.default_placements = false;
    d.flats.push_back({178, 57, 6});
    d.flats.push_back({88, 173, 8});
    d.regions.push_back({{11680.0f, -2000.0f, 20480.0f}, {19520.0f, 40000.0f, 25920.0f}});
    d.regions.push_back({{-19840.0f, -2000.0f, -19200.0f}, {-8000.0f, 40000.0f, -11200.0f}});
}

} // namespace

bool campaign_levels_c(int level, level_design& d)
{
    if (level == 14) {
        mine_fields(d);
        return true;
    }
    if (level == 13) {
        drone_bases(d);
        return true;
    }
    return false;
}

} // namespace world
