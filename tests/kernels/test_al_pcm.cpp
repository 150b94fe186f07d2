// The PCM sample kernels for 8-bit (zero 127), packed 24-bit and 32-bit samples.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/ALPcm.h"

namespace {

using namespace kv;

// Keeps only the low 24 bits of each value and stores them as three little-endian bytes, so -1
// becomes FF FF FF and 0x123456 becomes 56 34 12.
std::vector<Ipp8u> Pack24(const std::vector<int32_t>& v) {
  std::vector<Ipp8u> b;
  for (int32_t x : v) {
    const auto u = static_cast<uint32_t>(x);
    b.push_back(u & 0xFF);
    b.push_back((u >> 8) & 0xFF);
    b.push_back((u >> 16) & 0xFF);
  }
  return b;
}

int32_t Unpack24(const Ipp8u* p) {
  // The bytes are joined little-endian. Any result at or above 0x800000 has bit 23 set, so
  // subtracting 2^24 sign-extends it: FF FF FF gives 0xFFFFFF - 0x1000000 = -1.
  int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return v >= 0x800000 ? v - 0x1000000 : v;
}

// A region one sample wide and n rows tall, so the stride argument of each kernel is the byte step
// from one sample to the next.
IppiSize Column(int n) { return IppiSize{1, n}; }

// Values outside the 24-bit range are not clipped when written; only their low 24 bits are kept.
// So 8388608 writes 00 00 80 and reads back as -8388608.
TEST(AlPcm, ReadAndWriteOnePackedSample) {
  struct {
    int32_t Value;
    Ipp8u Bytes[3];
    int32_t ReadsBack;
  } cases[] = {
      {0, {0, 0, 0}, 0},
      {1, {1, 0, 0}, 1},
      {-1, {0xFF, 0xFF, 0xFF}, -1},
      {8388607, {0xFF, 0xFF, 0x7F}, 8388607},
      {-8388608, {0x00, 0x00, 0x80}, -8388608},
      {0x123456, {0x56, 0x34, 0x12}, 0x123456},
      {8388608, {0x00, 0x00, 0x80}, -8388608},     // not clipped: low 24 bits
      {-8388609, {0xFF, 0xFF, 0xFF}, -1},           // low 24 bits, sign bit forced
      {0x7FABCDEF, {0xEF, 0xCD, 0xAB}, -5517841},  // 0xABCDEF read sign-extended
  };
  for (const auto& c : cases) {
    // The fourth byte starts as 0x5A and is checked after the write, which proves the writer
    // touches exactly three bytes.
    Ipp8u b[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    Write24BitSample(c.Value, b);
    EXPECT_EQ(b[0], c.Bytes[0]) << c.Value;
    EXPECT_EQ(b[1], c.Bytes[1]) << c.Value;
    EXPECT_EQ(b[2], c.Bytes[2]) << c.Value;
    EXPECT_EQ(b[3], 0x5A);
    EXPECT_EQ(Read24BitSample(b), c.ReadsBack) << c.Value;
  }
}

// Every 16-bit sample survives 16 -> 24 -> 16 and 16 -> 32 -> 16.
TEST(AlPcm, SixteenBitRoundTripsThroughWiderSamplesAreExact) {
  const int n = 65536;
  std::vector<Ipp16s> src(n), back24(n), back32(n);
  // All 65536 16-bit values, from -32768 through 32767.
  for (int i = 0; i < n; ++i) src[i] = static_cast<Ipp16s>(i - 32768);
  std::vector<Ipp8u> s24(3 * n);
  std::vector<Ipp32s> s32(n);
  // Strides are in bytes: 2 for a 16-bit sample, 3 for a packed 24-bit sample and 4 for a 32-bit
  // sample.
  Convert_16s24s_C1R(src.data(), 2, s24.data(), 3, Column(n));
  Convert_24s16s_C1R(s24.data(), 3, back24.data(), 2, Column(n));
  Convert_16s32s_C1R(src.data(), 2, s32.data(), 4, Column(n));
  Convert_32s16s_C1R(s32.data(), 4, back32.data(), 2, Column(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(back24[i], src[i]);
    ASSERT_EQ(back32[i], src[i]);
    // The widening keeps its full-scale law; only -32768 goes to the minimum.
    const int64_t v = src[i];
    // The expected widening truncates toward zero, so 1 becomes 8388607 / 32767 = 256. -32768 is a
    // separate case because 32768 * 8388607 / 32767 = 8388863 lies beyond the 24-bit range.
    ASSERT_EQ(Unpack24(&s24[3 * i]), v == -32768 ? -8388608 : v * 8388607 / 32767) << v;
    ASSERT_EQ(s32[i], v == -32768 ? INT32_MIN : v * 2147483647 / 32767) << v;
  }
}

TEST(AlPcm, NarrowingToSixteenBitsRoundsToNearest) {
  std::vector<int32_t> v24;
  // The step of 4093 samples the whole 24-bit range sparsely. The values added on the next line
  // probe both ends and the inputs next to a rounding boundary: 128 scales to about 0.49998 and
  // 129 to about 0.504.
  for (int64_t v = -8388608; v <= 8388607; v += 4093) v24.push_back(static_cast<int32_t>(v));
  v24.insert(v24.end(), {8388607, 8388606, -8388607, 128, 129, -128, -129, 383, 384});
  const int n = static_cast<int>(v24.size());
  std::vector<Ipp8u> b = Pack24(v24);
  std::vector<Ipp16s> out(n);
  Convert_24s16s_C1R(b.data(), 3, out.data(), 2, Column(n));
  for (int i = 0; i < n; ++i) {
    // nearbyint uses the current rounding mode, which by default is nearest with ties to even.
    // -8388608 is mapped directly because its ratio is about -32767.004, which would round to
    // -32767.
    const long double exact = v24[i] * 32767.0L / 8388607.0L;
    const long double want = v24[i] == -8388608 ? -32768 : std::nearbyint(exact);
    EXPECT_EQ(out[i], want) << v24[i];
  }
  std::vector<Ipp32s> v32 = {INT32_MAX, INT32_MIN, INT32_MIN + 1, 0, 65537, -65537, 98305, 1234567890};
  std::vector<Ipp16s> o32(v32.size());
  Convert_32s16s_C1R(v32.data(), 4, o32.data(), 2, Column(static_cast<int>(v32.size())));
  for (std::size_t i = 0; i < v32.size(); ++i) {
    // INT32_MIN needs the same special case: its ratio is just past -32767, which would round to
    // -32767 instead of the minimum.
    const long double want = v32[i] == INT32_MIN ? -32768 : std::nearbyint(v32[i] * 32767.0L / 2147483647.0L);
    EXPECT_EQ(o32[i], want) << v32[i];
  }
}

TEST(AlPcm, OtherConversionsKeepTheirEdges) {
  // 8-bit to 24-bit: 0 and 254 at full scale, 255 one step beyond (03 02 81).
  const Ipp8u u8[3] = {0, 254, 255};
  Ipp8u b[9];
  Convert_8u127_24s_C1R(u8, 1, b, 3, Column(3));
  // 127 is the zero of the 8-bit format, so 0 and 254 lie 127 steps on either side and map to
  // negative and positive full scale.
  EXPECT_EQ(Unpack24(b), -8388607);
  EXPECT_EQ(Unpack24(b + 3), 8388607);
  EXPECT_EQ(b[6], 0x03);
  EXPECT_EQ(b[7], 0x02);
  EXPECT_EQ(b[8], 0x81);
  // 24-bit to 8-bit.
  std::vector<Ipp8u> e24 = Pack24({-8388608, 8388607, 0, -66052});
  Ipp8u o8[4];
  Convert_24s8u127_C1R(e24.data(), 3, o8, 1, Column(4));
  EXPECT_EQ(o8[0], 0);
  EXPECT_EQ(o8[1], 254);
  EXPECT_EQ(o8[2], 127);
  // Integer division truncates toward zero: 66052 * 127 = 8388604, which is less than 8388607, so
  // the offset is 0 and the sample stays at 127.
  EXPECT_EQ(o8[3], 127 + (-66052 * 127) / 8388607);
  // 24-bit to 32-bit: the most negative value leaves the range and wraps.
  Ipp32s o32[3];
  Convert_24s32s_C1R(e24.data(), 3, o32, 4, Column(3));
  // -8388608 * 2147483647 / 8388607 falls just below INT32_MIN. The expectation keeps only its low
  // 32 bits through uint32_t, which gives the positive value checked next.
  EXPECT_EQ(o32[0], static_cast<Ipp32s>(static_cast<uint32_t>(int64_t(-8388608) * 2147483647 / 8388607)));
  EXPECT_GT(o32[0], 0);
  EXPECT_EQ(o32[1], INT32_MAX);
  // 32-bit to 24-bit.
  const Ipp32s i32[3] = {INT32_MIN, INT32_MAX, 256};
  Ipp8u o24[9];
  Convert_32s24s_C1R(i32, 4, o24, 3, Column(3));
  // The most negative 32-bit input maps to -8388607, not to -8388608.
  EXPECT_EQ(Unpack24(o24), -8388607);
  EXPECT_EQ(Unpack24(o24 + 3), 8388607);
  // 256 * 8388607 = 2147483392, which is just under 2147483647, so the scaled value truncates to 0
  // rather than rounding to 1.
  EXPECT_EQ(Unpack24(o24 + 6), 0);
  // To float, unscaled.
  float f[3];
  Convert_32s32f_C1R(i32, 4, f, 4, Column(3));
  EXPECT_EQ(f[0], -2147483648.0f);
  // INT32_MAX has no exact float, so the nearest float, 2147483648, is expected.
  EXPECT_EQ(f[1], 2147483648.0f);
  EXPECT_EQ(f[2], 256.0f);
  // Only the first two packed samples are converted, and they are left unscaled.
  Convert_24s32f_C1R(e24.data(), 3, f, 4, Column(2));
  EXPECT_EQ(f[0], -8388608.0f);
  EXPECT_EQ(f[1], 8388607.0f);
}

TEST(AlPcm, EightBitArithmeticWrapsAroundItsZero) {
  struct {
    void (*Op)(const Ipp8u*, int, Ipp8u*, int, IppiSize, int) noexcept;
    Ipp8u D, S, Want;
  } cases[] = {
      {Add_8u127_C1IR, 200, 200, 17},  {Mul_8u127_C1IR, 200, 200, 80}, {Div_8u127_C1IR, 10, 130, 88},
      {Div_8u127_C1IR, 10, 127, 127},  {Sub_8u127_C1IR, 0, 255, 128},  {Add_8u127_C1IR, 127, 30, 30},
      {Sub_8u127_C1IR, 100, 100, 127},
  };
  for (const auto& c : cases) {
    Ipp8u d = c.D;
    c.Op(&c.S, 1, &d, 1, Column(1), 0);
    EXPECT_EQ(d, c.Want) << int(c.D) << " " << int(c.S);
  }
  // Whole range of add and subtract against plain modular sums.
  std::vector<Ipp8u> s(256 * 256), d(256 * 256), d2;
  // s walks through the low byte and d through the high byte of i, so the 65536 positions cover
  // every pair of 8-bit operands.
  for (int i = 0; i < 256 * 256; ++i) s[i] = i & 0xFF, d[i] = i >> 8;
  d2 = d;
  Add_8u127_C1IR(s.data(), 1, d.data(), 1, Column(256 * 256));
  Sub_8u127_C1IR(s.data(), 1, d2.data(), 1, Column(256 * 256));
  for (int i = 0; i < 256 * 256; ++i) {
    ASSERT_EQ(d[i], ((i >> 8) + (i & 0xFF) + 256 - 127) % 256);
    ASSERT_EQ(d2[i], ((i >> 8) - (i & 0xFF) + 127 + 256) % 256);
  }
}

TEST(AlPcm, WideArithmeticAddsSaturatedAndNeverTraps) {
  // Interleaved pairs: only the first channel (every other sample) changes.
  struct {
    void (*Op24)(const Ipp8u*, int, Ipp8u*, int, IppiSize, int) noexcept;
    void (*Op32)(const Ipp32s*, int, Ipp32s*, int, IppiSize, int) noexcept;
    int32_t D, S;
    int32_t Want24, Want32;
  } cases[] = {
      {Add_24s_C1IR, Add_32s_C1IR, 8388000, 1000, 8388607, 8389000},
      {Add_24s_C1IR, Add_32s_C1IR, -8388000, -1000, -8388608, -8389000},
      {Add_24s_C1IR, Add_32s_C1IR, 100, -300, -200, -200},
      {Sub_24s_C1IR, Sub_32s_C1IR, 7, 10, -3, -3},
      {Mul_24s_C1IR, Mul_32s_C1IR, -300, 7, -2100, -2100},
      {Div_24s_C1IR, Div_32s_C1IR, -7, 2, -3, -3},
      {Div_24s_C1IR, Div_32s_C1IR, 1234, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Strides of 6 bytes (24-bit) and 8 bytes (32-bit) skip the second sample of each pair, so the
    // 99 between them must survive.
    std::vector<Ipp8u> d24 = Pack24({c.D, 99, c.D, 99}), s24 = Pack24({c.S, 5, c.S, 5});
    c.Op24(s24.data(), 6, d24.data(), 6, Column(2), 0);
    EXPECT_EQ(Unpack24(&d24[0]), c.Want24) << c.D << " " << c.S;
    EXPECT_EQ(Unpack24(&d24[6]), c.Want24);
    EXPECT_EQ(Unpack24(&d24[3]), 99);
    Ipp32s d32[4] = {c.D, 99, c.D, 99}, s32[4] = {c.S, 5, c.S, 5};
    c.Op32(s32, 8, d32, 8, Column(2), 0);
    EXPECT_EQ(d32[0], c.Want32);
    EXPECT_EQ(d32[2], c.Want32);
    EXPECT_EQ(d32[1], 99);
  }
  // Adding 1 to INT32_MAX and -1 to INT32_MIN must saturate. The remaining two entries test
  // division and subtraction at the minimum.
  Ipp32s d[4] = {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN};
  const Ipp32s s[4] = {1, -1, -1, 1};
  Add_32s_C1IR(s, 4, d, 4, Column(2));
  EXPECT_EQ(d[0], INT32_MAX);
  EXPECT_EQ(d[1], INT32_MIN);
  Div_32s_C1IR(s + 2, 4, d + 2, 4, Column(1));  // INT_MIN / -1 wraps
  EXPECT_EQ(d[2], INT32_MIN);
  Sub_32s_C1IR(s + 3, 4, d + 3, 4, Column(1));  // subtraction keeps wrapping
  EXPECT_EQ(d[3], INT32_MAX);
}

TEST(AlPcm, ConstantFormsOverRunsAndRegions) {
  // Runs (packed) and regions (every other sample of two channels).
  std::vector<Ipp8u> run = Pack24({10, -10, 8388600}), dst(9);
  AddC_24s_I(100, run.data(), 3);
  EXPECT_EQ(Unpack24(&run[0]), 110);
  EXPECT_EQ(Unpack24(&run[3]), 90);
  EXPECT_EQ(Unpack24(&run[6]), 8388607);  // clipped
  // The CC forms write source op constant into dst: 110 - 10 = 100, and 90 * -2 = -180.
  SubCC_24s(run.data(), 10, dst.data(), 3);
  EXPECT_EQ(Unpack24(&dst[0]), 100);
  MulCC_24s(run.data(), -2, dst.data(), 3);
  EXPECT_EQ(Unpack24(&dst[3]), -180);
  // Dividing by zero copies the source into dst, so dst[3] changes from -180 back to the source
  // value 90.
  DivCC_24s(run.data(), 0, dst.data(), 3);  // by 0: unchanged
  EXPECT_EQ(Unpack24(&dst[3]), 90);
  // Quotients truncate toward zero: 110 / -4 = -27.5 becomes -27, and 90 / -4 = -22.5 becomes -22.
  DivCC_24s_I(-4, run.data(), 2);
  EXPECT_EQ(Unpack24(&run[0]), -27);
  EXPECT_EQ(Unpack24(&run[3]), -22);

  std::vector<Ipp8u> r24 = Pack24({1000, 7, -1000, 7});
  MulCC_24s_C1IR(3, r24.data(), 6, Column(2));
  EXPECT_EQ(Unpack24(&r24[0]), 3000);
  EXPECT_EQ(Unpack24(&r24[6]), -3000);
  EXPECT_EQ(Unpack24(&r24[3]), 7);
  std::vector<Ipp8u> o24(12, 0xEE);
  AddC_24s_C1R(r24.data(), -5, o24.data(), 6, Column(2));
  EXPECT_EQ(Unpack24(&o24[0]), 2995);
  EXPECT_EQ(Unpack24(&o24[6]), -3005);
  // The byte after the first output sample keeps its fill value, so the region form writes only
  // the strided samples.
  EXPECT_EQ(o24[3], 0xEE);

  Ipp32s r32[4] = {INT32_MAX - 1, 7, -9, 7}, o32[4] = {0, 0, 0, 0};
  // INT32_MAX - 1 + 5 saturates at INT32_MAX, and -9 + 5 = -4.
  AddC_32s_C1IR(5, r32, 8, Column(2));
  EXPECT_EQ(r32[0], INT32_MAX);
  EXPECT_EQ(r32[2], -4);
  EXPECT_EQ(r32[1], 7);
  // o32[1] lies between the two strided samples and must stay 0.
  DivCC_32s_C1R(r32, -2, o32, 8, Column(2));
  EXPECT_EQ(o32[0], INT32_MAX / -2);
  EXPECT_EQ(o32[2], 2);
  EXPECT_EQ(o32[1], 0);
  SubCC_32s_C1IR(1, r32, 8, Column(2));
  EXPECT_EQ(r32[0], INT32_MAX - 1);
  // Multiplying by 0x10000 keeps only the low 32 bits of the 64-bit product; it does not saturate.
  MulCC_32s_C1R(r32, 0x10000, o32, 8, Column(1));
  EXPECT_EQ(o32[0], static_cast<Ipp32s>(static_cast<uint32_t>((int64_t(INT32_MAX - 1) * 0x10000) & 0xFFFFFFFF)));
  // Dividing by zero in place leaves the samples as they are, so r32[2] stays at -5.
  DivCC_32s_C1IR(0, r32, 8, Column(2));
  EXPECT_EQ(r32[2], -5);
}

TEST(AlPcm, GainRoundsHalfToEvenAndClips) {
  Ipp16s s16[4] = {3, 5, -32768, 30000};
  // 3 * 0.5 = 1.5 and 5 * 0.5 = 2.5 both round to the even neighbour, 2.
  MulFactor_16s_C1IR(s16, 2, Column(2), 0.5);
  EXPECT_EQ(s16[0], 2);
  EXPECT_EQ(s16[1], 2);
  // -32768 * -1.5 = 49152 clips to 32767, and 30000 * -1.5 = -45000 clips to -32768.
  MulFactor_16s_C1IR(s16 + 2, 2, Column(2), -1.5);
  EXPECT_EQ(s16[2], 32767);
  EXPECT_EQ(s16[3], -32768);
  Ipp16s d16[2] = {9, 9};
  MulFactor_16s_C1R(s16, d16, 2, 1.0, Column(2));  // 1.0: nothing written
  EXPECT_EQ(d16[0], 9);
  // s16[0] is now 2, so the gain of 3 gives 6. The region is one row, so d16[1] stays 9.
  MulFactor_16s_C1R(s16, d16, 2, 3.0, Column(1));
  EXPECT_EQ(d16[0], 6);
  EXPECT_EQ(d16[1], 9);

  Ipp8u u8[3] = {127, 255, 0};
  MulFactor_8u_C1IR(u8, 1, Column(3), 0.5);
  EXPECT_EQ(u8[0], 127);
  // 255 lies 128 above the zero 127; half of that is 64, which gives 191.
  EXPECT_EQ(u8[1], 191);
  EXPECT_EQ(u8[2], 63);  // -127 * 0.5 = -63.5 -> -64, plus 127
  Ipp8u w8[3] = {255, 0, 130};
  MulFactor_8u_C1IR(w8, 1, Column(3), 2.0);  // clipped to -127 .. 128 around 127
  EXPECT_EQ(w8[0], 255);
  EXPECT_EQ(w8[1], 0);
  // 130 lies 3 above zero; doubled it is 6, so the result is 133. The ends are clipped at 128 and
  // -127 around 127, so 255 and 0 stay where they are.
  EXPECT_EQ(w8[2], 133);

  std::vector<Ipp8u> s24 = Pack24({8000000, -8000000, 5}), d24(9, 0);
  MulFactor_24s_C1R(s24.data(), d24.data(), 3, 1.5, Column(3));
  // 8000000 * 1.5 = 12000000 clips to the 24-bit maximum, and its negative clips to the minimum.
  EXPECT_EQ(Unpack24(&d24[0]), 8388607);
  EXPECT_EQ(Unpack24(&d24[3]), -8388608);
  EXPECT_EQ(Unpack24(&d24[6]), 8);  // 7.5 -> 8
  MulFactor_24s_C1IR(s24.data(), 3, Column(3), 0.1);
  EXPECT_EQ(Unpack24(&s24[0]), 800000);

  Ipp32s s32[3] = {INT32_MAX, INT32_MIN, 7};
  MulFactor_32s_C1IR(s32, 4, Column(3), 2.5);
  EXPECT_EQ(s32[0], INT32_MAX);
  EXPECT_EQ(s32[1], INT32_MIN);
  // 7 * 2.5 = 17.5 rounds to the even neighbour, 18. Both extremes saturate.
  EXPECT_EQ(s32[2], 18);  // 17.5 -> 18
}

TEST(AlPcm, FillsWriteExactlyTheirBytes) {
  const int32_t value = 0x55ABCDEF;
  // The start offsets 4 and 5 exercise a word-aligned destination and an unaligned one. The counts
  // include sizes below, at and beyond four samples.
  for (int at : {4, 5}) {  // word aligned or not
    for (int n : {1, 2, 3, 4, 5, 8, 13}) {
      std::vector<Ipp8u> b(3 * n + 8, 0x11);
      Set_24s(value, b.data() + at, n);
      for (int i = 0; i < at; ++i) EXPECT_EQ(b[i], 0x11);
      // Only the low 24 bits of the value are stored.
      for (int i = 0; i < n; ++i) EXPECT_EQ(Unpack24(&b[at + 3 * i]), -5517841) << n << " " << i;
      for (int i = at + 3 * n; i < 3 * n + 8; ++i) EXPECT_EQ(b[i], 0x11) << n;
      Zero_24s(b.data() + at, n);
      for (int i = 0; i < 3 * n; ++i) EXPECT_EQ(b[at + i], 0) << n;
      EXPECT_EQ(b[at - 1], 0x11);
      EXPECT_EQ(b[at + 3 * n], 0x11);
    }
  }
  std::vector<Ipp8u> b(12, 0x11);
  // With a stride of 6, only every other packed sample is set, and byte 3 keeps its fill value.
  Set_24s_C1R(-2, b.data(), 6, Column(2));
  EXPECT_EQ(Unpack24(&b[0]), -2);
  EXPECT_EQ(Unpack24(&b[6]), -2);
  EXPECT_EQ(b[3], 0x11);
  Ipp32s w[6] = {0, 0, 0, 0, 0, 0};
  // The stride is 12 bytes, or three words, and each row is two samples wide. So w[2] and w[5],
  // the third word of each row, stay 0.
  Set_32s_C1R_Forward(-7, w, 12, IppiSize{2, 2});
  EXPECT_EQ(w[0], -7);
  EXPECT_EQ(w[1], -7);
  EXPECT_EQ(w[2], 0);
  EXPECT_EQ(w[3], -7);
  EXPECT_EQ(w[4], -7);
  EXPECT_EQ(w[5], 0);
}

TEST(AlPcm, CopyMovesWholeSamplesBetweenStrides) {
  std::vector<Ipp8u> s = Pack24({1, -2, 3, -8388608}), d(13, 0x33);
  // The source starts at sample 1 with a stride of two samples, so it picks -2 and -8388608. These
  // are written packed from byte 1 of d, and both neighbouring bytes keep 0x33.
  EXPECT_EQ(Copy_24s_C1R(s.data() + 3, 6, d.data() + 1, 3, Column(2)), ippStsNoErr);
  EXPECT_EQ(d[0], 0x33);
  EXPECT_EQ(Unpack24(&d[1]), -2);
  EXPECT_EQ(Unpack24(&d[4]), -8388608);
  EXPECT_EQ(d[7], 0x33);
  // A region of height 0 still returns ippStsNoErr and writes nothing.
  EXPECT_EQ(Copy_24s_C1R(s.data(), 3, d.data(), 3, Column(0)), ippStsNoErr);
  EXPECT_EQ(d[0], 0x33);
}

TEST(AlPcm, EmptyOrNegativeRegionsWriteNothing) {
  std::vector<Ipp8u> b = Pack24({5, 5});
  const std::vector<Ipp8u> keep = b;
  // Each region has a width of 0, a height of 0 or a negative height; after all of them the buffer
  // must still equal keep.
  for (IppiSize roi : {IppiSize{0, 5}, IppiSize{1, 0}, IppiSize{1, -3}}) {
    Set_24s_C1R(9, b.data(), 3, roi);
    AddC_24s_C1IR(9, b.data(), 3, roi);
    MulFactor_24s_C1IR(b.data(), 3, roi, 2.0);
    Add_24s_C1IR(b.data(), 3, b.data(), 3, roi);
    Convert_16s24s_C1R(reinterpret_cast<const Ipp16s*>(keep.data()), 2, b.data(), 3, roi);
  }
  // Run forms with a count of 0 or -1 must also leave the buffer untouched.
  AddC_24s_I(9, b.data(), 0);
  Set_24s(9, b.data(), -1);
  Zero_24s(b.data(), 0);
  EXPECT_EQ(b, keep);
}

}  // namespace
