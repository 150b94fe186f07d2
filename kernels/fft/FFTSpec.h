// The power-of-2 FFT plan and its transforms, shared by the IPP-named FFT
// entries and by the any-length DFT engine.
//
// A plan is built once (tables, scaling, work size) and only read afterwards.
// Orders 0..3 run straight-line codelets; orders 4..9 a bit reversal followed
// by an in-place radix-4 kernel; orders 10 and above the blocked method: rows
// by the radix-4 kernel (or a deeper level, or a 1024/2048-point leaf made of
// 512-point blocks joined by radix-2 passes), then columns four at a time with
// column twiddles.  A real plan of order m runs a complex core of order m - 1
// followed (forward) or preceded (inverse) by a split pass.
#pragma once

#include <cstdint>

#include "kernels/ippdefs.h"

// Field order is fixed: other kernels read the kind word and the work bytes.
struct FFTSpec {
  int32_t kind;          // 7 complex, 9 real; 0 once freed
  int32_t order;         // 0..30, N = 2^order (real samples for a real plan)
  int32_t scaleFwd;      // 1: forward results times factor
  int32_t scaleInv;      // 1: inverse results times factor
  double factor;         // 1/N (flags 1, 2), 1/sqrt(N) (flag 4), 0 (flag 8)
  int32_t hint;          // stored, never read
  int32_t workBytes;     // work memory of one transform; 0 when none
  int32_t ownsTables;    // 1: the tables are released with the plan
  int32_t* pairTable;    // bit-reversal pair table (complex order >= 2)
  double* twiddle;       // radix-4 table (core order <= 9) or blocked table block
  double* leafCombine;   // 1024/2048-point leaf: combine table inside the block
  double* splitA;        // real plans, order >= 4: forward split table
  double* splitB;        // real plans, order >= 4: inverse split table
  double* colKernel[3];  // blocked levels 0..2: radix-4 table of the columns
  double* colTwiddle[3]; // blocked levels 0..2: column twiddles
  double* twiddleAvx;    // the radix-4 table (`twiddle`) as the AVX2 kernel reads it
};

namespace kv::fft {

inline constexpr int32_t kKindComplex = 7;
inline constexpr int32_t kKindReal = 9;

// Column order of the outermost split per complex order; 0 below 12 (and at
// 10, 11: the leaf).
extern const int kSplitOrders[31];

// The scaling of a transform plan of n points from its IPP flag: which
// directions are scaled and by what.
struct TScaling {
  int32_t Fwd = 0;
  int32_t Inv = 0;
  double Factor = 0.0;  // 1/n (flags 1, 2), 1/sqrt(n) (flag 4), 0 (flag 8)
};
// False for a flag other than 1, 2, 4 and 8.
bool decodeScalingFlag(int flag, double n, TScaling& AScaling);

// Plan creation and release (status codes of the IPP FFT entries).
IppStatus fftInitComplex(FFTSpec** ppSpec, int order, int flag, int hint);
IppStatus fftInitReal(FFTSpec** ppSpec, int order, int flag, int hint);
IppStatus fftFreeComplex(FFTSpec* pSpec);
IppStatus fftFreeReal(FFTSpec* pSpec);
// Work buffer a caller provides: work bytes + 16, or 0 when none is needed.
IppStatus fftGetBufSizeComplex(const FFTSpec* pSpec, int* pSize);
IppStatus fftGetBufSizeReal(const FFTSpec* pSpec, int* pSize);

// Complex transforms of N complex values; src may equal dst.
IppStatus fftForwardComplex(const Ipp64fc* src, Ipp64fc* dst, const FFTSpec* spec, Ipp8u* work);
IppStatus fftInverseComplex(const Ipp64fc* src, Ipp64fc* dst, const FFTSpec* spec, Ipp8u* work);
// Real transforms in Perm order (R0, R(N/2), R1, I1, ...); src may equal dst.
IppStatus fftForwardReal(const double* src, double* dst, const FFTSpec* spec, Ipp8u* work);
IppStatus fftInverseReal(const double* src, double* dst, const FFTSpec* spec, Ipp8u* work);

// ---- internal pieces shared by the transform files ----
namespace detail {

// Twiddle helpers: complex value w_L^m = (cos, -sin) read from a quarter-wave
// sine table s of length N (N/4 + 1 values), L = 2^lenOrder <= N = 2^sineOrder.
void twiddleFromSine(const double* sine, int sineOrder, int lenOrder, int64_t m, double* out2);

void bitReverseInPlace(Ipp64fc* data, int64_t n, const int32_t* pairs);
// firstDone: the 4-point first stage already ran (fused with the bit
// reversal of an out-of-place transform).
// `avxTable`: the same table laid out for the AVX2 kernel (avxTwiddleTable),
// or null.
void radix4Forward(Ipp64fc* data, int64_t L, const double* table, bool firstDone = false,
                   const double* avxTable = nullptr);
// AVX2/FMA forms of the radix-4 kernel (8 <= L <= 512) and of other passes,
// and the test whether they run: the processor has AVX2 and FMA, and the
// calling thread has not asked for the plain kernels.
bool haveAvx2();
// While it lives, the calling thread runs the plain kernels only (used to
// check them against the AVX2 ones).
class ScalarOnly {
 public:
  ScalarOnly();
  ~ScalarOnly();
  ScalarOnly(const ScalarOnly&) = delete;
  ScalarOnly& operator=(const ScalarOnly&) = delete;

