// The radix-4 kernel (bit-reversed input, L = 8..512 points, in place) with
// AVX2 and FMA: two complex values per register, so every twiddle stage runs
// two butterflies at a time.  Chosen at run time when the processor has
// them; the scalar kernel in FftComplex.cpp is the reference and the
// fallback.
#include <immintrin.h>

#include "kernels/fft/FFTSpec.h"

namespace kv::fft::detail {
namespace {

#define KV_AVX __attribute__((target("avx2,fma")))

// a * w (Inv: a * conj(w)), two complex values per register.
template <bool Inv>
KV_AVX inline __m256d cmul(__m256d a, __m256d w) {
  const __m256d wr = _mm256_movedup_pd(w);
  const __m256d wi = _mm256_permute_pd(w, 0xF);
  const __m256d as = _mm256_permute_pd(a, 0x5);
  if (Inv) return _mm256_fmsubadd_pd(a, wr, _mm256_mul_pd(as, wi));
  return _mm256_fmaddsub_pd(a, wr, _mm256_mul_pd(as, wi));
}

// -i * d (forward) or +i * d (inverse).
template <bool Inv>
KV_AVX inline __m256d rot(__m256d d) {
  const __m256d sw = _mm256_permute_pd(d, 0x5);
  const __m256d sign = Inv ? _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0) : _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  return _mm256_xor_pd(sw, sign);
}

template <bool Inv>
KV_AVX inline __m128d rot128(__m128d d) {
  const __m128d sw = _mm_shuffle_pd(d, d, 1);
  const __m128d sign = Inv ? _mm_setr_pd(-0.0, 0.0) : _mm_setr_pd(0.0, -0.0);
  return _mm_xor_pd(sw, sign);
}

// a * w (Inv: a * conj(w)) with w given as its real and imaginary parts,
// each twice: the same arithmetic as cmul, without the twiddle shuffles.
template <bool Inv>
KV_AVX inline __m256d cmulSplit(__m256d a, __m256d wr, __m256d wi) {
  const __m256d as = _mm256_permute_pd(a, 0x5);
  if (Inv) return _mm256_fmsubadd_pd(a, wr, _mm256_mul_pd(as, wi));
  return _mm256_fmaddsub_pd(a, wr, _mm256_mul_pd(as, wi));
}

template <bool Inv>
KV_AVX void kernel(Ipp64fc* data, int64_t L, const double* t, const double* ts, bool firstDone = false) {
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
  if (ts) {  // twiddles in the kernel's reading order (avxTwiddleTable)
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
    return;
  }
  for (; S <= L; S *= 4) {
    const int64_t Q = S / 4;
    const int64_t stride = 6 * (L / S);
    for (int64_t g = 0; g < L; g += S) {
      double* q0 = d + 2 * g;
      double* q1 = q0 + 2 * Q;
      double* q2 = q1 + 2 * Q;
      double* q3 = q2 + 2 * Q;
      const double* w = t;
      for (int64_t j = 0; j < Q; j += 2, w += 2 * stride) {
        const double* wn = w + stride;
        const __m256d w1 = _mm256_loadu2_m128d(wn, w);
        const __m256d w2 = _mm256_loadu2_m128d(wn + 2, w + 2);
        const __m256d w3 = _mm256_loadu2_m128d(wn + 4, w + 4);
        const __m256d A = _mm256_loadu_pd(q0 + 2 * j);
        const __m256d B = cmul<Inv>(_mm256_loadu_pd(q1 + 2 * j), w2);
        const __m256d C = cmul<Inv>(_mm256_loadu_pd(q2 + 2 * j), w1);
        const __m256d D = cmul<Inv>(_mm256_loadu_pd(q3 + 2 * j), w3);
        const __m256d s1 = _mm256_add_pd(A, B), d1 = _mm256_sub_pd(A, B);
        const __m256d s2 = _mm256_add_pd(C, D), r = rot<Inv>(_mm256_sub_pd(C, D));
        _mm256_storeu_pd(q0 + 2 * j, _mm256_add_pd(s1, s2));
        _mm256_storeu_pd(q2 + 2 * j, _mm256_sub_pd(s1, s2));
        _mm256_storeu_pd(q1 + 2 * j, _mm256_add_pd(d1, r));
        _mm256_storeu_pd(q3 + 2 * j, _mm256_sub_pd(d1, r));
      }
    }
  }
}

// Radix-2 passes joining 512-point blocks (see FftBlocked.cpp).
template <bool Inv>
KV_AVX void combine(Ipp64fc* data, int64_t L, const double* ct) {
  double* d = &data[0].re;
  constexpr int64_t kRun = 64;
  for (int64_t m = 512; m < L; m *= 2) {
    const int64_t stride = 2 * (L / (2 * m));  // doubles between twiddles
    const int64_t half = m / 2;
    for (int64_t k0 = 0; k0 < half; k0 += kRun) {
      for (int64_t base = 0; base < L; base += 2 * m) {
        double* lo = d + 2 * base;
        double* hi = lo + 2 * m;
        for (int64_t k = k0; k < k0 + kRun; k += 2) {
          const double* w = ct + k * stride;
          const __m256d wv = _mm256_loadu2_m128d(w + stride, w);
          const __m256d v = cmul<Inv>(_mm256_loadu_pd(hi + 2 * k), wv);
          const __m256d u = _mm256_loadu_pd(lo + 2 * k);
          _mm256_storeu_pd(lo + 2 * k, _mm256_add_pd(u, v));
          _mm256_storeu_pd(hi + 2 * k, _mm256_sub_pd(u, v));
          const int64_t k2 = k + half;
          const __m256d v2 = rot<Inv>(cmul<Inv>(_mm256_loadu_pd(hi + 2 * k2), wv));
          const __m256d u2 = _mm256_loadu_pd(lo + 2 * k2);
          _mm256_storeu_pd(lo + 2 * k2, _mm256_add_pd(u2, v2));
          _mm256_storeu_pd(hi + 2 * k2, _mm256_sub_pd(u2, v2));
        }
      }
    }
  }
}

// The radix-4 kernel over L bit-reversed "points" of four complex values
// each (rows of 8 doubles): four column transforms at once, every twiddle
// shared by the four columns.  The first stage reads its points from x
// (rows rowStride doubles apart) times the column twiddles tw, the middle
// stages run in d, and the last stage writes its points to y (rows
// rowStride doubles apart), so the strided rows are touched by arithmetic
// passes only.
KV_AVX inline __m256d ldRow(const double* d, int64_t row, int h) { return _mm256_loadu_pd(d + 8 * row + 4 * h); }
KV_AVX inline void stRow(double* d, int64_t row, int h, __m256d v) { _mm256_storeu_pd(d + 8 * row + 4 * h, v); }

template <bool Inv>
KV_AVX void columnGroup(const double* x, double* y, int64_t rowStride, const double* tw, double* d, int64_t L,
                        const double* t) {
  for (int64_t g = 0; g < L; g += 4)
    for (int h = 0; h < 2; ++h) {
      __m256d p[4];
      for (int i = 0; i < 4; ++i)
        p[i] = cmul<Inv>(_mm256_loadu_pd(x + rowStride * (g + i) + 4 * h), _mm256_loadu_pd(tw + 8 * (g + i) + 4 * h));
      const __m256d s1 = _mm256_add_pd(p[0], p[1]), d1 = _mm256_sub_pd(p[0], p[1]);
      const __m256d s2 = _mm256_add_pd(p[2], p[3]), r = rot<Inv>(_mm256_sub_pd(p[2], p[3]));
      stRow(d, g, h, _mm256_add_pd(s1, s2));
      stRow(d, g + 2, h, _mm256_sub_pd(s1, s2));
      stRow(d, g + 1, h, _mm256_add_pd(d1, r));
      stRow(d, g + 3, h, _mm256_sub_pd(d1, r));
    }
  int64_t S = 16;
  if ((L & 0x2AA) != 0) {
    const double c = 0.7071067811865476;
    const double si = Inv ? 1.0 : -1.0;
    const __m256d w[4] = {_mm256_setr_pd(1.0, 0.0, 1.0, 0.0), _mm256_setr_pd(c, si * c, c, si * c),
                          _mm256_setr_pd(0.0, si, 0.0, si), _mm256_setr_pd(-c, si * c, -c, si * c)};
    for (int64_t g = 0; g < L; g += 8)
      for (int j = 0; j < 4; ++j)
        for (int h = 0; h < 2; ++h) {
          const __m256d u = ldRow(d, g + j, h);
          const __m256d v = cmul<false>(ldRow(d, g + 4 + j, h), w[j]);
          stRow(d, g + j, h, _mm256_add_pd(u, v));
          stRow(d, g + 4 + j, h, _mm256_sub_pd(u, v));
        }
    S = 32;
  }
  bool written = false;
  for (; S <= L; S *= 4) {
    const int64_t Q = S / 4;
    const int64_t stride = 6 * (L / S);
    written = S == L;
    double* out = written ? y : d;
    const int64_t os = written ? rowStride : 8;
    for (int64_t g = 0; g < L; g += S) {
      const double* w = t;
      for (int64_t j = 0; j < Q; ++j, w += stride) {
        const __m256d w1 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w));
        const __m256d w2 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w + 2));
        const __m256d w3 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w + 4));
        const int64_t r0 = g + j, r1 = r0 + Q, r2 = r1 + Q, r3 = r2 + Q;
        for (int h = 0; h < 2; ++h) {
          const __m256d A = ldRow(d, r0, h);
          const __m256d B = cmul<Inv>(ldRow(d, r1, h), w2);
          const __m256d C = cmul<Inv>(ldRow(d, r2, h), w1);
          const __m256d D = cmul<Inv>(ldRow(d, r3, h), w3);
          const __m256d s1 = _mm256_add_pd(A, B), d1 = _mm256_sub_pd(A, B);
          const __m256d s2 = _mm256_add_pd(C, D), r = rot<Inv>(_mm256_sub_pd(C, D));
          _mm256_storeu_pd(out + os * r0 + 4 * h, _mm256_add_pd(s1, s2));
          _mm256_storeu_pd(out + os * r2 + 4 * h, _mm256_sub_pd(s1, s2));
          _mm256_storeu_pd(out + os * r1 + 4 * h, _mm256_add_pd(d1, r));
          _mm256_storeu_pd(out + os * r3 + 4 * h, _mm256_sub_pd(d1, r));
        }
      }
    }
  }
  if (!written)  // fewer than 16 points: no radix-4 stage wrote y
    for (int64_t l = 0; l < L; ++l)
      for (int h = 0; h < 2; ++h) _mm256_storeu_pd(y + rowStride * l + 4 * h, ldRow(d, l, h));
}

