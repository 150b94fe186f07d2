// Power-of-2 complex FFT: codelets for N <= 8, then bit reversal and an
// in-place decimation-in-time radix-4 kernel up to 512 points; above that the
// leaf and the radix-16 levels (FftBlocked.cpp).  The plain kernels here are
// the reference and the fallback of the AVX2 ones.
#include "kernels/fft/FftInternal.h"

namespace kv::fft {
namespace detail {

namespace {

constexpr double kSqrtHalf = 0.7071067811865476;

// ---- codelets: N = 1, 2, 4, 8; every input read before its slot is written.
template <bool Inv>
void codelet(const Ipp64fc* x, Ipp64fc* y, int order, bool scaled, double f) {
  switch (order) {
    case 0:
      y[0] = x[0];
      break;
    case 1: {
      const Ipp64fc a = x[0], b = x[1];
      y[0] = {a.re + b.re, a.im + b.im};
      y[1] = {a.re - b.re, a.im - b.im};
      break;
    }
    case 2: {
      const double ar = x[0].re + x[2].re, ai = x[0].im + x[2].im;
      const double br = x[1].re + x[3].re, bi = x[1].im + x[3].im;
      const double dr = x[0].re - x[2].re, di = x[0].im - x[2].im;
      const double er = x[1].re - x[3].re, ei = x[1].im - x[3].im;
      y[0] = {ar + br, ai + bi};
      y[2] = {ar - br, ai - bi};
      if (!Inv) {  // d -+ i e
        y[1] = {dr + ei, di - er};
        y[3] = {dr - ei, di + er};
      } else {
        y[1] = {dr - ei, di + er};
        y[3] = {dr + ei, di - er};
      }
      break;
    }
    default: {  // 8 points: two 4-point halves (even, odd samples) joined by w8^j
      const double sg = Inv ? -1.0 : 1.0;  // sign of the i terms
      // even half
      const double a0r = x[0].re + x[4].re, a0i = x[0].im + x[4].im;
      const double a1r = x[2].re + x[6].re, a1i = x[2].im + x[6].im;
      const double a2r = x[0].re - x[4].re, a2i = x[0].im - x[4].im;
      const double a3r = x[2].re - x[6].re, a3i = x[2].im - x[6].im;
      const double e0r = a0r + a1r, e0i = a0i + a1i, e2r = a0r - a1r, e2i = a0i - a1i;
      const double e1r = a2r + sg * a3i, e1i = a2i - sg * a3r, e3r = a2r - sg * a3i, e3i = a2i + sg * a3r;
      // odd half
      const double b0r = x[1].re + x[5].re, b0i = x[1].im + x[5].im;
      const double b1r = x[3].re + x[7].re, b1i = x[3].im + x[7].im;
      const double b2r = x[1].re - x[5].re, b2i = x[1].im - x[5].im;
      const double b3r = x[3].re - x[7].re, b3i = x[3].im - x[7].im;
      const double o0r = b0r + b1r, o0i = b0i + b1i, o2r = b0r - b1r, o2i = b0i - b1i;
      const double o1r = b2r + sg * b3i, o1i = b2i - sg * b3r, o3r = b2r - sg * b3i, o3i = b2i + sg * b3r;
      // twiddles w8^1 = (1 - i)/sqrt2, w8^2 = -i, w8^3 = -(1 + i)/sqrt2 (forward)
      const double v1r = kSqrtHalf * (o1r + sg * o1i), v1i = kSqrtHalf * (o1i - sg * o1r);
      const double v2r = sg * o2i, v2i = -sg * o2r;
      const double v3r = kSqrtHalf * (-o3r + sg * o3i), v3i = kSqrtHalf * (-o3i - sg * o3r);
      y[0] = {e0r + o0r, e0i + o0i};
      y[4] = {e0r - o0r, e0i - o0i};
      y[1] = {e1r + v1r, e1i + v1i};
      y[5] = {e1r - v1r, e1i - v1i};
      y[2] = {e2r + v2r, e2i + v2i};
      y[6] = {e2r - v2r, e2i - v2i};
      y[3] = {e3r + v3r, e3i + v3i};
      y[7] = {e3r - v3r, e3i - v3i};
      break;
    }
  }
  if (scaled) {
    const int n = 1 << order;
    for (int k = 0; k < n; ++k) {
      y[k].re *= f;
      y[k].im *= f;
    }
  }
}

// ---- radix-4 kernel on bit-reversed data, L = 4..512 ----
template <bool Inv>
void radix4Plain(Ipp64fc* d, int64_t L, const double* t, bool firstDone = false) {
  // First stage: 4-point DFTs of (residues 0, 2, 1, 3).
  for (int64_t g = 0; g < (firstDone ? 0 : L); g += 4) {
    Ipp64fc* q = d + g;
    const double pr = q[0].re, pi = q[0].im, qr = q[1].re, qi = q[1].im;
    const double rr = q[2].re, ri = q[2].im, sr = q[3].re, si = q[3].im;
    const double s1r = pr + qr, s1i = pi + qi, d1r = pr - qr, d1i = pi - qi;
    const double s2r = rr + sr, s2i = ri + si, d2r = rr - sr, d2i = ri - si;
    q[0] = {s1r + s2r, s1i + s2i};
    q[2] = {s1r - s2r, s1i - s2i};
    if (!Inv) {
      q[1] = {d1r + d2i, d1i - d2r};
      q[3] = {d1r - d2i, d1i + d2r};
    } else {
      q[1] = {d1r - d2i, d1i + d2r};
      q[3] = {d1r + d2i, d1i - d2r};
    }
  }
  int64_t S = 16;
  if ((L & 0x2AA) != 0) {  // odd order: one radix-2 stage over groups of 8
    const double c = kSqrtHalf;
    for (int64_t g = 0; g < L; g += 8) {
      Ipp64fc* lo = d + g;
      Ipp64fc* hi = lo + 4;
      Ipp64fc v[4];
      v[0] = hi[0];
      if (!Inv) {
        v[1] = {c * (hi[1].re + hi[1].im), c * (hi[1].im - hi[1].re)};
        v[2] = {hi[2].im, -hi[2].re};
        v[3] = {c * (hi[3].im - hi[3].re), -c * (hi[3].re + hi[3].im)};
      } else {
        v[1] = {c * (hi[1].re - hi[1].im), c * (hi[1].im + hi[1].re)};
        v[2] = {-hi[2].im, hi[2].re};
        v[3] = {-c * (hi[3].re + hi[3].im), c * (hi[3].re - hi[3].im)};
      }
      for (int j = 0; j < 4; ++j) {
        const Ipp64fc u = lo[j];
        lo[j] = {u.re + v[j].re, u.im + v[j].im};
        hi[j] = {u.re - v[j].re, u.im - v[j].im};
      }
    }
    S = 32;
  }
  for (; S <= L; S *= 4) {
    const int64_t Q = S / 4;
    const int64_t stride = 6 * (L / S);
    for (int64_t g = 0; g < L; g += S) {
      Ipp64fc* q0 = d + g;
      Ipp64fc* q1 = q0 + Q;
      Ipp64fc* q2 = q1 + Q;
      Ipp64fc* q3 = q2 + Q;
      const double* w = t;
      for (int64_t j = 0; j < Q; ++j, w += stride) {
        const double w1r = w[0], w2r = w[2], w3r = w[4];
        const double w1i = Inv ? -w[1] : w[1], w2i = Inv ? -w[3] : w[3], w3i = Inv ? -w[5] : w[5];
        const double ar = q0[j].re, ai = q0[j].im;
        const double br = w2r * q1[j].re - w2i * q1[j].im, bi = w2r * q1[j].im + w2i * q1[j].re;
        const double cr = w1r * q2[j].re - w1i * q2[j].im, ci = w1r * q2[j].im + w1i * q2[j].re;
        const double dr = w3r * q3[j].re - w3i * q3[j].im, di = w3r * q3[j].im + w3i * q3[j].re;
        const double s1r = ar + br, s1i = ai + bi, d1r = ar - br, d1i = ai - bi;
        const double s2r = cr + dr, s2i = ci + di, d2r = cr - dr, d2i = ci - di;
        q0[j] = {s1r + s2r, s1i + s2i};
        q2[j] = {s1r - s2r, s1i - s2i};
        if (!Inv) {
          q1[j] = {d1r + d2i, d1i - d2r};
          q3[j] = {d1r - d2i, d1i + d2r};
        } else {
          q1[j] = {d1r - d2i, d1i + d2r};
          q3[j] = {d1r + d2i, d1i - d2r};
        }
      }
    }
  }
}

template <bool Inv>
IppStatus runComplex(const Ipp64fc* src, Ipp64fc* dst, const FFTSpec* spec) {
  if (!spec) return ippStsNullPtrErr;
  if (spec->kind != kKindComplex) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const bool scaled = (Inv ? spec->scaleInv : spec->scaleFwd) == 1;
  if (spec->order <= 3) {
    codelet<Inv>(src, dst, spec->order, scaled, spec->factor);
    return ippStsNoErr;
  }
  if (spec->order == 4 && spec->simd) {
    dft16Avx(src, dst, Inv, scaled, spec->factor);
    return ippStsNoErr;
  }
  const int64_t n = int64_t(1) << spec->order;
  if (spec->order <= kRowMaxOrder && src != dst && spec->simd) {  // the short way
    bitReverseFirstStageAvx(complexSource(src), 0, 1, dst, n, Inv);
    radix4Avx(dst, n, spec->twiddleAvx, Inv, true);
    if (scaled) scale(spec->factor, &dst[0].re, 2 * n);
    return ippStsNoErr;
  }
  transformFrom(spec, src, dst, spec->order, Inv, scaled);
  return ippStsNoErr;
}

}  // namespace

void complexCodelet(const Ipp64fc* x, Ipp64fc* y, int order, bool inverse, bool scaled, double f) {
  if (inverse)
    codelet<true>(x, y, order, scaled, f);
  else
    codelet<false>(x, y, order, scaled, f);
}

void radix4(const FFTSpec* spec, Ipp64fc* data, int64_t L, bool inverse, bool firstDone) {
  if (L >= 8 && spec->simd)
    radix4Avx(data, L, spec->twiddleAvx, inverse, firstDone);
  else if (inverse)
    radix4Plain<true>(data, L, spec->twiddle, firstDone);
  else
    radix4Plain<false>(data, L, spec->twiddle, firstDone);
}

void bitReverseFirstStage(const Source& src, int64_t base, int64_t stride, Ipp64fc* dst, int64_t n, bool inverse) {
  const int64_t m = n / 4, h = n / 2, q = n / 4;
  const double sg = inverse ? -1.0 : 1.0;
  auto at = [&](int64_t t) { return sourceValue(src, base + t * stride); };
  // The sources are read in order (four sequential streams) and each group
  // of four outputs fills one 64-byte line: i = rev(r), advanced with carries.
  int64_t i = 0;
  for (int64_t r = 0; r < m; ++r) {
    if (r > 0) i = nextReversed(i, m);
    const Ipp64fc p = at(r), a = at(r + h), b = at(r + q), c = at(r + h + q);
    const double s1r = p.re + a.re, s1i = p.im + a.im, d1r = p.re - a.re, d1i = p.im - a.im;
    const double s2r = b.re + c.re, s2i = b.im + c.im, d2r = b.re - c.re, d2i = b.im - c.im;
    Ipp64fc* o = dst + 4 * i;
    o[0] = {s1r + s2r, s1i + s2i};
    o[2] = {s1r - s2r, s1i - s2i};
    o[1] = {d1r + sg * d2i, d1i - sg * d2r};  // d1 - i d2 (forward)
    o[3] = {d1r - sg * d2i, d1i + sg * d2r};
  }
}

void gatherQuadFirstStage(const FFTSpec* spec, const Source& src, int64_t base, int64_t stride,
                          Ipp64fc* const rows[4], int64_t n, bool inverse) {
  if (spec->simd) {
    gatherQuadFirstStageAvx(src, base, stride, rows, n, inverse);
    return;
  }
  for (int u = 0; u < 4; ++u) bitReverseFirstStage(src, base + u, stride, rows[u], n, inverse);
}

void transformFrom(const FFTSpec* spec, const Ipp64fc* src, Ipp64fc* dst, int order, bool inverse,
                   bool doScale) {
  if (src == dst) {
    const bool firstDone = reverseInPlace(spec, dst, int64_t(1) << order, inverse);
    core(spec, dst, order, inverse, doScale, firstDone);
  } else {
    coreFrom(spec, complexSource(src), dst, order, inverse, doScale);
  }
}

bool reverseInPlace(const FFTSpec* spec, Ipp64fc* data, int64_t n, bool inverse) {
  if (spec->simd && n >= 64) {
    bitReverseLinesFirstStageAvx(data, n, inverse);
    return true;
  }
  bitReverseInPlace(data, n, spec->pairTable, spec->simd);
  return false;
}

void gatherFirstStage(const FFTSpec* spec, const Source& src, int64_t base, int64_t stride, Ipp64fc* dst,
                      int64_t n, bool inverse) {
  if (spec->simd)
    bitReverseFirstStageAvx(src, base, stride, dst, n, inverse);
  else
    bitReverseFirstStage(src, base, stride, dst, n, inverse);
}

void scale(double f, double* d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) d[i] *= f;
}

// One table entry v = 4i names the element 2i; it expands to the swaps of
// the indexes that differ from 2i (and 2j) only in the lowest and highest bit.
void bitReverseInPlace(Ipp64fc* d, int64_t n, const int32_t* t, bool simd) {
  if (n < 4) return;
  const int64_t h = n / 2, m = n / 4;
  auto swap = [&](int64_t a, int64_t b) {
    const Ipp64fc tmp = d[a];
    d[a] = d[b];
    d[b] = tmp;
  };
  int64_t e = 0;
  if (simd) e = bitReversePairsAvx(d, n, t);
  for (; t[e] != 0; e += 2) {
    const int64_t a = t[e] / 2, b = t[e + 1] / 2;
    swap(a, b);
    swap(a + 1, b + h);
    swap(a + h, b + 1);
    swap(a + h + 1, b + h + 1);
  }
  swap(1, h);
  for (int64_t k = m - 1; k > e && t[k] != 0; --k) swap(t[k] / 2 + 1, t[k] / 2 + h);
}

}  // namespace detail

