// Blocked power-of-2 FFT for 1024 points and more.  The bit-reversed data of
// 2^o points is viewed as B = 2^b rows of A = 2^r points: the rows are
// transformed first (radix-4 kernel, a deeper level, or a 1024/2048-point
// leaf), then the columns four at a time through the work buffer, each value
// multiplied by its column twiddle on the way in.  No kernel call exceeds 512
// points, so every pass runs in cache.
#include "kernels/fft/FFTSpec.h"

namespace kv::fft::detail {
namespace {

template <bool Inv>
void radix4Dir(Ipp64fc* d, int64_t L, const double* t, bool firstDone = false, const double* avxTable = nullptr) {
  if (Inv)
    radix4Inverse(d, L, t, firstDone, avxTable);
  else
    radix4Forward(d, L, t, firstDone, avxTable);
}

// Radix-2 passes joining bit-reversed 512-point blocks into L = 1024 or 2048.
// w_2m^k comes from the combine table (L/4 values w_L^j) at k*L/(2m), and as
// -i times the value at (k - m/2)*L/(2m) for the second half.
template <bool Inv>
void combinePasses(Ipp64fc* d, int64_t L, const double* ct) {
  constexpr int64_t kRun = 64;
  for (int64_t m = 512; m < L; m *= 2) {
    const int64_t stride = L / (2 * m);
    const int64_t half = m / 2;
    for (int64_t k0 = 0; k0 < half; k0 += kRun) {
      for (int64_t base = 0; base < L; base += 2 * m) {
        Ipp64fc* lo = d + base;
        Ipp64fc* hi = lo + m;
        for (int64_t k = k0; k < k0 + kRun; ++k) {
          const double* w = ct + 2 * (k * stride);
          const double wr = w[0], wi = Inv ? -w[1] : w[1];
          // first half: w; second half (k + m/2): -i*w forward, +i*w inverse
          const double vr = wr * hi[k].re - wi * hi[k].im, vi = wr * hi[k].im + wi * hi[k].re;
          const Ipp64fc u = lo[k];
          lo[k] = {u.re + vr, u.im + vi};
          hi[k] = {u.re - vr, u.im - vi};
          const int64_t k2 = k + half;
          const double xr = wr * hi[k2].re - wi * hi[k2].im, xi = wr * hi[k2].im + wi * hi[k2].re;
          const double v2r = Inv ? -xi : xi, v2i = Inv ? xr : -xr;
          const Ipp64fc u2 = lo[k2];
          lo[k2] = {u2.re + v2r, u2.im + v2i};
          hi[k2] = {u2.re - v2r, u2.im - v2i};
        }
      }
    }
  }
}

template <bool Inv>
void leaf(const FFTSpec* spec, Ipp64fc* d, int64_t L, bool firstDone) {
  const bool doScale = (Inv ? spec->scaleInv : spec->scaleFwd) == 1;
  for (int64_t b = 0; b < L; b += 512) {
    radix4Dir<Inv>(d + b, 512, spec->twiddle, firstDone, spec->twiddleAvx);
    if (doScale) scale(spec->factor, &d[b].re, 1024);
  }
  if (haveAvx2())
    combinePassesAvx(d, L, spec->leafCombine, Inv);
  else
    combinePasses<Inv>(d, L, spec->leafCombine);
}

// Level 0 is the outermost split; no chain has more than three levels.
template <bool Inv, int Level>
void step(const FFTSpec* spec, Ipp64fc* d, int o, Ipp64fc* work, bool firstDone) {
  static_assert(Level < 3);
  const int b = kSplitOrders[o];
  const int r = o - b;
  const int64_t A = int64_t(1) << r, B = int64_t(1) << b;
  const bool doScale = (Inv ? spec->scaleInv : spec->scaleFwd) == 1;
  // Rows.
  for (int64_t k = 0; k < B; ++k) {
    Ipp64fc* row = d + k * A;
    if (r <= 9) {
      radix4Dir<Inv>(row, A, spec->twiddle, firstDone, spec->twiddleAvx);
      if (doScale) scale(spec->factor, &row[0].re, 2 * A);
    } else if (kSplitOrders[r] != 0) {
      if constexpr (Level < 2) step<Inv, Level + 1>(spec, row, r, work, firstDone);
    } else {
      leaf<Inv>(spec, row, A, firstDone);
    }
  }
  // Columns, four at a time.
  if (haveAvx2()) {
    columnPassAvx(d, A, B, spec->colTwiddle[Level], spec->colKernel[Level], work, Inv);
    return;
  }
  const double* tw = spec->colTwiddle[Level];
  const double* kt = spec->colKernel[Level];
  Ipp64fc* c0 = work;
  Ipp64fc* c1 = work + B;
  Ipp64fc* c2 = work + 2 * B;
  Ipp64fc* c3 = work + 3 * B;
  for (int64_t g = 0; g < A; g += 4) {
    for (int64_t k = 0; k < B; ++k, tw += 8) {
      const Ipp64fc* x = d + k * A + g;
      Ipp64fc* cols[4] = {c0 + k, c1 + k, c2 + k, c3 + k};
      for (int c = 0; c < 4; ++c) {
        const double wr = tw[2 * c], wi = Inv ? -tw[2 * c + 1] : tw[2 * c + 1];
        *cols[c] = {wr * x[c].re - wi * x[c].im, wr * x[c].im + wi * x[c].re};
      }
    }
    radix4Dir<Inv>(c0, B, kt);
    radix4Dir<Inv>(c1, B, kt);
    radix4Dir<Inv>(c2, B, kt);
    radix4Dir<Inv>(c3, B, kt);
    for (int64_t l = 0; l < B; ++l) {
      Ipp64fc* y = d + l * A + g;
      y[0] = c0[l];
      y[1] = c1[l];
      y[2] = c2[l];
      y[3] = c3[l];
    }
  }
}

template <bool Inv>
void blocked(const FFTSpec* spec, Ipp64fc* d, int o, Ipp64fc* work, bool firstDone) {
  if (kSplitOrders[o] == 0)
    leaf<Inv>(spec, d, int64_t(1) << o, firstDone);
  else
    step<Inv, 0>(spec, d, o, work, firstDone);
}

template <bool Inv>
bool fromSource(const FFTSpec* spec, const Ipp64fc* src, Ipp64fc* d, int o, Ipp64fc* work) {
  const int b = kSplitOrders[o];
  const int r = o - b;
  if (b < 2 || r < 4 || r > 9 || !haveAvx2()) return false;
  const int64_t A = int64_t(1) << r, B = int64_t(1) << b;
  const bool doScale = (Inv ? spec->scaleInv : spec->scaleFwd) == 1;
  for (int64_t t0 = 0; t0 < B; t0 += 4) {
    gatherRowsFirstStageAvx(src, d, int64_t(1) << o, A, b, t0, Inv);
    for (int64_t t = t0; t < t0 + 4; ++t) {
      int64_t k = 0;  // row rev(t) over b bits
      for (int bit = 0; bit < b; ++bit)
        if (t & (int64_t(1) << bit)) k |= int64_t(1) << (b - 1 - bit);
      Ipp64fc* row = d + k * A;
      radix4Dir<Inv>(row, A, spec->twiddle, true, spec->twiddleAvx);
      if (doScale) scale(spec->factor, &row[0].re, 2 * A);
    }
  }
  columnPassAvx(d, A, B, spec->colTwiddle[0], spec->colKernel[0], work, Inv);
  return true;
}

}  // namespace

bool blockedFromSource(const FFTSpec* spec, const Ipp64fc* src, Ipp64fc* dst, int order, Ipp64fc* work,
                       bool inverse) {
  if (order < 10 || kSplitOrders[order] == 0) return false;
  return inverse ? fromSource<true>(spec, src, dst, order, work) : fromSource<false>(spec, src, dst, order, work);
}

void blockedForward(const FFTSpec* spec, Ipp64fc* data, int order, Ipp64fc* work, bool firstDone) {
  blocked<false>(spec, data, order, work, firstDone);
}
void blockedInverse(const FFTSpec* spec, Ipp64fc* data, int order, Ipp64fc* work, bool firstDone) {
  blocked<true>(spec, data, order, work, firstDone);
}

}  // namespace kv::fft::detail
