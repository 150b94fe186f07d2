// Window functions applied to doubles and complex doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "kernels/ipps.h"

namespace slBasic = kv::own::SLBasicDispatcher;
using Ext = long double;

namespace {

// Fill value for output buffers: a call that writes nothing leaves every element equal to it,
// which is what the refusal tests compare against.
constexpr double kWindowGuard = -777.5;
// Pi in long double, so the reference cosines carry more precision than double and the 1e-10
// tolerance measures only the kernels' error.
const Ext kWindowPi = 3.14159265358979323846264338327950288L;

// The same enum picks both the reference formula in closedForm and the kernel triple in entries().
enum Shape { Bartlett, Blackman, Hamming, Hann, Kaiser };

// Closed-form window values in long double.
Ext besselI0Series(Ext x) {
  // The series sums ((x/2)^k / k!)^2, each term being the previous one times (x/(2k))^2; for x = 2
  // the terms run 1, 1, 0.25, 0.0278, … toward about 2.2796.
  Ext sum = 1, term = 1;
  for (int k = 1; k < 500; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    // A term under 1e-21 of the sum no longer changes a long double result; the 500-term limit
    // only bounds the loop for very large x.
    if (term < sum * 1e-21L) break;
  }
  return sum;
}

// Reference weight of sample n in an N-point window; N must be at least 2 because N-1 divides, and
// alpha matters only for Blackman and Kaiser.
Ext closedForm(Shape s, int64_t n, int64_t N, double alpha) {
  // Shared cosine term: 1 at both ends, and -1 at the centre of an odd window, which makes every
  // shape's centre weight exactly 1.
  const Ext c = std::cos(2 * kWindowPi * n / (N - 1));
  switch (s) {
    case Bartlett: {
      const Ext v = 2.0L * n / (N - 1);
      // For N = 5 this gives 0, 0.5, 1, 0.5, 0; for N = 4, (N-1)/2 is 1 by integer division, so n
      // = 1 gives 2/3 and n = 2 gives 2 - 4/3 = 2/3.
      return n <= (N - 1) / 2 ? v : 2 - v;
    }
    case Blackman:
      // With alpha = -0.16 this is 0.42 - 0.5c + 0.08cos(4πn/(N-1)); with alpha = 0.7 and N = 3
      // the ends give 0.85 - 0.5 - 0.35 = 0.
      return (alpha + 1) / 2.0L - 0.5L * c - (alpha / 2.0L) * std::cos(4 * kWindowPi * n / (N - 1));
    case Hamming: return 0.54L - 0.46L * c;
    case Hann: return 0.5L - 0.5L * c;
    case Kaiser: {
      // Rounded through float because the Kaiser kernels take a float alpha, so the reference uses
      // the same value the kernel sees.
      const Ext a = static_cast<float>(alpha);
      // The product n*(N-1-n) is formed in int64_t; at the centre its square root is (N-1)/2, so
      // the weight there is 1, and with alpha = 0 every weight is I0(0)/I0(0) = 1.
      return besselI0Series(a * std::sqrt(static_cast<Ext>(n * (N - 1 - n)))) / besselI0Series(a * (N - 1) / 2);
    }
  }
  // Reached by no enumerator; it keeps every path returning a value.
  return 0;
}

// Each shape through its three entry points.
struct Entry {
  Shape shape;
  // In-place real kernel; shapes without a parameter ignore the double argument.
  std::function<IppStatus(double*, int, double)> inPlace;
  // In-place complex kernel; the test expects each element's real and imaginary parts to be scaled
  // by the same weight.
  std::function<IppStatus(Ipp64fc*, int, double)> cplx;
  // Out-of-place real kernel: reads the first pointer and writes the second.
  std::function<IppStatus(const double*, double*, int, double)> outOfPlace;
};

// One Entry per shape, in enum order; the Kaiser lambdas narrow alpha to float, the same rounding
// closedForm applies.
std::vector<Entry> entries() {
  return {
      {Bartlett, [](double* p, int n, double) { return slBasic::ippsWinBartlett_64f_I(p, n); },
       [](Ipp64fc* p, int n, double) { return slBasic::ippsWinBartlett_64fc_I(p, n); },
       [](const double* s, double* d, int n, double) { return slBasic::ippsWinBartlett_64f(s, d, n); }},
      {Blackman, [](double* p, int n, double a) { return slBasic::ippsWinBlackman_64f_I(p, n, a); },
       [](Ipp64fc* p, int n, double a) { return slBasic::ippsWinBlackman_64fc_I(p, n, a); },
       [](const double* s, double* d, int n, double a) { return slBasic::ippsWinBlackman_64f(s, d, n, a); }},
      {Hamming, [](double* p, int n, double) { return slBasic::ippsWinHamming_64f_I(p, n); },
       [](Ipp64fc* p, int n, double) { return slBasic::ippsWinHamming_64fc_I(p, n); },
       [](const double* s, double* d, int n, double) { return slBasic::ippsWinHamming_64f(s, d, n); }},
      {Hann, [](double* p, int n, double) { return slBasic::ippsWinHann_64f_I(p, n); },
       [](Ipp64fc* p, int n, double) { return slBasic::ippsWinHann_64fc_I(p, n); },
       [](const double* s, double* d, int n, double) { return slBasic::ippsWinHann_64f(s, d, n); }},
      {Kaiser, [](double* p, int n, double a) { return slBasic::ippsWinKaiser_64f_I(p, n, static_cast<float>(a)); },
       [](Ipp64fc* p, int n, double a) { return slBasic::ippsWinKaiser_64fc_I(p, n, static_cast<float>(a)); },
       [](const double* s, double* d, int n, double a) {
         return slBasic::ippsWinKaiser_64f(s, d, n, static_cast<float>(a));
       }},
  };
}

// Kaiser's alpha is kept within the size bound 0.5*|alpha|*(N-1) <= 308.
double alphaFor(Shape s, int N) {
  // 500/(N-1), capped at 2.5: N = 3 gives 2.5 and N = 10000 gives about 0.05, so 0.5*alpha*(N-1)
  // stays near 250 or below for every length, inside the 308 bound.
  if (s == Kaiser) return std::min(2.5, static_cast<double>(static_cast<float>(500.0 / (N - 1))));
  // -0.16 gives the usual Blackman coefficients; shapes without a parameter get 0, which they
  // ignore.
  return s == Blackman ? -0.16 : 0.0;
}

}  // namespace

