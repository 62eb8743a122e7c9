// Campaign levels (not designed yet: the generic shape).
#include "tools/mkfixture/world.h"

namespace world {

bool campaign_levels_d(int, level_design&) { return false; }

} // namespace world
