// Window calculator: factors against the closed forms of the windows, kernel
// and gain against a direct long double DFT of the factors, the stated
// values, cosine-sum windows at every order, and BitCount.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "components/SLFilterTypes.h"

using namespace kv;

namespace {

using LD = long double;
using CLD = std::complex<LD>;
constexpr LD kCalculatorPi = std::numbers::pi_v<LD>;

// Modified Bessel function of the first kind, order 0, by its power series.
LD BesselI0(LD x) {
  LD sum = 1, term = 1;
  for (int k = 1; k < 500; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < sum * 1e-21L) break;
  }
  return sum;
}

// The cosine-sum sets as published, a0..a(K-1).
const std::vector<std::vector<LD>> kCosSum = {
    {0.3635819267707608L, 0.4891774371450171L, 0.1365995139786921L, 0.01064112210553003L},
    {0.3232153788877343L, 0.471492143957626L, 0.1755341299601972L, 0.02849699010614994L, 0.001261357088292677L},
    {0.2935578950102797L, 0.4519357723474506L, 0.2014164714263962L, 0.04792610922105837L, 0.005026196426859393L,
     0.0001375555679558877L},
    {0.2712203605850388L, 0.4334446123274422L, 0.2180041228929303L, 0.06578534329560609L, 0.01076186730534183L,
     0.0007700127105808265L, 1.368088305992921e-05L},
    {0.2533176817029088L, 0.4163269305810218L, 0.2288396213719708L, 0.08157508425925879L, 0.01773592450349622L,
     0.002096702749032688L, 0.0001067741302205525L, 1.280702090361482e-06L},
    {0.2384331152777942L, 0.400554534864382L, 0.2358242530472107L, 0.09527918858383112L, 0.02537395516617152L,
     0.004152432907505835L, 0.000368560416329818L, 1.38435559391703e-05L, 1.161808358932861e-07L},
    {0.2257345387130214L, 0.3860122949150963L, 0.2401294214106057L, 0.1070542338664613L, 0.03325916184016952L,
     0.006873374952321475L, 0.000875167323803516L, 6.008598932721187e-05L, 1.710716472110202e-06L,
     1.027272130265191e-08L},
    {0.2151527506679809L, 0.3731348357785249L, 0.242424335844666L, 0.1166907592689211L, 0.04077422105878731L,
     0.01000904500852923L, 0.001639806917362033L, 0.0001651660820997142L, 8.88466316854148e-06L,
     1.938617116029048e-07L, 8.48248559933047e-10L},
};