TEST(Windows, ValuesMatchClosedFormsOnAllEntryPoints) {
  for (const auto& e : entries()) {
    // Even and odd lengths, from the smallest the kernels accept up to 10000.
    for (int N : {3, 4, 5, 6, 17, 64, 255, 1024, 2048, 2049, 4097, 10000}) {
      const double alpha = alphaFor(e.shape, N);
      std::vector<double> src(N), ones(N, 1.0), out(N, kWindowGuard);
      // Mirrored input, so a correct window leaves the output exactly symmetric; for N = 5 it is
      // 1, 1.001, 1.002, 1.001, 1.
      for (int i = 0; i < N; ++i) src[i] = 1.0 + 0.001 * (std::min(i, N - 1 - i) % 7);  // symmetric
      std::vector<Ipp64fc> cx(N);
      // Imaginary part is -2 times the real part, so both parts can be checked against the real
      // in-place result.
      for (int i = 0; i < N; ++i) cx[i] = {src[i], -2.0 * src[i]};
      // Copied before src serves as the out-of-place source, so src stays as the unwindowed
      // reference.
      std::vector<double> inPlace = src;
      ASSERT_EQ(e.inPlace(inPlace.data(), N, alpha), ippStsNoErr);
      ASSERT_EQ(e.cplx(cx.data(), N, alpha), ippStsNoErr);
      ASSERT_EQ(e.outOfPlace(src.data(), out.data(), N, alpha), ippStsNoErr);
      // Kaiser's polynomial I0 agrees with the power series to about 6e-6
      // relative just above x = 4, where its asymptotic form takes over.
      const double tol = e.shape == Kaiser ? 2e-5 : 1e-10;
      for (int n = 0; n < N; ++n) {
        const double w = static_cast<double>(closedForm(e.shape, n, N, alpha));
        ASSERT_NEAR(inPlace[n], src[n] * w, tol) << e.shape << " N=" << N << " n=" << n;
        // All three entry points must agree bit for bit, which means they apply identical weights.
        ASSERT_EQ(out[n], inPlace[n]);
        ASSERT_EQ(cx[n].re, inPlace[n]);
        ASSERT_NEAR(cx[n].im, -2.0 * inPlace[n], 1e-15);
        // Exact equality: symmetric input and weights must give a symmetric output.
        ASSERT_EQ(inPlace[n], inPlace[N - 1 - n]) << "symmetry";
      }
      if (N & 1) {
        // Every shape's centre weight is exactly 1 (for Blackman, (alpha+1)/2 + 0.5 - alpha/2), so
        // the product must equal the source.
        ASSERT_EQ(out[N / 2], src[N / 2]);  // the centre is copied unchanged
      }
    }
  }
}

