// Statistics, norms and extrema: argument checks, the fixed grouping of the
// sums, NaN handling of the extrema, and values against long double
// references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "kernels/ipps.h"

namespace {

namespace K = kv::own::SLBasicDispatcher;
using LD = long double;
// Quiet NaN used as input data in the extrema and norm tests below.
const double kStatsNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ argument checks

// A reduction seen through its sources and its result words.
using StatsCall = std::function<IppStatus(const void* s1, const void* s2, void* res, int len)>;
// One row of the argument-check table: sources (1 or 2) decides whether a null second source is
// tried, and minLen is the shortest length the call must accept, so minLen - 1 must be refused.
struct StatsCheckCase {
  const char* name;
  int sources;
  StatsCall call;
  int minLen = 1;
};

// Cast the untyped buffers of a StatsCall to the double source and result pointers.
#define S64(p) static_cast<const Ipp64f*>(p)
#define R64(p) static_cast<Ipp64f*>(p)
// Item K of a result of type T at P; null when P is (the refusal cases pass
// null results: no pointer is formed past them).
#define AT(T, p, k) ((p) ? static_cast<T*>(p) + (k) : static_cast<T*>(nullptr))

// One-source lambdas ignore the second pointer. The 32-byte result buffer holds every layout:
// MaxIndx/MinIndx put the index at int item 2, byte 8, just past the 8-byte value, and MinMax puts
// the maximum at double item 1. The norm case goes through SLNormDispatcher rather than K.
std::vector<StatsCheckCase> statsCheckCases() {
  return {
      {"Sum", 1, [](auto s, auto, auto r, int n) { return K::ippsSum_64f(S64(s), n, R64(r)); }},
      {"Mean", 1, [](auto s, auto, auto r, int n) { return K::ippsMean_64f(S64(s), n, R64(r)); }},
      {"Mean_32f", 1,
       [](auto s, auto, auto r, int n) {
         return K::ippsMean_32f(static_cast<const Ipp32f*>(s), n, static_cast<Ipp32f*>(r), ippAlgHintNone);
       }},
      {"StdDev", 1, [](auto s, auto, auto r, int n) { return K::ippsStdDev_64f(S64(s), n, R64(r)); }, 2},
      {"Max", 1, [](auto s, auto, auto r, int n) { return K::ippsMax_64f(S64(s), n, R64(r)); }},
      {"Min", 1, [](auto s, auto, auto r, int n) { return K::ippsMin_64f(S64(s), n, R64(r)); }},
      {"MaxIndx", 1,
       [](auto s, auto, auto r, int n) { return K::ippsMaxIndx_64f(S64(s), n, R64(r), AT(int, r, 2)); }},
      {"MinIndx", 1,
       [](auto s, auto, auto r, int n) { return K::ippsMinIndx_64f(S64(s), n, R64(r), AT(int, r, 2)); }},
      {"MinMax", 1, [](auto s, auto, auto r, int n) { return K::ippsMinMax_64f(S64(s), n, R64(r), AT(Ipp64f, r, 1)); }},
      {"DotProd", 2, [](auto a, auto b, auto r, int n) { return K::ippsDotProd_64f(S64(a), S64(b), n, R64(r)); }},
      {"DotProd_64fc", 2,
       [](auto a, auto b, auto r, int n) {
         // The complex result takes 16 bytes of the 32-byte buffer.
         return K::ippsDotProd_64fc(static_cast<const Ipp64fc*>(a), static_cast<const Ipp64fc*>(b), n,
                                    static_cast<Ipp64fc*>(r));
       }},
      {"DotProd_32s_Sfs", 2,
       [](auto a, auto b, auto r, int n) {
         // Scale factor 3 is arbitrary here; only the argument checks are exercised.
         return K::ippsDotProd_32s_Sfs(static_cast<const Ipp32s*>(a), static_cast<const Ipp32s*>(b), n,
                                       static_cast<Ipp32s*>(r), 3);
       }},
      {"NormDiff_L1", 2,
       [](auto a, auto b, auto r, int n) { return K::ippsNormDiff_L1_64f(S64(a), S64(b), n, R64(r)); }},
      {"NormDiff_L2", 2,
       [](auto a, auto b, auto r, int n) { return K::ippsNormDiff_L2_64f(S64(a), S64(b), n, R64(r)); }},
      {"NormDiff_Inf", 2,
       [](auto a, auto b, auto r, int n) { return K::ippsNormDiff_Inf_64f(S64(a), S64(b), n, R64(r)); }},
      {"Norm_L2_64fc64f", 1,
       [](auto s, auto, auto r, int n) {
         return kv::own::SLNormDispatcher::ippsNorm_L2_64fc64f(static_cast<const Ipp64fc*>(s), n, R64(r));
       }},
  };
}

// Each case gets a result buffer filled with 0xA5 so any byte written on refusal shows up; s1 and
// s2 hold 128 bytes, enough for four items of every source type used. A null source with length 0
// must still give ippStsNullPtrErr, so pointers are checked before the length. For most cases
// minLen - 1 is 0 and repeats the zero check; for StdDev it tests length 1.
TEST(StatsChecks, PointersThenLengthAreRefusedAndResultsUntouched) {
  alignas(32) unsigned char s1[128], s2[128], res[32];
  for (int i = 0; i < 128; ++i) s1[i] = s2[i] = static_cast<unsigned char>(i);
  for (const auto& c : statsCheckCases()) {
    SCOPED_TRACE(c.name);
    std::memset(res, 0xA5, sizeof res);
    EXPECT_EQ(c.call(nullptr, s2, res, 4), ippStsNullPtrErr);
    EXPECT_EQ(c.call(nullptr, s2, res, 0), ippStsNullPtrErr);
    if (c.sources == 2) {
      EXPECT_EQ(c.call(s1, nullptr, res, 4), ippStsNullPtrErr);
    }
    EXPECT_EQ(c.call(s1, s2, nullptr, 4), ippStsNullPtrErr);
    EXPECT_EQ(c.call(s1, s2, res, 0), ippStsSizeErr);
    EXPECT_EQ(c.call(s1, s2, res, -1), ippStsSizeErr);
    EXPECT_EQ(c.call(s1, s2, res, c.minLen - 1), ippStsSizeErr);
    // ASSERT stops at the first changed byte, so one case's damage is not reported for every byte.
    for (unsigned char b : res) ASSERT_EQ(b, 0xA5);
  }
  // The second result pointer of MinMax and the optional index pointers.
  const double x[3] = {3, 1, 2};
  // MinMax needs both result pointers and writes neither when one is null.
  double mn = 0;
  EXPECT_EQ(K::ippsMinMax_64f(x, 3, &mn, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(mn, 0.0);
  double mx = 0;
  // A null index pointer is accepted by MaxIndx and MinIndx, and the value is still written.
  EXPECT_EQ(K::ippsMaxIndx_64f(x, 3, &mx, nullptr), ippStsNoErr);
  EXPECT_EQ(mx, 3.0);
  EXPECT_EQ(K::ippsMinIndx_64f(x, 3, &mn, nullptr), ippStsNoErr);
  EXPECT_EQ(mn, 1.0);
}

// ------------------------------------------------------------ sums and moments

TEST(Sums, GroupingOfTheAdditionsIsFixed) {
  // Elements 0 and 2 of each group of four go to one accumulator, 1 and 3 to
  // the other: 2^64 and -2^64 cancel before either 1 is lost against them.
  const double x[4] = {18446744073709551616.0, 1.0, -18446744073709551616.0, 1.0};
  // Exact results: 2^64 + (-2^64) = 0 in one accumulator, 1 + 1 = 2 in the other, and the mean is
  // 2 / 4 = 0.5.
  double s = 0, m = 0;
  ASSERT_EQ(K::ippsSum_64f(x, 4, &s), ippStsNoErr);
  EXPECT_EQ(s, 2.0);
  ASSERT_EQ(K::ippsMean_64f(x, 4, &m), ippStsNoErr);
  EXPECT_EQ(m, 0.5);
  // Five items leave a tail of one after a group of four; 15 and 3 are exact, so the tail must be
  // added too.
  const double five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(K::ippsMean_64f(five, 5, &m), ippStsNoErr);
  EXPECT_EQ(m, 3.0);
  ASSERT_EQ(K::ippsSum_64f(five, 5, &s), ippStsNoErr);
  EXPECT_EQ(s, 15.0);
}

// Fixed seed 99 makes the vectors repeat from run to run. The lengths cover shorter than a group
// of four, exact multiples and tails of 1, 3 and 7.
TEST(Sums, RandomVectorsMatchLongDoubleReferences) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1000, 1000);
  for (int n : {1, 2, 3, 4, 5, 7, 8, 63, 1000, 1001}) {
    std::vector<double> x(n);
    std::vector<float> f(n);
    for (int i = 0; i < n; ++i) x[i] = u(rng), f[i] = static_cast<float>(x[i]);
    LD sum = 0, fsum = 0;
    // The references add in order in long double, the float reference from the float-rounded
    // inputs, so the float mean is judged against the data it actually saw.
    for (int i = 0; i < n; ++i) sum += x[i], fsum += f[i];
    double s, m;
    float fm;
    ASSERT_EQ(K::ippsSum_64f(x.data(), n, &s), ippStsNoErr);
    ASSERT_EQ(K::ippsMean_64f(x.data(), n, &m), ippStsNoErr);
    ASSERT_EQ(K::ippsMean_32f(f.data(), n, &fm, ippAlgHintAccurate), ippStsNoErr);
    EXPECT_NEAR(s, static_cast<double>(sum), 1e-12) << n;
    EXPECT_NEAR(m, static_cast<double>(sum / n), 1e-13) << n;
    EXPECT_NEAR(fm, static_cast<double>(fsum / n), 1e-4) << n;
    // StdDev needs at least two items.
    if (n < 2) continue;
    LD mean = sum / n, q = 0;
    for (double v : x) q += (v - mean) * (v - mean);
    const double want = static_cast<double>(sqrtl(q / (n - 1)));  // two-pass reference
    double sd;
    ASSERT_EQ(K::ippsStdDev_64f(x.data(), n, &sd), ippStsNoErr);
    // The tolerance is relative to the expected deviation, since the deviations span several
    // magnitudes.
    EXPECT_NEAR(sd, want, 1e-12 * want) << n;
  }
}

// For {1, 2, 3, 4} the mean is 2.5, the squared deviations sum to 2.25 + 0.25 + 0.25 + 2.25 = 5,
// and 5 / 3 has the square root 1.2909944487358056, so the divisor is n - 1, not n.
TEST(Sums, StandardDeviationUsesTheSampleDivisor) {
  const double a[4] = {1, 2, 3, 4};
  const double c[3] = {5, 5, 5};
  const double one[1] = {1};
  double sd = -1;
  ASSERT_EQ(K::ippsStdDev_64f(a, 4, &sd), ippStsNoErr);
  EXPECT_NEAR(sd, 1.2909944487358056, 1e-16);
  ASSERT_EQ(K::ippsStdDev_64f(c, 3, &sd), ippStsNoErr);
  // Equal items must give exactly zero.
  EXPECT_EQ(sd, 0.0);
  sd = -1;
  // Length 1 is refused with ippStsSizeErr and the result keeps its -1.
  EXPECT_EQ(K::ippsStdDev_64f(one, 1, &sd), ippStsSizeErr);
  EXPECT_EQ(sd, -1.0);
  const double near[3] = {0.1, 0.1, 0.1};  // rounding may leave F slightly negative: 0
  // Only sign and size are checked: the result must not be negative or a NaN from a negative
  // radicand.
  ASSERT_EQ(K::ippsStdDev_64f(near, 3, &sd), ippStsNoErr);
  EXPECT_GE(sd, 0.0);
  EXPECT_LT(sd, 1e-8);
}

// Data far from zero keeps its spread: c + 1, c - 1, ... (n even) has the
// sample deviation sqrt(n / (n - 1)) whatever c, and c + (0, 1, 2, 3) that of
// (1, 2, 3, 4).
TEST(Sums, StandardDeviationFarFromZero) {
  // Offsets from 0 up to 4.5e15 check that the deviation does not depend on the size of the mean.
  for (double c : {0.0, 1e9, -1e9, 1e12, 4.5e15}) {
    // 7 * 4 is 28: even, and a multiple of the group of four.
    for (int n : {2, 4, 7 * 4, 1000}) {
      std::vector<double> x(n);
      // Even i get -1 and odd i get +1, so for even n the mean is c and each squared deviation is
      // 1; for n = 4 that gives sqrt(4 / 3) ≈ 1.1547.
      for (int i = 0; i < n; ++i) x[i] = c + (i % 2 ? 1.0 : -1.0);
      double sd = -1;
      ASSERT_EQ(K::ippsStdDev_64f(x.data(), n, &sd), ippStsNoErr);
      const double want = std::sqrt(static_cast<double>(n) / (n - 1));
      // Four epsilons relative to the expected value.
      EXPECT_NEAR(sd, want, 4 * std::numeric_limits<double>::epsilon() * want) << "c " << c << ", n " << n;
    }
    const double ramp[4] = {c + 0, c + 1, c + 2, c + 3};
    double sd = -1;
    ASSERT_EQ(K::ippsStdDev_64f(ramp, 4, &sd), ippStsNoErr);
    EXPECT_NEAR(sd, 1.2909944487358056, 4e-16) << "c " << c;
  }
}

// -------------------------------------------------------------------- extrema

TEST(Extrema, FirstIndexWinsAndNaNFollowsTheComparisons) {
  // Expected maximum and minimum with their first indices, shared by MaxIndx/MinIndx, Max/Min and
  // MinMax.
  struct Case {
    std::vector<double> x;
    double max;
    int maxIdx;
    double min;
    int minIdx;
  } cases[] = {
      {{1, 3, 3, 2}, 3, 1, 1, 0},
      {{2, 1, 1}, 2, 0, 1, 1},
      {{kStatsNaN, 1}, kStatsNaN, 0, 1, 1},
      {{1, kStatsNaN, 2}, 2, 2, 2, 2},
      {{1, 2, kStatsNaN}, 2, 1, kStatsNaN, 2},
      {{kStatsNaN, kStatsNaN}, kStatsNaN, 0, kStatsNaN, 1},
      {{-0.0, 0.0}, -0.0, 0, -0.0, 0},
      {{5}, 5, 0, 5, 0},
  };
  // Any NaN matches an expected NaN; otherwise == is used, which treats -0.0 and 0.0 as equal, so
  // the signed-zero row checks only the indices.
  auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const auto& c : cases) {
    const int n = int(c.x.size());
    double mx, mn, mx2, mn2, a, b;
    // -1 marks an index that was never written.
    int ix = -1, in = -1;
    ASSERT_EQ(K::ippsMaxIndx_64f(c.x.data(), n, &mx, &ix), ippStsNoErr);
    ASSERT_EQ(K::ippsMinIndx_64f(c.x.data(), n, &mn, &in), ippStsNoErr);
    ASSERT_EQ(K::ippsMax_64f(c.x.data(), n, &mx2), ippStsNoErr);
    ASSERT_EQ(K::ippsMin_64f(c.x.data(), n, &mn2), ippStsNoErr);
    ASSERT_EQ(K::ippsMinMax_64f(c.x.data(), n, &a, &b), ippStsNoErr);
    // Built once per case and streamed into every failure message below.
    const auto where = ::testing::Message() << "case starting " << c.x[0] << " len " << n;
    EXPECT_TRUE(same(mx, c.max)) << where << " max " << mx;
    EXPECT_EQ(ix, c.maxIdx) << where;
    EXPECT_TRUE(same(mn, c.min)) << where << " min " << mn;
    EXPECT_EQ(in, c.minIdx) << where;
    EXPECT_TRUE(same(mx2, c.max)) << where;
    EXPECT_TRUE(same(mn2, c.min)) << where;
    EXPECT_TRUE(same(a, c.min)) << where;
    EXPECT_TRUE(same(b, c.max)) << where;
  }
}

