// Packed real spectra and the spectrum products shared by the correlation,
// convolution and FIR kernels.
//
// Perm layout of the spectrum of N reals (N a power of 2): X[0], X[N/2], then
// Re and Im of X[1] .. X[N/2-1].  Pack layout: X[0], Re and Im of X[1] ..
// X[N/2-1], then X[N/2].  Both are the same for N <= 2.
#pragma once

#include "kernels/ippdefs.h"

namespace kv::corr {

// Forward / inverse real transforms with a real plan (kind 9); src may equal
// dst.  Statuses: plan null -8, plan kind -17, src or dst null -8, work -9.
IppStatus fftForwardReal(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work);
IppStatus fftInverseReal(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work);
IppStatus fftForwardRealPack(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work);
IppStatus fftInverseRealPack(const double* src, double* dst, const FFTSpec* plan, Ipp8u* work);

// srcDst := src * srcDst, both in the Perm layout; -8 null, -6 N < 1.
IppStatus mulPerm(const double* src, double* srcDst, int N);
// srcDst := src * conj(srcDst), both in the Pack layout; -8 null, -6 N < 1.
IppStatus mulPackConj(const double* src, double* srcDst, int N);

IppStatus copyComplex(const Ipp64fc* src, Ipp64fc* dst, int n);
IppStatus conjComplex(const Ipp64fc* src, Ipp64fc* dst, int n);
IppStatus conjComplexInPlace(Ipp64fc* v, int n);

}  // namespace kv::corr
