// Own kernels: element-by-element work on double, float and complex double
// vectors (arithmetic, fill, copy, square root, thresholds, complex parts,
// float conversions), and the unnamed direct routines of the buffers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/LibC.h"
#include "kernels/SLDirect.h"
#include "kernels/SLKernelUtil.h"
#include "kernels/ipps.h"

namespace U = kv::own::SLBasicDispatcher;
using kv::own::util::copyForward;
using kv::own::util::Ext;
using kv::own::util::kNegNaN;

namespace {

// Two sources and a destination, element by element.
template <class T, class F>
IppStatus binary(const T* a, const T* b, T* d, int len, F f) {
  // Pointers are checked before the length; the complex add kernels below check in the opposite
  // order.
  if (!a || !b || !d) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) d[i] = f(a[i], b[i]);
  return ippStsNoErr;
}

// One source and a destination (possibly the same), element by element.
template <class S, class D, class F>
IppStatus unary(const S* s, D* d, int len, F f) {
  // In-place use works because each d[i] is written only after s[i] at the same index has been
  // read.
  if (!s || !d) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) d[i] = f(s[i]);
  return ippStsNoErr;
}

// Returns the error status, or ippStsNoErr (zero), so callers can test it directly in an
// if-initialiser.
template <class T>
IppStatus inplace(T* p, int len) {
  if (!p) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  return ippStsNoErr;
}

// Real element-wise loop over n doubles (n may exceed the 32-bit range for
// complex vectors handed on as pairs of doubles).
template <class F>
void realLoop(const double* a, const double* b, double* d, int64_t n, F f) {
  // A 64-bit count lets the complex kernels pass 2 * len doubles without overflowing int.
  for (int64_t i = 0; i < n; ++i) d[i] = f(a[i], b[i]);
}

// With a zero or NaN constant, AddC and SubC return the source unchanged, so a NaN constant does
// not spread into the result.
inline bool isZeroOrNaN(double v) { return v == 0.0 || std::isnan(v); }
inline bool isOneOrNaN(double v) { return v == 1.0 || std::isnan(v); }
// Finite and not zero (false for a NaN).
inline bool finiteNonZero(double v) { return std::fabs(v) <= DBL_MAX && v != 0.0; }

// Whether every part of len elements is finite and not zero: with m the
// magnitude bits of a part, t = m - 1 lies in [0, bits of DBL_MAX) exactly
// then; a sign bit in t or in ~(t - bits of DBL_MAX) marks a part outside.
inline bool allPartsFiniteNonZero(const Ipp64fc* p, int len) {
  // Both parts of an element at once.
  typedef uint64_t TPair __attribute__((vector_size(16)));
  // kMaxBits is the bit pattern of DBL_MAX. With m the magnitude bits, a part counts as inside
  // when t = m - 1 lies in [0, kMaxBits). Example: zero gives m = 0, so t wraps and its sign bit
  // is set. Infinity gives t = kMaxBits, so t - maxBits = 0 and its complement has the sign bit
  // set. DBL_MAX itself gives t - maxBits = -1, whose complement is 0, so it passes.
  constexpr uint64_t kMaxBits = 0x7FEFFFFFFFFFFFFFull;
  constexpr uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFull;
  const TPair maxBits = {kMaxBits, kMaxBits}, magnitude = {kMagnitude, kMagnitude}, one = {1, 1};
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  TPair outside = {0, 0};
  for (int64_t i = 0; i < int64_t(len); ++i) {
    TPair u;
    // memcpy loads both parts without any alignment or aliasing assumption on the Ipp64fc array.
    std::memcpy(&u, bytes + 16 * i, 16);
    const TPair t = (u & magnitude) - one;
    outside |= t | ~(t - maxBits);
  }
  return ((outside[0] | outside[1]) >> 63) == 0;
}

// Each part is formed in Ext and rounded once to double.
inline Ipp64fc cmul(const Ipp64fc& x, const Ipp64fc& y) {
  Ext re = static_cast<Ext>(x.re) * y.re - static_cast<Ext>(x.im) * y.im;
  Ext im = static_cast<Ext>(x.im) * y.re + static_cast<Ext>(x.re) * y.im;
  return {static_cast<double>(re), static_cast<double>(im)};
}

}  // namespace

// ---------------------------------------------------------------- real vectors

