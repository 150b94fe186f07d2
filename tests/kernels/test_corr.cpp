// Auto-correlation, cross-correlation and convolution, direct and FFT paths,
// against naive long double sums.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "kernels/SLCorr.h"
#include "kernels/ipps.h"

namespace slBasic = kv::own::SLBasicDispatcher;
using Ext = long double;
using CExt = std::complex<Ext>;

namespace {

// Outputs are pre-filled with this value so that a test can see which elements a call left
// untouched.
constexpr double kCorrGuard = 4242.25;

// This is a deterministic generator with 32-bit wraparound. s >> 8 keeps the top 24 bits, and
// dividing by 2^24 gives [0, 1). After subtracting 0.5 and adding a slow sine of amplitude 0.3,
// values lie in (-0.8, 0.8), so sums stay moderate and reproducible per seed.
std::vector<double> signal(int n, unsigned seed) {
  std::vector<double> v(n);
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    v[i] = static_cast<double>(s >> 8) / 16777216.0 - 0.5 + 0.3 * std::sin(0.05 * i);
  }
  return v;
}

// The imaginary part uses seed + 100, so it differs from the real part and complex conjugation
// errors show up.
std::vector<Ipp64fc> csignal(int n, unsigned seed) {
  const auto a = signal(n, seed), b = signal(n, seed + 100);
  std::vector<Ipp64fc> v(n);
  for (int i = 0; i < n; ++i) v[i] = {a[i], b[i]};
  return v;
}

// The result is at least 1, so a tolerance of 1e-12 times the scale never falls below 1e-12. For
// an all-zero reference, for example, the tolerance is exactly 1e-12.
double scaleOf(const std::vector<Ext>& v) {
  Ext m = 1;
  for (Ext x : v) m = std::max(m, std::fabs(x));
  return static_cast<double>(m);
}

}  // namespace

// For x = {1, 2, 3}, lag 0 gives 1+4+9 = 14, lag 1 gives 1·2+2·3 = 8, lag 2 gives 1·3 = 3, and
// lags 3 and 4 lie past srcLen and give 0. NormA divides by 3, and NormB divides by srcLen-k,
// giving 14/3, 8/2 = 4 and 3/1 = 3.
TEST(Corr, DocumentedValues) {
  const double x[3] = {1, 2, 3};
  double d[5];
  ASSERT_EQ(slBasic::ippsAutoCorr_64f(x, 3, d, 5), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(d, d + 5), (std::vector<double>{14, 8, 3, 0, 0}));
  double d2[2];
  // A dstLen shorter than srcLen simply truncates the output to the first lags.
  ASSERT_EQ(slBasic::ippsAutoCorr_64f(x, 3, d2, 2), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(d2, d2 + 2), (std::vector<double>{14, 8}));
  ASSERT_EQ(slBasic::ippsAutoCorr_NormA_64f(x, 3, d, 5), ippStsNoErr);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(d[k], (std::vector<double>{14. / 3, 8. / 3, 1, 0, 0})[k], 1e-15);
  ASSERT_EQ(slBasic::ippsAutoCorr_NormB_64f(x, 3, d, 5), ippStsNoErr);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(d[k], (std::vector<double>{14. / 3, 4, 3, 0, 0})[k], 1e-15);
  // With src = {i, 1}, lag 0 is |i|²+|1|² = 2 and lag 1 is src[1]·conj(src[0]) = 1·(−i), which
  // gives (0, −1).
  const Ipp64fc c[2] = {{0, 1}, {1, 0}};
  Ipp64fc cd[2];
  ASSERT_EQ(slBasic::ippsAutoCorr_64fc(c, 2, cd, 2), ippStsNoErr);
  EXPECT_EQ(cd[0].re, 2);
  EXPECT_EQ(cd[0].im, 0);
  EXPECT_EQ(cd[1].re, 0);
  EXPECT_EQ(cd[1].im, -1);
  // Here dst[n] is the sum of s1[i]·s2[n+lowLag+i]. With lowLag −1: n=0 gives 2·3 = 6, n=1 gives
  // 3+8 = 11, n=2 gives 4+10 = 14, and n=3 gives 1·5 = 5, with terms outside s2 dropped.
  const double s1[2] = {1, 2}, s2[3] = {3, 4, 5};
  double cc[4];
  ASSERT_EQ(slBasic::ippsCrossCorr_64f(s1, 2, s2, 3, cc, 4, -1), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(cc, cc + 4), (std::vector<double>{6, 11, 14, 5}));
  double z[3] = {kCorrGuard, kCorrGuard, kCorrGuard};
  // Lags −10 to −8 put every s2 index below 0, and lags 3 to 5 put every index at or past len2.
  // The guard fill shows that zeros are still written to every element.
  ASSERT_EQ(slBasic::ippsCrossCorr_64f(s1, 2, s2, 3, z, 3, -10), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(z, z + 3), (std::vector<double>{0, 0, 0}));
  z[0] = z[1] = z[2] = kCorrGuard;
  ASSERT_EQ(slBasic::ippsCrossCorr_64f(s1, 2, s2, 3, z, 3, 3), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(z, z + 3), (std::vector<double>{0, 0, 0}));
  const double a[2] = {1, 2}, b[3] = {1, 1, 1};
  double cv[4];
  // (1 + 2z)(1 + z + z²) gives {1, 3, 3, 2}, and swapping the operands must give the same result.
  ASSERT_EQ(slBasic::ippsConv_64f(a, 2, b, 3, cv), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(cv, cv + 4), (std::vector<double>{1, 3, 3, 2}));
  ASSERT_EQ(slBasic::ippsConv_64f(b, 3, a, 2, cv), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(cv, cv + 4), (std::vector<double>{1, 3, 3, 2}));
}

