/*
 * Implements the header's PCM kernels as scalar loops over a region flattened to width * height
 * samples, where sample i sits at base + i * step bytes. Loads and stores go through memcpy or the
 * byte-wise 24-bit helpers, so no sample needs word alignment. The arithmetic kernels share one
 * operation enum, dispatched per sample width by Op8, Op24 and Op32. Conversions scale by ratios
 * of full-scale values in 64 bits, and gains share one rounding and clipping helper. The fills
 * hand long runs to the IPP byte and image fills in pieces whose counts fit an int.
 */
#include "kernels/ALPcm.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/ipps.h"

namespace kv {
namespace {

// Bounds of a 24-bit sample: the clip range for 24-bit additions and gains, and the minimum that
// -32768 and -8388608 map to in conversions.
constexpr int64_t kMin24 = -8388608, kMax24 = 8388607;

// Formed in 64 bits so width * height cannot overflow int; a zero or negative count makes every
// loop run no times.
int64_t Count(IppiSize roi) { return static_cast<int64_t>(roi.width) * roi.height; }

// Address of sample i: the base plus i * step bytes, with i in 64 bits so the offset cannot
// overflow; B keeps the const-ness of T.
template <class T>
T* At(T* base, int64_t i, int step) {
  using B = std::conditional_t<std::is_const_v<T>, const Ipp8u, Ipp8u>;
  return reinterpret_cast<T*>(reinterpret_cast<B*>(base) + i * step);
}

// The memcpy loads and stores accept any address, as needed when a step is not a multiple of the
// type's size.
int32_t Ld32(const Ipp32s* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void St32(Ipp32s* p, int32_t v) { std::memcpy(p, &v, 4); }
int16_t Ld16(const Ipp16s* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void St16(Ipp16s* p, int16_t v) { std::memcpy(p, &v, 2); }

// Low 32 bits of a wide result.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Callers pass bounds inside the int32 range, so the narrowing cast after clamping is exact.
int32_t Sat(int64_t v, int64_t lo, int64_t hi) { return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v); }

// Truncating division that never traps: a zero divisor gives the format's
// zero, INT_MIN / -1 wraps to INT_MIN.
int32_t Div32(int32_t d, int32_t s) {
  // A zero divisor is caught before any division is made.
  if (s == 0) return 0;
  return Wrap32(static_cast<int64_t>(d) / s);
}

// Selects the operation in the shared per-width helpers; the trailing return in each switch is
// reached only for a value outside the enum.
enum TOp { opAdd, opSub, opMul, opDiv };

// The 32-bit result of an operation on two 24-bit values; additions clip to
// the 24-bit range.
int32_t Op24(TOp op, int32_t d, int32_t s) {
  switch (op) {
    // Example: 8388607 + 1 = 8388608 exceeds kMax24 and becomes 8388607.
    case opAdd: return Sat(static_cast<int64_t>(d) + s, kMin24, kMax24);
    // Subtraction is not clipped: -8388608 - 1 = -8388609 is stored by Write24BitSample and reads
    // back as -1.
    case opSub: return Wrap32(static_cast<int64_t>(d) - s);
    // A product of two 24-bit values fits in 64 bits; its low 32 bits are kept, and
    // Write24BitSample then keeps 24 of them.
    case opMul: return Wrap32(static_cast<int64_t>(d) * s);
    case opDiv: return Div32(d, s);
  }
  return d;
}

// The same on 32-bit values; additions clip to the 32-bit range.
int32_t Op32(TOp op, int32_t d, int32_t s) {
  switch (op) {
    // Example: INT32_MAX + 1 becomes INT32_MAX, but subtraction and multiplication wrap modulo
    // 2^32.
    case opAdd: return Sat(static_cast<int64_t>(d) + s, INT32_MIN, INT32_MAX);
    case opSub: return Wrap32(static_cast<int64_t>(d) - s);
    case opMul: return Wrap32(static_cast<int64_t>(d) * s);
    case opDiv: return Div32(d, s);
  }
  return d;
}

// 8-bit samples around 127, results modulo 256.
Ipp8u Op8(TOp op, Ipp8u db, Ipp8u sb) {
  // Byte 127 is zero, so 0 maps to -127 and 255 to 128.
  const int d = db - 127, s = sb - 127;
  int r = 0;
  switch (op) {
    case opAdd: r = d + s; break;
    case opSub: r = d - s; break;
    case opMul: r = d * s; break;
    // A source byte of 127 is a zero divisor; otherwise C++ division truncates toward zero, so -7
    // / 2 gives -3.
    case opDiv: r = s == 0 ? 0 : d / s; break;
  }
  // Example of an addition: bytes 200 and 200 give 73 + 73 = 146; 146 + 127 = 273, which masks to
  // 17.
  return static_cast<Ipp8u>(static_cast<unsigned>(r + 127) & 0xFFu);
}

// Source and destination use the same index i with their own byte steps; the destination is both
// operand and result.
void Buf8(TOp op, const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize roi) {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) *At(d, i, ds) = Op8(op, *At(d, i, ds), *At(s, i, ss));
}
void Buf24(TOp op, const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize roi) {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    Ipp8u* pd = At(d, i, ds);
    // The destination sample is read before it is overwritten, so the in-place form sees its old
    // value.
    Write24BitSample(Op24(op, Read24BitSample(pd), Read24BitSample(At(s, i, ss))), pd);
  }
}
void Buf32(TOp op, const Ipp32s* s, int ss, Ipp32s* d, int ds, IppiSize roi) {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    Ipp32s* pd = At(d, i, ds);
    St32(pd, Op32(op, Ld32(pd), Ld32(At(s, i, ss))));
  }
}

