// The control-define screen's row texts and selection, which its tests read.
#pragma once
#include <cstdint>

constexpr int CONTROL_ROWS = 33;
constexpr int CONTROL_TEXT_BYTES = 32;
// The binding text of each row (rebuilt every frame by binding_names) and the selected row.
extern char control_row_text[CONTROL_ROWS][CONTROL_TEXT_BYTES];
extern uint8_t control_row_selected;
