// The 16-bit test-signal kernels: tone, triangle, uniform and Gaussian noise,
// ramp and threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/SLKernelUtil.h"
#include "kernels/ipps.h"

namespace {

namespace al = kv::own::ALDispatcher;
// The same constant in long double for the reference arithmetic and in double for range checks;
// the float rounding of kTwoPiD lies above 2 pi.
constexpr long double kTwoPi = 6.283185307179586L;
constexpr double kTwoPiD = 6.283185307179586;

// Circular distance between two phases.
long double PhaseDist(long double a, long double b) {
  // fmod reduces the absolute difference into one turn, and the shorter way round is taken: phases
  // 0.1 and 2 pi - 0.1 are 0.2 apart.
  long double d = std::fmod(std::fabs(a - b), kTwoPi);
  return std::min(d, kTwoPi - d);
}

// ---------------------------------------------------------------- truncation

// The samples' truncation toward zero, at the values where rounding to
// double would cross an integer: one extended step below n (or above -n)
// truncates to n - 1 (to -(n - 1)); n itself stays n.
TEST(AlTruncation, AValueAHairFromAnIntegerTruncatesTowardZero) {
  // Each case pairs a long double input with the integer that truncation toward zero must give.
  struct TCase {
    long double V;
    int64_t Want;
  };
  // big + 1 is 2^31, and -big - 2 is -2^31 - 1. One step toward zero from each must truncate to
  // 2147483647 and to -2147483648.
  const long double big = 2147483647.0L;
  const TCase cases[] = {
      {3.0L, 3},
      {std::nextafter(3.0L, 0.0L), 2},
      {std::nextafter(3.0L, 4.0L), 3},
      {-3.0L, -3},
      {std::nextafter(-3.0L, 0.0L), -2},
      {std::nextafter(-3.0L, -4.0L), -3},
      {std::nextafter(1.0L, 0.0L), 0},
      {std::nextafter(-1.0L, 0.0L), 0},
      {0.0L, 0},
      {-0.0L, 0},
      {32767.5L, 32767},
      {-32768.5L, -32768},
      {std::nextafter(32768.0L, 0.0L), 32767},
      {std::nextafter(-32769.0L, 0.0L), -32768},
      {std::nextafter(big + 1.0L, 0.0L), 2147483647},
      {std::nextafter(-big - 2.0L, 0.0L), -2147483648LL},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(kv::own::util::truncExt(c.V), c.Want) << static_cast<double>(c.V);
  }
}

// ---------------------------------------------------------------- tone

struct TToneErr {
  bool NullPhase, NullDst;
  int Len;
  Ipp16s Magn;
  float Freq, Phase;
  IppStatus Want;
};

TEST(AlTone, ChecksRunInOrderAndAnErrorWritesNothing) {
  // The cases fix the order in which arguments are checked. The phase pointer comes first, then
  // the magnitude (0 and -5 are rejected), then the frequency (both -0.01 and 0.5 are rejected),
  // then the phase (negative values and the float 2 pi are rejected), then the destination pointer
  // and finally the length. NaN is rejected as a frequency and as a phase.
  const TToneErr cases[] = {
      {true, true, 0, 0, 0.7f, -1.0f, ippStsNullPtrErr},   // phase pointer first
      {false, true, 0, 0, 0.7f, -1.0f, ippStsToneMagnErr},  // then magnitude
      {false, true, 0, -5, 0.1f, 0.0f, ippStsToneMagnErr},
      {false, true, 0, 100, -0.01f, -1.0f, ippStsToneFreqErr},
      {false, true, 0, 100, 0.5f, -1.0f, ippStsToneFreqErr},
      {false, true, 0, 100, 0.25f, -0.001f, ippStsTonePhaseErr},
      {false, true, 0, 100, 0.25f, static_cast<float>(kTwoPiD), ippStsTonePhaseErr},  // 6.2831855 > 2pi
      {false, true, 0, 100, 0.25f, 1.0f, ippStsNullPtrErr},
      {false, false, 0, 100, 0.25f, 1.0f, ippStsSizeErr},
      {false, false, -3, 100, 0.25f, 1.0f, ippStsSizeErr},
      {false, false, 4, 100, std::nanf(""), 1.0f, ippStsToneFreqErr},
      {false, false, 4, 100, 0.25f, std::nanf(""), ippStsTonePhaseErr},
  };
  for (const TToneErr& c : cases) {
    Ipp16s dst[4] = {7, 7, 7, 7};
    float phase = c.Phase;
    IppStatus st = al::ippsTone_Direct_16s(c.NullDst ? nullptr : dst, c.Len, c.Magn, c.Freq,
                                           c.NullPhase ? nullptr : &phase, ippAlgHintNone);
    EXPECT_EQ(st, c.Want) << c.Magn << " " << c.Freq << " " << c.Phase;
    // A NaN phase never compares equal to itself, so it is matched with isnan instead.
    EXPECT_TRUE(phase == c.Phase || (std::isnan(phase) && std::isnan(c.Phase)));
    EXPECT_EQ(dst[0], 7);
  }
}

struct TTone {
  Ipp16s Magn;
  float Freq, Phase;
  int Len;
};

// Samples against magn*cos(2 pi f n + phase), returned phase against the
// phase of the sample after the block; two blocks continue one tone.
TEST(AlTone, FollowsTheClosedFormAcrossCalls) {
  // The cases include frequency 0, the quarter frequency, a phase just under 2 pi and lengths from
  // 1 to 4096.
  const TTone cases[] = {
      {32767, 1000.0f / 48000.0f, 0.0f, 1024}, {4095, 0.1234f, 1.0f, 7}, {100, 0.49f, 3.0f, 513},
      {20000, 0.001f, 6.28f, 4096},            {1, 0.3f, 0.5f, 5},      {30000, 0.25f, 0.0f, 6},
      {12345, 0.0f, 2.0f, 9},                  {32767, 0.017f, 0.25f, 1}, {32767, 0.017f, 0.25f, 2},
      {32767, 0.017f, 0.25f, 3},               {32767, 0.017f, 0.25f, 4},
  };
  for (const TTone& c : cases) {
    std::vector<Ipp16s> a(c.Len), b(c.Len);
    float phase = c.Phase;
    ASSERT_EQ(al::ippsTone_Direct_16s(a.data(), c.Len, c.Magn, c.Freq, &phase, ippAlgHintNone), ippStsNoErr);
    // mid keeps the phase returned by the first call. The second call starts from it, so the two
    // blocks should form one continuous tone.
    const float mid = phase;
    ASSERT_EQ(al::ippsTone_Direct_16s(b.data(), c.Len, c.Magn, c.Freq, &phase, ippAlgHintNone), ippStsNoErr);
    const long double w = kTwoPi * c.Freq;
    // The tolerance on the returned phase doubles for the second block because its error can add
    // to the first block's.
    EXPECT_LE(PhaseDist(mid, c.Phase + w * c.Len), 1e-6L) << c.Freq;
    EXPECT_LE(PhaseDist(phase, c.Phase + 2 * w * c.Len), 2e-6L) << c.Freq;
    EXPECT_GE(mid, 0.0f);
    EXPECT_LT(static_cast<double>(mid), kTwoPiD);
    for (int n = 0; n < 2 * c.Len; ++n) {
      const long double ref = c.Magn * std::cos(c.Phase + w * n);
      const int got = n < c.Len ? a[n] : b[n - c.Len];
      // Each sample must lie within 1 of the truncated closed form and never exceed the magnitude.
      EXPECT_LE(std::fabs(got - std::trunc(ref)), 1.0L) << "f=" << c.Freq << " n=" << n;
      EXPECT_LE(std::abs(got), c.Magn);
    }
  }
}

TEST(AlTone, QuarterFrequencyGivesTheExactFourSampleCycle) {
  Ipp16s d[8];
  float phase = 0.0f;
  ASSERT_EQ(al::ippsTone_Direct_16s(d, 8, 1000, 0.25f, &phase, ippAlgHintNone), ippStsNoErr);
  // At a quarter of the sample rate each step adds pi/2, so cos cycles through 1, 0, -1, 0.
  const Ipp16s want[8] = {1000, 0, -1000, 0, 1000, 0, -1000, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i], want[i]) << i;
  phase = 0.0f;
  ASSERT_EQ(al::ippsTone_Direct_16s(d, 4, 1000, 0.25f, &phase, ippAlgHintNone), ippStsNoErr);
  // Four samples advance the phase by exactly 2 pi, and the returned phase reduces to 0.
  EXPECT_EQ(phase, 0.0f);  // 2 pi reduces to 0
}

