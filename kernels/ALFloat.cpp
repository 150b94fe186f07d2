// Single-precision kernels of the audio unit: arbitrary-order and biquad IIR
// filters, image-region conversions between integers and floats, and a few
// vector kernels.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/Aligned.h"
#include "kernels/ipps.h"

// The float IIR state: the header at the first 16-byte boundary of its block,
// then the taps area and the delay area, each a multiple of 16 bytes.
struct IppsIIRState_32f {
  uint32_t Kind;
  Ipp32f* Taps;
  Ipp32f* Delay;
  int32_t Order;     // filter order, or twice the number of biquads
  int32_t Biquads;   // 0 for the arbitrary-order kind
  uint32_t Owned;    // 1: allocated by ippsIIRInitAlloc_32f
};

namespace {

constexpr uint32_t Kind(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t kKindIIR = Kind("10II");
constexpr uint32_t kKindBiQuad = Kind("20II");
constexpr int64_t kHeader = 48;
static_assert(sizeof(IppsIIRState_32f) <= kHeader);

int64_t Round16(int64_t n) { return (n + 15) & ~int64_t(15); }
int64_t IIRBytes(int64_t n) { return 64 + Round16(4 * (2 * n + 1)) + Round16(4 * (n + 1)); }
int64_t BiQuadBytes(int64_t k) { return 64 + Round16(20 * k) + Round16(8 * k); }

bool KnownKind(const IppsIIRState_32f* s) { return s->Kind == kKindIIR || s->Kind == kKindBiQuad; }

// One sample through the arbitrary-order filter (transposed direct form II).
long double IIRStep(const IppsIIRState_32f* s, long double x) {
  const int n = s->Order;
  const Ipp32f* b = s->Taps;
  const Ipp32f* a = s->Taps + n;  // a[j] for j = 1..n
  Ipp32f* z = s->Delay;
  if (n == 0) return b[0] * x;
  const long double y = b[0] * x + z[0];
  for (int j = 0; j + 1 < n; ++j) z[j] = static_cast<Ipp32f>(b[j + 1] * x - a[j + 1] * y + z[j + 1]);
  z[n - 1] = static_cast<Ipp32f>(b[n] * x - a[n] * y);
  return y;
}

void FilterIIR(const IppsIIRState_32f* s, const Ipp32f* src, Ipp32f* dst, int len) {
  const int n = s->Order;
  int i = 0;
  if (n >= 2) {
    // Two samples per step: the delay line is stored once per pair.
    const Ipp32f* b = s->Taps;
    const Ipp32f* a = s->Taps + n;
    Ipp32f* z = s->Delay;  // z[n] is the zero element
    for (; i + 1 < len; i += 2) {
      const long double x0 = src[i], x1 = src[i + 1];
      const long double y0 = b[0] * x0 + z[0];
      const long double z0 = b[1] * x0 + z[1] - a[1] * y0;
      const long double y1 = b[0] * x1 + z0;
      for (int j = 0; j + 1 < n; ++j)
        z[j] = static_cast<Ipp32f>(z[j + 2] + b[j + 2] * x0 - a[j + 2] * y0 + b[j + 1] * x1 - a[j + 1] * y1);
      z[n - 1] = static_cast<Ipp32f>(b[n] * x1 - a[n] * y1);
      dst[i] = static_cast<Ipp32f>(y0);
      dst[i + 1] = static_cast<Ipp32f>(y1);
    }
  }
  for (; i < len; ++i) dst[i] = static_cast<Ipp32f>(IIRStep(s, src[i]));
}

// The order-2 filter: the pairs of FilterIIR written out for two delay
// elements, without its loop over them (the same operations in the same
// order, so the same results); an odd last sample goes through IIRStep.
void FilterOrder2(IppsIIRState_32f* s, const Ipp32f* src, Ipp32f* dst, int len) {
  const Ipp32f* b = s->Taps;
  const Ipp32f* a = s->Taps + 2;
  Ipp32f* z = s->Delay;
  int i = 0;
  for (; i + 1 < len; i += 2) {
    const long double x0 = src[i], x1 = src[i + 1];
    const long double y0 = b[0] * x0 + z[0];
    const long double w0 = b[1] * x0 + z[1] - a[1] * y0;
    const long double y1 = b[0] * x1 + w0;
    z[0] = static_cast<Ipp32f>(z[2] + b[2] * x0 - a[2] * y0 + b[1] * x1 - a[1] * y1);
    z[1] = static_cast<Ipp32f>(b[2] * x1 - a[2] * y1);
    dst[i] = static_cast<Ipp32f>(y0);
    dst[i + 1] = static_cast<Ipp32f>(y1);
  }
  if (i < len) dst[i] = static_cast<Ipp32f>(IIRStep(s, src[i]));
}

void FilterBiQuad(const IppsIIRState_32f* s, const Ipp32f* src, Ipp32f* dst, int len) {
  for (int i = 0; i < len; ++i) {
    long double x = src[i];
    for (int k = 0; k < s->Biquads; ++k) {
      const Ipp32f* t = s->Taps + 5 * k;
      Ipp32f* z = s->Delay + 2 * k;
      const long double y = t[0] * x + z[0];
      z[0] = static_cast<Ipp32f>(t[1] * x + z[1] - t[3] * y);
      z[1] = static_cast<Ipp32f>(t[2] * x - t[4] * y);
      x = y;
    }
    dst[i] = static_cast<Ipp32f>(x);
  }
}

// A filter whose input has stopped decays toward the subnormal floats, where
// every load and store of the x87 unit takes the processor's slow path, and
// rounding holds a slowly decaying delay there for good (r * d rounds back to
// d once d is a few steps of the subnormal grid): a silent input would cost
// several times what a signal costs, for ever.  So before each call a delay
// that has fallen below kAtRest (twenty orders of magnitude below the
// quietest sample of a 24-bit device scaled to 1.0) is set to zero; from
// there a slow pole takes far longer than any call to reach the subnormals,
// and one that reaches them within a call leaves them at the next.
constexpr Ipp32f kAtRest = 1e-30f;

void SettleDelays(IppsIIRState_32f* s) {
  const int n = s->Kind == kKindIIR ? s->Order : 2 * s->Biquads;
  for (int i = 0; i < n; ++i)
    if (s->Delay[i] != 0.0f && std::fabs(s->Delay[i]) < kAtRest) s->Delay[i] = 0.0f;
}

IppStatus Filter(const Ipp32f* src, Ipp32f* dst, int len, IppsIIRState_32f* s) {
  if (!s || !src || !dst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!KnownKind(s)) return ippStsContextMatchErr;
  SettleDelays(s);
  if (s->Kind == kKindIIR && s->Order == 2)
    FilterOrder2(s, src, dst, len);
  else if (s->Kind == kKindIIR)
    FilterIIR(s, src, dst, len);
  else
    FilterBiQuad(s, src, dst, len);
  return ippStsNoErr;
}

IppStatus RegionChecks(const void* s, int ss, const void* d, int ds, IppiSize roi) {
  if (!s || !d) return ippStsNullPtrErr;
  if (roi.width < 1 || roi.height < 1) return ippStsSizeErr;
  if (ss < 1 || ds < 1) return ippStsStepErr;
  return ippStsNoErr;
}

template <class S, class D, class F>
void ForRegion(const S* src, int ss, D* dst, int ds, IppiSize roi, F f) {
  for (int r = 0; r < roi.height; ++r) {
    const S* sr = reinterpret_cast<const S*>(reinterpret_cast<const Ipp8u*>(src) + int64_t(r) * ss);
    D* dr = reinterpret_cast<D*>(reinterpret_cast<Ipp8u*>(dst) + int64_t(r) * ds);
    for (int c = 0; c < roi.width; ++c) dr[c] = f(sr[c]);
  }
}

// Float to integer: saturated at the ends; mode ippRndNear rounds half to
// even, every other mode truncates.
template <int Lo, int Hi>
int FloatToInt(float v, IppRoundMode mode) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<float>(Hi)) return Hi;
  if (v <= static_cast<float>(Lo)) return Lo;
  return static_cast<int>(mode == ippRndNear ? std::nearbyint(v) : std::trunc(v));
}

