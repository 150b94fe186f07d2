// Auto-correlation, cross-correlation and linear convolution of doubles and
// complex doubles: direct sums for short inputs, power-of-2 FFTs otherwise.
#include "kernels/SLCorr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/Aligned.h"
#include "kernels/fft/FFTSpec.h"
#include "kernels/ipps.h"

namespace {

using Ext = long double;
namespace sl = kv::own::SLBasicDispatcher;

// Smallest m >= minOrder with 2^m >= n.
int orderFor(int64_t n, int minOrder) {
  // Grows m from minOrder until 2^m reaches n, so any n at or below 2^minOrder gives minOrder
  // back; for example, n = 1200 with minOrder 1 gives m = 11 (2048).
  int m = minOrder;
  while ((int64_t(1) << m) < n) ++m;
  return m;
}

// A real or complex plan with flag 2 (the inverse divides by N), its work
// buffer size and the release of both.
struct Plan {
  // Stays null until the FFT init succeeds, so the destructor frees only a plan that was really
  // built, including on every early return of the callers.
  FFTSpec* spec = nullptr;
  // Picks the free routine that matches how the plan was built; init sets it before the plan
  // exists.
  bool complex = false;
  ~Plan() {
    if (spec) {
      if (complex)
        kv::fft::fftFreeComplex(spec);
      else
        kv::fft::fftFreeReal(spec);
    }
  }
  IppStatus init(int order, bool cplx, int* workBytes) {
    complex = cplx;
    IppStatus st = cplx ? kv::fft::fftInitComplex(&spec, order, IPP_FFT_DIV_INV_BY_N, 0)
                        : kv::fft::fftInitReal(&spec, order, IPP_FFT_DIV_INV_BY_N, 0);
    // Resets spec on failure so the destructor has nothing to free.
    if (st != ippStsNoErr) {
      spec = nullptr;
      return st;
    }
    // The work size comes from the plan just built; callers allocate it only when it is positive
    // and otherwise pass a null work pointer.
    return cplx ? kv::fft::fftGetBufSizeComplex(spec, workBytes) : kv::fft::fftGetBufSizeReal(spec, workBytes);
  }
};

// Holds one aligned allocation and frees it on scope exit, so every early error return releases
// it.
struct Block {
  void* p = nullptr;
  ~Block() { kv::alignedFree(p); }
};

// ---- auto-correlation ----

IppStatus autoCorrReal(const Ipp64f* src, int srcLen, Ipp64f* dst, int dstLen) {
  // Only lags below both lengths are computed; lags from srcLen up to dstLen are zero-filled at
  // the end, since no terms overlap there.
  const int64_t L = std::min(srcLen, dstLen);
  // Below 600 lags the direct sum is used, accumulated in long double and rounded once per lag.
  if (L < 600) {
    for (int64_t k = 0; k < L; ++k) {
      Ext acc = 0;
      for (int64_t n = 0; n < srcLen - k; ++n) acc += static_cast<Ext>(src[n]) * src[n + k];
      dst[k] = static_cast<double>(acc);
    }
  } else {
    // An FFT length of at least 2*srcLen leaves enough zero padding that circular wrap-around adds
    // nothing to lags 0..srcLen-1; for example, srcLen 700 gives N = 2048.
    const int m = orderFor(2 * int64_t(srcLen), 1);
    const int64_t N = int64_t(1) << std::min(m, 62);
    Plan plan;
    int workBytes = 0;
    IppStatus st = plan.init(m, false, &workBytes);
    if (st != ippStsNoErr) return st;
    Block work, q;
    if (workBytes > 0 && !(work.p = kv::alignedAlloc(workBytes))) return ippStsMemAllocErr;
    if (!(q.p = kv::alignedAlloc64f(N))) return ippStsMemAllocErr;
    double* v = static_cast<double*>(q.p);
    auto* w = static_cast<Ipp8u*>(work.p);
    std::memcpy(v, src, sizeof(double) * srcLen);
    std::memset(v + srcLen, 0, sizeof(double) * (N - srcLen));
    if ((st = kv::corr::fftForwardRealPack(v, v, plan.spec, w)) != ippStsNoErr) return st;
    // Multiplying the packed spectrum by its own conjugate gives |X|^2; the inverse then divides
    // by N, so the result is the unscaled correlation sum.
    kv::corr::mulPackConj(v, v, static_cast<int>(N));
    if ((st = kv::corr::fftInverseRealPack(v, v, plan.spec, w)) != ippStsNoErr) return st;
    std::memcpy(dst, v, sizeof(double) * L);
  }
  for (int64_t k = L; k < dstLen; ++k) dst[k] = 0.0;
  return ippStsNoErr;
}

IppStatus autoCorrComplex(const Ipp64fc* src, int srcLen, Ipp64fc* dst, int dstLen) {
  const int64_t L = std::min(srcLen, dstLen);
  // The direct path is used below 96 lags; each lag sums conj(src[n]) * src[n+k] in long double.
  if (L < 96) {
    for (int64_t k = 0; k < L; ++k) {
      Ext re = 0, im = 0;
      for (int64_t n = 0; n < srcLen - k; ++n) {
        const Ext a = src[n].re, b = src[n].im, c = src[n + k].re, d = src[n + k].im;
        re += a * c + b * d;
        im += a * d - b * c;
      }
      dst[k] = {static_cast<double>(re), static_cast<double>(im)};
    }
  } else {
    const int m = orderFor(2 * int64_t(srcLen), 1);
    const int64_t N = int64_t(1) << std::min(m, 61);
    Plan plan;
    int workBytes = 0;
    IppStatus st = plan.init(m, true, &workBytes);
    if (st != ippStsNoErr) return st;
    Block work, q;
    if (workBytes > 0 && !(work.p = kv::alignedAlloc(workBytes))) return ippStsMemAllocErr;
    // The buffer is 2N: the first half holds the spectrum and the second half its conjugate copy,
    // so the in-place product v *= conj(v) gives |X|^2.
    if (!(q.p = kv::alignedAlloc64fc(2 * N))) return ippStsMemAllocErr;
    auto* v = static_cast<Ipp64fc*>(q.p);
    auto* w = static_cast<Ipp8u*>(work.p);
    std::memcpy(v, src, sizeof(Ipp64fc) * srcLen);
    std::memset(static_cast<void*>(v + srcLen), 0, sizeof(Ipp64fc) * (N - srcLen));
    if ((st = kv::fft::fftForwardComplex(v, v, plan.spec, w)) != ippStsNoErr) return st;
    kv::corr::conjComplex(v, v + N, static_cast<int>(N));
    sl::ippsMul_64fc_I(v + N, v, static_cast<int>(N));
    if ((st = kv::fft::fftInverseComplex(v, v, plan.spec, w)) != ippStsNoErr) return st;
    std::memcpy(static_cast<void*>(dst), v, sizeof(Ipp64fc) * L);
  }
  for (int64_t k = L; k < dstLen; ++k) dst[k] = {0.0, 0.0};
  return ippStsNoErr;
}

// Negative statuses are errors and are passed through unscaled; zero and positive statuses keep
// their value after scaling. The scale is 1/srcLen, computed in long double.
IppStatus normA(IppStatus st, int srcLen, double* dst, int64_t count) {
  if (st < 0) return st;
  const double f = static_cast<double>(1.0L / static_cast<Ext>(srcLen));
  sl::ippsMulC_64f_I(f, dst, static_cast<int>(count));
  return st;
}

// Divides lag k by srcLen - k, the number of terms in its sum; for example, srcLen 10 and lag 3
// give a divisor of 7. Because L <= srcLen the divisor is at least 1. per = 2 repeats each divisor
// for the real and imaginary doubles of a complex value.
IppStatus normB(IppStatus st, int srcLen, double* dst, int64_t L, int per) {
  if (st < 0) return st;
  Block div;
  if (!(div.p = kv::alignedAlloc64f(L * per))) return ippStsMemAllocErr;
  double* d = static_cast<double*>(div.p);
  for (int64_t k = 0; k < L; ++k)
    for (int j = 0; j < per; ++j) d[per * k + j] = static_cast<double>(srcLen - k);
  sl::ippsDiv_64f_I(d, dst, static_cast<int>(L * per));
  return st;
}

// ---- cross-correlation ----

inline void mulAcc(Ext& acc, double a, double b) { acc += static_cast<Ext>(a) * b; }

template <bool Cplx>
using Elem = std::conditional_t<Cplx, Ipp64fc, Ipp64f>;

// Fills dst[n] with the sum over i of conj(src1[i]) * src2[n + lowLag + i], for n in 0..dstLen-1;
// terms outside either input count as zero.
template <bool Cplx>
IppStatus crossCorr(const Elem<Cplx>* src1, int len1, const Elem<Cplx>* src2, int len2, Elem<Cplx>* dst,
                    int dstLen, int lowLag) {
  using E = Elem<Cplx>;
  const E zero{};
  int64_t lag = lowLag;
  int64_t count = dstLen;
  // The unshifted lowLag is kept for the FFT output offset, which must still point at the first
  // wanted lag after the leading zeros are skipped.
  const int64_t callerLag = lowLag;
  // Lags at or below -len1 have no overlap. With len1 = 4 and lowLag = -6, z = 3 zeros are written
  // and lag becomes -3, the first lag with an overlap.
  if (lag + len1 <= 0) {
    const int64_t z = std::min<int64_t>(1 - lag - len1, count);
    for (int64_t i = 0; i < z; ++i) dst[i] = zero;
    if (z >= count) return ippStsNoErr;
    dst += z;
    count -= z;
    lag = 1 - int64_t(len1);
  }
  // Lags at or above len2 have no overlap either, so C is the number of lags from the current lag
  // up to len2 - 1, and any outputs past it are zeroed.
  const int64_t C = std::max<int64_t>(int64_t(len2) - lag, 0);
  if (count > C) {
    for (int64_t i = C; i < count; ++i) dst[i] = zero;
    count = C;
  }
  if (count == 0) return ippStsNoErr;
  // Rough cost estimate used to choose the path: the remaining lag count scaled by the ratio of
  // the shorter to the longer input. Up to 511 the direct sums run; above that the FFT path runs.
  const Ext weight = std::trunc(static_cast<Ext>(count) * std::min(len1, len2) / std::max(len1, len2));
  if (weight <= 511) {
    for (int64_t n = 0; n < count; ++n) {
      // Terms i with 0 <= n + lag + i < len2.
      const int64_t base = n + lag;
      // Bounds i to the overlap: i >= -base keeps the src2 index non-negative, and i < len2 - base
      // keeps it in range.
      const int64_t i0 = std::max<int64_t>(0, -base), i1 = std::min<int64_t>(len1, len2 - base);
      if constexpr (Cplx) {
        Ext re = 0, im = 0;
        for (int64_t i = i0; i < i1; ++i) {
          const Ext a = src1[i].re, b = src1[i].im, c = src2[base + i].re, d = src2[base + i].im;
          re += a * c + b * d;  // conj(src1) * src2
          im += a * d - b * c;
        }
        dst[n] = {static_cast<double>(re), static_cast<double>(im)};
      } else {
        Ext acc = 0;
        for (int64_t i = i0; i < i1; ++i) mulAcc(acc, src1[i], src2[base + i]);
        dst[n] = static_cast<double>(acc);
      }
    }
    return ippStsNoErr;
  }
  // D is the full linear correlation length (lags 1-len1 through len2-1). With N >= D the circular
  // product never wraps onto a wanted lag.
  const int64_t D = int64_t(len1) + len2 - 1;
  const int m = orderFor(D, 1);
  const int64_t N = int64_t(1) << std::min(m, 60);
  // Because src2 sits at offset len1-1 in S, circular output j holds lag j-(len1-1). After the
  // leading-zero shift, lag is 1-len1 and this clamps to 0.
  const int64_t offset = std::max<int64_t>(callerLag + len1 - 1, 0);
  Plan plan;
  int workBytes = 0;
  IppStatus st = plan.init(m, Cplx, &workBytes);
  if (st != ippStsNoErr) return st;
  Block work, vec;
  if (workBytes > 0 && !(work.p = kv::alignedAlloc(workBytes))) return ippStsMemAllocErr;
  // One block of 2N elements holds R (src1) and S (src2), both zero-padded to N.
  if (!(vec.p = Cplx ? kv::alignedAlloc64fc(2 * N) : static_cast<void*>(kv::alignedAlloc64f(2 * N))))
    return ippStsMemAllocErr;
  auto* w = static_cast<Ipp8u*>(work.p);
  E* R = static_cast<E*>(vec.p);
  E* S = R + N;
  std::fill(R, R + 2 * N, zero);
  std::copy(src1, src1 + len1, R);
  // Shifts src2 by len1-1 so that negative lags land on non-negative indices; len1-1+len2 = D fits
  // within N.
  std::copy(src2, src2 + len2, S + (len1 - 1));
  if constexpr (Cplx) {
    if ((st = kv::fft::fftForwardComplex(R, R, plan.spec, w)) != ippStsNoErr) return st;
    if ((st = kv::fft::fftForwardComplex(S, S, plan.spec, w)) != ippStsNoErr) return st;
    kv::corr::conjComplexInPlace(R, static_cast<int>(N));
    sl::ippsMul_64fc_I(S, R, static_cast<int>(N));
    if ((st = kv::fft::fftInverseComplex(R, S, plan.spec, w)) != ippStsNoErr) return st;
  } else {
    if ((st = kv::corr::fftForwardRealPack(R, R, plan.spec, w)) != ippStsNoErr) return st;
    if ((st = kv::corr::fftForwardRealPack(S, S, plan.spec, w)) != ippStsNoErr) return st;
    // mulPackConj computes R = S * conj(R) in packed layout, the real counterpart of the complex
    // steps above. The inverse writes into S, which the final copy reads.
    kv::corr::mulPackConj(S, R, static_cast<int>(N));
    if ((st = kv::corr::fftInverseRealPack(R, S, plan.spec, w)) != ippStsNoErr) return st;
  }
  std::copy(S + offset, S + offset + count, dst);
  return st;
}

// ---- convolution ----

void convDirect(const double* A, int64_t La, const double* B, int64_t Lb, double* dst) {
  const int64_t D = La + Lb - 1;
  // For short A the whole output is zeroed and then accumulated. Each addition is rounded back to
  // double, so only the product is formed in long double.
  if (La <= 4095) {
    std::fill(dst, dst + D, 0.0);
    for (int64_t i = 0; i < Lb; ++i) {
      const Ext b = B[i];
      double* d = dst + i;
      for (int64_t j = 0; j < La; ++j) d[j] = static_cast<double>(d[j] + b * A[j]);
    }
    return;
  }
  // A is processed in blocks of 4096 samples. Block [j0, j1) reaches outputs j0..j1+Lb-2, and all
  // outputs below j0+Lb-1 were already reached by earlier blocks. So only the new tail is zeroed,
  // which relies on the blocks running in increasing j0.
  for (int64_t j0 = 0; j0 < La; j0 += 4096) {
    const int64_t j1 = std::min<int64_t>(j0 + 4096, La);
    // Outputs this block reaches for the first time.
    const int64_t z0 = j0 == 0 ? 0 : j0 + Lb - 1;
    std::fill(dst + z0, dst + (j1 + Lb - 1), 0.0);
    for (int64_t i = 0; i < Lb; ++i) {
      const Ext b = B[i];
      double* d = dst + i;
      for (int64_t j = j0; j < j1; ++j) d[j] = static_cast<double>(d[j] + b * A[j]);
    }
  }
}

IppStatus convFFT(const double* A, int64_t La, const double* B, int64_t Lb, double* dst) {
  const int64_t D = La + Lb - 1;
  const int m = orderFor(D, 2);
  const int64_t N = int64_t(1) << std::min(m, 60);
  Plan plan;
  int workBytes = 0;
  IppStatus st = plan.init(m, false, &workBytes);
  if (st != ippStsNoErr) return st;
  Block blk;
  // 16*N bytes covers the two N-double arrays P and Q; the work buffer follows them in the same
  // allocation.
  if (!(blk.p = kv::alignedAlloc(16 * N + workBytes))) return ippStsMemAllocErr;
  double* P = static_cast<double*>(blk.p);
  double* Q = P + N;
  auto* w = workBytes > 0 ? reinterpret_cast<Ipp8u*>(Q + N) : nullptr;
  std::fill(P, P + 2 * N, 0.0);
  std::copy(A, A + La, P);
  std::copy(B, B + Lb, Q);
  // The unpacked forward transform leaves element 0 real (DC) and, for even N, element 1 real
  // (Nyquist), followed by re/im pairs; mulPerm expects exactly this layout.
  if ((st = kv::corr::fftForwardReal(P, P, plan.spec, w)) != ippStsNoErr) return st;
  if ((st = kv::corr::fftForwardReal(Q, Q, plan.spec, w)) != ippStsNoErr) return st;
  // Q becomes P*Q element-wise, and the inverse divides by N. Since N >= D, the circular
  // convolution equals the linear one over the first D samples.
  kv::corr::mulPerm(P, Q, static_cast<int>(N));
  st = kv::corr::fftInverseReal(Q, Q, plan.spec, w);
  if (st != ippStsNoErr) return st;
  std::copy(Q, Q + D, dst);
  return st;
}

IppStatus convOverlapSave(const double* A, int64_t La, const double* B, int64_t Lb, double* dst) {
  const int64_t D = La + Lb - 1;
  // N is at least 4*Lb; for example, Lb = 100 gives b = 8, N = 512 and S = 413 new output samples
  // per block.
  const int b = orderFor(2 * Lb, 2);
  const int m = b + 1;
  const int64_t N = int64_t(1) << std::min(m, 60);
  const int64_t S = N - Lb + 1;
  Plan plan;
  int workBytes = 0;
  IppStatus st = plan.init(m, false, &workBytes);
  if (st != ippStsNoErr) return st;
  Block blk;
  if (!(blk.p = kv::alignedAlloc(16 * N + workBytes))) return ippStsMemAllocErr;
  double* H = static_cast<double*>(blk.p);
  double* G = H + N;
  auto* w = workBytes > 0 ? reinterpret_cast<Ipp8u*>(G + N) : nullptr;
  // The filter spectrum H is computed once and reused for every block.
  std::fill(H, H + N, 0.0);
  std::copy(B, B + Lb, H);
  if ((st = kv::corr::fftForwardReal(H, H, plan.spec, w)) != ippStsNoErr) return st;
  for (int64_t p = 0; p < D; p += S) {
    // The first block has no history and reads S samples from A[0]. Later blocks also read the
    // Lb-1 samples before p, whose wrapped outputs land in G[0..Lb-2] and are skipped.
    const int64_t t = p == 0 ? 0 : Lb - 1;
    const int64_t first = p - t;
    // Clamps the read at the end of A; the rest of G stays zero, which supplies the convolution
    // tail.
    const int64_t take = std::max<int64_t>(0, std::min(La - first, t + S));
    std::fill(G, G + N, 0.0);
    if (take > 0) std::copy(A + first, A + first + take, G);
    if ((st = kv::corr::fftForwardReal(G, G, plan.spec, w)) != ippStsNoErr) return st;
    kv::corr::mulPerm(H, G, static_cast<int>(N));
    if ((st = kv::corr::fftInverseReal(G, G, plan.spec, w)) != ippStsNoErr) return st;
    // The last block is cut so that no more than D outputs are written.
    const int64_t outs = std::min(S, D - p);
    std::copy(G + t, G + t + outs, dst + p);
  }
  return st;
}

}  // namespace