TEST(AlTone, LengthOneAdvancesThePhaseAndZeroFrequencyHolds) {
  Ipp16s d[5];
  float phase = 1.0f;
  ASSERT_EQ(al::ippsTone_Direct_16s(d, 1, 3000, 0.1f, &phase, ippAlgHintNone), ippStsNoErr);
  EXPECT_EQ(d[0], static_cast<Ipp16s>(std::trunc(3000.0L * std::cos(1.0L))));
  // The phase grows by 2 pi times the float frequency, 0.1f.
  EXPECT_NEAR(phase, 1.0 + kTwoPiD * 0.1f, 1e-6);
  phase = 2.5f;
  ASSERT_EQ(al::ippsTone_Direct_16s(d, 5, 3000, 0.0f, &phase, ippAlgHintNone), ippStsNoErr);
  // A frequency of 0 leaves the phase unchanged and makes every sample equal to the first.
  EXPECT_EQ(phase, 2.5f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d[i], static_cast<Ipp16s>(std::trunc(3000.0L * std::cos(2.5L))));
}

// A block whose end phase reduces to just below 2 pi, where single precision
// rounds it up to 2 pi itself: the tone must keep running through it.
TEST(AlTone, PhaseThatRoundsUpToTwoPiWrapsAndTheToneRunsOn) {
  // The frequency, block length and start phase are chosen so that the exact end phase is below 2
  // pi but its float rounding is not; the two asserts that follow verify this.
  const float f = 1.0f / 1024.0f;
  const int len = 726;
  float phase = 0x1.d418e8p+0f;
  // Independently: the exact end phase lies below 2 pi but rounds to it.
  const long double end = std::fmod(phase + kTwoPi * f * len, kTwoPi);
  ASSERT_LT(end, kTwoPi);
  ASSERT_GE(static_cast<double>(static_cast<float>(end)), kTwoPiD);

  std::vector<Ipp16s> d(len);
  int wraps = 0;
  // Over 20000 calls each returned phase must stay in [0, 2 pi) and match the advanced input
  // phase. wraps counts the calls that returned exactly 0.
  for (int call = 0; call < 20000; ++call) {
    const float in = phase;
    ASSERT_EQ(al::ippsTone_Direct_16s(d.data(), len, 32767, f, &phase, ippAlgHintNone), ippStsNoErr) << call;
    ASSERT_GE(phase, 0.0f);
    ASSERT_LT(static_cast<double>(phase), kTwoPiD);
    ASSERT_LE(PhaseDist(phase, in + kTwoPi * f * len), 1e-6L) << call;
    if (phase == 0.0f) ++wraps;
    // Every 1000th block is also compared with the closed form, sampling every 37th sample.
    if (call % 1000 == 0) {
      for (int n = 0; n < len; n += 37)
        ASSERT_LE(std::fabs(d[n] - std::trunc(32767.0L * std::cos(in + kTwoPi * f * n))), 1.0L) << call;
    }
  }
  EXPECT_GE(wraps, 1);
}

