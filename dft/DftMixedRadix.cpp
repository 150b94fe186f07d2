// Mixed-radix complex DFT engine (decimation in time, in place).
//
// The innermost transforms of the last radix a read their inputs straight
// from the source through the plan's digit-reversal index (block q takes
// x[index[q] + t * n/a]) and write consecutive blocks; then each stage i,
// from the innermost to stage 0, combines r_i consecutive transforms of
// length L_i into one of length r_i * L_i, in place, with its twiddles.  The
// work runs depth first: a block is finished completely before its
// neighbour starts, so each subproblem is done while it is in cache.
//
// Sources are read through a small accessor so the same engine serves
// complex input, real input (odd real forward) and a Pack half spectrum
// expanded to its conjugate-symmetric whole (odd real inverse).
#include <type_traits>

#include "dft/DFTSpec.h"

namespace kv::dft {
namespace {

// Radix-3/5 constants (cos and -sin of 2 pi / r, 4 pi / 5).
constexpr double kC3 = -0.5, kS3 = -0.8660254037844386;
constexpr double kC51 = 0.30901699437494745, kC52 = -0.8090169943749473;
constexpr double kS51 = -0.9510565162951535, kS52 = -0.5877852522924732;

struct Cx {
  double re, im;
};
inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(double s, Cx a) { return {s * a.re, s * a.im}; }
// a times w (Inv: times conj w)
template <bool Inv>
inline Cx mulTw(Cx a, const Ipp64fc& w) {
  const double wi = Inv ? -w.im : w.im;
  return {a.re * w.re - a.im * wi, a.re * wi + a.im * w.re};
}
// i * s * d for the forward direction (Inv flips the sign)
template <bool Inv>
inline Cx iTimes(double s, Cx d) {
  const double t = Inv ? -s : s;
  return {-t * d.im, t * d.re};
}

// r-point DFT of y[0..r) written to out[m * stride].
template <bool Inv>
inline void butterfly2(const Cx* y, Ipp64fc* out, int64_t s) {
  const Cx a = y[0] + y[1], b = y[0] - y[1];
  out[0] = {a.re, a.im};
  out[s] = {b.re, b.im};
}

template <bool Inv>
inline void butterfly3(const Cx* y, Ipp64fc* out, int64_t s) {
  const Cx a = y[1] + y[2], d = y[1] - y[2];
  const Cx m = y[0] + kC3 * a;
  const Cx t = iTimes<Inv>(kS3, d);
  const Cx x0 = y[0] + a, x1 = m + t, x2 = m - t;
  out[0] = {x0.re, x0.im};
  out[s] = {x1.re, x1.im};
  out[2 * s] = {x2.re, x2.im};
}

template <bool Inv>
inline void butterfly4(const Cx* y, Ipp64fc* out, int64_t s) {
  const Cx a = y[0] + y[2], b = y[1] + y[3], d = y[0] - y[2], e = y[1] - y[3];
  const Cx ie = iTimes<Inv>(-1.0, e);  // -i e forward
  const Cx x0 = a + b, x2 = a - b, x1 = d + ie, x3 = d - ie;
  out[0] = {x0.re, x0.im};
  out[s] = {x1.re, x1.im};
  out[2 * s] = {x2.re, x2.im};
  out[3 * s] = {x3.re, x3.im};
}

template <bool Inv>
inline void butterfly5(const Cx* y, Ipp64fc* out, int64_t s) {
  const Cx a1 = y[1] + y[4], a2 = y[2] + y[3], d1 = y[1] - y[4], d2 = y[2] - y[3];
  const Cx m1 = y[0] + kC51 * a1 + kC52 * a2;
  const Cx m2 = y[0] + kC52 * a1 + kC51 * a2;
  const Cx t1 = iTimes<Inv>(1.0, kS51 * d1 + kS52 * d2);
  const Cx t2 = iTimes<Inv>(1.0, kS52 * d1 - kS51 * d2);
  const Cx x0 = y[0] + a1 + a2, x1 = m1 + t1, x4 = m1 - t1, x2 = m2 + t2, x3 = m2 - t2;
  out[0] = {x0.re, x0.im};
  out[s] = {x1.re, x1.im};
  out[2 * s] = {x2.re, x2.im};
  out[3 * s] = {x3.re, x3.im};
  out[4 * s] = {x4.re, x4.im};
}

// Odd prime r >= 7 by pairing y_k with y_(r-k); rt = w_r^t.  RC > 0 fixes
// the radix at compile time (the loops unroll), RC = 0 takes r as given.
template <bool Inv, int RC = 0>
inline void butterflyGeneric(const Cx* y, Ipp64fc* out, int64_t s, int rr, const Ipp64fc* rt) {
  const int r = RC > 0 ? RC : rr;
  Cx S[RC > 0 ? (RC - 1) / 2 : 75], D[RC > 0 ? (RC - 1) / 2 : 75];
  const int h = (r - 1) / 2;
  Cx x0 = y[0];
  for (int k = 1; k <= h; ++k) {
    S[k - 1] = y[k] + y[r - k];
    D[k - 1] = y[k] - y[r - k];
    x0 = x0 + S[k - 1];
  }
  out[0] = {x0.re, x0.im};
  for (int m = 1; m <= h; ++m) {
    double re = y[0].re, im = y[0].im, u = 0, v = 0;
    int t = m;
    for (int k = 0; k < h; ++k) {
      const double wr = rt[t].re, wi = Inv ? -rt[t].im : rt[t].im;
      re += S[k].re * wr;
      im += S[k].im * wr;
      u += D[k].im * wi;
      v += D[k].re * wi;
      t += m;
      if (t >= r) t -= r;
    }
    out[m * s] = {re - u, im + v};
    out[(r - m) * s] = {re + u, im - v};
  }
}

template <bool Inv>
inline void butterfly(int r, const Cx* y, Ipp64fc* out, int64_t s, const Ipp64fc* rt) {
  switch (r) {
    case 2: butterfly2<Inv>(y, out, s); break;
    case 3: butterfly3<Inv>(y, out, s); break;
    case 4: butterfly4<Inv>(y, out, s); break;
    case 5: butterfly5<Inv>(y, out, s); break;
    default: butterflyGeneric<Inv>(y, out, s, r, rt); break;
  }
}

template <bool Inv, int R>
inline void butterflyFixed(const Cx* y, Ipp64fc* out, int64_t s) {
  if constexpr (R == 2) butterfly2<Inv>(y, out, s);
  if constexpr (R == 3) butterfly3<Inv>(y, out, s);
  if constexpr (R == 4) butterfly4<Inv>(y, out, s);
  if constexpr (R == 5) butterfly5<Inv>(y, out, s);
}

// Combining pass of a stage of radix R <= 5 over one block of R * L values,
// in place: column j takes its R inputs times w_n^(P*j*t), t = 1..R-1.
template <bool Inv, int R>
void combineFixed(const DFTStage& st, Ipp64fc* blk, int64_t from) {
  const int64_t L = st.remain;
  Cx y[R];
  for (int64_t j = from; j < L; ++j) {
    const Ipp64fc* tw = st.stageTw + (R - 1) * j;  // all ones at j = 0
    y[0] = {blk[j].re, blk[j].im};
    for (int t = 1; t < R; ++t) y[t] = mulTw<Inv>(Cx{blk[t * L + j].re, blk[t * L + j].im}, tw[t - 1]);
    butterflyFixed<Inv, R>(y, blk + j, L);
  }
}

// Odd prime radix r >= 7 (RC > 0: fixed at compile time).
template <bool Inv, int RC = 0>
void combineGeneric(const DFTStage& st, Ipp64fc* blk, int64_t from = 0) {
  const int r = RC > 0 ? RC : st.radix;
  const int64_t L = st.remain;
  Cx y[RC > 0 ? RC : 150] = {};
  for (int64_t j = from; j < L; ++j) {
    const Ipp64fc* tw = st.stageTw + r * j;
    y[0] = {blk[j].re, blk[j].im};
    for (int t = 1; t < r; ++t) y[t] = mulTw<Inv>(Cx{blk[t * L + j].re, blk[t * L + j].im}, tw[t]);
    butterflyGeneric<Inv, RC>(y, blk + j, L, r, st.radixTw);
  }
}

// The combining pass of stage st over `blocks` consecutive blocks.
template <bool Inv>
void combine(const DFTStage& st, Ipp64fc* blk, int64_t blocks, bool simd) {
  const int64_t from = simd ? combineAvx(st, blk, blocks, Inv) : 0;
  const int64_t size = int64_t(st.radix) * st.remain;
  if (from == st.remain) return;
  for (int64_t b = 0; b < blocks; ++b, blk += size) {
    switch (st.radix) {
      case 2: combineFixed<Inv, 2>(st, blk, from); break;
      case 3: combineFixed<Inv, 3>(st, blk, from); break;
      case 4: combineFixed<Inv, 4>(st, blk, from); break;
      case 5: combineFixed<Inv, 5>(st, blk, from); break;
      case 7: combineGeneric<Inv, 7>(st, blk, from); break;
      default: combineGeneric<Inv>(st, blk); break;
    }
  }
}

struct ComplexSrc {
  const Ipp64fc* x;
  Cx operator()(int64_t i) const { return {x[i].re, x[i].im}; }
};
// Innermost transforms: `count` blocks of a points each, block u reading
// src[off[u] + t * stride], written one after the other from out.
template <bool Inv, int A, class Src>
void leafBlocks(const Src& src, const int32_t* off, int count, int64_t stride, Ipp64fc* out) {
  Cx y[A];
  for (int u = 0; u < count; ++u, out += A) {
    for (int t = 0; t < A; ++t) y[t] = src(off[u] + t * stride);
    butterflyFixed<Inv, A>(y, out, 1);
  }
}

template <bool Inv, class Src>
void leafBlocks7(const Src& src, const int32_t* off, int count, int64_t stride, Ipp64fc* out, const Ipp64fc* rt) {
  Cx y[7];
  for (int u = 0; u < count; ++u, out += 7) {
    for (int t = 0; t < 7; ++t) y[t] = src(off[u] + t * stride);
    butterflyGeneric<Inv, 7>(y, out, 1, 7, rt);
  }
}

template <bool Inv, class Src>
void leafBlocksGeneric(const Src& src, const int32_t* off, int count, int64_t stride, Ipp64fc* out, int a,
                       const Ipp64fc* rt) {
  Cx y[150] = {};
  for (int u = 0; u < count; ++u, out += a) {
    for (int t = 0; t < a; ++t) y[t] = src(off[u] + t * stride);
    butterflyGeneric<Inv>(y, out, 1, a, rt);
  }
}

// Blocks of at most this many values are transformed by stage-wide sweeps
// rather than block by block.
constexpr int64_t kSweepMax = 2048;

template <bool Inv, class Src>
struct Engine {
  const DFTSpec* plan;
  Src src;
  Ipp64fc* out;
  int64_t n, a, count;
  const Ipp64fc* lastTw;

