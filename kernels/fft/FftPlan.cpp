// Power-of-2 FFT plans: the quarter-wave sine table, the tables built from it
// and the plan's life cycle.  Nothing trigonometric is computed after this.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/Aligned.h"
#include "kernels/fft/FftInternal.h"

namespace kv::fft {

const int kSplitOrders[31] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 6, 7,
                              7, 8, 9, 9, 9, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};

namespace detail {

int coreLevels(int a) { return a <= kRowMaxOrder ? 0 : (a - kRowMaxOrder + 3) / 4; }

void twiddleFromSine(const double* s, int sineOrder, int lenOrder, int64_t m, double* out) {
  const int64_t d = int64_t(1) << (sineOrder - lenOrder);
  const int64_t L = int64_t(1) << lenOrder;
  const int64_t q = L / 4;
  if (m <= q) {
    out[0] = s[d * (q - m)];
    out[1] = -s[d * m];
  } else if (m <= 2 * q) {
    out[0] = -s[d * (m - q)];
    out[1] = -s[d * (2 * q - m)];
  } else if (m <= 3 * q) {
    out[0] = -s[d * (3 * q - m)];
    out[1] = s[d * (m - 2 * q)];
  } else {
    out[0] = s[d * (m - 3 * q)];
    out[1] = s[d * (L - m)];
  }
}

}  // namespace detail

