// Power-of-2 real FFT in Perm order (R0, R(N/2), R1, I1, ...).  Up to eight
// samples: real codelets.  Beyond: the N/2-point complex FFT of the samples
// taken in pairs z[n] = x[2n] + i*x[2n+1], then a split pass (forward), or a
// merge pass followed by the inverse complex FFT (inverse).
#include "kernels/fft/FftInternal.h"

namespace kv::fft {
namespace detail {
namespace {

constexpr double kSqrtHalf = 0.7071067811865476;
constexpr double kSqrt2 = 1.4142135623730951;

void realCodeletForward(const double* x, double* y, int order, bool scaled, double f) {
  int n = 1;
  switch (order) {
    case 0:
      y[0] = x[0];
      break;
    case 1: {
      const double a = x[0], b = x[1];
      y[0] = a + b;
      y[1] = a - b;
      n = 2;
      break;
    }
    case 2: {
      const double s02 = x[0] + x[2], s13 = x[1] + x[3], d02 = x[0] - x[2], d31 = x[3] - x[1];
      y[0] = s02 + s13;
      y[1] = s02 - s13;
      y[2] = d02;
      y[3] = d31;
      n = 4;
      break;
    }
    default: {
      const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
      const double x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
      const double e = (x0 + x4) + (x2 + x6), o = (x1 + x5) + (x3 + x7);
      const double a = (x1 - x3 - x5 + x7) * kSqrtHalf;
      const double b = (x1 + x3 - x5 - x7) * -kSqrtHalf;
      y[0] = e + o;
      y[1] = e - o;
      y[2] = (x0 - x4) + a;
      y[3] = -(x2 - x6) + b;
      y[4] = (x0 + x4) - (x2 + x6);
      y[5] = (x3 + x7) - (x1 + x5);
      y[6] = (x0 - x4) - a;
      y[7] = (x2 - x6) + b;
      n = 8;
      break;
    }
  }
  if (scaled)
    for (int k = 0; k < n; ++k) y[k] *= f;
}

void realCodeletInverse(const double* x, double* y, int order, bool scaled, double f) {
  int n = 1;
  switch (order) {
    case 0:
      y[0] = x[0];
      break;
    case 1: {
      const double a = x[0], b = x[1];
      y[0] = a + b;
      y[1] = a - b;
      n = 2;
      break;
    }
    case 2: {
      const double r0 = x[0], r2 = x[1], r1 = x[2], i1 = x[3];
      y[0] = r0 + r2 + 2 * r1;
      y[1] = r0 - r2 - 2 * i1;
      y[2] = r0 + r2 - 2 * r1;
      y[3] = r0 - r2 + 2 * i1;
      n = 4;
      break;
    }
    default: {
      const double r0 = x[0], r4 = x[1], r1 = x[2], i1 = x[3], r2 = x[4], i2 = x[5], r3 = x[6],
                   i3 = x[7];
      const double pe = r0 + r4, po = r0 - r4;
      const double a = kSqrt2 * (r1 - r3), b = kSqrt2 * (i1 + i3);
      y[0] = pe + 2 * (r1 + r2 + r3);
      y[4] = pe + 2 * (-r1 + r2 - r3);
      y[2] = pe + 2 * (-i1 - r2 + i3);
      y[6] = pe + 2 * (i1 - r2 - i3);
      y[1] = po + a - b - 2 * i2;
      y[3] = po - a - b + 2 * i2;
      y[5] = po - a + b - 2 * i2;
      y[7] = po + a + b + 2 * i2;
      n = 8;
      break;
    }
  }
  if (scaled)
    for (int k = 0; k < n; ++k) y[k] *= f;
}

// Forward split pass over M complex values in place (Z -> Perm of X).
void realPostPass(Ipp64fc* z, int64_t M, const double* A, bool simd) {
  const double a0 = z[0].re, b0 = z[0].im;
  z[0] = {a0 + b0, a0 - b0};
  const int64_t from = simd ? realPostPassAvx(z, M, A) : 1;
  for (int64_t k = from; k < M / 2; ++k) {
    const double a = z[k].re, b = z[k].im, c = z[M - k].re, d = z[M - k].im;
    const double p = A[2 * k], q = A[2 * k + 1];
    const double g = (a - c) * q + (b + d) * p;
    const double f = (b + d) * q - (a - c) * p;
    z[k] = {c + g, f - d};
    z[M - k] = {a - g, f - b};
  }
  z[M / 2].im = -z[M / 2].im;
}

// Inverse merge pass: Perm source into M complex values (twice the spectrum
// of z = even + i*odd samples); source may equal destination.
// rn: where X[N/2] stands in s (1 in Perm order, N = 2M in CCS order; the
// other bins have the same places in both).
void realPrePass(const double* s, Ipp64fc* z, int64_t M, const double* B, bool simd, int64_t rnAt) {
  const double r0 = s[0], rn = s[rnAt];
  const double mr = s[M], mi = s[M + 1];  // X[M/2]
  z[0] = {r0 + rn, r0 - rn};
  for (int64_t k = simd ? realPrePassAvx(s, z, M, B) : 1; k < M / 2; ++k) {
    const double c = s[2 * k], e = s[2 * k + 1], d = s[2 * (M - k)], f = s[2 * (M - k) + 1];
    const double cs = B[2 * k], sn = B[2 * k + 1];
    const double h = (c - d) * sn - (e + f) * cs;
    const double g = (c - d) * cs + (e + f) * sn;
    z[k] = {c + d + h, (e - f) + g};
    z[M - k] = {c + d - h, g - (e - f)};
  }
  z[M / 2] = {2.0 * mr, -2.0 * mi};
}

// Up to this many complex values the inverse merge pass writes its output
// straight to bit-reversed places (they stay in cache); beyond, it writes in
// order and one pass reverses.
constexpr int64_t kScatterMax = 16;

// realPrePass writing bin k to z[rev(k)], src distinct from z.
void realPrePassScattered(const double* s, Ipp64fc* z, int64_t M, const double* B, bool simd, int64_t rnAt) {
  const double r0 = s[0], rn = s[rnAt];
  z[0] = {r0 + rn, r0 - rn};
  const int64_t from = simd ? realPrePassScatterAvx(s, z, M, B) : 1;
  int64_t rp = 0, rk = nextReversed(0, M);  // rev(k - 1), rev(k)
  for (int64_t k = 1; k < from; ++k) {
    rp = rk;
    rk = nextReversed(rk, M);
  }
  for (int64_t k = from; k < M / 2; ++k) {
    const double c = s[2 * k], e = s[2 * k + 1], d = s[2 * (M - k)], f = s[2 * (M - k) + 1];
    const double cs = B[2 * k], sn = B[2 * k + 1];
    const double h = (c - d) * sn - (e + f) * cs;
    const double g = (c - d) * cs + (e + f) * sn;
    z[rk] = {c + d + h, (e - f) + g};
    z[M - 1 - rp] = {c + d - h, g - (e - f)};
    rp = rk;
    rk = nextReversed(rk, M);
  }
  z[1] = {2.0 * s[M], -2.0 * s[M + 1]};  // bin M/2, rev(M/2) = 1
}

template <bool Inv>
IppStatus runReal(const double* src, double* dst, const FFTSpec* spec, bool ccs = false) {
  if (!spec) return ippStsNullPtrErr;
  if (spec->kind != kKindReal) return ippStsContextMatchErr;
  if (!src || !dst) return ippStsNullPtrErr;
  const bool scaled = (Inv ? spec->scaleInv : spec->scaleFwd) == 1;
  const int order = spec->order;
  if (order <= 3) {
    if (Inv)
      realCodeletInverse(src, dst, order, scaled, spec->factor);
    else
      realCodeletForward(src, dst, order, scaled, spec->factor);
    return ippStsNoErr;
  }
  const int64_t M = int64_t(1) << (order - 1);
  Ipp64fc* z = reinterpret_cast<Ipp64fc*>(dst);
  if (order == 4) {  // an 8-point core: its codelet, in natural order
    if (Inv) {
      realPrePass(src, z, M, spec->splitB, spec->simd, ccs ? 2 * M : 1);
      complexCodelet(z, z, 3, true, scaled, spec->factor);
    } else {
      complexCodelet(reinterpret_cast<const Ipp64fc*>(src), z, 3, false, scaled, spec->factor);
      realPostPass(z, M, spec->splitA, spec->simd);
    }
    return ippStsNoErr;
  }
  if (!Inv) {
    transformFrom(spec, reinterpret_cast<const Ipp64fc*>(src), z, order - 1, false, scaled);
    realPostPass(z, M, spec->splitA, spec->simd);
  } else {
    bool firstDone = false;
    if (src != dst && M <= kScatterMax) {
      realPrePassScattered(src, z, M, spec->splitB, spec->simd, ccs ? 2 * M : 1);
    } else {
      realPrePass(src, z, M, spec->splitB, spec->simd, ccs ? 2 * M : 1);
      firstDone = reverseInPlace(spec, z, M, true);
    }
    core(spec, z, order - 1, true, scaled, firstDone);
  }
  return ippStsNoErr;
}

}  // namespace
}  // namespace detail

IppStatus fftForwardReal(const double* src, double* dst, const FFTSpec* spec, Ipp8u* work) {
  (void)work;
  return detail::runReal<false>(src, dst, spec);
}
IppStatus fftInverseReal(const double* src, double* dst, const FFTSpec* spec, Ipp8u* work) {
  (void)work;
  return detail::runReal<true>(src, dst, spec);
}

IppStatus fftInverseRealCcs(const double* ccs, double* dst, const FFTSpec* spec) {
  return detail::runReal<true>(ccs, dst, spec, true);
}

}  // namespace kv::fft
