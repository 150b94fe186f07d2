#include "app/uMaths.h"

#include <cmath>

namespace kv::app {

namespace {

// The factor is held as a single-precision constant; 20 is exact there.
constexpr float cTwenty = 20.0f;

long double OneStep(int32_t AFullScale) {
  return static_cast<long double>(cTwenty) * std::log10(1.0L / static_cast<long double>(AFullScale));
}

}  // namespace

double ValueToDbFS(int32_t AFullScale, double X) {
  // Floating-point exceptions stay masked; the faults the computation can
  // raise are checked explicitly and answered with the level of one step.
  if (AFullScale <= 0 || std::isnan(X) || std::isinf(X)) {
    if (AFullScale <= 0) return 0.0;  // no meaningful step: a zero full scale divides by zero
    return static_cast<double>(OneStep(AFullScale));
  }
  if (X == 0.0) return static_cast<double>(OneStep(AFullScale));
  const long double ratio = std::fabs(static_cast<long double>(X)) / static_cast<long double>(AFullScale);
  const long double r = static_cast<long double>(cTwenty) * std::log10(ratio);
  if (!std::isfinite(r)) return static_cast<double>(OneStep(AFullScale));
  return static_cast<double>(r);
}

double PositionToDbFS16(double X) { return ValueToDbFS(32768, X); }
double SampleToDbFS16(double X) { return ValueToDbFS(32768, X); }
double SampleToDbFS24(double X) { return ValueToDbFS(8388608, X); }

}  // namespace kv::app
