// Locale-independent number formatting for the window's texts: the "%.Nf"
// and "%d" conversions of the window's formats, with a '.' decimal point
// whatever the process locale says, and an exact half rounded away from zero
// ("%.0f" of 2.5 gives "3", of -0.5 gives "-1").
#pragma once

#include <cstdint>
#include <string>

namespace kv::app {

// AValue with ADecimals (0..6) digits after the point.  NaN gives "NAN",
// infinities "INF" and "-INF".
std::string FormatFixed(double AValue, int ADecimals);

std::string FormatInt(int64_t AValue);

// Replaces the first conversion of APattern ("%d", "%.0f" or "%.1f") by
// AValue formatted as it says; the rest of the pattern is copied unchanged.
std::string FormatPattern(const std::string& APattern, double AValue);

// The text shown in place of a figure that could not be computed.
inline constexpr const char* kNoFigureText = "--";

// APattern with its first conversion replaced by AText ("Max à -- Hz").
std::string FormatPatternText(const std::string& APattern, const std::string& AText);

}  // namespace kv::app