TEST(Windows, SmallLengthTables) {
  struct Case {
    Shape shape;
    int N;
    double alpha;
    std::vector<double> w;
  } cases[] = {
      {Bartlett, 5, 0, {0, 0.5, 1, 0.5, 0}},
      {Bartlett, 4, 0, {0, 2.0 / 3, 2.0 / 3, 0}},
      {Hann, 5, 0, {0, 0.5, 1, 0.5, 0}},
      {Hamming, 5, 0, {0.08, 0.54, 1, 0.54, 0.08}},
      {Hamming, 3, 0, {0.08, 1, 0.08}},
      {Blackman, 5, -0.16, {0, 0.34, 1, 0.34, 0}},
      {Blackman, 3, 0.7, {0, 1, 0}},
      {Kaiser, 4, 0, {1, 1, 1, 1}},
  };
  // Each case starts from ones, so the output is the window itself.
  for (const auto& c : cases) {
    std::vector<double> v(c.N, 1.0);
    // Only the real in-place kernel of the case's shape runs here.
    for (const auto& e : entries())
      if (e.shape == c.shape) {
        ASSERT_EQ(e.inPlace(v.data(), c.N, c.alpha), ippStsNoErr);
      }
    for (int n = 0; n < c.N; ++n) EXPECT_NEAR(v[n], c.w[n], 1e-15) << c.shape << " N=" << c.N << " n=" << n;
  }
  // Kaiser N = 2: both elements 1/I0(alpha/2); N = 1 leaves (copies) the element.
  double two[2] = {1, 1};
  // For N = 2 both samples have n*(N-1-n) = 0, so each weight is 1/I0(alpha*(N-1)/2) = 1/I0(1.5).
  ASSERT_EQ(slBasic::ippsWinKaiser_64f_I(two, 2, 3.0f), ippStsNoErr);
  EXPECT_NEAR(two[0], 1.0 / static_cast<double>(besselI0Series(1.5L)), 1e-8);
  EXPECT_EQ(two[0], two[1]);
  double one = 3.5, oneOut = kWindowGuard;
  // With N = 1 the reference formula would divide by zero, so only the copy is checked.
  EXPECT_EQ(slBasic::ippsWinKaiser_64f_I(&one, 1, 5.0f), ippStsNoErr);
  EXPECT_EQ(one, 3.5);
  EXPECT_EQ(slBasic::ippsWinKaiser_64f(&one, &oneOut, 1, 5.0f), ippStsNoErr);
  EXPECT_EQ(oneOut, 3.5);
}

// A Kaiser alpha that is not a number (or infinite, even for one element)
// fails the size bound like a large one: nothing written.
TEST(Windows, KaiserRefusesAnAlphaThatIsNotANumber) {
  // Float values, because the Kaiser kernels take a float alpha.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (float alpha : {nan, inf, -inf}) {
    for (int n : {1, 2, 16}) {
      std::vector<double> v(n, 1.0), out(n, kWindowGuard);
      std::vector<Ipp64fc> c(n, Ipp64fc{1.0, 1.0});
      EXPECT_EQ(slBasic::ippsWinKaiser_64f_I(v.data(), n, alpha), ippStsHugeWinErr) << alpha << " N=" << n;
      EXPECT_EQ(slBasic::ippsWinKaiser_64fc_I(c.data(), n, alpha), ippStsHugeWinErr) << alpha << " N=" << n;
      EXPECT_EQ(slBasic::ippsWinKaiser_64f(v.data(), out.data(), n, alpha), ippStsHugeWinErr) << alpha << " N=" << n;
      // The in-place and out-of-place calls both left their buffers unchanged.
      EXPECT_EQ(v, std::vector<double>(n, 1.0));
      EXPECT_EQ(out, std::vector<double>(n, kWindowGuard));
      for (const auto& z : c) EXPECT_TRUE(z.re == 1.0 && z.im == 1.0);
    }
  }
}