// Column pass of the blocked method: each group of four columns is
// transformed as four columns at once, read times its column twiddles and
// written back by the first and last stages, the stages between running in
// the work buffer (B rows of four values).
template <bool Inv>
KV_AVX void columns(Ipp64fc* data, int64_t A, int64_t B, const double* tw, const double* kt, Ipp64fc* work) {
  double* d = &data[0].re;
  double* w = &work[0].re;
  for (int64_t g = 0; g < A; g += 4, tw += 8 * B) columnGroup<Inv>(d + 2 * g, d + 2 * g, 2 * A, tw, w, B, kt);
}

// Forward split pass of the real FFT for the bins k = 1 .. end - 1 (pairs
// k, k + 1 with M - k, M - k - 1); returns the first bin left to the caller.
KV_AVX int64_t postPass(Ipp64fc* zc, int64_t M, const double* A) {
  double* z = &zc[0].re;
  const __m256d conjMask = _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  const __m256d reMask = _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
  int64_t k = 1;
  for (; k + 1 < M / 2; k += 2) {
    const __m256d zk = _mm256_loadu_pd(z + 2 * k);  // Z[k], Z[k+1] = (a, b)
    const __m256d zm = _mm256_permute2f128_pd(_mm256_loadu_pd(z + 2 * (M - k - 1)),
                                              _mm256_loadu_pd(z + 2 * (M - k - 1)), 0x01);  // Z[M-k], Z[M-k-1]
    const __m256d a = _mm256_loadu_pd(A + 2 * k);
    const __m256d p = _mm256_movedup_pd(a), q = _mm256_permute_pd(a, 0xF);
    const __m256d v = _mm256_blend_pd(_mm256_sub_pd(zk, zm), _mm256_add_pd(zk, zm), 0xA);  // (a-c, b+d)
    const __m256d vs = _mm256_mul_pd(_mm256_permute_pd(v, 0x5), p);
    const __m256d gf = _mm256_fmsubadd_pd(v, q, vs);  // (g, f)
    const __m256d xk = _mm256_add_pd(_mm256_xor_pd(zm, conjMask), gf);
    const __m256d xm = _mm256_add_pd(_mm256_xor_pd(zk, conjMask), _mm256_xor_pd(gf, reMask));
    _mm256_storeu_pd(z + 2 * k, xk);
    _mm256_storeu_pd(z + 2 * (M - k - 1), _mm256_permute2f128_pd(xm, xm, 0x01));
  }
  return k;
}

