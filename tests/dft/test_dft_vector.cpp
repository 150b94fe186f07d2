// Vector and signal kernels of the DFT unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/ipps.h"

namespace own = kv::own::SLDispatcher;

namespace {

TEST(DftVector, NullAndSizeChecks) {
  Ipp64fc c[4]{};
  double d[4]{};
  Ipp32s s[4]{};
  unsigned seed = 1;
  double phase = 0;
  struct Case {
    const char* name;
    IppStatus got, want;
  } cases[] = {
      {"copy null", own::ippsCopy_64fc(nullptr, c, 0), ippStsNullPtrErr},
      {"copy size", own::ippsCopy_64fc(c, c, 0), ippStsSizeErr},
      {"move null", own::ippsMove_64fc(c, nullptr, 4), ippStsNullPtrErr},
      {"conj size", own::ippsConj_64fc(c, c, -1), ippStsSizeErr},
      {"flip null", own::ippsConjFlip_64fc(nullptr, c, 4), ippStsNullPtrErr},
      {"split null", own::ippsCplxToReal_64fc(c, d, nullptr, 4), ippStsNullPtrErr},
      {"imag size", own::ippsImag_64fc(c, d, 0), ippStsSizeErr},
      {"abs null", own::ippsAbs_64f(nullptr, d, 4), ippStsNullPtrErr},
      {"polar null", own::ippsPolarToCart_64fc(d, nullptr, c, 4), ippStsNullPtrErr},
      {"thresh order", own::ippsThreshold_LTValGTVal_64f_I(d, 4, 2.0, 0, 1.0, 0), ippStsThresholdErr},
      {"thresh nan", own::ippsThreshold_LTValGTVal_64f_I(d, 4, NAN, 0, 1.0, 0), ippStsThresholdErr},
      {"ramp size", own::ippsVectorRamp_64f(d, 0, 1, 1), ippStsSizeErr},
      {"haar null", own::ippsWTHaarFwd_64f(d, 4, d, nullptr), ippStsNullPtrErr},
      {"convert size", own::ippsConvert_64f32s_Sfs(d, s, 0, ippRndNear, 0), ippStsSizeErr},
      {"tone phase ptr", own::ippsTone_Direct_64f(d, 4, 1, 0.1, nullptr, ippAlgHintNone), ippStsNullPtrErr},
      {"tone magn", own::ippsTone_Direct_64f(nullptr, 0, 0, 0.6, &phase, ippAlgHintNone), ippStsToneMagnErr},
      {"tone freq", own::ippsTone_Direct_64f(d, 4, 1, 0.5, &phase, ippAlgHintNone), ippStsToneFreqErr},
      {"tone dst", own::ippsTone_Direct_64f(nullptr, 4, 1, 0.1, &phase, ippAlgHintNone), ippStsNullPtrErr},
      {"tri asym", own::ippsTriangle_Direct_64f(d, 4, 1, 0.1, 3.2, &phase), ippStsTrnglAsymErr},
      {"tri freq", own::ippsTriangle_Direct_64f(d, 4, 1, -0.1, 0, &phase), ippStsTrnglFreqErr},
      {"gauss seed", own::ippsRandGauss_Direct_64f(d, 4, 0, 1, nullptr), ippStsNullPtrErr},
      {"gauss size", own::ippsRandGauss_Direct_64f(d, 0, 0, 1, &seed), ippStsSizeErr},
      {"goertz freq", own::ippsGoertz_64fc(c, 4, c, 1.0), ippStsRelFreqErr},
      {"median size", own::ippsFilterMedian_64f(d, d, 4, 0), ippStsSizeErr},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.name;
  EXPECT_EQ(phase, 0.0);
}

// Parameters that are not numbers, or infinite where a magnitude is asked
// for, fail the range checks like any value out of range: no vector of NaN
// with success, nothing written, phase and seed kept.
TEST(DftVector, NaNAndInfiniteParametersAreOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> d(8, 7.0);
  double phase = 0.5;
  unsigned seed = 99;
  struct Case {
    const char* Name;
    IppStatus Got, Want;
  } cases[] = {
      {"tone magn NaN", own::ippsTone_Direct_64f(d.data(), 8, nan, 0.1, &phase, ippAlgHintNone), ippStsToneMagnErr},
      {"tone magn inf", own::ippsTone_Direct_64f(d.data(), 8, inf, 0.1, &phase, ippAlgHintNone), ippStsToneMagnErr},
      {"triangle magn NaN", own::ippsTriangle_Direct_64f(d.data(), 8, nan, 0.1, 0, &phase), ippStsTrnglMagnErr},
      {"triangle magn inf", own::ippsTriangle_Direct_64f(d.data(), 8, inf, 0.1, 0, &phase), ippStsTrnglMagnErr},
      {"gauss mean NaN", own::ippsRandGauss_Direct_64f(d.data(), 8, nan, 1, &seed), ippStsRangeErr},
      {"gauss mean inf", own::ippsRandGauss_Direct_64f(d.data(), 8, -inf, 1, &seed), ippStsRangeErr},
      {"gauss deviation NaN", own::ippsRandGauss_Direct_64f(d.data(), 8, 0, nan, &seed), ippStsRangeErr},
      {"gauss deviation inf", own::ippsRandGauss_Direct_64f(d.data(), 8, 0, inf, &seed), ippStsRangeErr},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
  EXPECT_EQ(d, std::vector<double>(8, 7.0));
  EXPECT_EQ(phase, 0.5);
  EXPECT_EQ(seed, 99u);
}

// Overlapping moves in both directions, also by half an element.
TEST(DftVector, MoveHandlesEveryOverlap) {
  for (int shift : {-3, -1, 1, 3}) {
    std::vector<double> buf(40);
    for (int i = 0; i < 40; ++i) buf[i] = i;
    const std::vector<double> orig = buf;
    auto* src = reinterpret_cast<Ipp64fc*>(buf.data() + 10);
    auto* dst = reinterpret_cast<Ipp64fc*>(buf.data() + 10 + shift);
    ASSERT_EQ(own::ippsMove_64fc(src, dst, 8), ippStsNoErr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[10 + shift + i], orig[10 + i]) << shift;
  }
  std::vector<Ipp64fc> same(5, {1, 2});
  EXPECT_EQ(own::ippsMove_64fc(same.data(), same.data(), 5), ippStsNoErr);
  EXPECT_EQ(same[4].im, 2.0);
}

double bruteMedian(const std::vector<double>& x, int i, int h) {
  std::vector<double> w;
  for (int j = i - h / 2; j <= i + h / 2; ++j) w.push_back(x[std::clamp(j, 0, int(x.size()) - 1)]);
  std::sort(w.begin(), w.end());
  return w[h / 2];
}

TEST(DftVector, MedianMatchesSortedWindows) {
  std::vector<double> x = {5, -1, 7, 3, 3, 9, -4, 0, 2, 8, 1, 6, -2, 4, -9};
  for (int mask : {1, 2, 3, 4, 5, 7, 8, 9, 31}) {
    const int h = mask % 2 ? mask : mask - 1;
    std::vector<double> y(x.size());
    EXPECT_EQ(own::ippsFilterMedian_64f(x.data(), y.data(), int(x.size()), mask),
              mask % 2 ? ippStsNoErr : ippStsEvenMedianMaskSize);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], bruteMedian(x, int(i), h)) << "mask " << mask << " i " << i;
    std::vector<double> z = x;  // in place
    own::ippsFilterMedian_64f(z.data(), z.data(), int(z.size()), mask);
    EXPECT_EQ(y, z);
  }
  std::vector<double> two = {3, 1}, out(2);
  EXPECT_EQ(own::ippsFilterMedian_64f(two.data(), out.data(), 2, 7), ippStsNoErr);
  EXPECT_EQ(out, two);
}

// NaN samples: the result stays inside the destination (checked by the
// sanitizers) and windows without NaN are unaffected.
TEST(DftVector, MedianWithNaNStaysInBounds) {
  std::vector<double> x(40);
  for (int i = 0; i < 40; ++i) x[i] = (i * 7) % 11;
  x[20] = NAN;
  x[21] = NAN;
  std::vector<double> y(40);
  for (int mask : {3, 5, 9}) {
    ASSERT_EQ(own::ippsFilterMedian_64f(x.data(), y.data(), 40, mask), ippStsNoErr);
    EXPECT_EQ(y[0], bruteMedian(x, 0, mask));
    EXPECT_EQ(y[39], bruteMedian(x, 39, mask));
  }
}

TEST(DftVector, GoertzelGivesTheDftBin) {
  const int n = 12;
  std::vector<Ipp64fc> x(n);
  for (int i = 0; i < n; ++i) x[i] = {std::sin(0.7 * i * i), std::cos(1.3 * i)};
  for (int k : {0, 1, 5}) {
    Ipp64fc v;
    ASSERT_EQ(own::ippsGoertz_64fc(x.data(), n, &v, double(k) / n), ippStsNoErr);
    long double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      const long double a = -2 * 3.141592653589793238L * j * k / n;
      re += x[j].re * std::cos(a) - x[j].im * std::sin(a);
      im += x[j].re * std::sin(a) + x[j].im * std::cos(a);
    }
    EXPECT_NEAR(v.re, double(re), 1e-12);
    EXPECT_NEAR(v.im, double(im), 1e-12);
  }
}

