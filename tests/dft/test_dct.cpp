// Orthonormal DCT: every path against a long double direct sum, round trips,
// closed forms, plan facts and statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/ipps.h"
#include "kernels/test_fft_reference.h"

namespace own = kv::own::SLDispatcher;

namespace {

std::vector<long double> referenceDct(const std::vector<double>& x, bool inverse) {
  const size_t n = x.size();
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<long double> y(n);
  for (size_t a = 0; a < n; ++a) {
    long double s = 0;
    for (size_t b = 0; b < n; ++b) {
      const size_t k = inverse ? b : a, m = inverse ? a : b;
      const long double c = k == 0 ? std::sqrt(1.0L / n) : std::sqrt(2.0L / n);
      s += c * x[b] * std::cos(pi * (2 * m + 1) * k / (2 * n));
    }
    y[a] = s;
  }
  return y;
}

struct Plans {
  IppsDCTFwdSpec_64f* f = nullptr;
  IppsDCTInvSpec_64f* i = nullptr;
  Plans(int n, IppHintAlgorithm hint) {
    EXPECT_EQ(own::ippsDCTFwdInitAlloc_64f(&f, n, hint), ippStsNoErr);
    EXPECT_EQ(own::ippsDCTInvInitAlloc_64f(&i, n, hint), ippStsNoErr);
  }
  ~Plans() {
    own::ippsDCTFwdFree_64f(f);
    own::ippsDCTInvFree_64f(i);
  }
};

double relErr(const std::vector<long double>& ref, const std::vector<double>& got) {
  long double e = 0, r = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    e += (got[k] - ref[k]) * (got[k] - ref[k]);
    r += ref[k] * ref[k];
  }
  return double(std::sqrt(e / r));
}

// Paths: codelets 1, 2, 4, 8; fast 16, 32, 1024; FFT path 1024 and 2048
// with hint 2; direct 3, 5, 100; chirp-z 101, 120, 1000.
TEST(Dct, EveryPathMatchesDirectSumsAndRoundTrips) {
  struct Case {
    int n;
    IppHintAlgorithm hint;
  } cases[] = {{1, ippAlgHintNone},  {2, ippAlgHintNone},    {4, ippAlgHintNone},    {8, ippAlgHintNone},
               {16, ippAlgHintNone}, {32, ippAlgHintNone},   {1024, ippAlgHintNone}, {1024, ippAlgHintAccurate},
               {2048, ippAlgHintAccurate}, {512, ippAlgHintAccurate}, {3, ippAlgHintNone}, {5, ippAlgHintNone},
               {100, ippAlgHintNone}, {101, ippAlgHintNone}, {120, ippAlgHintAccurate}, {1000, ippAlgHintNone}};
  for (const auto& c : cases) {
    Plans p(c.n, c.hint);
    const auto x = kvtest::randomReal(c.n, 31 + c.n);
    std::vector<double> y(c.n), back(c.n), yi(c.n);
    ASSERT_EQ(own::ippsDCTFwd_64f(x.data(), y.data(), p.f, nullptr), ippStsNoErr);
    EXPECT_LT(relErr(referenceDct(x, false), y), kvtest::tolerance(c.n)) << "forward " << c.n;
    ASSERT_EQ(own::ippsDCTInv_64f(x.data(), yi.data(), p.i, nullptr), ippStsNoErr);
    EXPECT_LT(relErr(referenceDct(x, true), yi), kvtest::tolerance(c.n)) << "inverse " << c.n;
    ASSERT_EQ(own::ippsDCTInv_64f(y.data(), back.data(), p.i, nullptr), ippStsNoErr);
    std::vector<long double> xl(x.begin(), x.end());
    EXPECT_LT(relErr(xl, back), kvtest::tolerance(c.n)) << "round trip " << c.n;
    std::vector<double> inPlace = x;  // src = dst
    ASSERT_EQ(own::ippsDCTFwd_64f(inPlace.data(), inPlace.data(), p.f, nullptr), ippStsNoErr);
    EXPECT_EQ(inPlace, y) << c.n;
  }
}

TEST(Dct, ClosedForms) {
  Plans p4(4, ippAlgHintNone), p2(2, ippAlgHintNone);
  std::vector<double> ones(4, 1.0), y(4);
  ASSERT_EQ(own::ippsDCTFwd_64f(ones.data(), y.data(), p4.f, nullptr), ippStsNoErr);
  EXPECT_NEAR(y[0], 2.0, 1e-15);
  for (int k = 1; k < 4; ++k) EXPECT_NEAR(y[k], 0.0, 1e-15);
  std::vector<double> two = {2, 0, 0, 0};
  ASSERT_EQ(own::ippsDCTInv_64f(two.data(), y.data(), p4.i, nullptr), ippStsNoErr);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(y[k], 1.0, 1e-15);
  double x2[2] = {3, 1}, y2[2];
  ASSERT_EQ(own::ippsDCTFwd_64f(x2, y2, p2.f, nullptr), ippStsNoErr);
  EXPECT_EQ(y2[0], 4 * 0.7071067811865476);
  EXPECT_EQ(y2[1], 2 * 0.7071067811865476);
}

TEST(Dct, StatusesAndKinds) {
  Plans p(16, ippAlgHintNone);
  double d[16] = {};
  IppsDCTFwdSpec_64f* f = nullptr;
  EXPECT_EQ(own::ippsDCTFwdInitAlloc_64f(nullptr, 4, ippAlgHintNone), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDCTFwdInitAlloc_64f(&f, 0, ippAlgHintNone), ippStsSizeErr);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(own::ippsDCTFwd_64f(d, d, nullptr, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDCTInv_64f(nullptr, d, reinterpret_cast<IppsDCTInvSpec_64f*>(p.f), nullptr),
            ippStsContextMatchErr);
  EXPECT_EQ(own::ippsDCTFwd_64f(d, nullptr, p.f, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDCTInvFree_64f(reinterpret_cast<IppsDCTInvSpec_64f*>(p.f)), ippStsContextMatchErr);
  EXPECT_EQ(own::ippsDCTFwd_64f(d, d, p.f, nullptr), ippStsNoErr);  // still usable
}

}  // namespace
