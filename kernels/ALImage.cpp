// 8-bit and 16-bit integer kernels of PCM work: arithmetic with a scale factor
// (vector and image forms), fills, copies and full-range conversions between
// sample widths.  Image forms walk a width x height region whose rows lie a
// byte step apart.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/ipps.h"

namespace {

using Ext = long double;
namespace own = kv::own::ALBasicDispatcher;

// Rows are addressed in bytes. The offset r * step is formed in 64 bits, and a const element type
// keeps a const pointer. For example, an Ipp16s base with step 100 and r = 3 lands 300 bytes in,
// which is element 150.
template <class T>
inline T* rowAt(T* base, int step, int64_t r) {
  using B = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;
  return reinterpret_cast<T*>(reinterpret_cast<B*>(base) + r * static_cast<int64_t>(step));
}

// Clamps to T's range: sat<Ipp8u>(300) = 255 and sat<Ipp16s>(-40000) = -32768.
template <class T>
inline T sat(int64_t v) {
  if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

inline bool badRoi(IppiSize roi) { return roi.width < 1 || roi.height < 1; }

// The exact integer x times 2^-sf, rounded half to even (not yet saturated;
// values too large for every destination stay beyond its range).
inline int64_t scaleRound(int64_t x, int sf) {
  if (sf == 0) return x;
  if (sf > 0) {
    // A shift by 63 or more is undefined for int64. The products and sums these kernels pass stay
    // far below 2^62, so every such result would round to 0 anyway.
    if (sf > 62) return 0;
    // Adds 2^(sf-1) - 1 plus the parity of the floor quotient, then shifts arithmetically, which
    // floors. For sf = 1: x = 3 gives 2 (1.5 -> 2), x = 5 gives 2 (2.5 -> 2), and x = -3 gives -2
    // (-1.5 -> -2).
    return (x + (int64_t(1) << (sf - 1)) - 1 + ((x >> sf) & 1)) >> sf;
  }
  if (x == 0) return 0;
  // Any non-zero x scaled by 2^32 or more lies beyond every destination range, so a large value of
  // the right sign is returned for sat to clamp.
  if (sf < -31) return x > 0 ? (int64_t(1) << 62) : -(int64_t(1) << 62);
  // Here sf >= -31 and |x| <= 2^30, so the product stays below 2^62; for example, x = 3 with sf =
  // -2 gives 12.
  return x * (int64_t(1) << -sf);
}

// a / b times 2^-sf, rounded half to even, for b != 0 and |a|, |b| < 2^16.
inline int64_t divRound(int64_t a, int64_t b, int sf) {
  if (a == 0) return 0;
  // Since |a / b| < 2^16, scaling by 2^-41 or less leaves less than one half, which rounds to 0.
  if (sf > 40) return 0;
  // With a != 0 and sf = -64, |a / b| * 2^64 >= 2^48 is already beyond the cap below, so the clamp
  // changes no result.
  if (sf < -64) sf = -64;
  // 128-bit operands hold den << 40 and num << 64 without overflow.
  __int128 num = a, den = b;
  if (sf >= 0)
    den <<= sf;
  else
    num <<= -sf;
  if (den < 0) {
    num = -num;
    den = -den;
  }
  // C++ division truncates toward zero. The adjustment turns this into floor division with 0 <= r
  // < den, which the tie test below relies on.
  __int128 q = num / den;
  __int128 r = num - q * den;
  if (r < 0) {
    q -= 1;
    r += den;
  }
  // Round half to even. 5 / 2 gives q = 2, r = 1, a tie with even q, so 2. 7 / 2 gives a tie with
  // odd q = 3, so 4. -5 / 2 floors to q = -3, r = 1, a tie with odd q, so -2.
  if (2 * r > den || (2 * r == den && (q & 1))) q += 1;
  // The cap at +-2^40 is beyond every destination range, so sat still saturates correctly.
  if (q > (int64_t(1) << 40)) return int64_t(1) << 40;
  if (q < -(int64_t(1) << 40)) return -(int64_t(1) << 40);
  return static_cast<int64_t>(q);
}

// Truncation with the tie rule of the rounding kernels: s truncated, less 1
// when s was an odd integer already (s = k + 0.5 before the 0.5 was added).
inline Ext truncTieEven(Ext s) {
  Ext t = std::trunc(s);
  // Callers pass p + 0.5. For s = 3.0 (p = 2.5) the odd 3 drops to 2; for s = 4.0 (p = 3.5) it
  // stays 4; for s = 3.7 it truncates to 3.
  if (s == t && std::fmod(t, 2.0L) != 0) t -= 1;
  return t;
}

enum class Op { Add, Sub, Mul };

// Operands are 8u or 16s widened to int64, so even (-32768)^2 = 2^30 fits.
inline int64_t apply(Op op, int64_t d, int64_t s) {
  switch (op) {
    case Op::Add: return d + s;
    case Op::Sub: return d - s;
    case Op::Mul: return d * s;
  }
  // Not reached for the three enumerators.
  return 0;
}

template <class T>
IppStatus setImage(T value, T* pDst, int dstStep, IppiSize roi) {
  if (!pDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (dstStep < 1) return ippStsStepErr;
  for (int64_t r = 0; r < roi.height; ++r) {
    T* d = rowAt(pDst, dstStep, r);
    for (int c = 0; c < roi.width; ++c) d[c] = value;
  }
  return ippStsNoErr;
}

// srcDst := srcDst op src, scaled and saturated; beyond fillAbove every
// result is 0 and the region is filled instead.
template <class T>
IppStatus imageBinary(Op op, const T* pSrc, int srcStep, T* pSrcDst, int srcDstStep, IppiSize roi, int sf,
                      int fillAbove) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (srcStep < 1 || srcDstStep < 1) return ippStsStepErr;
  // Above fillAbove the scale leaves every result under one half, so it rounds to 0. For 8u
  // addition the largest sum, 510, gives 1 at sf = 9 and 0 at sf = 10.
  if (sf > fillAbove) return setImage<T>(0, pSrcDst, srcDstStep, roi);
  for (int64_t r = 0; r < roi.height; ++r) {
    const T* s = rowAt(pSrc, srcStep, r);
    T* d = rowAt(pSrcDst, srcDstStep, r);
    for (int c = 0; c < roi.width; ++c) d[c] = sat<T>(scaleRound(apply(op, d[c], s[c]), sf));
  }
  return ippStsNoErr;
}

template <class T>
IppStatus imageDiv(const T* pSrc, int srcStep, T* pSrcDst, int srcDstStep, IppiSize roi, int sf) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (srcStep < 1 || srcDstStep < 1) return ippStsStepErr;
  bool zero = false;
  for (int64_t r = 0; r < roi.height; ++r) {
    const T* s = rowAt(pSrc, srcStep, r);
    T* d = rowAt(pSrcDst, srcDstStep, r);
    for (int c = 0; c < roi.width; ++c) {
      // 8u and 16s operands satisfy divRound's bound |a|, |b| <= 2^15 < 2^16.
      const int64_t a = d[c], b = s[c];
      // A zero divisor does not stop the loop. 0 / 0 gives 0, a positive dividend gives T's
      // maximum and a negative one gives T's minimum, and the status differs from ippStsNoErr only
      // after the whole region is done.
      if (b == 0) {
        zero = true;
        d[c] = a == 0 ? T(0) : (a > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min());
      } else {
        d[c] = sat<T>(divRound(a, b, sf));
      }
    }
  }
  return zero ? ippStsDivByZero : ippStsNoErr;
}

template <class T>
IppStatus vectorConst(Op op, const T* pSrc, T value, T* pDst, int len, int sf) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // In-place callers pass the same pointer for pSrc and pDst; each element is read before it is
  // written.
  for (int64_t i = 0; i < len; ++i) pDst[i] = sat<T>(scaleRound(apply(op, pSrc[i], value), sf));
  return ippStsNoErr;
}