IppStatus U::ippsAdd_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, Ipp64f* pDst, int len) {
  return binary(pSrc1, pSrc2, pDst, len, [](double a, double b) { return a + b; });
}
IppStatus U::ippsAdd_64f_I(const Ipp64f* pSrc, Ipp64f* pSrcDst, int len) {
  return binary(pSrcDst, pSrc, pSrcDst, len, [](double d, double s) { return d + s; });
}
IppStatus U::ippsSub_64f_I(const Ipp64f* pSrc, Ipp64f* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = pSrcDst[i] - pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsSub_32f_I(const Ipp32f* pSrc, Ipp32f* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = pSrcDst[i] - pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsMul_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, Ipp64f* pDst, int len) {
  return binary(pSrc1, pSrc2, pDst, len, [](double a, double b) { return a * b; });
}
IppStatus U::ippsMul_64f_I(const Ipp64f* pSrc, Ipp64f* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = pSrcDst[i] * pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsMul_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len) {
  return binary(pSrc1, pSrc2, pDst, len, [](float a, float b) { return a * b; });
}
IppStatus U::ippsMul_32f_I(const Ipp32f* pSrc, Ipp32f* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = pSrcDst[i] * pSrc[i];
  return ippStsNoErr;
}

IppStatus U::ippsDiv_64f_I(const Ipp64f* pSrc, Ipp64f* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  IppStatus st = ippStsNoErr;
  for (int i = 0; i < len; ++i) {
    const double s = pSrc[i];
    const double x = pSrcDst[i];
    // A zero or NaN divisor gives +inf for a positive numerator and kNegNaN for a zero one. Any
    // other numerator, NaN included, gets -inf.
    if (isZeroOrNaN(s)) {
      // A zero (or NaN) divisor never reaches the FPU: fixed results.
      if (x > 0.0)
        pSrcDst[i] = HUGE_VAL;
      else if (x == 0.0)
        pSrcDst[i] = kNegNaN;
      else
        pSrcDst[i] = -HUGE_VAL;
      // The loop still handles every element; the status only reports that some division by zero
      // occurred.
      st = ippStsDivByZero;
    } else {
      pSrcDst[i] = x / s;
    }
  }
  return st;
}

IppStatus U::ippsAddC_64f(const Ipp64f* pSrc, Ipp64f val, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (isZeroOrNaN(val)) {
    copyForward(pSrc, pDst, len);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] + val;
  return ippStsNoErr;
}
IppStatus U::ippsAddC_64f_I(Ipp64f val, Ipp64f* pSrcDst, int len) {
  if (IppStatus st = inplace(pSrcDst, len)) return st;
  if (isZeroOrNaN(val)) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] += val;
  return ippStsNoErr;
}
IppStatus U::ippsSubC_64f(const Ipp64f* pSrc, Ipp64f val, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // This calls the own copy kernel through U directly, not the bound pointer, as do the other U::
  // calls here.
  if (isZeroOrNaN(val)) return U::ippsCopy_64f(pSrc, pDst, len);
  for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] - val;
  return ippStsNoErr;
}
IppStatus U::ippsSubC_64f_I(Ipp64f val, Ipp64f* pSrcDst, int len) {
  if (IppStatus st = inplace(pSrcDst, len)) return st;
  if (isZeroOrNaN(val)) return ippStsNoErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] -= val;
  return ippStsNoErr;
}
IppStatus U::ippsSubCRev_64f(const Ipp64f* pSrc, Ipp64f val, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [val](double x) { return val - x; });
}
IppStatus U::ippsMulC_64f(const Ipp64f* pSrc, Ipp64f val, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // The one-or-NaN test comes before the zero test. With a zero constant the output is zeroed
  // outright, so infinities and NaNs in the source become +0.
  if (isOneOrNaN(val)) return U::ippsCopy_64f(pSrc, pDst, len);
  if (val == 0.0) return U::ippsZero_64f(pDst, len);
  for (int i = 0; i < len; ++i) pDst[i] = val * pSrc[i];
  return ippStsNoErr;
}
IppStatus U::ippsMulC_64f_I(Ipp64f val, Ipp64f* pSrcDst, int len) {
  if (IppStatus st = inplace(pSrcDst, len)) return st;
  if (isOneOrNaN(val)) return ippStsNoErr;
  if (val == 0.0) return U::ippsZero_64f(pSrcDst, len);
  for (int i = 0; i < len; ++i) pSrcDst[i] = val * pSrcDst[i];
  return ippStsNoErr;
}
IppStatus U::ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
  if (IppStatus st = inplace(pSrcDst, len)) return st;
  if (val == 1.0f || std::isnan(val)) return ippStsNoErr;
  if (val == 0.0f) return U::ippsZero_32f(pSrcDst, len);
  for (int i = 0; i < len; ++i) pSrcDst[i] = val * pSrcDst[i];
  return ippStsNoErr;
}
IppStatus U::ippsDivC_64f(const Ipp64f* pSrc, Ipp64f val, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (isZeroOrNaN(val)) return ippStsDivByZeroErr;
  // Division becomes multiplication by the rounded reciprocal. An infinite divisor gives 1/val =
  // 0, so MulC zeroes the whole vector.
  return U::ippsMulC_64f(pSrc, 1.0 / val, pDst, len);
}
IppStatus U::ippsDivC_64f_I(Ipp64f val, Ipp64f* pSrcDst, int len) {
  if (IppStatus st = inplace(pSrcDst, len)) return st;
  if (isZeroOrNaN(val)) return ippStsDivByZeroErr;
  return U::ippsMulC_64f_I(1.0 / val, pSrcDst, len);
}

