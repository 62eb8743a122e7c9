#include "sim_fixture.h"

#include <cstring>

std::vector<std::string> sim_calls;
std::vector<int> sim_checks;

namespace {
void record_call(const char* name, int32_t a, int32_t b)
{
    sim_calls.push_back(std::string(name) + ":" + std::to_string(a) + ":" + std::to_string(b));
}
void record_check(int n) { sim_checks.push_back(n); }

// A ".frm" image with a box hull of half size h, kept for the whole run.
std::vector<uint8_t>& box_frm()
{
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(16 + 4 + 8 * 12, 0);
        uint32_t off = 16, n = 8;
        std::memcpy(&v[12], &off, 4);
        std::memcpy(&v[16], &n, 4);
        float h = 30.0f;
        for (int i = 0; i < 8; ++i) {
            float p[3] = {(i & 1) ? h : -h, (i & 2) ? h / 2 : -h / 2, (i & 4) ? h * 2 : -h * 2};
            std::memcpy(&v[20 + 12 * i], p, 12);
        }
        return v;
    }();
    return b;
}
} // namespace

void SimTest::full_meshes()
{
    static const std::vector<uint8_t> image = box_frm_image(30.0f, 15.0f, 60.0f);
    for (int m = 0; m < MODEL_TABLE_SIZE; ++m) {
        model_table[m] = const_cast<uint8_t*>(image.data());
        model_bytes[m] = uint32_t(image.size());
    }
}

void SimTest::SetUp()
{
    sim_calls.clear();
    sim_checks.clear();
    sim_out_hook_set(record_call);
    sim_check_handler_set(record_check);
    // Every model gets the box hull so radii are defined without a data pack.
    for (int m = 0; m < MODEL_TABLE_SIZE; ++m) {
        model_table[m] = box_frm().data();
        model_bytes[m] = uint32_t(box_frm().size());
    }
    for (int c = 0; c < 256; ++c)
        class_model_index[c] = uint16_t(2 * (c % 100));
    class_table_reset();
    for (int r = 1; r < CLASS_ROWS; ++r)
        object_class_table[r].class_radius = 80.0f;
    pools_clear();
    // The players' names, colours and ship types outlive a world: each test starts without them.
    std::memset(player_name, 0, sizeof player_name);
    std::memset(player_color, 0, sizeof player_color);
    std::memset(player_ship_type, 0, sizeof player_ship_type);
    region_count = 0;
    rand_seed = rand_seed2 = 0;
    world_mission = 0;
}

void SimTest::TearDown()
{
    sim_out_hook_set(nullptr);
    sim_check_handler_set(nullptr);
}

int32_t SimTest::spawn(uint8_t code, float x, float y, float z, uint8_t subtype, int32_t life)
{
    return object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, subtype, life, 0);
}
