// Vector routines without an IPP name, called directly by buffer methods.
// They check nothing and report nothing: the caller passes valid pointers; a
// count of 0 or below does nothing.
#pragma once

#include <cstdint>

#include "kernels/ippdefs.h"

namespace kv {

// Each 32-bit integer := its quotient by divisor, truncated toward zero.  A
// zero divisor gives INT32_MAX for positive, INT32_MIN for negative and 0 for
// zero elements; INT32_MIN / -1 gives INT32_MAX.  The scale is ignored.
void DivC_32s_I(Ipp32s divisor, Ipp32s* vec, int count, int scale) noexcept;
void DivC_32s(const Ipp32s* src, Ipp32s divisor, Ipp32s* dst, int count, int scale) noexcept;
// 64-bit integers to doubles, each rounded once.
void Convert_64s64f(const Ipp64s* src, Ipp64f* dst, int count) noexcept;
void Convert_64u64f(const Ipp64u* src, Ipp64f* dst, int count) noexcept;

}  // namespace kv
