// The IPP-named power-of-2 FFT entries.  The real entries take and give the
// CCS layout: N + 2 doubles R0, 0, R1, I1, ..., R(N/2), 0 (N = 1: R0, 0).
#include "kernels/fft/FFTSpec.h"
#include "kernels/fft/FftInternal.h"
#include "kernels/ipps.h"
#include "kernels/Aligned.h"

using namespace kv::fft;

IppStatus kv::own::SLBasicDispatcher::ippsFFTInitAlloc_C_64fc(IppsFFTSpec_C_64fc** ppFFTSpec,
                                                               int order, int flag,
                                                               IppHintAlgorithm hint) {
  return fftInitComplex(ppFFTSpec, order, flag, static_cast<int>(hint));
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTInitAlloc_R_64f(IppsFFTSpec_R_64f** ppFFTSpec,
                                                              int order, int flag,
                                                              IppHintAlgorithm hint) {
  return fftInitReal(ppFFTSpec, order, flag, static_cast<int>(hint));
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTFree_C_64fc(IppsFFTSpec_C_64fc* pFFTSpec) {
  return fftFreeComplex(pFFTSpec);
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTFree_R_64f(IppsFFTSpec_R_64f* pFFTSpec) {
  return fftFreeReal(pFFTSpec);
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTFwd_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,
                                                            const IppsFFTSpec_C_64fc* pFFTSpec,
                                                            Ipp8u* pBuffer) {
  return fftForwardComplex(pSrc, pDst, pFFTSpec, pBuffer);
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTInv_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,
                                                            const IppsFFTSpec_C_64fc* pFFTSpec,
                                                            Ipp8u* pBuffer) {
  return fftInverseComplex(pSrc, pDst, pFFTSpec, pBuffer);
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTFwd_RToCCS_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                             const IppsFFTSpec_R_64f* pFFTSpec,
                                                             Ipp8u* pBuffer) {
  const IppStatus st = fftForwardReal(pSrc, pDst, pFFTSpec, pBuffer);
  if (st != ippStsNoErr) return st;
  const int64_t n = int64_t(1) << pFFTSpec->order;
  if (n == 1) {
    pDst[1] = 0.0;
  } else {
    pDst[n] = pDst[1];
    pDst[1] = 0.0;
    pDst[n + 1] = 0.0;
  }
  return ippStsNoErr;
}

IppStatus kv::own::SLBasicDispatcher::ippsFFTInv_CCSToR_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                             const IppsFFTSpec_R_64f* pFFTSpec,
                                                             Ipp8u* pBuffer) {
  // Same checks as the transform, before anything is written.
  if (!pFFTSpec) return ippStsNullPtrErr;
  if (pFFTSpec->kind != kKindReal) return ippStsContextMatchErr;
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  const int64_t n = int64_t(1) << pFFTSpec->order;
  // Past the codelets the transform reads CCS order itself (and needs no
  // work memory).
  if (pFFTSpec->order > 3) return kv::fft::fftInverseRealCcs(pSrc, pDst, pFFTSpec);
  // CCS -> Perm in dst: R0, R(N/2), R1, I1, ... (imaginary parts of X[0] and
  // X[N/2] are not read).
  const double r0 = pSrc[0];
  if (n >= 2) {
    const double rn = pSrc[n];
    if (pSrc != pDst)
      for (int64_t k = 2; k < n; ++k) pDst[k] = pSrc[k];
    pDst[1] = rn;
  }
  pDst[0] = r0;
  return fftInverseReal(pDst, pDst, pFFTSpec, pBuffer);
}

IppStatus kv::own::SLBasicDispatcher::ippsConjCcs_64fc_I(Ipp64fc* pSrcDst, int lenDst) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (lenDst < 1) return ippStsSizeErr;
  const int h = lenDst / 2;
  const int last = (lenDst % 2 == 0) ? h - 1 : h;
  for (int k = last; k >= 1; --k) {
    const Ipp64fc v = pSrcDst[k];
    pSrcDst[lenDst - k] = {v.re, -v.im};
  }
  return ippStsNoErr;
}