// ------------------------------------------------------------- complex vectors

IppStatus U::ippsAdd_64fc(const Ipp64fc* pSrc1, const Ipp64fc* pSrc2, Ipp64fc* pDst, int len) {
  // Length first, then the pointers (as the real kernel over 2*len doubles).
  if (len < 1) return ippStsSizeErr;
  if (!pSrc1 || !pSrc2 || !pDst) return ippStsNullPtrErr;
  // Complex addition is the same as adding the real and imaginary doubles pairwise, so the vectors
  // are treated as 2 * len doubles.
  realLoop(&pSrc1->re, &pSrc2->re, &pDst->re, 2 * int64_t(len), [](double a, double b) { return a + b; });
  return ippStsNoErr;
}
IppStatus U::ippsAdd_64fc_I(const Ipp64fc* pSrc, Ipp64fc* pSrcDst, int len) {
  if (len < 1) return ippStsSizeErr;
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  realLoop(&pSrcDst->re, &pSrc->re, &pSrcDst->re, 2 * int64_t(len), [](double d, double s) { return d + s; });
  return ippStsNoErr;
}
IppStatus U::ippsSub_64fc_I(const Ipp64fc* pSrc, Ipp64fc* pSrcDst, int len) {
  if (len < 1) return ippStsSizeErr;
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  realLoop(&pSrcDst->re, &pSrc->re, &pSrcDst->re, 2 * int64_t(len), [](double d, double s) { return d - s; });
  return ippStsNoErr;
}
IppStatus U::ippsMul_64fc_I(const Ipp64fc* pSrc, Ipp64fc* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = cmul(pSrcDst[i], pSrc[i]);
  return ippStsNoErr;
}
IppStatus U::ippsDiv_64fc_I(const Ipp64fc* pSrc, Ipp64fc* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  IppStatus st = ippStsNoErr;
  for (int i = 0; i < len; ++i) {
    const Ipp64fc s = pSrc[i];
    const Ipp64fc x = pSrcDst[i];
    // The squared modulus is kept in Ext. The result is x times the conjugate of s, times 1/d,
    // with each part rounded once.
    const Ext d = static_cast<Ext>(s.re) * s.re + static_cast<Ext>(s.im) * s.im;
    if (d != 0) {
      const Ext r = 1 / d;
      const Ext re = static_cast<Ext>(s.re) * x.re + static_cast<Ext>(s.im) * x.im;
      const Ext im = static_cast<Ext>(s.re) * x.im - static_cast<Ext>(s.im) * x.re;
      pSrcDst[i] = {static_cast<double>(re * r), static_cast<double>(im * r)};
    } else {
      // When d is zero, both parts become kNegNaN and the status is raised; the remaining elements
      // are still divided.
      pSrcDst[i] = {kNegNaN, kNegNaN};
      st = ippStsDivByZero;
    }
  }
  return st;
}
IppStatus U::ippsAddC_64fc(const Ipp64fc* pSrc, Ipp64fc val, Ipp64fc* pDst, int len) {
  return unary(pSrc, pDst, len, [val](Ipp64fc x) { return Ipp64fc{x.re + val.re, x.im + val.im}; });
}
IppStatus U::ippsAddC_64fc_I(Ipp64fc val, Ipp64fc* pSrcDst, int len) {
  return U::ippsAddC_64fc(pSrcDst, val, pSrcDst, len);
}
IppStatus U::ippsSubC_64fc(const Ipp64fc* pSrc, Ipp64fc val, Ipp64fc* pDst, int len) {
  return unary(pSrc, pDst, len, [val](Ipp64fc x) { return Ipp64fc{x.re - val.re, x.im - val.im}; });
}
IppStatus U::ippsSubC_64fc_I(Ipp64fc val, Ipp64fc* pSrcDst, int len) {
  return U::ippsSubC_64fc(pSrcDst, val, pSrcDst, len);
}
IppStatus U::ippsSubCRev_64fc(const Ipp64fc* pSrc, Ipp64fc val, Ipp64fc* pDst, int len) {
  return unary(pSrc, pDst, len, [val](Ipp64fc x) { return Ipp64fc{val.re - x.re, val.im - x.im}; });
}
IppStatus U::ippsMulC_64fc(const Ipp64fc* pSrc, Ipp64fc val, Ipp64fc* pDst, int len) {
  const auto general = [val](Ipp64fc x) {
    Ext re = static_cast<Ext>(val.re) * x.re - static_cast<Ext>(val.im) * x.im;
    Ext im = static_cast<Ext>(val.im) * x.re + static_cast<Ext>(val.re) * x.im;
    return Ipp64fc{static_cast<double>(re), static_cast<double>(im)};
  };
  // Vectors that overlap other than in place keep the element order.
  const auto s0 = reinterpret_cast<uintptr_t>(pSrc), d0 = reinterpret_cast<uintptr_t>(pDst);
  // bytes is clamped to 0 for a negative len so the overlap test cannot wrap. Exact in-place use
  // counts as apart.
  const uintptr_t bytes = sizeof(Ipp64fc) * static_cast<uintptr_t>(len > 0 ? len : 0);
  const bool apart = d0 == s0 || d0 + bytes <= s0 || s0 + bytes <= d0;
  // Every case the fast path cannot take, including null pointers and bad lengths, goes through
  // unary, which reports the errors.
  if (!pSrc || !pDst || len < 1 || !apart || val.im != 0.0 || !finiteNonZero(val.re))
    return unary(pSrc, pDst, len, general);
  // A real constant (imaginary part +0 or -0): for an element whose parts
  // are finite and non-zero the general formula's cross terms are zeros,
  // which leave the other (non-zero, finite) product as it is, so each part
  // is its one product.  Any other element (a zero whose sign a cross term
  // may change, an infinity whose product with 0 is a NaN, a NaN) takes the
  // general formula: a run of elements is checked first, then taken in one
  // loop or the other.
  const Ext r = val.re;
  // Each run of up to 64 elements is tested at once. A run that passes takes the split loops; a
  // run that fails is checked element by element.
  constexpr int kRun = 64;
  for (int at = 0; at < len; at += kRun) {
    const int n = std::min(kRun, len - at);
    const Ipp64fc* s = pSrc + at;
    Ipp64fc* d = pDst + at;
    if (allPartsFiniteNonZero(s, n)) {
      // One part after the other: each product goes straight to its place.
      for (int i = 0; i < n; ++i) d[i].re = static_cast<double>(r * s[i].re);
      for (int i = 0; i < n; ++i) d[i].im = static_cast<double>(r * s[i].im);
    } else {
      for (int i = 0; i < n; ++i) {
        const Ipp64fc x = s[i];
        d[i] = allPartsFiniteNonZero(&x, 1) ? Ipp64fc{static_cast<double>(r * x.re), static_cast<double>(r * x.im)}
                                            : general(x);
      }
    }
  }
  return ippStsNoErr;
}
IppStatus U::ippsMulC_64fc_I(Ipp64fc val, Ipp64fc* pSrcDst, int len) {
  return U::ippsMulC_64fc(pSrcDst, val, pSrcDst, len);
}
IppStatus U::ippsDivC_64fc(const Ipp64fc* pSrc, Ipp64fc val, Ipp64fc* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  const Ext d = static_cast<Ext>(val.re) * val.re + static_cast<Ext>(val.im) * val.im;
  // A NaN modulus squared is refused along with zero, before the reciprocal is formed.
  if (d == 0 || std::isnan(d)) return ippStsDivByZeroErr;
  const Ext r = 1 / d;
  // Division by the constant: multiplication by its conjugate over |val|^2.
  const Ipp64fc m{static_cast<double>(val.re * r), static_cast<double>(-val.im * r)};
  return U::ippsMulC_64fc(pSrc, m, pDst, len);
}
IppStatus U::ippsDivC_64fc_I(Ipp64fc val, Ipp64fc* pSrcDst, int len) {
  return U::ippsDivC_64fc(pSrcDst, val, pSrcDst, len);
}