template <bool Inv>
KV_AVX void reverseFirst(const Ipp64fc* src, Ipp64fc* dst, int64_t n) {
  const double* s = &src[0].re;
  double* d = &dst[0].re;
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  if (m < 2) {  // n = 4: one 4-point DFT
    const __m128d p0 = _mm_loadu_pd(s), p1 = _mm_loadu_pd(s + 4), p2 = _mm_loadu_pd(s + 2), p3 = _mm_loadu_pd(s + 6);
    const __m128d s1 = _mm_add_pd(p0, p1), d1 = _mm_sub_pd(p0, p1);
    const __m128d s2 = _mm_add_pd(p2, p3), rr = rot128<Inv>(_mm_sub_pd(p2, p3));
    _mm_storeu_pd(d, _mm_add_pd(s1, s2));
    _mm_storeu_pd(d + 4, _mm_sub_pd(s1, s2));
    _mm_storeu_pd(d + 2, _mm_add_pd(d1, rr));
    _mm_storeu_pd(d + 6, _mm_sub_pd(d1, rr));
    return;
  }
  // The sources are read in order (four sequential streams), two groups at
  // a time: r even goes to group i = rev(r), r + 1 to group i + m/2.  Each
  // group of four outputs fills one 64-byte line; i is advanced with carries
  // over the bits below m/2.
  const int64_t half = m / 2;
  int64_t i = 0;
  for (int64_t r = 0; r < m; r += 2) {
    if (r > 0) {
      int64_t bit = half / 2;
      while (bit > 0 && (i & bit)) {
        i ^= bit;
        bit >>= 1;
      }
      i |= bit;
    }
    const __m256d p0 = _mm256_loadu_pd(s + 2 * r), p1 = _mm256_loadu_pd(s + 2 * (r + h));
    const __m256d p2 = _mm256_loadu_pd(s + 2 * (r + q)), p3 = _mm256_loadu_pd(s + 2 * (r + h + q));
    const __m256d s1 = _mm256_add_pd(p0, p1), d1 = _mm256_sub_pd(p0, p1);
    const __m256d s2 = _mm256_add_pd(p2, p3), rr = rot<Inv>(_mm256_sub_pd(p2, p3));
    const __m256d x0 = _mm256_add_pd(s1, s2), x1 = _mm256_add_pd(d1, rr);
    const __m256d x2 = _mm256_sub_pd(s1, s2), x3 = _mm256_sub_pd(d1, rr);
    double* o = d + 8 * i;
    double* o2 = d + 8 * (i + half);
    _mm256_storeu_pd(o, _mm256_permute2f128_pd(x0, x1, 0x20));
    _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(x2, x3, 0x20));
    _mm256_storeu_pd(o2, _mm256_permute2f128_pd(x0, x1, 0x31));
    _mm256_storeu_pd(o2 + 4, _mm256_permute2f128_pd(x2, x3, 0x31));
  }
}

