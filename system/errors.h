// The unrecoverable-error list: numeric codes any start, stop or frame step may add; the shell
// shows them together once at the end (error_report).
#pragma once

constexpr int ERROR_CODES_MAX = 10;

// Appends a code unless ten are held; returns the count after the call.
int error_code_add(int code);
// Number of codes held.
int error_code_count();
// The i-th code held (0-based).
int error_code_at(int i);
// Forgets every code (a fresh start in tests).
void error_codes_clear();