// fill255: the 8-bit addition, whose results are all 255 for sf <= -8 and a
// non-zero constant.
template <class T>
IppStatus imageConst(Op op, const T* pSrc, int srcStep, T value, T* pDst, int dstStep, IppiSize roi, int sf,
                     int fillAbove, bool fill255 = false) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (srcStep < 1 || dstStep < 1) return ippStsStepErr;
  if (sf > fillAbove) return setImage<T>(0, pDst, dstStep, roi);
  // With src >= 0 and value >= 1 every sum is at least 1, and a factor of 2^8 or more makes it at
  // least 256, which saturates to 255. For example, 0 + 1 at sf = -8 gives 256.
  if (fill255 && sf <= -8 && value >= 1) return setImage<T>(std::numeric_limits<T>::max(), pDst, dstStep, roi);
  for (int64_t r = 0; r < roi.height; ++r) {
    const T* s = rowAt(pSrc, srcStep, r);
    T* d = rowAt(pDst, dstStep, r);
    for (int c = 0; c < roi.width; ++c) d[c] = sat<T>(scaleRound(apply(op, s[c], value), sf));
  }
  return ippStsNoErr;
}

// 2^-sf as an extended factor; beyond +-100 every result is already 0 or
// saturated, and the clamp keeps 0 * 2^-sf away from infinity.
inline Ext pow2neg(int sf) {
  if (sf > 100) sf = 100;
  if (sf < -100) sf = -100;
  // For example, sf = 3 gives 0.125. The clamp keeps the factor finite, and at +-100 every result
  // is already 0 or saturated.
  return std::ldexp(1.0L, -sf);
}