TEST(DftVector, ToneFollowsTheCosine) {
  std::vector<double> d(37);
  double phase = 1.0;
  ASSERT_EQ(own::ippsTone_Direct_64f(d.data(), 37, 2.5, 0.1, &phase, ippAlgHintNone), ippStsNoErr);
  for (int i = 0; i < 37; ++i) EXPECT_NEAR(d[i], 2.5 * std::cos(2 * M_PI * 0.1 * i + 1.0), 1e-12) << i;
  EXPECT_NEAR(phase, std::fmod(1.0 + 2 * M_PI * 0.1 * 37, 2 * M_PI), 1e-12);
  double p0 = 0.5;
  ASSERT_EQ(own::ippsTone_Direct_64f(d.data(), 5, 1.0, 0.0, &p0, ippAlgHintNone), ippStsNoErr);
  EXPECT_EQ(p0, 0.5);
  EXPECT_NEAR(d[4], std::cos(0.5), 1e-15);
}

// Symmetric triangle starting at phase 0: +m, falling to -m at phase pi.
TEST(DftVector, TriangleClosedForm) {
  std::vector<double> d(50);
  double phase = 0;
  const double f = 0.05, m = 2.0;
  ASSERT_EQ(own::ippsTriangle_Direct_64f(d.data(), 50, m, f, 0.0, &phase), ippStsNoErr);
  for (int i = 0; i < 50; ++i) {
    const double ph = std::fmod(2 * M_PI * f * i, 2 * M_PI);
    const double want = ph < M_PI ? m * (1 - 2 * ph / M_PI) : m * (2 * (ph - M_PI) / M_PI - 1);
    EXPECT_NEAR(d[i], want, 1e-12) << i;
  }
}

