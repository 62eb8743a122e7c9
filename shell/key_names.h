// Names of the keyboard's DirectInput key codes as the game shows them (bindings, menus).
#pragma once
#include <cstdint>

constexpr int KEY_NAME_COUNT = 222;
// By key code; "---" for 0 and for codes no key has.
extern const char* const key_name_table[KEY_NAME_COUNT];

// The name of a key code; "---" for any code outside the table.
const char* key_name(uint32_t code);