// Closed form of factor n of a window over N samples.
LD ClosedForm(TSLExtendedWindowType AType, int AN, int An, double AAlpha, int ATerms) {
  // last is N-1, so the symmetric windows (Bartlett through flat top) reach their end values at
  // both n = 0 and n = N-1. Only the cosine sum divides by N, which makes it periodic over the
  // frame.
  const LD last = AN - 1, n = An;
  // First cosine harmonic, shared by the Hamming, Hann, Blackman and flat-top forms.
  const LD c1 = std::cos(2 * kCalculatorPi * n / last);
  switch (AType) {
    case xwtNone:
    case xwtRect:
      return 1;
    case xwtBartlett:
      // Triangle that rises from 0 at n = 0 to 1 at the middle and falls back to 0 at n = N-1. For
      // N = 5, last is 4, so n = 1 gives 0.5 and n = 3 gives 2 - 1.5 = 0.5.
      return n <= last / 2 ? 2 * n / last : 2 - 2 * n / last;
    case xwtHamming:
      return 0.54L - 0.46L * c1;
    case xwtHanning:
      return 0.5L - 0.5L * c1;
    case xwtBlackman: {
      // The parameter is negated here, so AAlpha 0.16 gives (1 - 0.16) / 2 = 0.42 for the constant
      // and +0.08 for the second cosine. That is the classic 0.42, 0.5, 0.08 Blackman.
      const LD alpha = -LD(AAlpha);
      return (alpha + 1) / 2 - 0.5L * c1 - alpha / 2 * std::cos(4 * kCalculatorPi * n / last);
    }
    case xwtKaiser: {
      // The parameter is rounded through float first, so the reference is built from that
      // single-precision value.
      const LD alpha = LD(float(AAlpha));
      // At order 10, alpha 1 gives 0.5 * 1 * 1023 = 511.5, which is over 308, so the
      // KaiserTooLarge case expects all ones. Alpha 0.1 gives 51.15 and is computed.
      if (0.5L * std::fabs(alpha) * last > 308) return 1;  // refused: the factors stay 1
      // At the centre, n = last/2, the square root equals last/2, so the factor is exactly 1. At n
      // = 0 the numerator is I0(0) = 1, so the end factor is 1 / I0(alpha * last / 2).
      return BesselI0(alpha * std::sqrt(n * (last - n))) / BesselI0(alpha * last / 2);
    }
    case xwtFlatTop:
      // At n = 0 every cosine is 1, so the factor is 1 - 1.93 + 1.29 - 0.388 + 0.032 = 0.004.
      return 1 - 1.93L * c1 + 1.29L * std::cos(4 * kCalculatorPi * n / last) - 0.388L * std::cos(6 * kCalculatorPi * n / last) +
             0.032L * std::cos(8 * kCalculatorPi * n / last);
    case xwtCosSum: {
      // Term counts 4 to 11 select rows 0 to 7. Callers pass only counts in that range; the
      // unknown-count test never reaches this reference.
      const auto& a = kCosSum[size_t(ATerms - 4)];
      LD w = 1;
      // Each term is scaled by 1/a0 and alternates in sign. At n = N/2 every signed cosine is +1,
      // so the factor is (a0 + a1 + ...) / a0. At n = 0 the signs alternate instead, which gives
      // the minimum.
      for (size_t k = 1; k < a.size(); ++k) w += (k % 2 ? -1 : 1) * a[k] / a[0] * std::cos(2 * kCalculatorPi * LD(k) * n / AN);
      return w;
    }
  }
  // Reached only for a type that no case above handles.
  return 0;
}

// Kernel of real factors w: DFT / N, bin k at index k.
std::vector<CLD> DirectKernel(const std::vector<LD>& w) {
  const size_t n = w.size();
  // Table of the N roots e^(-2 pi i m / N). The index (b * i) mod N selects e^(-2 pi i b i / N)
  // without computing a new cosine for each product.
  std::vector<CLD> turn(n);
  for (size_t m = 0; m < n; ++m) {
    const LD ang = -2 * kCalculatorPi * LD(m) / LD(n);
    turn[m] = CLD(std::cos(ang), std::sin(ang));
  }
  std::vector<CLD> k(n);
  for (size_t b = 0; b < n; ++b) {
    CLD s = 0;
    // Plain O(N^2) sum: at order 10 this is about a million products per kernel.
    for (size_t i = 0; i < n; ++i) s += w[i] * turn[(b * i) % n];
    // Dividing by N makes bin 0 the mean of the factors.
    k[b] = s / LD(n);
  }
  return k;
}

// One parameterised case. Name becomes the test-name suffix; type, alpha and term count go
// straight to the calculator.
struct CalculatorCase {
  const char* Name;
  TSLExtendedWindowType Type;
  double Alpha;
  int Terms;
};

// gtest requires each name to be unique and alphanumeric; every name in the instantiation below
// is.
std::string CalculatorCaseName(const testing::TestParamInfo<CalculatorCase>& AInfo) { return AInfo.param.Name; }

// Every output starts as NaN and Gain starts at -1, so any entry the calculator leaves unwritten
// fails its comparison.
struct Result {
  std::vector<double> Real;           // real form factors
  std::vector<TOWRealComplex> Cplx;   // complex form factors
  std::vector<TOWRealComplex> Kernel;
  double Gain = -1;
};

