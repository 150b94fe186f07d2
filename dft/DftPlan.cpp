// Any-length DFT plans: path choice, factorisation, twiddle, split and chirp
// tables.  All trigonometry of the engine happens here.
#include <cmath>
#include <cstring>

#include "dft/DFTSpec.h"
#include "kernels/Aligned.h"
#include "kernels/ipps.h"

namespace kv::dft {

int32_t transformLength(const DFTSpec* spec) {
  if (spec->kind == kKindReal && spec->length % 2 == 0) return spec->length / 2;
  return spec->length;
}

namespace {

bool isPow2(int32_t n) { return (n & (n - 1)) == 0; }

int log2Of(int64_t n) {
  int o = 0;
  while ((int64_t(1) << o) < n) ++o;
  return o;
}

Ipp64fc* allocComplex(int64_t count) { return static_cast<Ipp64fc*>(alignedAlloc64fc(count)); }

// w[i] = table[i * (b / a)], i < a.
Ipp64fc* pickTwiddles(int64_t a, const Ipp64fc* w, int64_t b) {
  Ipp64fc* t = allocComplex(a);
  if (!t) return nullptr;
  const int64_t step = b / a;
  for (int64_t i = 0; i < a; ++i) t[i] = w[i * step];
  return t;
}

IppStatus initMixedRadix(DFTSpec* p, int32_t n, const Ipp64fc* w, int64_t tableLength) {
  const int C = p->stageCount;
  const int64_t d = tableLength / n;
  int64_t prod = 1;
  for (int i = 0; i <= C; ++i) {
    DFTStage& s = p->stages[i];
    s.earlier = static_cast<int32_t>(prod);
    s.remain = static_cast<int32_t>(n / (prod * s.radix));
    prod *= s.radix;
  }
  // Block counts of the iterative group (stages whose radix x remaining
  // length is at most 500 and the ones after).
  int64_t g = 1;
  for (int i = 0; i <= C; ++i) {
    DFTStage& s = p->stages[i];
    s.blocks = static_cast<int32_t>(g);
    if (int64_t(s.radix) * s.remain <= 500)
      g *= s.radix;
    else
      g = 1;
  }
  // Radix twiddles (shared while the radix repeats); e = largest radix > 5.
  int e = 0;
  Ipp64fc* last = nullptr;
  int lastRadix = 0;
  for (int i = 0; i <= C + 1; ++i) {
    const int r = i <= C ? p->stages[i].radix : p->stages[C].remain;
    if (i == C + 1) p->stages[i].radix = r;
    if (r <= 5) continue;
    if (r != lastRadix) {
      last = pickTwiddles(r, w, tableLength);
      if (!last) return ippStsMemAllocErr;
      lastRadix = r;
    }
    p->stages[i].radixTw = last;
    if (r > e) e = r;
  }
  // Stage twiddles: w_n^(P_i * j * t).
  for (int i = 0; i <= C; ++i) {
    DFTStage& s = p->stages[i];
    const int r = s.radix;
    const int64_t L = s.remain;
    s.stageTw = allocComplex(int64_t(r) * L);
    if (!s.stageTw) return ippStsMemAllocErr;
    for (int64_t j = 0; j < L; ++j) {
      if (r <= 5) {
        for (int t = 1; t < r; ++t) s.stageTw[(r - 1) * j + (t - 1)] = w[d * t * j * s.earlier];
      } else {
        for (int t = 0; t < r; ++t) s.stageTw[r * j + t] = w[d * t * j * s.earlier];
      }
    }
  }
  // Input offset of every innermost block: the digit reversal of its number.
  const int64_t a = p->stages[C].remain;
  const int64_t count = n / a;
  p->index = static_cast<int32_t*>(alignedAlloc(count * 4));
  if (!p->index) return ippStsMemAllocErr;
  p->index[0] = 0;
  int64_t size = 1;
  for (int i = 0; i <= C; ++i) {  // most significant digit is stage 0
    const int r = p->stages[i].radix;
    const int32_t P = p->stages[i].earlier;
    for (int64_t q = size - 1; q >= 0; --q)
      for (int dgt = r - 1; dgt >= 0; --dgt) p->index[q * r + dgt] = p->index[q] + dgt * P;
    size *= r;
  }
  const int64_t ws = 16 * (int64_t(n) + e) + 16;
  if (ws > kMaxAlignedBytes) return ippStsMemAllocErr;  // never wrapped into 32 bits
  p->workSize = static_cast<int32_t>(ws);
  return ippStsNoErr;
}

IppStatus initBluestein(DFTSpec* p, int32_t n, const Ipp64fc* w, int64_t tableLength) {
  const Ipp64fc* w2n = tableLength == 2 * int64_t(n) ? w : nullptr;
  const IppStatus st = dftMakeChirp(n, w2n, &p->chirpM, &p->chirp, &p->chirpSpec, &p->chirpFft);
  if (st != ippStsNoErr) return st;
  int fftBuf = 0;
  kv::fft::fftGetBufSizeComplex(p->chirpFft, &fftBuf);
  const int64_t ws = fftBuf + 16 * int64_t(p->chirpM) + 16;
  if (ws > kMaxAlignedBytes) return ippStsMemAllocErr;
  p->workSize = static_cast<int32_t>(ws);
  return ippStsNoErr;
}

void freeSpec(DFTSpec* p) {
  alignedFree(p->direct);
  alignedFree(p->splitA);
  alignedFree(p->splitB);
  alignedFree(p->chirp);
  alignedFree(p->chirpSpec);
  alignedFree(p->index);
  if (p->chirpFft) kv::fft::fftFreeComplex(p->chirpFft);
  if (p->mixed) {
    const Ipp64fc* lastFreed = nullptr;
    for (int i = 0; i <= p->stageCount + 1 && i < 20; ++i) {
      alignedFree(p->stages[i].stageTw);
      if (p->stages[i].radixTw && p->stages[i].radixTw != lastFreed) {
        lastFreed = p->stages[i].radixTw;
        alignedFree(p->stages[i].radixTw);
      }
    }
  }
  p->kind = 0;
  alignedFree(p);
}

IppStatus initPlan(DFTSpec** ppSpec, int length, int flag, int hint, int32_t kind) {
  if (!ppSpec) return ippStsNullPtrErr;
  if (length < 1) return ippStsSizeErr;
  auto* p = static_cast<DFTSpec*>(alignedAlloc(sizeof(DFTSpec)));
  if (!p) return ippStsMemAllocErr;
  std::memset(p, 0, sizeof(DFTSpec));
  p->kind = kind;
  p->length = length;
  p->hint = hint;
  p->simd = kv::fft::useAvx2() ? 1 : 0;
  const double n = static_cast<double>(length);
  kv::fft::TScaling scaling;
  if (!kv::fft::decodeScalingFlag(flag, n, scaling)) {
    freeSpec(p);
    return ippStsFftFlagErr;
  }
  p->scaleFwd = scaling.Fwd;
  p->scaleInv = scaling.Inv;
  p->factor = scaling.Factor;
  if (length <= 4) {
    *ppSpec = p;
    return ippStsNoErr;
  }
  if (isPow2(length)) {
    p->pow2 = 1;
    const int order = log2Of(length);
    IppStatus st = kind == kKindReal ? kv::fft::fftInitReal(&p->fft, order, flag, hint)
                                     : kv::fft::fftInitComplex(&p->fft, order, flag, hint);
    if (st != ippStsNoErr) {
      freeSpec(p);
      return st;
    }
    int size = 0;
    if (kind == kKindReal)
      kv::fft::fftGetBufSizeReal(p->fft, &size);
    else
      kv::fft::fftGetBufSizeComplex(p->fft, &size);
    p->workSize = size;
    *ppSpec = p;
    return ippStsNoErr;
  }
  Ipp64fc* w = dftMakeTwiddles(length);
  if (!w) {
    freeSpec(p);
    return ippStsMemAllocErr;
  }
  IppStatus st = ippStsNoErr;
  if (kind == kKindComplex || length % 2 == 1) {
    const int directMax = kind == kKindComplex ? kDirectComplexMax : kDirectRealOddMax;
    if (dftFactorize(p, length)) {
      p->mixed = 1;
      st = initMixedRadix(p, length, w, length);
    } else if (length <= directMax) {
      p->direct = pickTwiddles(length, w, length);
      if (!p->direct) st = ippStsMemAllocErr;
      p->workSize = kind == kKindComplex ? 16 * length + 16 : 8 * length + 16;
    } else {
      st = initBluestein(p, length, w, length);
    }
  } else {
    // Even real length, not a power of 2: half-length complex transform.
    const int32_t half = length / 2;
    const int64_t entries = (int64_t(length) + 3) / 4;
    p->splitA = allocComplex(entries);
    p->splitB = allocComplex(entries);
    if (!p->splitA || !p->splitB) {
      st = ippStsMemAllocErr;
    } else {
      for (int64_t k = 0; k < entries; ++k) {
        p->splitA[k] = {0.5 * w[k].re, 0.5 + 0.5 * w[k].im};
        p->splitB[k] = w[k];
      }
      if (dftFactorize(p, half)) {
        p->mixed = 1;
        st = initMixedRadix(p, half, w, length);
      } else if (half <= kDirectComplexMax) {
        p->direct = pickTwiddles(half, w, length);
        if (!p->direct) st = ippStsMemAllocErr;
        p->workSize = 16 * half + 16;
      } else {
        st = initBluestein(p, half, w, length);
      }
    }
  }
  alignedFree(w);
  if (st != ippStsNoErr) {
    freeSpec(p);
    return st;
  }
  *ppSpec = p;
  return ippStsNoErr;
}

IppStatus freePlan(DFTSpec* p, int32_t kind) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != kind) return ippStsContextMatchErr;
  if (p->fft) {
    if (kind == kKindReal)
      kv::fft::fftFreeReal(p->fft);
    else
      kv::fft::fftFreeComplex(p->fft);
  }
  freeSpec(p);
  return ippStsNoErr;
}

}  // namespace