// Four rows of the bit-reversed data of n points (rows of A points, B rows,
// B = 2^b), rows rev(t0) .. rev(t0 + 3) over b bits, gathered from the
// source with the 4-point first stage: output group g of row rev(t) comes
// from r = rev(g) * B + t, so the four rows together read whole lines of the
// four source streams.
template <bool Inv>
KV_AVX void gatherRows(const Ipp64fc* src, Ipp64fc* dst, int64_t n, int64_t A, int b, int64_t t0) {
  const double* s = &src[0].re;
  const int64_t h = n / 2, q = n / 4;
  const int64_t B = int64_t(1) << b;
  double* row[4];
  for (int j = 0; j < 4; ++j) {
    int64_t k = 0;
    for (int bit = 0; bit < b; ++bit)
      if ((t0 + j) & (int64_t(1) << bit)) k |= int64_t(1) << (b - 1 - bit);
    row[j] = &dst[k * A].re;
  }
  const int64_t groups = A / 4;
  int64_t g = 0;  // rev(u) over the group bits, advanced with carries
  for (int64_t u = 0; u < groups; ++u) {
    if (u > 0) {
      int64_t bit = groups / 2;
      while (bit > 0 && (g & bit)) {
        g ^= bit;
        bit >>= 1;
      }
      g |= bit;
    }
    const double* x = s + 2 * (u * B + t0);
    for (int half = 0; half < 2; ++half) {  // rows t0, t0 + 1, then t0 + 2, t0 + 3
      const double* xh = x + 4 * half;
      const __m256d p0 = _mm256_loadu_pd(xh), p1 = _mm256_loadu_pd(xh + 2 * h);
      const __m256d p2 = _mm256_loadu_pd(xh + 2 * q), p3 = _mm256_loadu_pd(xh + 2 * (h + q));
      const __m256d s1 = _mm256_add_pd(p0, p1), d1 = _mm256_sub_pd(p0, p1);
      const __m256d s2 = _mm256_add_pd(p2, p3), rr = rot<Inv>(_mm256_sub_pd(p2, p3));
      const __m256d x0 = _mm256_add_pd(s1, s2), x1 = _mm256_add_pd(d1, rr);
      const __m256d x2 = _mm256_sub_pd(s1, s2), x3 = _mm256_sub_pd(d1, rr);
      double* o = row[2 * half] + 8 * g;
      double* o2 = row[2 * half + 1] + 8 * g;
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(x0, x1, 0x20));
      _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(x2, x3, 0x20));
      _mm256_storeu_pd(o2, _mm256_permute2f128_pd(x0, x1, 0x31));
      _mm256_storeu_pd(o2 + 4, _mm256_permute2f128_pd(x2, x3, 0x31));
    }
  }
}