// Constant forms over n samples a step apart; a division by 0 leaves the
// samples unchanged (and copies them in the source-to-destination forms).
void Const24(TOp op, const Ipp8u* s, int32_t v, Ipp8u* d, int step, int64_t n) {
  // s and d share one step, so the in-place forms pass the same pointer for both.
  for (int64_t i = 0; i < n; ++i) {
    const int32_t x = Read24BitSample(At(s, i, step));
    // The zero test comes before Op24, so a division by 0 stores x (the sample unchanged, or
    // copied) instead of Div32's 0.
    Write24BitSample(op == opDiv && v == 0 ? x : Op24(op, x, v), At(d, i, step));
  }
}
void Const32(TOp op, const Ipp32s* s, int32_t v, Ipp32s* d, int step, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const int32_t x = Ld32(At(s, i, step));
    St32(At(d, i, step), op == opDiv && v == 0 ? x : Op32(op, x, v));
  }
}

// v * num div den, truncated toward zero, formed in 64 bits.
int64_t Scale(int64_t v, int64_t num, int64_t den) { return v * num / den; }
// The same rounded to the nearest integer (the full scales are odd and
// coprime, so no exact half occurs).
int64_t ScaleRound(int64_t v, int64_t num, int64_t den) {
  // |v| is at most 2^31 and num below 2^31, so the product stays below 2^62 and cannot overflow.
  const int64_t p = v * num;
  int64_t q = p / den;
  const int64_t r = p % den;
  // Rounds away from zero when the remainder exceeds half of den; for v = 256 with 32767 /
  // 8388607, p = 8388352 leaves q = 0, and 2r > den makes it 1.
  if (2 * (r < 0 ? -r : r) > den) q += p < 0 ? -1 : 1;
  return q;
}

// The gain: v * factor, rounded half to even, clipped.
int64_t Gain(int64_t v, double factor, int64_t lo, int64_t hi) {
  // Under the default rounding mode nearbyint rounds halves to even, so 2.5 gives 2 and 3.5 gives
  // 4.
  const long double r = std::nearbyint(static_cast<long double>(v) * factor);
  if (std::isnan(r)) return 0;
  // The clipping comes before the integer cast, so infinite or huge products never reach that
  // cast.
  if (r <= lo) return lo;
  if (r >= hi) return hi;
  return static_cast<int64_t>(r);
}

}  // namespace

void Write24BitSample(Ipp32s value, Ipp8u* p) noexcept {
  const auto u = static_cast<uint32_t>(value);
  p[0] = static_cast<Ipp8u>(u);
  p[1] = static_cast<Ipp8u>(u >> 8);
  // For an in-range negative value bit 23 is already set, so the OR changes nothing: -1 is stored
  // as FF FF FF.
  p[2] = static_cast<Ipp8u>((u >> 16) | (value < 0 ? 0x80u : 0u));
}

// Each expansion defines one declared in-place kernel, forwarding to Buf8, Buf24 or Buf32 and
// ignoring the trailing int.
#define KV_BUF(name, kind, T, op) \
  void name(const T* s, int ss, T* d, int ds, IppiSize roi, int) noexcept { kind(op, s, ss, d, ds, roi); }