TEST(DftVector, GaussIsRepeatableAndUpdatesTheSeed) {
  std::vector<double> a(1001), b(1001);
  unsigned s1 = 12345, s2 = 12345;
  ASSERT_EQ(own::ippsRandGauss_Direct_64f(a.data(), 1001, 3.0, 2.0, &s1), ippStsNoErr);
  ASSERT_EQ(own::ippsRandGauss_Direct_64f(b.data(), 1001, 3.0, 2.0, &s2), ippStsNoErr);
  EXPECT_EQ(a, b);
  EXPECT_NE(s1, 12345u);
  double mean = 0, var = 0;
  for (double v : a) mean += v / 1001;
  for (double v : a) var += (v - mean) * (v - mean) / 1000;
  EXPECT_NEAR(mean, 3.0, 0.25);
  EXPECT_NEAR(std::sqrt(var), 2.0, 0.25);
  unsigned s3 = 7;
  double one;
  ASSERT_EQ(own::ippsRandGauss_Direct_64f(&one, 1, 0, 1, &s3), ippStsNoErr);
  EXPECT_NE(s3, 7u);
}

TEST(DftVector, HaarRoundTripsOddAndEven) {
  for (int len : {1, 6, 7}) {
    std::vector<double> x(len), lo(len), hi(len), y(len);
    for (int i = 0; i < len; ++i) x[i] = i * i - 3.5 * i;
    ASSERT_EQ(own::ippsWTHaarFwd_64f(x.data(), len, lo.data(), hi.data()), ippStsNoErr);
    ASSERT_EQ(own::ippsWTHaarInv_64f(lo.data(), hi.data(), y.data(), len), ippStsNoErr);
    EXPECT_EQ(x, y);
  }
}