// Allocates 2^AOrder entries. It passes either the real or the complex factor vector as void*,
// depending on AComplex; the other vector stays empty.
Result Calc(bool AComplex, TSLExtendedWindowType AType, int ATerms, double AAlpha, int AOrder) {
  const size_t n = size_t(1) << AOrder;
  Result r;
  r.Kernel.assign(n, TOWRealComplex{NAN, NAN});
  void* factors;
  if (AComplex) {
    r.Cplx.assign(n, TOWRealComplex{NAN, NAN});
    factors = r.Cplx.data();
  } else {
    r.Real.assign(n, NAN);
    factors = r.Real.data();
  }
  SLWindowCalculator::CalculateWindowForMult(AComplex, AType, ATerms, AAlpha, factors, AOrder, r.Gain,
                                             r.Kernel.data());
  return r;
}

class WindowTypes : public testing::TestWithParam<CalculatorCase> {};

}  // namespace

TEST_P(WindowTypes, FactorsKernelAndGainAtOrder10MatchClosedFormAndDirectDft) {
  const CalculatorCase c = GetParam();
  // Order 10 gives N = 1024 factors and bins.
  const int order = 10, n = 1 << order;
  for (bool complex : {false, true}) {
    SCOPED_TRACE(complex ? "complex" : "real");
    const Result r = Calc(complex, c.Type, c.Terms, c.Alpha, order);
    // Factors: the closed form (the window kernels step their cosines by a
    // recurrence, good to about 1e-12, and approximate the Bessel function to
    // about 1e-7 relative).
    std::vector<LD> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const size_t k = size_t(i);
      w[k] = complex ? r.Cplx[k].Real : r.Real[k];
      const LD want = ClosedForm(c.Type, n, i, c.Alpha, c.Terms);
      // Kaiser gets a 1e-7 relative tolerance plus a 1e-15 floor, so tiny edge factors are not
      // held to zero error. Every other window gets 1e-11 absolute.
      const double tol = c.Type == xwtKaiser ? double(1e-7L * std::fabs(want)) + 1e-15 : 1e-11;
      ASSERT_NEAR(double(w[k]), double(want), tol) << "factor " << i;
      if (complex) {
        ASSERT_EQ(r.Cplx[k].Real, r.Cplx[k].Imaginary) << "factor " << i;
      }
    }
    // Kernel: the DFT of the factors written, over N.  The rectangular
    // window's is the unit impulse for both forms; the cosine sum's is built as
    // real values; every other complex kernel is (1 + i) times that of w.
    const std::vector<CLD> direct = DirectKernel(w);
    // For a (w, w) factor vector the DFT is linear, so w + i w transforms to (1 + i) times the
    // kernel of w.
    const bool rotated = complex && c.Type != xwtRect && c.Type != xwtCosSum;
    const CLD turn = rotated ? CLD(1, 1) : CLD(1, 0);
    for (int b = 0; b < n; ++b) {
      const CLD want = direct[size_t(b)] * turn;
      ASSERT_NEAR(r.Kernel[size_t(b)].Real, double(want.real()), 1e-14) << "bin " << b;
      ASSERT_NEAR(r.Kernel[size_t(b)].Imaginary, double(want.imag()), 1e-14) << "bin " << b;
    }
    // Parseval: the gain is the RMS of the factors (times sqrt 2 for (w, w)).
    LD sumsq = 0;
    for (LD x : w) sumsq += x * x;
    // By Parseval, the sum of |K_b|^2 equals the sum of w^2 divided by N, so the gain is the RMS
    // of the factors. |1 + i| = sqrt 2 scales the gain of a rotated kernel.
    EXPECT_NEAR(r.Gain, double(std::sqrt(sumsq / n) * (rotated ? std::sqrt(2.0L) : 1)), 1e-14);
  }
}

