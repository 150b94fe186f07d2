// The four any-length DFT entries: checks, work buffer, dispatch by path,
// scaling and the CCS conversion of the real entries.
#include "dft/DFTSpec.h"
#include "kernels/fft/FftInternal.h"
#include "kernels/Aligned.h"
#include "kernels/ipps.h"

namespace kv::dft {
namespace {

// Work memory for one call: the caller's buffer from its first 16-byte
// boundary, or an own block freed by the destructor.
class Work {
 public:
  Work(const DFTSpec* p, Ipp8u* caller) {
    if (p->workSize <= 0) return;
    if (caller) {
      ptr_ = reinterpret_cast<Ipp64fc*>(alignWork16(caller));
    } else {
      own_ = alignedAlloc(p->workSize);
      ptr_ = static_cast<Ipp64fc*>(own_);
      failed_ = own_ == nullptr;
    }
  }
  ~Work() { alignedFree(own_); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  bool failed() const { return failed_; }
  Ipp64fc* get() const { return ptr_; }

 private:
  Ipp64fc* ptr_ = nullptr;
  void* own_ = nullptr;
  bool failed_ = false;
};

void scaleBy(double f, double* d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) d[i] *= f;
}

template <bool Inv>
IppStatus complexEntry(const Ipp64fc* src, Ipp64fc* dst, const DFTSpec* p, Ipp8u* buffer) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != kKindComplex) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const int32_t n = p->length;
  const bool scaled = (Inv ? p->scaleInv : p->scaleFwd) == 1;
  if (n <= 4) {
    codeletComplex(src, dst, n, Inv, scaled, p->factor);
    return ippStsNoErr;
  }
  Work work(p, buffer);
  if (work.failed()) return ippStsMemAllocErr;
  if (p->pow2)
    return Inv ? kv::fft::fftInverseComplex(src, dst, p->fft, reinterpret_cast<Ipp8u*>(work.get()))
               : kv::fft::fftForwardComplex(src, dst, p->fft, reinterpret_cast<Ipp8u*>(work.get()));
  if (p->mixed) {
    if (Inv)
      dftRunMixedRadixInverse(p, src, dst, work.get());
    else
      dftRunMixedRadix(p, src, dst, work.get());
  } else if (n > kDirectComplexMax) {
    const IppStatus st = dftRunBluestein(p, src, dst, n, Inv ? -1 : 1, work.get());
    if (st != ippStsNoErr) return st;
  } else {
    dftRunDirect(src, dst, n, Inv ? -1 : 1, p->direct, work.get());
  }
  if (scaled) scaleBy(p->factor, &dst[0].re, 2 * int64_t(n));
  return ippStsNoErr;
}

// Perm (even N) or Pack (odd N) in dst[0..N) to CCS in place.
void toCcs(double* dst, int32_t n) {
  if (n % 2 == 1) {
    for (int32_t k = n - 1; k >= 1; --k) dst[k + 1] = dst[k];
    dst[1] = 0.0;
  } else {
    dst[n] = dst[1];
    dst[n + 1] = 0.0;
    dst[1] = 0.0;
  }
}

IppStatus realForward(const double* src, double* dst, const DFTSpec* p, Ipp8u* buffer) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != kKindReal) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const int32_t n = p->length;
  const bool scaled = p->scaleFwd == 1;
  if (n <= 4) {
    codeletRealForward(src, dst, n, scaled, p->factor);
    toCcs(dst, n);
    return ippStsNoErr;
  }
  Work work(p, buffer);
  if (work.failed()) return ippStsMemAllocErr;
  IppStatus st = ippStsNoErr;
  if (p->pow2) {
    st = kv::fft::fftForwardReal(src, dst, p->fft, reinterpret_cast<Ipp8u*>(work.get()));
  } else if (n % 2 == 0) {
    const int32_t h = n / 2;
    const auto* z = reinterpret_cast<const Ipp64fc*>(src);
    auto* Z = reinterpret_cast<Ipp64fc*>(dst);
    if (p->mixed)
      dftRunMixedRadix(p, z, Z, work.get());
    else if (h > kDirectComplexMax)
      st = dftRunBluestein(p, z, Z, h, 1, work.get());
    else
      dftRunDirect(z, Z, h, 1, p->direct, work.get());
    if (st == ippStsNoErr) {
      dftRealEvenPostPass(Z, h, p->splitA, p->simd != 0);
      if (scaled) scaleBy(p->factor, dst, n);
    }
  } else {
    if (p->mixed)
      dftRunRealOddMixed(p, src, dst, work.get());
    else if (n > kDirectRealOddMax)
      st = dftRunRealOddBluestein(p, src, dst, work.get());
    else
      dftRunRealOddDirect(src, dst, n, p->direct, reinterpret_cast<double*>(work.get()));
    if (st == ippStsNoErr && scaled) scaleBy(p->factor, dst, n);
  }
  if (st != ippStsNoErr) return st;
  toCcs(dst, n);
  return ippStsNoErr;
}