// ---------------------------------------------------------------- triangle

long double TriangleRef(long double m, long double h, long double phi) {
  // For asymmetry h, the wave falls from m to -m over pi + h of the phase and rises back over pi -
  // h. With h = 0 the trough lies at pi.
  phi = std::fmod(phi, kTwoPi);
  const long double lf = 3.141592653589793L + h, lr = 3.141592653589793L - h;
  return phi < lf ? m * (1 - 2 * phi / lf) : m * (2 * (phi - lf) / lr - 1);
}

TEST(AlTriangle, ChecksRunInOrder) {
  // The cases fix the order of checks: phase pointer, magnitude, frequency, asymmetry, phase,
  // destination pointer, then length. A NaN asymmetry is rejected. Because the float value of pi
  // lies above pi, it is rejected as an asymmetry, as is its negative.
  const float pi = static_cast<float>(3.141592653589793);
  struct {
    bool NullPhase, NullDst;
    int Len;
    Ipp16s Magn;
    float Freq, Asym, Phase;
    IppStatus Want;
  } cases[] = {
      {true, true, 0, 0, 1.0f, 9.0f, -1.0f, ippStsNullPtrErr},
      {false, true, 0, 0, 1.0f, 9.0f, -1.0f, ippStsTrnglMagnErr},
      {false, true, 0, 10, 0.5f, 9.0f, -1.0f, ippStsTrnglFreqErr},
      {false, true, 0, 10, -0.1f, 0.0f, 0.0f, ippStsTrnglFreqErr},
      {false, true, 0, 10, 0.1f, pi, -1.0f, ippStsTrnglAsymErr},   // single pi lies above pi
      {false, true, 0, 10, 0.1f, -pi, -1.0f, ippStsTrnglAsymErr},  // and single -pi below -pi
      {false, true, 0, 10, 0.1f, 0.0f, -1.0f, ippStsTrnglPhaseErr},
      {false, true, 0, 10, 0.1f, 0.0f, static_cast<float>(kTwoPiD), ippStsTrnglPhaseErr},
      {false, true, 0, 10, 0.1f, 0.0f, 0.0f, ippStsNullPtrErr},
      {false, false, 0, 10, 0.1f, 0.0f, 0.0f, ippStsSizeErr},
      {false, false, 2, 10, 0.1f, std::nanf(""), 0.0f, ippStsTrnglAsymErr},
  };
  for (const auto& c : cases) {
    Ipp16s d[2] = {7, 7};
    float phase = c.Phase;
    EXPECT_EQ(al::ippsTriangle_Direct_16s(c.NullDst ? nullptr : d, c.Len, c.Magn, c.Freq, c.Asym,
                                          c.NullPhase ? nullptr : &phase),
              c.Want);
    EXPECT_EQ(phase, c.Phase);
    EXPECT_EQ(d[0], 7);
  }
}