int dftFactorize(DFTSpec* plan, int32_t n) {
  int k = 0;
  int64_t m = n;
  while (m % 4 == 0) {
    plan->stages[k++].radix = 4;
    m /= 4;
  }
  if (m % 2 == 0) {
    plan->stages[k++].radix = 4;
    m /= 2;
    plan->stages[0].radix = 2;
  }
  if (m >= 9) {
    for (int64_t j = 3; m >= j * j;) {
      if (m % j == 0) {
        plan->stages[k++].radix = static_cast<int32_t>(j);
        m /= j;
      } else {
        j += 2;
        if (j > 150) return 0;
      }
    }
  }
  if (k == 0 || m > 150) return 0;
  plan->stages[k].radix = static_cast<int32_t>(m);
  plan->stageCount = k - 1;
  return 1;
}

// w[k] = exp(-2 pi i k / n): an eighth (quarter, half) computed, the rest by
// symmetry.
Ipp64fc* dftMakeTwiddles(int64_t n) {
  Ipp64fc* w = allocComplex(n);
  if (!w) return nullptr;
  const double step = 6.283185307179586 / static_cast<double>(n);
  auto compute = [&](int64_t k) {
    const long double a = static_cast<double>(k) * step;
    w[k] = {static_cast<double>(std::cos(a)), -static_cast<double>(std::sin(a))};
  };
  if (n % 2 == 1) {
    for (int64_t k = 0; k <= (n - 1) / 2; ++k) compute(k);
  } else {
    if (n % 4 == 0) {
      for (int64_t k = 0; k <= n / 8; ++k) compute(k);
      for (int64_t k = n / 8 + 1; k <= n / 4; ++k) w[k] = {-w[n / 4 - k].im, -w[n / 4 - k].re};
    } else {
      for (int64_t k = 0; k <= n / 4; ++k) compute(k);
    }
    for (int64_t k = n / 4 + 1; k <= n / 2; ++k) w[k] = {-w[n / 2 - k].re, w[n / 2 - k].im};
  }
  for (int64_t k = n / 2 + 1; k < n; ++k) w[k] = {w[n - k].re, -w[n - k].im};
  return w;
}

