// Small vector and signal kernels of the DFT unit behind their IPP names.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/Aligned.h"
#include "kernels/ipps.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Total order for the median: NaN sorts above every number, so the
// selection never meets an inconsistent comparison.
bool nanLast(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

namespace own = kv::own::SLDispatcher;

IppStatus kv::own::SLDispatcher::ippsCopy_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  std::memcpy(pDst, pSrc, static_cast<size_t>(len) * sizeof(Ipp64fc));
  return ippStsNoErr;
}

// Overlap-safe for every distance, also those that are not whole elements.
IppStatus kv::own::SLDispatcher::ippsMove_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  std::memmove(pDst, pSrc, static_cast<size_t>(len) * sizeof(Ipp64fc));
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsConj_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pDst[i] = {pSrc[i].re, -pSrc[i].im};
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsConjFlip_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  // pairs from both ends, so the same array works too
  for (int i = 0, j = len - 1; i <= j; ++i, --j) {
    const Ipp64fc a = pSrc[i], b = pSrc[j];
    pDst[j] = {a.re, -a.im};
    pDst[i] = {b.re, -b.im};
  }
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsCplxToReal_64fc(const Ipp64fc* pSrc, Ipp64f* pDstRe, Ipp64f* pDstIm,
                                                      int len) {
  if (!pSrc || !pDstRe || !pDstIm) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    const Ipp64fc v = pSrc[i];
    pDstRe[i] = v.re;
    pDstIm[i] = v.im;
  }
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsImag_64fc(const Ipp64fc* pSrc, Ipp64f* pDstIm, int len) {
  if (!pSrc || !pDstIm) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pDstIm[i] = pSrc[i].im;
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsAbs_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pDst[i] = std::fabs(pSrc[i]);
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsCartToPolar_64fc(const Ipp64fc* pSrc, Ipp64f* pDstMagn,
                                                       Ipp64f* pDstPhase, int len) {
  // Two steps, each with its own checks: magnitudes, then phases.
  IppStatus st = ippStsNoErr;
  if (!pSrc || !pDstMagn)
    st = ippStsNullPtrErr;
  else if (len <= 0)
    st = ippStsSizeErr;
  else
    for (int i = 0; i < len; ++i)
      pDstMagn[i] = static_cast<double>(std::sqrt(static_cast<long double>(pSrc[i].re) * pSrc[i].re +
                                                  static_cast<long double>(pSrc[i].im) * pSrc[i].im));
  IppStatus st2 = ippStsNoErr;
  if (!pSrc || !pDstPhase)
    st2 = ippStsNullPtrErr;
  else if (len <= 0)
    st2 = ippStsSizeErr;
  else
    for (int i = 0; i < len; ++i) pDstPhase[i] = std::atan2(pSrc[i].im, pSrc[i].re);
  return st != ippStsNoErr ? st : st2;
}

IppStatus kv::own::SLDispatcher::ippsPolarToCart_64fc(const Ipp64f* pSrcMagn, const Ipp64f* pSrcPhase,
                                                       Ipp64fc* pDst, int len) {
  if (!pSrcMagn || !pSrcPhase || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    const double m = pSrcMagn[i], p = pSrcPhase[i];
    pDst[i] = {m * std::cos(p), m * std::sin(p)};
  }
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsThreshold_LTValGTVal_64f_I(Ipp64f* pSrcDst, int len, Ipp64f levelLT,
                                                                 Ipp64f valueLT, Ipp64f levelGT,
                                                                 Ipp64f valueGT) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (std::isnan(levelLT) || std::isnan(levelGT) || levelGT < levelLT) return ippStsThresholdErr;
  for (int i = 0; i < len; ++i) {
    const double x = pSrcDst[i];
    if (std::isnan(x) || x < levelLT)
      pSrcDst[i] = valueLT;
    else if (x > levelGT)
      pSrcDst[i] = valueGT;
  }
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsVectorRamp_64f(Ipp64f* pDst, int len, float offset, float slope) {
  if (!pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int i = 0; i < len; ++i)
    pDst[i] = static_cast<double>(static_cast<long double>(offset) + static_cast<long double>(slope) * i);
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsWTHaarFwd_64f(const Ipp64f* pSrc, int len, Ipp64f* pDstLow,
                                                    Ipp64f* pDstHigh) {
  if (!pSrc || !pDstLow || !pDstHigh) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int j = 0; 2 * j + 1 < len; ++j) {
    const double a = pSrc[2 * j], b = pSrc[2 * j + 1];
    const double h = 0.5 * (b - a);
    pDstHigh[j] = h;
    pDstLow[j] = a + h;
  }
  if (len % 2) pDstLow[(len - 1) / 2] = pSrc[len - 1];
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsWTHaarInv_64f(const Ipp64f* pSrcLow, const Ipp64f* pSrcHigh,
                                                    Ipp64f* pDst, int len) {
  if (!pSrcLow || !pSrcHigh || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int j = 0; 2 * j + 1 < len; ++j) {
    const double l = pSrcLow[j], h = pSrcHigh[j];
    pDst[2 * j] = l - h;
    pDst[2 * j + 1] = l + h;
  }
  if (len % 2) pDst[len - 1] = pSrcLow[(len - 1) / 2];
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsConvert_64f32s_Sfs(const Ipp64f* pSrc, Ipp32s* pDst, int len,
                                                         IppRoundMode rndMode, int scaleFactor) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  double f = 1.0;
  for (int s = scaleFactor; s > 0 && f != 0.0; --s) f *= 0.5;
  for (int s = scaleFactor; s < 0 && !std::isinf(f); ++s) f *= 2.0;
  for (int i = 0; i < len; ++i) {
    const double v = scaleFactor == 0 ? pSrc[i] : pSrc[i] * f;
    if (std::isnan(v) || v <= -2147483648.0)
      pDst[i] = INT32_MIN;
    else if (v >= 2147483647.0)
      pDst[i] = INT32_MAX;
    else
      pDst[i] = static_cast<Ipp32s>(rndMode == ippRndNear ? std::nearbyint(v) : std::trunc(v));
  }
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsTone_Direct_64f(Ipp64f* pDst, int len, Ipp64f magn, Ipp64f rFreq,
                                                      Ipp64f* pPhase, IppHintAlgorithm) {
  if (!pPhase) return ippStsNullPtrErr;
  if (!(magn > 0) || std::isinf(magn)) return ippStsToneMagnErr;
  if (!(rFreq >= 0 && rFreq < 0.5)) return ippStsToneFreqErr;
  const double p = *pPhase;
  if (!(p >= 0 && p < kTwoPi)) return ippStsTonePhaseErr;
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  const double w = kTwoPi * rFreq;
  double end = p + w * len;
  end -= kTwoPi * std::floor(end / kTwoPi);
  if (!(end >= 0 && end < kTwoPi)) end = 0;
  pDst[0] = magn * std::cos(p);
  if (len > 1) pDst[1] = magn * std::cos(p + w);
  const double c1 = 2 * std::cos(w);
  if (len > 2) pDst[2] = c1 * pDst[1] - pDst[0];
  if (len > 3) pDst[3] = c1 * pDst[2] - pDst[1];
  const double c2 = c1 * c1 - 2;
  for (int n = 4; n < len; ++n) pDst[n] = c2 * pDst[n - 2] - pDst[n - 4];
  *pPhase = end;
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsTriangle_Direct_64f(Ipp64f* pDst, int len, Ipp64f magn, Ipp64f rFreq,
                                                          Ipp64f asym, Ipp64f* pPhase) {
  if (!pPhase) return ippStsNullPtrErr;
  if (!(magn > 0) || std::isinf(magn)) return ippStsTrnglMagnErr;
  if (!(rFreq >= 0 && rFreq < 0.5)) return ippStsTrnglFreqErr;
  if (!(asym >= -kPi && asym < kPi)) return ippStsTrnglAsymErr;
  const double p = *pPhase;
  if (!(p >= 0 && p < kTwoPi)) return ippStsTrnglPhaseErr;
  if (!pDst) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  double end = p + kTwoPi * rFreq * len;
  double q = std::nearbyint(end / kTwoPi);
  if (q * kTwoPi > end) q -= 1;
  end -= q * kTwoPi;
  if (!(end >= 0 && end < kTwoPi)) end = 0;
  const double down = kPi + asym, up = kPi - asym;  // up > 0 always
  const double fall = down > 0 ? -4 * kPi * rFreq * magn / down : 0.0;
  const double rise = 4 * kPi * rFreq * magn / up;
  bool rising;
  double v;
  if (p >= down) {
    v = magn * ((p - down) * 2 / up - 1);
    rising = true;
  } else {
    v = magn * (1 - 2 * p / down);
    rising = false;
  }
  for (int i = 0; i < len; ++i) {
    pDst[i] = v;
    if (rising) {
      const double F = v + rise;
      if (F > magn) {
        const double r = down > 0 ? magn - (F - magn) * up / down : -INFINITY;
        if (r < -magn) {
          v = F - 4 * kPi * magn / up;
        } else {
          v = r;
          rising = false;
        }
      } else {
        v = F;
      }
    } else {
      const double F = v + fall;
      if (F < -magn) {
        const double r = -magn + (-magn - F) * down / up;
        if (r > magn) {
          v = F + 4 * kPi * magn / down;
        } else {
          v = r;
          rising = true;
        }
      } else {
        v = F;
      }
    }
  }
  *pPhase = end;
  return ippStsNoErr;
}

// Polar Box-Muller on a combined subtract-with-borrow and congruential
// generator; all integer arithmetic wraps modulo 2^32.
IppStatus kv::own::SLDispatcher::ippsRandGauss_Direct_64f(Ipp64f* pDst, int len, Ipp64f mean, Ipp64f stdev,
                                                           unsigned int* pSeed) {
  if (!pDst || !pSeed) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!std::isfinite(mean) || !std::isfinite(stdev)) return ippStsRangeErr;
  uint32_t s0 = *pSeed;
  uint32_t s1 = 69069u * s0 + 1013904243u;
  uint32_t s2 = 69069u * s1 + 1013904243u;
  uint32_t c = 0xFFFFFFFFu;  // borrow -1
  uint32_t g = 1131199209u;
  auto uniform = [&]() {
    g = 69069u * g + 1013904243u;
    uint32_t o = s1 - s2 + c;
    if (static_cast<int32_t>(o) < 0) {
      c = 0xFFFFFFFFu;
      o -= 18u;
    } else {
      c = 0;
    }
    s2 = s1;
    s1 = s0;
    s0 = o;
    return static_cast<double>(static_cast<int32_t>(o + g)) * (1.0 / 2147483648.0);
  };
  double u = 0, v = 0, f = 0;
  auto pair = [&]() {
    double b;
    do {
      u = uniform();
      v = uniform();
      b = u * u + v * v;
    } while (b >= 1.0 || b == 0.0);
    f = std::sqrt(-2.0 * std::log(b) / b);
  };
  pair();
  int i = 0;
  while (len - i > 1) {
    pDst[i++] = mean + stdev * f * v;
    pDst[i++] = mean + stdev * f * u;
    pair();
  }
  if (len - i == 1) pDst[i] = mean + stdev * f * v;
  *pSeed = s0;
  return ippStsNoErr;
}

IppStatus kv::own::SLDispatcher::ippsGoertz_64fc(const Ipp64fc* pSrc, int len, Ipp64fc* pVal, Ipp64f rFreq) {
  if (!pSrc || !pVal) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  if (!(rFreq >= 0 && rFreq < 1.0)) return ippStsRelFreqErr;
  const double w = kTwoPi * rFreq;
  const double c = std::cos(w), s = std::sin(w), k = 2 * c;
  double r1 = 0, r2 = 0, i1 = 0, i2 = 0;  // s[n-1], s[n-2]
  for (int n = 0; n < len; ++n) {
    const double r0 = pSrc[n].re + k * r1 - r2;
    const double i0 = pSrc[n].im + k * i1 - i2;
    r2 = r1;
    r1 = r0;
    i2 = i1;
    i1 = i0;
  }
  *pVal = {c * r1 - s * i1 - r2, c * i1 + s * r1 - i2};
  return ippStsNoErr;
}

// Median of the window x[i - h/2] .. x[i + h/2], the ends repeated beyond
// the data.  Works in place on the destination; a ring keeps the originals
// a later window still needs.  An even mask acts as the next smaller odd one
// and answers 5.
IppStatus kv::own::SLDispatcher::ippsFilterMedian_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, int maskSize) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len <= 0 || maskSize <= 0) return ippStsSizeErr;
  std::memmove(pDst, pSrc, static_cast<size_t>(len) * sizeof(double));
  const IppStatus status = maskSize % 2 == 0 ? ippStsEvenMedianMaskSize : ippStsNoErr;
  const int h = maskSize % 2 == 0 ? maskSize - 1 : maskSize;
  if (h == 1 || len <= 2) return status;
  double small[2 * 5];
  double* ring = small;
  double* own = nullptr;
  if (h > 5) {
    own = kv::alignedAlloc64f(2 * int64_t(h));
    if (!own) return ippStsMemAllocErr;
    ring = own;
  }
  double* sel = ring + h;
  const int half = h / 2;
  auto orig = [&](int64_t j) { return pDst[j < 0 ? 0 : (j >= len ? len - 1 : j)]; };
  for (int t = 0; t < h; ++t) ring[t] = orig(t - half);  // window of output 0
  int oldest = 0;
  for (int i = 0; i < len; ++i) {
    std::copy(ring, ring + h, sel);
    std::nth_element(sel, sel + half, sel + h, nanLast);
    const double med = sel[half];
    const double incoming = orig(int64_t(i) + half + 1);  // read before pDst[i] changes
    pDst[i] = med;
    ring[oldest] = incoming;
    oldest = oldest + 1 == h ? 0 : oldest + 1;
  }
  kv::alignedFree(own);
  return status;
}
