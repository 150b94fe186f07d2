// Own kernels: natural exponential and logarithm, polar and cartesian forms,
// the Jaehne test vector and the uniform random generators.
#include <bit>
#include <cmath>

#include "kernels/LibC.h"
#include "kernels/SLKernelUtil.h"
#include "kernels/ipps.h"

namespace U = kv::own::SLBasicDispatcher;
using kv::own::util::Ext;
using kv::own::util::kNegNaN;
using kv::own::util::kPosNaN;

namespace {

inline uint32_t upperWord(double x) { return static_cast<uint32_t>(std::bit_cast<uint64_t>(x) >> 32); }

// e^x by reduction to r = x - k ln2 and a rational approximation of e^r,
// for x inside the range where the result is a normal double.
double expReduced(double x) {
  const Ext k = std::nearbyint(static_cast<Ext>(x) * 1.4426950408889634);
  const Ext r = static_cast<Ext>(x) - k * 0.6931471803691238 - k * 1.9082149292705877e-10;
  const Ext t = r * r;
  const Ext P1 = 0.16666666666666602, P2 = -0.0027777777777015593, P3 = 6.613756321437934e-05,
            P4 = -1.6533902205465252e-06, P5 = 4.1381367970572385e-08;
  const Ext c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  const double er = static_cast<double>(1 - ((r * c) / (c - 2) - r));
  return std::ldexp(er, static_cast<int>(k));
}

// One element of the vector path: classified by the upper word of x.
double expElement(double x) {
  const uint32_t h = upperWord(x);
  const uint32_t a = h & 0x7FFFFFFFu;
  if (a < 0x4086232Bu) return expReduced(x);
  if (std::isnan(x)) return std::signbit(x) ? kNegNaN : kPosNaN;
  if (h & 0x80000000u) return 0.0;  // below the normal range: flushed to zero
  if (h < 0x40862E42u) return expReduced(x);
  return HUGE_VAL;
}

enum class LnEvent { None, Zero, Negative };

double lnElement(double x, LnEvent& first) {
  if (std::signbit(x)) {
    if (first == LnEvent::None) first = LnEvent::Negative;
    return kNegNaN;
  }
  if ((upperWord(x) & 0x7FF80000u) == 0x7FF80000u) return kPosNaN;
  if (x == 0.0) {
    if (first == LnEvent::None) first = LnEvent::Zero;
    return -HUGE_VAL;
  }
  return kv::libc::log(x);
}

IppStatus lnStatus(LnEvent e) {
  switch (e) {
    case LnEvent::Zero: return ippStsLnZeroArg;
    case LnEvent::Negative: return ippStsLnNegArg;
    default: return ippStsNoErr;
  }
}

}  // namespace

IppStatus U::ippsExp_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (len < 4) {
    for (int i = 0; i < len; ++i) pDst[i] = kv::libc::exp(pSrc[i]);
    return ippStsNoErr;
  }
  for (int i = 0; i < len; ++i) pDst[i] = expElement(pSrc[i]);
  return ippStsNoErr;
}
IppStatus U::ippsExp_64f_I(Ipp64f* pSrcDst, int len) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  const int whole = len < 4 ? 0 : len - len % 4;
  for (int i = 0; i < whole; ++i) pSrcDst[i] = expElement(pSrcDst[i]);
  for (int i = whole; i < len; ++i) pSrcDst[i] = kv::libc::exp(pSrcDst[i]);
  return ippStsNoErr;
}
IppStatus U::ippsLn_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  LnEvent first = LnEvent::None;
  for (int i = 0; i < len; ++i) pDst[i] = lnElement(pSrc[i], first);
  return lnStatus(first);
}
IppStatus U::ippsLn_64f_I(Ipp64f* pSrcDst, int len) { return U::ippsLn_64f(pSrcDst, pSrcDst, len); }

// ------------------------------------------------------------------ polar forms