namespace {

using detail::twiddleFromSine;

int64_t roundUp16(int64_t n) { return (n + 15) & ~int64_t(15); }

// s[i] = sin(2*pi*i/N), i = 0..N/4; sines up to N/8, cosines of the small
// complementary angles beyond, each argument rounded to double first.
void makeSineTable(double* s, int order) {
  const int64_t n = int64_t(1) << order;
  const double h = 6.283185307179586 / static_cast<double>(n);
  const int64_t q = n / 4;
  for (int64_t i = 0; i <= q; ++i) {
    if (i <= n / 8) {
      const double a = static_cast<double>(i) * h;
      s[i] = static_cast<double>(std::sin(static_cast<long double>(a)));
    } else {
      const double a = static_cast<double>(q - i) * h;
      s[i] = static_cast<double>(std::cos(static_cast<long double>(a)));
    }
  }
}

// Radix-4 twiddle table of L = 2^a points: L/4 + 1 records w^k, w^2k, w^3k.
double* makeTwiddleTable(double* t, int a, const double* s, int sineOrder) {
  const int64_t L = int64_t(1) << a;
  for (int64_t k = 0; k <= L / 4; ++k) {
    twiddleFromSine(s, sineOrder, a, k, t);
    twiddleFromSine(s, sineOrder, a, 2 * k, t + 2);
    twiddleFromSine(s, sineOrder, a, 3 * k, t + 4);
    t += 6;
  }
  return t;
}

int64_t bitReverseTableBytes(int order) {
  const int64_t n = int64_t(1) << order;
  return ((n & ~int64_t(3)) + 19) & ~int64_t(15);
}

// Pair table of the (order-2)-bit reversal of i = 0..M-1, M = N/4, values
// stored times 4: the pairs i < rev(i), a 0, then the self-reversed i >= 1
// written from entry M-1 downwards, and a 0 at entry M.
void makeBitReverseTable(int32_t* t, int order) {
  if (order < 2) return;
  const int64_t m = int64_t(1) << (order - 2);
  std::memset(t, 0, static_cast<size_t>(bitReverseTableBytes(order)));
  int64_t front = 0, back = m - 1;
  int64_t r = 0;  // rev(i), advanced incrementally
  for (int64_t i = 0; i < m; ++i) {
    if (i > 0) r = detail::nextReversed(r, m);
    if (i < r) {
      t[front++] = static_cast<int32_t>(4 * i);
      t[front++] = static_cast<int32_t>(4 * r);
    }
  }
  t[front] = 0;
  r = 0;
  for (int64_t i = 0; i < m; ++i) {
    if (i > 0) r = detail::nextReversed(r, m);
    if (i >= 1 && i == r) t[back--] = static_cast<int32_t>(4 * i);
  }
  t[m] = 0;
}

// Sizes of the blocked table block, its build scratch and the work bytes.
struct BlockedSizes {
  int64_t table = 0, temp = 0, work = 0;
};

BlockedSizes blockedSizes(int o) {
  BlockedSizes z;
  const int b = kSplitOrders[o];
  if (b == 0) {  // leaf of 1024 or 2048
    z.table = 8208 + ((int64_t(1) << o) / 4) * 16;
    return z;
  }
  const int r = o - b;
  if (r <= 9) {
    z.table = ((int64_t(1) << r) + 1) * 16;
  } else {
    z = blockedSizes(r);
  }
  const int64_t B = int64_t(1) << b;
  z.table += 16 * (int64_t(1) << o) + (B + 1) * 16;
  z.temp += 64 * B + (((B & ~int64_t(3)) + 19) & ~int64_t(15));
  if (64 * B > z.work) z.work = 64 * B;
  return z;
}

// Radix-16 twiddles of a level of 2^a points (A = 2^a / 16 columns): per
// group of four columns c .. c + 3 the values W^1 of the four columns side
// by side, then W^2, W^4 and W^8 likewise, W = w_(2^a)^c (32 doubles per
// group).
void makePassTable(double* t, int a, const double* s, int sineOrder) {
  const int64_t A = (int64_t(1) << a) / 16;
  const int64_t mask = (int64_t(1) << a) - 1;
  static constexpr int kPowers[4] = {1, 2, 4, 8};
  for (int64_t c = 0; c < A; c += 4, t += 32)
    for (int q = 0; q < 4; ++q)
      for (int lane = 0; lane < 4; ++lane)
        twiddleFromSine(s, sineOrder, a, (kPowers[q] * (c + lane)) & mask, t + 8 * q + 2 * lane);
}

void releasePlan(FFTSpec* p) {
  p->kind = 0;
  if (p->ownsTables == 1) {
    alignedFree(p->pairTable);
    alignedFree(p->twiddle);
    alignedFree(p->splitA);
    alignedFree(p->splitB);
    alignedFree(p->twiddleAvx);
    for (double* t : p->passTw) alignedFree(t);
    alignedFree(p);
  }
}

// The AVX2 kernel's copy of the radix-4 table (order t); plans that run
// without it (allocation refused) use the plain kernel.
void setupAvxTable(FFTSpec* p, int t) {
  if (t < 3) return;
  p->twiddleAvx = static_cast<double*>(alignedAlloc(8 * std::max<int64_t>(detail::avxTwiddleDoubles(t), 1)));
  if (p->twiddleAvx) detail::avxTwiddleTable(p->twiddleAvx, p->twiddle, t);
}

// Tables of a complex core of order a, read from the sine table of sineOrder:
// the pair table, the radix-4 table of the innermost rows, and one radix-16
// table per level.
IppStatus setupTables(FFTSpec* p, int a, const double* s, int sineOrder) {
  p->pairTable = static_cast<int32_t*>(alignedAlloc(bitReverseTableBytes(a)));
  if (!p->pairTable) return ippStsMemAllocErr;
  makeBitReverseTable(p->pairTable, a);
  p->levels = detail::coreLevels(a);
  const int rows = detail::coreBaseOrder(a);
  p->twiddle = static_cast<double*>(alignedAlloc(roundUp16(((int64_t(1) << rows) + 1) * 16)));
  if (!p->twiddle) return ippStsMemAllocErr;
  makeTwiddleTable(p->twiddle, rows, s, sineOrder);
  for (int level = 0; level < p->levels; ++level) {
    const int o = a - 4 * level;
    p->passTw[level] = static_cast<double*>(alignedAlloc(((int64_t(1) << o) / 16) * 64));
    if (!p->passTw[level]) return ippStsMemAllocErr;
    makePassTable(p->passTw[level], o, s, sineOrder);
  }
  p->workBytes = a >= 10 ? static_cast<int32_t>(blockedSizes(a).work) : 0;
  if (p->simd) setupAvxTable(p, rows);
  if (p->simd && !p->twiddleAvx && rows >= 3) p->simd = 0;
  return ippStsNoErr;
}

IppStatus initPlan(FFTSpec** ppSpec, int order, int flag, int hint, int32_t kind) {
  if (!ppSpec) return ippStsNullPtrErr;
  if (order < 0 || order > 30) return ippStsFftOrderErr;
  auto* p = static_cast<FFTSpec*>(alignedAlloc(sizeof(FFTSpec)));
  if (!p) return ippStsMemAllocErr;
  std::memset(p, 0, sizeof(FFTSpec));
  p->kind = kind;
  p->order = order;
  p->hint = hint;
  p->ownsTables = 1;
  p->simd = detail::simdLevel();
  const double n = std::ldexp(1.0, order);
  TScaling scaling;
  if (!decodeScalingFlag(flag, n, scaling)) {
    releasePlan(p);
    return ippStsFftFlagErr;
  }
  p->scaleFwd = scaling.Fwd;
  p->scaleInv = scaling.Inv;
  p->factor = scaling.Factor;
  if (order <= 3) {
    *ppSpec = p;
    return ippStsNoErr;
  }
  // Refuse tables that would pass the 32-bit byte range before any of them
  // (the sine table included) is built.
  const int core = kind == kKindReal ? order - 1 : order;
  if (core >= 10) {
    const BlockedSizes z = blockedSizes(core);
    if (z.table > kMaxAlignedBytes || z.temp > kMaxAlignedBytes) {
      releasePlan(p);
      return ippStsMemAllocErr;
    }
  }
  const int64_t quarter = (int64_t(1) << order) / 4;
  double* sine = static_cast<double*>(alignedAlloc((quarter * 8 + 23) & ~int64_t(15)));
  if (!sine) {
    releasePlan(p);
    return ippStsMemAllocErr;
  }
  makeSineTable(sine, order);
  IppStatus st = setupTables(p, core, sine, order);
  if (st == ippStsNoErr && kind == kKindReal) {
    p->splitA = static_cast<double*>(alignedAlloc64fc(quarter));
    p->splitB = static_cast<double*>(alignedAlloc64fc(quarter));
    if (!p->splitA || !p->splitB) {
      st = ippStsMemAllocErr;
    } else {
      for (int64_t k = 0; k < quarter; ++k) {
        p->splitA[2 * k] = 0.5 * sine[quarter - k];
        p->splitA[2 * k + 1] = 0.5 - 0.5 * sine[k];
        p->splitB[2 * k] = sine[quarter - k];
        p->splitB[2 * k + 1] = -sine[k];
      }
    }
  }
  alignedFree(sine);
  if (st != ippStsNoErr) {
    releasePlan(p);
    return st;
  }
  *ppSpec = p;
  return ippStsNoErr;
}

IppStatus freePlan(FFTSpec* p, int32_t kind) {
  if (!p) return ippStsNullPtrErr;
  if (p->kind != kind) return ippStsContextMatchErr;
  releasePlan(p);
  return ippStsNoErr;
}

IppStatus bufSize(const FFTSpec* p, int* pSize, int32_t kind) {
  if (!pSize || !p) return ippStsNullPtrErr;
  if (p->kind != kind) return ippStsContextMatchErr;
  *pSize = p->workBytes > 0 ? p->workBytes + 16 : 0;
  return ippStsNoErr;
}

}  // namespace