// 1/sqrt(m) and 1/m for m = 1..16, as single-precision values of these decimals.
const float kInvSqrt[16] = {1.0f,     0.707107f, 0.57735f,  0.5f,      0.447214f, 0.408248f, 0.377965f, 0.353553f,
                            0.333333f, 0.316228f, 0.301511f, 0.288675f, 0.27735f,  0.267261f, 0.258199f, 0.25f};
const float kInv[16] = {1.0f,     0.5f,      0.333333f, 0.25f,      0.2f,      0.166666f, 0.142857f, 0.125f,
                        0.111111f, 0.1f,      0.090909f, 0.083333f, 0.0769231f, 0.071429f, 0.066666f, 0.0625f};

}  // namespace

IppStatus kv::own::ALDispatcher::ippsIIRInitAlloc_32f(IppsIIRState_32f** ppState, const Ipp32f* pTaps, int order,
                                                      const Ipp32f* pDlyLine) {
  if (!pTaps || !ppState) return ippStsNullPtrErr;
  if (order < 0) return ippStsIIROrderErr;
  const int64_t n = order;
  const int64_t bytes = IIRBytes(n);
  auto* block = static_cast<Ipp8u*>(bytes > kv::kMaxAlignedBytes ? nullptr : kv::alignedAlloc(bytes));
  if (!block) return ippStsMemAllocErr;
  auto* s = reinterpret_cast<IppsIIRState_32f*>(block);
  s->Kind = kKindIIR;
  s->Taps = reinterpret_cast<Ipp32f*>(block + kHeader);
  s->Delay = reinterpret_cast<Ipp32f*>(block + kHeader + Round16(4 * (2 * n + 1)));
  s->Order = order;
  s->Biquads = 0;
  s->Owned = 1;
  for (int64_t j = 0; j < n; ++j) s->Delay[j] = pDlyLine ? pDlyLine[j] : 0.0f;
  s->Delay[n] = 0.0f;
  const Ipp32f a0 = pTaps[n + 1];
  if (a0 == 0.0f) {
    // The caller's pointer stays as it was: no state was made.
    s->Kind = 0;
    kv::alignedFree(block);
    return ippStsDivByZeroErr;
  }
  const long double inv = 1.0L / a0;
  for (int64_t j = 0; j <= n; ++j) s->Taps[j] = static_cast<Ipp32f>(pTaps[j] * inv);
  for (int64_t j = 1; j <= n; ++j) s->Taps[n + j] = static_cast<Ipp32f>(pTaps[n + 1 + j] * inv);
  *ppState = s;
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsIIRInit_BiQuad_32f(IppsIIRState_32f** ppState, const Ipp32f* pTaps, int numBq,
                                                        const Ipp32f* pDlyLine, Ipp8u* pBuf) {
  if (!pTaps || !ppState || !pBuf) return ippStsNullPtrErr;
  if (numBq < 1) return ippStsIIROrderErr;
  const int64_t k = numBq;
  // A count whose state the size query refuses has no buffer that holds it.
  if (BiQuadBytes(k) > INT32_MAX) return ippStsMemAllocErr;
  Ipp8u* base = kv::alignWork16(pBuf);
  auto* s = reinterpret_cast<IppsIIRState_32f*>(base);
  s->Kind = kKindBiQuad;
  s->Taps = reinterpret_cast<Ipp32f*>(base + kHeader);
  s->Delay = reinterpret_cast<Ipp32f*>(base + kHeader + Round16(20 * k));
  s->Order = 2 * numBq;
  s->Biquads = numBq;
  s->Owned = 0;
  for (int64_t j = 0; j < 2 * k; ++j) s->Delay[j] = pDlyLine ? pDlyLine[j] : 0.0f;
  for (int64_t i = 0; i < k; ++i) {
    const Ipp32f* t = pTaps + 6 * i;
    if (t[3] == 0.0f || t[0] == 0.0f) {
      // Nothing in the buffer passes for a state, and the caller's pointer
      // stays as it was.
      s->Kind = 0;
      return ippStsDivByZeroErr;
    }
    const long double inv = 1.0L / t[3];
    Ipp32f* d = s->Taps + 5 * i;
    d[0] = static_cast<Ipp32f>(t[0] * inv);
    d[1] = static_cast<Ipp32f>(t[1] * inv);
    d[2] = static_cast<Ipp32f>(t[2] * inv);
    d[3] = static_cast<Ipp32f>(t[4] * inv);
    d[4] = static_cast<Ipp32f>(t[5] * inv);
  }
  *ppState = s;
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsIIRGetStateSize_BiQuad_32f(int numBq, int* pBufferSize) {
  if (!pBufferSize) return ippStsNullPtrErr;
  if (numBq < 1) return ippStsIIROrderErr;
  const int64_t bytes = BiQuadBytes(numBq);
  if (bytes > INT32_MAX) return ippStsMemAllocErr;
  *pBufferSize = static_cast<int>(bytes);
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsIIR_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len, IppsIIRState_32f* pState) {
  return Filter(pSrc, pDst, len, pState);
}

IppStatus kv::own::ALDispatcher::ippsIIR_32f_I(Ipp32f* pSrcDst, int len, IppsIIRState_32f* pState) {
  return Filter(pSrcDst, pSrcDst, len, pState);
}

IppStatus kv::own::ALDispatcher::ippsIIRFree_32f(IppsIIRState_32f* pState) {
  if (!pState) return ippStsNullPtrErr;
  if (!KnownKind(pState)) return ippStsContextMatchErr;
  // Cleared first, so a second free or a later use is refused.
  pState->Kind = 0;
  if (pState->Owned) kv::alignedFree(pState);
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippiConvert_16s32f_C1R(const Ipp16s* pSrc, int srcStep, Ipp32f* pDst, int dstStep,
                                                        IppiSize roiSize) {
  if (IppStatus st = RegionChecks(pSrc, srcStep, pDst, dstStep, roiSize)) return st;
  ForRegion(pSrc, srcStep, pDst, dstStep, roiSize, [](Ipp16s v) { return static_cast<Ipp32f>(v); });
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippiConvert_8s32f_C1R(const Ipp8s* pSrc, int srcStep, Ipp32f* pDst, int dstStep,
                                                       IppiSize roiSize) {
  if (IppStatus st = RegionChecks(pSrc, srcStep, pDst, dstStep, roiSize)) return st;
  ForRegion(pSrc, srcStep, pDst, dstStep, roiSize, [](Ipp8s v) { return static_cast<Ipp32f>(v); });
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippiConvert_32f16s_C1R(const Ipp32f* pSrc, int srcStep, Ipp16s* pDst, int dstStep,
                                                        IppiSize roiSize, IppRoundMode roundMode) {
  if (IppStatus st = RegionChecks(pSrc, srcStep, pDst, dstStep, roiSize)) return st;
  ForRegion(pSrc, srcStep, pDst, dstStep, roiSize,
            [roundMode](Ipp32f v) { return static_cast<Ipp16s>(FloatToInt<-32768, 32767>(v, roundMode)); });
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippiConvert_32f8s_C1R(const Ipp32f* pSrc, int srcStep, Ipp8s* pDst, int dstStep,
                                                       IppiSize roiSize, IppRoundMode roundMode) {
  if (IppStatus st = RegionChecks(pSrc, srcStep, pDst, dstStep, roiSize)) return st;
  ForRegion(pSrc, srcStep, pDst, dstStep, roiSize,
            [roundMode](Ipp32f v) { return static_cast<Ipp8s>(FloatToInt<-128, 127>(v, roundMode)); });
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsSum_32f(const Ipp32f* pSrc, int len, Ipp32f* pSum, IppHintAlgorithm) {
  if (!pSrc || !pSum) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  long double a = 0, b = 0;
  int i = 0;
  for (; i + 3 < len; i += 4) {
    a += pSrc[i];
    a += pSrc[i + 2];
    b += pSrc[i + 1];
    b += pSrc[i + 3];
  }
  long double s = a + b;
  for (; i < len; ++i) s += pSrc[i];
  *pSum = static_cast<Ipp32f>(s);
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsSqr_32f_I(Ipp32f* pSrcDst, int len) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) pSrcDst[i] = pSrcDst[i] * pSrcDst[i];
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsMulC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (val == 1.0f) {
    std::memmove(pDst, pSrc, sizeof(Ipp32f) * static_cast<std::size_t>(len));
  } else if (val == 0.0f) {
    for (int i = 0; i < len; ++i) pDst[i] = 0.0f;
  } else {
    for (int i = 0; i < len; ++i) pDst[i] = pSrc[i] * val;
  }
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsDivC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (val == 0.0f) return ippStsDivByZeroErr;
  const auto inv = static_cast<Ipp32f>(1.0L / val);
  return kv::own::ALDispatcher::ippsMulC_32f(pSrcDst, inv, pSrcDst, len);
}

IppStatus kv::own::ALDispatcher::ippsCompensateOffset_32f_I(Ipp32f* pSrcDst, int len, Ipp32f* pSrcLast,
                                                            Ipp32f dstLast, Ipp32f val) {
  if (!pSrcDst || !pSrcLast) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  Ipp32f xPrev = *pSrcLast, yPrev = dstLast;
  for (int i = 0; i < len; ++i) {
    const Ipp32f x = pSrcDst[i];
    pSrcDst[i] = static_cast<Ipp32f>(static_cast<long double>(x) - xPrev + static_cast<long double>(val) * yPrev);
    yPrev = pSrcDst[i];
    xPrev = x;
  }
  *pSrcLast = xPrev;
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsSampleDown_32f(const Ipp32f* pSrc, int srcLen, Ipp32f* pDst, int* pDstLen,
                                                    int factor, int* pPhase) {
  if (!pSrc || !pDst || !pDstLen || !pPhase) return ippStsNullPtrErr;
  if (srcLen < 1) return ippStsSizeErr;
  if (factor < 1) return ippStsSampleFactorErr;
  if (*pPhase < 0 || *pPhase >= factor) return ippStsSamplePhaseErr;
  if (factor == 1) {
    std::memmove(pDst, pSrc, sizeof(Ipp32f) * static_cast<std::size_t>(srcLen));
    *pDstLen = srcLen;
    return ippStsNoErr;
  }
  int64_t i = *pPhase;
  int count = 0;
  for (; i < srcLen; i += factor) pDst[count++] = pSrc[i];
  *pDstLen = count;
  *pPhase = static_cast<int>(i - srcLen);
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsPeriodicityLSPE_32f(const Ipp32f* pSrc, int len, Ipp32f* pPeriodicity,
                                                         int* pPeriod, int maxPeriod, int minPeriod) {
  if (!pSrc || !pPeriodicity || !pPeriod) return ippStsNullPtrErr;
  if (minPeriod < 6 || maxPeriod <= minPeriod) return ippStsRangeErr;
  if (len <= maxPeriod || len > 1024 || int64_t(len) > 16 * int64_t(minPeriod)) return ippStsLengthErr;
  long double e = 0;
  for (int i = 0; i < len; ++i) e += static_cast<long double>(pSrc[i]) * pSrc[i];
  Ipp32f best = 0.0f;
  int bestPeriod = 0;
  for (int p = minPeriod; p <= maxPeriod; ++p) {
    long double a = 0, b = 0;
    for (int k = 0; k < p; ++k) {
      long double s = 0, q = 0;
      int m = 0;
      for (int i = k; i < len; i += p, ++m) {
        s += pSrc[i];
        q += static_cast<long double>(pSrc[i]) * pSrc[i];
      }
      const long double sc = s * kInvSqrt[m - 1];
      a += sc * sc;
      b += q * kInv[m - 1];
    }
    if (e - b > 0 && a - b > 0) {
      const long double r = (a - b) / (e - b);
      if (static_cast<Ipp32f>(r) > best) {
        best = static_cast<Ipp32f>(r);
        bestPeriod = p;
      }
    }
  }
  *pPeriodicity = best;
  *pPeriod = bestPeriod;
  return ippStsNoErr;
}
