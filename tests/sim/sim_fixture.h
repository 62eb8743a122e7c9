// Shared set-up of the simulation tests: empty pools, compiled class rows, recorded calls out.
#pragma once
#include "sim/sim.h"
#include "tests/support/sim_world.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

extern std::vector<std::string> sim_calls;
extern std::vector<int> sim_checks;

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A unit or object at a position, group 0.
    // Every model gets the full box image of box_frm_image(30, 15, 60) (the default models carry
    // only the hull vertices of that box); objects spawned afterwards meet each other.
    void full_meshes();
    int32_t spawn(uint8_t code, float x = 0, float y = 0, float z = 0, uint8_t subtype = 0, int32_t life = 100);
};
