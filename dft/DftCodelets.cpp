// Closed-form DFTs of lengths 1 to 4, plain and scaled.  Each reads all its
// inputs before writing, so source and destination may be the same array.
#include "dft/DFTSpec.h"

namespace kv::dft {

namespace {
constexpr double kC3 = -0.5;                // cos(2 pi / 3)
constexpr double kS3 = -0.8660254037844386; // -sin(2 pi / 3)
}  // namespace

void codeletComplex(const Ipp64fc* x, Ipp64fc* y, int n, bool inverse, bool scaled, double f) {
  const double sg = inverse ? -1.0 : 1.0;  // sign of the i terms
  switch (n) {
    case 1:
      y[0] = x[0];
      break;
    case 2: {
      const Ipp64fc a = x[0], b = x[1];
      y[0] = {a.re + b.re, a.im + b.im};
      y[1] = {a.re - b.re, a.im - b.im};
      break;
    }
    case 3: {
      const Ipp64fc x0 = x[0];
      const double ar = x[1].re + x[2].re, ai = x[1].im + x[2].im;
      const double dr = x[1].re - x[2].re, di = x[1].im - x[2].im;
      const double mr = x0.re + kC3 * ar, mi = x0.im + kC3 * ai;
      const double tr = -sg * kS3 * di, ti = sg * kS3 * dr;  // i * s3 * d
      y[0] = {x0.re + ar, x0.im + ai};
      y[1] = {mr + tr, mi + ti};
      y[2] = {mr - tr, mi - ti};
      break;
    }
    default: {
      const double ar = x[0].re + x[2].re, ai = x[0].im + x[2].im;
      const double br = x[1].re + x[3].re, bi = x[1].im + x[3].im;
      const double dr = x[0].re - x[2].re, di = x[0].im - x[2].im;
      const double er = x[1].re - x[3].re, ei = x[1].im - x[3].im;
      y[0] = {ar + br, ai + bi};
      y[2] = {ar - br, ai - bi};
      y[1] = {dr + sg * ei, di - sg * er};  // d - i e (forward)
      y[3] = {dr - sg * ei, di + sg * er};
      break;
    }
  }
  if (scaled)
    for (int k = 0; k < n; ++k) y[k] = {y[k].re * f, y[k].im * f};
}

void codeletRealForward(const double* x, double* y, int n, bool scaled, double f) {
  switch (n) {
    case 1:
      y[0] = x[0];
      break;
    case 2: {
      const double a = x[0], b = x[1];
      y[0] = a + b;
      y[1] = a - b;
      break;
    }
    case 3: {
      const double x0 = x[0], x1 = x[1], x2 = x[2];
      y[0] = x0 + x1 + x2;
      y[1] = x0 + kC3 * (x1 + x2);
      y[2] = kS3 * (x1 - x2);
      break;
    }
    default: {
      const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
      y[0] = x0 + x1 + x2 + x3;
      y[1] = x0 - x1 + x2 - x3;
      y[2] = x0 - x2;
      y[3] = x3 - x1;
      break;
    }
  }
  if (scaled)
    for (int k = 0; k < n; ++k) y[k] *= f;
}

void codeletRealInverse(const double* x, double* y, int n, bool scaled, double f) {
  switch (n) {
    case 1:
      y[0] = x[0];
      break;
    case 2: {
      const double a = x[0], b = x[1];
      y[0] = a + b;
      y[1] = a - b;
      break;
    }
    case 3: {
      const double r0 = x[0], r1 = x[1], i1 = x[2];
      y[0] = r0 + 2 * r1;
      y[1] = r0 + 2 * kC3 * r1 + 2 * kS3 * i1;
      y[2] = r0 + 2 * kC3 * r1 - 2 * kS3 * i1;
      break;
    }
    default: {
      const double r0 = x[0], r2 = x[1], r1 = x[2], i1 = x[3];
      y[0] = r0 + r2 + 2 * r1;
      y[1] = r0 - r2 - 2 * i1;
      y[2] = r0 + r2 - 2 * r1;
      y[3] = r0 - r2 + 2 * i1;
      break;
    }
  }
  if (scaled)
    for (int k = 0; k < n; ++k) y[k] *= f;
}

}  // namespace kv::dft