// ---- packed spectra ----

IppStatus kv::corr::fftForwardReal(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work) {
  // Keeps the library's native layout, with DC at element 0 and, for even N, Nyquist at element 1.
  return kv::fft::fftForwardReal(src, dst, plan, work);
}

IppStatus kv::corr::fftInverseReal(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work) {
  return kv::fft::fftInverseReal(src, dst, plan, work);
}

// Converts the native layout to packed form: DC, then re/im pairs, then the Nyquist term last. For
// N <= 2 the two layouts coincide.
IppStatus kv::corr::fftForwardRealPack(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work) {
  const IppStatus st = kv::fft::fftForwardReal(src, dst, plan, work);
  if (st != ippStsNoErr) return st;
  const int64_t N = int64_t(1) << plan->order;
  if (N > 2) {
    const double half = dst[1];
    std::memmove(dst + 1, dst + 2, sizeof(double) * (N - 2));
    dst[N - 1] = half;
  }
  return st;
}

IppStatus kv::corr::fftInverseRealPack(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work) {
  if (!plan) return ippStsNullPtrErr;
  if (plan->kind != kv::fft::kKindReal) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const int64_t N = int64_t(1) << plan->order;
  if (N > 2) {
    // The last element and the first are saved before the overlapping move, since with src == dst
    // that move overwrites src[N-1].
    const double x0 = src[0], half = src[N - 1];
    std::memmove(dst + 2, src + 1, sizeof(double) * (N - 2));
    dst[0] = x0;
    dst[1] = half;
  } else if (src != dst) {
    std::memcpy(dst, src, sizeof(double) * N);
  }
  return kv::fft::fftInverseReal(dst, dst, plan, work);
}