IppStatus fftInitComplex(FFTSpec** ppSpec, int order, int flag, int hint) {
  return initPlan(ppSpec, order, flag, hint, kKindComplex);
}
IppStatus fftInitReal(FFTSpec** ppSpec, int order, int flag, int hint) {
  return initPlan(ppSpec, order, flag, hint, kKindReal);
}
IppStatus fftFreeComplex(FFTSpec* pSpec) { return freePlan(pSpec, kKindComplex); }
IppStatus fftFreeReal(FFTSpec* pSpec) { return freePlan(pSpec, kKindReal); }
IppStatus fftGetBufSizeComplex(const FFTSpec* pSpec, int* pSize) {
  return bufSize(pSpec, pSize, kKindComplex);
}
IppStatus fftGetBufSizeReal(const FFTSpec* pSpec, int* pSize) {
  return bufSize(pSpec, pSize, kKindReal);
}

namespace {
// initial-exec: a plain segment-relative access, no lookup call
__attribute__((tls_model("initial-exec"))) thread_local bool tScalarOnly = false;
__attribute__((tls_model("initial-exec"))) thread_local bool tAvx2Only = false;
}  // namespace

bool useAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has && !tScalarOnly;
}

namespace detail {
int simdLevel() {
  static const bool has512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  if (!useAvx2()) return 0;
  return has512 && !tAvx2Only ? 2 : 1;
}
}  // namespace detail

namespace detail {

ScalarOnly::ScalarOnly() : previous_(tScalarOnly) { tScalarOnly = true; }
ScalarOnly::~ScalarOnly() { tScalarOnly = previous_; }
Avx2Only::Avx2Only() : previous_(tAvx2Only) { tAvx2Only = true; }
Avx2Only::~Avx2Only() { tAvx2Only = previous_; }

}  // namespace detail
}  // namespace kv::fft

namespace kv::fft {

bool decodeScalingFlag(int flag, double n, TScaling& AScaling) {
  AScaling = TScaling{};
  switch (flag) {
    case IPP_FFT_NODIV_BY_ANY:
      return true;
    case IPP_FFT_DIV_BY_SQRTN:
      AScaling.Fwd = AScaling.Inv = 1;
      AScaling.Factor = 1.0 / static_cast<double>(std::sqrt(static_cast<long double>(n)));
      return true;
    case IPP_FFT_DIV_FWD_BY_N:
      AScaling.Fwd = 1;
      AScaling.Factor = 1.0 / n;
      return true;
    case IPP_FFT_DIV_INV_BY_N:
      AScaling.Inv = 1;
      AScaling.Factor = 1.0 / n;
      return true;
    default:
      return false;
  }
}

}  // namespace kv::fft