// -------------------------------------------------------- dot products, norms

TEST(DotProducts, RealAndComplexMatchReferences) {
  // (1 + 2i)(3 + 4i) = 3 + 4i + 6i - 8 = -5 + 10i, so neither operand is conjugated.
  const Ipp64fc a[1] = {{1, 2}}, b[1] = {{3, 4}};
  Ipp64fc dp;
  ASSERT_EQ(K::ippsDotProd_64fc(a, b, 1, &dp), ippStsNoErr);
  EXPECT_EQ(dp.re, -5.0);
  EXPECT_EQ(dp.im, 10.0);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-5, 5);
  // An odd length with a tail beyond any group of four.
  const int n = 501;
  std::vector<double> x(n), y(n);
  std::vector<Ipp64fc> cx(n), cy(n);
  LD ref = 0, cre = 0, cim = 0;
  for (int i = 0; i < n; ++i) {
    x[i] = u(rng), y[i] = u(rng);
    cx[i] = {u(rng), u(rng)}, cy[i] = {u(rng), u(rng)};
    ref += LD(x[i]) * y[i];
    cre += LD(cx[i].re) * cy[i].re - LD(cx[i].im) * cy[i].im;  // no conjugation
    cim += LD(cx[i].re) * cy[i].im + LD(cx[i].im) * cy[i].re;
  }
  double d;
  ASSERT_EQ(K::ippsDotProd_64f(x.data(), y.data(), n, &d), ippStsNoErr);
  EXPECT_NEAR(d, static_cast<double>(ref), 1e-12);
  ASSERT_EQ(K::ippsDotProd_64fc(cx.data(), cy.data(), n, &dp), ippStsNoErr);
  EXPECT_NEAR(dp.re, static_cast<double>(cre), 1e-12);
  EXPECT_NEAR(dp.im, static_cast<double>(cim), 1e-12);
}