// ------------------------------------------------------ fill, zero, copy, move

IppStatus U::ippsSet_32f(Ipp32f val, Ipp32f* pDst, int len) {
  if (IppStatus st = inplace(pDst, len)) return st;
  // memcpy stores the exact bit pattern of val, NaN payloads included.
  for (int i = 0; i < len; ++i) std::memcpy(pDst + i, &val, sizeof val);
  return ippStsNoErr;
}
IppStatus U::ippsSet_64f(Ipp64f val, Ipp64f* pDst, int len) {
  if (IppStatus st = inplace(pDst, len)) return st;
  for (int i = 0; i < len; ++i) std::memcpy(pDst + i, &val, sizeof val);
  return ippStsNoErr;
}
IppStatus U::ippsSet_64fc(Ipp64fc val, Ipp64fc* pDst, int len) {
  if (IppStatus st = inplace(pDst, len)) return st;
  for (int i = 0; i < len; ++i) std::memcpy(pDst + i, &val, sizeof val);
  return ippStsNoErr;
}
IppStatus U::ippsZero_32f(Ipp32f* pDst, int len) {
  if (IppStatus st = inplace(pDst, len)) return st;
  // All-zero bytes are +0.0 in IEEE formats, and the same holds for the complex zero below.
  std::memset(pDst, 0, size_t(len) * 4);
  return ippStsNoErr;
}
IppStatus U::ippsZero_64f(Ipp64f* pDst, int len) {
  if (IppStatus st = inplace(pDst, len)) return st;
  std::memset(pDst, 0, size_t(len) * 8);
  return ippStsNoErr;
}
IppStatus U::ippsZero_64fc(Ipp64fc* pDst, int len) {
  if (IppStatus st = inplace(pDst, len)) return st;
  std::memset(pDst, 0, size_t(len) * 16);
  return ippStsNoErr;
}
IppStatus U::ippsCopy_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  copyForward(pSrc, pDst, len);
  return ippStsNoErr;
}
IppStatus U::ippsCopy_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  copyForward(pSrc, pDst, len);
  return ippStsNoErr;
}
IppStatus U::ippsMove_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // memmove handles overlapping ranges in either direction; a copy onto itself is skipped.
  if (pSrc != pDst) std::memmove(pDst, pSrc, size_t(len) * 8);
  return ippStsNoErr;
}