 private:
  bool previous_;
};
void radix4ForwardAvx(Ipp64fc* data, int64_t L, const double* table, const double* avxTable, bool firstDone);
void radix4InverseAvx(Ipp64fc* data, int64_t L, const double* table, const double* avxTable, bool firstDone);
// Bit-reversed copy of n >= 4 values fused with the first radix-4 stage:
// output group g..g+3 is the 4-point DFT of src[r], src[r + n/2],
// src[r + n/4], src[r + 3n/4], r = rev(g).
void bitReverseFirstStage(const Ipp64fc* src, Ipp64fc* dst, int64_t n, bool inverse);
void bitReverseFirstStageAvx(const Ipp64fc* src, Ipp64fc* dst, int64_t n, bool inverse);
// Rows rev(t0) .. rev(t0 + 3) (over b bits) of the bit-reversed n-point
// input, rows of A points, with the first radix-4 stage (as above).
void gatherRowsFirstStageAvx(const Ipp64fc* src, Ipp64fc* dst, int64_t n, int64_t A, int b, int64_t t0,
                             bool inverse);
// The 16-point complex transform with AVX2 (src may equal dst), times
// `factor` when `scaled`.
void dft16Avx(const Ipp64fc* src, Ipp64fc* dst, bool inverse, bool scaled, double factor);
// The pair entries of bitReverseInPlace with AVX2 (n >= 4); returns the
// index of the table's 0 that ends them.
int64_t bitReversePairsAvx(Ipp64fc* data, int64_t n, const int32_t* pairs);
int64_t realPostPassAvx(Ipp64fc* z, int64_t M, const double* splitA);
void combinePassesAvx(Ipp64fc* data, int64_t L, const double* combineTable, bool inverse);
void columnPassAvx(Ipp64fc* data, int64_t A, int64_t B, const double* colTwiddle, const double* colKernel,
                   Ipp64fc* work, bool inverse);
void radix4Inverse(Ipp64fc* data, int64_t L, const double* table, bool firstDone = false,
                   const double* avxTable = nullptr);
// The radix-4 table of L = 2^a points in the order the AVX2 kernel reads it:
// per twiddle stage (S = 16 or 32, then times 4 up to L), per pair of
// butterflies j, j + 1, the real parts of w^2j, each twice, then the
// imaginary parts, then the same for w^j and w^3j (24 doubles per pair).
int64_t avxTwiddleDoubles(int a);
void avxTwiddleTable(double* out, const double* table, int a);
void scale(double factor, double* data, int64_t count);
void blockedForward(const FFTSpec* spec, Ipp64fc* data, int order, Ipp64fc* work, bool firstDone);
void blockedInverse(const FFTSpec* spec, Ipp64fc* data, int order, Ipp64fc* work, bool firstDone);
// Out-of-place blocked transform whose rows are radix-4 rows: four rows at a
// time are gathered from src (bit reversal and first stage) and transformed
// while they are in cache, then the columns run.  Returns false, having done
// nothing, when the plan's shape or the processor does not suit it.
bool blockedFromSource(const FFTSpec* spec, const Ipp64fc* src, Ipp64fc* dst, int order, Ipp64fc* work,
                       bool inverse);

// Complex core of order `order` on bit-reversed data, scaling included when
// `doScale`; `firstDone` as for the radix-4 kernel.
void coreForward(const FFTSpec* spec, Ipp64fc* data, int order, Ipp64fc* work, bool doScale, bool firstDone);
void coreInverse(const FFTSpec* spec, Ipp64fc* data, int order, Ipp64fc* work, bool doScale, bool firstDone);

// Bit reversal of an n-point transform's input into dst, with the first
// stage fused when src and dst differ; returns whether it was.
bool reverseInput(const Ipp64fc* src, Ipp64fc* dst, int64_t n, const int32_t* pairs, bool inverse);

// Obtains the work memory of a transform: the caller's buffer from its first
// 16-byte boundary, a fresh block when none was given, or null when the plan
// needs none.  `allocated` tells whether the caller must release it.
bool acquireWork(const FFTSpec* spec, Ipp8u* callerWork, Ipp64fc** work, bool* allocated);

}  // namespace detail
}  // namespace kv::fft
