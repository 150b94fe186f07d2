// The C-runtime maths layer of the kernels.  Every kernel reaches sin, cos,
// sqrt, exp, log, atan2, floor and ceil only through these: each computes in
// extended precision and rounds once to double.
#pragma once

namespace kv::libc {

// Largest integer not above x, formed as a 32-bit signed integer (exact for
// |x| below 2^31) and returned as a double.
double floor(double x) noexcept;
// Smallest integer not below x, formed the same way.
double ceil(double x) noexcept;
double sin(double x) noexcept;
double cos(double x) noexcept;
double sqrt(double x) noexcept;
double exp(double x) noexcept;
double log(double x) noexcept;
// Angle of the point (x, y) in [-pi, pi]; the first argument is y.
double atan2(double y, double x) noexcept;

}  // namespace kv::libc