// Kaiser01 exercises the computed Bessel branch and KaiserTooLarge the refusal. Cosine sums cover
// every term count from 4 to 11, and None and Rect share the constant window.
INSTANTIATE_TEST_SUITE_P(
    Order10, WindowTypes,
    testing::Values(CalculatorCase{"None", xwtNone, 1.0, 4}, CalculatorCase{"Rect", xwtRect, 1.0, 4},
                    CalculatorCase{"Bartlett", xwtBartlett, 1.0, 4}, CalculatorCase{"BlackmanClassic", xwtBlackman, 0.16, 4},
                    CalculatorCase{"BlackmanAlpha1", xwtBlackman, 1.0, 4}, CalculatorCase{"Hamming", xwtHamming, 1.0, 4},
                    CalculatorCase{"Hanning", xwtHanning, 1.0, 4}, CalculatorCase{"Kaiser01", xwtKaiser, 0.1, 4},
                    CalculatorCase{"KaiserTooLarge", xwtKaiser, 1.0, 4}, CalculatorCase{"FlatTop", xwtFlatTop, 1.0, 4},
                    CalculatorCase{"CosSum4", xwtCosSum, 1.0, 4}, CalculatorCase{"CosSum5", xwtCosSum, 1.0, 5},
                    CalculatorCase{"CosSum6", xwtCosSum, 1.0, 6}, CalculatorCase{"CosSum7", xwtCosSum, 1.0, 7},
                    CalculatorCase{"CosSum8", xwtCosSum, 1.0, 8}, CalculatorCase{"CosSum9", xwtCosSum, 1.0, 9},
                    CalculatorCase{"CosSum10", xwtCosSum, 1.0, 10}, CalculatorCase{"CosSum11", xwtCosSum, 1.0, 11}),
    CalculatorCaseName);

TEST(WindowCalculator, StatedHannValuesAtOrder10) {
  const Result r = Calc(false, xwtHanning, 0, 1.0, 10);
  // Within the window kernel's rounding.
  EXPECT_NEAR(r.Kernel[0].Real, 0.49951171875, 1e-11);
  EXPECT_NEAR(r.Kernel[0].Imaginary, 0.0, 1e-15);
  EXPECT_NEAR(r.Gain, 0.6120733526812765, 1e-11);
  // The sum of squares is 0.25 * 1024 - 0.5 * 1 + 0.25 * (1023/2 + 1) = 383.625. Dividing by 1024
  // gives 0.375 * 1023 / 1024, whose square root is the stated gain.
  EXPECT_NEAR(r.Gain, std::sqrt(0.375 * 1023.0 / 1024.0), 1e-11);
}

// Constant factors of 1 allow exact comparisons: the factors, a unit impulse at bin 0 and a gain
// of exactly 1.
TEST(WindowCalculator, RectAndNoneAreUnitImpulseWithUnitGain) {
  for (auto type : {xwtNone, xwtRect}) {
    const Result r = Calc(false, type, 0, 1.0, 6);
    for (size_t i = 0; i < r.Real.size(); ++i) {
      EXPECT_EQ(r.Real[i], 1.0);
      EXPECT_EQ(r.Kernel[i].Real, i == 0 ? 1.0 : 0.0);
      EXPECT_EQ(r.Kernel[i].Imaginary, 0.0);
    }
    EXPECT_EQ(r.Gain, 1.0);
  }
}

