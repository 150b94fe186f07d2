// Orthonormal discrete cosine transform of any length: type II forward,
// type III inverse.
//   N = 1, 2, 4, 8           closed forms
//   other powers of 2        recursive halving with a secant table, or, with
//                            hint 2 above 512 points, a real FFT of 2N points
//   other N up to 100        direct sums over a cosine table
//   other N above 100        an N-point complex DFT by the chirp-z method of
//                            the samples reordered even-first, odd-reversed
#include <cmath>
#include <cstring>

#include "dft/DFTSpec.h"
#include "kernels/Aligned.h"
#include "kernels/ipps.h"

struct DCTPlanData {
  int32_t kind;  // 23 forward, 24 inverse; 0 once freed
  int32_t length;
  int32_t hint;
  int32_t workSize;
  double firstFactor;  // 1/sqrt(N)
  double factor;       // sqrt(2)/sqrt(N)
  int32_t small;       // N = 1, 2, 4, 8
  int32_t pow2;
  int32_t fftPath;
  int32_t chirpPath;
  int32_t chirpM;
  double* cosines;     // 4N values cos(pi i / (2N))
  double* secants;     // fast path
  Ipp64fc* weights;    // FFT and chirp paths
  Ipp64fc* split;      // unused by this implementation (kept null)
  Ipp64fc* chirp;
  Ipp64fc* chirpSpec;
  FFTSpec* realFft;    // FFT path: real plan of 2N points
  FFTSpec* complexFft; // chirp path
};
struct IppsDCTFwdSpec_64f : DCTPlanData {};
struct IppsDCTInvSpec_64f : DCTPlanData {};

