// Plain kernels for the PCM samples the IPP names do not cover: 8-bit samples
// whose zero is 127, packed 3-byte 24-bit samples and 32-bit samples.  Called
// directly by the audio buffer, the level meters, the channel splitter and the
// real-to-PCM merger.
//
// They check no argument and return no status (except Copy_24s_C1R): callers
// pass valid pointers and sizes.  A region is a sample count, width * height,
// processed as one run whose samples lie a byte step apart; nothing happens
// for a count of 0 or below.  Results are reduced to the sample width (8-bit
// modulo 256 around 127, 24-bit through Write24BitSample, 32-bit modulo 2^32)
// except where a kernel says it saturates: the 24- and 32-bit additions and
// the gains clip to the sample's range.  A trailing int is accepted and
// ignored, as by the callers' IPP-shaped calls.
#pragma once

#include "kernels/ippdefs.h"

namespace kv {

// One packed sample: bytes 0..2 little-endian, read sign-extended (inline:
// the conversion loops read one per sample).
inline Ipp32s Read24BitSample(const Ipp8u* p) noexcept {
  const uint32_t u = p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  return static_cast<Ipp32s>(u & 0x800000u ? u | 0xFF000000u : u);
}
// Stores the value's low 24 bits with bit 23 set for a negative value: a value
// outside -8388608..8388607 is not clipped (8388608 reads back as -8388608,
// -8388609 as -1).
void Write24BitSample(Ipp32s value, Ipp8u* p) noexcept;

// Arithmetic with another buffer, in place: destination := destination op
// source.  A division by the format's zero (127, or 0) gives the format's zero.
void Add_8u127_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Sub_8u127_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Mul_8u127_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Div_8u127_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Add_24s_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Sub_24s_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Mul_24s_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Div_24s_C1IR(const Ipp8u* pSrc, int srcStep, Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Add_32s_C1IR(const Ipp32s* pSrc, int srcStep, Ipp32s* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Sub_32s_C1IR(const Ipp32s* pSrc, int srcStep, Ipp32s* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Mul_32s_C1IR(const Ipp32s* pSrc, int srcStep, Ipp32s* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;
void Div_32s_C1IR(const Ipp32s* pSrc, int srcStep, Ipp32s* pSrcDst, int srcDstStep, IppiSize roi, int = 0) noexcept;

// Arithmetic with a constant: sample op value.  A division by 0 leaves the
// samples unchanged.
// 24-bit run (3 bytes apart), in place and source to destination.
void AddC_24s_I(Ipp32s value, Ipp8u* pSrcDst, int len, int = 0) noexcept;
void SubCC_24s_I(Ipp32s value, Ipp8u* pSrcDst, int len, int = 0) noexcept;
void MulCC_24s_I(Ipp32s value, Ipp8u* pSrcDst, int len, int = 0) noexcept;
void DivCC_24s_I(Ipp32s value, Ipp8u* pSrcDst, int len, int = 0) noexcept;
void AddC_24s(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int len, int = 0) noexcept;
void SubCC_24s(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int len, int = 0) noexcept;
void MulCC_24s(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int len, int = 0) noexcept;
void DivCC_24s(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int len, int = 0) noexcept;
// Regions in place.
void AddC_24s_C1IR(Ipp32s value, Ipp8u* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void SubCC_24s_C1IR(Ipp32s value, Ipp8u* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void MulCC_24s_C1IR(Ipp32s value, Ipp8u* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void DivCC_24s_C1IR(Ipp32s value, Ipp8u* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void AddC_32s_C1IR(Ipp32s value, Ipp32s* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void SubCC_32s_C1IR(Ipp32s value, Ipp32s* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void MulCC_32s_C1IR(Ipp32s value, Ipp32s* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
void DivCC_32s_C1IR(Ipp32s value, Ipp32s* pSrcDst, int step, IppiSize roi, int = 0) noexcept;
// Regions source to destination, one byte step for both.
void AddC_24s_C1R(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int step, IppiSize roi, int = 0) noexcept;
void SubCC_24s_C1R(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int step, IppiSize roi, int = 0) noexcept;
void MulCC_24s_C1R(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int step, IppiSize roi, int = 0) noexcept;
void DivCC_24s_C1R(const Ipp8u* pSrc, Ipp32s value, Ipp8u* pDst, int step, IppiSize roi, int = 0) noexcept;
void AddC_32s_C1R(const Ipp32s* pSrc, Ipp32s value, Ipp32s* pDst, int step, IppiSize roi, int = 0) noexcept;
void SubCC_32s_C1R(const Ipp32s* pSrc, Ipp32s value, Ipp32s* pDst, int step, IppiSize roi, int = 0) noexcept;
void MulCC_32s_C1R(const Ipp32s* pSrc, Ipp32s value, Ipp32s* pDst, int step, IppiSize roi, int = 0) noexcept;
void DivCC_32s_C1R(const Ipp32s* pSrc, Ipp32s value, Ipp32s* pDst, int step, IppiSize roi, int = 0) noexcept;

// Sample-width conversions.  Full scale is 127, 32767, 8388607 and
// 2147483647; products are truncated toward zero.  Between 16 bits and the
// wider widths every 16-bit sample survives the round trip: -32768 maps to
// the wider minimum and back, and the narrowing conversions to 16 bits round
// to the nearest value.
void Convert_8u127_24s_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi) noexcept;
void Convert_16s24s_C1R(const Ipp16s* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi) noexcept;
void Convert_16s32s_C1R(const Ipp16s* pSrc, int srcStep, Ipp32s* pDst, int dstStep, IppiSize roi) noexcept;
void Convert_24s32s_C1R(const Ipp8u* pSrc, int srcStep, Ipp32s* pDst, int dstStep, IppiSize roi) noexcept;
void Convert_24s8u127_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi, int = 0) noexcept;
void Convert_24s16s_C1R(const Ipp8u* pSrc, int srcStep, Ipp16s* pDst, int dstStep, IppiSize roi, int = 0) noexcept;
void Convert_32s16s_C1R(const Ipp32s* pSrc, int srcStep, Ipp16s* pDst, int dstStep, IppiSize roi, int = 0) noexcept;
void Convert_32s24s_C1R(const Ipp32s* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi, int = 0) noexcept;
void Convert_24s32f_C1R(const Ipp8u* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize roi) noexcept;
void Convert_32s32f_C1R(const Ipp32s* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize roi) noexcept;

// Gain: each sample becomes v * factor rounded half to even (8-bit: v is the
// byte minus 127, added back after), clipped to the sample's range.  A factor
// of exactly 1.0 writes nothing, not even in the source-to-destination forms.
void MulFactor_8u_C1IR(Ipp8u* pSrcDst, int step, IppiSize roi, double factor) noexcept;
void MulFactor_16s_C1IR(Ipp16s* pSrcDst, int step, IppiSize roi, double factor) noexcept;
void MulFactor_24s_C1IR(Ipp8u* pSrcDst, int step, IppiSize roi, double factor) noexcept;
void MulFactor_32s_C1IR(Ipp32s* pSrcDst, int step, IppiSize roi, double factor) noexcept;
void MulFactor_8u_C1R(const Ipp8u* pSrc, Ipp8u* pDst, int step, double factor, IppiSize roi) noexcept;
void MulFactor_16s_C1R(const Ipp16s* pSrc, Ipp16s* pDst, int step, double factor, IppiSize roi) noexcept;
void MulFactor_24s_C1R(const Ipp8u* pSrc, Ipp8u* pDst, int step, double factor, IppiSize roi) noexcept;
void MulFactor_32s_C1R(const Ipp32s* pSrc, Ipp32s* pDst, int step, double factor, IppiSize roi) noexcept;

// Fills and copies.
void Zero_24s(Ipp8u* pDst, int len) noexcept;                 // 3 * len bytes
void Set_24s(Ipp32s value, Ipp8u* pDst, int len) noexcept;    // exactly 3 * len bytes
void Set_24s_C1R(Ipp32s value, Ipp8u* pDst, int step, IppiSize roi) noexcept;
// The image fill ippiSet_32s_C1R: width samples per row, rows a step apart.
void Set_32s_C1R_Forward(Ipp32s value, Ipp32s* pDst, int step, IppiSize roi) noexcept;
// Copies each sample as its bytes 0-1 and its byte 2; always 0.
IppStatus Copy_24s_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi) noexcept;

}  // namespace kv
