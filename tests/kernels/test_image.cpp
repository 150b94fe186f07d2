// 8-bit and 16-bit PCM kernels: vector and image arithmetic with scale
// factors, fills, copies and conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/ipps.h"

namespace alBasic = kv::own::ALBasicDispatcher;
using Ext = long double;

namespace {

// Exact rational a/b * 2^-sf rounded half to even, saturated to [lo, hi].
int64_t refRound(int64_t a, int64_t b, int sf, int64_t lo, int64_t hi) {
  // The quotient is formed in long double, and ldexp scales it by 2^-sf. With the default rounding
  // mode, nearbyint rounds ties to even: for a=5, b=2, sf=0, q is 2.5 and the result is 2.
  const Ext q = std::ldexp(static_cast<Ext>(a) / static_cast<Ext>(b), -sf);
  // Saturation is tested before the cast, so a value past the int64 range never reaches
  // static_cast. A value exactly at a limit returns that limit directly.
  if (q >= hi) return hi;
  if (q <= lo) return lo;
  return static_cast<int64_t>(std::nearbyint(q));
}

template <class T>
int64_t refOp(char op, int64_t d, int64_t s, int sf) {
  // The limits come from the element type: 0..255 for Ipp8u and -32768..32767 for Ipp16s.
  const int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  // The operation is done in 64 bits, so even (-32768)·(-32768) = 2^30 is exact before rounding.
  const int64_t x = op == '+' ? d + s : op == '-' ? d - s : d * s;
  return refRound(x, 1, sf, lo, hi);
}

// Advances the linear congruential state in place and returns it, so one seed always gives the
// same sequence.
uint32_t lcg(uint32_t& s) { return s = s * 1664525u + 1013904223u; }

template <class T>
std::vector<T> randomValues(int n, uint32_t seed) {
  std::vector<T> v(n);
  // The first six entries are fixed: 0, 1, the maximum, the minimum, 2 and 3. Every vector
  // therefore hits saturation and small-value rounding. For Ipp8u the minimum is also 0.
  const T extremes[] = {0, 1, std::numeric_limits<T>::max(), std::numeric_limits<T>::min(), T(2), T(3)};
  // The state is shifted right by 7 and cast to T, which keeps only its low 8 or 16 bits. For
  // Ipp16s those bits wrap into negative values as well as positive ones.
  for (int i = 0; i < n; ++i) v[i] = i < 6 ? extremes[i] : static_cast<T>(lcg(seed) >> 7);
  return v;
}

}  // namespace

// Every arithmetic member against the exact rounding rule, over scale factors
// from strong up-scaling to beyond the fill columns; the image forms run on a
// region with a gap after each row that must stay untouched.
TEST(ImageArithmetic, ScaleFactorRuleAllForms) {
  using F8 = std::function<IppStatus(const Ipp8u*, int, Ipp8u*, int, IppiSize, int)>;
  using F16 = std::function<IppStatus(const Ipp16s*, int, Ipp16s*, int, IppiSize, int)>;
  // Pairs each operator character with its 8-bit and 16-bit in-place region kernels, so both
  // widths run the same scale-factor sweep.
  const struct {
    char op;
    F8 f8;
    F16 f16;
  } binaries[] = {{'+', alBasic::ippiAdd_8u_C1IRSfs, alBasic::ippiAdd_16s_C1IRSfs},
                  {'-', alBasic::ippiSub_8u_C1IRSfs, alBasic::ippiSub_16s_C1IRSfs},
                  {'*', alBasic::ippiMul_8u_C1IRSfs, alBasic::ippiMul_16s_C1IRSfs}};
  // Seven elements are written per row with a step of nine, leaving two gap elements after each
  // row. The 8-bit step is passed as 9 bytes and the 16-bit one as 18, because steps are in bytes.
  const int W = 7, H = 5, S8 = 9, S16 = 9;  // row of 7 elements, step of 9 elements
  for (const auto& b : binaries) {
    // At sf = -20, any nonzero sum is multiplied by 2^20 and saturates, while large positive
    // factors drive every result to zero.
    for (int sf = -20; sf <= 35; ++sf) {
      // Seeds differ between source and destination and change with sf, so each factor sees fresh
      // operands.
      auto s8 = randomValues<Ipp8u>(S8 * H, 1 + sf), d8 = randomValues<Ipp8u>(S8 * H, 99 + sf);
      auto s16 = randomValues<Ipp16s>(S16 * H, 5 + sf), d16 = randomValues<Ipp16s>(S16 * H, 77 + sf);
      // The original destinations are kept both as the first operand of the reference and to prove
      // the gap stays unchanged.
      const auto d8in = d8;
      const auto d16in = d16;
      ASSERT_EQ(b.f8(s8.data(), S8, d8.data(), S8, {W, H}, sf), ippStsNoErr);
      ASSERT_EQ(b.f16(s16.data(), 2 * S16, d16.data(), 2 * S16, {W, H}, sf), ippStsNoErr);
      for (int i = 0; i < S8 * H; ++i) {
        // S8 equals S16, so a single index test picks out gap columns 7 and 8 in both arrays.
        if (i % S8 >= W) {
          ASSERT_EQ(d8[i], d8in[i]);
          ASSERT_EQ(d16[i], d16in[i]);
          continue;
        }
        // The destination is the left operand, so subtraction is destination minus source.
        ASSERT_EQ(d8[i], refOp<Ipp8u>(b.op, d8in[i], s8[i], sf)) << b.op << " sf " << sf << " i " << i;
        ASSERT_EQ(d16[i], refOp<Ipp16s>(b.op, d16in[i], s16[i], sf)) << b.op << " sf " << sf << " i " << i;
      }
    }
  }
}

