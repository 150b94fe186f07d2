// Direct DFT, chirp-z (Bluestein) runs, the split passes of even real
// lengths and the direct/chirp-z paths of odd real lengths.
#include "dft/DFTSpec.h"
#include "kernels/fft/FftInternal.h"

namespace kv::dft {

void dftMulComplex(const Ipp64fc* a, const Ipp64fc* b, Ipp64fc* dst, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const double re = a[i].re * b[i].re - a[i].im * b[i].im;
    const double im = a[i].re * b[i].im + a[i].im * b[i].re;
    dst[i] = {re, im};
  }
}

void dftZeroComplex(Ipp64fc* dst, int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] = {0.0, 0.0};
}

void dftConjugateCopy(const Ipp64fc* src, Ipp64fc* dst, int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] = {src[i].re, -src[i].im};
}

// Pairs x[j] with x[n-j] and produces X[k] and X[n-k] together; every input
// is read (into the work buffer) before the first output is written.
void dftRunDirect(const Ipp64fc* x, Ipp64fc* X, int32_t n, int direction, const Ipp64fc* w,
                  Ipp64fc* work) {
  const int32_t h = (n + 1) / 2;  // pairs j = 1 .. h-1
  const bool even = n % 2 == 0;
  Ipp64fc* S = work;       // S_j at 2(j-1), D_j at 2(j-1)+1
  const Ipp64fc x0 = x[0];
  const Ipp64fc xm = even ? x[n / 2] : Ipp64fc{0, 0};
  for (int32_t j = 1; j < h; ++j) {
    const Ipp64fc a = x[j], b = x[n - j];
    S[2 * (j - 1)] = {a.re + b.re, a.im + b.im};
    S[2 * (j - 1) + 1] = {a.re - b.re, a.im - b.im};
  }
  {
    double re = x0.re + xm.re, im = x0.im + xm.im;
    for (int32_t j = 1; j < h; ++j) {
      re += S[2 * (j - 1)].re;
      im += S[2 * (j - 1)].im;
    }
    X[0] = {re, im};
  }
  if (even) {
    double re = x0.re, im = x0.im, sg = -1.0;
    for (int32_t j = 1; j < h; ++j, sg = -sg) {
      re += sg * S[2 * (j - 1)].re;
      im += sg * S[2 * (j - 1)].im;
    }
    const double sm = (n / 2) % 2 ? -1.0 : 1.0;
    X[n / 2] = {re + sm * xm.re, im + sm * xm.im};
  }
  for (int32_t k = 1; k < h; ++k) {
    const double sk = (even && k % 2) ? -1.0 : 1.0;
    double re = x0.re + sk * xm.re, im = x0.im + sk * xm.im, u = 0, v = 0;
    int32_t t = k;
    for (int32_t j = 1; j < h; ++j) {
      const Ipp64fc s = S[2 * (j - 1)], d = S[2 * (j - 1) + 1];
      re += s.re * w[t].re;
      im += s.im * w[t].re;
      u += d.im * w[t].im;
      v += d.re * w[t].im;
      t += k;
      if (t >= n) t -= n;
    }
    if (direction > 0) {
      X[k] = {re - u, im + v};
      X[n - k] = {re + u, im - v};
    } else {
      X[k] = {re + u, im - v};
      X[n - k] = {re - u, im + v};
    }
  }
}

namespace {

// Chirp-z core: q[0..n) = forward DFT of the values get(i), i < n.
// q is the first M values of work; the FFTs' own work follows q.
template <class Get>
IppStatus bluesteinCore(const DFTSpec* p, int32_t n, Get get, Ipp64fc* q) {
  const int64_t M = p->chirpM;
  const Ipp64fc* c = p->chirp;
  Ipp8u* fftWork = reinterpret_cast<Ipp8u*>(q + M);
  for (int64_t i = 0; i < n; ++i) {
    const Ipp64fc x = get(i);
    q[i] = {x.re * c[i].re - x.im * c[i].im, x.re * c[i].im + x.im * c[i].re};
  }
  dftZeroComplex(q + n, M - n);
  IppStatus st = kv::fft::fftForwardComplex(q, q, p->chirpFft, fftWork);
  if (st != ippStsNoErr) return st;
  dftMulComplex(p->chirpSpec, q, q, M);
  st = kv::fft::fftInverseComplex(q, q, p->chirpFft, fftWork);
  if (st != ippStsNoErr) return st;
  dftMulComplex(c, q, q, n);
  return ippStsNoErr;
}

}  // namespace

