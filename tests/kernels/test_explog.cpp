// Exponential, logarithm, polar forms and generated vectors: argument
// checks, special values, accuracy against long double references and the
// uniform generators against an independent model of their sequence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "kernels/ipps.h"

namespace {

namespace K = kv::own::SLBasicDispatcher;
using LD = long double;
// Compared as an exact value, this is the overflow result for large arguments and the log of
// +infinity.
const double kExpLogInf = std::numeric_limits<double>::infinity();
const double kExpLogPi = std::numbers::pi;
// Tests compare results through their bit patterns, so +0 and -0 differ, and NaN sign and payload
// bits count where plain == would not.
uint64_t expLogBits(double x) { return std::bit_cast<uint64_t>(x); }

// Distance in units in the last place between two doubles of the same sign.
int64_t ulps(double a, double b) {
  // For doubles of one sign, the bit patterns read as integers are ordered like the values, so
  // their distance counts the representable doubles between them; 1.0 and the next double up give
  // 1. Mixed signs give huge distances, which is why callers pass magnitudes for results that may
  // be negative.
  const auto ia = static_cast<int64_t>(expLogBits(a)), ib = static_cast<int64_t>(expLogBits(b));
  return ia > ib ? ia - ib : ib - ia;
}

// ------------------------------------------------------------ argument checks

using ExpLogCall = std::function<IppStatus(void* a, void* b, void* c, void* d, int len)>;
// One kernel behind a uniform four-pointer call; the lambda ignores the pointers the kernel lacks,
// and the test nulls only the first `pointers` of them.
struct ExpLogCheckCase {
  const char* name;
  // Kernels read their pointers from the front, so nulling a, then b, and so on covers each one.
  int pointers;  // how many of a, b, c, d the kernel takes
  ExpLogCall call;
};

// Turns the untyped test buffers back into the element type each kernel takes.
#define P64(p) static_cast<Ipp64f*>(p)
#define P32(p) static_cast<Ipp32f*>(p)

// The non-pointer arguments are valid (magnitude 1, bounds -1..1, -100..100), so only the pointer
// and length checks can fail here.
std::vector<ExpLogCheckCase> expLogCheckCases() {
  return {
      {"Exp", 2, [](auto a, auto b, auto, auto, int n) { return K::ippsExp_64f(P64(a), P64(b), n); }},
      {"Exp_I", 1, [](auto a, auto, auto, auto, int n) { return K::ippsExp_64f_I(P64(a), n); }},
      {"Ln", 2, [](auto a, auto b, auto, auto, int n) { return K::ippsLn_64f(P64(a), P64(b), n); }},
      {"Ln_I", 1, [](auto a, auto, auto, auto, int n) { return K::ippsLn_64f_I(P64(a), n); }},
      {"PolarToCart_64f", 4,
       [](auto a, auto b, auto c, auto d, int n) { return K::ippsPolarToCart_64f(P64(a), P64(b), P64(c), P64(d), n); }},
      {"PolarToCart_32f", 4,
       [](auto a, auto b, auto c, auto d, int n) { return K::ippsPolarToCart_32f(P32(a), P32(b), P32(c), P32(d), n); }},
      {"Jaehne", 1, [](auto a, auto, auto, auto, int n) { return K::ippsVectorJaehne_64f(P64(a), n, 1.0); }},
      {"RandUniform_64f", 2,
       [](auto a, auto b, auto, auto, int n) {
         // The second buffer stands in as the seed word.
         return K::ippsRandUniform_Direct_64f(P64(a), n, -1.0, 1.0, static_cast<unsigned*>(b));
       }},
      {"RandUniform_16s", 2,
       [](auto a, auto b, auto, auto, int n) {
         return K::ippsRandUniform_Direct_16s(static_cast<Ipp16s*>(a), n, -100, 100, static_cast<unsigned*>(b));
       }},
  };
}

// For each kernel, a null in any pointer gives NullPtrErr even with length 0, so pointers are
// checked before length. Valid pointers with length 0 or -1 give SizeErr, and no failing call may
// touch a byte.
TEST(ExpLogChecks, PointersThenLengthAreRefusedBeforeAnyWrite) {
  for (const auto& c : expLogCheckCases()) {
    SCOPED_TRACE(c.name);
    // Four 64-byte rows hold the 4-element calls even for doubles (32 bytes).
    alignas(32) unsigned char buf[4][64];
    std::memset(buf, 0xA5, sizeof buf);
    void* p[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (int k = 0; k < c.pointers; ++k) {
      // A fresh copy each round, so exactly one pointer is null per call.
      void* q[4] = {p[0], p[1], p[2], p[3]};
      q[k] = nullptr;
      EXPECT_EQ(c.call(q[0], q[1], q[2], q[3], 4), ippStsNullPtrErr) << "pointer " << k;
      // Length 0 alongside a null still reports the pointer, which pins the order of the two
      // checks.
      EXPECT_EQ(c.call(q[0], q[1], q[2], q[3], 0), ippStsNullPtrErr) << "pointer " << k;
    }
    EXPECT_EQ(c.call(p[0], p[1], p[2], p[3], 0), ippStsSizeErr);
    EXPECT_EQ(c.call(p[0], p[1], p[2], p[3], -1), ippStsSizeErr);
    // The 0xA5 fill shows any byte a failing call wrote.
    for (auto& row : buf)
      for (unsigned char b : row) ASSERT_EQ(b, 0xA5);
  }
  // A negative magnitude gives JaehneErr. With length 0 SizeErr wins, so length comes before
  // magnitude, and d keeps its 7s.
  double d[2] = {7, 7};
  EXPECT_EQ(K::ippsVectorJaehne_64f(d, 2, -1.0), ippStsJaehneErr);
  EXPECT_EQ(K::ippsVectorJaehne_64f(d, 0, -1.0), ippStsSizeErr);
  EXPECT_EQ(d[0], 7.0);
}

// A magnitude or bounds that are not finite numbers fail the range checks
// (a NaN vector with success otherwise); nothing written, the seed kept.
TEST(ExpLogChecks, NaNAndInfiniteParametersAreOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> d(8, 7.0);
  unsigned seed = 99;
  // Every call runs while the array is built, before any check, so d and the seed see all six
  // failures in turn.
  struct Case {
    const char* Name;
    IppStatus Got, Want;
  } cases[] = {
      {"Jaehne NaN", K::ippsVectorJaehne_64f(d.data(), 8, nan), ippStsJaehneErr},
      {"Jaehne inf", K::ippsVectorJaehne_64f(d.data(), 8, inf), ippStsJaehneErr},
      {"uniform low NaN", K::ippsRandUniform_Direct_64f(d.data(), 8, nan, 1.0, &seed), ippStsRangeErr},
      {"uniform high NaN", K::ippsRandUniform_Direct_64f(d.data(), 8, 0.0, nan, &seed), ippStsRangeErr},
      {"uniform low -inf", K::ippsRandUniform_Direct_64f(d.data(), 8, -inf, 1.0, &seed), ippStsRangeErr},
      {"uniform high inf", K::ippsRandUniform_Direct_64f(d.data(), 8, 0.0, inf, &seed), ippStsRangeErr},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
  // Not one element of the output was written by any of the six calls.
  EXPECT_EQ(d, std::vector<double>(8, 7.0));
  // A refused call leaves the seed unchanged, so the next call starts at the same point of the
  // sequence.
  EXPECT_EQ(seed, 99u);
}

// Magnitude and phase come from two passes with their own checks: a shared null input or a bad
// length stops both, while a null output stops only its own pass.
TEST(ExpLogChecks, CartesianToPolarRunsBothPassesEachWithItsOwnChecks) {
  const double re[2] = {0, 3}, im[2] = {-1, 4};
  double m[2] = {9, 9}, ph[2] = {9, 9};
  EXPECT_EQ(K::ippsCartToPolar_64f(nullptr, im, m, ph, 2), ippStsNullPtrErr);
  EXPECT_EQ(K::ippsCartToPolar_64f(re, im, m, ph, 0), ippStsSizeErr);
  EXPECT_EQ(m[0], 9.0);
  EXPECT_EQ(ph[0], 9.0);
  // A missing magnitude vector fails the first pass; the phases still come.
  EXPECT_EQ(K::ippsCartToPolar_64f(re, im, nullptr, ph, 2), ippStsNullPtrErr);
  // The phase of (0, -1) is exactly -pi/2.
  EXPECT_EQ(ph[0], -kExpLogPi / 2);
  EXPECT_EQ(K::ippsCartToPolar_64f(re, im, m, nullptr, 2), ippStsNullPtrErr);
  // 3-4-5: the magnitude pass gives exactly 5 even though the phase pointer is null.
  EXPECT_EQ(m[1], 5.0);
  const float fre[1] = {0}, fim[1] = {-1};
  float fm[1] = {9}, fph[1] = {9};
  EXPECT_EQ(K::ippsCartToPolar_32f(fre, fim, nullptr, fph, 1), ippStsNullPtrErr);
  EXPECT_EQ(fph[0], static_cast<float>(-kExpLogPi / 2));
  // A negative length is refused before fm is touched.
  EXPECT_EQ(K::ippsCartToPolar_32f(fre, fim, fm, fph, -1), ippStsSizeErr);
  EXPECT_EQ(fm[0], 9.0f);
}

// --------------------------------------------------------------- exponential

TEST(Exponential, SpecialValuesOfTheVectorAndShortPaths) {
  // exp(0) is exactly 1, exp(1) is within one ulp of e, -800 underflows to +0 and 800 overflows to
  // +infinity.
  const double x[4] = {0, 1, -800, 800};
  double d[4];
  ASSERT_EQ(K::ippsExp_64f(x, d, 4), ippStsNoErr);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_LE(ulps(d[1], std::numbers::e), 1);
  EXPECT_EQ(expLogBits(d[2]), expLogBits(0.0));
  EXPECT_EQ(d[3], kExpLogInf);
  // Length-1 calls take the short path and must give the same bits as the vector path.
  for (int i = 0; i < 4; ++i) {
    double one;
    ASSERT_EQ(K::ippsExp_64f(&x[i], &one, 1), ippStsNoErr);
    EXPECT_EQ(expLogBits(one), expLogBits(d[i])) << x[i];
  }
  // exp(-708.5) lies just below the smallest normal double; in a full group of four it comes back
  // as +0.
  const double low[4] = {-708.5, -708.5, -708.5, -708.5};
  ASSERT_EQ(K::ippsExp_64f(low, d, 4), ippStsNoErr);
  for (double v : d) EXPECT_EQ(expLogBits(v), expLogBits(0.0));  // flushed below the normal range
  // 709.5 is near the top of the finite range; all four results must stay finite and within one
  // ulp of the long double value.
  const double high[4] = {709.5, 709.5, 709.5, 709.5};
  ASSERT_EQ(K::ippsExp_64f(high, d, 4), ippStsNoErr);
  for (double v : d) EXPECT_LE(ulps(v, static_cast<double>(expl(709.5L))), 1);
  EXPECT_NEAR(d[0], 1.35e308, 0.01e308);
  // Quiet NaNs with a payload bit, one of each sign, come back as quiet NaNs with the payload
  // cleared and the sign kept. -infinity gives +0.
  const double nans[4] = {std::bit_cast<double>(0x7FF8000000000001ull), std::bit_cast<double>(0xFFF8000000000001ull),
                          -kExpLogInf, kExpLogInf};
  ASSERT_EQ(K::ippsExp_64f(nans, d, 4), ippStsNoErr);
  EXPECT_EQ(expLogBits(d[0]), 0x7FF8000000000000ull);
  EXPECT_EQ(expLogBits(d[1]), 0xFFF8000000000000ull);
  EXPECT_EQ(expLogBits(d[2]), expLogBits(0.0));
  EXPECT_EQ(d[3], kExpLogInf);
  // In place, the leftovers after the groups of four use the library exp,
  // which keeps subnormal results.
  double v[6] = {-708.5, -708.5, -708.5, -708.5, -708.5, -708.5};
  // With six elements the first four form a group and give +0; the last two are leftovers and give
  // the rounded subnormal.
  ASSERT_EQ(K::ippsExp_64f_I(v, 6), ippStsNoErr);
  EXPECT_EQ(v[3], 0.0);
  EXPECT_GT(v[4], 0.0);
  EXPECT_EQ(v[4], static_cast<double>(expl(-708.5L)));
}

// The wide range stays just inside the arguments whose exact results are normal and finite. The
// narrow range and fixed points (tiny arguments, ±700) exercise reduction near zero and far from
// it, out of place and in place.
TEST(Exponential, WithinOneUlpAcrossTheNormalRange) {
  std::vector<double> x;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> wide(-708.39, 709.78), narrow(-2, 2);
  for (int i = 0; i < 2000; ++i) x.push_back(wide(rng));
  for (int i = 0; i < 2000; ++i) x.push_back(narrow(rng));
  for (double e : {0.5, 1e-10, -1e-10, 0.34657359027997264, -0.34657359027997264, 700.0, -700.0}) x.push_back(e);
  // v starts as a copy of x so the in-place run sees the same inputs.
  std::vector<double> d(x.size()), v(x);
  ASSERT_EQ(K::ippsExp_64f(x.data(), d.data(), int(x.size())), ippStsNoErr);
  ASSERT_EQ(K::ippsExp_64f_I(v.data(), int(v.size())), ippStsNoErr);
  for (size_t i = 0; i < x.size(); ++i) {
    // The reference is computed in long double and rounded once to double.
    const double ref = static_cast<double>(expl(static_cast<LD>(x[i])));
    ASSERT_LE(ulps(d[i], ref), 1) << x[i];
    ASSERT_LE(ulps(v[i], ref), 1) << x[i];
  }
}

// ------------------------------------------------------------------ logarithm

TEST(Logarithm, EventsAndSpecialValues) {
  // Each row gives the status and the exact result bits; both the out-of-place and in-place forms
  // must agree. The status follows the first offending element: {1, 0, -1} reports ZeroArg and
  // {-1, 0} reports NegArg. Zero gives -infinity; -0, negatives, -infinity and negative NaNs give
  // the negative quiet NaN.
  struct Case {
    std::vector<double> x;
    IppStatus status;
    std::vector<uint64_t> want;
  } cases[] = {
      {{1, 0, -1}, ippStsLnZeroArg, {expLogBits(0.0), expLogBits(-kExpLogInf), 0xFFF8000000000000ull}},
      {{-1, 0}, ippStsLnNegArg, {0xFFF8000000000000ull, expLogBits(-kExpLogInf)}},
      {{-0.0}, ippStsLnNegArg, {0xFFF8000000000000ull}},
      {{kExpLogInf, std::bit_cast<double>(0x7FF8000000000005ull)}, ippStsNoErr, {expLogBits(kExpLogInf), 0x7FF8000000000000ull}},
      {{std::bit_cast<double>(0xFFF8000000000000ull)}, ippStsLnNegArg, {0xFFF8000000000000ull}},
      {{-kExpLogInf, 0.0}, ippStsLnNegArg, {0xFFF8000000000000ull, expLogBits(-kExpLogInf)}},
  };
  for (const auto& c : cases) {
    const int n = int(c.x.size());
    std::vector<double> d(n), v(c.x);
    EXPECT_EQ(K::ippsLn_64f(c.x.data(), d.data(), n), c.status) << c.x[0];
    EXPECT_EQ(K::ippsLn_64f_I(v.data(), n), c.status) << c.x[0];
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(expLogBits(d[i]), c.want[i]) << c.x[0] << " element " << i;
      EXPECT_EQ(expLogBits(v[i]), c.want[i]) << c.x[0] << " element " << i;
    }
  }
  // e must give exactly 1 and 8 about 2.0794. The list also holds extreme magnitudes, the smallest
  // subnormal, and a value just under 1 whose log is tiny and negative.
  std::vector<double> x = {std::numbers::e, 8.0, 1e-300, 1e300, 4.9e-324, 0.999999};
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(1e-3, 1e3);
  for (int i = 0; i < 500; ++i) x.push_back(u(rng));
  std::vector<double> d(x.size());
  ASSERT_EQ(K::ippsLn_64f(x.data(), d.data(), int(x.size())), ippStsNoErr);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_NEAR(d[1], 2.0794, 1e-4);
  // Magnitudes are compared because logs of values below 1 are negative and ulps needs one sign.
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_LE(ulps(std::fabs(d[i]), std::fabs(static_cast<double>(logl(x[i])))), 1) << x[i];
}

// ----------------------------------------------------------------- polar forms

TEST(PolarForms, DoubleFormsMatchClosedForms) {
  // (0,-1), (3,4), (-1,0), (-2,-2) give magnitudes 1, 5, 1, 2√2 and phases -pi/2, atan2(4,3), pi,
  // -3pi/4.
  const double re[4] = {0, 3, -1, -2}, im[4] = {-1, 4, 0, -2};
  double m[4], ph[4];
  ASSERT_EQ(K::ippsCartToPolar_64f(re, im, m, ph, 4), ippStsNoErr);
  EXPECT_EQ(m[0], 1.0);
  EXPECT_EQ(ph[0], -kExpLogPi / 2);
  EXPECT_EQ(m[1], 5.0);
  EXPECT_EQ(ph[2], kExpLogPi);
  EXPECT_NEAR(ph[3], -3 * kExpLogPi / 4, 1e-15);
  double r[4], i[4];
  // Converting back must recover the inputs to within 1e-15 of each magnitude.
  ASSERT_EQ(K::ippsPolarToCart_64f(m, ph, r, i, 4), ippStsNoErr);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(r[k], re[k], 1e-15 * m[k]);
    EXPECT_NEAR(i[k], im[k], 1e-15 * m[k]);
  }
}

TEST(PolarForms, FloatFormsMatchDoubleReferences) {
  std::vector<float> mag, ph;
  // Phases near ±pi/2, ±pi and 3pi/2, plus two far from the principal range, all at magnitude 2.
  const float special[] = {0.0f, -0.0f, 1.5707964f, -1.5707964f, 3.1415927f, -3.1415927f, 4.712389f, 100.0f, -77.7f};
  for (float p : special) mag.push_back(2.0f), ph.push_back(p);
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<float> u(-30, 30), um(0, 10);
  for (int k = 0; k < 1001; ++k) mag.push_back(um(rng)), ph.push_back(u(rng));
  // Lengths 1, 2 and 3 reach short and leftover paths; the last length is 9 + 1001 = 1010.
  for (int n : {1, 2, 3, int(mag.size())}) {  // odd lengths end with the library path
    std::vector<float> re(n), im(n), m2(n), p2(n);
    ASSERT_EQ(K::ippsPolarToCart_32f(mag.data(), ph.data(), re.data(), im.data(), n), ippStsNoErr);
    for (int k = 0; k < n; ++k) {
      // Reference components in long double from the float inputs.
      const LD c = mag[k] * cosl(ph[k]), s = mag[k] * sinl(ph[k]);
      // The relative bound scales with magnitude; the 1e-7 absolute term covers components that
      // should be near zero.
      ASSERT_NEAR(re[k], static_cast<double>(c), 4e-6 * mag[k] + 1e-7) << "phase " << ph[k];
      ASSERT_NEAR(im[k], static_cast<double>(s), 4e-6 * mag[k] + 1e-7) << "phase " << ph[k];
    }
    // The float Cartesian-to-polar results must equal the long double sqrt and atan2 rounded to
    // float, bit for bit.
    ASSERT_EQ(K::ippsCartToPolar_32f(re.data(), im.data(), m2.data(), p2.data(), n), ippStsNoErr);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(m2[k], static_cast<float>(sqrtl(LD(re[k]) * re[k] + LD(im[k]) * im[k])));
      ASSERT_EQ(p2[k], static_cast<float>(atan2l(im[k], re[k])));
    }
  }
  float r[2], i[2];
  const float m1[2] = {1, 1}, zero[2] = {0, 0};
  // Magnitude 1 at phase 0 must come out exactly (1, 0).
  ASSERT_EQ(K::ippsPolarToCart_32f(m1, zero, r, i, 2), ippStsNoErr);  // the polynomial pair path
  EXPECT_EQ(r[0], 1.0f);
  EXPECT_EQ(i[0], 0.0f);
}