KV_BUF(Add_8u127_C1IR, Buf8, Ipp8u, opAdd)
KV_BUF(Sub_8u127_C1IR, Buf8, Ipp8u, opSub)
KV_BUF(Mul_8u127_C1IR, Buf8, Ipp8u, opMul)
KV_BUF(Div_8u127_C1IR, Buf8, Ipp8u, opDiv)
KV_BUF(Add_24s_C1IR, Buf24, Ipp8u, opAdd)
KV_BUF(Sub_24s_C1IR, Buf24, Ipp8u, opSub)
KV_BUF(Mul_24s_C1IR, Buf24, Ipp8u, opMul)
KV_BUF(Div_24s_C1IR, Buf24, Ipp8u, opDiv)
KV_BUF(Add_32s_C1IR, Buf32, Ipp32s, opAdd)
KV_BUF(Sub_32s_C1IR, Buf32, Ipp32s, opSub)
KV_BUF(Mul_32s_C1IR, Buf32, Ipp32s, opMul)
KV_BUF(Div_32s_C1IR, Buf32, Ipp32s, opDiv)
#undef KV_BUF

#define KV_CONST(suffix, op)                                                                         \
  void suffix##_24s_I(Ipp32s v, Ipp8u* d, int len, int) noexcept { Const24(op, d, v, d, 3, len); }   \
  void suffix##_24s(const Ipp8u* s, Ipp32s v, Ipp8u* d, int len, int) noexcept {                     \
    Const24(op, s, v, d, 3, len);                                                                    \
  }                                                                                                  \
  void suffix##_24s_C1IR(Ipp32s v, Ipp8u* d, int step, IppiSize roi, int) noexcept {                 \
    Const24(op, d, v, d, step, Count(roi));                                                          \
  }                                                                                                  \
  void suffix##_32s_C1IR(Ipp32s v, Ipp32s* d, int step, IppiSize roi, int) noexcept {                \
    Const32(op, d, v, d, step, Count(roi));                                                          \
  }                                                                                                  \
  void suffix##_24s_C1R(const Ipp8u* s, Ipp32s v, Ipp8u* d, int step, IppiSize roi, int) noexcept {  \
    Const24(op, s, v, d, step, Count(roi));                                                          \
  }                                                                                                  \
  void suffix##_32s_C1R(const Ipp32s* s, Ipp32s v, Ipp32s* d, int step, IppiSize roi, int) noexcept { \
    Const32(op, s, v, d, step, Count(roi));                                                          \
  }
KV_CONST(AddC, opAdd)
KV_CONST(SubCC, opSub)
KV_CONST(MulCC, opMul)
KV_CONST(DivCC, opDiv)
#undef KV_CONST

void Convert_8u127_24s_C1R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    // Computed in int: the largest product, 128 * 8388607, fits. Byte 191 gives 64 * 8388607 / 127
    // = 4227329 after truncation.
    const int32_t v = (*At(s, i, ss) - 127) * 8388607 / 127;
    Write24BitSample(v, At(d, i, ds));
  }
}

void Convert_16s24s_C1R(const Ipp16s* s, int ss, Ipp8u* d, int ds, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    const int16_t v = Ld16(At(s, i, ss));
    // -32768 is special-cased to kMin24. Otherwise 1 gives 8388607 / 32767 = 256, and
    // Convert_24s16s rounds that back to 1.
    Write24BitSample(v == INT16_MIN ? int32_t(kMin24) : Wrap32(Scale(v, 8388607, 32767)), At(d, i, ds));
  }
}

void Convert_16s32s_C1R(const Ipp16s* s, int ss, Ipp32s* d, int ds, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    const int16_t v = Ld16(At(s, i, ss));
    // 1 maps to 2147483647 / 32767 = 65538, which ScaleRound in Convert_32s16s returns to 1.
    St32(At(d, i, ds), v == INT16_MIN ? INT32_MIN : Wrap32(Scale(v, 2147483647, 32767)));
  }
}

// The product of a 24-bit value and 2147483647 is below 2^55, so it fits in the 64-bit Scale.
void Convert_24s32s_C1R(const Ipp8u* s, int ss, Ipp32s* d, int ds, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i)
    St32(At(d, i, ds), Wrap32(Scale(Read24BitSample(At(s, i, ss)), 2147483647, 8388607)));
}

// The quotient is truncated, then offset by 127 and masked to a byte: 8388607 gives 254, and
// -8388608 gives -127, which becomes 0.
void Convert_24s8u127_C1R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize roi, int) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    // The product fits in 32 bits.
    const int32_t v = Read24BitSample(At(s, i, ss)) * 127 / 8388607 + 127;
    *At(d, i, ds) = static_cast<Ipp8u>(static_cast<uint32_t>(v) & 0xFFu);
  }
}

