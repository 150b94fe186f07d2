// AVX2/FMA form of the combining passes of radix 2, 3, 4, 5 and 7: columns
// j and j + 1 of a block are neighbours in memory, so one register holds the
// same input of two columns and every butterfly runs twice at once.
#include <immintrin.h>

#include "dft/DFTSpec.h"

namespace kv::dft {
namespace {

#define KV_AVX __attribute__((target("avx2,fma")))

constexpr double kC3 = -0.5, kS3 = -0.8660254037844386;
constexpr double kC51 = 0.30901699437494745, kC52 = -0.8090169943749473;
constexpr double kS51 = -0.9510565162951535, kS52 = -0.5877852522924732;
// w7^t = (cos(2 pi t / 7), -sin(2 pi t / 7)), t = 0..6.
constexpr double kCos7[7] = {1.0, 0.6234898018587336, -0.22252093395631434, -0.9009688679024191,
                             -0.9009688679024191, -0.22252093395631434, 0.6234898018587336};
constexpr double kSin7[7] = {0.0, -0.7818314824680298, -0.9749279121818236, -0.4338837391175582,
                             0.4338837391175582, 0.9749279121818236, 0.7818314824680298};

template <bool Inv>
KV_AVX inline __m256d cmul(__m256d a, __m256d w) {
  const __m256d wr = _mm256_movedup_pd(w);
  const __m256d wi = _mm256_permute_pd(w, 0xF);
  const __m256d as = _mm256_permute_pd(a, 0x5);
  if (Inv) return _mm256_fmsubadd_pd(a, wr, _mm256_mul_pd(as, wi));
  return _mm256_fmaddsub_pd(a, wr, _mm256_mul_pd(as, wi));
}

// i * s * d in the forward direction, -i * s * d in the inverse one.
template <bool Inv>
KV_AVX inline __m256d iTimes(double s, __m256d d) {
  const double t = Inv ? -s : s;
  const __m256d sw = _mm256_permute_pd(d, 0x5);  // (im, re)
  return _mm256_mul_pd(sw, _mm256_setr_pd(-t, t, -t, t));
}

KV_AVX inline __m256d scale(double s, __m256d a) { return _mm256_mul_pd(_mm256_set1_pd(s), a); }

// Radix 7 by pairing y_k with y_(7-k), as the plain generic butterfly.
template <bool Inv>
KV_AVX inline void butterfly7(const __m256d* y, double* out, int64_t s) {
  __m256d S[3], D[3];
  __m256d x0 = y[0];
  for (int k = 1; k <= 3; ++k) {
    S[k - 1] = _mm256_add_pd(y[k], y[7 - k]);
    D[k - 1] = _mm256_sub_pd(y[k], y[7 - k]);
    x0 = _mm256_add_pd(x0, S[k - 1]);
  }
  _mm256_storeu_pd(out, x0);
  const __m256d negRe = _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
  for (int m = 1; m <= 3; ++m) {
    __m256d acc = y[0], accD = _mm256_setzero_pd();
    int t = m;
    for (int k = 0; k < 3; ++k) {
      acc = _mm256_fmadd_pd(S[k], _mm256_set1_pd(kCos7[t]), acc);
      accD = _mm256_fmadd_pd(D[k], _mm256_set1_pd(Inv ? -kSin7[t] : kSin7[t]), accD);
      t += m;
      if (t >= 7) t -= 7;
    }
    const __m256d uv = _mm256_xor_pd(_mm256_permute_pd(accD, 0x5), negRe);  // (-u, v)
    _mm256_storeu_pd(out + m * s, _mm256_add_pd(acc, uv));
    _mm256_storeu_pd(out + (7 - m) * s, _mm256_sub_pd(acc, uv));
  }
}

template <bool Inv, int R>
KV_AVX inline void butterfly(__m256d* y, double* out, int64_t s) {
  if constexpr (R == 7) {
    butterfly7<Inv>(y, out, s);
  } else if constexpr (R == 2) {
    _mm256_storeu_pd(out, _mm256_add_pd(y[0], y[1]));
    _mm256_storeu_pd(out + s, _mm256_sub_pd(y[0], y[1]));
  } else if constexpr (R == 3) {
    const __m256d a = _mm256_add_pd(y[1], y[2]), d = _mm256_sub_pd(y[1], y[2]);
    const __m256d m = _mm256_fmadd_pd(_mm256_set1_pd(kC3), a, y[0]);
    const __m256d t = iTimes<Inv>(kS3, d);
    _mm256_storeu_pd(out, _mm256_add_pd(y[0], a));
    _mm256_storeu_pd(out + s, _mm256_add_pd(m, t));
    _mm256_storeu_pd(out + 2 * s, _mm256_sub_pd(m, t));
  } else if constexpr (R == 4) {
    const __m256d a = _mm256_add_pd(y[0], y[2]), b = _mm256_add_pd(y[1], y[3]);
    const __m256d d = _mm256_sub_pd(y[0], y[2]), e = iTimes<Inv>(-1.0, _mm256_sub_pd(y[1], y[3]));
    _mm256_storeu_pd(out, _mm256_add_pd(a, b));
    _mm256_storeu_pd(out + 2 * s, _mm256_sub_pd(a, b));
    _mm256_storeu_pd(out + s, _mm256_add_pd(d, e));
    _mm256_storeu_pd(out + 3 * s, _mm256_sub_pd(d, e));
  } else {
    const __m256d a1 = _mm256_add_pd(y[1], y[4]), a2 = _mm256_add_pd(y[2], y[3]);
    const __m256d d1 = _mm256_sub_pd(y[1], y[4]), d2 = _mm256_sub_pd(y[2], y[3]);
    const __m256d c51 = _mm256_set1_pd(kC51), c52 = _mm256_set1_pd(kC52);
    const __m256d s51 = _mm256_set1_pd(kS51), s52 = _mm256_set1_pd(kS52);
    const __m256d m1 = _mm256_fmadd_pd(c51, a1, _mm256_fmadd_pd(c52, a2, y[0]));
    const __m256d m2 = _mm256_fmadd_pd(c52, a1, _mm256_fmadd_pd(c51, a2, y[0]));
    const __m256d t1 = iTimes<Inv>(1.0, _mm256_fmadd_pd(s51, d1, scale(kS52, d2)));
    const __m256d t2 = iTimes<Inv>(1.0, _mm256_fmsub_pd(s52, d1, scale(kS51, d2)));
    _mm256_storeu_pd(out, _mm256_add_pd(y[0], _mm256_add_pd(a1, a2)));
    _mm256_storeu_pd(out + s, _mm256_add_pd(m1, t1));
    _mm256_storeu_pd(out + 4 * s, _mm256_sub_pd(m1, t1));
    _mm256_storeu_pd(out + 2 * s, _mm256_add_pd(m2, t2));
    _mm256_storeu_pd(out + 3 * s, _mm256_sub_pd(m2, t2));
  }
}

// Columns j = 0 .. end - 1 two at a time (end even), then the last one of an
// odd L by itself; the stage twiddles of
// column j are tw[(R-1) j + t - 1], all ones at j = 0 (radix 7:
// tw[7 j + t], t = 0 included).
template <bool Inv, int R>
KV_AVX void combine(const DFTStage& st, Ipp64fc* blk, int64_t end) {
  const int64_t L = st.remain;
  double* b = &blk[0].re;
  const double* tw = &st.stageTw[0].re;
  const int64_t s = 2 * L;  // doubles between the inputs of a column
  constexpr int kPer = R > 5 ? R : R - 1;   // twiddles per column
  constexpr int kFirst = R > 5 ? 1 : 0;     // index of t = 1 among them
  for (int64_t j = 0; j < end; j += 2) {
    __m256d y[R];
    y[0] = _mm256_loadu_pd(b + 2 * j);
    const double* w0 = tw + 2 * kPer * j + 2 * kFirst;
    const double* w1 = w0 + 2 * kPer;
    for (int t = 1; t < R; ++t)
      y[t] = cmul<Inv>(_mm256_loadu_pd(b + t * s + 2 * j), _mm256_loadu2_m128d(w1 + 2 * (t - 1), w0 + 2 * (t - 1)));
    butterfly<Inv, R>(y, b + 2 * j, s);
  }
  if (end == L) return;
  // The last column of an odd L alone, in the lower halves (the upper ones
  // zero); the butterfly writes a scratch whose lower halves are copied out.
  const int64_t j = L - 1;
  const double* w0 = tw + 2 * kPer * j + 2 * kFirst;
  __m256d y[R];
  y[0] = _mm256_zextpd128_pd256(_mm_loadu_pd(b + 2 * j));
  for (int t = 1; t < R; ++t)
    y[t] = cmul<Inv>(_mm256_zextpd128_pd256(_mm_loadu_pd(b + t * s + 2 * j)),
                     _mm256_zextpd128_pd256(_mm_loadu_pd(w0 + 2 * (t - 1))));
  double tmp[4 * R];
  butterfly<Inv, R>(y, tmp, 4);
  for (int m = 0; m < R; ++m) _mm_storeu_pd(b + m * s + 2 * j, _mm_loadu_pd(tmp + 4 * m));
}

// Innermost transforms two blocks at a time: lane 0 block u, lane 1 block
// u + 1; their outputs lie a values apart, so each lane is stored apart.
template <bool Inv, int A>
KV_AVX void leaves(const double* src, const int32_t* off, int count, int64_t stride, double* out) {
  double tmp[2 * A * 2];
  for (int u = 0; u + 1 < count; u += 2, out += 4 * A) {
    const double* s0 = src + 2 * int64_t(off[u]);
    const double* s1 = src + 2 * int64_t(off[u + 1]);
    __m256d y[A];
    for (int t = 0; t < A; ++t) y[t] = _mm256_loadu2_m128d(s1 + 2 * t * stride, s0 + 2 * t * stride);
    butterfly<Inv, A>(y, tmp, 4);  // row m at tmp + 4m: (block u, block u+1)
    for (int m = 0; m < A; ++m) {
      const __m256d v = _mm256_loadu_pd(tmp + 4 * m);
      _mm_storeu_pd(out + 2 * m, _mm256_castpd256_pd128(v));
      _mm_storeu_pd(out + 2 * (A + m), _mm256_extractf128_pd(v, 1));
    }
  }
}

}  // namespace

int leavesAvx(const Ipp64fc* src, const int32_t* off, int count, int64_t stride, Ipp64fc* out, int a,
              bool inverse) {
  const int pairs = count & ~1;
  if (pairs == 0 || (a != 3 && a != 5 && a != 7)) return 0;
  const double* s = &src[0].re;
  double* o = &out[0].re;
  if (a == 7) {
    if (inverse)
      leaves<true, 7>(s, off, pairs, stride, o);
    else
      leaves<false, 7>(s, off, pairs, stride, o);
  } else if (a == 3) {
    if (inverse)
      leaves<true, 3>(s, off, pairs, stride, o);
    else
      leaves<false, 3>(s, off, pairs, stride, o);
  } else {
    if (inverse)
      leaves<true, 5>(s, off, pairs, stride, o);
    else
      leaves<false, 5>(s, off, pairs, stride, o);
  }
  return pairs;
}

int64_t combineAvx(const DFTStage& st, Ipp64fc* blk, int64_t blocks, bool inverse) {
  const int64_t end = st.remain & ~int64_t(1);
  if (st.radix > 5 && st.radix != 7) return 0;
  const int64_t size = int64_t(st.radix) * st.remain;
  for (int64_t b = 0; b < blocks; ++b, blk += size) {
    switch (st.radix * 2 + (inverse ? 1 : 0)) {
      case 14: combine<false, 7>(st, blk, end); break;
      case 15: combine<true, 7>(st, blk, end); break;
      case 4: combine<false, 2>(st, blk, end); break;
      case 5: combine<true, 2>(st, blk, end); break;
      case 6: combine<false, 3>(st, blk, end); break;
      case 7: combine<true, 3>(st, blk, end); break;
      case 8: combine<false, 4>(st, blk, end); break;
      case 9: combine<true, 4>(st, blk, end); break;
      case 10: combine<false, 5>(st, blk, end); break;
      default: combine<true, 5>(st, blk, end); break;
    }
  }
  return st.remain;
}

}  // namespace kv::dft