// ------------------------------------------------------- mathematical functions

IppStatus U::ippsAbs_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [](double x) { return std::fabs(x); });
}
IppStatus U::ippsAbs_64f_I(Ipp64f* pSrcDst, int len) { return U::ippsAbs_64f(pSrcDst, pSrcDst, len); }
IppStatus U::ippsSqr_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [](double x) { return x * x; });
}
IppStatus U::ippsSqr_64f_I(Ipp64f* pSrcDst, int len) { return U::ippsSqr_64f(pSrcDst, pSrcDst, len); }

IppStatus U::ippsSqrt_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  IppStatus st = ippStsNoErr;
  for (int i = 0; i < len; ++i) {
    const double x = pSrc[i];
    // A NaN fails this test, so it yields kNegNaN with ippStsSqrtNegArg, unlike the in-place
    // kernel.
    if (x >= 0.0) {
      pDst[i] = kv::libc::sqrt(x);
    } else {  // negative or NaN
      pDst[i] = kNegNaN;
      st = ippStsSqrtNegArg;
    }
  }
  return st;
}
IppStatus U::ippsSqrt_64f_I(Ipp64f* pSrcDst, int len) {
  if (IppStatus st = inplace(pSrcDst, len)) return st;
  IppStatus st = ippStsNoErr;
  for (int i = 0; i < len; ++i) {
    const double x = pSrcDst[i];
    // In place, a NaN goes through sqrt rather than raising the status, and a zero of either sign
    // is left untouched.
    if (x > 0.0 || std::isnan(x)) {
      pSrcDst[i] = kv::libc::sqrt(x);
    } else if (x < 0.0) {
      pSrcDst[i] = kNegNaN;
      st = ippStsSqrtNegArg;
    }  // zero (either sign) stays as it is
  }
  return st;
}

