// Power-of-2 complex cores of 1024 points and more, on bit-reversed data in
// place.  The data is 16 rows of A = N/16 points, row k holding the
// transform of the residue rev4(k); the rows are finished first
// (recursively, depth first, so each is done while it is in cache), then one
// radix-16 pass joins them, column by column.  A pass touches 16 rows at a
// time, which the caches hold whatever the power-of-2 stride, and its
// twiddles are four values per column (a quarter of the data), from which
// the others are formed.
#include "kernels/fft/FftInternal.h"

namespace kv::fft::detail {
namespace {

struct Cx {
  double re, im;
};
inline Cx add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
// a * w (Inv: a * conj(w))
template <bool Inv>
inline Cx mul(Cx a, Cx w) {
  const double wi = Inv ? -w.im : w.im;
  return {a.re * w.re - a.im * wi, a.re * wi + a.im * w.re};
}
// -i * a (forward) or +i * a (inverse)
template <bool Inv>
inline Cx rot(Cx a) {
  return Inv ? Cx{-a.im, a.re} : Cx{a.im, -a.re};
}
template <bool Inv>
inline void dft4(Cx& p0, Cx& p1, Cx& p2, Cx& p3) {
  const Cx s02 = add(p0, p2), d02 = sub(p0, p2), s13 = add(p1, p3), r13 = rot<Inv>(sub(p1, p3));
  p0 = add(s02, s13);
  p2 = sub(s02, s13);
  p1 = add(d02, r13);
  p3 = sub(d02, r13);
}

constexpr double kC1 = 0.9238795325112867;  // cos(pi/8)
constexpr double kS1 = 0.3826834323650898;  // sin(pi/8)
constexpr double kH = 0.7071067811865476;   // 1/sqrt(2)

// rev4(k): the residue held by row k of a level, and the row holding residue k.
constexpr int kRev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The radix-16 pass, one column at a time.  X[c + A l] = sum_j w16^(j l)
// W^j Y_j[c], W = w_16A^c, Y_j the row holding the residue j; the 16-point
// transform runs as 4 x 4: 4-point transforms over j = b, b + 4, b + 8,
// b + 12, the twiddles w16^(b m), then 4-point transforms over b.
template <bool Inv>
void pass16Plain(Ipp64fc* data, int64_t A, const double* tw) {
  static constexpr Cx kW16[4][4] = {{{1, 0}, {1, 0}, {1, 0}, {1, 0}},
                                    {{1, 0}, {kC1, -kS1}, {kH, -kH}, {kS1, -kC1}},
                                    {{1, 0}, {kH, -kH}, {0, -1}, {-kH, -kH}},
                                    {{1, 0}, {kS1, -kC1}, {-kH, -kH}, {-kC1, kS1}}};
  Cx* d = reinterpret_cast<Cx*>(data);
  for (int64_t c = 0; c < A; ++c) {
    const double* t = tw + 32 * (c / 4) + 2 * (c % 4);
    const Cx w1{t[0], t[1]}, w2{t[8], t[9]}, w4{t[16], t[17]}, w8{t[24], t[25]};
    Cx w[16];
    w[0] = {1, 0};
    w[1] = w1;
    w[2] = w2;
    w[3] = mul<false>(w2, w1);
    w[4] = w4;
    for (int j = 5; j < 8; ++j) w[j] = mul<false>(w4, w[j - 4]);
    w[8] = w8;
    for (int j = 9; j < 16; ++j) w[j] = mul<false>(w8, w[j - 8]);
    Cx y[16];
    y[0] = d[c];
    for (int j = 1; j < 16; ++j) y[j] = mul<Inv>(d[kRev4[j] * A + c], w[j]);
    for (int b = 0; b < 4; ++b) {
      dft4<Inv>(y[b], y[b + 4], y[b + 8], y[b + 12]);
      for (int m = 1; m < 4; ++m) y[b + 4 * m] = mul<Inv>(y[b + 4 * m], kW16[b][m]);
    }
    for (int m = 0; m < 4; ++m) {
      Cx* q = y + 4 * m;
      dft4<Inv>(q[0], q[1], q[2], q[3]);
      for (int l2 = 0; l2 < 4; ++l2) d[(m + 4 * l2) * A + c] = q[l2];
    }
  }
}

void pass16(const FFTSpec* spec, Ipp64fc* d, int64_t A, int level, bool inverse) {
  const double* tw = spec->passTw[level];
  if (spec->simd == 2)
    pass16Avx512(d, A, tw, inverse);
  else if (spec->simd)
    pass16Avx(d, A, tw, inverse);
  else if (inverse)
    pass16Plain<true>(d, A, tw);
  else
    pass16Plain<false>(d, A, tw);
}

template <bool Inv>
void coreAt(const FFTSpec* spec, Ipp64fc* d, int a, int level, bool doScale, bool firstDone) {
  if (a <= kRowMaxOrder) {
    radix4(spec, d, int64_t(1) << a, Inv, firstDone);
    if (doScale) scale(spec->factor, &d[0].re, int64_t(2) << a);
    return;
  }
  const int64_t A = int64_t(1) << (a - 4);
  for (int k = 0; k < 16; ++k) coreAt<Inv>(spec, d + k * A, a - 4, level + 1, doScale, firstDone);
  pass16(spec, d, A, level, Inv);
}

// Out of place, four rows at once: the transforms of the four sequences
// x[u + stride * m], u = 0..3 (consecutive residues, so each line of the
// source serves all four), into d[0..3].  The rows of a level read the
// residues rev4(k) of their sequences (stride times 16); the innermost rows
// gather theirs with the first radix-4 stage.
template <bool Inv>
void coreFromQuad(const FFTSpec* spec, const Source& x, int64_t base, int64_t stride, Ipp64fc* const d[4], int a,
                  int level, bool doScale) {
  if (a <= kRowMaxOrder || level == spec->levels) {
    gatherQuadFirstStage(spec, x, base, stride, d, int64_t(1) << a, Inv);
    for (int u = 0; u < 4; ++u) coreAt<Inv>(spec, d[u], a, level, doScale, true);
    return;
  }
  const int64_t A = int64_t(1) << (a - 4);
  for (int k = 0; k < 16; ++k) {
    Ipp64fc* const rows[4] = {d[0] + k * A, d[1] + k * A, d[2] + k * A, d[3] + k * A};
    coreFromQuad<Inv>(spec, x, base + kRev4[k] * stride, 16 * stride, rows, a - 4, level + 1, doScale);
  }
  for (int u = 0; u < 4; ++u) pass16(spec, d[u], A, level, Inv);
}

template <bool Inv>
void coreFromAt(const FFTSpec* spec, const Source& x, Ipp64fc* d, int a, bool doScale) {
  if (spec->levels == 0) {
    gatherFirstStage(spec, x, 0, 1, d, int64_t(1) << a, Inv);
    coreAt<Inv>(spec, d, a, 0, doScale, true);
    return;
  }
  const int64_t A = int64_t(1) << (a - 4);
  for (int t = 0; t < 4; ++t) {  // level-0 rows of the residues 4t .. 4t + 3
    Ipp64fc* const rows[4] = {d + kRev4[4 * t] * A, d + kRev4[4 * t + 1] * A, d + kRev4[4 * t + 2] * A,
                              d + kRev4[4 * t + 3] * A};
    coreFromQuad<Inv>(spec, x, 4 * t, 16, rows, a - 4, 1, doScale);
  }
  pass16(spec, d, A, 0, Inv);
}

}  // namespace

void coreFrom(const FFTSpec* spec, const Source& src, Ipp64fc* dst, int order, bool inverse, bool doScale) {
  if (inverse)
    coreFromAt<true>(spec, src, dst, order, doScale);
  else
    coreFromAt<false>(spec, src, dst, order, doScale);
}

void core(const FFTSpec* spec, Ipp64fc* data, int order, bool inverse, bool doScale, bool firstDone) {
  if (inverse)
    coreAt<true>(spec, data, order, 0, doScale, firstDone);
  else
    coreAt<false>(spec, data, order, 0, doScale, firstDone);
}

}  // namespace kv::fft::detail