void fftForwardPadded(const FFTSpec* spec, const Ipp64fc* src, int64_t count, Ipp64fc* dst) {
  const int order = spec->order;
  detail::coreFrom(spec, detail::Source{&src[0].re, count}, dst, order, false, spec->scaleFwd == 1);
}

void fftInverseProduct(const FFTSpec* spec, Ipp64fc* data, const Ipp64fc* mul) {
  const int64_t n = int64_t(1) << spec->order;
  bool firstDone = false;
  if (spec->simd && n >= 64) {
    detail::bitReverseLinesProductAvx(data, mul, n, true);
    firstDone = true;
  } else {
    for (int64_t k = 0; k < n; ++k)
      data[k] = {data[k].re * mul[k].re - data[k].im * mul[k].im, data[k].re * mul[k].im + data[k].im * mul[k].re};
    detail::bitReverseInPlace(data, n, spec->pairTable, spec->simd);
  }
  detail::core(spec, data, spec->order, true, spec->scaleInv == 1, firstDone);
}

IppStatus fftForwardComplex(const Ipp64fc* src, Ipp64fc* dst, const FFTSpec* spec, Ipp8u* work) {
  (void)work;
  return detail::runComplex<false>(src, dst, spec);
}
IppStatus fftInverseComplex(const Ipp64fc* src, Ipp64fc* dst, const FFTSpec* spec, Ipp8u* work) {
  (void)work;
  return detail::runComplex<true>(src, dst, spec);
}

}  // namespace kv::fft
