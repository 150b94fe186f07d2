// Private helpers of the own vector kernels (not for other layers).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/ippdefs.h"

namespace kv::own::util {

// The NaN the kernels write: sign bit set, quiet (FFF8000000000000).
inline const double kNegNaN = std::bit_cast<double>(0xFFF8000000000000ull);
// The positive quiet NaN (7FF8000000000000).
inline const double kPosNaN = std::bit_cast<double>(0x7FF8000000000000ull);

using Ext = long double;

// Forward element copy from the first element to the last: a destination
// that overlaps after the source is smeared, as the kernels specify.
template <class T>
inline void copyForward(const T* src, T* dst, int64_t n) noexcept {
  if (src == dst) return;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  auto* d = reinterpret_cast<unsigned char*>(dst);
  const int64_t bytes = n * static_cast<int64_t>(sizeof(T));
  if (d + bytes <= s || s + bytes <= d) {
    std::memcpy(d, s, static_cast<size_t>(bytes));
    return;
  }
  for (int64_t i = 0; i < bytes; ++i) d[i] = s[i];
}

// An extended value truncated toward zero, for |v| below 2^53, where a
// double's step is at most one (the caller checks the range).  Truncated
// through double, whose conversion needs no change of the x87 control word
// (a truncating x87 store switches the rounding mode twice per value, a
// pipeline stall), then moved one step toward zero where rounding to double
// crossed an integer (v a hair below n rounds to n): the same integer as a
// truncating conversion of v.
inline int64_t truncExt(Ext v) noexcept {
  int64_t i = static_cast<int64_t>(static_cast<double>(v));
  const Ext back = static_cast<Ext>(i);
  if (v >= 0 ? back > v : back < v) i += v >= 0 ? -1 : 1;
  return i;
}

inline Ipp32s sat32(int64_t v) noexcept {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<Ipp32s>(v);
}

}  // namespace kv::own::util
