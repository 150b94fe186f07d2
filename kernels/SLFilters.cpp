// IIR filters (biquad cascade and arbitrary order) and the FIR filter of
// doubles, behind their IPP names.
#include "kernels/SLFilters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kernels/Aligned.h"
#include "kernels/SLCorr.h"
#include "kernels/fft/FFTSpec.h"
#include "kernels/ipps.h"

namespace {

using Ext = long double;
using kv::filt::kIIRHeaderBytes;

inline int64_t ceil16(int64_t v) { return (v + 15) & ~int64_t(15); }

// A filter whose input has stopped decays toward the subnormal doubles,
// where every load and store of the x87 unit takes the processor's slow
// path (about a hundred times the usual cost), and a cascade's rounding may
// hold it there for good: a silent capture would then cost more than real
// time.  So before each call a delay that has fallen below kAtRest (two
// hundred orders of magnitude below any sample a sound device delivers) is
// set to zero: a filter at rest costs what it costs on a signal, and one
// that reaches the subnormals within a call leaves them at the next.
constexpr double kAtRest = 1e-200;

void settleDelays(double* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (d[i] != 0.0 && std::fabs(d[i]) < kAtRest) d[i] = 0.0;
}

// Zero or NaN: the value does not compare unequal to 0.0.
inline bool zeroOrNaN(double v) { return std::isnan(v) || v == 0.0; }

inline bool isIIRKind(uint32_t kind) {
  return kind == kv::filt::kKindIIRArbitrary || kind == kv::filt::kKindIIRBiQuad;
}

IppStatus iirInitBiQuad(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq, const Ipp64f* pDlyLine) {
  const int64_t n = numBq;
  const int64_t bytes = ceil16(40 * n) + 16 * n + kIIRHeaderBytes;
  auto* block = static_cast<unsigned char*>(kv::alignedAlloc(bytes));
  if (!block) return ippStsMemAllocErr;
  auto* st = reinterpret_cast<IppsIIRState_64f*>(block);
  std::memset(st, 0, sizeof(*st));
  st->kind = kv::filt::kKindIIRBiQuad;
  st->taps = reinterpret_cast<double*>(block + kIIRHeaderBytes);
  st->delay = reinterpret_cast<double*>(block + kIIRHeaderBytes + ceil16(40 * n));
  st->delayLen = static_cast<int32_t>(2 * n);
  st->sections = numBq;
  st->ownsBlock = 0;
  for (int64_t i = 0; i < 2 * n; ++i) st->delay[i] = pDlyLine ? pDlyLine[i] : 0.0;
  for (int64_t k = 0; k < n; ++k) {
    const double* in = pTaps + 6 * k;
    if (zeroOrNaN(in[3]) || zeroOrNaN(in[0])) {
      kv::alignedFree(block);
      return ippStsDivByZeroErr;
    }
    const Ext r = 1.0L / static_cast<Ext>(in[3]);
    double* t = st->taps + 5 * k;
    t[0] = static_cast<double>(in[0] * r);
    t[1] = static_cast<double>(in[1] * r);
    t[2] = static_cast<double>(in[2] * r);
    t[3] = static_cast<double>(in[4] * r);
    t[4] = static_cast<double>(in[5] * r);
  }
  st->ownsBlock = 1;
  *ppState = st;
  return ippStsNoErr;
}

IppStatus iirInitArbitrary(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int order, const Ipp64f* pDlyLine) {
  const int64_t N = order;
  const int64_t tapsBytes = ceil16(8 * (2 * N + 1));
  const int64_t bytes = tapsBytes + ceil16(8 * (N + 1)) + 64;
  auto* block = static_cast<unsigned char*>(kv::alignedAlloc(bytes));
  if (!block) return ippStsMemAllocErr;
  auto* st = reinterpret_cast<IppsIIRState_64f*>(block);
  std::memset(st, 0, sizeof(*st));
  st->kind = kv::filt::kKindIIRArbitrary;
  st->taps = reinterpret_cast<double*>(block + kIIRHeaderBytes);
  st->delay = reinterpret_cast<double*>(block + kIIRHeaderBytes + tapsBytes);
  st->delayLen = order;
  st->sections = 0;
  st->ownsBlock = 0;
  for (int64_t i = 0; i < N; ++i) st->delay[i] = pDlyLine ? pDlyLine[i] : 0.0;
  st->delay[N] = 0.0;
  const double a0 = pTaps[N + 1];
  if (zeroOrNaN(a0)) {
    kv::alignedFree(block);
    return ippStsDivByZeroErr;
  }
  const Ext r = 1.0L / static_cast<Ext>(a0);
  for (int64_t i = 0; i <= N; ++i) st->taps[i] = static_cast<double>(pTaps[i] * r);
  for (int64_t i = 1; i <= N; ++i) st->taps[N + i] = static_cast<double>(pTaps[N + 1 + i] * r);
  st->ownsBlock = 1;
  *ppState = st;
  return ippStsNoErr;
}

// Transposed direct form II per section; the value passed between sections
// stays extended, the delays are stored as doubles.
inline Ext biQuadSections(Ext v, const double* t, double* d, int count) {
  for (int k = 0; k < count; ++k, t += 5, d += 2) {
    const Ext y = t[0] * v + static_cast<Ext>(d[0]);
    d[0] = static_cast<double>((t[1] * v + static_cast<Ext>(d[1])) - t[3] * y);
    d[1] = static_cast<double>(t[2] * v - t[4] * y);
    v = y;
  }
  return v;
}

void iirRunBiQuad(const double* src, double* dst, int64_t len, IppsIIRState_64f* st) {
  const int n = st->sections;
  const double* taps = st->taps;
  double* z = st->delay;
  if (n == 1) {
    const Ext t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4];
    double z0 = z[0], z1 = z[1];
    for (int64_t i = 0; i < len; ++i) {
      const Ext v = src[i];
      const Ext y = t0 * v + z0;
      z0 = static_cast<double>((t1 * v + z1) - t3 * y);
      z1 = static_cast<double>(t2 * v - t4 * y);
      dst[i] = static_cast<double>(y);
    }
    z[0] = z0;
    z[1] = z1;
    return;
  }
  // Output written behind the input by two samples: only a destination that
  // is the source itself or lies apart from it may take that.
  const auto s0 = reinterpret_cast<uintptr_t>(src), d0 = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t bytes = uintptr_t(len) * sizeof(double);
  const bool apart = d0 == s0 || d0 + bytes <= s0 || s0 + bytes <= d0;
  if (len < 3 || !apart) {
    for (int64_t i = 0; i < len; ++i) dst[i] = static_cast<double>(biQuadSections(src[i], taps, z, n));
    return;
  }
  // The cascade in three groups of sections, each a sample behind the one
  // before it: the groups' chains are independent within a step, so they
  // overlap in the processor.  Every section still sees its samples in
  // order and computes exactly as above.
  const int h1 = n / 3, h2 = 2 * n / 3;
  const double* tB = taps + 5 * h1;
  const double* tC = taps + 5 * h2;
  double* zB = z + 2 * h1;
  double* zC = z + 2 * h2;
  Ext a = biQuadSections(src[0], taps, z, h1);
  Ext b = biQuadSections(a, tB, zB, h2 - h1);
  a = biQuadSections(src[1], taps, z, h1);
  for (int64_t i = 2; i < len; ++i) {
    const Ext na = biQuadSections(src[i], taps, z, h1);
    const Ext nb = biQuadSections(a, tB, zB, h2 - h1);
    dst[i - 2] = static_cast<double>(biQuadSections(b, tC, zC, n - h2));
    a = na;
    b = nb;
  }
  dst[len - 2] = static_cast<double>(biQuadSections(b, tC, zC, n - h2));
  b = biQuadSections(a, tB, zB, h2 - h1);
  dst[len - 1] = static_cast<double>(biQuadSections(b, tC, zC, n - h2));
}