IppStatus kv::corr::mulPerm(const double* src, double* srcDst, int N) {
  if (!src || !srcDst) return ippStsNullPtrErr;
  if (N < 1) return ippStsSizeErr;
  // The DC term is real, so it is a plain product. For even N, element 1 is the real Nyquist term
  // and the pairs start at 2; for odd N the pairs start at 1.
  srcDst[0] = static_cast<double>(static_cast<Ext>(src[0]) * srcDst[0]);
  int64_t k = 1;
  if ((N & 1) == 0 && N >= 2) {
    srcDst[1] = static_cast<double>(static_cast<Ext>(src[1]) * srcDst[1]);
    k = 2;
  }
  for (; k + 1 < N; k += 2) {
    const Ext a = src[k], b = src[k + 1], c = srcDst[k], d = srcDst[k + 1];
    srcDst[k] = static_cast<double>(a * c - b * d);
    srcDst[k + 1] = static_cast<double>(a * d + b * c);
  }
  return ippStsNoErr;
}

// Computes srcDst = src * conj(srcDst) in packed layout; when both arguments are the same buffer,
// this yields |X|^2.
IppStatus kv::corr::mulPackConj(const double* src, double* srcDst, int N) {
  if (!src || !srcDst) return ippStsNullPtrErr;
  if (N < 1) return ippStsSizeErr;
  srcDst[0] = static_cast<double>(static_cast<Ext>(src[0]) * srcDst[0]);
  if ((N & 1) == 0 && N >= 2) srcDst[N - 1] = static_cast<double>(static_cast<Ext>(src[N - 1]) * srcDst[N - 1]);
  const int64_t lastPair = (N & 1) == 0 ? N - 2 : N - 1;  // pairs end before element N-1 for even N
  // For N = 8 the pairs are (1,2), (3,4) and (5,6), with element 7 the real Nyquist term.
  for (int64_t k = 1; k + 1 <= lastPair; k += 2) {
    const Ext a = src[k], b = src[k + 1], c = srcDst[k], d = srcDst[k + 1];
    srcDst[k] = static_cast<double>(a * c + b * d);
    srcDst[k + 1] = static_cast<double>(b * c - a * d);
  }
  return ippStsNoErr;
}