TEST(WindowCalculator, FourTermCosSumHasTheStatedBinsAndGainAtEveryOrder) {
  // Bin k is (-1)^k a_k / (2 a0), e.g. a1 / (2 a0) = 0.4891774 / 0.7271639 = 0.67272. Each cosine
  // splits its weight equally between bins k and N-k.
  const double bins[] = {1, -0.6727196831395921, 0.18785245349230245, -0.01463373358522202};
  // From order 3 (N = 8) up, bins 1 to 3 and their mirrors 5 to 7 are distinct. At smaller orders
  // they alias; the next test covers that.
  for (int order = 3; order <= 16; ++order) {
    SCOPED_TRACE(order);
    const int n = 1 << order;
    const Result r = Calc(false, xwtCosSum, 4, 1.0, order);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(r.Kernel[size_t(k)].Real, bins[k], 1e-15);
      EXPECT_EQ(r.Kernel[size_t(k)].Imaginary, 0.0);
      if (k > 0) {
        EXPECT_NEAR(r.Kernel[size_t(n - k)].Real, bins[k], 1e-15);
      }
    }
    // Bins between the mirrored terms must be exactly zero, not just small.
    for (int k = 4; k <= n - 4; ++k) ASSERT_EQ(r.Kernel[size_t(k)].Real, 0.0) << k;
    // 1 + 2 * (0.45255 + 0.03529 + 0.00021) = 1.9761, whose square root is 1.4057.
    EXPECT_NEAR(r.Gain, 1.405741414716913, 1e-14);
    // Periodic over N: minimum (a0 - a1 + a2 - a3)/a0 at n = 0, maximum 1/a0 at N/2.
    const auto& a = kCosSum[0];
    EXPECT_NEAR(r.Real[0], double((a[0] - a[1] + a[2] - a[3]) / a[0]), 1e-15);
    // The minimum is (0.36358 - 0.48918 + 0.13660 - 0.01064) / 0.36358, about 0.00098.
    EXPECT_LT(r.Real[0], 1e-3);
    EXPECT_NEAR(r.Real[size_t(n / 2)], 1 / 0.3635819267707608, 1e-12);
  }
}

TEST(WindowCalculator, CosSumAtOrdersTooSmallForItsTermsStaysInsideTheFrame) {
  // 11 terms need bins up to 10 and their mirrors: at 4 and 8 points they fold
  // onto the bins they alias to, and the factors keep the closed form.
  for (int terms : {4, 11}) {
    for (int order = 0; order <= 4; ++order) {
      SCOPED_TRACE(std::to_string(terms) + " terms, order " + std::to_string(order));
      const int n = 1 << order;
      std::vector<LD> w(static_cast<size_t>(n));
      // Alpha 0 is ignored by the cosine-sum form. At integer n, cos(2 pi k n / N) equals the same
      // cosine for k mod N, so the direct DFT of these factors already folds the aliased bins.
      for (int i = 0; i < n; ++i) w[size_t(i)] = ClosedForm(xwtCosSum, n, i, 0, terms);
      const auto direct = DirectKernel(w);
      for (bool complex : {false, true}) {
        const Result r = Calc(complex, xwtCosSum, terms, 1.0, order);
        for (int i = 0; i < n; ++i) {
          const double f = complex ? r.Cplx[size_t(i)].Real : r.Real[size_t(i)];
          EXPECT_NEAR(f, double(w[size_t(i)]), 1e-12);
          EXPECT_NEAR(r.Kernel[size_t(i)].Real, double(direct[size_t(i)].real()), 1e-13);
          EXPECT_NEAR(r.Kernel[size_t(i)].Imaginary, double(direct[size_t(i)].imag()), 1e-13);
        }
      }
    }
  }
}

// ClosedForm is not used here; it would index outside kCosSum for these counts.
TEST(WindowCalculator, CosSumWithAnUnknownTermCountIsAllZero) {
  for (int terms : {0, 3, 12}) {
    const Result r = Calc(false, xwtCosSum, terms, 1.0, 5);
    for (size_t i = 0; i < r.Real.size(); ++i) {
      EXPECT_EQ(r.Real[i], 0.0);
      EXPECT_EQ(r.Kernel[i].Real, 0.0);
      EXPECT_EQ(r.Kernel[i].Imaginary, 0.0);
    }
    EXPECT_EQ(r.Gain, 0.0);
  }
}

// N is 1 or 2. Unit factors make bin 0 equal to 1, rotated to 1 + i in the complex form, and leave
// the other bin exactly zero.
TEST(WindowCalculator, SmallOrdersUseTheOnePointAndTwoPointTransforms) {
  // Bartlett and Hann refuse lengths below 3: the factors stay 1.
  for (int order : {0, 1}) {
    for (bool complex : {false, true}) {
      const Result r = Calc(complex, xwtHanning, 0, 1.0, order);
      const CLD turn = complex ? CLD(1, 1) : CLD(1, 0);
      EXPECT_NEAR(r.Kernel[0].Real, double(turn.real()), 1e-15);
      EXPECT_NEAR(r.Kernel[0].Imaginary, double(turn.imag()), 1e-15);
      for (size_t i = 1; i < r.Kernel.size(); ++i) EXPECT_EQ(std::abs(CLD(r.Kernel[i].Real, r.Kernel[i].Imaginary)), 0);
    }
  }
}

