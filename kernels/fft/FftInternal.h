// Internal pieces of the power-of-2 FFT shared by its source files (plan,
// complex and real transforms, the blocked method and the AVX2/FMA passes).
// Not for callers of the transforms: they include FFTSpec.h only.
#pragma once

#include <cstdint>
#include <climits>

#include "kernels/fft/FFTSpec.h"

namespace kv::fft {

// Column order of the outermost split per complex order (0 below 12 and at
// 10, 11); it fixes the work bytes a plan reports and which orders are too
// large to plan.
extern const int kSplitOrders[31];

namespace detail {

// While it lives, plans made on the calling thread choose the plain kernels
// (used to check them against the AVX2 ones).
class ScalarOnly {
 public:
  ScalarOnly();
  ~ScalarOnly();
  ScalarOnly(const ScalarOnly&) = delete;
  ScalarOnly& operator=(const ScalarOnly&) = delete;

 private:
  bool previous_;
};

// While it lives, plans made on the calling thread use the AVX2 kernels even
// where the processor has AVX-512.
class Avx2Only {
 public:
  Avx2Only();
  ~Avx2Only();
  Avx2Only(const Avx2Only&) = delete;
  Avx2Only& operator=(const Avx2Only&) = delete;

 private:
  bool previous_;
};
// The kernels a plan made now chooses: 0 plain, 1 AVX2/FMA, 2 AVX2/FMA with
// the AVX-512 passes.
int simdLevel();

// Largest order run by the radix-4 kernel alone; larger cores split into
// radix-16 levels over rows of order 6..9.
inline constexpr int kRowMaxOrder = 9;
// Radix-16 levels of a complex core of order a, and the order of the rows
// that remain below them.
int coreLevels(int a);
inline int coreBaseOrder(int a) { return a - 4 * coreLevels(a); }

// rev(k + 1) from r = rev(k), both bit-reversed over log2(n) bits (n a
// power of 2): the increment's carry runs from the top bit down.
inline int64_t nextReversed(int64_t r, int64_t n) {
  int64_t bit = n / 2;
  while (bit > 0 && (r & bit)) {
    r ^= bit;
    bit >>= 1;
  }
  return r | bit;
}

// Twiddle w_L^m = (cos, -sin) read from a quarter-wave sine table s of
// length N (N/4 + 1 values), L = 2^lenOrder <= N = 2^sineOrder.
void twiddleFromSine(const double* sine, int sineOrder, int lenOrder, int64_t m, double* out2);

// ---- plain kernels (FftComplex.cpp, FftBlocked.cpp) ----
// The straight-line complex transforms of 1, 2, 4 and 8 points (natural
// order in and out, x may equal y), times f when scaled.
void complexCodelet(const Ipp64fc* x, Ipp64fc* y, int order, bool inverse, bool scaled, double f);
void bitReverseInPlace(Ipp64fc* data, int64_t n, const int32_t* pairs, bool simd);
// The in-place bit reversal of a transform's input, with the first radix-4
// stage fused where the kernels allow; returns whether it was.
bool reverseInPlace(const FFTSpec* spec, Ipp64fc* data, int64_t n, bool inverse);
// Where the input of an out-of-place transform comes from: the complex
// values p[k] for k < limit, zeros from there on.
struct Source {
  const double* p;
  int64_t limit;
};
inline Source complexSource(const Ipp64fc* x) { return {&x[0].re, INT64_MAX}; }
inline Ipp64fc sourceValue(const Source& s, int64_t k) {
  return k < s.limit ? Ipp64fc{s.p[2 * k], s.p[2 * k + 1]} : Ipp64fc{0.0, 0.0};
}
// Bit-reversed copy of the n >= 4 values v(base + t * stride) of the source
// fused with the first radix-4 stage: output group g..g+3 is the 4-point
// DFT of the values t = r, r + n/2, r + n/4, r + 3n/4, r = rev(g).
void bitReverseFirstStage(const Source& src, int64_t base, int64_t stride, Ipp64fc* dst, int64_t n, bool inverse);
void gatherFirstStage(const FFTSpec* spec, const Source& src, int64_t base, int64_t stride, Ipp64fc* dst,
                      int64_t n, bool inverse);
// The same for the four sequences v(base + u + t * stride), u = 0..3, into
// rows[u] (base a multiple of 4).
void gatherQuadFirstStage(const FFTSpec* spec, const Source& src, int64_t base, int64_t stride,
                          Ipp64fc* const rows[4], int64_t n, bool inverse);
void scale(double factor, double* data, int64_t count);
// The radix-4 kernel on L bit-reversed points (4 <= L <= 512) in place;
// firstDone: the 4-point first stage already ran.
void radix4(const FFTSpec* spec, Ipp64fc* data, int64_t L, bool inverse, bool firstDone);
// Complex core of order `order` on bit-reversed data, scaling included when
// `doScale`; `firstDone` as for the radix-4 kernel.
void core(const FFTSpec* spec, Ipp64fc* data, int order, bool inverse, bool doScale, bool firstDone);
// The same out of place from natural-order src (distinct from dst): the
// innermost rows gather their strided residues from src four at a time (one
// line of src serves four rows), so no pass permutes the whole array.
void coreFrom(const FFTSpec* spec, const Source& src, Ipp64fc* dst, int order, bool inverse, bool doScale);
// The complex core of `order` from natural-order src into dst (src may equal
// dst), by whichever of the above suits.
void transformFrom(const FFTSpec* spec, const Ipp64fc* src, Ipp64fc* dst, int order, bool inverse,
                   bool doScale);

// ---- AVX2/FMA forms (FftKernelAvx.cpp, FftPassesAvx.cpp, FftPermuteAvx.cpp) ----
void radix4Avx(Ipp64fc* data, int64_t L, const double* avxTable, bool inverse, bool firstDone);
// The radix-4 table of L = 2^a points in the order the AVX2 kernel reads it:
// per twiddle stage (S = 16 or 32, then times 4 up to L), per pair of
// butterflies j, j + 1, the real parts of w^2j, each twice, then the
// imaginary parts, then the same for w^j and w^3j (24 doubles per pair).
int64_t avxTwiddleDoubles(int a);
void avxTwiddleTable(double* out, const double* table, int a);
// The 16-point complex transform (src may equal dst), times `factor` when
// `scaled`.
void dft16Avx(const Ipp64fc* src, Ipp64fc* dst, bool inverse, bool scaled, double factor);
// One radix-16 level: 16 rows of A transformed points (row k holding the
// residue rev4(k)) joined into the 16A-point transform in natural order,
// with the level's twiddles (W, W^2, W^4, W^8 of W = w_16A^c for each column
// c, in groups of four columns side by side).
void pass16Avx(Ipp64fc* data, int64_t A, const double* tw, bool inverse);
void pass16Avx512(Ipp64fc* data, int64_t A, const double* tw, bool inverse);
// Forward split pass of the real FFT over the bins 1 .. returned - 1.
int64_t realPostPassAvx(Ipp64fc* z, int64_t M, const double* splitA);
// Inverse merge pass over the bins 1 .. returned - 1.
int64_t realPrePassAvx(const double* src, Ipp64fc* z, int64_t M, const double* splitB);
// The same writing bin k to z[rev(k)] (src distinct from z).
int64_t realPrePassScatterAvx(const double* src, Ipp64fc* z, int64_t M, const double* splitB);
void bitReverseFirstStageAvx(const Source& src, int64_t base, int64_t stride, Ipp64fc* dst, int64_t n,
                             bool inverse);
void gatherQuadFirstStageAvx(const Source& src, int64_t base, int64_t stride, Ipp64fc* const rows[4], int64_t n,
                             bool inverse);
// The pair entries of bitReverseInPlace with AVX2 (n >= 4); returns the
// index of the table's 0 that ends them.
int64_t bitReversePairsAvx(Ipp64fc* data, int64_t n, const int32_t* pairs);
// The whole in-place bit reversal by tiles of four lines (n >= 64) fused
// with the first radix-4 stage.
void bitReverseLinesFirstStageAvx(Ipp64fc* data, int64_t n, bool inverse);
// The same on the products data[k] * mul[k].
void bitReverseLinesProductAvx(Ipp64fc* data, const Ipp64fc* mul, int64_t n, bool inverse);

}  // namespace detail

// Pieces of the transforms for the chirp-z convolutions of the DFT engine
// (plans of order 4 and above, scaling as the plan says):
// the forward transform of src[0 .. count) padded with zeros to the plan's
// length, into dst (distinct from src);
void fftForwardPadded(const FFTSpec* spec, const Ipp64fc* src, int64_t count, Ipp64fc* dst);
// the inverse transform of the products data[k] * mul[k], in place.
void fftInverseProduct(const FFTSpec* spec, Ipp64fc* data, const Ipp64fc* mul);

// The inverse real transform of a real plan of order 4 and above read
// straight from CCS order (X[N/2] at element N); ccs may equal dst.
IppStatus fftInverseRealCcs(const double* ccs, double* dst, const FFTSpec* spec);

}  // namespace kv::fft