IppStatus kv::corr::copyComplex(const Ipp64fc* src, Ipp64fc* dst, int n) {
  if (!src || !dst) return ippStsNullPtrErr;
  if (n < 1) return ippStsSizeErr;
  for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
  return ippStsNoErr;
}

// Each element is read before it is written, so dst may equal src.
IppStatus kv::corr::conjComplex(const Ipp64fc* src, Ipp64fc* dst, int n) {
  if (!src || !dst) return ippStsNullPtrErr;
  if (n < 1) return ippStsSizeErr;
  for (int64_t i = 0; i < n; ++i) dst[i] = {src[i].re, -src[i].im};
  return ippStsNoErr;
}

IppStatus kv::corr::conjComplexInPlace(Ipp64fc* v, int n) {
  if (!v) return ippStsNullPtrErr;
  if (n < 1) return ippStsSizeErr;
  for (int64_t i = 0; i < n; ++i) v[i].im = -v[i].im;
  return ippStsNoErr;
}

// ---- IPP entry points ----

IppStatus kv::own::SLBasicDispatcher::ippsAutoCorr_64f(const Ipp64f* pSrc, int srcLen, Ipp64f* pDst, int dstLen) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (srcLen < 1 || dstLen < 1) return ippStsSizeErr;
  return autoCorrReal(pSrc, srcLen, pDst, dstLen);
}