// For each operator, this checks eight entry points: vector in-place and out-of-place, and image
// in-place and out-of-place, each at 8 and 16 bits. All eight must give the same element-wise
// result.
TEST(ImageArithmetic, ConstantFormsAllForms) {
  const struct {
    char op;
    IppStatus (*vI8)(Ipp8u, Ipp8u*, int, int);
    IppStatus (*v8)(const Ipp8u*, Ipp8u, Ipp8u*, int, int);
    IppStatus (*vI16)(Ipp16s, Ipp16s*, int, int);
    IppStatus (*v16)(const Ipp16s*, Ipp16s, Ipp16s*, int, int);
    IppStatus (*iI8)(Ipp8u, Ipp8u*, int, IppiSize, int);
    IppStatus (*i8)(const Ipp8u*, int, Ipp8u, Ipp8u*, int, IppiSize, int);
    IppStatus (*iI16)(Ipp16s, Ipp16s*, int, IppiSize, int);
    IppStatus (*i16)(const Ipp16s*, int, Ipp16s, Ipp16s*, int, IppiSize, int);
  } forms[] = {
      {'+', alBasic::ippsAddC_8u_ISfs, alBasic::ippsAddC_8u_Sfs, alBasic::ippsAddC_16s_ISfs, alBasic::ippsAddC_16s_Sfs,
       alBasic::ippiAddC_8u_C1IRSfs, alBasic::ippiAddC_8u_C1RSfs, alBasic::ippiAddC_16s_C1IRSfs, alBasic::ippiAddC_16s_C1RSfs},
      {'-', alBasic::ippsSubC_8u_ISfs, alBasic::ippsSubC_8u_Sfs, alBasic::ippsSubC_16s_ISfs, alBasic::ippsSubC_16s_Sfs,
       alBasic::ippiSubC_8u_C1IRSfs, alBasic::ippiSubC_8u_C1RSfs, alBasic::ippiSubC_16s_C1IRSfs, alBasic::ippiSubC_16s_C1RSfs},
      {'*', alBasic::ippsMulC_8u_ISfs, alBasic::ippsMulC_8u_Sfs, alBasic::ippsMulC_16s_ISfs, alBasic::ippsMulC_16s_Sfs,
       alBasic::ippiMulC_8u_C1IRSfs, alBasic::ippiMulC_8u_C1RSfs, alBasic::ippiMulC_16s_C1IRSfs, alBasic::ippiMulC_16s_C1RSfs},
  };
  // Forty elements equal the 8 × 5 image region. Its step is exactly one row (8 bytes, or 16 for
  // Ipp16s), so the image forms cover the same elements as the vector forms.
  const int n = 40;
  for (const auto& f : forms) {
    for (int sf = -18; sf <= 33; sf += 1) {
      for (int k = 0; k < 4; ++k) {
        // k = 0 exercises a zero constant. The other values wrap on the cast to a byte: for
        // example, k = 1 at sf = -18 gives 19.
        const Ipp8u c8 = static_cast<Ipp8u>(k == 0 ? 0 : 37 * k + sf);
        // Products outside 16 bits wrap on the cast. For k = 3 and sf = 0, -37035 becomes 28501.
        const Ipp16s c16 = static_cast<Ipp16s>(k == 0 ? 0 : -12345 * k + 77 * sf);
        const auto x8 = randomValues<Ipp8u>(n, 3 + sf + k);
        const auto x16 = randomValues<Ipp16s>(n, 13 + sf + k);
        // a8 and b8 receive the vector in-place and out-of-place results, and c8v and d8 the image
        // ones. The in-place buffers start as copies of x8.
        std::vector<Ipp8u> a8 = x8, b8(n), c8v = x8, d8(n);
        std::vector<Ipp16s> a16 = x16, b16(n), c16v = x16, d16(n);
        ASSERT_EQ(f.vI8(c8, a8.data(), n, sf), ippStsNoErr);
        ASSERT_EQ(f.v8(x8.data(), c8, b8.data(), n, sf), ippStsNoErr);
        ASSERT_EQ(f.vI16(c16, a16.data(), n, sf), ippStsNoErr);
        ASSERT_EQ(f.v16(x16.data(), c16, b16.data(), n, sf), ippStsNoErr);
        ASSERT_EQ(f.iI8(c8, c8v.data(), 8, {8, 5}, sf), ippStsNoErr);
        ASSERT_EQ(f.i8(x8.data(), 8, c8, d8.data(), 8, {8, 5}, sf), ippStsNoErr);
        ASSERT_EQ(f.iI16(c16, c16v.data(), 16, {8, 5}, sf), ippStsNoErr);
        ASSERT_EQ(f.i16(x16.data(), 16, c16, d16.data(), 16, {8, 5}, sf), ippStsNoErr);
        for (int i = 0; i < n; ++i) {
          // The constant is the right operand, so SubC yields x - c.
          const int64_t r8 = refOp<Ipp8u>(f.op, x8[i], c8, sf), r16 = refOp<Ipp16s>(f.op, x16[i], c16, sf);
          ASSERT_EQ(a8[i], r8) << f.op << " sf " << sf;
          ASSERT_EQ(b8[i], r8);
          ASSERT_EQ(c8v[i], r8);
          ASSERT_EQ(d8[i], r8);
          ASSERT_EQ(a16[i], r16) << f.op << " sf " << sf;
          ASSERT_EQ(b16[i], r16);
          ASSERT_EQ(c16v[i], r16);
          ASSERT_EQ(d16[i], r16);
        }
      }
    }
  }
}

