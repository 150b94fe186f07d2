// The radix-4 kernel (bit-reversed input, L = 8..512 points, in place) and
// the straight-line 16-point transform with AVX2 and FMA: two complex
// values per register, so every twiddle stage runs two butterflies at a
// time.  The plain kernel in FftComplex.cpp is the reference and the
// fallback; a plan chooses between them when it is made.
#include "kernels/fft/FftAvxMath.h"
#include "kernels/fft/FftInternal.h"

namespace kv::fft::detail {
namespace {

using namespace avx;

// ts: the radix-4 table in the kernel's reading order (avxTwiddleTable).
template <bool Inv>
KV_FFT_AVX void kernel(Ipp64fc* data, int64_t L, const double* ts, bool firstDone) {
  double* d = &data[0].re;
  // First stage: 4-point DFTs of consecutive (p, q, r, s) = residues 0, 2, 1, 3.
  for (int64_t g = 0; g < (firstDone ? 0 : L); g += 4) {
    double* q = d + 2 * g;
    const __m128d p0 = _mm_loadu_pd(q), p1 = _mm_loadu_pd(q + 2), p2 = _mm_loadu_pd(q + 4), p3 = _mm_loadu_pd(q + 6);
    const __m128d s1 = _mm_add_pd(p0, p1), d1 = _mm_sub_pd(p0, p1);
    const __m128d s2 = _mm_add_pd(p2, p3), d2 = _mm_sub_pd(p2, p3);
    const __m128d r = rot128<Inv>(d2);
    _mm_storeu_pd(q, _mm_add_pd(s1, s2));
    _mm_storeu_pd(q + 4, _mm_sub_pd(s1, s2));
    _mm_storeu_pd(q + 2, _mm_add_pd(d1, r));
    _mm_storeu_pd(q + 6, _mm_sub_pd(d1, r));
  }
  int64_t S = 16;
  if ((L & 0x2AA) != 0) {  // odd order: radix-2 stage joining 4-point DFTs
    const double c = 0.7071067811865476;
    const double si = Inv ? 1.0 : -1.0;  // imaginary sign of w8
    const __m256d w01 = _mm256_setr_pd(1.0, 0.0, c, si * c);
    const __m256d w23 = _mm256_setr_pd(0.0, si, -c, si * c);
    for (int64_t g = 0; g < L; g += 8) {
      double* lo = d + 2 * g;
      double* hi = lo + 8;
      const __m256d a0 = _mm256_loadu_pd(lo), a1 = _mm256_loadu_pd(lo + 4);
      const __m256d b0 = cmul<false>(_mm256_loadu_pd(hi), w01);
      const __m256d b1 = cmul<false>(_mm256_loadu_pd(hi + 4), w23);
      _mm256_storeu_pd(lo, _mm256_add_pd(a0, b0));
      _mm256_storeu_pd(lo + 4, _mm256_add_pd(a1, b1));
      _mm256_storeu_pd(hi, _mm256_sub_pd(a0, b0));
      _mm256_storeu_pd(hi + 4, _mm256_sub_pd(a1, b1));
    }
    S = 32;
  }
  for (; S <= L; S *= 4) {
    const int64_t Q = S / 4;
    // twiddles outermost: each pair's six vectors serve every group
    const double* w = ts;
    for (int64_t j = 0; j < Q; j += 2, w += 24) {
      const __m256d w2r = _mm256_load_pd(w), w2i = _mm256_load_pd(w + 4);
      const __m256d w1r = _mm256_load_pd(w + 8), w1i = _mm256_load_pd(w + 12);
      const __m256d w3r = _mm256_load_pd(w + 16), w3i = _mm256_load_pd(w + 20);
      for (int64_t g = 0; g < L; g += S) {
        double* q0 = d + 2 * (g + j);
        double* q1 = q0 + 2 * Q;
        double* q2 = q1 + 2 * Q;
        double* q3 = q2 + 2 * Q;
        const __m256d A = _mm256_loadu_pd(q0);
        const __m256d B = cmulSplit<Inv>(_mm256_loadu_pd(q1), w2r, w2i);
        const __m256d C = cmulSplit<Inv>(_mm256_loadu_pd(q2), w1r, w1i);
        const __m256d D = cmulSplit<Inv>(_mm256_loadu_pd(q3), w3r, w3i);
        const __m256d s1 = _mm256_add_pd(A, B), d1 = _mm256_sub_pd(A, B);
        const __m256d s2 = _mm256_add_pd(C, D), r = rot<Inv>(_mm256_sub_pd(C, D));
        _mm256_storeu_pd(q0, _mm256_add_pd(s1, s2));
        _mm256_storeu_pd(q2, _mm256_sub_pd(s1, s2));
        _mm256_storeu_pd(q1, _mm256_add_pd(d1, r));
        _mm256_storeu_pd(q3, _mm256_sub_pd(d1, r));
      }
    }
    ts += 12 * Q;
  }
}

KV_FFT_AVX inline void storeScaled(double* y, bool scaled, __m256d f, __m256d v) {
  _mm256_storeu_pd(y, scaled ? _mm256_mul_pd(v, f) : v);
}

// 16 points straight through: 4-point DFTs over the stride-4 residues
// (pairs of residues per register), twiddles w16^(r k1), then 4-point DFTs
// across the residues, written in natural order.  All input is read first.
template <bool Inv>
KV_FFT_AVX void dft16(const Ipp64fc* src, Ipp64fc* dst, bool scaled, double f) {
  const double* x = &src[0].re;
  double* y = &dst[0].re;
  constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898, h = 0.7071067811865476;
  // forward twiddles (cmul<Inv> conjugates them): residues 0, 1 and 2, 3 for k1 = 1..3
  const __m256d wa[3] = {_mm256_setr_pd(1.0, 0.0, c1, -s1), _mm256_setr_pd(1.0, 0.0, h, -h),
                         _mm256_setr_pd(1.0, 0.0, s1, -c1)};
  const __m256d wb[3] = {_mm256_setr_pd(h, -h, s1, -c1), _mm256_setr_pd(0.0, -1.0, -h, -h),
                         _mm256_setr_pd(-h, -h, -c1, s1)};
  __m256d za[4], zb[4];
  for (int half = 0; half < 2; ++half) {
    const double* xh = x + 4 * half;  // residues 2 half, 2 half + 1
    const __m256d p0 = _mm256_loadu_pd(xh), p1 = _mm256_loadu_pd(xh + 8);
    const __m256d p2 = _mm256_loadu_pd(xh + 16), p3 = _mm256_loadu_pd(xh + 24);
    const __m256d a0 = _mm256_add_pd(p0, p2), a1 = _mm256_sub_pd(p0, p2);
    const __m256d a2 = _mm256_add_pd(p1, p3), a3 = rot<Inv>(_mm256_sub_pd(p1, p3));
    __m256d* z = half ? zb : za;
    const __m256d* w = half ? wb : wa;
    z[0] = _mm256_add_pd(a0, a2);
    z[1] = cmul<Inv>(_mm256_add_pd(a1, a3), w[0]);
    z[2] = cmul<Inv>(_mm256_sub_pd(a0, a2), w[1]);
    z[3] = cmul<Inv>(_mm256_sub_pd(a1, a3), w[2]);
  }
  const __m256d fv = _mm256_set1_pd(f);
  for (int k1 = 0; k1 < 4; k1 += 2) {
    // lanes: residues (0, 1) + (2, 3) and their differences, for k1 and k1 + 1
    const __m256d s0 = _mm256_add_pd(za[k1], zb[k1]), d0 = _mm256_sub_pd(za[k1], zb[k1]);
    const __m256d s1v = _mm256_add_pd(za[k1 + 1], zb[k1 + 1]), d1 = _mm256_sub_pd(za[k1 + 1], zb[k1 + 1]);
    const __m256d slo = _mm256_permute2f128_pd(s0, s1v, 0x20), shi = _mm256_permute2f128_pd(s0, s1v, 0x31);
    const __m256d dlo = _mm256_permute2f128_pd(d0, d1, 0x20);
    const __m256d dhi = rot<Inv>(_mm256_permute2f128_pd(d0, d1, 0x31));
    storeScaled(y + 2 * k1, scaled, fv, _mm256_add_pd(slo, shi));
    storeScaled(y + 2 * (k1 + 8), scaled, fv, _mm256_sub_pd(slo, shi));
    storeScaled(y + 2 * (k1 + 4), scaled, fv, _mm256_add_pd(dlo, dhi));
    storeScaled(y + 2 * (k1 + 12), scaled, fv, _mm256_sub_pd(dlo, dhi));
  }
}

}  // namespace

void radix4Avx(Ipp64fc* data, int64_t L, const double* avxTable, bool inverse, bool firstDone) {
  if (inverse)
    kernel<true>(data, L, avxTable, firstDone);
  else
    kernel<false>(data, L, avxTable, firstDone);
}

void dft16Avx(const Ipp64fc* src, Ipp64fc* dst, bool inverse, bool scaled, double factor) {
  if (inverse)
    dft16<true>(src, dst, scaled, factor);
  else
    dft16<false>(src, dst, scaled, factor);
}

int64_t avxTwiddleDoubles(int a) {
  const int64_t L = int64_t(1) << a;
  int64_t total = 0;
  for (int64_t S = (a % 2) ? 32 : 16; S <= L; S *= 4) total += 12 * (S / 4);
  return total;
}

void avxTwiddleTable(double* out, const double* t, int a) {
  const int64_t L = int64_t(1) << a;
  for (int64_t S = (a % 2) ? 32 : 16; S <= L; S *= 4) {
    const int64_t stride = 6 * (L / S);
    for (int64_t j = 0; j < S / 4; j += 2) {
      const double* w0 = t + j * stride;
      const double* w1 = w0 + stride;
      static constexpr int kOrder[3] = {2, 0, 4};  // w^2j, w^j, w^3j
      for (int idx : kOrder) {
        for (int part = 0; part < 2; ++part) {
          out[0] = out[1] = w0[idx + part];
          out[2] = out[3] = w1[idx + part];
          out += 4;
        }
      }
    }
  }
}

}  // namespace kv::fft::detail
