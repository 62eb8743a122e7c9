// Drives the menu layer headless: the demo pack, a window and video output as the start makes
// them, the fake clock, scripted keys and clicks, recorded screen sounds and golden pictures.
#pragma once
#include "frontend/menu.h"
#include "tests/support/screen_sounds.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// DirectInput codes used by the scripts.
constexpr uint8_t DIK_ESCAPE = 0x01;
constexpr uint8_t DIK_RETURN = 0x1C;
constexpr uint8_t DIK_UP = 0xC8;
constexpr uint8_t DIK_DOWN = 0xD0;
constexpr uint8_t DIK_LEFT = 0xCB;
constexpr uint8_t DIK_RIGHT = 0xCD;

struct MenuHarness : ::testing::Test {
    temp_dir config;
    // Every screen's sounds while the fixture lives.
    screen_sound_log heard;

    void SetUp() override;
    void TearDown() override;

    // One frame after `ms` of fake time; the menu layer's result.
    int frame(uint32_t ms = 16);
    // A key down for one frame, then up for one frame.
    void press(uint8_t dik);
    // A click of button 0 (left) or 1 (right) at (x, y): down one frame, up the next.
    void click(int32_t x, int32_t y, int button = 0);
    void move_mouse(int32_t x, int32_t y);
    // Frames until no page transition and no deferred action is pending (at most `limit`).
    void settle(int limit = 200);
    // Enter on the item with this label on the shown page (navigating with the keys), then settle.
    void choose(const char* label);
    // The 1-based index of the last selected item of the shown page (0 none).
    int selected() const;
    // The drawn picture, rows of 640 pixels.
    std::vector<uint16_t> picture();
};

// Compares the drawn picture with a golden TGA under tests/frontend/golden (rewritten when
// MD_GOLDEN_UPDATE=1); on a mismatch the picture is written beside the test binary.
void expect_golden(const std::vector<uint16_t>& picture, const std::string& name);