// ------------------------------------------------------ thresholds, normalising

namespace {

template <class T>
IppStatus thresholdInPlace(T* p, int len, T level, IppCmpOp relOp) {
  if (IppStatus st = inplace(p, len)) return st;
  // For greater, a NaN is also replaced by level. For less, the comparison is false for NaN, so it
  // stays.
  if (relOp == ippCmpGreater) {
    for (int i = 0; i < len; ++i)
      if (std::isnan(p[i]) || p[i] > level) p[i] = level;
  } else {
    for (int i = 0; i < len; ++i)
      if (p[i] < level) p[i] = level;
  }
  return ippStsNoErr;
}

IppStatus thresholdComplex(const Ipp64fc* src, Ipp64fc* dst, int len, double level, IppCmpOp relOp) {
  if (!src || !dst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (level < 0.0) return ippStsThreshNegLevelErr;
  // Squared magnitudes are compared so no square root is needed unless an element is scaled.
  const Ext L = static_cast<Ext>(level) * level;
  const bool inPlace = src == dst;
  for (int i = 0; i < len; ++i) {
    const Ipp64fc x = src[i];
    const Ext m = static_cast<Ext>(x.re) * x.re + static_cast<Ext>(x.im) * x.im;
    bool scale = false;
    if (relOp == ippCmpGreater) {
      scale = m > L;
    } else if (m < L) {
      // A zero element has no direction to keep, so it becomes (level, 0). In place, only re is
      // written because im is already a zero.
      if (m != 0) {
        scale = true;
      } else {
        if (inPlace)
          dst[i].re = level;
        else
          dst[i] = {level, 0.0};
        continue;
      }
    }
    if (scale) {
      // Scaling both parts by sqrt(L/m) keeps the phase and sets the modulus to level. Example:
      // level 2 and x = (3, 4) give m = 25 and f = 0.4, so the result is (1.2, 1.6).
      const Ext f = sqrtl(L / m);
      dst[i] = {static_cast<double>(x.re * f), static_cast<double>(x.im * f)};
    } else if (!inPlace) {
      dst[i] = x;
    }
  }
  return ippStsNoErr;
}

}  // namespace

IppStatus U::ippsThreshold_32f_I(Ipp32f* pSrcDst, int len, Ipp32f level, IppCmpOp relOp) {
  return thresholdInPlace(pSrcDst, len, level, relOp);
}
IppStatus U::ippsThreshold_64f_I(Ipp64f* pSrcDst, int len, Ipp64f level, IppCmpOp relOp) {
  return thresholdInPlace(pSrcDst, len, level, relOp);
}
IppStatus U::ippsThreshold_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, Ipp64f level, IppCmpOp relOp) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // Unlike the in-place kernel, this one keeps a NaN for greater and replaces it with level for
  // less.
  if (relOp == ippCmpGreater) {
    for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] > level ? level : pSrc[i];
  } else {
    for (int i = 0; i < len; ++i) pDst[i] = (std::isnan(pSrc[i]) || pSrc[i] < level) ? level : pSrc[i];
  }
  return ippStsNoErr;
}
IppStatus U::ippsThreshold_64fc_I(Ipp64fc* pSrcDst, int len, Ipp64f level, IppCmpOp relOp) {
  return thresholdComplex(pSrcDst, pSrcDst, len, level, relOp);
}
IppStatus U::ippsThreshold_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len, Ipp64f level, IppCmpOp relOp) {
  return thresholdComplex(pSrc, pDst, len, level, relOp);
}

