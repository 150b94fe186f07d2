// Decibels relative to full scale for the level label and the spectrum
// scope's axis labels.  Pure functions: no state, never raise.
#pragma once

#include <cstdint>

namespace kv::app {

// 20 * log10(|X| / AFullScale), computed in extended precision; X = 0 (and
// any arithmetic fault) gives the level of one step, 20 * log10(1 / AFullScale).
double ValueToDbFS(int32_t AFullScale, double X);

// Level track bar position (0..32768) against 16-bit full scale (32768).
double PositionToDbFS16(double X);
// Sample value against 16-bit full scale (32768).
double SampleToDbFS16(double X);
// Sample value against 24-bit full scale (8388608).
double SampleToDbFS24(double X);

}  // namespace kv::app