namespace {

constexpr int32_t kKindFwd = 23;
constexpr int32_t kKindInv = 24;

// cos(m pi / 16) for any integer m, from the nine values of the first
// quarter.
double cos16(int m) {
  static constexpr double c[9] = {1.0,
                                  0.9807852804032304,
                                  0.9238795325112867,
                                  0.8314696123025452,
                                  0.7071067811865476,
                                  0.5555702330196022,
                                  0.3826834323650898,
                                  0.19509032201612825,
                                  0.0};
  m %= 32;
  if (m < 0) m += 32;
  if (m > 16) m = 32 - m;
  return m > 8 ? -c[16 - m] : c[m];
}

// Unnormalised type II / type III (weight 1 at k = 0) of N = 4 or 8 points;
// every input read before any output is written.
void dctSmall(const double* x, double* y, int n, bool inverse) {
  double in[8], out[8];
  for (int i = 0; i < n; ++i) in[i] = x[i];
  const int unit = 16 / (2 * n);  // angle pi (2a+1) b / (2n) in units of pi/16
  for (int a = 0; a < n; ++a) {
    double s = 0;
    for (int b = 0; b < n; ++b) {
      // forward: out[k=a] = sum x[n=b] cos(pi (2b+1) a / 2N); inverse swaps roles
      const int m = inverse ? (2 * a + 1) * b : (2 * b + 1) * a;
      s += in[b] * cos16(m * unit);
    }
    out[a] = s;
  }
  for (int i = 0; i < n; ++i) y[i] = out[i];
}

void codelet(const double* x, double* y, int n, bool inverse) {
  switch (n) {
    case 1:
      y[0] = x[0];
      return;
    case 2: {
      const double a = x[0], b = x[1];
      y[0] = (a + b) * 0.7071067811865476;
      y[1] = (a - b) * 0.7071067811865476;
      return;
    }
    default: {
      const double f0 = n == 4 ? 0.5 : 0.3535533905932738;  // 1/sqrt(N)
      const double f1 = n == 4 ? 0.7071067811865476 : 0.5;  // sqrt(2/N)
      if (!inverse) {
        dctSmall(x, y, n, false);
        y[0] *= f0;
        for (int k = 1; k < n; ++k) y[k] *= f1;
      } else {
        double z[8];
        z[0] = x[0] * f0;
        for (int k = 1; k < n; ++k) z[k] = x[k] * f1;
        dctSmall(z, y, n, true);
      }
      return;
    }
  }
}

// Unnormalised type II, N >= 16 a power of 2: even outputs are the half
// transform of x[j] + x[N-1-j], odd outputs neighbour sums of the half
// transform of (x[j] - x[N-1-j]) * sec_j.  dst may equal src.
void fastForward(const double* x, double* y, int64_t n, const double* sec, double* work) {
  const int64_t h = n / 2;
  double* a = work;
  double* b = work + h;
  for (int64_t j = 0; j < h; ++j) {
    const double u = x[j], v = x[n - 1 - j];
    a[j] = u + v;
    b[j] = (u - v) * sec[j];
  }
  if (h > 8) {
    fastForward(a, a, h, sec + h, y);
    fastForward(b, b, h, sec + h, y);
  } else {
    dctSmall(a, a, 8, false);
    dctSmall(b, b, 8, false);
  }
  for (int64_t j = 0; j + 1 < h; ++j) b[j] += b[j + 1];
  for (int64_t j = 0; j < h; ++j) {
    y[2 * j] = a[j];
    y[2 * j + 1] = b[j];
  }
}

// Unnormalised type III (weight 1 at k = 0), in place on d, N >= 16.
void fastInverse(double* d, int64_t n, const double* sec, double* work) {
  const int64_t h = n / 2;
  double* e = work;
  double* p = work + h;
  for (int64_t j = 0; j < h; ++j) {
    e[j] = d[2 * j];
    p[j] = d[2 * j + 1] + (j > 0 ? d[2 * j - 1] : 0.0);
  }
  if (h > 8) {
    fastInverse(e, h, sec + h, d);
    fastInverse(p, h, sec + h, d);
  } else {
    dctSmall(e, e, 8, true);
    dctSmall(p, p, 8, true);
  }
  for (int64_t j = 0; j < h; ++j) {
    const double o = p[j] * sec[j];
    d[j] = e[j] + o;
    d[n - 1 - j] = e[j] - o;
  }
}

int log2Of(int64_t n) {
  int o = 0;
  while ((int64_t(1) << o) < n) ++o;
  return o;
}

void freePlan(DCTPlanData* p) {
  kv::alignedFree(p->cosines);
  kv::alignedFree(p->secants);
  kv::alignedFree(p->weights);
  kv::alignedFree(p->split);
  kv::alignedFree(p->chirp);
  kv::alignedFree(p->chirpSpec);
  if (p->realFft) kv::fft::fftFreeReal(p->realFft);
  if (p->complexFft) kv::fft::fftFreeComplex(p->complexFft);
  p->kind = 0;
  kv::alignedFree(p);
}

// T[0] = (1/sqrt N, 0); T[k] = s (cos, sin)(pi k / 2N) with s = sqrt(2)/sqrt(N)
// (forward) or 1/sqrt(2N) (inverse).
bool makeWeights(DCTPlanData* p, bool inverse) {
  const int64_t n = p->length;
  p->weights = static_cast<Ipp64fc*>(kv::alignedAlloc64fc(n));
  if (!p->weights) return false;
  const long double pi = 3.141592653589793238462643383279502884L;
  const double s = inverse ? 0.5 * p->factor : p->factor;
  p->weights[0] = {p->firstFactor, 0.0};
  for (int64_t k = 1; k < n; ++k) {
    const long double a = pi * k / (2 * n);
    p->weights[k] = {s * static_cast<double>(std::cos(a)), s * static_cast<double>(std::sin(a))};
  }
  return true;
}

IppStatus initPlan(DCTPlanData** pp, int len, int hint, int32_t kind) {
  if (!pp) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  auto* p = static_cast<DCTPlanData*>(kv::alignedAlloc(sizeof(DCTPlanData)));
  if (!p) return ippStsMemAllocErr;
  std::memset(p, 0, sizeof(DCTPlanData));
  p->kind = kind;
  p->length = len;
  p->hint = hint;
  const bool inverse = kind == kKindInv;
  if (len == 1 || len == 2 || len == 4 || len == 8) {
    p->small = 1;
    *pp = p;
    return ippStsNoErr;
  }
  const double root = static_cast<double>(std::sqrt(static_cast<long double>(len)));
  p->firstFactor = 1.0 / root;
  p->factor = 1.414213562373095 / root;
  IppStatus st = ippStsNoErr;
  const int64_t n = len;
  const long double pi = 3.141592653589793238462643383279502884L;
  if ((len & (len - 1)) == 0) {
    p->pow2 = 1;
    if (hint == 2 && len > 512) {
      p->fftPath = 1;
      if (!makeWeights(p, inverse)) {
        st = ippStsMemAllocErr;
      } else {
        st = kv::fft::fftInitReal(&p->realFft, log2Of(n) + 1, IPP_FFT_NODIV_BY_ANY, 0);
        if (st == ippStsNoErr) {
          int buf = 0;
          kv::fft::fftGetBufSizeReal(p->realFft, &buf);
          p->workSize = static_cast<int32_t>(buf + 16 * n + 16);
        }
      }
    } else {
      p->secants = kv::alignedAlloc64f(n);
      if (!p->secants) {
        st = ippStsMemAllocErr;
      } else {
        double* s = p->secants;
        for (int64_t m = n; m > 8; m /= 2)
          for (int64_t j = 0; j < m / 2; ++j)
            *s++ = static_cast<double>(0.5L / std::cos((2 * j + 1) * pi / (2 * m)));
        p->workSize = static_cast<int32_t>(8 * n + 16);
      }
    }
  } else if (len > 100) {
    p->chirpPath = 1;
    st = kv::dft::dftMakeChirp(len, nullptr, &p->chirpM, &p->chirp, &p->chirpSpec, &p->complexFft);
    if (st == ippStsNoErr) {
      int buf = 0;
      kv::fft::fftGetBufSizeComplex(p->complexFft, &buf);
      p->workSize = static_cast<int32_t>(buf + 16 * int64_t(p->chirpM) + 16);
      if (!makeWeights(p, inverse)) st = ippStsMemAllocErr;
    }
  } else {
    p->cosines = kv::alignedAlloc64f(4 * n);
    if (!p->cosines) {
      st = ippStsMemAllocErr;
    } else {
      for (int64_t i = 0; i < 4 * n; ++i)
        p->cosines[i] = static_cast<double>(std::cos(static_cast<long double>(i) * (2 * pi / (4 * n))));
      p->workSize = static_cast<int32_t>(8 * n + 16);
    }
  }
  if (st != ippStsNoErr) {
    freePlan(p);
    return st;
  }
  *pp = p;
  return ippStsNoErr;
}

IppStatus freeChecked(DCTPlanData* p, int32_t kind) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != kind) return ippStsContextMatchErr;
  freePlan(p);
  return ippStsNoErr;
}

