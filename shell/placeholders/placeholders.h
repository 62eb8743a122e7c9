// Minimal entries of subsystems that are not built yet. Each returns success and does nothing
// else but record its call; the subsystem that builds the real entry removes it from here.
#pragma once
#include <cstdint>

// Calls of the placeholders, in order: "name:command".
int placeholder_call_count();
const char* placeholder_call_at(int i);
void placeholder_calls_clear();
// Test hook: the named placeholder returns 0 from now on (nullptr clears every failure).
void placeholder_fail(const char* name);
