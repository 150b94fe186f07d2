// Window calculation and the enumerations published by the spectrum
// components.
//
// SLWindowCalculator turns a window choice into what a spectrum of
// N = 2^Order samples needs: the time-domain factors a frame is multiplied
// by, the window's own spectrum over all N bins scaled by 1/N (the kernel,
// bin k at index k, bins above N/2 holding the negative frequencies) and the
// window gain (the L2 norm of the kernel, which equals the RMS of the
// factors).  It keeps no state: both operations are class methods writing into
// buffers the caller owns.
#pragma once

#include <cstdint>

#include "data/SLSimpleDataBuffer.h"
#include "platform/LockComponent.h"

namespace kv {

// The ordinals are relied on: the statistics compare window types by ordinal.
enum TSLExtendedWindowType : uint8_t {
  xwtNone,
  xwtRect,
  xwtBartlett,
  xwtBlackman,
  xwtHamming,
  xwtHanning,
  xwtKaiser,
  xwtCosSum,
  xwtFlatTop
};

// The six-valued window choice of CalculateOldWindow (no "none").
enum TSLWindowType : uint8_t { wtRect, wtBartlett, wtBlackman, wtHamming, wtHanning, wtKaiser };

// Scaling of the forward transform: none, 1/N, 1/sqrt(N).
enum TSLFourierNormalization : uint8_t { fnNone, fnNormalize, fnNormalizeSqrt };

using POWRealComplex = TOWRealComplex*;

class SLWindowCalculator {
public:
  // Writes the N = 2^Order factors (N doubles when IsComplex is false, N
  // complex values with equal parts when true), the N kernel bins and
  // WindowGain.  ANumTerms matters only for xwtCosSum (4..11; another count
  // leaves factors and kernel zero), Alpha only for xwtBlackman (the kernel's
  // alpha is -Alpha) and xwtKaiser (Alpha in single precision).  An Order
  // outside 0..30 writes nothing.  Raises EOutOfMemory when a transform plan
  // cannot be made; nothing it allocated is left behind.
  static void CalculateWindowForMult(bool IsComplex, TSLExtendedWindowType AWinType, int32_t ANumTerms,
                                     double Alpha, void* TimeDomainWindowFactors, int32_t Order,
                                     double& WindowGain, POWRealComplex FreqDomainWindow);
  // The six-valued choice: each TSLWindowType selects the extended type of
  // the same name; a value beyond wtKaiser writes nothing.
  static void CalculateOldWindow(bool IsComplex, TSLWindowType AWinType, double Alpha,
                                 void* TimeDomainWindowFactors, int32_t Order, double& WindowGain,
                                 POWRealComplex FreqDomainWindow);

  // Cosine-sum coefficients a0..a(K-1) of the K-term set, K = 4..11; null
  // (and ACount 0) for another K.
  static const double* CosSumCoefficients(int32_t ANumTerms, int32_t& ACount);
};

// 0 for AValue <= 0; else the number of halvings (integer division by 2) until
// the value is no longer above 1, the first one always counted: 1, 2 and 3
// give 1, 4 gives 2, 65534 gives 15.
int32_t BitCount(int32_t AValue);

// Positioning offsets of the display components.
enum TSLCoordinateMode : uint8_t {
  cmLeftTop,
  cmLeftBottom,
  cmLeftCenter,
  cmRightTop,
  cmRightBottom,
  cmRightCenter,
  cmTopCenter,
  cmBottomCenter,
  cmCenter
};

class TSLOffset : public TLockPersistent {
public:
  using TLockPersistent::TLockPersistent;
  int32_t CX() const { return LockedGet(*FLock, FCX); }
  int32_t CY() const { return LockedGet(*FLock, FCY); }
  bool SetCX(int32_t AValue) { return SetProperty(FCX, AValue); }
  bool SetCY(int32_t AValue) { return SetProperty(FCY, AValue); }
  void Assign(const TSLOffset& AOther) {
    SetCX(AOther.CX());
    SetCY(AOther.CY());
  }

private:
  int32_t FCX = 0;
  int32_t FCY = 0;
};

class TSLCoordinateOffset : public TSLOffset {
public:
  using TSLOffset::TSLOffset;
  TSLCoordinateMode CoordinateMode() const { return LockedGet(*FLock, FCoordinateMode); }
  bool SetCoordinateMode(TSLCoordinateMode AValue) { return SetProperty(FCoordinateMode, AValue); }
  void Assign(const TSLCoordinateOffset& AOther) {
    TSLOffset::Assign(AOther);
    SetCoordinateMode(AOther.CoordinateMode());
  }

private:
  TSLCoordinateMode FCoordinateMode = cmLeftTop;
};

}  // namespace kv