// ---------------------------------------------------------- generated vectors

TEST(Jaehne, ChirpOfSquaredIndex) {
  // A single element is sin(0) = +0 for any magnitude.
  double one[1] = {7};
  ASSERT_EQ(K::ippsVectorJaehne_64f(one, 1, 3.0), ippStsNoErr);
  EXPECT_EQ(expLogBits(one[0]), expLogBits(0.0));
  double d[4];
  // The values are magnitude * sin(pi n² / (2N)); with N = 4: sin(0), sin(pi/8), sin(pi/2) = 1,
  // sin(9pi/8).
  ASSERT_EQ(K::ippsVectorJaehne_64f(d, 4, 1.0), ippStsNoErr);
  const double want[4] = {0.0, std::sin(kExpLogPi / 8), 1.0, std::sin(9 * kExpLogPi / 8)};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(d[k], want[k], 1e-15) << k;
  std::vector<double> v(300);
  // With N = 300 the phase is pi n² / 600, checked against long double.
  ASSERT_EQ(K::ippsVectorJaehne_64f(v.data(), 300, 2.5), ippStsNoErr);
  for (int n = 0; n < 300; ++n)
    ASSERT_NEAR(v[n], static_cast<double>(2.5L * sinl(std::numbers::pi_v<LD> * n * n / 600)), 1e-11) << n;
}