void Convert_24s16s_C1R(const Ipp8u* s, int ss, Ipp16s* d, int ds, IppiSize roi, int) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t v = Read24BitSample(At(s, i, ss));
    // -8388608 is special-cased to INT16_MIN; every other value is rounded, so 8388607 gives
    // 32767.
    St16(At(d, i, ds), v == kMin24 ? INT16_MIN : static_cast<int16_t>(ScaleRound(v, 32767, 8388607)));
  }
}

void Convert_32s16s_C1R(const Ipp32s* s, int ss, Ipp16s* d, int ds, IppiSize roi, int) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t v = Ld32(At(s, i, ss));
    St16(At(d, i, ds), v == INT32_MIN ? INT16_MIN : static_cast<int16_t>(ScaleRound(v, 32767, 2147483647)));
  }
}

// Truncation maps INT32_MIN to -8388607, because -2147483648 * 8388607 / 2147483647 is about
// -8388607.004.
void Convert_32s24s_C1R(const Ipp32s* s, int ss, Ipp8u* d, int ds, IppiSize roi, int) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i)
    Write24BitSample(static_cast<int32_t>(Scale(Ld32(At(s, i, ss)), 8388607, 2147483647)), At(d, i, ds));
}

void Convert_24s32f_C1R(const Ipp8u* s, int ss, Ipp32f* d, int ds, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    // Every 24-bit value fits a float's 24-bit significand, so the conversion is exact.
    const float f = static_cast<float>(Read24BitSample(At(s, i, ss)));
    std::memcpy(At(d, i, ds), &f, 4);
  }
}

void Convert_32s32f_C1R(const Ipp32s* s, int ss, Ipp32f* d, int ds, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) {
    // Values beyond 2^24 round to the nearest float, so 16777217 becomes 16777216.
    const float f = static_cast<float>(Ld32(At(s, i, ss)));
    std::memcpy(At(d, i, ds), &f, 4);
  }
}

// Clipping v * factor to -127..128 keeps the result plus 127 within 0..255. Example: factor 0.5 on
// byte 130 gives v = 3, 1.5 rounds to 2, and the byte becomes 129.
void MulFactor_8u_C1R(const Ipp8u* s, Ipp8u* d, int step, double factor, IppiSize roi) noexcept {
  if (factor == 1.0) return;
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i)
    *At(d, i, step) = static_cast<Ipp8u>(Gain(*At(s, i, step) - 127, factor, -127, 128) + 127);
}
void MulFactor_16s_C1R(const Ipp16s* s, Ipp16s* d, int step, double factor, IppiSize roi) noexcept {
  if (factor == 1.0) return;
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i)
    St16(At(d, i, step), static_cast<int16_t>(Gain(Ld16(At(s, i, step)), factor, INT16_MIN, INT16_MAX)));
}
void MulFactor_24s_C1R(const Ipp8u* s, Ipp8u* d, int step, double factor, IppiSize roi) noexcept {
  if (factor == 1.0) return;
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i)
    Write24BitSample(static_cast<int32_t>(Gain(Read24BitSample(At(s, i, step)), factor, kMin24, kMax24)),
                     At(d, i, step));
}
void MulFactor_32s_C1R(const Ipp32s* s, Ipp32s* d, int step, double factor, IppiSize roi) noexcept {
  if (factor == 1.0) return;
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i)
    St32(At(d, i, step), static_cast<int32_t>(Gain(Ld32(At(s, i, step)), factor, INT32_MIN, INT32_MAX)));
}
// Passes one pointer as both source and destination; each sample is read before it is written.
void MulFactor_8u_C1IR(Ipp8u* p, int step, IppiSize roi, double factor) noexcept {
  MulFactor_8u_C1R(p, p, step, factor, roi);
}
void MulFactor_16s_C1IR(Ipp16s* p, int step, IppiSize roi, double factor) noexcept {
  MulFactor_16s_C1R(p, p, step, factor, roi);
}
void MulFactor_24s_C1IR(Ipp8u* p, int step, IppiSize roi, double factor) noexcept {
  MulFactor_24s_C1R(p, p, step, factor, roi);
}
void MulFactor_32s_C1IR(Ipp32s* p, int step, IppiSize roi, double factor) noexcept {
  MulFactor_32s_C1R(p, p, step, factor, roi);
}

