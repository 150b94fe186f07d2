// The power-of-2 FFT plan and its transforms, shared by the IPP-named FFT
// entries and by the any-length DFT engine.
//
// A plan is built once (tables, scaling, work size, choice of the vector or
// plain kernels) and only read afterwards.  Orders 0..3 run straight-line
// codelets; orders 4..9 a bit reversal followed by an in-place radix-4
// kernel; larger transforms split depth-first into 16 rows whose transforms
// are finished (recursively) before one radix-16 pass joins them.  A real
// plan of order m runs a complex core of order m - 1 followed (forward) or
// preceded (inverse) by a split pass.  The internal pieces are declared in
// FftInternal.h.
#pragma once

#include <cstdint>

#include "kernels/ippdefs.h"

// Field order is fixed up to the tables: other kernels read the kind word
// and the work bytes.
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
  double* twiddle;       // radix-4 table of the core, or of its innermost rows
  double* splitA;        // real plans, order >= 4: forward split table
  double* splitB;        // real plans, order >= 4: inverse split table
  double* twiddleAvx;    // the radix-4 table as the AVX2 kernel reads it
  double* passTw[6];     // radix-16 levels, outermost first: W, W^2, W^4, W^8 per column
  int32_t levels;        // radix-16 levels of the core
  int32_t simd;          // kernels chosen when the plan was made: 0 plain, 1 AVX2/FMA, 2 with AVX-512 passes
};

namespace kv::fft {

inline constexpr int32_t kKindComplex = 7;
inline constexpr int32_t kKindReal = 9;

// The scaling of a transform plan of n points from its IPP flag: which
// directions are scaled and by what.
struct TScaling {
  int32_t Fwd = 0;
  int32_t Inv = 0;
  double Factor = 0.0;  // 1/n (flags 1, 2), 1/sqrt(n) (flag 4), 0 (flag 8)
};
// False for a flag other than 1, 2, 4 and 8.
bool decodeScalingFlag(int flag, double n, TScaling& AScaling);

// Whether plans made now on the calling thread use the AVX2/FMA kernels: the
// processor has AVX2 and FMA and the thread has not asked for the plain
// kernels (FftInternal.h, ScalarOnly).
bool useAvx2();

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

}  // namespace kv::fft
