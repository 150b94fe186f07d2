// Basic types, status codes and constants of the IPP 7.0 signal and image
// interfaces, as the kernels of this system use them.
#pragma once

#include <cstdint>

typedef unsigned char Ipp8u;
typedef unsigned short Ipp16u;
typedef unsigned int Ipp32u;
typedef signed char Ipp8s;
typedef signed short Ipp16s;
typedef signed int Ipp32s;
typedef float Ipp32f;
// long long and its unsigned form hold at least 64 bits by the language rules, so these two names
// are at least that wide.
typedef long long Ipp64s;
typedef unsigned long long Ipp64u;
typedef double Ipp64f;

// Complex samples keep the real part first and the imaginary part second, with no other members.
typedef struct { Ipp16s re; Ipp16s im; } Ipp16sc;
typedef struct { Ipp32s re; Ipp32s im; } Ipp32sc;
typedef struct { Ipp32f re; Ipp32f im; } Ipp32fc;
typedef struct { Ipp64f re; Ipp64f im; } Ipp64fc;

// Image extent in pixels, width before height.
typedef struct { int width; int height; } IppiSize;

// Warnings are positive, success is zero and errors are negative, so a status below zero means the
// call failed.
typedef enum {
  // warnings
  ippStsEvenMedianMaskSize = 5,
  ippStsDivByZero = 6,
  ippStsLnNegArg = 8,
  ippStsLnZeroArg = 7,
  ippStsSqrtNegArg = 3,
  ippStsNoErr = 0,
  // errors
  ippStsSizeErr = -6,
  ippStsBadArgErr = -5,
  ippStsRangeErr = -7,
  ippStsNullPtrErr = -8,
  ippStsMemAllocErr = -9,
  ippStsDivByZeroErr = -10,
  ippStsStepErr = -14,
  ippStsFftOrderErr = -15,
  ippStsFftFlagErr = -16,
  ippStsContextMatchErr = -17,
  ippStsThresholdErr = -18,
  ippStsThreshNegLevelErr = -19,
  ippStsIIROrderErr = -25,
  ippStsFIRLenErr = -26,
  ippStsRelFreqErr = -27,
  ippStsSamplePhaseErr = -30,
  ippStsSampleFactorErr = -31,
  ippStsShiftErr = -32,
  ippStsJaehneErr = -38,
  ippStsHugeWinErr = -39,
  ippStsTrnglAsymErr = -40,
  ippStsTrnglPhaseErr = -41,
  ippStsTrnglFreqErr = -42,
  ippStsTrnglMagnErr = -43,
  ippStsTonePhaseErr = -44,
  ippStsToneFreqErr = -45,
  ippStsToneMagnErr = -46,
  ippStsLengthErr = -119
} IppStatus;

typedef enum { ippAlgHintNone, ippAlgHintFast, ippAlgHintAccurate } IppHintAlgorithm;
typedef enum { ippCmpLess, ippCmpLessEq, ippCmpEq, ippCmpGreaterEq, ippCmpGreater } IppCmpOp;
typedef enum { ippRndZero, ippRndNear, ippRndFinancial } IppRoundMode;

// Each scaling flag occupies its own bit, 1, 2, 4 or 8, so a flag word can be tested with bitwise
// and.
#define IPP_FFT_DIV_FWD_BY_N 1
#define IPP_FFT_DIV_INV_BY_N 2
#define IPP_FFT_DIV_BY_SQRTN 4
#define IPP_FFT_NODIV_BY_ANY 8

// Plans and states: opaque to callers.
struct FFTSpec;
struct DFTSpec;
// The complex and real FFT spec names are one struct type, as are the two DFT spec names below, so
// a pointer to either form converts to the other without a cast.
typedef struct FFTSpec IppsFFTSpec_C_64fc;
typedef struct FFTSpec IppsFFTSpec_R_64f;
typedef struct DFTSpec IppsDFTSpec_C_64fc;
typedef struct DFTSpec IppsDFTSpec_R_64f;
// These specs and filter states are only declared, so callers hold them through pointers and
// cannot create or copy them by value.
struct IppsDCTFwdSpec_64f;
struct IppsDCTInvSpec_64f;
struct IppsIIRState_64f;
struct IppsFIRState_64f;
struct IppsIIRState_32f;
struct IppsIIRState_BiQuad_32f;