// Lengths range from tiny to large, and the ratio of dstLen to srcLen varies, so that both paths
// named in the test are reached. The reference sums in long double only over lags below
// min(srcLen, dstLen), and every other lag stays 0.
TEST(Corr, AutoCorrelationBothPaths) {
  struct Case {
    int srcLen, dstLen;
  } cases[] = {{10, 15}, {599, 599}, {700, 650}, {1000, 1200}, {1500, 40}, {95, 95}, {300, 320}};
  for (const auto& c : cases) {
    const auto x = signal(c.srcLen, c.srcLen);
    std::vector<Ext> ref(c.dstLen, 0);
    for (int k = 0; k < std::min(c.srcLen, c.dstLen); ++k)
      for (int n = 0; n + k < c.srcLen; ++n) ref[k] += static_cast<Ext>(x[n]) * x[n + k];
    // The tolerance is relative to the largest reference magnitude, so long sums with larger
    // values get a proportionally wider bound.
    const double tol = 1e-12 * scaleOf(ref);
    std::vector<double> d(c.dstLen, kCorrGuard), a(c.dstLen), b(c.dstLen);
    ASSERT_EQ(slBasic::ippsAutoCorr_64f(x.data(), c.srcLen, d.data(), c.dstLen), ippStsNoErr);
    ASSERT_EQ(slBasic::ippsAutoCorr_NormA_64f(x.data(), c.srcLen, a.data(), c.dstLen), ippStsNoErr);
    ASSERT_EQ(slBasic::ippsAutoCorr_NormB_64f(x.data(), c.srcLen, b.data(), c.dstLen), ippStsNoErr);
    for (int k = 0; k < c.dstLen; ++k) {
      ASSERT_NEAR(d[k], static_cast<double>(ref[k]), tol) << c.srcLen << " k " << k;
      ASSERT_NEAR(a[k], static_cast<double>(ref[k] / c.srcLen), tol);
      // Lags at or past srcLen expect 0; for example, case {10, 15} requires lags 10 to 14 to be
      // zero in all three outputs.
      ASSERT_NEAR(b[k], k < c.srcLen ? static_cast<double>(ref[k] / (c.srcLen - k)) : 0.0, tol);
    }
    // Complex: dst[k] = sum src[n+k] conj(src[n]).
    const auto cx = csignal(c.srcLen, c.srcLen + 3);
    std::vector<CExt> cref(c.dstLen, 0);
    for (int k = 0; k < std::min(c.srcLen, c.dstLen); ++k)
      for (int n = 0; n + k < c.srcLen; ++n)
        cref[k] += CExt(cx[n + k].re, cx[n + k].im) * std::conj(CExt(cx[n].re, cx[n].im));
    std::vector<Ipp64fc> cd(c.dstLen), ca(c.dstLen), cb(c.dstLen);
    ASSERT_EQ(slBasic::ippsAutoCorr_64fc(cx.data(), c.srcLen, cd.data(), c.dstLen), ippStsNoErr);
    ASSERT_EQ(slBasic::ippsAutoCorr_NormA_64fc(cx.data(), c.srcLen, ca.data(), c.dstLen), ippStsNoErr);
    ASSERT_EQ(slBasic::ippsAutoCorr_NormB_64fc(cx.data(), c.srcLen, cb.data(), c.dstLen), ippStsNoErr);
    // The tolerance is at least 1e-12 and otherwise scales with the largest |cref|.
    double ctol = 1e-12;
    for (const auto& v : cref) ctol = std::max(ctol, static_cast<double>(std::abs(v)) * 1e-12);
    for (int k = 0; k < c.dstLen; ++k) {
      ASSERT_NEAR(cd[k].re, static_cast<double>(cref[k].real()), ctol) << c.srcLen << " k " << k;
      ASSERT_NEAR(cd[k].im, static_cast<double>(cref[k].imag()), ctol);
      ASSERT_NEAR(ca[k].im, static_cast<double>(cref[k].imag() / c.srcLen), ctol);
      // Lags past srcLen have a zero reference, so dividing by 1 keeps the expected value 0
      // instead of dividing by zero or a negative count.
      const Ext div = k < c.srcLen ? c.srcLen - k : 1;
      ASSERT_NEAR(cb[k].re, static_cast<double>(cref[k].real() / div), ctol);
    }
  }
}