IppStatus dftMakeChirp(int32_t n, const Ipp64fc* w2n, int32_t* pM, Ipp64fc** pChirp,
                       Ipp64fc** pSpec, FFTSpec** pFft) {
  int64_t M = 1;
  while (M < 2 * int64_t(n) - 1) M *= 2;
  if (M > (int64_t(1) << 30)) return ippStsMemAllocErr;
  *pM = static_cast<int32_t>(M);
  *pChirp = allocComplex(n);
  *pSpec = allocComplex(M);
  if (!*pChirp || !*pSpec) return ippStsMemAllocErr;
  Ipp64fc* made = nullptr;
  if (!w2n) {
    made = dftMakeTwiddles(2 * int64_t(n));
    if (!made) return ippStsMemAllocErr;
    w2n = made;
  }
  Ipp64fc* c = *pChirp;
  int64_t idx = 0;  // i^2 mod 2n, advanced by 2i + 1
  for (int64_t i = 0; i < n; ++i) {
    c[i] = w2n[idx];
    idx += 2 * i + 1;
    while (idx >= 2 * int64_t(n)) idx -= 2 * int64_t(n);
  }
  alignedFree(made);
  Ipp64fc* b = *pSpec;
  dftConjugateCopy(c, b, n);
  dftZeroComplex(b + n, M - n);
  for (int64_t i = 1; i < n; ++i) b[M - i] = b[i];
  IppStatus st = kv::fft::fftInitComplex(pFft, log2Of(M), IPP_FFT_NODIV_BY_ANY, 0);
  if (st != ippStsNoErr) return st;
  st = kv::fft::fftForwardComplex(b, b, *pFft, nullptr);
  if (st != ippStsNoErr) return st;
  const double inv = 1.0 / static_cast<double>(M);
  for (int64_t i = 0; i < M; ++i) {
    b[i].re *= inv;
    b[i].im *= inv;
  }
  return ippStsNoErr;
}

}  // namespace kv::dft

using namespace kv::dft;

IppStatus kv::own::SLDispatcher::ippsDFTInitAlloc_C_64fc(IppsDFTSpec_C_64fc** ppDFTSpec, int length,
                                                          int flag, IppHintAlgorithm hint) {
  return initPlan(ppDFTSpec, length, flag, static_cast<int>(hint), kKindComplex);
}

IppStatus kv::own::SLDispatcher::ippsDFTInitAlloc_R_64f(IppsDFTSpec_R_64f** ppDFTSpec, int length,
                                                         int flag, IppHintAlgorithm hint) {
  return initPlan(ppDFTSpec, length, flag, static_cast<int>(hint), kKindReal);
}

IppStatus kv::own::SLDispatcher::ippsDFTFree_C_64fc(IppsDFTSpec_C_64fc* pDFTSpec) {
  return freePlan(pDFTSpec, kKindComplex);
}

IppStatus kv::own::SLDispatcher::ippsDFTFree_R_64f(IppsDFTSpec_R_64f* pDFTSpec) {
  return freePlan(pDFTSpec, kKindReal);
}