TEST(ImageArithmetic, DocumentedEdgeValues) {
  Ipp16s v[4] = {1, 2, 3, 4}, out[4];
  // The result is (v + 1)/2 with ties to even: 2/2 → 1, 3/2 = 1.5 → 2, 4/2 → 2, 5/2 = 2.5 → 2.
  ASSERT_EQ(alBasic::ippsAddC_16s_Sfs(v, 1, out, 4, 1), ippStsNoErr);
  EXPECT_EQ(std::vector<Ipp16s>(out, out + 4), (std::vector<Ipp16s>{1, 2, 2, 2}));

  // Worked cases: 8·2^16 saturates to 32767, and -2·2^16 to -32768. 32768/2^16 = 0.5 → 0 by the
  // even rule. -40000/2^16 ≈ -0.61 → -1. 65534/2^17 is just below 0.5 → 0. -65536/2^17 = -0.5 → 0.
  struct Add16 {
    Ipp16s d, s;
    int sf;
    Ipp16s expect;
  } adds[] = {{5, 3, -16, 32767}, {-5, 3, -16, -32768}, {3, -3, -16, 0}, {32767, 1, 16, 0},
              {-20000, -20000, 16, -1}, {32767, 32767, 17, 0}, {-32768, -32768, 17, 0}};
  for (const auto& c : adds) {
    Ipp16s d = c.d;
    // A single-element region with 2-byte steps turns the image kernel into a one-value probe.
    ASSERT_EQ(alBasic::ippiAdd_16s_C1IRSfs(&c.s, 2, &d, 2, {1, 1}, c.sf), ippStsNoErr);
    EXPECT_EQ(d, c.expect) << c.d << "+" << c.s << " sf " << c.sf;
  }
  struct Mul16 {
    int sf;
    Ipp16s expect;
  } muls[] = {{0, 32767}, {30, 1}, {31, 0}};
  for (const auto& c : muls) {
    Ipp16s d = -32768;
    const Ipp16s s = -32768;
    ASSERT_EQ(alBasic::ippiMul_16s_C1IRSfs(&s, 2, &d, 2, {1, 1}, c.sf), ippStsNoErr);
    EXPECT_EQ(d, c.expect);
  }
  Ipp8u sub[2] = {9, 1}, subSrc[2] = {10, 0};
  // Destination minus source: 9 - 10 = -1 saturates to 0, and 1 - 0 stays 1.
  ASSERT_EQ(alBasic::ippiSub_8u_C1IRSfs(subSrc, 2, sub, 2, {2, 1}, 0), ippStsNoErr);
  EXPECT_EQ(sub[0], 0);
  EXPECT_EQ(sub[1], 1);
  // The 8-bit image AddC fills with 255 for sf <= -8 and a non-zero constant.
  Ipp8u z[3] = {0, 0, 0};
  ASSERT_EQ(alBasic::ippiAddC_8u_C1IRSfs(1, z, 3, {3, 1}, -8), ippStsNoErr);
  EXPECT_EQ(z[0], 255);
}

TEST(ImageDivision, TwoImagesExactQuotient) {
  Ipp16s d[5] = {5, -5, 0, 9, 7}, s[5] = {0, 0, 0, 2, 3};
  // Zero divisors saturate by the sign of the dividend: 5/0 → 32767, -5/0 → -32768, and 0/0 → 0.
  // The status is the ippStsDivByZero warning, and every element is still written. 9/2 = 4.5 goes
  // to even 4, and 7/3 to 2.
  EXPECT_EQ(alBasic::ippiDiv_16s_C1IRSfs(s, 10, d, 10, {5, 1}, 0), ippStsDivByZero);
  EXPECT_EQ(std::vector<Ipp16s>(d, d + 5), (std::vector<Ipp16s>{32767, -32768, 0, 4, 2}));
  Ipp8u d8[3] = {5, 0, 200}, s8[3] = {0, 0, 3};
  // At 8 bits, 5/0 gives 255, 0/0 gives 0, and 200/3 = 66.67 rounds to 67.
  EXPECT_EQ(alBasic::ippiDiv_8u_C1IRSfs(s8, 3, d8, 3, {3, 1}, 0), ippStsDivByZero);
  EXPECT_EQ(std::vector<Ipp8u>(d8, d8 + 3), (std::vector<Ipp8u>{255, 0, 67}));
  // Without zero divisors: exact rounding for every scale factor.
  for (int sf = -20; sf <= 45; ++sf) {
    auto a = randomValues<Ipp16s>(64, 400 + sf), b = randomValues<Ipp16s>(64, 500 + sf);
    // Zero divisors are replaced so the call must return ippStsNoErr and every quotient can be
    // checked against refRound.
    for (auto& v : b)
      if (v == 0) v = 7;
    const auto a0 = a;
    ASSERT_EQ(alBasic::ippiDiv_16s_C1IRSfs(b.data(), 128, a.data(), 128, {64, 1}, sf), ippStsNoErr);
    // The destination is the dividend, so the reference divides the original a by b.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], refRound(a0[i], b[i], sf, -32768, 32767)) << a0[i] << "/" << b[i];
  }
}

