// Complex arithmetic on AVX2/FMA registers shared by the FFT's vector passes:
// two complex doubles per 256-bit register, real part first.
#pragma once

#include <immintrin.h>

#define KV_FFT_AVX __attribute__((target("avx2,fma")))

namespace kv::fft::detail::avx {

// a * w (Inv: a * conj(w)), w given as its real and imaginary parts, each
// twice.
template <bool Inv>
KV_FFT_AVX inline __m256d cmulSplit(__m256d a, __m256d wr, __m256d wi) {
  const __m256d as = _mm256_permute_pd(a, 0x5);
  if (Inv) return _mm256_fmsubadd_pd(a, wr, _mm256_mul_pd(as, wi));
  return _mm256_fmaddsub_pd(a, wr, _mm256_mul_pd(as, wi));
}

// a * w (Inv: a * conj(w)), two complex values per register.
template <bool Inv>
KV_FFT_AVX inline __m256d cmul(__m256d a, __m256d w) {
  return cmulSplit<Inv>(a, _mm256_movedup_pd(w), _mm256_permute_pd(w, 0xF));
}

// -i * d (forward) or +i * d (inverse).
template <bool Inv>
KV_FFT_AVX inline __m256d rot(__m256d d) {
  const __m256d sw = _mm256_permute_pd(d, 0x5);
  const __m256d sign = Inv ? _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0) : _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  return _mm256_xor_pd(sw, sign);
}

template <bool Inv>
KV_FFT_AVX inline __m128d rot128(__m128d d) {
  const __m128d sw = _mm_shuffle_pd(d, d, 1);
  const __m128d sign = Inv ? _mm_setr_pd(-0.0, 0.0) : _mm_setr_pd(0.0, -0.0);
  return _mm_xor_pd(sw, sign);
}

// 4-point DFT of (p0, p1, p2, p3) in natural order, outputs in place.
template <bool Inv>
KV_FFT_AVX inline void dft4(__m256d& p0, __m256d& p1, __m256d& p2, __m256d& p3) {
  const __m256d s02 = _mm256_add_pd(p0, p2), d02 = _mm256_sub_pd(p0, p2);
  const __m256d s13 = _mm256_add_pd(p1, p3), r13 = rot<Inv>(_mm256_sub_pd(p1, p3));
  p0 = _mm256_add_pd(s02, s13);
  p2 = _mm256_sub_pd(s02, s13);
  p1 = _mm256_add_pd(d02, r13);
  p3 = _mm256_sub_pd(d02, r13);
}

}  // namespace kv::fft::detail::avx

#define KV_FFT_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

namespace kv::fft::detail::avx512 {

// The same four complex doubles per 512-bit register.
// (The masked forms with every lane selected avoid the undefined source
// operand of the plain intrinsics, which some compilers warn about.)
KV_FFT_AVX512 inline __m512d dupRe(__m512d w) { return _mm512_mask_movedup_pd(w, 0xFF, w); }
KV_FFT_AVX512 inline __m512d dupIm(__m512d w) { return _mm512_mask_permute_pd(w, 0xFF, w, 0xFF); }
KV_FFT_AVX512 inline __m512d swapReIm(__m512d a) { return _mm512_mask_permute_pd(a, 0xFF, a, 0x55); }

template <bool Inv>
KV_FFT_AVX512 inline __m512d cmulSplit(__m512d a, __m512d wr, __m512d wi) {
  const __m512d as = swapReIm(a);
  if (Inv) return _mm512_fmsubadd_pd(a, wr, _mm512_mul_pd(as, wi));
  return _mm512_fmaddsub_pd(a, wr, _mm512_mul_pd(as, wi));
}

template <bool Inv>
KV_FFT_AVX512 inline __m512d rot(__m512d d) {
  const __m512d sw = swapReIm(d);
  const __m512d sign = Inv ? _mm512_setr_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0)
                           : _mm512_setr_pd(0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0);
  return _mm512_xor_pd(sw, sign);
}

template <bool Inv>
KV_FFT_AVX512 inline void dft4(__m512d& p0, __m512d& p1, __m512d& p2, __m512d& p3) {
  const __m512d s02 = _mm512_add_pd(p0, p2), d02 = _mm512_sub_pd(p0, p2);
  const __m512d s13 = _mm512_add_pd(p1, p3), r13 = rot<Inv>(_mm512_sub_pd(p1, p3));
  p0 = _mm512_add_pd(s02, s13);
  p2 = _mm512_sub_pd(s02, s13);
  p1 = _mm512_add_pd(d02, r13);
  p3 = _mm512_sub_pd(d02, r13);
}

}  // namespace kv::fft::detail::avx512