IppStatus U::ippsPolarToCart_64f(const Ipp64f* pSrcMagn, const Ipp64f* pSrcPhase, Ipp64f* pDstRe, Ipp64f* pDstIm,
                                 int len) {
  if (!pSrcMagn || !pSrcPhase || !pDstRe || !pDstIm) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    const double m = pSrcMagn[i], p = pSrcPhase[i];
    pDstRe[i] = m * kv::libc::cos(p);
    pDstIm[i] = m * kv::libc::sin(p);
  }
  return ippStsNoErr;
}

namespace {

// The cartesian-to-polar kernels run two passes, each with its own checks:
// all magnitudes, then all phases.  The status is the first pass's when it
// failed, else the second's (a failed first pass does not stop the second).
template <class T>
IppStatus magnitudePass(const T* re, const T* im, T* magn, int len) {
  if (!re || !im || !magn) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    const Ext s = static_cast<Ext>(re[i]) * re[i] + static_cast<Ext>(im[i]) * im[i];
    magn[i] = static_cast<T>(kv::libc::sqrt(static_cast<double>(s)));
  }
  return ippStsNoErr;
}
template <class T>
IppStatus phasePass(const T* re, const T* im, T* phase, int len) {
  if (!re || !im || !phase) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) phase[i] = static_cast<T>(kv::libc::atan2(im[i], re[i]));
  return ippStsNoErr;
}
template <class T>
IppStatus cartToPolar(const T* re, const T* im, T* magn, T* phase, int len) {
  const IppStatus first = magnitudePass(re, im, magn, len);
  const IppStatus second = phasePass(re, im, phase, len);
  return first != ippStsNoErr ? first : second;
}

// Sine and cosine of x by reduction to [-pi/2, pi/2] and an odd polynomial.
void sinCosPoly(float xf, float& s, float& c) {
  const Ext pi = 3.141592653589793;
  const Ext x = xf;
  const Ext n = truncl(x * 0.3183098861837907);
  Ext r = x - n * pi;
  const Ext sgn = x < 0 ? -1 : 1;
  Ext cosFactor = 1;
  if (fabsl(r) > 1.5707963267948966) {
    r = sgn * pi - r;
    cosFactor = -1;
  }
  auto poly = [](Ext v) {
    const Ext v2 = v * v;
    const Ext Q1 = -0.16666665094466732, Q2 = 0.008333215738643764, Q3 = -0.00019820663968799938,
              Q4 = 2.630033909762885e-06;
    return v + v * v2 * (Q1 + v2 * (Q2 + v2 * (Q3 + v2 * Q4)));
  };
  float sv = static_cast<float>(poly(r));
  float cv = static_cast<float>(poly(fabsl(sgn * 1.5707963267948966 - r)) * cosFactor);
  const bool odd = !std::isnan(n) && std::fmod(n, 2.0L) != 0;
  if (odd) {
    sv = -sv;
    cv = -cv;
  }
  s = sv;
  c = cv;
}

}  // namespace

IppStatus U::ippsCartToPolar_64f(const Ipp64f* pSrcRe, const Ipp64f* pSrcIm, Ipp64f* pDstMagn, Ipp64f* pDstPhase,
                                 int len) {
  return cartToPolar(pSrcRe, pSrcIm, pDstMagn, pDstPhase, len);
}
IppStatus U::ippsCartToPolar_32f(const Ipp32f* pSrcRe, const Ipp32f* pSrcIm, Ipp32f* pDstMagn, Ipp32f* pDstPhase,
                                 int len) {
  return cartToPolar(pSrcRe, pSrcIm, pDstMagn, pDstPhase, len);
}
IppStatus U::ippsPolarToCart_32f(const Ipp32f* pSrcMagn, const Ipp32f* pSrcPhase, Ipp32f* pDstRe, Ipp32f* pDstIm,
                                 int len) {
  if (!pSrcMagn || !pSrcPhase || !pDstRe || !pDstIm) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  const int pairs = len / 2;
  for (int i = 0; i < 2 * pairs; ++i) {
    float s, c;
    sinCosPoly(pSrcPhase[i], s, c);
    const Ext m = pSrcMagn[i];
    pDstRe[i] = static_cast<float>(m * c);
    pDstIm[i] = static_cast<float>(m * s);
  }
  if (len & 1) {
    const int i = len - 1;
    const float s = static_cast<float>(kv::libc::sin(pSrcPhase[i]));
    const float c = static_cast<float>(kv::libc::cos(pSrcPhase[i]));
    const Ext m = pSrcMagn[i];
    pDstRe[i] = static_cast<float>(m * c);
    pDstIm[i] = static_cast<float>(m * s);
  }
  return ippStsNoErr;
}