TEST(AlTriangle, FollowsTheClosedFormAcrossCallsForEveryAsymmetry) {
  // The cases include both signs of asymmetry, values near plus and minus pi, and a frequency of
  // 0.
  struct {
    Ipp16s Magn;
    float Freq, Asym, Phase;
    int Len;
  } cases[] = {
      {10000, 0.01f, 0.0f, 0.0f, 333}, {32767, 0.1f, 1.0f, 2.0f, 101}, {5000, 0.37f, -2.5f, 5.0f, 64},
      {20000, 0.003f, 3.0f, 0.1f, 800}, {100, 0.45f, -3.1f, 6.2f, 50}, {20000, 0.0f, 0.5f, 1.0f, 10},
  };
  for (const auto& c : cases) {
    std::vector<Ipp16s> a(c.Len), b(c.Len);
    float phase = c.Phase;
    ASSERT_EQ(al::ippsTriangle_Direct_16s(a.data(), c.Len, c.Magn, c.Freq, c.Asym, &phase), ippStsNoErr);
    const float mid = phase;
    ASSERT_EQ(al::ippsTriangle_Direct_16s(b.data(), c.Len, c.Magn, c.Freq, c.Asym, &phase), ippStsNoErr);
    const long double w = kTwoPi * c.Freq;
    EXPECT_LE(PhaseDist(mid, c.Phase + w * c.Len), 1e-6L);
    for (int n = 0; n < 2 * c.Len; ++n) {
      // The second block's reference starts from the returned phase mid rather than from the
      // closed form, so only continuity with that phase is tested.
      const long double phi = n < c.Len ? c.Phase + w * n : mid + w * (n - c.Len);
      const long double ref = TriangleRef(c.Magn, c.Asym, phi);
      const int got = n < c.Len ? a[n] : b[n - c.Len];
      // Slope per sample bounds the effect of the single-precision phase.
      EXPECT_LE(std::fabs(got - std::trunc(ref)), 1.0L + 1e-3L * c.Magn) << c.Freq << " " << c.Asym << " n=" << n;
    }
  }
}

TEST(AlTriangle, SymmetricStartsAtThePeakAndReachesTheTroughAtHalfPeriod) {
  Ipp16s d[17];
  float phase = 0.0f;
  // A frequency of 1/16 means 16 samples per period. Sample 2 lies at phi = pi/4, where 1600 * (1
  // - 2 * (pi/4) / pi) = 800.
  ASSERT_EQ(al::ippsTriangle_Direct_16s(d, 17, 1600, 1.0f / 16, 0.0f, &phase), ippStsNoErr);
  EXPECT_EQ(d[0], 1600);
  EXPECT_EQ(d[4], 0);
  EXPECT_EQ(d[8], -1600);
  EXPECT_EQ(d[12], 0);
  EXPECT_EQ(d[16], 1600);
  EXPECT_EQ(d[2], 800);
  EXPECT_EQ(d[10], -800);
}