TEST(Windows, StatusTableLeavesOutputUntouched) {
  // One refused call: srcNull and dstNull null the out-of-place pointers, either one nulls the
  // in-place pointer, and expect is the status all three entry points must return.
  struct Case {
    Shape shape;
    bool srcNull, dstNull;
    int N;
    double alpha;
    IppStatus expect;
  } cases[] = {
      {Bartlett, true, false, 8, 0, ippStsNullPtrErr}, {Bartlett, false, false, 2, 0, ippStsSizeErr},
      {Hann, false, true, 8, 0, ippStsNullPtrErr},     {Hann, true, false, 0, 0, ippStsNullPtrErr},
      {Hann, false, false, -1, 0, ippStsSizeErr},      {Hamming, false, false, 0, 0, ippStsSizeErr},
      {Blackman, false, false, 2, 1, ippStsSizeErr},   {Kaiser, false, false, 0, 1, ippStsSizeErr},
      {Kaiser, false, false, -1, 1, ippStsSizeErr},    {Kaiser, false, false, 310, 2, ippStsHugeWinErr},
      {Kaiser, false, false, 310, -2, ippStsHugeWinErr}, {Kaiser, true, false, 0, 1e9, ippStsNullPtrErr},
  };
  // Rows show that a null pointer is reported before the size and the Kaiser bound (Hann N = 0,
  // Kaiser alpha 1e9), that N = 2 is too short for Bartlett and Blackman, and that for Kaiser N =
  // 310 with |alpha| = 2 gives 0.5*2*309 = 309, over 308.
  for (const auto& c : cases) {
    for (const auto& e : entries()) {
      if (e.shape != c.shape) continue;
      // 400 elements exceed every N in the table, so any write, even one past N, would show.
      std::vector<double> src(400, 1.0), dst(400, kWindowGuard);
      std::vector<Ipp64fc> cx(400, Ipp64fc{kWindowGuard, kWindowGuard});
      std::vector<double> inPlace(400, kWindowGuard);
      EXPECT_EQ(e.outOfPlace(c.srcNull ? nullptr : src.data(), c.dstNull ? nullptr : dst.data(), c.N, c.alpha),
                c.expect);
      // The in-place kernels take a single pointer, which is null if either side of the case is.
      const bool anyNull = c.srcNull || c.dstNull;
      EXPECT_EQ(e.inPlace(anyNull ? nullptr : inPlace.data(), c.N, c.alpha), c.expect);
      EXPECT_EQ(e.cplx(anyNull ? nullptr : cx.data(), c.N, c.alpha), c.expect);
      // No call, whether refused for a null pointer, the size or the bound, wrote anything.
      for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(dst[i], kWindowGuard);
        ASSERT_EQ(inPlace[i], kWindowGuard);
        ASSERT_EQ(cx[i].re, kWindowGuard);
      }
    }
  }
  // The Kaiser bound: 0.5*2*308 = 308 passes.
  std::vector<double> v(309, 1.0);
  // 0.5*2*(309-1) = 308 sits exactly on the bound and is accepted.
  EXPECT_EQ(slBasic::ippsWinKaiser_64f_I(v.data(), 309, 2.0f), ippStsNoErr);
  std::vector<double> w(309, 1.0);
  EXPECT_EQ(slBasic::ippsWinKaiser_64f_I(w.data(), 309, -2.0f), ippStsNoErr);
  // I0 is even in its argument, so alpha = 2 and alpha = -2 give identical windows.
  EXPECT_EQ(v, w);
}

// The plain cosine recurrence collapses for long windows (cos(theta) rounds
// to 1); the kernels stay accurate at every length up to 2^30.
TEST(Windows, LongWindowsStayAccurate) {
  // 2^20 and 2^22 + 3, an even and an odd length well beyond the table sizes.
  for (int64_t N : {int64_t(1) << 20, (int64_t(1) << 22) + 3}) {
    std::vector<double> v(static_cast<size_t>(N), 1.0);
    ASSERT_EQ(slBasic::ippsWinHann_64f_I(v.data(), static_cast<int>(N)), ippStsNoErr);
    // A stride of N/997 + 1 checks about a thousand samples spread over the window, including n =
    // 0.
    for (int64_t n = 0; n < N; n += N / 997 + 1)
      ASSERT_NEAR(v[n], static_cast<double>(closedForm(Hann, n, N, 0)), 1e-12) << N << " " << n;
    // N/3 is checked separately because the stride need not land on it.
    ASSERT_NEAR(v[N / 3], static_cast<double>(closedForm(Hann, N / 3, N, 0)), 1e-12);
  }
}

TEST(Windows, KaiserBeyondThirtyTwoBitProducts) {
  // At the centre, n = 100000, the product is 1e10, against 2^31 ≈ 2.1e9.
  const int N = 200001;  // n*(N-1-n) exceeds 2^31 in the middle
  std::vector<double> v(N, 1.0);
  // 0.5*0.003*200000 = 300, which stays inside the 308 bound.
  ASSERT_EQ(slBasic::ippsWinKaiser_64f_I(v.data(), N, 0.003f), ippStsNoErr);
  for (int n = 0; n < N; n += 4999) {
    ASSERT_TRUE(std::isfinite(v[n]));
    // closedForm rounds 0.003 through float exactly as the kernel's argument is rounded.
    ASSERT_NEAR(v[n], static_cast<double>(closedForm(Kaiser, n, N, 0.003)), 1e-6);
  }
}