// The chirp-z run of the complex paths: the premultiplied input is kept in
// dst and transformed from there with its zero padding implied, and the
// product with the chirp spectrum rides on the inverse transform's bit
// reversal, so q (the first M values of work) is written by the transforms
// only.
IppStatus dftRunBluestein(const DFTSpec* p, const Ipp64fc* src, Ipp64fc* dst, int32_t n,
                          int direction, Ipp64fc* work) {
  const Ipp64fc* c = p->chirp;
  Ipp64fc* q = work;
  for (int32_t i = 0; i < n; ++i) {
    const Ipp64fc x = src[i];
    dst[i] = {x.re * c[i].re - x.im * c[i].im, x.re * c[i].im + x.im * c[i].re};
  }
  kv::fft::fftForwardPadded(p->chirpFft, dst, n, q);
  kv::fft::fftInverseProduct(p->chirpFft, q, p->chirpSpec);
  auto out = [c, q](int32_t i) {
    return Ipp64fc{q[i].re * c[i].re - q[i].im * c[i].im, q[i].re * c[i].im + q[i].im * c[i].re};
  };
  if (direction > 0) {
    for (int32_t i = 0; i < n; ++i) dst[i] = out(i);
  } else {  // inverse = forward at negated frequencies
    dst[0] = out(0);
    for (int32_t i = 1; i < n; ++i) dst[i] = out(n - i);
  }
  return ippStsNoErr;
}

// Forward split pass: Z (n-point DFT of x[2m] + i x[2m+1]) to the Perm
// spectrum of the 2n real values, in place.
void dftRealEvenPostPass(Ipp64fc* z, int32_t n, const Ipp64fc* A, bool simd) {
  const double r = z[0].re, i0 = z[0].im;
  z[0] = {r + i0, r - i0};
  if (n == 1) return;
  const int32_t from = simd ? static_cast<int32_t>(kv::fft::detail::realPostPassAvx(z, n, &A[0].re)) : 1;
  for (int32_t k = from; 2 * k < n; ++k) {
    const double a = z[k].re, b = z[k].im, c = z[n - k].re, e = z[n - k].im;
    const double tr = A[k].re, ti = A[k].im;
    const double H = ti * (a - c) + tr * (b + e);
    const double G = ti * (b + e) - tr * (a - c);
    z[k] = {c + H, G - e};
    z[n - k] = {a - H, G - b};
  }
  if (n % 2 == 0) z[n / 2].im = -z[n / 2].im;
}

// Inverse split pass: Perm spectrum of 2n real values to n complex values
// whose unscaled inverse n-point DFT is 2n times the signal; src may be dst.
void dftRealEvenPrePass(const double* src, Ipp64fc* out, int32_t n, const Ipp64fc* B, bool simd) {
  const double y0 = src[0], y1 = src[1];
  double mr = 0, mi = 0;
  if (n % 2 == 0) {
    mr = src[n];
    mi = src[n + 1];
  }
  out[0] = {y0 + y1, y0 - y1};
  if (n == 1) return;
  const int32_t from = simd ? static_cast<int32_t>(kv::fft::detail::realPrePassAvx(src, out, n, &B[0].re)) : 1;
  for (int32_t k = from; 2 * k < n; ++k) {
    const double a = src[2 * k], b = src[2 * k + 1], c = src[2 * (n - k)], e = src[2 * (n - k) + 1];
    const double wr = B[k].re, wi = B[k].im;
    const double P = wi * (a - c) - wr * (b + e);
    const double Q = wr * (a - c) + wi * (b + e);
    out[k] = {a + c + P, (b - e) + Q};
    out[n - k] = {a + c - P, Q - (b - e)};
  }
  if (n % 2 == 0) out[n / 2] = {2 * mr, -2 * mi};
}