// The cases cover partial overlap, lags entirely before s2 ({900, 900, 1000, −2000} has every
// index below −100), lags running past its end ({600, 1000, 2000, 500}), and a shorter first
// operand.
TEST(Corr, CrossCorrelationBothPaths) {
  struct Case {
    int len1, len2, dstLen, lowLag;
  } cases[] = {{2, 3, 4, -1},       {50, 70, 40, -60},   {50, 70, 200, -30},  {700, 800, 900, -650},
               {1000, 600, 700, 0}, {600, 1000, 800, -599}, {900, 900, 1000, -2000}, {600, 1000, 2000, 500},
               {30, 2000, 1500, -10}, {1024, 1024, 1024, 100}};
  for (const auto& c : cases) {
    const auto a = signal(c.len1, 3 + c.len1), b = signal(c.len2, 7 + c.len2);
    std::vector<Ext> ref(c.dstLen, 0);
    for (int n = 0; n < c.dstLen; ++n)
      for (int i = 0; i < c.len1; ++i) {
        // The index j may be negative or at least len2; such terms are skipped, which is what
        // produces the expected zeros.
        const int64_t j = int64_t(n) + c.lowLag + i;
        if (j >= 0 && j < c.len2) ref[n] += static_cast<Ext>(a[i]) * b[j];
      }
    std::vector<double> d(c.dstLen, kCorrGuard);
    ASSERT_EQ(slBasic::ippsCrossCorr_64f(a.data(), c.len1, b.data(), c.len2, d.data(), c.dstLen, c.lowLag), ippStsNoErr);
    const double tol = 1e-12 * scaleOf(ref);
    for (int n = 0; n < c.dstLen; ++n) ASSERT_NEAR(d[n], static_cast<double>(ref[n]), tol) << c.len1 << " n " << n;
    const auto ca = csignal(c.len1, 1 + c.len1), cb = csignal(c.len2, 2 + c.len2);
    std::vector<CExt> cref(c.dstLen, 0);
    for (int n = 0; n < c.dstLen; ++n)
      for (int i = 0; i < c.len1; ++i) {
        const int64_t j = int64_t(n) + c.lowLag + i;
        // The complex form conjugates the first operand and not the second.
        if (j >= 0 && j < c.len2) cref[n] += std::conj(CExt(ca[i].re, ca[i].im)) * CExt(cb[j].re, cb[j].im);
      }
    // The guard fill makes any element the call fails to write differ from the reference.
    std::vector<Ipp64fc> cd(c.dstLen, Ipp64fc{kCorrGuard, kCorrGuard});
    ASSERT_EQ(slBasic::ippsCrossCorr_64fc(ca.data(), c.len1, cb.data(), c.len2, cd.data(), c.dstLen, c.lowLag),
              ippStsNoErr);
    for (int n = 0; n < c.dstLen; ++n) {
      // This reuses the real case's tolerance, doubled, instead of one scaled from cref.
      ASSERT_NEAR(cd[n].re, static_cast<double>(cref[n].real()), 2 * tol) << c.len1 << " n " << n;
      ASSERT_NEAR(cd[n].im, static_cast<double>(cref[n].imag()), 2 * tol);
    }
  }
}