  void leaves(int64_t pos, int blocks) {
    const int32_t* off = plan->index + pos / a;
    if constexpr (std::is_same_v<Src, ComplexSrc>) {
      if (plan->simd) {
        const int done = leavesAvx(src.x, off, blocks, count, out + pos, static_cast<int>(a), Inv);
        off += done;
        pos += done * a;
        blocks -= done;
        if (blocks == 0) return;
      }
    }
    switch (a) {
      case 3: leafBlocks<Inv, 3>(src, off, blocks, count, out + pos); break;
      case 5: leafBlocks<Inv, 5>(src, off, blocks, count, out + pos); break;
      case 7: leafBlocks7<Inv>(src, off, blocks, count, out + pos, lastTw); break;
      default: leafBlocksGeneric<Inv>(src, off, blocks, count, out + pos, static_cast<int>(a), lastTw); break;
    }
  }

  // Transforms the block of stage i that starts at out + pos.
  void run(int i, int64_t pos) {
    const int C = plan->stageCount;
    const DFTStage& st = plan->stages[i];
    if (i == C)
      leaves(pos, st.radix);  // the sub-blocks are innermost transforms
    else if (st.remain <= kSweepMax)
      sweep(i + 1, pos, st.radix);
    else
      for (int t = 0; t < st.radix; ++t) run(i + 1, pos + t * st.remain);
    combine<Inv>(st, out + pos, 1, plan->simd != 0);
  }