// Independent model of the generator: the same recurrences in 64-bit
// arithmetic reduced modulo 2^32.
struct RandModel {
  // s0..s2 are the lagged state words, borrow is 0 or -1, g is the second generator, and last is
  // the newest state word, which the kernel returns as the updated seed.
  int64_t s0, s1, s2, borrow = -1, g = 1131199209, last = 0;
  // m32 keeps the low 32 bits; sgn reads them as two's complement, so sgn(0xFFFFFFFF) is -1.
  static int64_t m32(int64_t v) { return v & 0xFFFFFFFFll; }
  static int64_t sgn(int64_t v) { return v >= 0x80000000ll ? v - 0x100000000ll : v; }
  // The seed fills s0 and two linear congruential steps fill s1 and s2.
  explicit RandModel(uint32_t seed) {
    s0 = seed;
    s1 = m32(s0 * 69069 + 1013904243);
    s2 = m32(s1 * 69069 + 1013904243);
  }
  // The linear congruential step advances g. The subtraction s1 - s2 + borrow sets the next borrow
  // when its result is negative as signed, and a negative result is also reduced by 18. The state
  // words shift, and the output is the signed sum of both generators.
  int64_t next() {  // u as a signed 32-bit value
    g = m32(g * 69069 + 1013904243);
    int64_t o = m32(s1 - s2 + borrow);
    borrow = sgn(o) < 0 ? -1 : 0;
    if (sgn(o) < 0) o = m32(o - 18);
    s2 = s1, s1 = s0, s0 = o, last = o;
    return sgn(m32(o + g));
  }
};

