// Own kernels: sums, mean, standard deviation, extrema, dot products and
// norms.  Every accumulation runs in extended precision from zero and is
// rounded once; the grouping of the additions is fixed (it decides the
// rounding of the result).
#include <cmath>

#include "kernels/SLKernelUtil.h"
#include "kernels/ipps.h"

namespace U = kv::own::SLBasicDispatcher;
using kv::own::util::Ext;

namespace {

template <class T>
inline IppStatus check1(const T* src, int len, const void* res) {
  if (!src || !res) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  return ippStsNoErr;
}
template <class T>
inline IppStatus check2(const T* a, const T* b, int len, const void* res) {
  if (!a || !b || !res) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  return ippStsNoErr;
}

// Two interleaved accumulators over groups of four: B takes elements 0 and 2
// of each group, A elements 1 and 3; the 0..3 leftovers go to B.
template <class T>
void sumAB(const T* x, int len, Ext& A, Ext& B) {
  A = 0;
  B = 0;
  const int groups = len / 4;
  for (int k = 0; k < groups; ++k) {
    const T* g = x + 4 * k;
    B = B + g[0] + g[2];
    A = A + g[1] + g[3];
  }
  for (int i = 4 * groups; i < len; ++i) B += x[i];
}

// Running maximum: replaced only by a greater element (a NaN never replaces,
// a NaN first element stays).
int maxIndex(const double* x, int len) {
  int idx = 0;
  double m = x[0];
  for (int i = 1; i < len; ++i)
    if (x[i] > m) {
      m = x[i];
      idx = i;
    }
  return idx;
}

// Running minimum: replaced by a smaller element or whenever either is NaN.
int minIndex(const double* x, int len) {
  int idx = 0;
  double m = x[0];
  for (int i = 1; i < len; ++i)
    if (x[i] < m || std::isnan(x[i]) || std::isnan(m)) {
      m = x[i];
      idx = i;
    }
  return idx;
}

}  // namespace

IppStatus U::ippsSum_64f(const Ipp64f* pSrc, int len, Ipp64f* pSum) {
  if (IppStatus st = check1(pSrc, len, pSum)) return st;
  Ext A, B;
  sumAB(pSrc, len, A, B);
  *pSum = static_cast<double>(A + B);
  return ippStsNoErr;
}
IppStatus U::ippsMean_64f(const Ipp64f* pSrc, int len, Ipp64f* pMean) {
  if (IppStatus st = check1(pSrc, len, pMean)) return st;
  Ext A, B;
  sumAB(pSrc, len, A, B);
  *pMean = static_cast<double>((A + B) / len);
  return ippStsNoErr;
}
IppStatus U::ippsMean_32f(const Ipp32f* pSrc, int len, Ipp32f* pMean, IppHintAlgorithm) {
  if (IppStatus st = check1(pSrc, len, pMean)) return st;
  Ext A = 0, B = 0;
  const int groups = len / 4;
  for (int k = 0; k < groups; ++k) {
    const Ipp32f* g = pSrc + 4 * k;
    B = B + g[0] + g[2];
    A = A + g[1] + g[3];
  }
  Ext S = A + B;
  for (int i = 4 * groups; i < len; ++i) S += pSrc[i];
  *pMean = static_cast<float>(S / len);
  return ippStsNoErr;
}
IppStatus U::ippsStdDev_64f(const Ipp64f* pSrc, int len, Ipp64f* pStdDev) {
  if (!pSrc || !pStdDev) return ippStsNullPtrErr;
  if (len < 2) return ippStsSizeErr;
  // Two passes in extended precision: the mean, then the squared deviations
  // from it, with the deviations' own sum correcting the mean's rounding.
  // Data far from zero keeps its spread (a one-pass sum of squares would
  // cancel it away).
  const Ext n = len;
  Ext S = 0;
  for (int i = 0; i < len; ++i) S += pSrc[i];
  const Ext M = S / n;
  Ext Q = 0, D = 0;
  for (int i = 0; i < len; ++i) {
    const Ext d = pSrc[i] - M;
    Q += d * d;
    D += d;
  }
  const Ext F = Q - D * D / n;
  // F zero, negative from rounding, or NaN (infinite data): 0.0.
  *pStdDev = F > 0 ? static_cast<double>(sqrtl(F / (n - 1))) : 0.0;
  return ippStsNoErr;
}

IppStatus U::ippsMax_64f(const Ipp64f* pSrc, int len, Ipp64f* pMax) {
  if (IppStatus st = check1(pSrc, len, pMax)) return st;
  *pMax = pSrc[maxIndex(pSrc, len)];
  return ippStsNoErr;
}
IppStatus U::ippsMin_64f(const Ipp64f* pSrc, int len, Ipp64f* pMin) {
  if (IppStatus st = check1(pSrc, len, pMin)) return st;
  *pMin = pSrc[minIndex(pSrc, len)];
  return ippStsNoErr;
}
IppStatus U::ippsMaxIndx_64f(const Ipp64f* pSrc, int len, Ipp64f* pMax, int* pIndx) {
  if (IppStatus st = check1(pSrc, len, pMax)) return st;  // the index pointer may be nil
  const int i = maxIndex(pSrc, len);
  *pMax = pSrc[i];
  if (pIndx) *pIndx = i;
  return ippStsNoErr;
}
IppStatus U::ippsMinIndx_64f(const Ipp64f* pSrc, int len, Ipp64f* pMin, int* pIndx) {
  if (IppStatus st = check1(pSrc, len, pMin)) return st;
  const int i = minIndex(pSrc, len);
  *pMin = pSrc[i];
  if (pIndx) *pIndx = i;
  return ippStsNoErr;
}
IppStatus U::ippsMinMax_64f(const Ipp64f* pSrc, int len, Ipp64f* pMin, Ipp64f* pMax) {
  if (!pSrc || !pMin || !pMax) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  const double mn = pSrc[minIndex(pSrc, len)];
  const double mx = pSrc[maxIndex(pSrc, len)];
  *pMin = mn;
  *pMax = mx;
  return ippStsNoErr;
}