// Each row expects the dot product divided by 2^sf, rounded half to even and clamped to the Ipp32s
// range; a negative sf multiplies.
TEST(DotProducts, ScaledIntegerRoundsHalfToEvenAndSaturates) {
  struct Case {
    std::vector<Ipp32s> a, b;
    int sf;
    Ipp32s want;
  } cases[] = {
      {{3}, {1}, 1, 2},                        // 1.5 -> 2
      {{5}, {1}, 1, 2},                        // 2.5 -> 2
      {{-3}, {1}, 1, -2},                      // -1.5 -> -2
      {{-5}, {1}, 1, -2},                      // -2.5 -> -2
      {{7}, {1}, 1, 4},                        // 3.5 -> 4
      {{2147483647}, {2}, 0, INT32_MAX},
      {{-2147483647 - 1}, {2}, 0, INT32_MIN},
      {{65536, 65536}, {65536, -65536}, 0, 0},
      {{3, 4}, {5, 6}, -2, 156},               // 39 * 4
      {{1}, {1}, -40, INT32_MAX},              // clamped to -31: 2^31 saturates
      {{1 << 30}, {1 << 30}, 200, 0},          // clamped to 93: 2^60 / 2^93
      {{1 << 30}, {1 << 30}, 30, 1 << 30},
      {{INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX}, 32, 2147483646},  // 2^31 - 2 + 2^-31
      {{INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX}, 31, INT32_MAX},   // 2^32 - 4 + ... saturates
  };
  for (const auto& c : cases) {
    // 12345 matches no expected value, so a result left unwritten fails.
    Ipp32s r = 12345;
    ASSERT_EQ(K::ippsDotProd_32s_Sfs(c.a.data(), c.b.data(), int(c.a.size()), &r, c.sf), ippStsNoErr);
    EXPECT_EQ(r, c.want) << c.a[0] << "*" << c.b[0] << " sf " << c.sf;
  }
}

