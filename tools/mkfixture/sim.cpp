// Seeds for the game-event fuzz target: valid events of every code and some out of range.
#include "tools/mkfixture/fixture.h"

#include <cstring>

namespace {

// Builds three streams of game events and writes each as one seed: plausible events, events with
// values out of range, and a long fight. put_event appends a code, an argument and a payload
// without a length, so a payload's size has to suit its code. The info and spawn buffers are
// changed and used again for the second stream, so the order of the edits matters.
void put_event(fixture_bytes& b, uint8_t code, uint8_t arg, const std::vector<uint8_t>& payload)
{
    b.push_back(code);
    b.push_back(arg);
    b.insert(b.end(), payload.begin(), payload.end());
}

// Copies the words to the front and leaves the rest zero: two words with size 84 give 8 filled
// bytes and 76 zeros. The size must be at least four times the word count, as nothing checks it.
std::vector<uint8_t> i32s(std::initializer_list<int32_t> words, size_t size)
{
    std::vector<uint8_t> b(size, 0);
    size_t off = 0;
    for (int32_t w : words) {
        std::memcpy(b.data() + off, &w, 4);
        off += 4;
    }
    return b;
}

void sim_seeds(const std::string& dir)
{
    fixture_bytes valid;
    std::vector<uint8_t> info(19, 0);
    info[0] = 1, info[1] = 3, info[2] = 5;
    std::memcpy(info.data() + 3, "PILOT", 5);
    put_event(valid, 20, 0, info);
    put_event(valid, 25, 1, {1});
    put_event(valid, 25, 0, {0});
    put_event(valid, 18, 0, i32s({4}, 4));
    std::vector<uint8_t> order = i32s({1, 3}, 84);
    put_event(valid, 21, 0, order);
    std::vector<uint8_t> spawn(100, 0);
    spawn[0] = 3, spawn[1] = 2;
    const int32_t none = -1;
    std::memcpy(spawn.data() + 4, &none, 4);
    spawn[32] = 0x80 | 7;
    put_event(valid, 19, 0, spawn);
    std::vector<uint8_t> slot = i32s({0, 5, 7}, 12);
    slot[0] = 2;
    put_event(valid, 23, 0, slot);
    put_event(valid, 1, 3, {});
    put_event(valid, 2, 3, {});
    fixture_write_file(dir + "/valid_events", valid);

    fixture_bytes bad;
    info[0] = 200;
    put_event(bad, 20, 0, info);
    put_event(bad, 21, 0, i32s({7, 99}, 84));
    put_event(bad, 18, 0, i32s({123456}, 4));
    spawn[32] = 0x80 | 99;
    put_event(bad, 19, 0, spawn);
    spawn[32] = 16;
    // Sixteen words from offset 36 end at byte 100, exactly the size of spawn.
    for (int k = 0; k < 16; ++k)
        std::memcpy(spawn.data() + 36 + 4 * k, &none, 4);
    put_event(bad, 19, 0, spawn);
    put_event(bad, 1, 250, {});
    bad.push_back(20); // truncated record
    bad.push_back(0);
    bad.push_back(1);
    fixture_write_file(dir + "/bad_events", bad);

    // A fight: armed vehicles (every secondary kind, and rows and slots out of range), the players
    // firing both weapons while turning, selections changing, for the target's most frames (32
    // frames of four players' controls, 128 ticks).
    fixture_bytes fight;
    for (int v = 0; v < 8; ++v)
        for (int slot = 0; slot < 10; ++slot) {
            // Slots 0 and 1 get rows 1 to 8, the others rows 9 to 60; vehicle 7, slot 9 gives 9 +
            // 85 % 52 = 42.
            const int row = slot < 2 ? 1 + (v + slot) % 8 : 9 + (v * 7 + slot * 4) % 52;
            put_event(fight, 0xFD, uint8_t(v), {uint8_t(slot), uint8_t(row), 9, 0});
        }
    put_event(fight, 0xFD, 1, {3, 200, 5, 0});
    put_event(fight, 0xFD, 2, {12, 13, 0xff, 0x7f});
    for (int f = 0; f < 128; ++f) {
        const uint8_t slot = uint8_t(f % 4);
        // Every ninth record puts 1 to 15 in the upper four bits: f = 18 gives 4 << 4 = 0x40.
        const uint8_t select = uint8_t(f % 9 == 0 ? (1 + f % 15) << 4 : 0);
        // The first match wins, so at most one bit is set: f = 91 divides by 13 and 7 and gives
        // 0x08.
        const uint8_t misc = uint8_t(f % 17 == 0 ? 0x20 : f % 13 == 0 ? 0x08 : f % 7 == 0 ? 0x10 : 0);
        put_event(fight, 0xFE, slot,
                  {uint8_t(f % 50 - 25), uint8_t(f % 30 - 15), 0, 0, 0, 0x90, uint8_t(0x03 | select), misc});
    }
    fixture_write_file(dir + "/fight", fight);
}

} // namespace

MKFIXTURE_SEEDS("sim_events", sim_seeds);