TEST(AlTriangle, PhaseThatRoundsUpToTwoPiWrapsToo) {
  const float f = 1.0f / 1024.0f;
  // This reuses the start phase and frequency of the tone wrap test, with 726 samples.
  float phase = 0x1.d418e8p+0f;
  const long double end = std::fmod(phase + kTwoPi * f * 726, kTwoPi);
  ASSERT_GE(static_cast<double>(static_cast<float>(end)), kTwoPiD);
  std::vector<Ipp16s> d(726);
  ASSERT_EQ(al::ippsTriangle_Direct_16s(d.data(), 726, 1000, f, 0.5f, &phase), ippStsNoErr);
  EXPECT_EQ(phase, 0.0f);
  ASSERT_EQ(al::ippsTriangle_Direct_16s(d.data(), 726, 1000, f, 0.5f, &phase), ippStsNoErr);
  // A returned phase of exactly 0 restarts the wave at phi = 0, where TriangleRef gives the full
  // magnitude.
  EXPECT_EQ(d[0], 1000);  // the next block starts at the peak
}

// ---------------------------------------------------------------- noise

// The combined generator written out with 64-bit arithmetic.
struct TRefGen {
  // a starts as the seed, and b and c are the next two steps of the 32-bit linear congruential
  // map.
  explicit TRefGen(uint32_t s) {
    auto l = [](uint64_t x) { return (x * 69069ull + 1013904243ull) & 0xFFFFFFFFull; };
    a = s;
    b = l(a);
    c = l(b);
  }
  int64_t Step() {
    // Each step advances g by the same linear congruential map. It then forms b - c + borrow
    // modulo 2^32.
    g = (g * 69069ull + 1013904243ull) & 0xFFFFFFFFull;
    int64_t t = static_cast<int64_t>(b) - static_cast<int64_t>(c) + borrow;
    uint64_t tu = static_cast<uint64_t>(t) & 0xFFFFFFFFull;
    // When the difference has bit 31 set, borrow becomes -1 for the next step and 18 more is
    // subtracted modulo 2^32. Otherwise borrow is cleared.
    if (tu >= 0x80000000ull) {
      borrow = -1;
      tu = (tu + 0x100000000ull - 18) & 0xFFFFFFFFull;
    } else {
      borrow = 0;
    }
    c = b;
    b = a;
    a = tu;
    // The output is the new a plus g modulo 2^32, read as a signed 32-bit value in [-2^31, 2^31).
    const uint64_t sum = (tu + g) & 0xFFFFFFFFull;
    return sum >= 0x80000000ull ? static_cast<int64_t>(sum) - 0x100000000ll : static_cast<int64_t>(sum);
  }
  uint64_t a, b, c, g = 1131199209ull;
  int64_t borrow = -1;
};

TEST(AlNoise, UniformFollowsTheCombinedGenerator) {
  struct {
    Ipp16s Low, High;
    uint32_t Seed;
    int Len;
  } cases[] = {{-32768, 32767, 0u, 1000}, {-1000, 1000, 12345u, 257}, {0, 1, 0xFFFFFFFFu, 64},
               {500, -500, 77u, 100},     {-7, -7, 5u, 10}};
  for (const auto& c : cases) {
    std::vector<Ipp16s> d(c.Len);
    unsigned seed = c.Seed;
    ASSERT_EQ(al::ippsRandUniform_Direct_16s(d.data(), c.Len, c.Low, c.High, &seed), ippStsNoErr);
    TRefGen ref(c.Seed);
    const int lo = std::min(c.Low, c.High), hi = std::max(c.Low, c.High);
    for (int i = 0; i < c.Len; ++i) {
      // Expected sample: midpoint + (High - Low) * Step / 2^32, truncated toward zero, which keeps
      // it between the two bounds.
      const long double v = (c.Low + c.High) / 2.0L + (c.High - c.Low) * std::ldexp(1.0L, -32) * ref.Step();
      EXPECT_EQ(d[i], static_cast<Ipp16s>(std::trunc(v))) << i;
      EXPECT_GE(d[i], lo);
      EXPECT_LE(d[i], hi);
    }
    // The seed written back equals the reference generator's a after the last step.
    EXPECT_EQ(seed, ref.a);
  }
}