TEST(ImageDivision, ByConstant) {
  // 16 bits: x * (2^-sf / value) rounded half to even and saturated.
  for (Ipp16s value : {Ipp16s(1), Ipp16s(2), Ipp16s(-3), Ipp16s(7), Ipp16s(-32768), Ipp16s(32767), Ipp16s(255)}) {
    // The step of 3 samples factors from strong up-scaling to full vanishing for each divisor,
    // including -32768.
    for (int sf = -16; sf <= 20; sf += 3) {
      auto x = randomValues<Ipp16s>(50, 9 + value + sf);
      std::vector<Ipp16s> v(50), img(50), inPlace = x;
      ASSERT_EQ(alBasic::ippsDivC_16s_Sfs(x.data(), value, v.data(), 50, sf), ippStsNoErr);
      ASSERT_EQ(alBasic::ippsDivC_16s_ISfs(value, inPlace.data(), 50, sf), ippStsNoErr);
      // A 20-byte step is exactly 10 Ipp16s, so the 10 × 5 region covers the same 50 elements as
      // the vector forms.
      ASSERT_EQ(alBasic::ippiDivC_16s_C1RSfs(x.data(), 20, value, img.data(), 20, {10, 5}, sf), ippStsNoErr);
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(v[i], refRound(x[i], value, sf, -32768, 32767)) << x[i] << "/" << value << " sf " << sf;
        ASSERT_EQ(inPlace[i], v[i]);
        ASSERT_EQ(img[i], v[i]);
      }
    }
  }
  // 8 bits go through reciprocals rounded to six decimals.
  struct Case {
    Ipp8u x, value;
    int sf;
    Ipp8u expect;
  } cases[] = {{1, 128, -6, 1}, {63, 255, -9, 127}, {200, 1, 0, 200}, {3, 2, 0, 2}, {5, 2, 0, 2},
               {255, 1, -1, 255}, {100, 3, 0, 33}, {0, 5, -30, 0}, {1, 5, -30, 255}, {250, 1, 40, 0}};
  // The reciprocal is rounded first, which can move a tie. 1·2^6/128: 1/128 becomes 0.007813, and
  // 64·0.007813 = 0.500032, which rounds to 1. 63·2^9/255: 1/255 becomes 0.003922, giving 126.508
  // → 127, although the exact quotient 126.49 would give 126. 5/2 = 2.5 still goes to even 2.
  for (const auto& c : cases) {
    Ipp8u out = 0, img = 0, inPlace = c.x;
    ASSERT_EQ(alBasic::ippsDivC_8u_Sfs(&c.x, c.value, &out, 1, c.sf), ippStsNoErr);
    ASSERT_EQ(alBasic::ippsDivC_8u_ISfs(c.value, &inPlace, 1, c.sf), ippStsNoErr);
    ASSERT_EQ(alBasic::ippiDivC_8u_C1RSfs(&c.x, 1, c.value, &img, 1, {1, 1}, c.sf), ippStsNoErr);
    EXPECT_EQ(out, c.expect) << int(c.x) << "/" << int(c.value) << " sf " << c.sf;
    EXPECT_EQ(inPlace, c.expect);
    EXPECT_EQ(img, c.expect);
  }
}