// ------------------------------------------------------------ generated vectors

IppStatus U::ippsVectorJaehne_64f(Ipp64f* pDst, int len, Ipp64f magn) {
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!(magn >= 0.0) || std::isinf(magn)) return ippStsJaehneErr;  // NaN and infinity too
  if (len == 1) {
    pDst[0] = 0.0;
    return ippStsNoErr;
  }
  const double q = 1.5707963267948966 / len;
  for (int n = 0; n < len; ++n) {
    const double arg = static_cast<double>(static_cast<Ext>(n) * (static_cast<Ext>(n) * q));
    pDst[n] = magn * kv::libc::sin(arg);
  }
  return ippStsNoErr;
}

namespace {

// Subtract-with-borrow sequence combined with a linear congruential one, in
// 32-bit arithmetic modulo 2^32; calls put(i, value) for each element and
// leaves the last subtract-with-borrow value in the seed word.
template <class Put>
void randUniform(int len, double mid, double scale, unsigned int* pSeed, Put put) {
  const uint32_t seed = *pSeed;
  uint32_t s0 = seed;
  uint32_t s1 = seed * 69069u + 1013904243u;
  uint32_t s2 = s1 * 69069u + 1013904243u;
  uint32_t borrow = 0xFFFFFFFFu;
  uint32_t g = 1131199209u;
  uint32_t o = 0;
  for (int i = 0; i < len; ++i) {
    g = g * 69069u + 1013904243u;
    o = s1 - s2 + borrow;
    if (static_cast<int32_t>(o) < 0) {
      borrow = 0xFFFFFFFFu;
      o -= 18u;
    } else {
      borrow = 0;
    }
    s2 = s1;
    s1 = s0;
    s0 = o;
    const auto u = static_cast<int32_t>(o + g);
    put(i, static_cast<Ext>(mid) + static_cast<Ext>(scale) * u);
  }
  *pSeed = o;
}

}  // namespace

IppStatus U::ippsRandUniform_Direct_64f(Ipp64f* pDst, int len, Ipp64f low, Ipp64f high, unsigned int* pSeed) {
  if (!pDst || !pSeed) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!std::isfinite(low) || !std::isfinite(high)) return ippStsRangeErr;  // bounds without a middle
  const double mid = (low + high) * 0.5;
  const double scale = (high - low) * 2.3283064365387e-10;
  randUniform(len, mid, scale, pSeed, [pDst](int i, Ext v) { pDst[i] = static_cast<double>(v); });
  return ippStsNoErr;
}
IppStatus U::ippsRandUniform_Direct_16s(Ipp16s* pDst, int len, Ipp16s low, Ipp16s high, unsigned int* pSeed) {
  if (!pDst || !pSeed) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  const double mid = (int32_t(low) + int32_t(high)) * 0.5;
  const double scale = (int32_t(high) - int32_t(low)) * 2.3283064365387e-10;
  randUniform(len, mid, scale, pSeed, [pDst](int i, Ext v) {
    const auto t = static_cast<int32_t>(truncl(v));
    pDst[i] = static_cast<Ipp16s>(static_cast<uint16_t>(static_cast<uint32_t>(t)));
  });
  return ippStsNoErr;
}