void iirRunArbitrary(const double* src, double* dst, int64_t len, IppsIIRState_64f* st) {
  const int64_t N = st->delayLen;
  const double* B = st->taps;          // B0..BN
  const double* A = st->taps + N;      // A[k] = Ak for k = 1..N (A[0] unused)
  double* d = st->delay;               // d0..d(N-1), d(N) = 0.0
  if (N == 0) {
    for (int64_t i = 0; i < len; ++i) dst[i] = static_cast<double>(static_cast<Ext>(B[0]) * src[i]);
    return;
  }
  if (N == 1) {
    for (int64_t i = 0; i < len; ++i) {
      const Ext x = src[i];
      const Ext y = B[0] * x + d[0];
      d[0] = static_cast<double>(B[1] * x - A[1] * y);
      dst[i] = static_cast<double>(y);
    }
    return;
  }
  const int64_t pairs = len / 2;
  for (int64_t p = 0; p < pairs; ++p) {
    const Ext x0 = src[2 * p], x1 = src[2 * p + 1];
    const Ext y0 = B[0] * x0 + d[0];
    const Ext y1 = B[0] * x1 + ((B[1] * x0 + d[1]) - A[1] * y0);
    for (int64_t k = 0; k <= N - 2; ++k)
      d[k] = static_cast<double>((((B[k + 1] * x1 - A[k + 1] * y1) + B[k + 2] * x0) - A[k + 2] * y0) + d[k + 2]);
    d[N - 1] = static_cast<double>(B[N] * x1 - A[N] * y1);
    dst[2 * p] = static_cast<double>(y0);
    dst[2 * p + 1] = static_cast<double>(y1);
  }
  if (len & 1) {
    const Ext x = src[len - 1];
    const Ext y = B[0] * x + d[0];
    for (int64_t k = 0; k <= N - 1; ++k) d[k] = static_cast<double>((B[k + 1] * x - A[k + 1] * y) + d[k + 1]);
    dst[len - 1] = static_cast<double>(y);
  }
}

}  // namespace