// Each call gets one-element buffers holding 7. The checks pass only if neither order writes the
// factor, the gain or the kernel.
TEST(WindowCalculator, OrdersOutsideTheRangeWriteNothing) {
  double factor = 7, gain = 7;
  TOWRealComplex kernel{7, 7};
  SLWindowCalculator::CalculateWindowForMult(false, xwtHanning, 0, 1, &factor, -1, gain, &kernel);
  SLWindowCalculator::CalculateWindowForMult(false, xwtHanning, 0, 1, &factor, 31, gain, &kernel);
  EXPECT_EQ(factor, 7);
  EXPECT_EQ(gain, 7);
  EXPECT_EQ(kernel.Real, 7);
}

// CalculateOldWindow must reproduce the extended window of the same name. The 1e-7 tolerance
// covers the Kaiser Bessel approximation, and the term count 4 has no effect on these types.
TEST(WindowCalculator, OldWindowTypesSelectTheirNamesakes) {
  const std::pair<TSLWindowType, TSLExtendedWindowType> pairs[] = {
      {wtRect, xwtRect},       {wtBartlett, xwtBartlett}, {wtBlackman, xwtBlackman},
      {wtHamming, xwtHamming}, {wtHanning, xwtHanning},   {wtKaiser, xwtKaiser}};
  const int order = 5, n = 1 << order;
  for (auto [old, extended] : pairs) {
    SCOPED_TRACE(int(old));
    std::vector<double> f(size_t(n), NAN);
    std::vector<TOWRealComplex> k(static_cast<size_t>(n));
    double gain = -1;
    SLWindowCalculator::CalculateOldWindow(false, old, 0.1, f.data(), order, gain, k.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(f[size_t(i)], double(ClosedForm(extended, n, i, 0.1, 4)), 1e-7);
  }
  std::vector<double> f(size_t(n), 5.0);
  double gain = 5;
  std::vector<TOWRealComplex> k(size_t(n), TOWRealComplex{5, 5});
  // The cast value 6 must leave the factor and the gain at their sentinel 5.
  SLWindowCalculator::CalculateOldWindow(false, static_cast<TSLWindowType>(6), 0.1, f.data(), order, gain, k.data());
  EXPECT_EQ(f[0], 5.0);
  EXPECT_EQ(gain, 5.0);
}

TEST(WindowCalculator, CosSumCoefficientSetsSumToOne) {
  for (int terms = 4; terms <= 11; ++terms) {
    int32_t count = 0;
    // The returned array must hold count doubles, each equal to the table row rounded to double.
    const double* a = SLWindowCalculator::CosSumCoefficients(terms, count);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(count, terms);
    LD sum = 0;
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(a[k], double(kCosSum[size_t(terms - 4)][size_t(k)])) << terms << " terms, a" << k;
      sum += a[k];
    }
    EXPECT_NEAR(double(sum), 1.0, 1e-9) << terms;
  }
}

TEST(WindowCalculator, BitCount) {
  // The table pins these results: non-positive inputs give 0 and 1 gives 1. From 2 on the result
  // is floor(log2 x): 7 gives 2, 8 gives 3, 65535 gives 15 and INT32_MAX gives 30.
  const std::pair<int32_t, int32_t> cases[] = {{INT32_MIN, 0}, {-5, 0},          {0, 0},  {1, 1},
                                               {2, 1},         {3, 1},           {4, 2},  {7, 2},
                                               {8, 3},         {65534, 15},      {65535, 15},
                                               {65536, 16},    {16777214, 23},   {INT32_MAX, 30}};
  for (auto [in, out] : cases) EXPECT_EQ(BitCount(in), out) << in;
}
