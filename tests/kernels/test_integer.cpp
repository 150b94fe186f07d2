// Integer and logical kernels: argument checks, the scale-factor rule
// (half to even, saturation) against exact integer references, shifts,
// logic, conversions, byte swaps and the image-region copy.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "kernels/ipps.h"

namespace {

namespace K = kv::own::SLBasicDispatcher;
using I128 = __int128;

// ------------------------------------------------------------ argument checks

using IntegerCall = std::function<IppStatus(const void* s, void* d, int len)>;
// hasSource says whether a null-source probe applies. bad, when set, is a call with an
// out-of-range argument, and badValue is the status it must return.
struct IntegerCheckCase {
  const char* name;
  bool hasSource;
  IntegerCall call;
  IppStatus badValue = ippStsNoErr;  // status of the bad-value variant, if any
  IntegerCall bad = nullptr;
};

// Cast the untyped test buffers to each kernel's element type inside the lambdas.
#define S32(p) static_cast<const Ipp32s*>(p)
#define D32(p) static_cast<Ipp32s*>(p)
#define SU(p) static_cast<const Ipp32u*>(p)
#define DU(p) static_cast<Ipp32u*>(p)
#define S8(p) static_cast<const Ipp8u*>(p)
#define D8(p) static_cast<Ipp8u*>(p)

// Each call passes arguments that are valid apart from the pointer or length under test. For the
// shift kernels, counts of 40 and 32 are accepted, and only a negative count is the bad value.
std::vector<IntegerCheckCase> integerCheckCases() {
  return {
      {"Add_32s_ISfs", true, [](auto s, auto d, int n) { return K::ippsAdd_32s_ISfs(S32(s), D32(d), n, 1); }},
      {"Sub_32s_ISfs", true, [](auto s, auto d, int n) { return K::ippsSub_32s_ISfs(S32(s), D32(d), n, 0); }},
      {"Mul_32s_ISfs", true, [](auto s, auto d, int n) { return K::ippsMul_32s_ISfs(S32(s), D32(d), n, 0); }},
      {"Div_32s_ISfs", true, [](auto s, auto d, int n) { return K::ippsDiv_32s_ISfs(S32(s), D32(d), n, 0); }},
      {"AddC_32s_ISfs", false, [](auto, auto d, int n) { return K::ippsAddC_32s_ISfs(0, D32(d), n, 0); }},
      {"AddC_32s_Sfs", true, [](auto s, auto d, int n) { return K::ippsAddC_32s_Sfs(S32(s), 0, D32(d), n, 0); }},
      {"SubC_32s_ISfs", false, [](auto, auto d, int n) { return K::ippsSubC_32s_ISfs(2, D32(d), n, 0); }},
      {"SubC_32s_Sfs", true, [](auto s, auto d, int n) { return K::ippsSubC_32s_Sfs(S32(s), 2, D32(d), n, 0); }},
      {"SubCRev_32s_Sfs", true,
       [](auto s, auto d, int n) { return K::ippsSubCRev_32s_Sfs(S32(s), 2, D32(d), n, 0); }},
      {"MulC_32s_ISfs", false, [](auto, auto d, int n) { return K::ippsMulC_32s_ISfs(0, D32(d), n, 0); }},
      {"MulC_32s_Sfs", true, [](auto s, auto d, int n) { return K::ippsMulC_32s_Sfs(S32(s), 1, D32(d), n, 0); }},
      {"Add_8u_ISfs", true, [](auto s, auto d, int n) { return K::ippsAdd_8u_ISfs(S8(s), D8(d), n, 0); }},
      {"Sub_8u_ISfs", true, [](auto s, auto d, int n) { return K::ippsSub_8u_ISfs(S8(s), D8(d), n, 0); }},
      {"Mul_8u_ISfs", true, [](auto s, auto d, int n) { return K::ippsMul_8u_ISfs(S8(s), D8(d), n, 0); }},
      {"And_32u_I", true, [](auto s, auto d, int n) { return K::ippsAnd_32u_I(SU(s), DU(d), n); }},
      {"Or_32u_I", true, [](auto s, auto d, int n) { return K::ippsOr_32u_I(SU(s), DU(d), n); }},
      {"Xor_32u_I", true, [](auto s, auto d, int n) { return K::ippsXor_32u_I(SU(s), DU(d), n); }},
      {"AndC_32u_I", false, [](auto, auto d, int n) { return K::ippsAndC_32u_I(0, DU(d), n); }},
      {"OrC_32u_I", false, [](auto, auto d, int n) { return K::ippsOrC_32u_I(5, DU(d), n); }},
      {"XorC_32u_I", false, [](auto, auto d, int n) { return K::ippsXorC_32u_I(5, DU(d), n); }},
      {"AndC_32u", true, [](auto s, auto d, int n) { return K::ippsAndC_32u(SU(s), 0, DU(d), n); }},
      {"OrC_32u", true, [](auto s, auto d, int n) { return K::ippsOrC_32u(SU(s), 0, DU(d), n); }},
      {"XorC_32u", true, [](auto s, auto d, int n) { return K::ippsXorC_32u(SU(s), 7, DU(d), n); }},
      {"LShiftC_32s", true, [](auto s, auto d, int n) { return K::ippsLShiftC_32s(S32(s), 40, D32(d), n); },
       ippStsShiftErr, [](auto s, auto d, int n) { return K::ippsLShiftC_32s(S32(s), -1, D32(d), n); }},
      {"RShiftC_32s", true, [](auto s, auto d, int n) { return K::ippsRShiftC_32s(S32(s), 3, D32(d), n); },
       ippStsShiftErr, [](auto s, auto d, int n) { return K::ippsRShiftC_32s(S32(s), -1, D32(d), n); }},
      {"LShiftC_32s_I", false, [](auto, auto d, int n) { return K::ippsLShiftC_32s_I(32, D32(d), n); },
       ippStsShiftErr, [](auto, auto d, int n) { return K::ippsLShiftC_32s_I(-1, D32(d), n); }},
      {"RShiftC_32s_I", false, [](auto, auto d, int n) { return K::ippsRShiftC_32s_I(1, D32(d), n); },
       ippStsShiftErr, [](auto, auto d, int n) { return K::ippsRShiftC_32s_I(-5, D32(d), n); }},
      {"Set_8u", false, [](auto, auto d, int n) { return K::ippsSet_8u(9, D8(d), n); }},
      {"Set_32s", false, [](auto, auto d, int n) { return K::ippsSet_32s(9, D32(d), n); }},
      {"Zero_8u", false, [](auto, auto d, int n) { return K::ippsZero_8u(D8(d), n); }},
      {"Zero_16s", false, [](auto, auto d, int n) { return K::ippsZero_16s(static_cast<Ipp16s*>(d), n); }},
      {"Zero_32s", false, [](auto, auto d, int n) { return K::ippsZero_32s(D32(d), n); }},
      {"Copy_8u", true, [](auto s, auto d, int n) { return K::ippsCopy_8u(S8(s), D8(d), n); }},
      {"Convert_16s64f_Sfs", true,
       [](auto s, auto d, int n) {
         return K::ippsConvert_16s64f_Sfs(static_cast<const Ipp16s*>(s), static_cast<Ipp64f*>(d), n, 3);
       }},
      {"Convert_32s64f", true,
       [](auto s, auto d, int n) { return K::ippsConvert_32s64f(S32(s), static_cast<Ipp64f*>(d), n); }},
      {"Convert_32s32f", true,
       [](auto s, auto d, int n) { return K::ippsConvert_32s32f(S32(s), static_cast<Ipp32f*>(d), n); }},
      {"Convert_64f32s_Sfs", true,
       [](auto s, auto d, int n) {
         return K::ippsConvert_64f32s_Sfs(static_cast<const Ipp64f*>(s), D32(d), n, ippRndNear, 0);
       }},
      {"Convert_32f32s_Sfs", true,
       [](auto s, auto d, int n) {
         return K::ippsConvert_32f32s_Sfs(static_cast<const Ipp32f*>(s), D32(d), n, ippRndZero, 2);
       }},
      {"SwapBytes_16u", true,
       [](auto s, auto d, int n) {
         return K::ippsSwapBytes_16u(static_cast<const Ipp16u*>(s), static_cast<Ipp16u*>(d), n);
       }},
      {"SwapBytes_24u", true, [](auto s, auto d, int n) { return K::ippsSwapBytes_24u(S8(s), D8(d), n); }},
      {"SwapBytes_32u", true, [](auto s, auto d, int n) { return K::ippsSwapBytes_32u(SU(s), DU(d), n); }},
      {"SwapBytes_32u_I", false, [](auto, auto d, int n) { return K::ippsSwapBytes_32u_I(DU(d), n); }},
  };
}

class IntegerChecks : public ::testing::Test {
 protected:
  // Each 128-byte buffer holds four elements of the widest type, doubles, with room to spare.
  // Aligning them to 32 bytes keeps aligned loads from failing for reasons other than the argument
  // checks.
  alignas(32) unsigned char src[128], dst[128];
  void SetUp() override {
    for (int i = 0; i < 128; ++i) src[i] = static_cast<unsigned char>(i * 13 + 1);
    // Every byte of dst starts as 0xA5, and dstUntouched scans all 128 bytes.
    std::memset(dst, 0xA5, sizeof dst);
  }
  bool dstUntouched() const {
    for (unsigned char b : dst)
      if (b != 0xA5) return false;
    return true;
  }
};

// A null source is reported even at length 0, and a null destination even at length -1, so
// pointers are checked before length. A bad value at length 0 gives the size error, so length is
// checked before value.
TEST_F(IntegerChecks, PointersThenLengthThenValuesAreRefusedBeforeAnyWrite) {
  for (const auto& c : integerCheckCases()) {
    SCOPED_TRACE(c.name);
    if (c.hasSource) {
      EXPECT_EQ(c.call(nullptr, dst, 4), ippStsNullPtrErr);
      EXPECT_EQ(c.call(nullptr, dst, 0), ippStsNullPtrErr);
    }
    EXPECT_EQ(c.call(src, nullptr, 4), ippStsNullPtrErr);
    EXPECT_EQ(c.call(src, nullptr, -1), ippStsNullPtrErr);
    EXPECT_EQ(c.call(src, dst, 0), ippStsSizeErr);
    EXPECT_EQ(c.call(src, dst, -1), ippStsSizeErr);
    if (c.bad) {
      EXPECT_EQ(c.bad(src, dst, 4), c.badValue);
      EXPECT_EQ(c.bad(src, dst, 0), ippStsSizeErr);  // length before the value
    }
    EXPECT_TRUE(dstUntouched());
  }
}

TEST_F(IntegerChecks, ImageCopyChecksPointersAndRoi) {
  auto* d = reinterpret_cast<Ipp32s*>(dst);
  const auto* s = reinterpret_cast<const Ipp32s*>(src);
  // A null source with a 0 × 0 region still gives the null-pointer error, so pointers are checked
  // before the region.
  EXPECT_EQ(K::ippiCopy_32s_C1R(nullptr, 8, d, 8, {0, 0}), ippStsNullPtrErr);
  EXPECT_EQ(K::ippiCopy_32s_C1R(s, 8, nullptr, 8, {2, 2}), ippStsNullPtrErr);
  EXPECT_EQ(K::ippiCopy_32s_C1R(s, 8, d, 8, {0, 2}), ippStsSizeErr);
  EXPECT_EQ(K::ippiCopy_32s_C1R(s, 8, d, 8, {2, -1}), ippStsSizeErr);
  EXPECT_TRUE(dstUntouched());
}

// ------------------------------------------------------- the scale-factor rule

// Exact reference: v * 2^-sf rounded half to even, then saturated.
int64_t refScale(I128 v, int sf, int64_t lo, int64_t hi) {
  I128 r;
  if (sf <= 0) {
    // Zero stays zero for every factor, so a zero result never saturates.
    if (v == 0) return 0;
    if (sf < -100) return v > 0 ? hi : lo;
    r = v;
    // Doubling stops once |r| reaches 2^100, far past any limit, so saturation is unchanged and
    // the loop stays short even for sf = -100.
    for (int i = 0; i < -sf && r < (I128(1) << 100) && r > -(I128(1) << 100); ++i) r *= 2;
  } else if (sf >= 120) {
    r = 0;
  } else {
    const I128 den = I128(1) << sf;
    I128 q = v / den, rem = v % den;  // truncated
    // Floor division followed by ties to even. For v = -3 and sf = 1: q = -1 and rem = -1 become q
    // = -2 and rem = 1. twice equals den and q is even, so -1.5 → -2.
    if (rem < 0) q -= 1, rem += den;  // floor division
    const I128 twice = 2 * rem;
    if (twice > den || (twice == den && (q & 1))) q += 1;
    r = q;
  }
  if (r > hi) return hi;
  if (r < lo) return lo;
  return static_cast<int64_t>(r);
}

TEST(ScaleFactor, ThirtyTwoBitArithmeticRoundsHalfToEvenAndSaturates) {
  const Ipp32s vals[] = {0, 1, -1, 2, 3, -3, 5, 7, -7, 255, 65536, 1 << 30, -(1 << 30), 123456789, -987654321,
                         INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
  // The factors straddle 31–33 and 62–64, where products and sums cross the 32-bit and 64-bit
  // boundaries.
  const int sfs[] = {-40, -32, -31, -5, -1, 0, 1, 2, 3, 7, 16, 31, 32, 33, 40, 62, 63, 64, 100};
  for (int sf : sfs)
    for (Ipp32s a : vals) {
      // add, sub and mul start filled with a and take vals as the source, so each computes a op b.
      // The constant forms take vals as input with a as the constant.
      std::vector<Ipp32s> add(std::size(vals), a), sub(add), mul(add), addc, subc, subcr, mulc;
      ASSERT_EQ(K::ippsAdd_32s_ISfs(vals, add.data(), int(add.size()), sf), ippStsNoErr);
      ASSERT_EQ(K::ippsSub_32s_ISfs(vals, sub.data(), int(sub.size()), sf), ippStsNoErr);
      ASSERT_EQ(K::ippsMul_32s_ISfs(vals, mul.data(), int(mul.size()), sf), ippStsNoErr);
      addc.assign(vals, vals + std::size(vals));
      ASSERT_EQ(K::ippsAddC_32s_ISfs(a, addc.data(), int(addc.size()), sf), ippStsNoErr);
      subc.resize(addc.size());
      ASSERT_EQ(K::ippsSubC_32s_Sfs(vals, a, subc.data(), int(subc.size()), sf), ippStsNoErr);
      subcr.resize(addc.size());
      ASSERT_EQ(K::ippsSubCRev_32s_Sfs(vals, a, subcr.data(), int(subcr.size()), sf), ippStsNoErr);
      mulc.resize(addc.size());
      ASSERT_EQ(K::ippsMulC_32s_Sfs(vals, a, mulc.data(), int(mulc.size()), sf), ippStsNoErr);
      for (size_t i = 0; i < std::size(vals); ++i) {
        const I128 b = vals[i];
        SCOPED_TRACE(::testing::Message() << "a=" << a << " b=" << vals[i] << " sf=" << sf);
        // The operands are widened to 128 bits, so even INT32_MIN·INT32_MIN is exact before
        // scaling.
        EXPECT_EQ(add[i], refScale(I128(a) + b, sf, INT32_MIN, INT32_MAX));
        EXPECT_EQ(sub[i], refScale(I128(a) - b, sf, INT32_MIN, INT32_MAX));
        EXPECT_EQ(mul[i], refScale(I128(a) * b, sf, INT32_MIN, INT32_MAX));
        EXPECT_EQ(addc[i], refScale(b + a, sf, INT32_MIN, INT32_MAX));
        EXPECT_EQ(subc[i], refScale(b - a, sf, INT32_MIN, INT32_MAX));
        EXPECT_EQ(subcr[i], refScale(I128(a) - b, sf, INT32_MIN, INT32_MAX));
        EXPECT_EQ(mulc[i], refScale(b * a, sf, INT32_MIN, INT32_MAX));
      }
    }
}

TEST(ScaleFactor, EightBitArithmeticSaturatesToTheByteRange) {
  for (int sf : {-9, -1, 0, 1, 2, 4, 8, 9, 17}) {
    std::vector<Ipp8u> a, b;
    // Sixteen x values and eighteen y values give 288 pairs, and both 0 and 255 appear on each
    // side.
    for (int x = 0; x < 256; x += 17)
      for (int y = 0; y < 256; y += 15) a.push_back(Ipp8u(x)), b.push_back(Ipp8u(y));
    std::vector<Ipp8u> add(a), sub(a), mul(a);
    const int n = int(a.size());
    ASSERT_EQ(K::ippsAdd_8u_ISfs(b.data(), add.data(), n, sf), ippStsNoErr);
    ASSERT_EQ(K::ippsSub_8u_ISfs(b.data(), sub.data(), n, sf), ippStsNoErr);
    ASSERT_EQ(K::ippsMul_8u_ISfs(b.data(), mul.data(), n, sf), ippStsNoErr);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(add[i], refScale(a[i] + b[i], sf, 0, 255)) << int(a[i]) << "+" << int(b[i]) << " sf " << sf;
      ASSERT_EQ(sub[i], refScale(a[i] - b[i], sf, 0, 255)) << int(a[i]) << "-" << int(b[i]) << " sf " << sf;
      ASSERT_EQ(mul[i], refScale(a[i] * b[i], sf, 0, 255)) << int(a[i]) << "*" << int(b[i]) << " sf " << sf;
    }
  }
  Ipp8u v[1] = {200};
  const Ipp8u s[1] = {100};
  // The status is ignored here. 200 + 100 saturates to 255 at sf = 0 and halves to 150 at sf = 1.
  // 10 - 20 clamps to 0.
  K::ippsAdd_8u_ISfs(s, v, 1, 0);
  EXPECT_EQ(v[0], 255);
  v[0] = 200;
  K::ippsAdd_8u_ISfs(s, v, 1, 1);
  EXPECT_EQ(v[0], 150);
  v[0] = 10;
  const Ipp8u t[1] = {20};
  K::ippsSub_8u_ISfs(t, v, 1, 0);
  EXPECT_EQ(v[0], 0);
}

TEST(ScaleFactor, ConstantShortcutsAndTies) {
  Ipp32s v[4] = {0, 1, 2, 3};
  // With constant 1 and sf = 1, each value becomes (v + 1)/2, which is where the ties in the
  // comments below come from.
  ASSERT_EQ(K::ippsAddC_32s_ISfs(1, v, 4, 1), ippStsNoErr);
  EXPECT_EQ(v[0], 0);  // 0.5 -> 0
  EXPECT_EQ(v[1], 1);  // 1   -> 1
  EXPECT_EQ(v[2], 2);  // 1.5 -> 2
  EXPECT_EQ(v[3], 2);  // 2   -> 2
  Ipp32s w[1] = {3};
  ASSERT_EQ(K::ippsAddC_32s_ISfs(2, w, 1, 1), ippStsNoErr);
  EXPECT_EQ(w[0], 2);  // 2.5 -> 2
  Ipp32s z[3] = {5, INT32_MIN, 7};
  // A zero product stays zero for any factor, INT32_MIN included, even at sf = -5.
  ASSERT_EQ(K::ippsMulC_32s_ISfs(0, z, 3, -5), ippStsNoErr);
  for (Ipp32s x : z) EXPECT_EQ(x, 0);
  Ipp32s big[1] = {65536};
  const Ipp32s m[1] = {65536};
  // 65536² = 2^32 saturates to INT32_MAX, and sf = 2 brings it down to exactly 2^30.
  ASSERT_EQ(K::ippsMul_32s_ISfs(m, big, 1, 0), ippStsNoErr);
  EXPECT_EQ(big[0], INT32_MAX);
  big[0] = 65536;
  ASSERT_EQ(K::ippsMul_32s_ISfs(m, big, 1, 2), ippStsNoErr);
  EXPECT_EQ(big[0], 1073741824);
  Ipp32s s31[3] = {5, -5, 5};
  const Ipp32s d31[3] = {2, 2, 5};
  // Destination minus source, scaled by 2^31: 3 saturates to the maximum, -7 to the minimum, and 0
  // stays 0.
  ASSERT_EQ(K::ippsSub_32s_ISfs(d31, s31, 3, -31), ippStsNoErr);
  EXPECT_EQ(s31[0], INT32_MAX);
  EXPECT_EQ(s31[1], INT32_MIN);
  EXPECT_EQ(s31[2], 0);
  const Ipp32s src[2] = {-4, 9};
  Ipp32s dst[2];
  ASSERT_EQ(K::ippsMulC_32s_Sfs(src, 1, dst, 2, 0), ippStsNoErr);  // word copy
  EXPECT_EQ(dst[0], -4);
  ASSERT_EQ(K::ippsAddC_32s_Sfs(src, 0, dst, 2, 0), ippStsNoErr);
  EXPECT_EQ(dst[1], 9);
}

// Exact reference for the scaled quotient: (x * 2^-sf) / s rounded half to even.
int64_t refDiv(int64_t x, int64_t s, int sf) {
  // The sign is moved onto the numerator so that den > 0, then the quotient is floored and ties go
  // to even. The callers' divisor lists hold no zero. With |sf| ≤ 90, both shifts stay well inside
  // 128 bits.
  I128 num = x, den = s;
  if (sf < 0) num <<= -sf;
  if (sf > 0) den <<= sf;
  if (den < 0) num = -num, den = -den;
  I128 q = num / den, rem = num % den;
  if (rem < 0) q -= 1, rem += den;
  if (2 * rem > den || (2 * rem == den && (q & 1))) q += 1;
  if (q > INT32_MAX) return INT32_MAX;
  if (q < INT32_MIN) return INT32_MIN;
  return static_cast<int64_t>(q);
}

TEST(ScaleFactor, DivisionRoundsTheExactQuotientAndNeverTraps) {
  const Ipp32s vals[] = {1, -1, 2, 3, 5, 7, -7, 10, 1000, -999, 65535, INT32_MAX, INT32_MIN};
  for (int sf : {-20, -3, -1, 0, 1, 2, 5, 30})
    for (Ipp32s x : vals) {
      std::vector<Ipp32s> v(std::size(vals), x);
      ASSERT_EQ(K::ippsDiv_32s_ISfs(vals, v.data(), int(v.size()), sf), ippStsNoErr);
      for (size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(v[i], refDiv(x, vals[i], sf)) << x << "/" << vals[i] << " sf " << sf;
    }
  // 7/2 = 3.5 → 4 and 5/2 = 2.5 → 2. -7/0 saturates to INT32_MIN, and the warning is returned
  // after all elements are written.
  Ipp32s v[3] = {7, 5, -7};
  const Ipp32s d[3] = {2, 2, 0};
  EXPECT_EQ(K::ippsDiv_32s_ISfs(d, v, 3, 0), ippStsDivByZero);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], INT32_MIN);
  // 9/0 → INT32_MAX and 0/0 → 0. INT32_MIN/-1 must not trap.
  Ipp32s z[3] = {9, 0, INT32_MIN};
  const Ipp32s zd[3] = {0, 0, -1};
  EXPECT_EQ(K::ippsDiv_32s_ISfs(zd, z, 3, 0), ippStsDivByZero);
  EXPECT_EQ(z[0], INT32_MAX);
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(z[2], INT32_MAX);  // INT32_MIN / -1 saturates
}

