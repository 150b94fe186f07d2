// The any-length DFT plan and the engine's internal interfaces.
//
// A plan picks one path by length: codelets (N <= 4), the power-of-2 FFT
// (nested FFTSpec), the mixed-radix engine (N splits into 2, 4, 3, 5 and odd
// primes up to 149), the direct DFT with a full twiddle table (short lengths
// that do not split), or the chirp-z method over a power-of-2 FFT.  An even
// real length that is not a power of 2 runs a complex transform of half the
// length and a split pass.
#pragma once

#include <cstdint>

#include "kernels/fft/FFTSpec.h"
#include "kernels/ippdefs.h"

// One radix of the mixed-radix engine.
struct DFTStage {
  int32_t radix;      // r_i
  int32_t remain;     // L_i = n / (P_i * r_i)
  int32_t earlier;    // P_i = r_0 * ... * r_(i-1)
  int32_t blocks;     // B_i: blocks of one iterative sweep
  Ipp64fc* radixTw;   // r_i values w_r^t (r_i > 5 only)
  Ipp64fc* stageTw;   // stage twiddles w_n^(P_i * j * t)
};

struct DFTSpec {
  int32_t kind;       // 16 complex, 18 real; 0 once freed
  int32_t length;     // N >= 1
  int32_t scaleFwd;
  int32_t scaleInv;
  double factor;      // 1/N (flags 1, 2), 1/sqrt(N) (flag 4), 0 (flag 8)
  int32_t hint;
  int32_t workSize;   // bytes of work buffer one transform needs (0: none)
  int32_t pow2;       // nested FFT plan carries the transform
  int32_t chirpM;     // padded length of the chirp-z path
  Ipp64fc* direct;    // direct-path twiddles w_n^k
  Ipp64fc* splitA;    // even real length: forward split table
  Ipp64fc* splitB;    // even real length: inverse split table
  Ipp64fc* chirp;     // n values exp(-pi i k^2 / n)
  Ipp64fc* chirpSpec; // M values: spectrum of the conjugate chirp, times 1/M
  FFTSpec* fft;       // power-of-2 path
  FFTSpec* chirpFft;  // chirp-z convolution plan (complex, order log2 M)
  int32_t mixed;      // stage records in use
  int32_t stageCount; // C = number of radices - 2
  int32_t* index;     // input offset of every innermost block (digit reversal)
  DFTStage stages[20];
  int32_t simd;       // 1: the AVX2/FMA passes, chosen when the plan was made
};

namespace kv::dft {

inline constexpr int32_t kKindComplex = 16;
inline constexpr int32_t kKindReal = 18;
inline constexpr int kDirectComplexMax = 150;
inline constexpr int kDirectRealOddMax = 180;

// Transformed length of the complex paths (N, or N/2 for an even real plan
// that is not a power of 2).
int32_t transformLength(const DFTSpec* spec);

// ---- plan helpers (DftPlan.cpp) ----
int dftFactorize(DFTSpec* plan, int32_t n);
Ipp64fc* dftMakeTwiddles(int64_t n);

// ---- small-length codelets (DftCodelets.cpp), N = 1..4 ----
void codeletComplex(const Ipp64fc* src, Ipp64fc* dst, int n, bool inverse, bool scaled, double f);
// Real forward writes Pack (odd) / Perm (even); real inverse reads it.
void codeletRealForward(const double* src, double* dst, int n, bool scaled, double f);
void codeletRealInverse(const double* src, double* dst, int n, bool scaled, double f);

// ---- mixed-radix engine (DftMixedRadix.cpp) ----
// Unscaled complex DFT of n = transformLength values; src may equal dst
// (then the first n values of work hold the intermediate result).
void dftRunMixedRadix(const DFTSpec* plan, const Ipp64fc* src, Ipp64fc* dst, Ipp64fc* work);
void dftRunMixedRadixInverse(const DFTSpec* plan, const Ipp64fc* src, Ipp64fc* dst, Ipp64fc* work);
// Odd real length through the same stages: Pack out / Pack in.
void dftRunRealOddMixed(const DFTSpec* plan, const double* src, double* dst, Ipp64fc* work);
void dftRunRealOddMixedInverse(const DFTSpec* plan, const double* src, double* dst, Ipp64fc* work);

// AVX2/FMA combining pass of `blocks` consecutive blocks (radix <= 5 or 7)
// over all their columns, two at a time; returns how many columns of each
// it did (0: the radix is not one of those).
int64_t combineAvx(const DFTStage& st, Ipp64fc* blk, int64_t blocks, bool inverse);
// AVX2/FMA innermost transforms of length a = 3, 5 or 7 from a complex source,
// two blocks at a time; returns how many blocks it did (0: not applicable).
int leavesAvx(const Ipp64fc* src, const int32_t* off, int count, int64_t stride, Ipp64fc* out, int a,
              bool inverse);

// ---- direct and chirp-z paths, split passes (DftPaths.cpp) ----
void dftRunDirect(const Ipp64fc* src, Ipp64fc* dst, int32_t n, int direction, const Ipp64fc* w,
                  Ipp64fc* work);
IppStatus dftRunBluestein(const DFTSpec* plan, const Ipp64fc* src, Ipp64fc* dst, int32_t n,
                          int direction, Ipp64fc* work);
void dftRunRealOddDirect(const double* src, double* dst, int32_t n, const Ipp64fc* w, double* work);
void dftRunRealOddDirectInverse(const double* src, double* dst, int32_t n, const Ipp64fc* w,
                                double* work);
IppStatus dftRunRealOddBluestein(const DFTSpec* plan, const double* src, double* dst, Ipp64fc* work);
IppStatus dftRunRealOddBluesteinInverse(const DFTSpec* plan, const double* src, double* dst,
                                        Ipp64fc* work);
// simd: the bins the power-of-2 FFT's AVX2 split passes can take go there.
void dftRealEvenPostPass(Ipp64fc* z, int32_t n, const Ipp64fc* splitA, bool simd = false);
void dftRealEvenPrePass(const double* src, Ipp64fc* dst, int32_t n, const Ipp64fc* splitB, bool simd = false);

// Element-wise helpers shared by the chirp-z runs and the DCT.
void dftMulComplex(const Ipp64fc* a, const Ipp64fc* b, Ipp64fc* dst, int64_t count);
void dftZeroComplex(Ipp64fc* dst, int64_t count);
void dftConjugateCopy(const Ipp64fc* src, Ipp64fc* dst, int64_t count);

// Chirp-z tables for n points (shared with the DCT): M, chirp, chirp spectrum
// and its complex FFT plan.  w2n: a table of 2n twiddles, or null to make one.
IppStatus dftMakeChirp(int32_t n, const Ipp64fc* w2n, int32_t* pM, Ipp64fc** pChirp,
                       Ipp64fc** pSpec, FFTSpec** pFft);

}  // namespace kv::dft