// Division of 16-bit samples by a constant: x times the factor 2^-sf / value.
inline Ipp16s divC16(Ipp16s x, Ext f) {
  const Ext p = static_cast<Ext>(x) * f;
  // The offset 32768.5 makes the argument non-negative for in-range p, so truncation floors, and
  // truncTieEven breaks ties to even. For x = 5 and value 2 at sf = 0, p = 2.5 and s = 32771.0 is
  // odd, so the result is 2; x = -5 gives s = 32766.0, which stays, so the result is -2.
  const Ext t = truncTieEven(p + 32768.5L) - 32768.0L;
  if (t >= 32767.0L) return 32767;
  if (t <= -32768.0L) return -32768;
  return static_cast<Ipp16s>(t);
}

// 8-bit division by a constant goes through reciprocals rounded to six
// decimals (entry 0 is never used).
struct RecipTable {
  float v[256];
  RecipTable() {
    v[0] = 0.000001f;
    for (int k = 1; k < 256; ++k) {
      // (2e6 + k) / (2k) is floor(1e6/k + 0.5): k = 3 gives 333333, and k = 7 gives 142857.
      const int64_t m = (2000000 + k) / (2 * k);  // 1e6/k rounded, halves up
      v[k] = static_cast<float>(static_cast<double>(m) / 1e6);
    }
  }
};
// Built once during static initialisation, before any division reads it.
const RecipTable kRecip;

inline Ipp8u divC8(Ipp8u x, Ext f) {
  // x >= 0 and the factor is positive, so p is never negative, and adding 0.5 then truncating with
  // the even tie rule rounds to nearest. For x = 5 and value 2, p = 2.5 gives 2.
  const Ext p = static_cast<Ext>(static_cast<float>(x)) * f;
  if (p > 255.0L) return 255;
  return static_cast<Ipp8u>(truncTieEven(p + 0.5L));
}

template <class T, class F>
IppStatus vectorDivC(const T* pSrc, T value, T* pDst, int len, F&& fn) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // A zero divisor is refused before any element is written.
  if (value == 0) return ippStsDivByZeroErr;
  for (int64_t i = 0; i < len; ++i) pDst[i] = fn(pSrc[i]);
  return ippStsNoErr;
}