TEST(Norms, DifferenceNormsAndComplexL2MatchReferences) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-3, 3);
  // Lengths cover short vectors, tails and an odd length above 100.
  for (int n : {1, 2, 3, 4, 5, 100, 101}) {
    std::vector<double> a(n), b(n);
    std::vector<Ipp64fc> c(n);
    LD l1 = 0, l2 = 0, inf = 0, e = 0;
    for (int i = 0; i < n; ++i) {
      a[i] = u(rng), b[i] = u(rng), c[i] = {u(rng), u(rng)};
      const LD d = LD(a[i]) - b[i];
      l1 += fabsl(d), l2 += d * d, inf = std::max(inf, fabsl(d));
      e += LD(c[i].re) * c[i].re + LD(c[i].im) * c[i].im;
    }
    double r1, r2, ri, rc;
    ASSERT_EQ(K::ippsNormDiff_L1_64f(a.data(), b.data(), n, &r1), ippStsNoErr);
    ASSERT_EQ(K::ippsNormDiff_L2_64f(a.data(), b.data(), n, &r2), ippStsNoErr);
    ASSERT_EQ(K::ippsNormDiff_Inf_64f(a.data(), b.data(), n, &ri), ippStsNoErr);
    ASSERT_EQ(kv::own::SLNormDispatcher::ippsNorm_L2_64fc64f(c.data(), n, &rc), ippStsNoErr);
    // Tolerances grow with n, following the rounding of a sum of n terms.
    EXPECT_NEAR(r1, static_cast<double>(l1), 1e-13 * n);
    EXPECT_NEAR(r2, static_cast<double>(sqrtl(l2)), 1e-14 * n);
    // The infinity norm picks one of the differences, so it is compared exactly, with no
    // tolerance.
    EXPECT_EQ(ri, static_cast<double>(inf));
    EXPECT_NEAR(rc, static_cast<double>(sqrtl(e)), 1e-14 * n);
  }
  // |3 + 4i| = 5 exactly.
  const Ipp64fc z[1] = {{3, 4}};
  double r;
  ASSERT_EQ(kv::own::SLNormDispatcher::ippsNorm_L2_64fc64f(z, 1, &r), ippStsNoErr);
  EXPECT_EQ(r, 5.0);
  // The unqualified name must give the same result as the dispatcher call.
  ASSERT_EQ(ippsNorm_L2_64fc64f(z, 1, &r), ippStsNoErr);  // through the bound name
  EXPECT_EQ(r, 5.0);
  const double same[3] = {1, -2, 3};
  // x - x is zero for every item, so the maximum is exactly 0.
  ASSERT_EQ(K::ippsNormDiff_Inf_64f(same, same, 3, &r), ippStsNoErr);
  EXPECT_EQ(r, 0.0);
  // The difference at index 1 is NaN; the 3 comes from index 2.
  const double withNaN[3] = {1, kStatsNaN, 3}, zeros[3] = {0, 0, 0};
  ASSERT_EQ(K::ippsNormDiff_Inf_64f(withNaN, zeros, 3, &r), ippStsNoErr);
  EXPECT_EQ(r, 3.0);  // a NaN difference never replaces the running maximum
}

}  // namespace
