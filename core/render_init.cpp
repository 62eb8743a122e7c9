// The 3-D view's one-time set-up: water colours, cockpit coverage files, shade tables, default
// cameras and small reciprocal tables; the hook to the simulation's camera table.
#include "core/core.h"

#include "detmath/convert.h"
#include "span/span_buffer.h"
#include "pack/pack.h"
#include "system/errors.h"
#include "system/quit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

camera_pose_source pose_source = nullptr;
char setup_name[64];
char setup_why[64];

void pose_set(int camera, float x, float y, float z, float pitch, float yaw, float roll)
{
    float* p = camera_pose(camera);
    if (!p)
        return;
    p[0] = x, p[1] = y, p[2] = z, p[3] = pitch, p[4] = yaw, p[5] = roll;
}

// Reads a whole coverage file into a buffer of its own (replacing an earlier one).
bool coverage_load(int i)
{
    std::free(cockpit_coverage[i]);
    cockpit_coverage[i] = nullptr;
    cockpit_coverage_bytes[i] = 0;
    const uint32_t size = pack_file_size(coverage_file_names[i]);
    if (size == 0) {
        render_setup_refused(coverage_file_names[i], "is missing or empty");
        return false;
    }
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size));
    if (!buffer)
        return false;
    if (pack_read(coverage_file_names[i], buffer, size) != size) {
        render_setup_refused(coverage_file_names[i], "cannot be read");
        std::free(buffer);
        return false;
    }
    // Checked at load as well as per frame: a damaged file fails the set-up with its name (not only
    // a missing one), where it would otherwise leave the cockpit's rows open every frame unnoticed.
    const size_t n = std::strlen(coverage_file_names[i]);
    const uint32_t rows = n > 4 && std::strcmp(coverage_file_names[i] + n - 4, ".crl") == 0 ? 240 : 480;
    if (!md::span::sbuf_coverage_valid(buffer, size, rows)) {
        render_setup_refused(coverage_file_names[i], rows == 240 ? "is not a coverage file of 240 rows"
                                                                 : "is not a coverage file of 480 rows");
        std::free(buffer);
        return false;
    }
    cockpit_coverage[i] = buffer;
    cockpit_coverage_bytes[i] = size;
    return true;
}

} // namespace

void render_setup_refused(const char* name, const char* why)
{
    if (setup_name[0] || !name || !name[0])
        return;
    std::snprintf(setup_name, sizeof setup_name, "%s", name);
    std::snprintf(setup_why, sizeof setup_why, "%s", why ? why : "");
}

const char* render_setup_refused_name() { return setup_name; }
const char* render_setup_refused_why() { return setup_why; }

void camera_pose_source_set(camera_pose_source source) { pose_source = source; }

float* camera_pose(int camera) { return pose_source ? pose_source(camera) : nullptr; }

int render_init()
{
    ++render_init_count;
    setup_name[0] = setup_why[0] = 0;
    uint16_t armor[16] = {};
    if (pack_file_size("armor.565") < sizeof armor || !pack_read_part("armor.565", armor, 0, sizeof armor)) {
        render_setup_refused("armor.565", "is missing or shorter than 32 bytes");
        return 0;
    }
    std::memcpy(armor_colours, armor, sizeof armor);

    pose_set(10, 0.0f, 168.23238f, -627.85179f, 6.0213861f, 0.0f, 0.0f);
    light_spot_pixels = reinterpret_cast<const uint8_t*>(texture_slot_address[light_spot_slot & 511]);
    view_range_set(10);
    if (!shade_tables_build()) {
        error_code_add(ERROR_SHADE_SETUP);
        // Exit code 1, not the quit message's 0: the program ends because it cannot run.
        post_quit(1);
    }
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i)
        if (!coverage_load(i))
            return 0;
    for (int n = 1; n <= 4; ++n)
        lamp_cockpit_distances[n - 1] = 960.0f / float(n);
    for (int n = 1; n <= 16; ++n) {
        reciprocal_table[n] = 1.0f / float(n);
        reciprocal_table_fixed[n] = trunc_i32(65536.0f * (1.0f / float(n)));
    }
    std::memset(world_origin_point, 0, sizeof world_origin_point);
    std::memset(frame_setup_vector, 0, sizeof frame_setup_vector);
    pose_set(0, -6352.52f, 2353.0173f, -41.237438f, 5.2654481f, 2.3831789f, 0.0f);
    return 1;
}