template <class T, class F>
IppStatus imageDivC(const T* pSrc, int srcStep, T value, T* pDst, int dstStep, IppiSize roi, F&& fn) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (srcStep < 1 || dstStep < 1) return ippStsStepErr;
  if (value == 0) return ippStsDivByZeroErr;
  for (int64_t r = 0; r < roi.height; ++r) {
    const T* s = rowAt(pSrc, srcStep, r);
    T* d = rowAt(pDst, dstStep, r);
    for (int c = 0; c < roi.width; ++c) d[c] = fn(s[c]);
  }
  return ippStsNoErr;
}

// Unary image kernel.
template <class S, class D, class F>
IppStatus imageUnary(const S* pSrc, int srcStep, D* pDst, int dstStep, IppiSize roi, F&& fn) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (srcStep < 1 || dstStep < 1) return ippStsStepErr;
  for (int64_t r = 0; r < roi.height; ++r) {
    const S* s = rowAt(pSrc, srcStep, r);
    D* d = rowAt(pDst, dstStep, r);
    for (int c = 0; c < roi.width; ++c) d[c] = fn(s[c]);
  }
  return ippStsNoErr;
}

template <class T>
IppStatus copyImage(const T* pSrc, int srcStep, T* pDst, int dstStep, IppiSize roi) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (badRoi(roi)) return ippStsSizeErr;
  if (srcStep < 1 || dstStep < 1) return ippStsStepErr;
  // Each row is one memmove of width * sizeof(T) bytes; rows are copied from top to bottom.
  const size_t bytes = static_cast<size_t>(roi.width) * sizeof(T);
  for (int64_t r = 0; r < roi.height; ++r) std::memmove(rowAt(pDst, dstStep, r), rowAt(pSrc, srcStep, r), bytes);
  return ippStsNoErr;
}

}  // namespace

// ---- image arithmetic with a second image ----
IppStatus own::ippiAdd_8u_C1IRSfs(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize,
                                  int scaleFactor) {
  return imageBinary<Ipp8u>(Op::Add, pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor, 9);
}
IppStatus own::ippiAdd_16s_C1IRSfs(const Ipp16s* pSrc, int srcStep, Ipp16s* pSrcDst, int srcDstStep,
                                   IppiSize roiSize, int scaleFactor) {
  return imageBinary<Ipp16s>(Op::Add, pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor, 16);
}
IppStatus own::ippiSub_8u_C1IRSfs(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize,
                                  int scaleFactor) {
  // A difference has magnitude at most 255, so from sf = 9 every result rounds to 0.
  return imageBinary<Ipp8u>(Op::Sub, pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor, 8);
}
IppStatus own::ippiSub_16s_C1IRSfs(const Ipp16s* pSrc, int srcStep, Ipp16s* pSrcDst, int srcDstStep,
                                   IppiSize roiSize, int scaleFactor) {
  return imageBinary<Ipp16s>(Op::Sub, pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor, 16);
}
IppStatus own::ippiMul_8u_C1IRSfs(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize,
                                  int scaleFactor) {
  // 255 * 255 = 65025 < 2^16, so from sf = 17 the results are 0.
  return imageBinary<Ipp8u>(Op::Mul, pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor, 16);
}
IppStatus own::ippiMul_16s_C1IRSfs(const Ipp16s* pSrc, int srcStep, Ipp16s* pSrcDst, int srcDstStep,
                                   IppiSize roiSize, int scaleFactor) {
  // (-32768)^2 = 2^30. At sf = 31 this is exactly one half, which rounds to the even 0.
  return imageBinary<Ipp16s>(Op::Mul, pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor, 30);
}
IppStatus own::ippiDiv_8u_C1IRSfs(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize,
                                  int scaleFactor) {
  return imageDiv<Ipp8u>(pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor);
}
IppStatus own::ippiDiv_16s_C1IRSfs(const Ipp16s* pSrc, int srcStep, Ipp16s* pSrcDst, int srcDstStep,
                                   IppiSize roiSize, int scaleFactor) {
  return imageDiv<Ipp16s>(pSrc, srcStep, pSrcDst, srcDstStep, roiSize, scaleFactor);
}