TEST(DftVector, ConvertRoundsAndSaturates) {
  struct Case {
    double x;
    IppRoundMode mode;
    int sf;
    Ipp32s want;
  } cases[] = {{2.5, ippRndNear, 0, 2},   {3.5, ippRndNear, 0, 4},         {-2.5, ippRndNear, 0, -2},
               {5.0, ippRndNear, 1, 2},   {-2.7, ippRndZero, 0, -2},       {3.0e9, ippRndNear, 0, INT32_MAX},
               {NAN, ippRndNear, 0, INT32_MIN}, {-3.0e9, ippRndZero, 0, INT32_MIN}, {3.0, ippRndNear, -2, 12}};
  for (const auto& c : cases) {
    Ipp32s out = 0;
    ASSERT_EQ(own::ippsConvert_64f32s_Sfs(&c.x, &out, 1, c.mode, c.sf), ippStsNoErr);
    EXPECT_EQ(out, c.want) << c.x << " sf " << c.sf;
  }
}

TEST(DftVector, ThresholdAndElementwise) {
  std::vector<double> d = {-5, 0, NAN, 1, 3, 9};
  ASSERT_EQ(own::ippsThreshold_LTValGTVal_64f_I(d.data(), 6, 0.0, -1.0, 3.0, 4.0), ippStsNoErr);
  EXPECT_EQ(d, (std::vector<double>{-1, 0, -1, 1, 3, 4}));
  std::vector<Ipp64fc> c = {{1, 2}, {3, -4}, {-5, 6}};
  std::vector<Ipp64fc> f(3);
  ASSERT_EQ(own::ippsConjFlip_64fc(c.data(), f.data(), 3), ippStsNoErr);
  EXPECT_EQ(f[0].re, -5);
  EXPECT_EQ(f[0].im, -6);
  EXPECT_EQ(f[2].im, -2);
  ASSERT_EQ(own::ippsConjFlip_64fc(c.data(), c.data(), 3), ippStsNoErr);  // in place
  EXPECT_EQ(c[0].re, f[0].re);
  EXPECT_EQ(c[1].im, f[1].im);
  EXPECT_EQ(c[2].im, f[2].im);
  std::vector<double> m(3), p(3);
  ASSERT_EQ(own::ippsCartToPolar_64fc(f.data(), m.data(), p.data(), 3), ippStsNoErr);
  std::vector<Ipp64fc> back(3);
  ASSERT_EQ(own::ippsPolarToCart_64fc(m.data(), p.data(), back.data(), 3), ippStsNoErr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(back[i].re, f[i].re, 1e-14);
    EXPECT_NEAR(back[i].im, f[i].im, 1e-14);
  }
  std::vector<double> r(4);
  ASSERT_EQ(own::ippsVectorRamp_64f(r.data(), 4, 0.5f, 0.25f), ippStsNoErr);
  EXPECT_EQ(r, (std::vector<double>{0.5, 0.75, 1.0, 1.25}));
}

}  // namespace