IppStatus kv::own::SLBasicDispatcher::ippsAutoCorr_NormA_64f(const Ipp64f* pSrc, int srcLen, Ipp64f* pDst,
                                                            int dstLen) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (srcLen < 1 || dstLen < 1) return ippStsSizeErr;
  // Scales only the computed lags; the zero fill past srcLen needs no scaling.
  return normA(autoCorrReal(pSrc, srcLen, pDst, dstLen), srcLen, pDst, std::min(srcLen, dstLen));
}

IppStatus kv::own::SLBasicDispatcher::ippsAutoCorr_NormB_64f(const Ipp64f* pSrc, int srcLen, Ipp64f* pDst,
                                                            int dstLen) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (srcLen < 1 || dstLen < 1) return ippStsSizeErr;
  return normB(autoCorrReal(pSrc, srcLen, pDst, dstLen), srcLen, pDst, std::min(srcLen, dstLen), 1);
}

IppStatus kv::own::SLBasicDispatcher::ippsAutoCorr_64fc(const Ipp64fc* pSrc, int srcLen, Ipp64fc* pDst,
                                                       int dstLen) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (srcLen < 1 || dstLen < 1) return ippStsSizeErr;
  return autoCorrComplex(pSrc, srcLen, pDst, dstLen);
}

IppStatus kv::own::SLBasicDispatcher::ippsAutoCorr_NormA_64fc(const Ipp64fc* pSrc, int srcLen, Ipp64fc* pDst,
                                                             int dstLen) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (srcLen < 1 || dstLen < 1) return ippStsSizeErr;
  // Each complex value is two doubles, so the scale runs over 2L doubles.
  return normA(autoCorrComplex(pSrc, srcLen, pDst, dstLen), srcLen, reinterpret_cast<double*>(pDst),
               2 * int64_t(std::min(srcLen, dstLen)));
}

