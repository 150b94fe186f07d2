// Own kernels: 32-bit and 8-bit integer arithmetic with a scale factor,
// bitwise logic, shifts, fills, byte copies, integer conversions, byte swaps
// and the 32-bit image-region copy.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "kernels/SLKernelUtil.h"
#include "kernels/ipps.h"

namespace U = kv::own::SLBasicDispatcher;
using kv::own::util::copyForward;
using kv::own::util::Ext;
using kv::own::util::sat32;

namespace {

// v * 2^-sf rounded half to even, as a 64-bit value (|v| <= 2^62); the
// negative-sf range is widened so that the caller's saturation sees it.
inline int64_t scaleRound(int64_t v, int sf) {
  if (sf == 0) return v;
  if (sf > 0) {
    if (sf >= 63) return 0;  // |v| / 2^sf <= 1/2, which rounds to 0
    if (sf == 1) return (v + ((v >> 1) & 1)) >> 1;
    return (v + (int64_t(1) << (sf - 1)) - 1 + ((v >> sf) & 1)) >> sf;
  }
  if (v == 0) return 0;
  if (sf <= -32) return v > 0 ? INT64_MAX : INT64_MIN;  // saturates any target
  const __int128 w = static_cast<__int128>(v) * (static_cast<__int128>(1) << -sf);
  if (w > INT64_MAX) return INT64_MAX;
  if (w < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(w);
}

inline Ipp32s sfs32(int64_t v, int sf) { return sat32(scaleRound(v, sf)); }

// 2^-sf as an extended factor, for a scale factor clamped to +-ALimit: beyond
// it every result is already 0 or saturated (and -sf never overflows).
inline Ext pow2neg(int sf, int ALimit) {
  if (sf > ALimit) sf = ALimit;
  if (sf < -ALimit) sf = -ALimit;
  return std::ldexp(static_cast<Ext>(1), -sf);
}
inline Ipp8u sfs8u(int64_t v, int sf) {
  const int64_t r = scaleRound(v, sf);
  return static_cast<Ipp8u>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

template <class T>
inline IppStatus check1(const T* p, int len) {
  if (!p) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  return ippStsNoErr;
}
template <class S, class D>
inline IppStatus check2(const S* s, const D* d, int len) {
  if (!s || !d) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  return ippStsNoErr;
}

// Round half to even (nearest) or truncate an extended value inside the
// 32-bit range.
inline Ipp32s roundTo32(Ext d, bool nearest) {
  return static_cast<Ipp32s>(nearest ? std::nearbyint(d) : std::trunc(d));
}

}  // namespace

// ----------------------------------------------------- 32-bit scaled arithmetic

IppStatus U::ippsAdd_32s_ISfs(const Ipp32s* pSrc, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs32(int64_t(pSrcDst[i]) + pSrc[i], scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsSub_32s_ISfs(const Ipp32s* pSrc, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs32(int64_t(pSrcDst[i]) - pSrc[i], scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsMul_32s_ISfs(const Ipp32s* pSrc, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs32(int64_t(pSrcDst[i]) * pSrc[i], scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsDiv_32s_ISfs(const Ipp32s* pSrc, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  // |x / s| lies in [2^-31, 2^31]: past +-64 the quotient is 0 or saturated.
  const Ext factor = pow2neg(scaleFactor, 64);
  IppStatus st = ippStsNoErr;
  for (int i = 0; i < len; ++i) {
    const Ipp32s x = pSrcDst[i];
    const Ipp32s s = pSrc[i];
    if (s == 0) {  // never reaches the CPU's divider
      pSrcDst[i] = x > 0 ? INT32_MAX : (x < 0 ? INT32_MIN : 0);
      st = ippStsDivByZero;
      continue;
    }
    if (x == 0) {
      pSrcDst[i] = 0;
      continue;
    }
    const Ext v = factor * x / s;
    if (v >= 2147483647.0L)
      pSrcDst[i] = INT32_MAX;
    else if (v <= -2147483648.0L)
      pSrcDst[i] = INT32_MIN;
    else
      pSrcDst[i] = roundTo32(v, true);
  }
  return st;
}
IppStatus U::ippsAddC_32s_ISfs(Ipp32s val, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val == 0 && scaleFactor == 0) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs32(int64_t(pSrcDst[i]) + val, scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsAddC_32s_Sfs(const Ipp32s* pSrc, Ipp32s val, Ipp32s* pDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val == 0 && scaleFactor == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = sfs32(int64_t(pSrc[i]) + val, scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsSubC_32s_ISfs(Ipp32s val, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val == 0 && scaleFactor == 0) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs32(int64_t(pSrcDst[i]) - val, scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsSubC_32s_Sfs(const Ipp32s* pSrc, Ipp32s val, Ipp32s* pDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val == 0 && scaleFactor == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = sfs32(int64_t(pSrc[i]) - val, scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsSubCRev_32s_Sfs(const Ipp32s* pSrc, Ipp32s val, Ipp32s* pDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  for (int i = 0; i < len; ++i) pDst[i] = sfs32(int64_t(val) - pSrc[i], scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsMulC_32s_ISfs(Ipp32s val, Ipp32s* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val == 1 && scaleFactor == 0) return ippStsNoErr;
  if (val == 0) return U::ippsZero_32s(pSrcDst, len);
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs32(int64_t(pSrcDst[i]) * val, scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsMulC_32s_Sfs(const Ipp32s* pSrc, Ipp32s val, Ipp32s* pDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val == 1 && scaleFactor == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  if (val == 0) return U::ippsZero_32s(pDst, len);
  for (int i = 0; i < len; ++i) pDst[i] = sfs32(int64_t(pSrc[i]) * val, scaleFactor);
  return ippStsNoErr;
}

// ------------------------------------------------------ 8-bit scaled arithmetic

IppStatus U::ippsAdd_8u_ISfs(const Ipp8u* pSrc, Ipp8u* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs8u(int64_t(pSrcDst[i]) + pSrc[i], scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsSub_8u_ISfs(const Ipp8u* pSrc, Ipp8u* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs8u(int64_t(pSrcDst[i]) - pSrc[i], scaleFactor);
  return ippStsNoErr;
}
IppStatus U::ippsMul_8u_ISfs(const Ipp8u* pSrc, Ipp8u* pSrcDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sfs8u(int64_t(pSrcDst[i]) * pSrc[i], scaleFactor);
  return ippStsNoErr;
}

// ---------------------------------------------------------------- bitwise logic

IppStatus U::ippsAnd_32u_I(const Ipp32u* pSrc, Ipp32u* pSrcDst, int len) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] &= pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsOr_32u_I(const Ipp32u* pSrc, Ipp32u* pSrcDst, int len) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] |= pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsXor_32u_I(const Ipp32u* pSrc, Ipp32u* pSrcDst, int len) {
  if (IppStatus st = check2(pSrc, pSrcDst, len)) return st;
  for (int i = 0; i < len; ++i) pSrcDst[i] ^= pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsAndC_32u_I(Ipp32u val, Ipp32u* pSrcDst, int len) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val == 0) return U::ippsZero_32s(reinterpret_cast<Ipp32s*>(pSrcDst), len);
  for (int i = 0; i < len; ++i) pSrcDst[i] &= val;
  return ippStsNoErr;
}
IppStatus U::ippsOrC_32u_I(Ipp32u val, Ipp32u* pSrcDst, int len) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val == 0) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] |= val;
  return ippStsNoErr;
}
IppStatus U::ippsXorC_32u_I(Ipp32u val, Ipp32u* pSrcDst, int len) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val == 0) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] ^= val;
  return ippStsNoErr;
}
IppStatus U::ippsAndC_32u(const Ipp32u* pSrc, Ipp32u val, Ipp32u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val == 0) return U::ippsZero_32s(reinterpret_cast<Ipp32s*>(pDst), len);
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] & val;
  return ippStsNoErr;
}
IppStatus U::ippsOrC_32u(const Ipp32u* pSrc, Ipp32u val, Ipp32u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] | val;
  return ippStsNoErr;
}
IppStatus U::ippsXorC_32u(const Ipp32u* pSrc, Ipp32u val, Ipp32u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] ^ val;
  return ippStsNoErr;
}

// ----------------------------------------------------------------------- shifts

namespace {

inline Ipp32s shl(Ipp32s x, int n) { return static_cast<Ipp32s>(static_cast<Ipp32u>(x) << n); }
inline Ipp32s sar(Ipp32s x, int n) { return n >= 32 ? (x < 0 ? -1 : 0) : (x >> n); }

}  // namespace

IppStatus U::ippsLShiftC_32s(const Ipp32s* pSrc, int val, Ipp32s* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val < 0) return ippStsShiftErr;
  if (val == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  if (val >= 32) return U::ippsZero_32s(pDst, len);
  for (int i = 0; i < len; ++i) pDst[i] = shl(pSrc[i], val);
  return ippStsNoErr;
}
IppStatus U::ippsRShiftC_32s(const Ipp32s* pSrc, int val, Ipp32s* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  if (val < 0) return ippStsShiftErr;
  if (val == 0) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = sar(pSrc[i], val);
  return ippStsNoErr;
}
IppStatus U::ippsLShiftC_32s_I(int val, Ipp32s* pSrcDst, int len) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val >= 32) return U::ippsZero_32s(pSrcDst, len);
  if (val < 0) return ippStsShiftErr;
  if (val == 0) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = shl(pSrcDst[i], val);
  return ippStsNoErr;
}
IppStatus U::ippsRShiftC_32s_I(int val, Ipp32s* pSrcDst, int len) {
  if (IppStatus st = check1(pSrcDst, len)) return st;
  if (val < 0) return ippStsShiftErr;
  if (val == 0) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = sar(pSrcDst[i], val);
  return ippStsNoErr;
}

// ------------------------------------------------------- fill, zero, byte copy

IppStatus U::ippsSet_8u(Ipp8u val, Ipp8u* pDst, int len) {
  if (IppStatus st = check1(pDst, len)) return st;
  std::memset(pDst, val, size_t(len));
  return ippStsNoErr;
}
IppStatus U::ippsSet_32s(Ipp32s val, Ipp32s* pDst, int len) {
  if (IppStatus st = check1(pDst, len)) return st;
  for (int i = 0; i < len; ++i) pDst[i] = val;
  return ippStsNoErr;
}
IppStatus U::ippsZero_8u(Ipp8u* pDst, int len) {
  if (IppStatus st = check1(pDst, len)) return st;
  std::memset(pDst, 0, size_t(len));
  return ippStsNoErr;
}
IppStatus U::ippsZero_16s(Ipp16s* pDst, int len) {
  if (IppStatus st = check1(pDst, len)) return st;
  std::memset(pDst, 0, size_t(len) * 2);
  return ippStsNoErr;
}
IppStatus U::ippsZero_32s(Ipp32s* pDst, int len) {
  if (IppStatus st = check1(pDst, len)) return st;
  std::memset(pDst, 0, size_t(len) * 4);
  return ippStsNoErr;
}
IppStatus U::ippsCopy_8u(const Ipp8u* pSrc, Ipp8u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  copyForward(pSrc, pDst, len);
  return ippStsNoErr;
}

// ------------------------------------------------------------------ conversions

IppStatus U::ippsConvert_16s64f_Sfs(const Ipp16s* pSrc, Ipp64f* pDst, int len, int scaleFactor) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  const int sf = scaleFactor < -1008 ? -1008 : (scaleFactor > 1022 ? 1022 : scaleFactor);
  const double factor = std::ldexp(1.0, -sf);
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] * factor;
  return ippStsNoErr;
}
IppStatus U::ippsConvert_32s64f(const Ipp32s* pSrc, Ipp64f* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsConvert_32s32f(const Ipp32s* pSrc, Ipp32f* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  for (int i = 0; i < len; ++i) pDst[i] = static_cast<float>(pSrc[i]);
  return ippStsNoErr;
}

namespace {

template <class T>
IppStatus floatTo32s(const T* src, Ipp32s* dst, int len, IppRoundMode rndMode, int sf) {
  if (IppStatus st = check2(src, dst, len)) return st;
  const bool nearest = rndMode == ippRndNear;
  // Finite doubles lie within 2^-1074 .. 2^1024: past +-2200 every nonzero
  // value is 0 or saturated, and the extended factor stays finite.
  const Ext factor = pow2neg(sf, 2200);
  for (int i = 0; i < len; ++i) {
    const Ext d = sf != 0 ? factor * src[i] : static_cast<Ext>(src[i]);
    if (d >= 2147483647.0L)
      dst[i] = INT32_MAX;
    else if (d > -2147483648.0L)
      dst[i] = roundTo32(d, nearest);
    else  // at or below the lower bound, or NaN
      dst[i] = INT32_MIN;
  }
  return ippStsNoErr;
}

}  // namespace

IppStatus U::ippsConvert_64f32s_Sfs(const Ipp64f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode,
                                    int scaleFactor) {
  return floatTo32s(pSrc, pDst, len, rndMode, scaleFactor);
}
IppStatus U::ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode,
                                    int scaleFactor) {
  return floatTo32s(pSrc, pDst, len, rndMode, scaleFactor);
}

// ---------------------------------------------------- byte swaps and image copy

IppStatus U::ippsSwapBytes_16u(const Ipp16u* pSrc, Ipp16u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  for (int i = 0; i < len; ++i) pDst[i] = static_cast<Ipp16u>((pSrc[i] >> 8) | (pSrc[i] << 8));
  return ippStsNoErr;
}
IppStatus U::ippsSwapBytes_24u(const Ipp8u* pSrc, Ipp8u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  for (int64_t i = 0; i < int64_t(len) * 3; i += 3) {
    const Ipp8u b0 = pSrc[i], b1 = pSrc[i + 1], b2 = pSrc[i + 2];
    pDst[i] = b2;
    pDst[i + 1] = b1;
    pDst[i + 2] = b0;
  }
  return ippStsNoErr;
}
IppStatus U::ippsSwapBytes_32u(const Ipp32u* pSrc, Ipp32u* pDst, int len) {
  if (IppStatus st = check2(pSrc, pDst, len)) return st;
  for (int i = 0; i < len; ++i) pDst[i] = __builtin_bswap32(pSrc[i]);
  return ippStsNoErr;
}
IppStatus U::ippsSwapBytes_32u_I(Ipp32u* pSrcDst, int len) { return U::ippsSwapBytes_32u(pSrcDst, pSrcDst, len); }

IppStatus U::ippiCopy_32s_C1R(const Ipp32s* pSrc, int srcStep, Ipp32s* pDst, int dstStep, IppiSize roiSize) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (roiSize.width < 1 || roiSize.height < 1) return ippStsSizeErr;
  if (srcStep < 1 || dstStep < 1) return ippStsStepErr;
  const auto* s = reinterpret_cast<const unsigned char*>(pSrc);
  auto* d = reinterpret_cast<unsigned char*>(pDst);
  for (int y = 0; y < roiSize.height; ++y) {
    if (y > 0) {
      s += static_cast<std::ptrdiff_t>(srcStep);
      d += static_cast<std::ptrdiff_t>(dstStep);
    }
    copyForward(reinterpret_cast<const Ipp32s*>(s), reinterpret_cast<Ipp32s*>(d), roiSize.width);
  }
  return ippStsNoErr;
}