void Zero_24s(Ipp8u* d, int len) noexcept {
  // 3 * len is formed in 64 bits, so a large len cannot overflow int.
  const int64_t bytes = 3 * static_cast<int64_t>(len);
  if (bytes < 1) return;
  // The byte fill takes a 32-bit count; a longer run goes in pieces.
  for (int64_t done = 0; done < bytes;) {
    // Each piece is capped at INT32_MAX bytes, the most the int count of ippsZero_8u can carry.
    const int piece = static_cast<int>(bytes - done < INT32_MAX ? bytes - done : INT32_MAX);
    ippsZero_8u(d + done, piece);
    done += piece;
  }
}

void Set_24s(Ipp32s value, Ipp8u* d, int len) noexcept {
  if (len < 1) return;
  const auto u = static_cast<uint32_t>(value);
  // The value's low three bytes, little-endian; for an in-range value these match what
  // Write24BitSample stores.
  const Ipp8u b[3] = {static_cast<Ipp8u>(u), static_cast<Ipp8u>(u >> 8), static_cast<Ipp8u>(u >> 16)};
  const int64_t bytes = 3 * static_cast<int64_t>(len);
  // 12 bytes hold four samples, which is exactly three 32-bit words.
  const int64_t groups = bytes / 12;
  // Whole groups of four samples as three words, each word position one
  // column fill with a 12-byte row step.
  for (int64_t done = 0; done < groups;) {
    // Capped because IppiSize carries the row count as an int.
    const int rows = static_cast<int>(groups - done < INT32_MAX ? groups - done : INT32_MAX);
    for (int w = 0; w < 3; ++w) {
      Ipp8u pat[4];
      // Word w covers group bytes 4w..4w+3, and group byte k is b[k % 3]; for w = 1 that gives
      // b[1], b[2], b[0], b[1].
      for (int k = 0; k < 4; ++k) pat[k] = b[(4 * w + k) % 3];
      Ipp32s word;
      // memcpy leaves the pattern bytes in memory order whatever the host byte order.
      std::memcpy(&word, pat, 4);
      // Fills one word column, one row per group and 12 bytes between rows; d + 4w may be
      // unaligned, which Set_32s_C1R_Forward handles.
      Set_32s_C1R_Forward(word, reinterpret_cast<Ipp32s*>(d + 12 * done + 4 * w), 12, IppiSize{1, rows});
    }
    done += rows;
  }
  // The tail holds 0, 3, 6 or 9 bytes. Groups end on a multiple of 3, so k % 3 still picks the
  // right byte; len = 5 ends with b[0..2] at bytes 12..14.
  for (int64_t k = groups * 12; k < bytes; ++k) d[k] = b[k % 3];
}

void Set_24s_C1R(Ipp32s value, Ipp8u* d, int step, IppiSize roi) noexcept {
  const int64_t n = Count(roi);
  for (int64_t i = 0; i < n; ++i) Write24BitSample(value, At(d, i, step));
}

void Set_32s_C1R_Forward(Ipp32s value, Ipp32s* d, int step, IppiSize roi) noexcept {
  // The image fill, through its bound name.  Packed 24-bit data need not be
  // word aligned; such a destination gets the same words written bytewise.
  const bool aligned = reinterpret_cast<std::uintptr_t>(d) % alignof(Ipp32s) == 0 && step % alignof(Ipp32s) == 0;
  if (aligned) {
    ippiSet_32s_C1R(value, d, step, roi);
    return;
  }
  // Only the bytewise path checks its arguments here; the aligned path passes them to
  // ippiSet_32s_C1R unchecked.
  if (!d || roi.width < 1 || roi.height < 1 || step < 1) return;
  for (int r = 0; r < roi.height; ++r) {
    Ipp8u* row = reinterpret_cast<Ipp8u*>(d) + static_cast<int64_t>(r) * step;
    // Each row holds width words, 4 bytes apart, with no alignment needed.
    for (int c = 0; c < roi.width; ++c) std::memcpy(row + 4 * static_cast<int64_t>(c), &value, 4);
  }
}

IppStatus Copy_24s_C1R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize roi) noexcept {
  // Bytes 0-1 of each sample as 16-bit elements, then byte 2, each as an
  // image copy of width elements per row; their statuses are not reported.
  ippiCopy_16s_C1R(reinterpret_cast<const Ipp16s*>(s), ss, reinterpret_cast<Ipp16s*>(d), ds, roi);
  // s + 2 and d + 2 are formed only when both pointers are non-null.
  if (s && d) ippiCopy_8u_C1R(s + 2, ss, d + 2, ds, roi);
  return ippStsNoErr;
}

}  // namespace kv