KV_AVX inline void storeScaled(double* y, bool scaled, __m256d f, __m256d v) {
  _mm256_storeu_pd(y, scaled ? _mm256_mul_pd(v, f) : v);
}

// 16 points straight through: 4-point DFTs over the stride-4 residues
// (pairs of residues per register), twiddles w16^(r k1), then 4-point DFTs
// across the residues, written in natural order.  All input is read first.
template <bool Inv>
KV_AVX void dft16(const Ipp64fc* src, Ipp64fc* dst, bool scaled, double f) {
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

// The pair swaps of bitReverseInPlace (FftComplex.cpp) on 32-byte pairs:
// entry (2i, 2j) exchanges (2i, 2i+1, 2i+h, 2i+h+1) with (2j, 2j+h, 2j+1,
// 2j+h+1), which is a 2x2 transpose between the pairs at 2i, 2i+h and 2j, 2j+h.
KV_AVX int64_t swapPairs(Ipp64fc* data, int64_t n, const int32_t* t) {
  double* d = &data[0].re;
  const int64_t h = n / 2;
  int64_t e = 0;
  for (; t[e] != 0; e += 2) {
    double* a = d + t[e];  // element 2i: 4i doubles, the table holds 4i
    double* b = d + t[e + 1];
    double* ah = a + 2 * h;
    double* bh = b + 2 * h;
    const __m256d pa = _mm256_loadu_pd(a), pah = _mm256_loadu_pd(ah);
    const __m256d pb = _mm256_loadu_pd(b), pbh = _mm256_loadu_pd(bh);
    _mm256_storeu_pd(a, _mm256_permute2f128_pd(pb, pbh, 0x20));
    _mm256_storeu_pd(ah, _mm256_permute2f128_pd(pb, pbh, 0x31));
    _mm256_storeu_pd(b, _mm256_permute2f128_pd(pa, pah, 0x20));
    _mm256_storeu_pd(bh, _mm256_permute2f128_pd(pa, pah, 0x31));
  }
  return e;
}

}  // namespace

