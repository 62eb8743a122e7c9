// Shared set-up of the simulation tests: empty pools, compiled class rows, recorded calls out.
#pragma once
#include "sim/sim.h"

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
    int32_t spawn(uint8_t code, float x = 0, float y = 0, float z = 0, uint8_t subtype = 0, int32_t life = 100);
};