// Chirp-z DFT of n values given one at a time; result in q[0..n).
template <class Get>
IppStatus chirpDft(const DCTPlanData* p, Get get, Ipp64fc* q) {
  const int64_t n = p->length, M = p->chirpM;
  const Ipp64fc* c = p->chirp;
  for (int64_t i = 0; i < n; ++i) {
    const Ipp64fc x = get(i);
    q[i] = {x.re * c[i].re - x.im * c[i].im, x.re * c[i].im + x.im * c[i].re};
  }
  kv::dft::dftZeroComplex(q + n, M - n);
  Ipp8u* fw = reinterpret_cast<Ipp8u*>(q + M);
  IppStatus st = kv::fft::fftForwardComplex(q, q, p->complexFft, fw);
  if (st != ippStsNoErr) return st;
  kv::dft::dftMulComplex(p->chirpSpec, q, q, M);
  st = kv::fft::fftInverseComplex(q, q, p->complexFft, fw);
  if (st != ippStsNoErr) return st;
  kv::dft::dftMulComplex(c, q, q, n);
  return ippStsNoErr;
}

template <bool Inv>
IppStatus transform(const double* src, double* dst, const DCTPlanData* p, Ipp8u* buffer) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != (Inv ? kKindInv : kKindFwd)) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const int64_t n = p->length;
  if (p->small) {
    codelet(src, dst, static_cast<int>(n), Inv);
    return ippStsNoErr;
  }
  void* own = nullptr;
  double* work = nullptr;
  if (p->workSize > 0) {
    if (buffer) {
      work = reinterpret_cast<double*>(kv::alignWork16(buffer));
    } else {
      own = kv::alignedAlloc(p->workSize);
      if (!own) return ippStsMemAllocErr;
      work = static_cast<double*>(own);
    }
  }
  IppStatus st = ippStsNoErr;
  const Ipp64fc* T = p->weights;
  if (p->fftPath) {
    Ipp8u* fw = reinterpret_cast<Ipp8u*>(work + 2 * n);
    if (!Inv) {
      for (int64_t i = 0; i < n; ++i) work[i] = src[i];
      for (int64_t i = n; i < 2 * n; ++i) work[i] = 0.0;
      st = kv::fft::fftForwardReal(work, work, p->realFft, fw);
      if (st == ippStsNoErr) {
        dst[0] = work[0] * T[0].re;
        for (int64_t k = 1; k < n; ++k) dst[k] = work[2 * k] * T[k].re + work[2 * k + 1] * T[k].im;
      }
    } else {
      for (int64_t k = 0; k < n; ++k) {
        work[2 * k] = src[k] * T[k].re;
        work[2 * k + 1] = src[k] * T[k].im;
      }
      st = kv::fft::fftInverseReal(work, work, p->realFft, fw);
      if (st == ippStsNoErr)
        for (int64_t i = 0; i < n; ++i) dst[i] = work[i];
    }
  } else if (p->pow2) {
    if (!Inv) {
      fastForward(src, dst, n, p->secants, work);
      dst[0] *= p->firstFactor;
      for (int64_t k = 1; k < n; ++k) dst[k] *= p->factor;
    } else {
      dst[0] = src[0] * p->firstFactor;
      for (int64_t k = 1; k < n; ++k) dst[k] = src[k] * p->factor;
      fastInverse(dst, n, p->secants, work);
    }
  } else if (p->chirpPath) {
    auto* q = reinterpret_cast<Ipp64fc*>(work);
    if (!Inv) {
      // v[m] = x[2m] (first half), x[2(n-1-m)+1] reversed (second half)
      auto v = [src, n](int64_t m) -> Ipp64fc {
        return {2 * m < n ? src[2 * m] : src[2 * (n - 1 - m) + 1], 0.0};
      };
      st = chirpDft(p, v, q);
      if (st == ippStsNoErr)
        for (int64_t k = 0; k < n; ++k) dst[k] = q[k].re * T[k].re + q[k].im * T[k].im;
    } else {
      // V[k] = e^(i pi k / 2N) (s_k Y_k - i s_(N-k) Y_(N-k)); the inverse DFT
      // is the forward one at negated frequencies.
      auto V = [src, n, T](int64_t k) -> Ipp64fc {
        if (k == 0) return {src[0] * T[0].re, 0.0};
        const double a = src[k], b = src[n - k], c = T[k].re, s = T[k].im;
        return {a * c + b * s, a * s - b * c};
      };
      st = chirpDft(p, V, q);
      if (st == ippStsNoErr)
        for (int64_t m = 0; m < n; ++m) {
          const Ipp64fc v = q[m == 0 ? 0 : n - m];
          if (2 * m < n)
            dst[2 * m] = v.re;
          else
            dst[2 * (n - 1 - m) + 1] = v.re;
        }
    }
  } else {
    const double* C = p->cosines;
    const int64_t period = 4 * n;
    if (!Inv) {
      for (int64_t k = 0; k < n; ++k) work[k] = src[k];
      for (int64_t k = 0; k < n; ++k) {
        double s = 0;
        int64_t idx = k % period, step = (2 * k) % period;
        for (int64_t j = 0; j < n; ++j) {
          s += work[j] * C[idx];
          idx += step;
          if (idx >= period) idx -= period;
        }
        dst[k] = s * (k == 0 ? p->firstFactor : p->factor);
      }
    } else {
      work[0] = src[0] * p->firstFactor;
      for (int64_t k = 1; k < n; ++k) work[k] = src[k] * p->factor;
      for (int64_t j = 0; j < n; ++j) {
        double s = 0;
        int64_t idx = 0, step = 2 * j + 1;
        for (int64_t k = 0; k < n; ++k) {
          s += work[k] * C[idx];
          idx += step;
          if (idx >= period) idx -= period;
        }
        dst[j] = s;
      }
    }
  }
  kv::alignedFree(own);
  return st;
}

}  // namespace