int64_t realPostPassAvx(Ipp64fc* z, int64_t M, const double* splitA) { return postPass(z, M, splitA); }

void combinePassesAvx(Ipp64fc* data, int64_t L, const double* ct, bool inverse) {
  if (inverse)
    combine<true>(data, L, ct);
  else
    combine<false>(data, L, ct);
}

void columnPassAvx(Ipp64fc* data, int64_t A, int64_t B, const double* tw, const double* kt, Ipp64fc* work,
                   bool inverse) {
  if (inverse)
    columns<true>(data, A, B, tw, kt, work);
  else
    columns<false>(data, A, B, tw, kt, work);
}

namespace {
// initial-exec: a plain segment-relative access, no lookup call
__attribute__((tls_model("initial-exec"))) thread_local bool tScalarOnly = false;
}

bool haveAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has && !tScalarOnly;
}

ScalarOnly::ScalarOnly() : previous_(tScalarOnly) { tScalarOnly = true; }
ScalarOnly::~ScalarOnly() { tScalarOnly = previous_; }

void radix4ForwardAvx(Ipp64fc* data, int64_t L, const double* table, const double* avxTable, bool firstDone) {
  kernel<false>(data, L, table, avxTable, firstDone);
}
void radix4InverseAvx(Ipp64fc* data, int64_t L, const double* table, const double* avxTable, bool firstDone) {
  kernel<true>(data, L, table, avxTable, firstDone);
}

void gatherRowsFirstStageAvx(const Ipp64fc* src, Ipp64fc* dst, int64_t n, int64_t A, int b, int64_t t0,
                             bool inverse) {
  if (inverse)
    gatherRows<true>(src, dst, n, A, b, t0);
  else
    gatherRows<false>(src, dst, n, A, b, t0);
}

void dft16Avx(const Ipp64fc* src, Ipp64fc* dst, bool inverse, bool scaled, double factor) {
  if (inverse)
    dft16<true>(src, dst, scaled, factor);
  else
    dft16<false>(src, dst, scaled, factor);
}

int64_t bitReversePairsAvx(Ipp64fc* data, int64_t n, const int32_t* pairs) { return swapPairs(data, n, pairs); }

void bitReverseFirstStageAvx(const Ipp64fc* src, Ipp64fc* dst, int64_t n, bool inverse) {
  if (inverse)
    reverseFirst<true>(src, dst, n);
  else
    reverseFirst<false>(src, dst, n);
}

}  // namespace kv::fft::detail