IppStatus U::ippsNormalize_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, Ipp64f vSub, Ipp64f vDiv) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // A divisor below DBL_MIN in size, or a NaN, is refused. Subnormal divisors are refused too.
  if (!(std::fabs(vDiv) >= DBL_MIN)) return ippStsDivByZeroErr;
  const Ext r = 1 / static_cast<Ext>(vDiv);
  for (int i = 0; i < len; ++i) pDst[i] = static_cast<double>((static_cast<Ext>(pSrc[i]) - vSub) * r);
  return ippStsNoErr;
}
IppStatus U::ippsNormalize_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len, Ipp32f vSub, Ipp32f vDiv) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!(std::fabs(vDiv) >= FLT_MIN)) return ippStsDivByZeroErr;
  const Ext r = 1 / static_cast<Ext>(vDiv);
  for (int i = 0; i < len; ++i) pDst[i] = static_cast<float>((static_cast<Ext>(pSrc[i]) - vSub) * r);
  return ippStsNoErr;
}
IppStatus U::ippsNormalize_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len, Ipp64fc vSub, Ipp64f vDiv) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!(std::fabs(vDiv) >= DBL_MIN)) return ippStsDivByZeroErr;
  const Ext r = 1 / static_cast<Ext>(vDiv);
  for (int i = 0; i < len; ++i) {
    const Ipp64fc x = pSrc[i];
    pDst[i] = {static_cast<double>((static_cast<Ext>(x.re) - vSub.re) * r),
               static_cast<double>((static_cast<Ext>(x.im) - vSub.im) * r)};
  }
  return ippStsNoErr;
}

// ------------------------------------------------------- complex parts and forms

IppStatus U::ippsReal_64fc(const Ipp64fc* pSrc, Ipp64f* pDstRe, int len) {
  return unary(pSrc, pDstRe, len, [](const Ipp64fc& x) { return x.re; });
}
IppStatus U::ippsImag_64fc(const Ipp64fc* pSrc, Ipp64f* pDstIm, int len) {
  return unary(pSrc, pDstIm, len, [](const Ipp64fc& x) { return x.im; });
}
IppStatus U::ippsRealToCplx_64f(const Ipp64f* pSrcRe, const Ipp64f* pSrcIm, Ipp64fc* pDst, int len) {
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // Either source may be null, and that part is then filled with 0.0; only both null is an error,
  // checked after the length.
  if (!pSrcRe && !pSrcIm) return ippStsNullPtrErr;
  for (int i = 0; i < len; ++i) pDst[i] = {pSrcRe ? pSrcRe[i] : 0.0, pSrcIm ? pSrcIm[i] : 0.0};
  return ippStsNoErr;
}
IppStatus U::ippsRealToCplx_32f(const Ipp32f* pSrcRe, const Ipp32f* pSrcIm, Ipp32fc* pDst, int len) {
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!pSrcRe && !pSrcIm) return ippStsNullPtrErr;
  for (int i = 0; i < len; ++i) pDst[i] = {pSrcRe ? pSrcRe[i] : 0.0f, pSrcIm ? pSrcIm[i] : 0.0f};
  return ippStsNoErr;
}
IppStatus U::ippsMagnitude_64fc(const Ipp64fc* pSrc, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [](const Ipp64fc& x) {
    // The sum of squares is formed in Ext, then rounded to double before the square root.
    const Ext m = static_cast<Ext>(x.re) * x.re + static_cast<Ext>(x.im) * x.im;
    return kv::libc::sqrt(static_cast<double>(m));
  });
}
IppStatus U::ippsPhase_64fc(const Ipp64fc* pSrc, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [](const Ipp64fc& x) { return kv::libc::atan2(x.im, x.re); });
}
IppStatus U::ippsPowerSpectr_64fc(const Ipp64fc* pSrc, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [](const Ipp64fc& x) {
    return static_cast<double>(static_cast<Ext>(x.re) * x.re + static_cast<Ext>(x.im) * x.im);
  });
}
IppStatus U::ippsSqr_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len) {
  return unary(pSrc, pDst, len, [](const Ipp64fc& x) {
    // (re - im)(re + im) gives re^2 - im^2 with a single product.
    const Ext re = (static_cast<Ext>(x.re) - x.im) * (static_cast<Ext>(x.re) + x.im);
    const Ext im = 2 * static_cast<Ext>(x.re) * x.im;
    return Ipp64fc{static_cast<double>(re), static_cast<double>(im)};
  });
}
IppStatus U::ippsSqr_64fc_I(Ipp64fc* pSrcDst, int len) { return U::ippsSqr_64fc(pSrcDst, pSrcDst, len); }

