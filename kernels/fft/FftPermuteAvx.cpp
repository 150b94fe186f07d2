// Bit reversal with AVX2: the out-of-place gathers fused with the first
// radix-4 stage, and the in-place reversals.
#include "kernels/fft/FftAvxMath.h"
#include "kernels/fft/FftInternal.h"

namespace kv::fft::detail {
namespace {

using namespace avx;

// Complex values: two(k) gives values k and k + 1, one(k) value k.
struct ComplexLoad {
  const double* p;
  KV_FFT_AVX __m256d two(int64_t k) const { return _mm256_loadu_pd(p + 2 * k); }
  KV_FFT_AVX __m128d one(int64_t k) const { return _mm_loadu_pd(p + 2 * k); }
};

// The same up to a limit, zeros from there on.
struct BoundedLoad {
  const double* p;
  int64_t limit;
  KV_FFT_AVX __m256d two(int64_t k) const {
    if (k + 1 < limit) return _mm256_loadu_pd(p + 2 * k);
    if (k < limit) return _mm256_setr_pd(p[2 * k], p[2 * k + 1], 0.0, 0.0);
    return _mm256_setzero_pd();
  }
  KV_FFT_AVX __m128d one(int64_t k) const { return k < limit ? _mm_loadu_pd(p + 2 * k) : _mm_setzero_pd(); }
};

template <bool Inv, class L>
KV_FFT_AVX void reverseFirst(const L& src, int64_t base, Ipp64fc* dst, int64_t n) {
  double* d = &dst[0].re;
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  if (m < 2) {  // n = 4: one 4-point DFT
    const __m128d p0 = src.one(base), p1 = src.one(base + 2), p2 = src.one(base + 1), p3 = src.one(base + 3);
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
    if (r > 0) i = nextReversed(i, half);
    const __m256d p0 = src.two(base + r), p1 = src.two(base + r + h);
    const __m256d p2 = src.two(base + r + q), p3 = src.two(base + r + h + q);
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
template <bool Inv, class L>
KV_FFT_AVX void reverseFirstStrided(const L& src, int64_t base, int64_t stride, Ipp64fc* dst, int64_t n) {
  double* d = &dst[0].re;
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  auto pair = [&src, base, stride](int64_t t)
                  KV_FFT_AVX { return _mm256_set_m128d(src.one(base + stride * (t + 1)), src.one(base + stride * t)); };
  const int64_t half = m / 2;
  int64_t i = 0;
  for (int64_t r = 0; r < m; r += 2) {
    if (r > 0) i = nextReversed(i, half);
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
template <bool Inv, class L>
KV_FFT_AVX void gatherQuad(const L& src, int64_t base, int64_t stride, Ipp64fc* const rows[4], int64_t n) {
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  int64_t i = 0;  // rev(r), advanced with carries
  for (int64_t r = 0; r < m; ++r) {
    if (r > 0) i = nextReversed(i, m);
    for (int half = 0; half < 2; ++half) {  // sequences 0, 1, then 2, 3
      const int64_t b = base + 2 * half;
      const __m256d p0 = src.two(b + stride * r), p1 = src.two(b + stride * (r + h));
      const __m256d p2 = src.two(b + stride * (r + q)), p3 = src.two(b + stride * (r + h + q));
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

// In-place bit reversal of n >= 64 values, fused with the first radix-4
// stage, by tiles of whole lines: with
// the index i = (a, m, c), a the top two bits and c the bottom two, rev(i) =
// (rev2(c), rev(m), rev2(a)), so the four lines a * n/4 + 4m (a = 0..3) of
// tile m trade places with those of tile rev(m), transposed: element (a, c)
// of one goes to (rev2(c), rev2(a)) of the other.
KV_FFT_AVX inline void loadTile(const double* t, int64_t q2, __m256d lo[4], __m256d hi[4]) {
  for (int a = 0; a < 4; ++a) {
    lo[a] = _mm256_loadu_pd(t + q2 * a);
    hi[a] = _mm256_loadu_pd(t + q2 * a + 4);
  }
}
// Stores the tile transposed (column c to row rev2(c)) with the first
// radix-4 stage: a row of the transposed tile holds the four values
// (a = 0..3) of one column, which are the inputs of one first-stage
// butterfly.
template <bool Inv>
KV_FFT_AVX inline void storeTileFirst(double* t, int64_t q2, __m256d lo[4], __m256d hi[4]) {
  dft4<Inv>(lo[0], lo[1], lo[2], lo[3]);  // columns 0, 1
  dft4<Inv>(hi[0], hi[1], hi[2], hi[3]);  // columns 2, 3
  static constexpr int kRow[4] = {0, 2, 1, 3};  // rev2(column)
  for (int col = 0; col < 4; ++col) {
    const __m256d* v = col < 2 ? lo : hi;
    double* row = t + q2 * kRow[col];
    if (col & 1) {
      _mm256_storeu_pd(row, _mm256_permute2f128_pd(v[0], v[1], 0x31));
      _mm256_storeu_pd(row + 4, _mm256_permute2f128_pd(v[2], v[3], 0x31));
    } else {
      _mm256_storeu_pd(row, _mm256_permute2f128_pd(v[0], v[1], 0x20));
      _mm256_storeu_pd(row + 4, _mm256_permute2f128_pd(v[2], v[3], 0x20));
    }
  }
}

// A tile times the same tile of mul.
KV_FFT_AVX inline void mulTile(const double* m, int64_t q2, __m256d lo[4], __m256d hi[4]) {
  for (int a = 0; a < 4; ++a) {
    lo[a] = cmul<false>(lo[a], _mm256_loadu_pd(m + q2 * a));
    hi[a] = cmul<false>(hi[a], _mm256_loadu_pd(m + q2 * a + 4));
  }
}

template <bool Inv>
KV_FFT_AVX void reverseLines(Ipp64fc* data, int64_t n, const double* mul = nullptr) {
  double* d = &data[0].re;
  const int64_t q2 = 2 * (n / 4);  // doubles between the four lines of a tile
  const int64_t tiles = n / 16;
  int64_t rm = 0;  // rev(m) over the tile bits, advanced with carries
  for (int64_t m = 0; m < tiles; ++m) {
    if (m > 0) rm = nextReversed(rm, tiles);
    if (rm < m) continue;
    double* t = d + 8 * m;
    double* u = d + 8 * rm;
    __m256d tlo[4], thi[4];
    loadTile(t, q2, tlo, thi);
    if (mul) mulTile(mul + 8 * m, q2, tlo, thi);
    if (rm == m) {
      storeTileFirst<Inv>(t, q2, tlo, thi);
      continue;
    }
    __m256d ulo[4], uhi[4];
    loadTile(u, q2, ulo, uhi);
    if (mul) mulTile(mul + 8 * rm, q2, ulo, uhi);
    storeTileFirst<Inv>(u, q2, tlo, thi);
    storeTileFirst<Inv>(t, q2, ulo, uhi);
  }
}

}  // namespace

void bitReverseLinesProductAvx(Ipp64fc* data, const Ipp64fc* mul, int64_t n, bool inverse) {
  if (inverse)
    reverseLines<true>(data, n, &mul[0].re);
  else
    reverseLines<false>(data, n, &mul[0].re);
}

void bitReverseLinesFirstStageAvx(Ipp64fc* data, int64_t n, bool inverse) {
  if (inverse)
    reverseLines<true>(data, n);
  else
    reverseLines<false>(data, n);
}

void gatherQuadFirstStageAvx(const Source& src, int64_t base, int64_t stride, Ipp64fc* const rows[4], int64_t n,
                             bool inverse) {
  if (src.limit == INT64_MAX) {
    const ComplexLoad l{src.p};
    inverse ? gatherQuad<true>(l, base, stride, rows, n) : gatherQuad<false>(l, base, stride, rows, n);
  } else {
    const BoundedLoad l{src.p, src.limit};
    inverse ? gatherQuad<true>(l, base, stride, rows, n) : gatherQuad<false>(l, base, stride, rows, n);
  }
}

int64_t bitReversePairsAvx(Ipp64fc* data, int64_t n, const int32_t* pairs) { return swapPairs(data, n, pairs); }

namespace {
template <class L>
void reverseFirstAny(const L& l, int64_t base, int64_t stride, Ipp64fc* dst, int64_t n, bool inverse) {
  if (stride == 1)
    inverse ? reverseFirst<true>(l, base, dst, n) : reverseFirst<false>(l, base, dst, n);
  else
    inverse ? reverseFirstStrided<true>(l, base, stride, dst, n) : reverseFirstStrided<false>(l, base, stride, dst, n);
}
}  // namespace

void bitReverseFirstStageAvx(const Source& src, int64_t base, int64_t stride, Ipp64fc* dst, int64_t n,
                             bool inverse) {
  if (src.limit == INT64_MAX)
    reverseFirstAny(ComplexLoad{src.p}, base, stride, dst, n, inverse);
  else
    reverseFirstAny(BoundedLoad{src.p, src.limit}, base, stride, dst, n, inverse);
}

}  // namespace kv::fft::detail
