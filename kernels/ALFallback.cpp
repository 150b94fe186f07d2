// The audio unit's second real FFT entries (CCS output), the CCS expansion,
// a saturating 16-bit add and single-sample FIR and IIR steps.
#include <cstdint>
#include <cstring>

#include "kernels/SLFilters.h"
#include "kernels/fft/FFTSpec.h"
#include "kernels/ipps.h"

IppStatus kv::own::ALDispatcher::ippsFFTInitAlloc_R_64f(IppsFFTSpec_R_64f** ppFFTSpec, int order, int flag,
                                                        IppHintAlgorithm hint) {
  return kv::fft::fftInitReal(ppFFTSpec, order, flag, hint);
}

IppStatus kv::own::ALDispatcher::ippsFFTFree_R_64f(IppsFFTSpec_R_64f* pFFTSpec) {
  return kv::fft::fftFreeReal(pFFTSpec);
}

IppStatus kv::own::ALDispatcher::ippsFFTFwd_RToCCS_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                       const IppsFFTSpec_R_64f* pFFTSpec, Ipp8u* pBuffer) {
  if (!pFFTSpec) return ippStsNullPtrErr;
  // The spec's kind is checked before the buffers, so a wrong spec is reported even when the
  // source or destination is null.
  if (pFFTSpec->kind != kv::fft::kKindReal) return ippStsContextMatchErr;
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  const IppStatus st = kv::fft::fftForwardReal(pSrc, pDst, pFFTSpec, pBuffer);
  if (st != ippStsNoErr) return st;
  // Perm order to CCS: R(N/2) moves from position 1 to position N.
  const int64_t n = int64_t(1) << pFFTSpec->order;
  if (n >= 2) {
    pDst[n] = pDst[1];
    pDst[n + 1] = 0.0;
  }
  // The slot that held R(N/2), or the lone extra value when n = 1, becomes the zero imaginary part
  // of R(0).
  pDst[1] = 0.0;
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsConjCcs_64fc_I(Ipp64fc* pSrcDst, int lenDst) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (lenDst < 1) return ippStsSizeErr;
  // With lenDst = 5, half = 3, and elements 3 and 4 become the conjugates of 2 and 1. With lenDst
  // = 4, half = 2, only element 3 gets a value (conj of 1), and element 2 is left as given.
  const int half = (lenDst + 1) / 2;  // elements 0 .. half-1 are given
  for (int k = half - 1; k >= 1; --k) {
    pSrcDst[lenDst - k].re = pSrcDst[k].re;
    pSrcDst[lenDst - k].im = -pSrcDst[k].im;
  }
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsAdd_16s_I(const Ipp16s* pSrc, Ipp16s* pSrcDst, int len) {
  if (!pSrc || !pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    // The sum is formed in 32 bits, so it cannot wrap; 30000 + 10000 = 40000 is then clamped to
    // 32767.
    const int32_t s = int32_t(pSrc[i]) + pSrcDst[i];
    pSrcDst[i] = static_cast<Ipp16s>(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
  }
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsFIROne_64f(Ipp64f src, Ipp64f* pDstVal, IppsFIRState_64f* pState) {
  if (!pState || !pDstVal) return ippStsNullPtrErr;
  if (pState->kind != kv::filt::kKindFIR) return ippStsContextMatchErr;
  // The state keeps the last inputs oldest first, in the order of the
  // reversed taps, as the block filter does: the two continue each other.
  const int len = pState->tapsLen;
  double* d = pState->delay;
  if (len > 1) std::memmove(d, d + 1, sizeof(double) * static_cast<std::size_t>(len - 1));
  d[len - 1] = src;
  // The products are summed in long double and rounded to double once, at the end.
  long double acc = 0.0L;
  for (int k = 0; k < len; ++k) acc += static_cast<long double>(pState->taps[k]) * d[k];
  *pDstVal = static_cast<double>(acc);
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsIIROne_64f(Ipp64f src, Ipp64f* pDstVal, IppsIIRState_64f* pState) {
  if (!pState || !pDstVal) return ippStsNullPtrErr;
  const long double x = src;
  if (pState->kind == kv::filt::kKindIIRArbitrary) {
    const int n = pState->delayLen;
    const double* b = pState->taps;
    const double* a = pState->taps + n;  // a[j], j = 1..n
    double* z = pState->delay;           // z[n] stays 0.0
    // An order-0 filter is a plain gain b[0] and has no delay to update.
    if (n == 0) {
      *pDstVal = static_cast<double>(b[0] * x);
      return ippStsNoErr;
    }
    // Transposed direct form II: y uses z[0], and each z[j] is rebuilt from z[j + 1] in ascending
    // j, so every z[j + 1] is read before it is overwritten. The last element has no successor
    // term.
    const long double y = b[0] * x + z[0];
    for (int j = 0; j + 1 < n; ++j) z[j] = static_cast<double>(b[j + 1] * x - a[j + 1] * y + z[j + 1]);
    z[n - 1] = static_cast<double>(b[n] * x - a[n] * y);
    *pDstVal = static_cast<double>(y);
    return ippStsNoErr;
  }
  if (pState->kind == kv::filt::kKindIIRBiQuad) {
    long double v = x;
    for (int k = 0; k < pState->sections; ++k) {
      // Each section has five taps (b0, b1, b2, a1, a2) and two delay elements; one section's
      // output is the next section's input.
      const double* t = pState->taps + 5 * k;
      double* z = pState->delay + 2 * k;
      const long double y = t[0] * v + z[0];
      z[0] = static_cast<double>(t[1] * v + z[1] - t[3] * y);
      z[1] = static_cast<double>(t[2] * v - t[4] * y);
      v = y;
    }
    *pDstVal = static_cast<double>(v);
    return ippStsNoErr;
  }
  // Any kind other than the two handled above is refused without touching the output.
  return ippStsContextMatchErr;
}