namespace {

// Principal square root of one complex element.
Ipp64fc csqrt(const Ipp64fc& x) {
  using kv::libc::sqrt;
  const Ext c = 0.5L * x.re;
  const Ext d = 0.5L * x.im;
  // s is |x| / 2, since c and d are half the parts.
  const double s = sqrt(static_cast<double>(c * c + d * d));
  if (c > 0 || std::isnan(c)) {
    // For re > 0, or re NaN, the real part is sqrt((|x| + re) / 2) and the imaginary part is im /
    // (2 * real). Example: (3, 4) gives c = 1.5, d = 2, s = 2.5 and h = 2, so the result is (2,
    // 1).
    const Ext h = sqrt(static_cast<double>(c + s));
    return {static_cast<double>(h), static_cast<double>(d / h)};
  }
  if (c < 0) {
    // For re < 0, h is the size of the imaginary part and takes the sign of d, or is negated for a
    // NaN d. Example: (-3, 4) gives h = 2 and the result (1, 2).
    Ext h = sqrt(static_cast<double>(s - c));
    if (d < 0 || std::isnan(d)) h = -h;
    return {static_cast<double>(d / h), static_cast<double>(h)};
  }
  // A zero real part gives sqrt(|im| / 2) times (1, ±1), with the sign of im on the second part.
  if (d < 0) {
    const double g = sqrt(static_cast<double>(-d));
    return {g, -g};
  }
  const double g = sqrt(static_cast<double>(d));
  return {g, g};
}

}  // namespace

IppStatus U::ippsSqrt_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len) { return unary(pSrc, pDst, len, csqrt); }
IppStatus U::ippsSqrt_64fc_I(Ipp64fc* pSrcDst, int len) { return unary(pSrcDst, pSrcDst, len, csqrt); }

// ----------------------------------------------------------------- conversions

IppStatus U::ippsConvert_32f64f(const Ipp32f* pSrc, Ipp64f* pDst, int len) {
  return unary(pSrc, pDst, len, [](float x) { return static_cast<double>(x); });
}
IppStatus U::ippsConvert_64f32f(const Ipp64f* pSrc, Ipp32f* pDst, int len) {
  return unary(pSrc, pDst, len, [](double x) {
    // Values at or beyond the bound saturate to FLT_MAX or -FLT_MAX, and NaN becomes -FLT_MAX, so
    // no infinity or NaN reaches the float output.
    if (x >= 3.4028234663852886e+38) return FLT_MAX;
    if (x <= -3.4028234663852886e+38 || std::isnan(x)) return -FLT_MAX;
    return static_cast<float>(x);
  });
}

// -------------------------------------------------------------- direct routines

namespace {

inline Ipp32s divTrunc(Ipp32s x, Ipp32s divisor) {
  // Neither a zero divisor nor INT32_MIN / -1 reaches the CPU.
  if (divisor == 0) return x > 0 ? INT32_MAX : (x < 0 ? INT32_MIN : 0);
  // -INT32_MIN does not fit, so that case gives INT32_MAX; the other divisions truncate toward
  // zero as C++ does.
  if (divisor == -1) return x == INT32_MIN ? INT32_MAX : -x;
  return x / divisor;
}

}  // namespace

namespace kv {

void DivC_32s_I(Ipp32s divisor, Ipp32s* vec, int count, int) noexcept {
  for (int i = 0; i < count; ++i) vec[i] = divTrunc(vec[i], divisor);
}
void DivC_32s(const Ipp32s* src, Ipp32s divisor, Ipp32s* dst, int count, int) noexcept {
  for (int i = 0; i < count; ++i) dst[i] = divTrunc(src[i], divisor);
}
void Convert_64s64f(const Ipp64s* src, Ipp64f* dst, int count) noexcept {
  for (int i = 0; i < count; ++i) dst[i] = static_cast<double>(src[i]);
}
void Convert_64u64f(const Ipp64u* src, Ipp64f* dst, int count) noexcept {
  for (int i = 0; i < count; ++i) {
    // (v - 2^63) as a signed integer, plus 2^63, in extended precision.
    const auto t = static_cast<int64_t>(src[i] - 0x8000000000000000ull);
    dst[i] = static_cast<double>(static_cast<Ext>(t) + 9223372036854775808.0L);
  }
}

}  // namespace kv