TEST(Corr, ConvolutionAllPaths) {
  // Direct (short output, short kernel, blocked long vector), one-transform
  // FFT and overlap-save.
  struct Case {
    int len1, len2;
  } cases[] = {{100, 49}, {200, 31}, {110, 50}, {50, 110}, {1000, 40}, {40, 5000}, {9000, 20}, {3000, 1000}};
  for (const auto& c : cases) {
    const auto a = signal(c.len1, c.len1), b = signal(c.len2, c.len2 + 1);
    // The full linear convolution has D = len1+len2−1 values; for example, {100, 49} gives 148.
    const int D = c.len1 + c.len2 - 1;
    std::vector<Ext> ref(D, 0);
    for (int i = 0; i < c.len1; ++i)
      for (int j = 0; j < c.len2; ++j) ref[i + j] += static_cast<Ext>(a[i]) * b[j];
    // The two guard slots past D check that the call writes exactly D values and nothing beyond
    // them.
    std::vector<double> d(D + 2, kCorrGuard);
    ASSERT_EQ(slBasic::ippsConv_64f(a.data(), c.len1, b.data(), c.len2, d.data()), ippStsNoErr);
    const double tol = 1e-12 * scaleOf(ref);
    for (int k = 0; k < D; ++k) ASSERT_NEAR(d[k], static_cast<double>(ref[k]), tol) << c.len1 << "," << c.len2;
    EXPECT_EQ(d[D], kCorrGuard);
    EXPECT_EQ(d[D + 1], kCorrGuard);
  }
}

