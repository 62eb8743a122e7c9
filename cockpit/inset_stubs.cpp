// Minimal entries: the secondary 3-D views of the consoles draw nothing yet (they record their
// call). The work that builds each of them deletes its lines here.
#include "cockpit/console.h"

#include "cockpit/cockpit.h"

#include <cstddef>

inset_call inset_last_call;

namespace {

// Until the views exist the console area shows plain dark water rather than what was there.
void area_clear(uint8_t* address)
{
    if (!address || !cockpit_surface || cockpit_pitch < 256)
        return;
    const uint8_t* end = cockpit_surface + size_t(cockpit_pitch) * 480;
    for (int row = 0; row < 128; ++row) {
        uint8_t* p = address + size_t(row) * cockpit_pitch;
        if (p < cockpit_surface || p + 256 > end)
            continue;
        for (int x = 0; x < 128; ++x) {
            p[2 * x] = 0x42;      // RGB565 0x0842 / RGB555 0x0442 both read as near black blue
            p[2 * x + 1] = 0x08;
        }
    }
}

} // namespace

// Minimal entry: the inset camera view.
void view_inset_camera(uint8_t* address, int32_t x, int32_t y, int32_t camera)
{
    inset_last_call = inset_call{2, inset_last_call.count + 1, address, x, y, camera, 0, 0, 0, 0};
    area_clear(address);
}

// Minimal entry: the turning object view.
void view_inset_object(uint8_t* address, int32_t x, int32_t y, int32_t object)
{
    inset_last_call = inset_call{3, inset_last_call.count + 1, address, x, y, object, 0, 0, 0, 0};
    area_clear(address);
}