TEST(ImageConversions, ScalesAgainstExactFormulas) {
  // Widening: every byte value.
  std::vector<Ipp8u> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<Ipp8u>(i);
  std::vector<Ipp16s> w16(256);
  std::vector<Ipp32s> w32(256);
  std::vector<Ipp32f> f32(256);
  // Steps are chosen so each region is contiguous: 16 × 16 with one-byte and two-byte elements, a
  // single 256-wide row, and a 256-row column with one element per row.
  ASSERT_EQ(alBasic::ippiScale_8u16s_C1R(bytes.data(), 16, w16.data(), 32, {16, 16}), ippStsNoErr);
  ASSERT_EQ(alBasic::ippiScale_8u32s_C1R(bytes.data(), 256, w32.data(), 1024, {256, 1}), ippStsNoErr);
  ASSERT_EQ(alBasic::ippiConvert_8u32f_C1R(bytes.data(), 1, f32.data(), 4, {1, 256}), ippStsNoErr);
  for (int i = 0; i < 256; ++i) {
    // 65535/255 is exactly 257 and 4294967295/255 is exactly 16843009, so these integer formulas
    // have no rounding. For i = 128, -32768 + 32896 = 128.
    ASSERT_EQ(w16[i], -32768 + static_cast<int64_t>(i) * 65535 / 255);
    ASSERT_EQ(w32[i], -2147483648LL + static_cast<int64_t>(i) * 4294967295LL / 255);
    ASSERT_EQ(f32[i], static_cast<float>(i));
  }
  EXPECT_EQ(w16[128], 128);
  // Narrowing 16 bits: every input; accurate = exact rounding, fast differs
  // for 128 inputs by rounding up.
  std::vector<Ipp16s> all(65536);
  std::vector<Ipp16u> allU(65536);
  for (int i = 0; i < 65536; ++i) {
    all[i] = static_cast<Ipp16s>(i - 32768);
    allU[i] = static_cast<Ipp16u>(i);
  }
  std::vector<Ipp8u> acc(65536), fast(65536), accU(65536), fastU(65536);
  // A 512-byte source step is 256 Ipp16s, so the 256 × 256 region covers all 65536 inputs in
  // order.
  ASSERT_EQ(alBasic::ippiScale_16s8u_C1R(all.data(), 512, acc.data(), 256, {256, 256}, ippAlgHintAccurate), ippStsNoErr);
  ASSERT_EQ(alBasic::ippiScale_16s8u_C1R(all.data(), 512, fast.data(), 256, {256, 256}, ippAlgHintFast), ippStsNoErr);
  ASSERT_EQ(alBasic::ippiScale_16u8u_C1R(allU.data(), 512, accU.data(), 256, {256, 256}, ippAlgHintAccurate),
            ippStsNoErr);
  // Passing ippAlgHintNone to the unsigned form must give the same bytes as the signed form with
  // ippAlgHintFast.
  ASSERT_EQ(alBasic::ippiScale_16u8u_C1R(allU.data(), 512, fastU.data(), 256, {256, 256}, ippAlgHintNone), ippStsNoErr);
  int differ = 0;
  for (int i = 0; i < 65536; ++i) {
    // The index equals the signed input plus 32768, so the signed input is shifted into 0..65535
    // before the division by 257. Input -32640 has index 128, and 128/257 ≈ 0.498 rounds to 0.
    ASSERT_EQ(acc[i], refRound(i, 257, 0, 0, 255)) << i - 32768;
    ASSERT_EQ(accU[i], refRound(i, 257, 0, 0, 255)) << i;
    ASSERT_EQ(fastU[i], fast[i]);
    if (fast[i] != acc[i]) {
      ++differ;
      ASSERT_EQ(fast[i], acc[i] + 1);
      // Every difference sits where the exact quotient is just below one half, as at index 128,
      // and fast rounds it up.
      ASSERT_EQ(i % 257, 128);
    }
  }
  EXPECT_EQ(differ, 128);
  EXPECT_EQ(acc[32768 - 32640], 0);
  EXPECT_EQ(fast[32768 - 32640], 1);
  // Narrowing 32 bits.
  const Ipp32s x32[] = {INT32_MIN, INT32_MIN + 8421504, -1, 0, 1, 8421504, 123456789, INT32_MAX};
  Ipp8u a32[8], f32b[8];
  ASSERT_EQ(alBasic::ippiScale_32s8u_C1R(x32, 32, a32, 8, {8, 1}, ippAlgHintAccurate), ippStsNoErr);
  ASSERT_EQ(alBasic::ippiScale_32s8u_C1R(x32, 32, f32b, 8, {8, 1}, ippAlgHintFast), ippStsNoErr);
  for (int i = 0; i < 8; ++i) {
    // This is the exact real mapping of the signed 32-bit range onto 0..255, computed in long
    // double.
    const Ext exact = (static_cast<Ext>(x32[i]) + 2147483648.0L) * 255.0L / 4294967295.0L;
    EXPECT_EQ(a32[i], static_cast<int>(std::nearbyint(exact))) << x32[i];
    EXPECT_LE(std::fabs(f32b[i] - exact), 1.0L) << x32[i];
  }
  // Float to byte.
  struct Case {
    float x;
    IppRoundMode mode;
    Ipp8u expect;
  } cases[] = {{2.5f, ippRndNear, 2},    {3.5f, ippRndNear, 4},   {254.51f, ippRndNear, 255},
               {-1.f, ippRndNear, 0},    {300.f, ippRndNear, 255}, {254.51f, ippRndZero, 254},
               {std::nanf(""), ippRndNear, 0}, {0.99f, ippRndZero, 0}, {255.f, ippRndZero, 255}};
  for (const auto& c : cases) {
    // Presetting 77 makes a missing write visible, including for the NaN case that must produce 0.
    Ipp8u out = 77;
    ASSERT_EQ(alBasic::ippiConvert_32f8u_C1R(&c.x, 4, &out, 1, {1, 1}, c.mode), ippStsNoErr);
    EXPECT_EQ(out, c.expect) << c.x;
  }
  const Ipp8s s8[4] = {-128, -1, 0, 127};
  Ipp16s s16[4];
  // Each signed byte must keep its sign when it is widened.
  ASSERT_EQ(alBasic::ippsConvert_8s16s(s8, s16, 4), ippStsNoErr);
  EXPECT_EQ(std::vector<Ipp16s>(s16, s16 + 4), (std::vector<Ipp16s>{-128, -1, 0, 127}));
}