// ---- vector forms with a constant ----
#define KV_VEC_CONST(NAME, T, OP)                                                                     \
  IppStatus own::NAME##_ISfs(T val, T* pSrcDst, int len, int scaleFactor) {                          \
    return vectorConst<T>(OP, pSrcDst, val, pSrcDst, len, scaleFactor);                               \
  }                                                                                                   \
  IppStatus own::NAME##_Sfs(const T* pSrc, T val, T* pDst, int len, int scaleFactor) {               \
    return vectorConst<T>(OP, pSrc, val, pDst, len, scaleFactor);                                     \
  }
// Each line defines an in-place _ISfs form and a two-buffer _Sfs form for the name.
KV_VEC_CONST(ippsAddC_8u, Ipp8u, Op::Add)
KV_VEC_CONST(ippsAddC_16s, Ipp16s, Op::Add)
KV_VEC_CONST(ippsSubC_8u, Ipp8u, Op::Sub)
KV_VEC_CONST(ippsSubC_16s, Ipp16s, Op::Sub)
KV_VEC_CONST(ippsMulC_8u, Ipp8u, Op::Mul)
KV_VEC_CONST(ippsMulC_16s, Ipp16s, Op::Mul)
#undef KV_VEC_CONST

// ---- image forms with a constant ----
#define KV_IMG_CONST(NAME, T, OP, FILL, FILL255)                                                              \
  IppStatus own::NAME##_C1IRSfs(T value, T* pSrcDst, int srcDstStep, IppiSize roiSize, int scaleFactor) {    \
    return imageConst<T>(OP, pSrcDst, srcDstStep, value, pSrcDst, srcDstStep, roiSize, scaleFactor, FILL,     \
                         FILL255);                                                                            \
  }                                                                                                           \
  IppStatus own::NAME##_C1RSfs(const T* pSrc, int srcStep, T value, T* pDst, int dstStep, IppiSize roiSize,  \
                               int scaleFactor) {                                                             \
    return imageConst<T>(OP, pSrc, srcStep, value, pDst, dstStep, roiSize, scaleFactor, FILL, FILL255);      \
  }
KV_IMG_CONST(ippiAddC_8u, Ipp8u, Op::Add, 9, true)
KV_IMG_CONST(ippiAddC_16s, Ipp16s, Op::Add, 16, false)
KV_IMG_CONST(ippiSubC_8u, Ipp8u, Op::Sub, 8, false)
KV_IMG_CONST(ippiSubC_16s, Ipp16s, Op::Sub, 16, false)
KV_IMG_CONST(ippiMulC_8u, Ipp8u, Op::Mul, 16, false)
KV_IMG_CONST(ippiMulC_16s, Ipp16s, Op::Mul, 30, false)
#undef KV_IMG_CONST