// For seeds including 0 and 0xFFFFFFFF, each value must equal the midpoint plus scale times the
// model output. These are computed in long double and rounded, so both the sequence and the
// arithmetic are pinned.
TEST(RandUniform, FollowsTheSequenceAndUpdatesTheSeed) {
  for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    const int n = 1000;
    std::vector<double> d(n);
    unsigned s = seed;
    ASSERT_EQ(K::ippsRandUniform_Direct_64f(d.data(), n, -3.0, 5.0, &s), ippStsNoErr);
    RandModel m(seed);
    // For [-3, 5] the midpoint is 1 and 8 is the width.
    const double mid = 1.0, scale = 8.0 * 2.3283064365387e-10;
    for (int i = 0; i < n; ++i) {
      const LD want = LD(mid) + LD(scale) * m.next();
      ASSERT_EQ(d[i], static_cast<double>(want)) << "seed " << seed << " i " << i;
      ASSERT_GE(d[i], -3.0);
      ASSERT_LE(d[i], 5.0);
    }
    // The seed word handed back is the model's last state word.
    EXPECT_EQ(s, static_cast<unsigned>(m.last));
    std::vector<Ipp16s> w(n);
    unsigned s16 = seed;
    ASSERT_EQ(K::ippsRandUniform_Direct_16s(w.data(), n, -1000, 3000, &s16), ippStsNoErr);
    RandModel m16(seed);
    for (int i = 0; i < n; ++i) {
      // For [-1000, 3000] the midpoint is 1000 and the width 4000; the 16-bit result is that value
      // truncated toward zero.
      const LD v = 1000.0L + LD(4000 * 2.3283064365387e-10) * m16.next();
      ASSERT_EQ(w[i], static_cast<Ipp16s>(truncl(v))) << i;
    }
    EXPECT_EQ(s16, s);  // the seed word does not depend on the bounds
  }
}