TEST(AlNoise, UniformRestartsFromTheSeedOnEveryCall) {
  std::vector<Ipp16s> one(200), two(200), whole(400);
  unsigned s1 = 99, s2 = 99;
  ASSERT_EQ(al::ippsRandUniform_Direct_16s(one.data(), 200, -30000, 30000, &s1), ippStsNoErr);
  ASSERT_EQ(al::ippsRandUniform_Direct_16s(two.data(), 200, -30000, 30000, &s2), ippStsNoErr);
  // Two calls from the same seed give identical samples and identical returned seeds.
  EXPECT_EQ(one, two);
  EXPECT_EQ(s1, s2);
  unsigned s = 99;
  ASSERT_EQ(al::ippsRandUniform_Direct_16s(whole.data(), 400, -30000, 30000, &s), ippStsNoErr);
  // The 400-sample block matches the first block over its first 200 samples. A second 200-sample
  // call from the returned seed s1, however, differs from the second half of that block. This fits
  // TRefGen, where only a is handed back, while b, c, g and borrow restart from the seed and fixed
  // values.
  ASSERT_EQ(al::ippsRandUniform_Direct_16s(two.data(), 200, -30000, 30000, &s1), ippStsNoErr);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), whole.begin()));
  EXPECT_FALSE(std::equal(two.begin(), two.end(), whole.begin() + 200));
}

TEST(AlNoise, GaussFollowsThePolarMethodOnTheCombinedGenerator) {
  struct {
    Ipp16s Mean, Stdev;
    uint32_t Seed;
    int Len;
  } cases[] = {{0, 1000, 1u, 1}, {0, 1000, 1u, 2}, {100, 3000, 42u, 501}, {-20000, 20000, 7u, 300}};
  for (const auto& c : cases) {
    std::vector<Ipp16s> d(c.Len);
    unsigned seed = c.Seed;
    ASSERT_EQ(al::ippsRandGauss_Direct_16s(d.data(), c.Len, c.Mean, c.Stdev, &seed), ippStsNoErr);
    TRefGen ref(c.Seed);
    auto sat = [](long double v) -> Ipp16s {
      return v >= 32767 ? 32767 : v <= -32768 ? -32768 : static_cast<Ipp16s>(std::trunc(v));
    };
    std::vector<Ipp16s> want;
    // Each accepted pair yields two samples, so Len/2 + 1 pairs cover odd lengths.
    for (int pairs = 0; pairs < c.Len / 2 + 1; ++pairs) {
      long double u1, u2, s;
      do {
        // Steps are scaled by 2^-31 into [-1, 1). A pair is rejected when s >= 1 or s == 0, and
        // new steps are drawn.
        u1 = std::ldexp(static_cast<long double>(ref.Step()), -31);
        u2 = std::ldexp(static_cast<long double>(ref.Step()), -31);
        s = u1 * u1 + u2 * u2;
      } while (s >= 1 || s == 0);
      const long double f = std::sqrt(-2 * std::log(s) / s);
      // The scaled u2 is emitted before u1, so the sample order within each pair matters. sat
      // clips to the 16-bit range before truncating.
      want.push_back(sat(c.Mean + c.Stdev * f * u2));
      want.push_back(sat(c.Mean + c.Stdev * f * u1));
    }
    // A tolerance of 1 allows for differences in the last rounding step.
    for (int i = 0; i < c.Len; ++i) EXPECT_NEAR(d[i], want[i], 1) << i;
    EXPECT_EQ(seed, ref.a);
  }
  // The spread of a long block.
  std::vector<Ipp16s> d(100000);
  unsigned seed = 2024;
  ASSERT_EQ(al::ippsRandGauss_Direct_16s(d.data(), 100000, 0, 1000, &seed), ippStsNoErr);
  long double sum = 0, sq = 0;
  for (Ipp16s v : d) sum += v, sq += static_cast<long double>(v) * v;
  // 100000 samples must have a mean within 15 of 0 and an RMS within 15 of the requested
  // deviation, 1000.
  EXPECT_NEAR(sum / 100000, 0, 15);
  EXPECT_NEAR(std::sqrt(sq / 100000), 1000, 15);
}