// ---- division by a constant ----
IppStatus own::ippsDivC_16s_ISfs(Ipp16s val, Ipp16s* pSrcDst, int len, int scaleFactor) {
  // The in-place form is the two-buffer form with the same pointer for source and destination.
  return kv::own::ALBasicDispatcher::ippsDivC_16s_Sfs(pSrcDst, val, pSrcDst, len, scaleFactor);
}
IppStatus own::ippsDivC_16s_Sfs(const Ipp16s* pSrc, Ipp16s val, Ipp16s* pDst, int len, int scaleFactor) {
  // The factor is left at 0 for a zero divisor, which vectorDivC then refuses. For value 4 and sf
  // = 1, f = 0.5 / 4 = 0.125.
  const Ext f = val == 0 ? 0.0L : pow2neg(scaleFactor) / static_cast<Ext>(val);
  return vectorDivC<Ipp16s>(pSrc, val, pDst, len, [f](Ipp16s x) { return divC16(x, f); });
}
IppStatus own::ippiDivC_16s_C1IRSfs(Ipp16s value, Ipp16s* pSrcDst, int srcDstStep, IppiSize roiSize,
                                    int scaleFactor) {
  return kv::own::ALBasicDispatcher::ippiDivC_16s_C1RSfs(pSrcDst, srcDstStep, value, pSrcDst, srcDstStep, roiSize, scaleFactor);
}
IppStatus own::ippiDivC_16s_C1RSfs(const Ipp16s* pSrc, int srcStep, Ipp16s value, Ipp16s* pDst, int dstStep,
                                   IppiSize roiSize, int scaleFactor) {
  const Ext f = value == 0 ? 0.0L : pow2neg(scaleFactor) / static_cast<Ext>(value);
  return imageDivC<Ipp16s>(pSrc, srcStep, value, pDst, dstStep, roiSize, [f](Ipp16s x) { return divC16(x, f); });
}
IppStatus own::ippsDivC_8u_ISfs(Ipp8u val, Ipp8u* pSrcDst, int len, int scaleFactor) {
  return kv::own::ALBasicDispatcher::ippsDivC_8u_Sfs(pSrcDst, val, pSrcDst, len, scaleFactor);
}
IppStatus own::ippsDivC_8u_Sfs(const Ipp8u* pSrc, Ipp8u val, Ipp8u* pDst, int len, int scaleFactor) {
  // For value 3 at sf = 0, f is about 0.333333, and x = 255 gives about 84.99992, which rounds to
  // 85.
  const Ext f = pow2neg(scaleFactor) * static_cast<Ext>(kRecip.v[val]);
  return vectorDivC<Ipp8u>(pSrc, val, pDst, len, [f](Ipp8u x) { return divC8(x, f); });
}
IppStatus own::ippiDivC_8u_C1IRSfs(Ipp8u value, Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize, int scaleFactor) {
  return kv::own::ALBasicDispatcher::ippiDivC_8u_C1RSfs(pSrcDst, srcDstStep, value, pSrcDst, srcDstStep, roiSize, scaleFactor);
}
IppStatus own::ippiDivC_8u_C1RSfs(const Ipp8u* pSrc, int srcStep, Ipp8u value, Ipp8u* pDst, int dstStep,
                                  IppiSize roiSize, int scaleFactor) {
  const Ext f = pow2neg(scaleFactor) * static_cast<Ext>(kRecip.v[value]);
  return imageDivC<Ipp8u>(pSrc, srcStep, value, pDst, dstStep, roiSize, [f](Ipp8u x) { return divC8(x, f); });
}

// ---- fills and copies ----
IppStatus own::ippsSet_16s(Ipp16s val, Ipp16s* pDst, int len) {
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int64_t i = 0; i < len; ++i) pDst[i] = val;
  return ippStsNoErr;
}
IppStatus own::ippiSet_8u_C1R(Ipp8u value, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
  return setImage<Ipp8u>(value, pDst, dstStep, roiSize);
}
IppStatus own::ippiSet_16s_C1R(Ipp16s value, Ipp16s* pDst, int dstStep, IppiSize roiSize) {
  return setImage<Ipp16s>(value, pDst, dstStep, roiSize);
}
IppStatus own::ippiSet_32s_C1R(Ipp32s value, Ipp32s* pDst, int dstStep, IppiSize roiSize) {
  return setImage<Ipp32s>(value, pDst, dstStep, roiSize);
}
IppStatus own::ippiCopy_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
  return copyImage<Ipp8u>(pSrc, srcStep, pDst, dstStep, roiSize);
}
IppStatus own::ippiCopy_16s_C1R(const Ipp16s* pSrc, int srcStep, Ipp16s* pDst, int dstStep, IppiSize roiSize) {
  return copyImage<Ipp16s>(pSrc, srcStep, pDst, dstStep, roiSize);
}

