#include "app/uFormat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kv::app {

std::string FormatInt(int64_t AValue) {
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, AValue);
  return std::string(b, r.ptr);
}

std::string FormatFixed(double AValue, int ADecimals) {
  if (ADecimals < 0) ADecimals = 0;
  if (ADecimals > 6) ADecimals = 6;
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue < 0 ? "-INF" : "INF";
  long double scale = 1.0L;
  for (int i = 0; i < ADecimals; ++i) scale *= 10.0L;
  // A product that is an exact half below 9.0e18 has at most 64 significant
  // bits (63 above the point and the half), so long double holds it
  // exactly and an exact half is seen as one.
  const long double t = static_cast<long double>(AValue) * scale;
  if (std::fabs(t) >= 9.0e18L) {
    // Beyond the 64-bit integers: the shortest round-trip form is exact enough.
    char b[400];
    auto r = std::to_chars(b, b + sizeof b, AValue, std::chars_format::fixed, ADecimals);
    return std::string(b, r.ptr);
  }
  const long double rounded = std::roundl(t);  // halves away from zero
  const bool negative = rounded < 0;
  uint64_t mag = static_cast<uint64_t>(negative ? -rounded : rounded);
  std::string digits = std::to_string(mag);
  if (ADecimals > 0) {
    if (digits.size() <= static_cast<size_t>(ADecimals)) {
      digits.insert(0, static_cast<size_t>(ADecimals) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<size_t>(ADecimals), 1, '.');
  }
  // A value that rounds to zero is written without a sign.
  return negative && mag != 0 ? "-" + digits : digits;
}

namespace {

// The first conversion of APattern: its position, its length and its
// decimals (-1 for "%d"); false when there is none.
bool FindConversion(const std::string& APattern, size_t& AAt, size_t& ALength, int& ADecimals) {
  const size_t p = APattern.find('%');
  if (p == std::string::npos) return false;
  const size_t q = p + 1;
  if (q < APattern.size() && APattern[q] == 'd') {
    AAt = p;
    ALength = 2;
    ADecimals = -1;
    return true;
  }
  if (q + 2 < APattern.size() && APattern[q] == '.' && APattern[q + 2] == 'f' && APattern[q + 1] >= '0' &&
      APattern[q + 1] <= '6') {
    AAt = p;
    ALength = 4;
    ADecimals = APattern[q + 1] - '0';
    return true;
  }
  return false;
}

}  // namespace

std::string FormatPattern(const std::string& APattern, double AValue) {
  size_t at = 0, length = 0;
  int decimals = 0;
  if (!FindConversion(APattern, at, length, decimals)) return APattern;
  const std::string text =
      decimals < 0 ? FormatInt(static_cast<int64_t>(AValue)) : FormatFixed(AValue, decimals);
  return APattern.substr(0, at) + text + APattern.substr(at + length);
}

std::string FormatPatternText(const std::string& APattern, const std::string& AText) {
  size_t at = 0, length = 0;
  int decimals = 0;
  if (!FindConversion(APattern, at, length, decimals)) return APattern;
  return APattern.substr(0, at) + AText + APattern.substr(at + length);
}

}  // namespace kv::app
