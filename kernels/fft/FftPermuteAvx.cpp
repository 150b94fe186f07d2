// Bit reversal with AVX2: the out-of-place reversal fused with the first
// radix-4 stage, and the in-place pair swaps on 32-byte pairs.
#include "kernels/fft/FftAvxMath.h"
#include "kernels/fft/FftInternal.h"

namespace kv::fft::detail {
namespace {

using namespace avx;

template <bool Inv>
KV_FFT_AVX void reverseFirst(const Ipp64fc* src, Ipp64fc* dst, int64_t n) {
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


// The pair swaps of bitReverseInPlace (FftComplex.cpp) on 32-byte pairs:
// entry (2i, 2j) exchanges (2i, 2i+1, 2i+h, 2i+h+1) with (2j, 2j+h, 2j+1,
// 2j+h+1), which is a 2x2 transpose between the pairs at 2i, 2i+h and 2j, 2j+h.
KV_FFT_AVX int64_t swapPairs(Ipp64fc* data, int64_t n, const int32_t* t) {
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

// The same from the values src[t * stride]: each pair of consecutive t is
// loaded as two halves of a register.
template <bool Inv>
KV_FFT_AVX void reverseFirstStrided(const Ipp64fc* src, int64_t stride, Ipp64fc* dst, int64_t n) {
  const double* s = &src[0].re;
  double* d = &dst[0].re;
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  const int64_t st = 2 * stride;  // doubles between values
  auto pair = [s, st](int64_t t) KV_FFT_AVX { return _mm256_loadu2_m128d(s + st * (t + 1), s + st * t); };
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
    const __m256d p0 = pair(r), p1 = pair(r + h), p2 = pair(r + q), p3 = pair(r + h + q);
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

// Four rows at once from the values src[u + t * stride], u = 0..3: every
// load takes two of the four sequences from one line of the source.
template <bool Inv>
KV_FFT_AVX void gatherQuad(const Ipp64fc* src, int64_t stride, Ipp64fc* const rows[4], int64_t n) {
  const double* s = &src[0].re;
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  const int64_t st = 2 * stride;
  int64_t i = 0;  // rev(r), advanced with carries
  for (int64_t r = 0; r < m; ++r) {
    if (r > 0) {
      int64_t bit = m / 2;
      while (bit > 0 && (i & bit)) {
        i ^= bit;
        bit >>= 1;
      }
      i |= bit;
    }
    for (int half = 0; half < 2; ++half) {  // sequences 0, 1, then 2, 3
      const double* xh = s + 4 * half;
      const __m256d p0 = _mm256_loadu_pd(xh + st * r), p1 = _mm256_loadu_pd(xh + st * (r + h));
      const __m256d p2 = _mm256_loadu_pd(xh + st * (r + q)), p3 = _mm256_loadu_pd(xh + st * (r + h + q));
      const __m256d s1 = _mm256_add_pd(p0, p1), d1 = _mm256_sub_pd(p0, p1);
      const __m256d s2 = _mm256_add_pd(p2, p3), rr = rot<Inv>(_mm256_sub_pd(p2, p3));
      const __m256d x0 = _mm256_add_pd(s1, s2), x1 = _mm256_add_pd(d1, rr);
      const __m256d x2 = _mm256_sub_pd(s1, s2), x3 = _mm256_sub_pd(d1, rr);
      double* o = &rows[2 * half][4 * i].re;
      double* o2 = &rows[2 * half + 1][4 * i].re;
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(x0, x1, 0x20));
      _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(x2, x3, 0x20));
      _mm256_storeu_pd(o2, _mm256_permute2f128_pd(x0, x1, 0x31));
      _mm256_storeu_pd(o2 + 4, _mm256_permute2f128_pd(x2, x3, 0x31));
    }
  }
}

}  // namespace

void gatherQuadFirstStageAvx(const Ipp64fc* src, int64_t stride, Ipp64fc* const rows[4], int64_t n, bool inverse) {
  if (inverse)
    gatherQuad<true>(src, stride, rows, n);
  else
    gatherQuad<false>(src, stride, rows, n);
}

int64_t bitReversePairsAvx(Ipp64fc* data, int64_t n, const int32_t* pairs) { return swapPairs(data, n, pairs); }

void bitReverseFirstStageAvx(const Ipp64fc* src, int64_t stride, Ipp64fc* dst, int64_t n, bool inverse) {
  if (stride == 1) {
    if (inverse)
      reverseFirst<true>(src, dst, n);
    else
      reverseFirst<false>(src, dst, n);
  } else if (inverse) {
    reverseFirstStrided<true>(src, stride, dst, n);
  } else {
    reverseFirstStrided<false>(src, stride, dst, n);
  }
}

}  // namespace kv::fft::detail