TEST(AlNoise, StatusChecks) {
  Ipp16s d[2] = {7, 7};
  unsigned seed = 5;
  EXPECT_EQ(al::ippsRandUniform_Direct_16s(nullptr, 2, 0, 1, &seed), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsRandUniform_Direct_16s(d, 2, 0, 1, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsRandUniform_Direct_16s(d, 0, 0, 1, &seed), ippStsSizeErr);
  // A null destination with length 0 still gives ippStsNullPtrErr, so the pointers are checked
  // before the length. On error neither the seed nor the destination changes.
  EXPECT_EQ(al::ippsRandGauss_Direct_16s(nullptr, 0, 0, 1, &seed), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsRandGauss_Direct_16s(d, 2, 0, 1, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsRandGauss_Direct_16s(d, -1, 0, 1, &seed), ippStsSizeErr);
  EXPECT_EQ(seed, 5u);
  EXPECT_EQ(d[0], 7);
}

// ---------------------------------------------------------------- ramp, threshold

TEST(AlRamp, RoundsHalfAwayFromZeroAndSaturates) {
  // Sample i is Offset + Slope * i, rounded half away from zero and saturated: 0.5 gives 1, 1.5
  // gives 2 and 2.5 gives 3.
  struct {
    float Offset, Slope;
    std::vector<Ipp16s> Want;
  } cases[] = {
      {0.0f, 0.5f, {0, 1, 1, 2, 2, 3}},
      {-0.5f, 0.0f, {-1, -1}},
      {40000.0f, 1.0f, {32767, 32767, 32767}},
      {-32767.0f, -0.5f, {-32767, -32768, -32768, -32768}},
      {32766.4f, 0.3f, {32766, 32767, 32767}},
      {-1.5f, 1.0f, {-2, -1, 1, 2}},  // -1.5 -> -2, -0.5 -> -1, 0.5 -> 1, 1.5 -> 2
  };
  for (const auto& c : cases) {
    std::vector<Ipp16s> d(c.Want.size());
    ASSERT_EQ(kv::own::ALRampDispatcher::ippsVectorRamp_16s(d.data(), static_cast<int>(d.size()), c.Offset, c.Slope),
              ippStsNoErr);
    EXPECT_EQ(d, c.Want) << c.Offset << " " << c.Slope;
  }
  Ipp16s d[1];
  EXPECT_EQ(kv::own::ALRampDispatcher::ippsVectorRamp_16s(nullptr, 1, 0, 0), ippStsNullPtrErr);
  EXPECT_EQ(kv::own::ALRampDispatcher::ippsVectorRamp_16s(d, 0, 0, 0), ippStsSizeErr);
}

TEST(AlThreshold, ReplacesOnlySamplesOutsideTheLevels) {
  struct {
    Ipp16s LoLevel, LoValue, HiLevel, HiValue;
    std::vector<Ipp16s> In, Want;
    IppStatus Status;
  } cases[] = {
      {-10, -100, 10, 100, {-11, -10, 0, 10, 11, -32768, 32767}, {-100, -10, 0, 10, 100, -100, 100}, ippStsNoErr},
      {5, 1, 5, 9, {4, 5, 6}, {1, 5, 9}, ippStsNoErr},
      {6, 1, 5, 9, {4, 5, 6}, {4, 5, 6}, ippStsThresholdErr},
  };
  for (auto& c : cases) {
    std::vector<Ipp16s> d = c.In;
    EXPECT_EQ(al::ippsThreshold_LTValGTVal_16s_I(d.data(), static_cast<int>(d.size()), c.LoLevel, c.LoValue,
                                                 c.HiLevel, c.HiValue),
              c.Status);
    EXPECT_EQ(d, c.Want);
  }
  Ipp16s d[1] = {0};
  EXPECT_EQ(al::ippsThreshold_LTValGTVal_16s_I(nullptr, 1, 0, 0, 0, 0), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsThreshold_LTValGTVal_16s_I(d, 0, 6, 0, 5, 0), ippStsSizeErr);  // length before levels
}

}  // namespace
