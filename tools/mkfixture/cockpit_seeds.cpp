// Seeds of the cockpit's fuzz targets: panel sprites and message-log texts.
#include "tools/mkfixture/fixture.h"

#include "shell/images.h"

#include <string>
#include <vector>

namespace {

// fuzz_panel_sprite: the split row count, then the sprite.
void seeds_panel_sprite(const std::string& dir)
{
    auto seed = [&](const char* name, int8_t rows, const fixture_bytes& sprite) {
        fixture_bytes b{uint8_t(rows)};
        b.insert(b.end(), sprite.begin(), sprite.end());
        fixture_write_file(dir + "/" + name, b);
    };
    std::vector<uint16_t> meter(12 * 60, 0);
    for (int y = 0; y < 60; ++y)
        for (int x = 1; x < 11; ++x)
            meter[size_t(y) * 12 + size_t(x)] = uint16_t(0x07E0 + y);
    seed("meter.bin", 20, fixture_sprite(meter, 12, 60, uint32_t(30) << 16 | 100));
    seed("edge.bin", -3, fixture_sprite(meter, 12, 60, uint32_t(632) << 16 | 440));
    seed("single.bin", 0, fixture_words({uint32_t(5) << 16 | 5, 0xFFFF2000u | 0xC000u}));
    seed("cut.bin", 1, fixture_words({0, 0x0004C000u, 1}));
}
MKFIXTURE_SEEDS("panel_sprite", seeds_panel_sprite);

// fuzz_message_log: texts separated by a zero byte and a control byte.
void seeds_message_log(const std::string& dir)
{
    auto seed = [&](const char* name, const std::string& text) {
        fixture_write_file(dir + "/" + name, fixture_bytes(text.begin(), text.end()));
    };
    seed("plain.bin", std::string("Mission objective: escort the convoy\0\x01pause\0\x02", 45));
    seed("long.bin", std::string(300, 'w') + std::string("\0\x03", 2) + std::string(80, ' '));
    seed("odd.bin", std::string("\xe1silent hint\0\x04\x7f\x80\xff\n\t\r", 21));
}
MKFIXTURE_SEEDS("message_log", seeds_message_log);

} // namespace