TEST(RandUniform, EqualBoundsGiveTheBoundAndConsecutiveBlocksDiffer) {
  Ipp16s w[8];
  unsigned s = 77;
  // Equal bounds give width zero, so every value is the bound, but the seed still advances.
  ASSERT_EQ(K::ippsRandUniform_Direct_16s(w, 8, 100, 100, &s), ippStsNoErr);
  for (Ipp16s v : w) EXPECT_EQ(v, 100);
  EXPECT_NE(s, 77u);
  double a[16], b[16];
  unsigned t = 5;
  // The second call continues from the seed the first left behind, so the blocks differ.
  ASSERT_EQ(K::ippsRandUniform_Direct_64f(a, 16, 0.0, 1.0, &t), ippStsNoErr);
  ASSERT_EQ(K::ippsRandUniform_Direct_64f(b, 16, 0.0, 1.0, &t), ippStsNoErr);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // A long block is spread over the whole interval.
  std::vector<double> v(20000);
  unsigned u = 9;
  // For uniform values on [-1, 1] the mean is 0 and the mean square 1/3.
  ASSERT_EQ(K::ippsRandUniform_Direct_64f(v.data(), int(v.size()), -1.0, 1.0, &u), ippStsNoErr);
  LD sum = 0, sq = 0;
  for (double x : v) sum += x, sq += LD(x) * x;
  EXPECT_NEAR(static_cast<double>(sum / v.size()), 0.0, 0.03);
  EXPECT_NEAR(static_cast<double>(sq / v.size()), 1.0 / 3.0, 0.02);
}

}  // namespace