TEST(ImageFillsCopies, RegionsKeepTheGaps) {
  // 3 x 3 region, step one element wider than the row.
  std::vector<Ipp16s> dst(12, -1), src(12);
  for (int i = 0; i < 12; ++i) src[i] = static_cast<Ipp16s>(100 + i);
  // An 8-byte step is 4 Ipp16s, so the fourth element of each row (i % 4 == 3) is a gap that must
  // keep -1.
  ASSERT_EQ(alBasic::ippiCopy_16s_C1R(src.data(), 8, dst.data(), 8, {3, 3}), ippStsNoErr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(dst[i], i % 4 == 3 ? -1 : 100 + i);
  std::vector<Ipp16s> set(12, -1);
  ASSERT_EQ(alBasic::ippiSet_16s_C1R(9, set.data(), 8, {3, 3}), ippStsNoErr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(set[i], i % 4 == 3 ? -1 : 9);
  std::vector<Ipp32s> set32(6, -1);
  // A 12-byte step is 3 Ipp32s, so a 2 × 2 fill writes indices 0, 1, 3 and 4.
  ASSERT_EQ(alBasic::ippiSet_32s_C1R(-7, set32.data(), 12, {2, 2}), ippStsNoErr);
  EXPECT_EQ(set32, (std::vector<Ipp32s>{-7, -7, -1, -7, -7, -1}));
  std::vector<Ipp8u> set8(6, 1);
  // A one-wide, two-high region with a 3-byte step writes only indices 0 and 3.
  ASSERT_EQ(alBasic::ippiSet_8u_C1R(200, set8.data(), 3, {1, 2}), ippStsNoErr);
  EXPECT_EQ(set8, (std::vector<Ipp8u>{200, 1, 1, 200, 1, 1}));
  std::vector<Ipp16s> v(5, 0);
  // The fill starts one element in and covers three, so both ends must keep their zeros.
  ASSERT_EQ(alBasic::ippsSet_16s(-3, v.data() + 1, 3), ippStsNoErr);
  EXPECT_EQ(v, (std::vector<Ipp16s>{0, -3, -3, -3, 0}));
  // A step below 1 is refused like every region kernel's: nothing written.
  std::vector<Ipp8u> s8 = {1, 2, 3, 4, 5, 6}, d8(6, 0);
  // A negative destination step that would walk backwards from d8 + 4 is refused before any row is
  // copied.
  EXPECT_EQ(alBasic::ippiCopy_8u_C1R(s8.data(), 2, d8.data() + 4, -2, {2, 3}), ippStsStepErr);
  EXPECT_EQ(d8, (std::vector<Ipp8u>(6, 0)));
  std::vector<Ipp16s> one(2, 0);
  EXPECT_EQ(alBasic::ippiCopy_16s_C1R(src.data(), 4, one.data(), 0, {2, 3}), ippStsStepErr);
  EXPECT_EQ(one, (std::vector<Ipp16s>(2, 0)));
}

// Every region kernel answers a source or destination step of 0 or below
// with the step error, whatever its scale factor, and writes nothing (a
// negative step would reach before the region, a zero step would pile the
// rows onto one).
TEST(ImageStatus, EveryRegionKernelRefusesAStepBelowOne) {
  using Call = std::function<IppStatus(int, int)>;  // (source step, destination step)
  // Distinct guard patterns in each destination buffer reveal any stray write.
  std::vector<Ipp16s> src(64, 3), dst(64, 0x5A5A);
  std::vector<Ipp8u> src8(64, 3), dst8(64, 0x5A);
  std::vector<Ipp32s> src32(64, 3), dst32(64, 0x5A5A5A5A);
  const IppiSize roi{2, 2};
  // The region starts in the middle of its buffer, so that a wrong step
  // stays inside the vector whatever it writes.
  Ipp16s* d = dst.data() + 32;
  const Ipp16s* s = src.data() + 32;
  Ipp8u* d8 = dst8.data() + 32;
  const Ipp8u* s8 = src8.data() + 32;
  struct Case {
    std::string Name;
    Call Run;
    bool SourceStep;  // the kernel has a source step of its own
  };
  const int sfs[] = {0, 40, -9};  // plain, all-zero fill, saturating fill
  std::vector<Case> cases;
  for (int sf : sfs) {
    const std::string tag = " sf " + std::to_string(sf);
    auto add = [&](const std::string& AName, Call ARun, bool ASource) {
      cases.push_back({AName + tag, std::move(ARun), ASource});
    };
    // [=] copies sf into every lambda, so each case keeps its own factor after the loop moves on.
    add("ippiAdd_8u_C1IRSfs", [=](int a, int b) { return alBasic::ippiAdd_8u_C1IRSfs(s8, a, d8, b, roi, sf); }, true);
    add("ippiAdd_16s_C1IRSfs", [=](int a, int b) { return alBasic::ippiAdd_16s_C1IRSfs(s, a, d, b, roi, sf); }, true);
    add("ippiSub_8u_C1IRSfs", [=](int a, int b) { return alBasic::ippiSub_8u_C1IRSfs(s8, a, d8, b, roi, sf); }, true);
    add("ippiSub_16s_C1IRSfs", [=](int a, int b) { return alBasic::ippiSub_16s_C1IRSfs(s, a, d, b, roi, sf); }, true);
    add("ippiMul_8u_C1IRSfs", [=](int a, int b) { return alBasic::ippiMul_8u_C1IRSfs(s8, a, d8, b, roi, sf); }, true);
    add("ippiMul_16s_C1IRSfs", [=](int a, int b) { return alBasic::ippiMul_16s_C1IRSfs(s, a, d, b, roi, sf); }, true);
    add("ippiAddC_8u_C1IRSfs", [=](int, int b) { return alBasic::ippiAddC_8u_C1IRSfs(1, d8, b, roi, sf); }, false);
    add("ippiAddC_16s_C1IRSfs", [=](int, int b) { return alBasic::ippiAddC_16s_C1IRSfs(1, d, b, roi, sf); }, false);
    add("ippiSubC_8u_C1IRSfs", [=](int, int b) { return alBasic::ippiSubC_8u_C1IRSfs(1, d8, b, roi, sf); }, false);
    add("ippiSubC_16s_C1IRSfs", [=](int, int b) { return alBasic::ippiSubC_16s_C1IRSfs(1, d, b, roi, sf); }, false);
    add("ippiMulC_8u_C1IRSfs", [=](int, int b) { return alBasic::ippiMulC_8u_C1IRSfs(2, d8, b, roi, sf); }, false);
    add("ippiMulC_16s_C1IRSfs", [=](int, int b) { return alBasic::ippiMulC_16s_C1IRSfs(2, d, b, roi, sf); }, false);
    add("ippiAddC_8u_C1RSfs", [=](int a, int b) { return alBasic::ippiAddC_8u_C1RSfs(s8, a, 1, d8, b, roi, sf); }, true);
    add("ippiAddC_16s_C1RSfs", [=](int a, int b) { return alBasic::ippiAddC_16s_C1RSfs(s, a, 1, d, b, roi, sf); }, true);
    add("ippiSubC_8u_C1RSfs", [=](int a, int b) { return alBasic::ippiSubC_8u_C1RSfs(s8, a, 1, d8, b, roi, sf); }, true);
    add("ippiSubC_16s_C1RSfs", [=](int a, int b) { return alBasic::ippiSubC_16s_C1RSfs(s, a, 1, d, b, roi, sf); }, true);
    add("ippiMulC_8u_C1RSfs", [=](int a, int b) { return alBasic::ippiMulC_8u_C1RSfs(s8, a, 2, d8, b, roi, sf); }, true);
    add("ippiMulC_16s_C1RSfs", [=](int a, int b) { return alBasic::ippiMulC_16s_C1RSfs(s, a, 2, d, b, roi, sf); }, true);
  }
  // Copies take no scale factor, so each is registered once, outside the sf loop.
  cases.push_back({"ippiCopy_8u_C1R", [=](int a, int b) { return alBasic::ippiCopy_8u_C1R(s8, a, d8, b, roi); }, true});
  cases.push_back({"ippiCopy_16s_C1R", [=](int a, int b) { return alBasic::ippiCopy_16s_C1R(s, a, d, b, roi); }, true});
  cases.push_back({"ippiCopy_32s_C1R",
                   [&](int a, int b) {
                     return kv::own::SLBasicDispatcher::ippiCopy_32s_C1R(src32.data() + 32, a, dst32.data() + 32, b,
                                                                        roi);
                   },
                   true});
  for (const Case& c : cases) {
    for (int bad : {0, -4, -64}) {
      // A good step of 16 bytes holds a two-element row of any of the three types, so only the bad
      // step can cause the refusal.
      EXPECT_EQ(c.Run(16, bad), ippStsStepErr) << c.Name << ", destination step " << bad;
      if (c.SourceStep) {
        EXPECT_EQ(c.Run(bad, 16), ippStsStepErr) << c.Name << ", source step " << bad;
      }
    }
    // Every buffer is checked after each kernel, so a write made anywhere names the kernel that
    // made it.
    ASSERT_EQ(dst, std::vector<Ipp16s>(64, 0x5A5A)) << c.Name;
    ASSERT_EQ(dst8, std::vector<Ipp8u>(64, 0x5A)) << c.Name;
    ASSERT_EQ(dst32, std::vector<Ipp32s>(64, 0x5A5A5A5A)) << c.Name;
  }
}

// One status table over the families: pointers first, then sizes, then
// steps (only where checked), then the constant divisor; nothing written.
TEST(ImageStatus, ChecksInOrderAndNothingWritten) {
  const Ipp16s g = 0x5A5A;
  std::vector<Ipp16s> src(8, 3), dst(8, g);
  std::vector<Ipp8u> src8(8, 3), dst8(8, 0x5A);
  Ipp16s* d = dst.data();
  const Ipp16s* s = src.data();
  Ipp8u* d8 = dst8.data();
  const Ipp8u* s8 = src8.data();
  float f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The order of the checks shows in the cases. A null destination fails even with width 0, and a
  // zero length beats a zero divisor. A null pointer with length -1 reports the pointer. The
  // divide-by-constant image form reports its step before its zero value.
  struct Case {
    const char* what;
    std::function<IppStatus()> call;
    IppStatus expect;
  } cases[] = {
      {"add null src", [&] { return alBasic::ippiAdd_16s_C1IRSfs(nullptr, 4, d, 4, {2, 2}, 0); }, ippStsNullPtrErr},
      {"add null dst, zero roi", [&] { return alBasic::ippiAdd_16s_C1IRSfs(s, 4, nullptr, 4, {0, 2}, 0); },
       ippStsNullPtrErr},
      {"add width 0", [&] { return alBasic::ippiAdd_16s_C1IRSfs(s, 4, d, 4, {0, 2}, 0); }, ippStsSizeErr},
      {"add height -1", [&] { return alBasic::ippiAdd_8u_C1IRSfs(s8, 4, d8, 4, {2, -1}, 0); }, ippStsSizeErr},
      {"add fill step 0", [&] { return alBasic::ippiAdd_16s_C1IRSfs(s, 4, d, 0, {2, 2}, 17); }, ippStsStepErr},
      {"addc 8u fill 255 step 0", [&] { return alBasic::ippiAddC_8u_C1IRSfs(1, d8, 0, {2, 2}, -8); }, ippStsStepErr},
      {"mulc fill step -4", [&] { return alBasic::ippiMulC_16s_C1RSfs(s, 4, 2, d, -4, {2, 2}, 31); }, ippStsStepErr},
      {"div step 0", [&] { return alBasic::ippiDiv_16s_C1IRSfs(s, 0, d, 4, {2, 2}, 0); }, ippStsStepErr},
      {"div 8u dst step 0", [&] { return alBasic::ippiDiv_8u_C1IRSfs(s8, 2, d8, 0, {2, 2}, 0); }, ippStsStepErr},
      {"divc vector value 0", [&] { return alBasic::ippsDivC_16s_Sfs(s, 0, d, 8, 0); }, ippStsDivByZeroErr},
      {"divc vector len 0 value 0", [&] { return alBasic::ippsDivC_16s_ISfs(0, d, 0, 0); }, ippStsSizeErr},
      {"divc 8u value 0", [&] { return alBasic::ippsDivC_8u_Sfs(s8, 0, d8, 8, 0); }, ippStsDivByZeroErr},
      {"divc 8u null", [&] { return alBasic::ippsDivC_8u_ISfs(0, nullptr, -1, 0); }, ippStsNullPtrErr},
      {"divc image step before value", [&] { return alBasic::ippiDivC_16s_C1RSfs(s, 0, 0, d, 4, {2, 2}, 0); },
       ippStsStepErr},
      {"divc image value 0", [&] { return alBasic::ippiDivC_8u_C1IRSfs(0, d8, 4, {2, 2}, 0); }, ippStsDivByZeroErr},
      {"addc vector len -1", [&] { return alBasic::ippsAddC_16s_Sfs(s, 1, d, -1, 0); }, ippStsSizeErr},
      {"subc vector null src", [&] { return alBasic::ippsSubC_8u_Sfs(nullptr, 1, d8, 4, 0); }, ippStsNullPtrErr},
      {"set step 0", [&] { return alBasic::ippiSet_16s_C1R(1, d, 0, {2, 2}); }, ippStsStepErr},
      {"set null", [&] { return alBasic::ippiSet_8u_C1R(1, nullptr, 0, {0, 0}); }, ippStsNullPtrErr},
      {"vector set len 0", [&] { return alBasic::ippsSet_16s(1, d, 0); }, ippStsSizeErr},
      {"copy null", [&] { return alBasic::ippiCopy_16s_C1R(nullptr, 4, d, 4, {2, 2}); }, ippStsNullPtrErr},
      {"copy roi", [&] { return alBasic::ippiCopy_8u_C1R(s8, 4, d8, 4, {2, 0}); }, ippStsSizeErr},
      {"convert step", [&] { return alBasic::ippiConvert_32f8u_C1R(f, 0, d8, 4, {2, 2}, ippRndNear); }, ippStsStepErr},
      {"scale step", [&] { return alBasic::ippiScale_8u16s_C1R(s8, 2, d, -4, {2, 2}); }, ippStsStepErr},
      {"scale null", [&] { return alBasic::ippiScale_16s8u_C1R(nullptr, 4, d8, 2, {2, 2}, ippAlgHintFast); },
       ippStsNullPtrErr},
      {"convert 8s16s len", [&] { return alBasic::ippsConvert_8s16s(reinterpret_cast<const Ipp8s*>(s8), d, 0); },
       ippStsSizeErr},
  };
  // Both destinations are rechecked after every call, because all cases share them.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expect) << c.what;
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(dst[i], g) << c.what;
      ASSERT_EQ(dst8[i], 0x5A) << c.what;
    }
  }
}