IppStatus U::ippsDotProd_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp) {
  if (IppStatus st = check2(pSrc1, pSrc2, len, pDp)) return st;
  Ext S = 0;
  for (int i = 0; i < len; ++i) S += static_cast<Ext>(pSrc1[i]) * pSrc2[i];
  *pDp = static_cast<double>(S);
  return ippStsNoErr;
}
IppStatus U::ippsDotProd_64fc(const Ipp64fc* pSrc1, const Ipp64fc* pSrc2, int len, Ipp64fc* pDp) {
  if (IppStatus st = check2(pSrc1, pSrc2, len, pDp)) return st;
  Ext R = 0, I = 0;
  for (int i = 0; i < len; ++i) {
    const Ext a = pSrc1[i].re, b = pSrc1[i].im, c = pSrc2[i].re, d = pSrc2[i].im;
    R += a * c;
    R -= b * d;
    I += a * d;
    I += b * c;
  }
  *pDp = {static_cast<double>(R), static_cast<double>(I)};
  return ippStsNoErr;
}
IppStatus U::ippsDotProd_32s_Sfs(const Ipp32s* pSrc1, const Ipp32s* pSrc2, int len, Ipp32s* pDp, int scaleFactor) {
  if (IppStatus st = check2(pSrc1, pSrc2, len, pDp)) return st;
  Ext S = 0;
  for (int i = 0; i < len; ++i) S += static_cast<Ext>(static_cast<int64_t>(pSrc1[i]) * pSrc2[i]);
  if (scaleFactor != 0) {
    const int sf = scaleFactor < -31 ? -31 : (scaleFactor > 93 ? 93 : scaleFactor);
    S *= std::ldexp(1.0, -sf);
  }
  if (S > 2147483647.0L) S = 2147483647.0L;
  if (S < -2147483648.0L) S = -2147483648.0L;
  int64_t n;
  if (S >= 0) {
    n = static_cast<int64_t>(S + 0.5L);
    if (S + 0.5L == static_cast<Ext>(n) && (n & 1)) --n;
  } else {
    n = static_cast<int64_t>(S - 0.5L);
    if (S - 0.5L == static_cast<Ext>(n) && (n & 1)) ++n;
  }
  *pDp = kv::own::util::sat32(n);
  return ippStsNoErr;
}

IppStatus U::ippsNormDiff_L1_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pNorm) {
  if (IppStatus st = check2(pSrc1, pSrc2, len, pNorm)) return st;
  Ext S = 0;
  for (int i = 0; i < len; ++i) S += fabsl(static_cast<Ext>(pSrc1[i]) - pSrc2[i]);
  *pNorm = static_cast<double>(S);
  return ippStsNoErr;
}
IppStatus U::ippsNormDiff_L2_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pNorm) {
  if (IppStatus st = check2(pSrc1, pSrc2, len, pNorm)) return st;
  Ext S = 0;
  for (int i = 0; i < len; ++i) {
    const Ext d = static_cast<Ext>(pSrc1[i]) - pSrc2[i];
    S += d * d;
  }
  *pNorm = static_cast<double>(sqrtl(S));
  return ippStsNoErr;
}
IppStatus U::ippsNormDiff_Inf_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pNorm) {
  if (IppStatus st = check2(pSrc1, pSrc2, len, pNorm)) return st;
  Ext M = 0;
  for (int i = 0; i < len; ++i) {
    const Ext d = fabsl(static_cast<Ext>(pSrc1[i]) - pSrc2[i]);
    if (d > M) M = d;
  }
  *pNorm = static_cast<double>(M);
  return ippStsNoErr;
}

IppStatus kv::own::SLNormDispatcher::ippsNorm_L2_64fc64f(const Ipp64fc* pSrc, int len, Ipp64f* pNorm) {
  if (IppStatus st = check1(pSrc, len, pNorm)) return st;
  Ext E = 0, O = 0;
  const int pairs = len / 2;
  for (int k = 0; k < pairs; ++k) {
    const Ext r0 = pSrc[2 * k].re, i0 = pSrc[2 * k].im;
    const Ext r1 = pSrc[2 * k + 1].re, i1 = pSrc[2 * k + 1].im;
    E += i0 * i0 + r0 * r0;
    O += r1 * r1 + i1 * i1;
  }
  if (len & 1) {
    const Ext r = pSrc[len - 1].re, i = pSrc[len - 1].im;
    E += r * r + i * i;
  }
  *pNorm = static_cast<double>(sqrtl(O + E));
  return ippStsNoErr;
}