IppStatus kv::own::SLDispatcher::ippsDCTFwdInitAlloc_64f(IppsDCTFwdSpec_64f** ppDCTSpec, int len,
                                                          IppHintAlgorithm hint) {
  if (!ppDCTSpec) return ippStsNullPtrErr;
  DCTPlanData* p = nullptr;
  const IppStatus st = initPlan(&p, len, static_cast<int>(hint), kKindFwd);
  if (st == ippStsNoErr) *ppDCTSpec = static_cast<IppsDCTFwdSpec_64f*>(p);
  return st;
}

IppStatus kv::own::SLDispatcher::ippsDCTInvInitAlloc_64f(IppsDCTInvSpec_64f** ppDCTSpec, int len,
                                                          IppHintAlgorithm hint) {
  if (!ppDCTSpec) return ippStsNullPtrErr;
  DCTPlanData* p = nullptr;
  const IppStatus st = initPlan(&p, len, static_cast<int>(hint), kKindInv);
  if (st == ippStsNoErr) *ppDCTSpec = static_cast<IppsDCTInvSpec_64f*>(p);
  return st;
}

IppStatus kv::own::SLDispatcher::ippsDCTFwdFree_64f(IppsDCTFwdSpec_64f* pDCTSpec) {
  return freeChecked(pDCTSpec, kKindFwd);
}

IppStatus kv::own::SLDispatcher::ippsDCTInvFree_64f(IppsDCTInvSpec_64f* pDCTSpec) {
  return freeChecked(pDCTSpec, kKindInv);
}

IppStatus kv::own::SLDispatcher::ippsDCTFwd_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                 const IppsDCTFwdSpec_64f* pDCTSpec, Ipp8u* pBuffer) {
  return transform<false>(pSrc, pDst, pDCTSpec, pBuffer);
}

IppStatus kv::own::SLDispatcher::ippsDCTInv_64f(const Ipp64f* pSrc, Ipp64f* pDst,
                                                 const IppsDCTInvSpec_64f* pDCTSpec, Ipp8u* pBuffer) {
  return transform<true>(pSrc, pDst, pDCTSpec, pBuffer);
}
