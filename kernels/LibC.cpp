#include "kernels/LibC.h"

#include <cmath>
#include <cstdint>

namespace kv::libc {
namespace {

// Truncation toward zero kept to 64 bits, of which the low 32 form the
// result.  Out of the 64-bit range (and NaN) the conversion gives the
// "integer indefinite" 0x8000000000000000, whose low word is 0.
int32_t truncLow32(double x) noexcept {
  int64_t t;
  if (std::isnan(x) || !(std::fabs(x) < 9223372036854775808.0))
    t = INT64_MIN;
  else
    t = static_cast<int64_t>(x);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t)));
}

// Fractional part x - trunc(x), zero outside the 64-bit range.
double fracPart(double x) noexcept {
  if (std::isnan(x) || !(std::fabs(x) < 9223372036854775808.0)) return 0.0;
  return x - std::trunc(x);
}

}  // namespace

double floor(double x) noexcept {
  int64_t r = truncLow32(x);
  if (fracPart(x) < 0.0) r -= 1;
  return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(r)));
}

double ceil(double x) noexcept {
  int64_t r = truncLow32(x);
  if (fracPart(x) > 0.0) r += 1;
  return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(r)));
}

double sin(double x) noexcept { return static_cast<double>(sinl(x)); }
double cos(double x) noexcept { return static_cast<double>(cosl(x)); }
double sqrt(double x) noexcept { return static_cast<double>(sqrtl(x)); }
double exp(double x) noexcept { return static_cast<double>(expl(x)); }
double log(double x) noexcept { return static_cast<double>(logl(x)); }
double atan2(double y, double x) noexcept { return static_cast<double>(atan2l(y, x)); }

}  // namespace kv::libc