  // Transforms the `blocks` consecutive blocks of stage i from out + pos
  // stage by stage: all their innermost transforms, then each stage's pass
  // over all its blocks at once (they are small enough to stay in cache).
  void sweep(int i, int64_t pos, int64_t blocks) {
    const int C = plan->stageCount;
    const DFTStage& si = plan->stages[i];
    const int64_t span = blocks * si.radix * si.remain;
    leaves(pos, static_cast<int>(span / a));
    for (int k = C; k >= i; --k) {
      const DFTStage& st = plan->stages[k];
      combine<Inv>(st, out + pos, span / (int64_t(st.radix) * st.remain), plan->simd != 0);
    }
  }
};

template <bool Inv, class Src>
void runEngine(const DFTSpec* plan, Src src, Ipp64fc* out) {
  Engine<Inv, Src> e{plan, src, out, 0, 0, 0, nullptr};
  const int C = plan->stageCount;
  e.n = transformLength(plan);
  e.a = plan->stages[C].remain;
  e.count = e.n / e.a;
  e.lastTw = plan->stages[C + 1].radixTw;
  if (e.n <= kSweepMax)
    e.sweep(0, 0, 1);
  else
    e.run(0, 0);
}

struct RealSrc {
  const double* x;
  Cx operator()(int64_t i) const { return {x[i], 0.0}; }
};
// Whole spectrum of an odd real length from its Pack order.
struct PackSrc {
  const double* p;
  int64_t n;
  Cx operator()(int64_t k) const {
    if (k == 0) return {p[0], 0.0};
    if (2 * k < n) return {p[2 * k - 1], p[2 * k]};
    const int64_t j = n - k;
    return {p[2 * j - 1], -p[2 * j]};
  }
};

template <bool Inv>
void runComplex(const DFTSpec* plan, const Ipp64fc* src, Ipp64fc* dst, Ipp64fc* work) {
  const int64_t n = transformLength(plan);
  if (src != dst) {
    runEngine<Inv>(plan, ComplexSrc{src}, dst);
    return;
  }
  runEngine<Inv>(plan, ComplexSrc{src}, work);
  for (int64_t i = 0; i < n; ++i) dst[i] = work[i];
}

}  // namespace

void dftRunMixedRadix(const DFTSpec* plan, const Ipp64fc* src, Ipp64fc* dst, Ipp64fc* work) {
  runComplex<false>(plan, src, dst, work);
}
void dftRunMixedRadixInverse(const DFTSpec* plan, const Ipp64fc* src, Ipp64fc* dst, Ipp64fc* work) {
  runComplex<true>(plan, src, dst, work);
}

void dftRunRealOddMixed(const DFTSpec* plan, const double* src, double* dst, Ipp64fc* work) {
  const int64_t n = plan->length;
  runEngine<false>(plan, RealSrc{src}, work);
  dst[0] = work[0].re;
  for (int64_t k = 1; 2 * k < n; ++k) {
    dst[2 * k - 1] = work[k].re;
    dst[2 * k] = work[k].im;
  }
}

void dftRunRealOddMixedInverse(const DFTSpec* plan, const double* src, double* dst, Ipp64fc* work) {
  const int64_t n = plan->length;
  runEngine<true>(plan, PackSrc{src, n}, work);
  for (int64_t i = 0; i < n; ++i) dst[i] = work[i].re;
}

}  // namespace kv::dft