IppStatus realInverse(const double* src, double* dst, const DFTSpec* p, Ipp8u* buffer) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != kKindReal) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const int32_t n = p->length;
  const bool scaled = p->scaleInv == 1;
  // Powers of 2 past the codelets: the FFT reads CCS order itself.
  if (p->pow2 && p->fft->order > 3) return kv::fft::fftInverseRealCcs(src, dst, p->fft);
  Work work(p, n > 4 ? buffer : nullptr);
  if (n > 4 && work.failed()) return ippStsMemAllocErr;
  // CCS to Pack (odd) or Perm (even) in dst; the imaginary parts of X[0]
  // and X[N/2] are not read.
  const double r0 = src[0];
  if (n % 2 == 1) {
    for (int32_t k = 1; k < n; ++k) dst[k] = src[k + 1];
  } else {
    const double rn = src[n];
    if (src != dst)
      for (int32_t k = 2; k < n; ++k) dst[k] = src[k];
    dst[1] = rn;
  }
  dst[0] = r0;
  if (n <= 4) {
    codeletRealInverse(dst, dst, n, scaled, p->factor);
    return ippStsNoErr;
  }
  if (p->pow2) return kv::fft::fftInverseReal(dst, dst, p->fft, reinterpret_cast<Ipp8u*>(work.get()));
  IppStatus st = ippStsNoErr;
  if (n % 2 == 1) {
    if (p->mixed)
      dftRunRealOddMixedInverse(p, dst, dst, work.get());
    else if (n > kDirectRealOddMax)
      st = dftRunRealOddBluesteinInverse(p, dst, dst, work.get());
    else
      dftRunRealOddDirectInverse(dst, dst, n, p->direct, reinterpret_cast<double*>(work.get()));
  } else {
    const int32_t h = n / 2;
    auto* Z = reinterpret_cast<Ipp64fc*>(dst);
    if (p->mixed) {
      // The merge pass writes the work buffer, so the transform runs out of
      // place back into dst.
      Ipp64fc* w = work.get();
      dftRealEvenPrePass(dst, w, h, p->splitB, p->simd != 0);
      dftRunMixedRadixInverse(p, w, Z, w + h);
    } else {
      dftRealEvenPrePass(dst, Z, h, p->splitB, p->simd != 0);
      if (h > kDirectComplexMax)
        st = dftRunBluestein(p, Z, Z, h, -1, work.get());
      else
        dftRunDirect(Z, Z, h, -1, p->direct, work.get());
    }
  }
  if (st != ippStsNoErr) return st;
  if (scaled) scaleBy(p->factor, dst, n);
  return ippStsNoErr;
}

}  // namespace
}  // namespace kv::dft

using namespace kv::dft;

IppStatus kv::own::SLDispatcher::ippsDFTFwd_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,
                                                       const IppsDFTSpec_C_64fc* pDFTSpec,
                                                       Ipp8u* pBuffer) {
  return complexEntry<false>(pSrc, pDst, pDFTSpec, pBuffer);
}

IppStatus kv::own::SLDispatcher::ippsDFTInv_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,
                                                       const IppsDFTSpec_C_64fc* pDFTSpec,
                                                       Ipp8u* pBuffer) {
  return complexEntry<true>(pSrc, pDst, pDFTSpec, pBuffer);
}

IppStatus kv::own::SLDispatcher::ippsDFTFwd_RToCCS_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                        const IppsDFTSpec_R_64f* pDFTSpec,
                                                        Ipp8u* pBuffer) {
  return realForward(pSrc, pDst, pDFTSpec, pBuffer);
}

IppStatus kv::own::SLDispatcher::ippsDFTInv_CCSToR_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                        const IppsDFTSpec_R_64f* pDFTSpec,
                                                        Ipp8u* pBuffer) {
  return realInverse(pSrc, pDst, pDFTSpec, pBuffer);
}