// Scale factors far beyond the 32-bit range, the most negative one included,
// saturate or vanish like any factor past the point where they do.
TEST(ScaleFactor, ExtremeFactorsSaturateOrVanish) {
  const Ipp32s vals[] = {1, -1, 3, -7, 1000, INT32_MAX, INT32_MIN};
  for (int sf : {-90, -64, -33, 33, 64, 90})
    for (Ipp32s x : vals) {
      std::vector<Ipp32s> v(std::size(vals), x);
      ASSERT_EQ(K::ippsDiv_32s_ISfs(vals, v.data(), int(v.size()), sf), ippStsNoErr);
      for (size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(v[i], refDiv(x, vals[i], sf)) << x << "/" << vals[i] << " sf " << sf;
    }
  // With sf = INT_MIN, any nonzero quotient saturates by its sign and 0 stays 0. With sf =
  // INT_MAX, every quotient vanishes.
  struct Case {
    int Sf;
    Ipp32s X, S, Want;
  } divs[] = {{INT_MIN, 5, 1, INT32_MAX},  {INT_MIN, -5, 1, INT32_MIN}, {INT_MIN, 1, INT32_MAX, INT32_MAX},
              {INT_MIN, 0, 3, 0},          {INT_MAX, INT32_MAX, 1, 0},  {INT_MAX, INT32_MIN, 1, 0}};
  for (const Case& c : divs) {
    Ipp32s v = c.X;
    ASSERT_EQ(K::ippsDiv_32s_ISfs(&c.S, &v, 1, c.Sf), ippStsNoErr);
    EXPECT_EQ(v, c.Want) << c.X << "/" << c.S << " sf " << c.Sf;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Conv {
    int Sf;
    double X;
    Ipp32s Want;
  } convs[] = {{INT_MIN, 1.5, INT32_MAX},   {INT_MIN, -1e-300, INT32_MIN}, {INT_MIN, 0.0, 0},
               {INT_MIN, nan, INT32_MIN},   {INT_MAX, 1e300, 0},            {INT_MAX, -1e300, 0},
               {-3000, 4.9e-324, INT32_MAX}, {3000, 1.7e308, 0}};
  for (const Conv& c : convs) {
    Ipp32s d = 12345;
    // The preset 12345 shows that every case really writes its output.
    ASSERT_EQ(K::ippsConvert_64f32s_Sfs(&c.X, &d, 1, ippRndNear, c.Sf), ippStsNoErr);
    EXPECT_EQ(d, c.Want) << c.X << " sf " << c.Sf;
  }
  struct FConv {
    int Sf;
    float X;
    Ipp32s Want;
  } fconvs[] = {{INT_MIN, 1.5f, INT32_MAX}, {INT_MIN, -1e-38f, INT32_MIN}, {INT_MIN, 0.0f, 0},
                {INT_MAX, 3e38f, 0},         {-400, 1e-45f, INT32_MAX},    {400, -3e38f, 0}};
  for (const FConv& c : fconvs) {
    Ipp32s d = 12345;
    ASSERT_EQ(K::ippsConvert_32f32s_Sfs(&c.X, &d, 1, ippRndZero, c.Sf), ippStsNoErr);
    EXPECT_EQ(d, c.Want) << c.X << " sf " << c.Sf;
  }
}

// ------------------------------------------------------------ logic and shifts

TEST(Logic, BitwiseOperationsAndTheirZeroShortcuts) {
  const Ipp32u a[3] = {0xF0F0F0F0u, 0x12345678u, 0xFFFFFFFFu};
  const Ipp32u b[3] = {0x0FF00FF0u, 0xFFFF0000u, 0u};
  Ipp32u v[3];
  struct Op {
    IppStatus (*fn)(const Ipp32u*, Ipp32u*, int);
    Ipp32u (*ref)(Ipp32u, Ipp32u);
  } ops[] = {{K::ippsAnd_32u_I, [](Ipp32u x, Ipp32u y) { return x & y; }},
             {K::ippsOr_32u_I, [](Ipp32u x, Ipp32u y) { return x | y; }},
             {K::ippsXor_32u_I, [](Ipp32u x, Ipp32u y) { return x ^ y; }}};
  for (const auto& op : ops) {
    std::memcpy(v, a, sizeof v);
    ASSERT_EQ(op.fn(b, v, 3), ippStsNoErr);
    // Each operation combines v with b element by element and keeps the result in v.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], op.ref(a[i], b[i]));
  }
  std::memcpy(v, a, sizeof v);
  // XOR with all ones inverts, and 0xFFFFFFFF becomes 0. OR 1 then sets v[2] to 1, and AND 0
  // clears everything.
  ASSERT_EQ(K::ippsXorC_32u_I(0xFFFFFFFFu, v, 3), ippStsNoErr);
  EXPECT_EQ(v[0], 0x0F0F0F0Fu);
  ASSERT_EQ(K::ippsOrC_32u_I(1u, v, 3), ippStsNoErr);
  EXPECT_EQ(v[2], 1u);
  ASSERT_EQ(K::ippsAndC_32u_I(0u, v, 3), ippStsNoErr);
  EXPECT_EQ(v[1], 0u);
  Ipp32u d[3];
  ASSERT_EQ(K::ippsAndC_32u(a, 0xFFu, d, 3), ippStsNoErr);
  EXPECT_EQ(d[1], 0x78u);
  ASSERT_EQ(K::ippsOrC_32u(a, 0u, d, 3), ippStsNoErr);
  EXPECT_EQ(d[0], a[0]);
  ASSERT_EQ(K::ippsXorC_32u(a, 0x0000FFFFu, d, 3), ippStsNoErr);
  // 0x5678 XOR 0xFFFF = 0xA987, while the upper half is left as it was.
  EXPECT_EQ(d[1], 0x1234A987u);
}

TEST(Shifts, CountsFromZeroToBeyondTheWord) {
  const Ipp32s s[4] = {-5, 5, INT32_MIN, 0x40000001};
  for (int n : {0, 1, 4, 31, 32, 40}) {
    Ipp32s l[4], r[4], li[4], ri[4];
    std::memcpy(li, s, sizeof s);
    std::memcpy(ri, s, sizeof s);
    ASSERT_EQ(K::ippsLShiftC_32s(s, n, l, 4), ippStsNoErr);
    ASSERT_EQ(K::ippsRShiftC_32s(s, n, r, 4), ippStsNoErr);
    ASSERT_EQ(K::ippsLShiftC_32s_I(n, li, 4), ippStsNoErr);
    ASSERT_EQ(K::ippsRShiftC_32s_I(n, ri, 4), ippStsNoErr);
    for (int i = 0; i < 4; ++i) {
      // References by multiplication and floor division in 64 bits.
      const int64_t x = s[i];
      // The left-shift reference multiplies in unsigned 64 bits and keeps the low 32 bits.
      // 0x40000001 << 1 becomes 0x80000002, which is negative, and counts of 32 or more give 0.
      const Ipp32s wantL = n >= 32 ? 0 : static_cast<Ipp32s>(static_cast<uint32_t>(uint64_t(x) * (1ull << n)));
      const int64_t p = int64_t(1) << (n >= 32 ? 32 : n);
      // The right-shift reference is floor division by 2^n, with the divisor capped at 2^32. -5 >>
      // 1 = -3, and for counts of 32 or more negatives give -1 and non-negatives give 0.
      const Ipp32s wantR = static_cast<Ipp32s>(x >= 0 ? x / p : -((-x + p - 1) / p));
      EXPECT_EQ(l[i], wantL) << s[i] << "<<" << n;
      EXPECT_EQ(li[i], wantL) << s[i] << "<<" << n;
      EXPECT_EQ(r[i], wantR) << s[i] << ">>" << n;
      EXPECT_EQ(ri[i], wantR) << s[i] << ">>" << n;
    }
  }
}

// ------------------------------------------------------------------ conversions

TEST(Conversions, FloatToIntegerRoundsSaturatesAndMapsNaNLow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    IppRoundMode mode;
    int sf;
    Ipp32s want;
  } cases[] = {
      {2.5, ippRndNear, 0, 2},         {2.5, ippRndZero, 0, 2},           {-2.5, ippRndNear, 0, -2},
      {3.5, ippRndNear, 0, 4},         {-3.7, ippRndZero, 0, -3},         {-3.7, ippRndFinancial, 0, -3},
      {1e10, ippRndNear, 0, INT32_MAX}, {-1e10, ippRndNear, 0, INT32_MIN}, {nan, ippRndNear, 0, INT32_MIN},
      {3.0, ippRndNear, 1, 2},         {5.0, ippRndNear, 1, 2},           {3.0, ippRndNear, -2, 12},
      {2147483646.5, ippRndNear, 0, 2147483646}, {2147483647.0, ippRndZero, 0, INT32_MAX},
      {-2147483647.5, ippRndNear, 0, -2147483648}, {-2147483648.0, ippRndZero, 0, INT32_MIN},
      {0.75, ippRndNear, -31, 1610612736}, {1.0, ippRndNear, -31, INT32_MAX},
  };
  for (const auto& c : cases) {
    Ipp32s d[1];
    ASSERT_EQ(K::ippsConvert_64f32s_Sfs(&c.x, d, 1, c.mode, c.sf), ippStsNoErr);
    EXPECT_EQ(d[0], c.want) << c.x << " mode " << c.mode << " sf " << c.sf;
  }
  const float f[4] = {2147483648.0f, -2147483648.0f, 2.5f, -1.5f};
  Ipp32s d[4];
  // 2^31 as a float saturates to INT32_MAX, while -2^31 is exact. The ties 2.5 and -1.5 go to
  // even, giving 2 and -2.
  ASSERT_EQ(K::ippsConvert_32f32s_Sfs(f, d, 4, ippRndNear, 0), ippStsNoErr);
  EXPECT_EQ(d[0], INT32_MAX);
  EXPECT_EQ(d[1], INT32_MIN);
  EXPECT_EQ(d[2], 2);
  EXPECT_EQ(d[3], -2);
}

TEST(Conversions, IntegerToFloatingPoint) {
  const Ipp16s s[3] = {-32768, 1, 32767};
  double d[3];
  // A factor of 15 divides by 2^15, so -32768 maps to exactly -1.0.
  ASSERT_EQ(K::ippsConvert_16s64f_Sfs(s, d, 3, 15), ippStsNoErr);
  EXPECT_EQ(d[0], -1.0);
  EXPECT_EQ(d[2], 32767.0 / 32768.0);
  ASSERT_EQ(K::ippsConvert_16s64f_Sfs(s, d, 3, -2000), ippStsNoErr);  // clamped to -1008
  EXPECT_EQ(d[1], std::ldexp(1.0, 1008));
  ASSERT_EQ(K::ippsConvert_16s64f_Sfs(s, d, 3, 5000), ippStsNoErr);  // clamped to 1022
  EXPECT_EQ(d[1], std::ldexp(1.0, -1022));
  // 16777217 is 2^24 + 1, which is exact as a double but not as a float.
  const Ipp32s w[2] = {INT32_MIN, 16777217};
  ASSERT_EQ(K::ippsConvert_32s64f(w, d, 2), ippStsNoErr);
  EXPECT_EQ(d[0], -2147483648.0);
  EXPECT_EQ(d[1], 16777217.0);
  float f[2];
  ASSERT_EQ(K::ippsConvert_32s32f(w, f, 2), ippStsNoErr);
  EXPECT_EQ(f[1], 16777216.0f);  // nearest float (tie to even)
}

// -------------------------------------------------- fills, swaps, image copy

TEST(Bytes, FillsSwapsAndCopies) {
  Ipp8u b[5];
  ASSERT_EQ(K::ippsSet_8u(0xAB, b, 5), ippStsNoErr);
  for (Ipp8u x : b) EXPECT_EQ(x, 0xAB);
  Ipp8u t[6] = {1, 2, 3, 4, 5, 6};
  // Source and destination are the same buffer, and each 3-byte group is reversed.
  ASSERT_EQ(K::ippsSwapBytes_24u(t, t, 2), ippStsNoErr);  // in place
  const Ipp8u want24[6] = {3, 2, 1, 6, 5, 4};
  EXPECT_EQ(std::memcmp(t, want24, 6), 0);
  const Ipp16u h[2] = {0x1234, 0xFF00};
  Ipp16u hd[2];
  ASSERT_EQ(K::ippsSwapBytes_16u(h, hd, 2), ippStsNoErr);
  EXPECT_EQ(hd[0], 0x3412);
  EXPECT_EQ(hd[1], 0x00FF);
  Ipp32u w[1] = {0x11223344u};
  ASSERT_EQ(K::ippsSwapBytes_32u_I(w, 1), ippStsNoErr);
  EXPECT_EQ(w[0], 0x44332211u);
  Ipp8u c[5] = {1, 2, 3, 4, 5};
  // The overlapping copy runs from low to high addresses, so each byte just written is read next,
  // and the first byte fills the rest.
  ASSERT_EQ(K::ippsCopy_8u(c, c + 1, 4), ippStsNoErr);  // forward: smears
  for (Ipp8u x : c) EXPECT_EQ(x, 1);
  Ipp16s z[3] = {1, 2, 3};
  // Only the first two elements are zeroed. z[2] must keep its 3.
  ASSERT_EQ(K::ippsZero_16s(z, 2), ippStsNoErr);
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(z[2], 3);
  Ipp32s s[3];
  ASSERT_EQ(K::ippsSet_32s(-7, s, 3), ippStsNoErr);
  EXPECT_EQ(s[2], -7);
}

TEST(ImageCopy, CopiesRowsWithByteStepsLeavingTheGapUntouched) {
  const Ipp32s src[4] = {1, 2, 3, 4};
  Ipp32s dst[8];
  for (auto& x : dst) x = -1;
  // An 8-byte source step is two Ipp32s and a 16-byte destination step is four, so each
  // destination row leaves two -1 entries.
  ASSERT_EQ(K::ippiCopy_32s_C1R(src, 8, dst, 16, {2, 2}), ippStsNoErr);
  const Ipp32s want[8] = {1, 2, -1, -1, 3, 4, -1, -1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], want[i]) << i;
  // A step below 1 is refused and nothing is written.
  Ipp32s flip[4] = {0, 0, 0, 0};
  // A negative source step starting from src + 2 is refused, as is a zero destination step, and
  // flip keeps its zeros.
  EXPECT_EQ(K::ippiCopy_32s_C1R(src + 2, -8, flip, 8, {2, 2}), ippStsStepErr);
  EXPECT_EQ(K::ippiCopy_32s_C1R(src, 8, flip, 0, {2, 2}), ippStsStepErr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(flip[i], 0) << i;
}

}  // namespace
