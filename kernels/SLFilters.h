// Layouts of the IIR and FIR filter states behind ippsIIR_64f and ippsFIR_64f.
// A state is one 32-byte aligned block owned by its caller; its first 32-bit
// word is the kind word that every filtering and free call checks first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/ippdefs.h"

namespace kv::filt {

// In memory order the characters "31II", "41II" and "31IF".
inline constexpr uint32_t kKindIIRArbitrary = 0x49493133u;
inline constexpr uint32_t kKindIIRBiQuad = 0x49493134u;
inline constexpr uint32_t kKindFIR = 0x46493133u;

// Bytes of the IIR header; the taps start this far into the block.
inline constexpr int64_t kIIRHeaderBytes = 48;

}  // namespace kv::filt

// IIR state: arbitrary order N (taps B0..BN, A1..AN; delay d0..d(N-1) plus one
// permanent 0.0) or a cascade of n biquads (taps b0 b1 b2 a1 a2 per section;
// delay z0 z1 per section).  Taps are already divided by a0.
struct IppsIIRState_64f {
  uint32_t kind;
  uint32_t reserved0;
  double* taps;
  double* delay;
  int32_t delayLen;  // N, or 2n for the cascade
  int32_t sections;  // n, or 0 for the arbitrary form
  int32_t ownsBlock;
  uint32_t reserved1[3];
};
static_assert(sizeof(IppsIIRState_64f) == kv::filt::kIIRHeaderBytes);
static_assert(offsetof(IppsIIRState_64f, kind) == 0);

struct FFTSpec;

// FIR state: taps reversed, a delay buffer of 3*tapsLen+4 doubles whose first
// tapsLen elements hold the last inputs (oldest first) and, for 32 taps and
// more, the transformed taps of an overlap-save FFT method.
struct IppsFIRState_64f {
  uint32_t kind;
  uint32_t reserved0;
  double* taps;        // tapsLen doubles, element i = caller's tap tapsLen-1-i
  double* delay;       // 3*tapsLen+4 doubles
  int32_t tapsLen;
  int32_t blockLimit;  // tapsLen rounded up to 4, plus 1
  FFTSpec* plan;       // null when the FFT method is off
  double* fftTaps;     // L doubles in Perm order, or null
  int32_t fftLen;      // L, or -1 when the FFT method is off
  int32_t workBytes;
  double* segment;     // L doubles, or null
  Ipp8u* work;         // FFT work buffer, or null
  int32_t ownsBlock;
  uint32_t reserved1;
};
static_assert(offsetof(IppsFIRState_64f, kind) == 0);
static_assert(sizeof(IppsFIRState_64f) % 16 == 0);
