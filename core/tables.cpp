// Constant tables of the engine core (also used by the demo-pack generator).
#include "core/core.h"

// Holds the model texture list, the coverage file names and the conversion from size code to side
// length. Entry order matters, because the loaders hand out slots in this order and a class code
// of 0 continues the class begun above it: "eba0b.565" and "eba0c.565" belong to class 51. The
// blank last entry lies outside MODEL_TEXTURE_COUNT.
const model_texture_entry model_texture_table[MODEL_TEXTURE_COUNT + 1] = {
    {"esc0.565", 1, 1},     {"efa0.565", 3, 1},   {"eta0.565", 9, 1},    {"etr0.565", 7, 1},
    {"ehe0.565", 5, 1},     {"ere0.565", 15, 1},  {"etu0.565", 19, 2},   {"docka.565", 66, 2},
    {"dockb.565", 0, 2},    {"dockc.565", 0, 2},  {"eko0.565", 23, 2},   {"edr0a.565", 11, 2},
    {"edr0b.565", 0, 2},    {"weapons.565", 171, 1}, {"eba0a.565", 51, 1}, {"eba0b.565", 0, 1},
    {"eba0c.565", 0, 1},    {"ebax.565", 233, 1}, {"eba1.565", 53, 1},   {"eba2.565", 55, 1},
    {"eba3a.565", 57, 1},   {"eba3b.565", 0, 2},  {"eba4a.565", 59, 1},  {"eba4b.565", 0, 2},
    {"eba4c.565", 0, 2},    {"eba5.565", 61, 1},  {"eca0.565", 17, 1},   {"est0b.565", 13, 2},
    {"est0a.565", 0, 2},    {"eso0.565", 63, 1},  {"lada.565", 31, 1},   {"hal.565", 180, 1},
    {"debris.565", 206, 2}, {"egu0.565", 21, 2},  {"bigrock.565", 101, 2}, {"stuff.565", 102, 2},
    {"", 0, 0},
};

const char* const coverage_file_names[COVERAGE_FILE_COUNT] = {
    "Coc1.chl",     "Coc1.crl",     "Coc2.chl",     "Coc2.crl",     "Coc3.chl",
    "Coc3.crl",     "MenuChain.chl", "MenuChain.crl", "MenuCoc1.chl", "MenuCoc1.crl",
    "MenuCoc2.chl", "MenuCoc2.crl", "MenuCoc3.chl", "MenuCoc3.crl",
};

// Code 0 is 256 texels and each step halves the side, so code 2 gives 64; a code past SIZE_1 gives
// 0.
uint32_t size_code_side(uint8_t code) { return code <= SIZE_1 ? 256u >> code : 0; }