namespace {

// For k = 1 .. m: c_k = a0 + sum_j P[2(j-1)] Re w[jk mod n] and d_k = sum_j
// P[2(j-1)+1] Im w[jk mod n], handed to put(k, c_k, d_k).  Four outputs run
// side by side (independent sums, each in the order of j), so that the
// additions do not wait on one another.
template <class Put>
void sumPairs(const double* P, int32_t m, int32_t n, const Ipp64fc* w, double a0, Put put) {
  double c[4], d[4];
  int32_t k = 1;
  for (; k + 3 <= m; k += 4) {
    int32_t t[4] = {k, k + 1, k + 2, k + 3};
    for (int q = 0; q < 4; ++q) {
      c[q] = a0;
      d[q] = 0;
    }
    for (int32_t j = 1; j <= m; ++j) {
      const double s = P[2 * (j - 1)], e = P[2 * (j - 1) + 1];
      for (int q = 0; q < 4; ++q) {
        c[q] += s * w[t[q]].re;
        d[q] += e * w[t[q]].im;
        t[q] += k + q;
        if (t[q] >= n) t[q] -= n;
      }
    }
    for (int q = 0; q < 4; ++q) put(k + q, c[q], d[q]);
  }
  for (; k <= m; ++k) {
    double cc = a0, dd = 0;
    int32_t t = k;
    for (int32_t j = 1; j <= m; ++j) {
      cc += P[2 * (j - 1)] * w[t].re;
      dd += P[2 * (j - 1) + 1] * w[t].im;
      t += k;
      if (t >= n) t -= n;
    }
    put(k, cc, dd);
  }
}

}  // namespace

void dftRunRealOddDirect(const double* x, double* dst, int32_t n, const Ipp64fc* w, double* work) {
  const int32_t m = (n - 1) / 2;
  double* S = work;  // S_j, D_j pairs
  const double x0 = x[0];
  double r0 = x0;
  for (int32_t j = 1; j <= m; ++j) {
    S[2 * (j - 1)] = x[j] + x[n - j];
    S[2 * (j - 1) + 1] = x[j] - x[n - j];
    r0 += S[2 * (j - 1)];
  }
  sumPairs(S, m, n, w, x0, [dst](int32_t k, double r, double i) {
    dst[2 * k - 1] = r;
    dst[2 * k] = i;
  });
  dst[0] = r0;
}

void dftRunRealOddDirectInverse(const double* p, double* dst, int32_t n, const Ipp64fc* w,
                                double* work) {
  const int32_t m = (n - 1) / 2;
  double* T = work;  // 2 R_j, 2 I_j
  const double r0 = p[0];
  double x0 = r0;
  for (int32_t j = 1; j <= m; ++j) {
    T[2 * (j - 1)] = 2 * p[2 * j - 1];
    T[2 * (j - 1) + 1] = 2 * p[2 * j];
    x0 += T[2 * (j - 1)];
  }
  sumPairs(T, m, n, w, r0, [dst, n](int32_t k, double c, double d) {
    dst[k] = c + d;
    dst[n - k] = c - d;
  });
  dst[0] = x0;
}

IppStatus dftRunRealOddBluestein(const DFTSpec* p, const double* src, double* dst, Ipp64fc* work) {
  const int32_t n = p->length;
  const IppStatus st = bluesteinCore(p, n, [src](int64_t i) { return Ipp64fc{src[i], 0.0}; }, work);
  if (st != ippStsNoErr) return st;
  dst[0] = work[0].re;
  for (int32_t k = 1; 2 * k < n; ++k) {
    dst[2 * k - 1] = work[k].re;
    dst[2 * k] = work[k].im;
  }
  return ippStsNoErr;
}

IppStatus dftRunRealOddBluesteinInverse(const DFTSpec* p, const double* src, double* dst,
                                        Ipp64fc* work) {
  // The forward transform of the conjugate spectrum is the conjugate of the
  // inverse; its real part is the signal.
  const int32_t n = p->length;
  auto conjSpec = [src, n](int64_t k) -> Ipp64fc {
    if (k == 0) return {src[0], 0.0};
    if (2 * k < n) return {src[2 * k - 1], -src[2 * k]};
    const int64_t j = n - k;
    return {src[2 * j - 1], src[2 * j]};
  };
  const IppStatus st = bluesteinCore(p, n, conjSpec, work);
  if (st != ippStsNoErr) return st;
  for (int32_t i = 0; i < n; ++i) dst[i] = work[i].re;
  return ippStsNoErr;
}

}  // namespace kv::dft
