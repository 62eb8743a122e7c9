// The C library style random generator of the shell, cockpit and network session (not the
// simulation's streams): 15-bit results 0..32767 on every machine.
#pragma once
#include <cstdint>

constexpr int CRT_RAND_MAX = 32767;

void crt_srand(uint32_t seed);
int crt_rand();