IppStatus kv::own::SLBasicDispatcher::ippsAutoCorr_NormB_64fc(const Ipp64fc* pSrc, int srcLen, Ipp64fc* pDst,
                                                             int dstLen) {
  if (!pSrc || !pDst) return ippStsNullPtrErr;
  if (srcLen < 1 || dstLen < 1) return ippStsSizeErr;
  return normB(autoCorrComplex(pSrc, srcLen, pDst, dstLen), srcLen, reinterpret_cast<double*>(pDst),
               std::min(srcLen, dstLen), 2);
}

IppStatus kv::own::SLBasicDispatcher::ippsCrossCorr_64f(const Ipp64f* pSrc1, int src1Len, const Ipp64f* pSrc2,
                                                       int src2Len, Ipp64f* pDst, int dstLen, int lowLag) {
  if (!pSrc1 || !pSrc2 || !pDst) return ippStsNullPtrErr;
  if (src1Len < 1 || src2Len < 1 || dstLen < 1) return ippStsSizeErr;
  return crossCorr<false>(pSrc1, src1Len, pSrc2, src2Len, pDst, dstLen, lowLag);
}

IppStatus kv::own::SLBasicDispatcher::ippsCrossCorr_64fc(const Ipp64fc* pSrc1, int src1Len, const Ipp64fc* pSrc2,
                                                        int src2Len, Ipp64fc* pDst, int dstLen, int lowLag) {
  if (!pSrc1 || !pSrc2 || !pDst) return ippStsNullPtrErr;
  if (src1Len < 1 || src2Len < 1 || dstLen < 1) return ippStsSizeErr;
  return crossCorr<true>(pSrc1, src1Len, pSrc2, src2Len, pDst, dstLen, lowLag);
}

IppStatus kv::own::SLBasicDispatcher::ippsConv_64f(const Ipp64f* pSrc1, int src1Len, const Ipp64f* pSrc2,
                                                  int src2Len, Ipp64f* pDst) {
  if (!pSrc1 || !pSrc2 || !pDst) return ippStsNullPtrErr;
  if (src1Len < 1 || src2Len < 1) return ippStsSizeErr;
  const double* A = pSrc1;
  const double* B = pSrc2;
  int64_t La = src1Len, Lb = src2Len;
  // After the swap, A is the longer input; both results are the same because convolution is
  // commutative.
  if (src1Len < src2Len) {
    std::swap(A, B);
    std::swap(La, Lb);
  }
  const int64_t D = La + Lb - 1;
  // Short outputs or short kernels use direct sums. Otherwise A shorter than 3*Lb uses a single
  // FFT, and longer A uses overlap-save with blocks sized from Lb.
  if (D < 150 || Lb < 32) {
    convDirect(A, La, B, Lb, pDst);
    return ippStsNoErr;
  }
  if (La < 3 * Lb) return convFFT(A, La, B, Lb, pDst);
  return convOverlapSave(A, La, B, Lb, pDst);
}