IppStatus kv::own::SLBasicDispatcher::ippsIIRInitAlloc_BiQuad_64f(IppsIIRState_64f** ppState, const Ipp64f* pTaps,
                                                                 int numBq, const Ipp64f* pDlyLine) {
  if (!ppState || !pTaps) return ippStsNullPtrErr;
  if (numBq < 1) return ippStsIIROrderErr;
  return iirInitBiQuad(ppState, pTaps, numBq, pDlyLine);
}

IppStatus kv::own::SLBasicDispatcher::ippsIIRInitAlloc_64f(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int order,
                                                          const Ipp64f* pDlyLine) {
  if (!ppState || !pTaps) return ippStsNullPtrErr;
  if (order < 0) return ippStsIIROrderErr;
  return iirInitArbitrary(ppState, pTaps, order, pDlyLine);
}

IppStatus kv::own::SLBasicDispatcher::ippsIIR_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState) {
  if (!pState || !pSrc || !pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  if (!isIIRKind(pState->kind)) return ippStsContextMatchErr;
  settleDelays(pState->delay, pState->delayLen);
  if (pState->kind == kv::filt::kKindIIRBiQuad)
    iirRunBiQuad(pSrc, pDst, len, pState);
  else
    iirRunArbitrary(pSrc, pDst, len, pState);
  return ippStsNoErr;
}

IppStatus kv::own::SLBasicDispatcher::ippsIIRFree_64f(IppsIIRState_64f* pState) {
  if (!pState) return ippStsNullPtrErr;
  if (!isIIRKind(pState->kind)) return ippStsContextMatchErr;
  if (pState->ownsBlock) kv::alignedFree(pState);
  return ippStsNoErr;
}

// ---- FIR ----

namespace {

constexpr int64_t kFIRHeaderBytes = sizeof(IppsFIRState_64f);

// Overlap-save FFT method for filters of this many taps and more.
constexpr int kFIRFFTMinTaps = 32;

// y[n] = sum_i r[i] * v[n + 1 + i] (reversed taps r, oldest sample first),
// summed in extended precision from the oldest sample.
inline double firDot(const double* r, const double* v, int64_t T) {
  Ext acc = 0;
  for (int64_t i = 0; i < T; ++i) acc += static_cast<Ext>(r[i]) * v[i];
  return static_cast<double>(acc);
}

// Four outputs per pass over the taps; each sum keeps its own order.
inline void firDot4(const double* r, const double* v, int64_t T, double* out) {
  Ext a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (int64_t i = 0; i < T; ++i) {
    const Ext t = r[i];
    a0 += t * v[i];
    a1 += t * v[i + 1];
    a2 += t * v[i + 2];
    a3 += t * v[i + 3];
  }
  out[0] = static_cast<double>(a0);
  out[1] = static_cast<double>(a1);
  out[2] = static_cast<double>(a2);
  out[3] = static_cast<double>(a3);
}

// Outputs n = 0 .. count-1 from a sequence v where v[e] is the input e - T
// (the first T entries the past), so output n reads v[n + 1 .. n + T].
void firOutputs(const double* r, const double* v, int64_t T, double* dst, int64_t from, int64_t to) {
  int64_t n = from;
  for (; n + 4 <= to; n += 4) firDot4(r, v + n + 1, T, dst + n);
  for (; n < to; ++n) dst[n] = firDot(r, v + n + 1, T);
}

// Keeps the last T samples of past and present input, oldest first.
void firKeepHistory(IppsFIRState_64f* st, const double* src, int64_t count) {
  const int64_t T = st->tapsLen;
  double* d = st->delay;
  if (count >= T) {
    std::memcpy(d, src + (count - T), sizeof(double) * T);
  } else {
    std::memmove(d, d + count, sizeof(double) * (T - count));
    std::memcpy(d + (T - count), src, sizeof(double) * count);
  }
}

void firRunDirect(const double* src, double* dst, int64_t count, IppsFIRState_64f* st) {
  const int64_t T = st->tapsLen;
  const int64_t limit = st->blockLimit;
  double* d = st->delay;
  if (count <= limit) {
    std::memcpy(d + T, src, sizeof(double) * count);
    firOutputs(st->taps, d, T, dst, 0, count);
  } else {
    const int64_t head = (T + 3) & ~int64_t(3);
    std::memcpy(d + T, src, sizeof(double) * limit);
    firOutputs(st->taps, d, T, dst, 0, head);
    // Output n reads src[n - T + 1 .. n]: v = src - T gives v[n + 1 + i].
    for (int64_t n = head; n < count; ++n) dst[n] = firDot(st->taps, src + (n - T + 1), T);
  }
  firKeepHistory(st, src, count);
}

IppStatus firRunFFT(const double* src, double* dst, int64_t count, IppsFIRState_64f* st) {
  const int64_t T = st->tapsLen;
  const int64_t L = st->fftLen;
  const int64_t S = L - T + 1;
  double* seg = st->segment;
  IppStatus status = ippStsNoErr;
  for (int64_t p = 0; p < count; p += S) {
    const int64_t outs = std::min(S, count - p);
    if (p == 0) {
      // The T-1 past samples, then the first inputs.
      std::memcpy(seg, st->delay + 1, sizeof(double) * (T - 1));
      std::memcpy(seg + (T - 1), src, sizeof(double) * outs);
      std::memset(seg + (T - 1) + outs, 0, sizeof(double) * (L - (T - 1) - outs));
      status = kv::corr::fftForwardReal(seg, seg, st->plan, st->work);
    } else if (count - p >= L) {
      status = kv::corr::fftForwardReal(src + (p - T + 1), seg, st->plan, st->work);
    } else {
      const int64_t avail = std::min(count - (p - T + 1), L);
      std::memcpy(seg, src + (p - T + 1), sizeof(double) * avail);
      std::memset(seg + avail, 0, sizeof(double) * (L - avail));
      status = kv::corr::fftForwardReal(seg, seg, st->plan, st->work);
    }
    if (status != ippStsNoErr) return status;
    kv::corr::mulPerm(st->fftTaps, seg, static_cast<int>(L));
    status = kv::corr::fftInverseReal(seg, seg, st->plan, st->work);
    if (status != ippStsNoErr) return status;
    std::memcpy(dst + p, seg + (T - 1), sizeof(double) * outs);
  }
  // Fewer inputs than taps: the history keeps part of the past.
  firKeepHistory(st, src, count);
  return status;
}

}  // namespace

IppStatus kv::own::SLBasicDispatcher::ippsFIRInitAlloc_64f(IppsFIRState_64f** ppState, const Ipp64f* pTaps,
                                                          int tapsLen, const Ipp64f* pDlyLine) {
  if (!ppState || !pTaps) return ippStsNullPtrErr;
  if (tapsLen < 1) return ippStsFIRLenErr;
  const int64_t T = tapsLen;
  FFTSpec* plan = nullptr;
  int order = 0;
  int bufBytes = 0;
  int64_t L = -1;
  if (tapsLen >= kFIRFFTMinTaps) {
    order = std::bit_width(static_cast<uint64_t>(T)) - 1 + 2;
    // A transform longer than 2^30 points has no memory to live in.
    if (order > 30) return ippStsMemAllocErr;
    IppStatus st = kv::fft::fftInitReal(&plan, order, IPP_FFT_DIV_INV_BY_N, 0);
    if (st != ippStsNoErr) return st;
    st = kv::fft::fftGetBufSizeReal(plan, &bufBytes);
    if (st != ippStsNoErr) {
      kv::fft::fftFreeReal(plan);
      return st;
    }
    L = int64_t(1) << order;
  }
  const int64_t tapsBytes = ceil16(8 * T);
  const int64_t delayBytes = ceil16(8 * (3 * T + 4));
  const int64_t fftBytes = L > 0 ? 8 * L + ceil16(bufBytes) + 8 * L : 0;
  auto* block = static_cast<unsigned char*>(kv::alignedAlloc(kFIRHeaderBytes + tapsBytes + delayBytes + fftBytes));
  if (!block) {
    if (plan) kv::fft::fftFreeReal(plan);
    return ippStsMemAllocErr;
  }
  auto* st = reinterpret_cast<IppsFIRState_64f*>(block);
  std::memset(st, 0, sizeof(*st));
  st->kind = kv::filt::kKindFIR;
  st->taps = reinterpret_cast<double*>(block + kFIRHeaderBytes);
  st->delay = reinterpret_cast<double*>(block + kFIRHeaderBytes + tapsBytes);
  st->tapsLen = tapsLen;
  st->blockLimit = static_cast<int32_t>(((T + 3) & ~int64_t(3)) + 1);
  st->plan = plan;
  st->fftLen = static_cast<int32_t>(L);
  st->ownsBlock = 0;
  for (int64_t i = 0; i < T; ++i) {
    st->taps[i] = pTaps[T - 1 - i];
    st->delay[i] = pDlyLine ? pDlyLine[T - 1 - i] : 0.0;
  }
  if (plan) {
    unsigned char* f = block + kFIRHeaderBytes + tapsBytes + delayBytes;
    st->fftTaps = reinterpret_cast<double*>(f);
    st->work = bufBytes > 0 ? f + 8 * L : nullptr;
    st->workBytes = bufBytes;
    st->segment = reinterpret_cast<double*>(f + 8 * L + ceil16(bufBytes));
    std::memset(st->fftTaps, 0, sizeof(double) * L);
    std::memcpy(st->fftTaps, pTaps, sizeof(double) * T);
    const IppStatus fs = kv::corr::fftForwardReal(st->fftTaps, st->fftTaps, plan, st->work);
    if (fs != ippStsNoErr) {
      kv::fft::fftFreeReal(plan);
      kv::alignedFree(block);
      return fs;
    }
  }
  st->ownsBlock = 1;
  *ppState = st;
  return ippStsNoErr;
}

IppStatus kv::own::SLBasicDispatcher::ippsFIR_64f(const Ipp64f* pSrc, Ipp64f* pDst, int numIters,
                                                 IppsFIRState_64f* pState) {
  if (!pState || !pSrc || !pDst) return ippStsNullPtrErr;
  if (numIters < 1) return ippStsSizeErr;
  if (pState->kind != kv::filt::kKindFIR) return ippStsContextMatchErr;
  if (numIters > 511 && pState->plan) return firRunFFT(pSrc, pDst, numIters, pState);
  firRunDirect(pSrc, pDst, numIters, pState);
  return ippStsNoErr;
}

IppStatus kv::own::SLBasicDispatcher::ippsFIRFree_64f(IppsFIRState_64f* pState) {
  if (!pState) return ippStsNullPtrErr;
  if (pState->kind != kv::filt::kKindFIR) return ippStsContextMatchErr;
  if (pState->plan) kv::fft::fftFreeReal(pState->plan);
  if (pState->ownsBlock) kv::alignedFree(pState);
  return ippStsNoErr;
}
