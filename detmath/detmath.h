// Deterministic sine, cosine and arc tangent for the simulation: plain IEEE double
// arithmetic (add, multiply, divide, sqrt), no libm, so every machine running the same build gets
// the same bits. Results are within a few float ulps of the exact values.
#pragma once

float det_sin(float a);
float det_cos(float a);
float det_atan2(float y, float x);
// Sine and cosine of one angle, one range reduction for both: the same bits as det_sin and det_cos.
void det_sincos(float a, float* s, float* c);

// Double forms (the "extended precision" computations of the simulation).
double det_sin_d(double a);
double det_cos_d(double a);
double det_atan2_d(double y, double x);
void det_sincos_d(double a, double* s, double* c);