// Each bad call must return its expected status and leave both buffers at the guard value. The
// null-source case with length 0 and the null-destination case with dstLen 0 expect NullPtrErr, so
// a null pointer is reported ahead of a size error.
TEST(Corr, StatusTableWritesNothing) {
  const double x[4] = {1, 2, 3, 4};
  const Ipp64fc cx[2] = {{1, 2}, {3, 4}};
  std::vector<double> d(8, kCorrGuard);
  std::vector<Ipp64fc> cd(4, Ipp64fc{kCorrGuard, kCorrGuard});
  // The lambdas capture p and cp by reference, so every case writes into the same guarded buffers.
  double* p = d.data();
  Ipp64fc* cp = cd.data();
  struct Case {
    const char* what;
    std::function<IppStatus()> call;
    IppStatus expect;
  } cases[] = {
      {"auto null src, len 0", [&] { return slBasic::ippsAutoCorr_64f(nullptr, 0, p, 4); }, ippStsNullPtrErr},
      {"auto null dst", [&] { return slBasic::ippsAutoCorr_NormA_64f(x, 4, nullptr, 4); }, ippStsNullPtrErr},
      {"auto srcLen 0", [&] { return slBasic::ippsAutoCorr_NormB_64f(x, 0, p, 4); }, ippStsSizeErr},
      {"auto dstLen -1", [&] { return slBasic::ippsAutoCorr_64f(x, 4, p, -1); }, ippStsSizeErr},
      {"cauto len 0", [&] { return slBasic::ippsAutoCorr_64fc(cx, 0, cp, 2); }, ippStsSizeErr},
      {"cauto null", [&] { return slBasic::ippsAutoCorr_NormB_64fc(nullptr, 2, cp, 2); }, ippStsNullPtrErr},
      {"cauto normA dst 0", [&] { return slBasic::ippsAutoCorr_NormA_64fc(cx, 2, cp, 0); }, ippStsSizeErr},
      {"cross null src2", [&] { return slBasic::ippsCrossCorr_64f(x, 4, nullptr, 4, p, 4, 0); }, ippStsNullPtrErr},
      {"cross len2 0", [&] { return slBasic::ippsCrossCorr_64f(x, 4, x, 0, p, 4, -5); }, ippStsSizeErr},
      {"cross dstLen 0", [&] { return slBasic::ippsCrossCorr_64fc(cx, 2, cx, 2, cp, 0, 0); }, ippStsSizeErr},
      {"cross null dst", [&] { return slBasic::ippsCrossCorr_64fc(cx, 2, cx, 2, nullptr, 0, 0); }, ippStsNullPtrErr},
      {"conv null", [&] { return slBasic::ippsConv_64f(x, 4, x, 4, nullptr); }, ippStsNullPtrErr},
      {"conv len -1", [&] { return slBasic::ippsConv_64f(x, -1, x, 4, p); }, ippStsSizeErr},
  };
  // Both buffers are rechecked after every case, so a stray write fails at the case that made it.
  // Only the real parts of cd are compared.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expect) << c.what;
    for (double v : d) ASSERT_EQ(v, kCorrGuard) << c.what;
    for (const auto& v : cd) ASSERT_EQ(v.re, kCorrGuard) << c.what;
  }
}

// Perm: 2·5 = 10, 3·(−1) = −3, (1+2i)(3−i) = 5+5i and (−1+0.5i)(2+2i) = −3−i. The product replaces
// the second argument.
TEST(Corr, PackedSpectrumProducts) {
  // Perm: X0, X(N/2), (re, im) pairs; Pack: X0, pairs, X(N/2).
  double perm[6] = {2, 3, 1, 2, -1, 0.5}, permB[6] = {5, -1, 3, -1, 2, 2};
  ASSERT_EQ(kv::corr::mulPerm(perm, permB, 6), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(permB, permB + 6), (std::vector<double>{10, -3, 5, 5, -3, -1}));
  // Pack: 2·5 = 10, (1+2i)·conj(3−i) = 1+7i, (−1+0.5i)·conj(2+2i) = −1+3i and 3·(−1) = −3.
  double pack[6] = {2, 1, 2, -1, 0.5, 3}, packB[6] = {5, 3, -1, 2, 2, -1};
  ASSERT_EQ(kv::corr::mulPackConj(pack, packB, 6), ippStsNoErr);  // src * conj(srcDst)
  EXPECT_EQ(std::vector<double>(packB, packB + 6), (std::vector<double>{10, 1, 7, -1, 3, -3}));
  EXPECT_EQ(kv::corr::mulPerm(nullptr, permB, 6), ippStsNullPtrErr);
  EXPECT_EQ(kv::corr::mulPackConj(pack, packB, 0), ippStsSizeErr);
  // conjComplex writes conj(3−4i) = 3+4i into w[1], while conjComplexInPlace turns v[0] into 1−2i.
  Ipp64fc v[2] = {{1, 2}, {3, -4}}, w[2];
  ASSERT_EQ(kv::corr::conjComplex(v, w, 2), ippStsNoErr);
  EXPECT_EQ(w[1].im, 4);
  ASSERT_EQ(kv::corr::conjComplexInPlace(v, 2), ippStsNoErr);
  EXPECT_EQ(v[0].im, -2);
  EXPECT_EQ(kv::corr::copyComplex(v, nullptr, 2), ippStsNullPtrErr);
  EXPECT_EQ(kv::corr::conjComplexInPlace(v, 0), ippStsSizeErr);
}
