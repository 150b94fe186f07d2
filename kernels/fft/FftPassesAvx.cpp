// The passes of the larger transforms with AVX2 and FMA (and AVX-512): the
// radix-16 pass that joins 16 rows, and the split passes of the real
// transforms.  The plain forms (FftBlocked.cpp,
// FftReal.cpp) are the reference and the fallback.
#include "kernels/fft/FftAvxMath.h"
#include "kernels/fft/FftInternal.h"

namespace kv::fft::detail {
namespace {

using namespace avx;

// The radix-16 pass, two columns per register (see pass16Plain in
// FftBlocked.cpp): for each column c, W = w_16A^c, the residue-j row times
// W^j, then the 16-point transform as 4 x 4 (4-point transforms over
// j = b, b + 4, b + 8, b + 12, twiddles w16^(b m), 4-point transforms over
// b).  W^3 .. W^15 are formed from the stored W, W^2, W^4, W^8, all held as
// real and imaginary parts apart (each twice), so that forming and applying
// them needs few shuffles.
constexpr int64_t kSplitMinColumns = 256;  // rows of 4 KiB

// The reverse of the order in which the pass loads its rows.
constexpr int kStoreOrder[16] = {15, 13, 14, 12, 7, 5, 6, 4, 11, 9, 10, 8, 3, 1, 2, 0};

struct Tw2 {
  __m256d r, i;
};
KV_FFT_AVX inline Tw2 split2(__m256d w) { return {_mm256_movedup_pd(w), _mm256_permute_pd(w, 0xF)}; }
KV_FFT_AVX inline Tw2 operator*(Tw2 a, Tw2 b) {
  return {_mm256_fmsub_pd(a.r, b.r, _mm256_mul_pd(a.i, b.i)), _mm256_fmadd_pd(a.r, b.i, _mm256_mul_pd(a.i, b.r))};
}
template <bool Inv>
KV_FFT_AVX inline __m256d apply(__m256d x, Tw2 w) {
  return cmulSplit<Inv>(x, w.r, w.i);
}
KV_FFT_AVX inline __m256d ld(const double* x, int64_t rs, int r) { return _mm256_loadu_pd(x + rs * r); }

template <bool Inv>
KV_FFT_AVX void pass16(Ipp64fc* data, int64_t A, const double* tw) {
  constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898, h = 0.7071067811865476;
  const Tw2 k1{_mm256_set1_pd(c1), _mm256_set1_pd(-s1)};  // w16^1
  const Tw2 k2{_mm256_set1_pd(h), _mm256_set1_pd(-h)};    // w16^2
  const Tw2 k3{_mm256_set1_pd(s1), _mm256_set1_pd(-c1)};  // w16^3
  const Tw2 k6{_mm256_set1_pd(-h), _mm256_set1_pd(-h)};   // w16^6
  const Tw2 k9{_mm256_set1_pd(-c1), _mm256_set1_pd(s1)};  // w16^9
  double* d = &data[0].re;
  const int64_t rs = 2 * A;  // doubles per row
  for (int64_t c = 0; c < A; c += 2) {
    double* x = d + 2 * c;
    const double* t = tw + 8 * (c & ~int64_t(3)) + 2 * (c & 3);
    const Tw2 w1 = split2(_mm256_loadu_pd(t)), w2 = split2(_mm256_loadu_pd(t + 8));
    const Tw2 w4 = split2(_mm256_loadu_pd(t + 16)), w8 = split2(_mm256_loadu_pd(t + 24));
    // b = 0: residues 0, 4, 8, 12 in rows 0, 2, 1, 3
    __m256d y0 = ld(x, rs, 0), y4 = apply<Inv>(ld(x, rs, 2), w4), y8 = apply<Inv>(ld(x, rs, 1), w8);
    __m256d y12 = apply<Inv>(ld(x, rs, 3), w8 * w4);
    dft4<Inv>(y0, y4, y8, y12);
    // b = 1: residues 1, 5, 9, 13 in rows 8, 10, 9, 11
    const Tw2 w5 = w4 * w1;
    __m256d y1 = apply<Inv>(ld(x, rs, 8), w1), y5 = apply<Inv>(ld(x, rs, 10), w5);
    __m256d y9 = apply<Inv>(ld(x, rs, 9), w8 * w1), y13 = apply<Inv>(ld(x, rs, 11), w8 * w5);
    dft4<Inv>(y1, y5, y9, y13);
    y5 = apply<Inv>(y5, k1);
    y9 = apply<Inv>(y9, k2);
    y13 = apply<Inv>(y13, k3);
    // b = 2: residues 2, 6, 10, 14 in rows 4, 6, 5, 7
    const Tw2 w6 = w4 * w2;
    __m256d y2 = apply<Inv>(ld(x, rs, 4), w2), y6 = apply<Inv>(ld(x, rs, 6), w6);
    __m256d y10 = apply<Inv>(ld(x, rs, 5), w8 * w2), y14 = apply<Inv>(ld(x, rs, 7), w8 * w6);
    dft4<Inv>(y2, y6, y10, y14);
    y6 = apply<Inv>(y6, k2);
    y10 = rot<Inv>(y10);
    y14 = apply<Inv>(y14, k6);
    // b = 3: residues 3, 7, 11, 15 in rows 12, 14, 13, 15
    const Tw2 w3 = w2 * w1, w7 = w4 * w3;
    __m256d y3 = apply<Inv>(ld(x, rs, 12), w3), y7 = apply<Inv>(ld(x, rs, 14), w7);
    __m256d y11 = apply<Inv>(ld(x, rs, 13), w8 * w3), y15 = apply<Inv>(ld(x, rs, 15), w8 * w7);
    dft4<Inv>(y3, y7, y11, y15);
    y7 = apply<Inv>(y7, k3);
    y11 = apply<Inv>(y11, k6);
    y15 = apply<Inv>(y15, k9);
    // across b: X[m + 4 l] from y[4m .. 4m + 3]
    dft4<Inv>(y0, y1, y2, y3);
    dft4<Inv>(y4, y5, y6, y7);
    dft4<Inv>(y8, y9, y10, y11);
    dft4<Inv>(y12, y13, y14, y15);
    // Rows last loaded first: the 16 rows share one cache set when the row
    // length is a multiple of 4 KiB, and these are the ones still cached.
    const __m256d out[16] = {y0, y4, y8, y12, y1, y5, y9, y13, y2, y6, y10, y14, y3, y7, y11, y15};
    for (int l : kStoreOrder) _mm256_storeu_pd(x + rs * l, out[l]);
  }
}

// The radix-16 pass with AVX-512, four columns (one cache line of each
// row) per register; otherwise as the AVX2 form above.
struct Tw4 {
  __m512d r, i;
};
KV_FFT_AVX512 inline Tw4 split4(__m512d w) { return {avx512::dupRe(w), avx512::dupIm(w)}; }
KV_FFT_AVX512 inline Tw4 operator*(Tw4 a, Tw4 b) {
  return {_mm512_fmsub_pd(a.r, b.r, _mm512_mul_pd(a.i, b.i)), _mm512_fmadd_pd(a.r, b.i, _mm512_mul_pd(a.i, b.r))};
}
template <bool Inv>
KV_FFT_AVX512 inline __m512d apply4(__m512d x, Tw4 w) {
  return avx512::cmulSplit<Inv>(x, w.r, w.i);
}
KV_FFT_AVX512 inline __m512d ld4(const double* x, int64_t rs, int r) { return _mm512_loadu_pd(x + rs * r); }

template <bool Inv>
KV_FFT_AVX512 void pass16x4(Ipp64fc* data, int64_t A, const double* tw) {
  constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898, h = 0.7071067811865476;
  const Tw4 k1{_mm512_set1_pd(c1), _mm512_set1_pd(-s1)};  // w16^1
  const Tw4 k2{_mm512_set1_pd(h), _mm512_set1_pd(-h)};    // w16^2
  const Tw4 k3{_mm512_set1_pd(s1), _mm512_set1_pd(-c1)};  // w16^3
  const Tw4 k6{_mm512_set1_pd(-h), _mm512_set1_pd(-h)};   // w16^6
  const Tw4 k9{_mm512_set1_pd(-c1), _mm512_set1_pd(s1)};  // w16^9
  double* d = &data[0].re;
  const int64_t rs = 2 * A;  // doubles per row
  for (int64_t c = 0; c < A; c += 4) {
    double* x = d + 2 * c;
    const double* t = tw + 8 * c;
    const Tw4 w1 = split4(_mm512_loadu_pd(t)), w2 = split4(_mm512_loadu_pd(t + 8));
    const Tw4 w4 = split4(_mm512_loadu_pd(t + 16)), w8 = split4(_mm512_loadu_pd(t + 24));
    // b = 0: residues 0, 4, 8, 12 in rows 0, 2, 1, 3
    __m512d y0 = ld4(x, rs, 0), y4 = apply4<Inv>(ld4(x, rs, 2), w4), y8 = apply4<Inv>(ld4(x, rs, 1), w8);
    __m512d y12 = apply4<Inv>(ld4(x, rs, 3), w8 * w4);
    avx512::dft4<Inv>(y0, y4, y8, y12);
    // b = 1: residues 1, 5, 9, 13 in rows 8, 10, 9, 11
    const Tw4 w5 = w4 * w1;
    __m512d y1 = apply4<Inv>(ld4(x, rs, 8), w1), y5 = apply4<Inv>(ld4(x, rs, 10), w5);
    __m512d y9 = apply4<Inv>(ld4(x, rs, 9), w8 * w1), y13 = apply4<Inv>(ld4(x, rs, 11), w8 * w5);
    avx512::dft4<Inv>(y1, y5, y9, y13);
    y5 = apply4<Inv>(y5, k1);
    y9 = apply4<Inv>(y9, k2);
    y13 = apply4<Inv>(y13, k3);
    // b = 2: residues 2, 6, 10, 14 in rows 4, 6, 5, 7
    const Tw4 w6 = w4 * w2;
    __m512d y2 = apply4<Inv>(ld4(x, rs, 4), w2), y6 = apply4<Inv>(ld4(x, rs, 6), w6);
    __m512d y10 = apply4<Inv>(ld4(x, rs, 5), w8 * w2), y14 = apply4<Inv>(ld4(x, rs, 7), w8 * w6);
    avx512::dft4<Inv>(y2, y6, y10, y14);
    y6 = apply4<Inv>(y6, k2);
    y10 = avx512::rot<Inv>(y10);
    y14 = apply4<Inv>(y14, k6);
    // b = 3: residues 3, 7, 11, 15 in rows 12, 14, 13, 15
    const Tw4 w3 = w2 * w1, w7 = w4 * w3;
    __m512d y3 = apply4<Inv>(ld4(x, rs, 12), w3), y7 = apply4<Inv>(ld4(x, rs, 14), w7);
    __m512d y11 = apply4<Inv>(ld4(x, rs, 13), w8 * w3), y15 = apply4<Inv>(ld4(x, rs, 15), w8 * w7);
    avx512::dft4<Inv>(y3, y7, y11, y15);
    y7 = apply4<Inv>(y7, k3);
    y11 = apply4<Inv>(y11, k6);
    y15 = apply4<Inv>(y15, k9);
    // across b: X[m + 4 l] from y[4m .. 4m + 3]
    avx512::dft4<Inv>(y0, y1, y2, y3);
    avx512::dft4<Inv>(y4, y5, y6, y7);
    avx512::dft4<Inv>(y8, y9, y10, y11);
    avx512::dft4<Inv>(y12, y13, y14, y15);
    const __m512d out[16] = {y0, y4, y8, y12, y1, y5, y9, y13, y2, y6, y10, y14, y3, y7, y11, y15};
    for (int l : kStoreOrder) _mm512_storeu_pd(x + rs * l, out[l]);
  }
}

// Forward split pass of the real FFT for the bins k = 1 .. end - 1 (pairs
// k, k + 1 with M - k, M - k - 1); returns the first bin left to the caller.
KV_FFT_AVX int64_t postPass(Ipp64fc* zc, int64_t M, const double* A) {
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


// The same pass in two sweeps that each hold at most eight rows in cache at
// a time, for levels whose rows all share one cache set (a row length that
// is a multiple of 4 KiB), where sixteen rows would not stay cached between
// their loads and stores: first the four inner 4-point transforms (rows of the residues b, b + 4,
// b + 8, b + 12, in place, times w16^(b m)), each over every column, then
// the outer ones (m = 0 and 3 in place on their rows, m = 1 and 2 together).
// The arithmetic is that of pass16x4, operation for operation.
template <bool Inv>
KV_FFT_AVX512 void pass16x4Split(Ipp64fc* data, int64_t A, const double* tw) {
  constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898, h = 0.7071067811865476;
  const Tw4 k1{_mm512_set1_pd(c1), _mm512_set1_pd(-s1)};
  const Tw4 k2{_mm512_set1_pd(h), _mm512_set1_pd(-h)};
  const Tw4 k3{_mm512_set1_pd(s1), _mm512_set1_pd(-c1)};
  const Tw4 k6{_mm512_set1_pd(-h), _mm512_set1_pd(-h)};
  const Tw4 k9{_mm512_set1_pd(-c1), _mm512_set1_pd(s1)};
  double* d = &data[0].re;
  const int64_t rs = 2 * A;
  auto st = [rs](double* x, int r, __m512d v) KV_FFT_AVX512 { _mm512_storeu_pd(x + rs * r, v); };
  for (int b = 0; b < 4; ++b) {
    for (int64_t c = 0; c < A; c += 4) {
      double* x = d + 2 * c;
      const double* t = tw + 8 * c;
      const Tw4 w4 = split4(_mm512_loadu_pd(t + 16)), w8 = split4(_mm512_loadu_pd(t + 24));
      __m512d p0, p1, p2, p3;
      if (b == 0) {
        p0 = ld4(x, rs, 0), p1 = apply4<Inv>(ld4(x, rs, 2), w4), p2 = apply4<Inv>(ld4(x, rs, 1), w8);
        p3 = apply4<Inv>(ld4(x, rs, 3), w8 * w4);
        avx512::dft4<Inv>(p0, p1, p2, p3);
        st(x, 0, p0), st(x, 2, p1), st(x, 1, p2), st(x, 3, p3);
      } else if (b == 1) {
        const Tw4 w1 = split4(_mm512_loadu_pd(t));
        const Tw4 w5 = w4 * w1;
        p0 = apply4<Inv>(ld4(x, rs, 8), w1), p1 = apply4<Inv>(ld4(x, rs, 10), w5);
        p2 = apply4<Inv>(ld4(x, rs, 9), w8 * w1), p3 = apply4<Inv>(ld4(x, rs, 11), w8 * w5);
        avx512::dft4<Inv>(p0, p1, p2, p3);
        st(x, 8, p0), st(x, 10, apply4<Inv>(p1, k1)), st(x, 9, apply4<Inv>(p2, k2)), st(x, 11, apply4<Inv>(p3, k3));
      } else if (b == 2) {
        const Tw4 w2 = split4(_mm512_loadu_pd(t + 8));
        const Tw4 w6 = w4 * w2;
        p0 = apply4<Inv>(ld4(x, rs, 4), w2), p1 = apply4<Inv>(ld4(x, rs, 6), w6);
        p2 = apply4<Inv>(ld4(x, rs, 5), w8 * w2), p3 = apply4<Inv>(ld4(x, rs, 7), w8 * w6);
        avx512::dft4<Inv>(p0, p1, p2, p3);
        st(x, 4, p0), st(x, 6, apply4<Inv>(p1, k2)), st(x, 5, avx512::rot<Inv>(p2)), st(x, 7, apply4<Inv>(p3, k6));
      } else {
        const Tw4 w1 = split4(_mm512_loadu_pd(t)), w2 = split4(_mm512_loadu_pd(t + 8));
        const Tw4 w3 = w2 * w1, w7 = w4 * w3;
        p0 = apply4<Inv>(ld4(x, rs, 12), w3), p1 = apply4<Inv>(ld4(x, rs, 14), w7);
        p2 = apply4<Inv>(ld4(x, rs, 13), w8 * w3), p3 = apply4<Inv>(ld4(x, rs, 15), w8 * w7);
        avx512::dft4<Inv>(p0, p1, p2, p3);
        st(x, 12, p0), st(x, 14, apply4<Inv>(p1, k3)), st(x, 13, apply4<Inv>(p2, k6)), st(x, 15, apply4<Inv>(p3, k9));
      }
    }
  }
  // Outer transforms: m takes its inputs from the rows rev4(4m .. 4m + 3)
  // and writes the rows m, m + 4, m + 8, m + 12.
  for (int64_t c = 0; c < A; c += 4) {
    double* x = d + 2 * c;
    __m512d a0 = ld4(x, rs, 0), a1 = ld4(x, rs, 8), a2 = ld4(x, rs, 4), a3 = ld4(x, rs, 12);
    avx512::dft4<Inv>(a0, a1, a2, a3);
    st(x, 0, a0), st(x, 4, a1), st(x, 8, a2), st(x, 12, a3);
  }
  for (int64_t c = 0; c < A; c += 4) {
    double* x = d + 2 * c;
    __m512d a0 = ld4(x, rs, 2), a1 = ld4(x, rs, 10), a2 = ld4(x, rs, 6), a3 = ld4(x, rs, 14);
    __m512d b0 = ld4(x, rs, 1), b1 = ld4(x, rs, 9), b2 = ld4(x, rs, 5), b3 = ld4(x, rs, 13);
    avx512::dft4<Inv>(a0, a1, a2, a3);
    avx512::dft4<Inv>(b0, b1, b2, b3);
    st(x, 1, a0), st(x, 5, a1), st(x, 9, a2), st(x, 13, a3);
    st(x, 2, b0), st(x, 6, b1), st(x, 10, b2), st(x, 14, b3);
  }
  for (int64_t c = 0; c < A; c += 4) {
    double* x = d + 2 * c;
    __m512d a0 = ld4(x, rs, 3), a1 = ld4(x, rs, 11), a2 = ld4(x, rs, 7), a3 = ld4(x, rs, 15);
    avx512::dft4<Inv>(a0, a1, a2, a3);
    st(x, 3, a0), st(x, 7, a1), st(x, 11, a2), st(x, 15, a3);
  }
}

// The same with AVX2, two columns per register.
template <bool Inv>
KV_FFT_AVX void pass16Split(Ipp64fc* data, int64_t A, const double* tw) {
  constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898, h = 0.7071067811865476;
  const Tw2 k1{_mm256_set1_pd(c1), _mm256_set1_pd(-s1)};
  const Tw2 k2{_mm256_set1_pd(h), _mm256_set1_pd(-h)};
  const Tw2 k3{_mm256_set1_pd(s1), _mm256_set1_pd(-c1)};
  const Tw2 k6{_mm256_set1_pd(-h), _mm256_set1_pd(-h)};
  const Tw2 k9{_mm256_set1_pd(-c1), _mm256_set1_pd(s1)};
  double* d = &data[0].re;
  const int64_t rs = 2 * A;
  auto st = [rs](double* x, int r, __m256d v) KV_FFT_AVX { _mm256_storeu_pd(x + rs * r, v); };
  for (int b = 0; b < 4; ++b) {
    for (int64_t c = 0; c < A; c += 2) {
      double* x = d + 2 * c;
      const double* t = tw + 8 * (c & ~int64_t(3)) + 2 * (c & 3);
      const Tw2 w4 = split2(_mm256_loadu_pd(t + 16)), w8 = split2(_mm256_loadu_pd(t + 24));
      __m256d p0, p1, p2, p3;
      if (b == 0) {
        p0 = ld(x, rs, 0), p1 = apply<Inv>(ld(x, rs, 2), w4), p2 = apply<Inv>(ld(x, rs, 1), w8);
        p3 = apply<Inv>(ld(x, rs, 3), w8 * w4);
        dft4<Inv>(p0, p1, p2, p3);
        st(x, 0, p0), st(x, 2, p1), st(x, 1, p2), st(x, 3, p3);
      } else if (b == 1) {
        const Tw2 w1 = split2(_mm256_loadu_pd(t));
        const Tw2 w5 = w4 * w1;
        p0 = apply<Inv>(ld(x, rs, 8), w1), p1 = apply<Inv>(ld(x, rs, 10), w5);
        p2 = apply<Inv>(ld(x, rs, 9), w8 * w1), p3 = apply<Inv>(ld(x, rs, 11), w8 * w5);
        dft4<Inv>(p0, p1, p2, p3);
        st(x, 8, p0), st(x, 10, apply<Inv>(p1, k1)), st(x, 9, apply<Inv>(p2, k2)), st(x, 11, apply<Inv>(p3, k3));
      } else if (b == 2) {
        const Tw2 w2 = split2(_mm256_loadu_pd(t + 8));
        const Tw2 w6 = w4 * w2;
        p0 = apply<Inv>(ld(x, rs, 4), w2), p1 = apply<Inv>(ld(x, rs, 6), w6);
        p2 = apply<Inv>(ld(x, rs, 5), w8 * w2), p3 = apply<Inv>(ld(x, rs, 7), w8 * w6);
        dft4<Inv>(p0, p1, p2, p3);
        st(x, 4, p0), st(x, 6, apply<Inv>(p1, k2)), st(x, 5, rot<Inv>(p2)), st(x, 7, apply<Inv>(p3, k6));
      } else {
        const Tw2 w1 = split2(_mm256_loadu_pd(t)), w2 = split2(_mm256_loadu_pd(t + 8));
        const Tw2 w3 = w2 * w1, w7 = w4 * w3;
        p0 = apply<Inv>(ld(x, rs, 12), w3), p1 = apply<Inv>(ld(x, rs, 14), w7);
        p2 = apply<Inv>(ld(x, rs, 13), w8 * w3), p3 = apply<Inv>(ld(x, rs, 15), w8 * w7);
        dft4<Inv>(p0, p1, p2, p3);
        st(x, 12, p0), st(x, 14, apply<Inv>(p1, k3)), st(x, 13, apply<Inv>(p2, k6)), st(x, 15, apply<Inv>(p3, k9));
      }
    }
  }
  // Outer transforms: m takes its inputs from the rows rev4(4m .. 4m + 3)
  // and writes the rows m, m + 4, m + 8, m + 12.
  for (int64_t c = 0; c < A; c += 2) {
    double* x = d + 2 * c;
    __m256d a0 = ld(x, rs, 0), a1 = ld(x, rs, 8), a2 = ld(x, rs, 4), a3 = ld(x, rs, 12);
    dft4<Inv>(a0, a1, a2, a3);
    st(x, 0, a0), st(x, 4, a1), st(x, 8, a2), st(x, 12, a3);
  }
  for (int64_t c = 0; c < A; c += 2) {
    double* x = d + 2 * c;
    __m256d a0 = ld(x, rs, 2), a1 = ld(x, rs, 10), a2 = ld(x, rs, 6), a3 = ld(x, rs, 14);
    __m256d b0 = ld(x, rs, 1), b1 = ld(x, rs, 9), b2 = ld(x, rs, 5), b3 = ld(x, rs, 13);
    dft4<Inv>(a0, a1, a2, a3);
    dft4<Inv>(b0, b1, b2, b3);
    st(x, 1, a0), st(x, 5, a1), st(x, 9, a2), st(x, 13, a3);
    st(x, 2, b0), st(x, 6, b1), st(x, 10, b2), st(x, 14, b3);
  }
  for (int64_t c = 0; c < A; c += 2) {
    double* x = d + 2 * c;
    __m256d a0 = ld(x, rs, 3), a1 = ld(x, rs, 11), a2 = ld(x, rs, 7), a3 = ld(x, rs, 15);
    dft4<Inv>(a0, a1, a2, a3);
    st(x, 3, a0), st(x, 7, a1), st(x, 11, a2), st(x, 15, a3);
  }
}

// The inverse merge of the bins k, k + 1 with M - k, M - k - 1 from the
// Perm source s: zk holds the outputs of bins k, k + 1, zm those of bins
// M - k, M - k - 1.
struct MergedPair {
  __m256d zk, zm;
};
KV_FFT_AVX inline MergedPair mergePair(const double* s, int64_t M, int64_t k, const double* B) {
  const __m256d negIm = _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  const __m256d xk = _mm256_loadu_pd(s + 2 * k);  // (c, e) of bins k, k + 1
  const __m256d xmr = _mm256_loadu_pd(s + 2 * (M - k - 1));
  const __m256d xm = _mm256_permute2f128_pd(xmr, xmr, 0x01);  // (d, f) of bins M - k, M - k - 1
  const __m256d b = _mm256_loadu_pd(B + 2 * k);
  const __m256d cs = _mm256_movedup_pd(b), sn = _mm256_permute_pd(b, 0xF);
  const __m256d sum = _mm256_add_pd(xk, xm), dif = _mm256_sub_pd(xk, xm);
  const __m256d u = _mm256_blend_pd(dif, sum, 0xA);   // (c - d, e + f)
  const __m256d sv = _mm256_blend_pd(sum, dif, 0xA);  // (c + d, e - f)
  const __m256d hg = _mm256_fmaddsub_pd(u, sn, _mm256_mul_pd(_mm256_permute_pd(u, 0x5), cs));  // (h, g)
  return {_mm256_add_pd(sv, hg), _mm256_xor_pd(_mm256_sub_pd(sv, hg), negIm)};
}

// Inverse merge pass of the real FFT for the bins k = 1 .. end - 1 (pairs k,
// k + 1 with M - k, M - k - 1), both of a pair read before either is written;
// returns the first bin left to the caller.
KV_FFT_AVX int64_t prePass(const double* s, Ipp64fc* zc, int64_t M, const double* B) {
  double* z = &zc[0].re;
  int64_t k = 1;
  for (; k + 1 < M / 2; k += 2) {
    const auto [zk, zm] = mergePair(s, M, k, B);
    _mm256_storeu_pd(z + 2 * k, zk);
    _mm256_storeu_pd(z + 2 * (M - k - 1), _mm256_permute2f128_pd(zm, zm, 0x01));
  }
  return k;
}

// The same pass writing each bin k to z[rev(k)] (bits of M) instead of
// z[k], for a source distinct from z: the transform that follows needs no
// bit reversal.  rev(M - k) = M - 1 - rev(k - 1).
KV_FFT_AVX int64_t prePassScatter(const double* s, Ipp64fc* zc, int64_t M, const double* B) {
  double* z = &zc[0].re;
  int64_t r0 = 0, r1 = nextReversed(0, M);  // rev(k - 1), rev(k) for k = 1
  int64_t k = 1;
  for (; k + 1 < M / 2; k += 2) {
    const int64_t r2 = nextReversed(r1, M), r3 = nextReversed(r2, M);  // rev(k + 1), rev(k + 2)
    const auto [zk, zm] = mergePair(s, M, k, B);
    _mm_storeu_pd(z + 2 * r1, _mm256_castpd256_pd128(zk));
    _mm_storeu_pd(z + 2 * r2, _mm256_extractf128_pd(zk, 1));
    _mm_storeu_pd(z + 2 * (M - 1 - r0), _mm256_castpd256_pd128(zm));
    _mm_storeu_pd(z + 2 * (M - 1 - r1), _mm256_extractf128_pd(zm, 1));
    r0 = r2;
    r1 = r3;
  }
  return k;
}

}  // namespace

void pass16Avx(Ipp64fc* data, int64_t A, const double* tw, bool inverse) {
  if (A >= kSplitMinColumns) {
    if (inverse)
      pass16Split<true>(data, A, tw);
    else
      pass16Split<false>(data, A, tw);
    return;
  }
  if (inverse)
    pass16<true>(data, A, tw);
  else
    pass16<false>(data, A, tw);
}

void pass16Avx512(Ipp64fc* data, int64_t A, const double* tw, bool inverse) {
  // Rows that share a cache set: two sweeps.
  if (A >= kSplitMinColumns) {
    if (inverse)
      pass16x4Split<true>(data, A, tw);
    else
      pass16x4Split<false>(data, A, tw);
    return;
  }
  if (inverse)
    pass16x4<true>(data, A, tw);
  else
    pass16x4<false>(data, A, tw);
}

int64_t realPostPassAvx(Ipp64fc* z, int64_t M, const double* splitA) { return postPass(z, M, splitA); }

int64_t realPrePassScatterAvx(const double* src, Ipp64fc* z, int64_t M, const double* splitB) {
  return prePassScatter(src, z, M, splitB);
}

int64_t realPrePassAvx(const double* src, Ipp64fc* z, int64_t M, const double* splitB) {
  return prePass(src, z, M, splitB);
}

}  // namespace kv::fft::detail