// ---- conversions ----
IppStatus own::ippsConvert_8s16s(const Ipp8s* pSrc, Ipp16s* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // Each signed byte is sign-extended, so -1 stays -1.
  for (int64_t i = 0; i < len; ++i) pDst[i] = pSrc[i];
  return ippStsNoErr;
}
IppStatus own::ippiConvert_8u32f_C1R(const Ipp8u* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize roiSize) {
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize, [](Ipp8u x) { return static_cast<Ipp32f>(x); });
}
IppStatus own::ippiConvert_32f8u_C1R(const Ipp32f* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                     IppRoundMode roundMode) {
  // A round mode whose integer value is 1 selects nearbyint, which follows the current
  // floating-point rounding mode; every other value truncates.
  const bool nearest = static_cast<int>(roundMode) == 1;
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize, [nearest](Ipp32f x) -> Ipp8u {
    // NaN and non-positive values give 0, and values of 255 or more give 255.
    if (std::isnan(x) || x <= 0.0f) return 0;
    if (x >= 255.0f) return 255;
    return static_cast<Ipp8u>(nearest ? std::nearbyint(x) : std::trunc(x));
  });
}
IppStatus own::ippiScale_8u16s_C1R(const Ipp8u* pSrc, int srcStep, Ipp16s* pDst, int dstStep, IppiSize roiSize) {
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize,
                    [](Ipp8u x) { return static_cast<Ipp16s>(int32_t(x) * 257 - 32768); });
}
IppStatus own::ippiScale_8u32s_C1R(const Ipp8u* pSrc, int srcStep, Ipp32s* pDst, int dstStep, IppiSize roiSize) {
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize,
                    [](Ipp8u x) { return static_cast<Ipp32s>(int64_t(x) * 16843009 - 2147483648LL); });
}
IppStatus own::ippiScale_16s8u_C1R(const Ipp16s* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                   IppHintAlgorithm hint) {
  // A hint whose integer value is 2 selects the floating form. Its constants are float literals,
  // so they carry single-precision values. -32768 gives about 0.502, which truncates to 0; 32767
  // gives about 255.498, which truncates to 255.
  if (static_cast<int>(hint) == 2) {
    const Ext a = 128.001953125f, k = 0.0038910505827516317f;
    return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize,
                      [a, k](Ipp16s x) { return static_cast<Ipp8u>(truncTieEven(a + x * k)); });
  }
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize, [](Ipp16s x) {
    const int32_t v = x;
    // -32768 gives (-32640 >> 8) + 128 = -128 + 128 = 0, 32767 gives (32640 >> 8) + 128 = 255, and
    // 0 gives 128.
    return static_cast<Ipp8u>(((v - (v >> 8)) >> 8) + 128);
  });
}
IppStatus own::ippiScale_32s8u_C1R(const Ipp32s* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                   IppHintAlgorithm hint) {
  if (static_cast<int>(hint) == 2) {
    // The minimum input gives just above 0.5, which truncates to 0; the maximum gives just below
    // 255.5, which truncates to 255.
    const Ext a = 128.0000000296859, k = 5.937181414556033e-08;
    return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize,
                      [a, k](Ipp32s x) { return static_cast<Ipp8u>(truncTieEven(a + x * k)); });
  }
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize, [](Ipp32s x) {
    const int64_t v = x;
    // INT32_MIN gives (-2^31 + 2^23) >> 24 = -128, and with the +128 offset that is 0. INT32_MAX
    // gives (2^31 - 2^23) >> 24 = 127, which becomes 255.
    return static_cast<Ipp8u>(((v - (v >> 8)) >> 24) + 128);
  });
}
IppStatus own::ippiScale_16u8u_C1R(const Ipp16u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                   IppHintAlgorithm hint) {
  if (static_cast<int>(hint) == 2) {
    const Ext k = 0.0038910505827516317f;
    return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize,
                      [k](Ipp16u x) { return static_cast<Ipp8u>(truncTieEven(0.5L + x * k)); });
  }
  return imageUnary(pSrc, srcStep, pDst, dstStep, roiSize, [](Ipp16u x) {
    // Re-centring to the signed range lets the 16-bit integer mapping follow: 0 maps to 0, 32768
    // to 128 and 65535 to 255.
    const int32_t c = int32_t(x) - 32768;
    return static_cast<Ipp8u>(((c - (c >> 8)) >> 8) + 128);
  });
}
