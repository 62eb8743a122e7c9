// How the unrecoverable-error list (system/errors.h) is shown: one box at the end.
#pragma once
#include "system/errors.h"

// Shows the collected codes in one message box; nothing when none were added.
void error_report();

// Caption of every unrecoverable-error box.
extern const char* const ERROR_CAPTION;
