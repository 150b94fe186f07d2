// The audio unit's CCS real FFT, CCS expansion, saturating add and
// single-sample filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/SLFilters.h"
#include "kernels/ipps.h"

namespace {

namespace al = kv::own::ALDispatcher;

// Owns one real double FFT plan of length 2^order: the constructor expects the set-up to return 0
// and the destructor expects the free to return 0, so every block that makes a TPlan also checks
// that its plan is released.
struct TPlan {
  explicit TPlan(int order) { EXPECT_EQ(al::ippsFFTInitAlloc_R_64f(&P, order, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone), 0); }
  ~TPlan() { EXPECT_EQ(al::ippsFFTFree_R_64f(P), 0); }
  IppsFFTSpec_R_64f* P = nullptr;
};

TEST(AlFft, SmallTransformsInCcsLayout) {
  {
    TPlan p(1);
    const double x[2] = {1, 2};
    // The output is filled with 9 so that any slot the transform leaves unwritten shows up; the
    // CCS output for n inputs takes n + 2 doubles, as re, im pairs for bins 0 .. n/2.
    double y[4] = {9, 9, 9, 9};
    ASSERT_EQ(al::ippsFFTFwd_RToCCS_64f(x, y, p.P, nullptr), ippStsNoErr);
    // For x = {1, 2}: X[0] = 1 + 2 = 3 and X[1] = 1 - 2 = -1, and both imaginary parts are exactly
    // 0.
    EXPECT_EQ(y[0], 3.0);
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[2], -1.0);
    EXPECT_EQ(y[3], 0.0);
  }
  {
    // Order 0 is a one-point transform, so X[0] is the input itself with a zero imaginary part.
    TPlan p(0);
    const double x[1] = {-4.5};
    double y[2] = {9, 9};
    ASSERT_EQ(al::ippsFFTFwd_RToCCS_64f(x, y, p.P, nullptr), ippStsNoErr);
    EXPECT_EQ(y[0], -4.5);
    EXPECT_EQ(y[1], 0.0);
  }
  {
    TPlan p(3);
    double x[8], y[10];
    // A cosine of one cycle over 8 samples puts n/2 = 4 into bin 1, which is stored at y[2] and
    // y[3]; the other bins stay near 0.
    for (int n = 0; n < 8; ++n) x[n] = std::cos(2 * M_PI * n / 8);
    ASSERT_EQ(al::ippsFFTFwd_RToCCS_64f(x, y, p.P, nullptr), ippStsNoErr);
    EXPECT_NEAR(y[2], 4.0, 1e-12);
    EXPECT_NEAR(y[3], 0.0, 1e-12);
    // The imaginary parts of bin 0 and bin n/2 are compared exactly, since for real input they
    // must be exactly zero.
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[9], 0.0);
    EXPECT_NEAR(y[8], 0.0, 1e-12);  // the real part of X[4]
  }
}

TEST(AlFft, MatchesADirectTransformAtEveryPathSize) {
  for (int order : {2, 4, 5, 9, 10, 12}) {
    const int n = 1 << order;
    std::vector<double> x(n), y(n + 2);
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.3 * i) + 0.25 * ((i * 31) % 7) - 0.5;
    TPlan p(order);
    std::vector<Ipp8u> work(1 << 20);
    // Only order 10 gets a work buffer, and it is offset by 3 bytes, so a misaligned buffer is
    // exercised as well as the null one.
    ASSERT_EQ(al::ippsFFTFwd_RToCCS_64f(x.data(), y.data(), p.P, order == 10 ? work.data() + 3 : nullptr), 0);
    // Above 64 points only every seventh bin is checked, which keeps the direct O(n^2) reference
    // affordable.
    for (int k = 0; k <= n / 2; k += (n > 64 ? 7 : 1)) {
      long double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        // Reducing k * i modulo n keeps the angle within one turn, so the long double cosine and
        // sine stay accurate at large k and i.
        const long double a = -2.0L * 3.14159265358979323846L * ((static_cast<long long>(k) * i) % n) / n;
        re += x[i] * std::cos(a);
        im += x[i] * std::sin(a);
      }
      // The tolerance grows with n, because the rounding error of both sums grows with length.
      EXPECT_NEAR(y[2 * k], re, 1e-9 * n) << order << " " << k;
      EXPECT_NEAR(y[2 * k + 1], im, 1e-9 * n) << order << " " << k;
    }
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[n + 1], 0.0);
  }
}

TEST(AlFft, ChecksComeInOrderAndAComplexPlanIsRefused) {
  IppsFFTSpec_C_64fc* c = nullptr;
  ASSERT_EQ(kv::own::SLBasicDispatcher::ippsFFTInitAlloc_C_64fc(&c, 2, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone), 0);
  const double x[4] = {1, 2, 3, 4};
  double y[6] = {7, 7, 7, 7, 7, 7};
  // A complex plan passed as a real one is refused.
  EXPECT_EQ(al::ippsFFTFwd_RToCCS_64f(x, y, reinterpret_cast<const IppsFFTSpec_R_64f*>(c), nullptr),
            ippStsContextMatchErr);
  // It is refused even with null data pointers, so the plan check comes before the pointer checks.
  EXPECT_EQ(al::ippsFFTFwd_RToCCS_64f(nullptr, nullptr, reinterpret_cast<const IppsFFTSpec_R_64f*>(c), nullptr),
            ippStsContextMatchErr);
  // After both refusals the output still holds 7 everywhere, so neither refusal wrote into it.
  for (double v : y) EXPECT_EQ(v, 7.0);
  EXPECT_EQ(kv::own::SLBasicDispatcher::ippsFFTFree_C_64fc(c), 0);
  TPlan p(2);
  EXPECT_EQ(al::ippsFFTFwd_RToCCS_64f(x, y, nullptr, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsFFTFwd_RToCCS_64f(nullptr, y, p.P, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsFFTFwd_RToCCS_64f(x, nullptr, p.P, nullptr), ippStsNullPtrErr);
  IppsFFTSpec_R_64f* q = nullptr;
  // Order 31 gives ippStsFftOrderErr and flag value 3 gives ippStsFftFlagErr.
  EXPECT_EQ(al::ippsFFTInitAlloc_R_64f(&q, 31, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone), ippStsFftOrderErr);
  EXPECT_EQ(al::ippsFFTInitAlloc_R_64f(&q, 3, 3, ippAlgHintNone), ippStsFftFlagErr);
}

TEST(AlConjCcs, ExpandsTheLowerHalfFromTheMiddleOut) {
  struct {
    int Len;
  } cases[] = {{1}, {2}, {4}, {5}, {8}, {9}};
  for (const auto& c : cases) {
    std::vector<Ipp64fc> v(c.Len);
    for (int i = 0; i < c.Len; ++i) v[i] = {i + 1.0, -(i + 0.5)};
    const std::vector<Ipp64fc> in = v;
    ASSERT_EQ(al::ippsConjCcs_64fc_I(v.data(), c.Len), ippStsNoErr);
    // Entries 0 .. given - 1 are inputs and are kept: N = 4 gives 2 + 1 = 3 (entries 0 .. 2) and N
    // = 5 gives 3 + 0 = 3 (entries 0 .. 2).
    const int given = (c.Len + 1) / 2 + (c.Len % 2 == 0 ? 1 : 0);  // 0 .. N/2 for even N
    for (int i = 0; i < c.Len; ++i) {
      if (i < given) {
        EXPECT_EQ(v[i].re, in[i].re);
        EXPECT_EQ(v[i].im, in[i].im);
      } else {
        // Each remaining entry i must be the conjugate of entry N - i; for N = 5, i = 3 mirrors
        // entry 2 and i = 4 mirrors entry 1.
        EXPECT_EQ(v[i].re, in[c.Len - i].re) << c.Len << " " << i;
        EXPECT_EQ(v[i].im, -in[c.Len - i].im) << c.Len << " " << i;
      }
    }
  }
  Ipp64fc one{1, 1};
  EXPECT_EQ(al::ippsConjCcs_64fc_I(nullptr, 4), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsConjCcs_64fc_I(&one, 0), ippStsSizeErr);
}

TEST(AlAdd16, SaturatesBothWays) {
  const Ipp16s s[5] = {30000, -30000, 5, -32768, 32767};
  Ipp16s d[5] = {30000, -30000, -7, -1, 1};
  ASSERT_EQ(al::ippsAdd_16s_I(s, d, 5), ippStsNoErr);
  // 30000 + 30000 clamps to 32767, -30000 - 30000 clamps to -32768, -7 + 5 = -2 is exact, and
  // -32768 - 1 and 32767 + 1 clamp at the two ends.
  const Ipp16s want[5] = {32767, -32768, -2, -32768, 32767};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d[i], want[i]);
  EXPECT_EQ(al::ippsAdd_16s_I(nullptr, d, 5), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsAdd_16s_I(s, d, 0), ippStsSizeErr);
}

// A FIR state laid out as the block filter keeps it, zero delay.
struct TFir {
  // The taps are stored in reverse order and the delay line starts all zero; memset clears every
  // field that is not set below.
  explicit TFir(std::vector<double> h) : Taps(h.rbegin(), h.rend()), Delay(3 * h.size() + 4, 0.0) {
    std::memset(&S, 0, sizeof S);
    S.kind = kv::filt::kKindFIR;
    S.taps = Taps.data();
    S.delay = Delay.data();
    S.tapsLen = static_cast<int32_t>(h.size());
    S.fftLen = -1;
  }
  std::vector<double> Taps, Delay;
  IppsFIRState_64f S;
};

TEST(AlFirOne, ConvolvesOneSampleAtATime) {
  const std::vector<double> x = {1.5, -2, 3.25, 7, 0.5, -1, 4};
  struct {
    std::vector<double> H;
  } cases[] = {{{1, 0, 0}}, {{0, 0, 1}}, {{0.5, -0.25, 2, 1}}, {{3}}};
  for (const auto& c : cases) {
    TFir f(c.H);
    for (std::size_t n = 0; n < x.size(); ++n) {
      // The output starts at 99 so that a call that fails to write it cannot pass.
      double y = 99;
      ASSERT_EQ(al::ippsFIROne_64f(x[n], &y, &f.S), ippStsNoErr);
      long double ref = 0;
      // The reference sums only samples at or after the start (k <= n), which matches a filter
      // started from rest.
      for (std::size_t k = 0; k < c.H.size() && k <= n; ++k) ref += c.H[k] * x[n - k];
      EXPECT_DOUBLE_EQ(y, static_cast<double>(ref)) << n;
    }
  }
  TFir f({1});
  double y = 0;
  EXPECT_EQ(al::ippsFIROne_64f(1, nullptr, &f.S), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsFIROne_64f(1, &y, nullptr), ippStsNullPtrErr);
  // With the kind field set to an IIR kind, the FIR single step refuses the state.
  f.S.kind = kv::filt::kKindIIRArbitrary;
  EXPECT_EQ(al::ippsFIROne_64f(1, &y, &f.S), ippStsContextMatchErr);
}

TEST(AlFirOne, ContinuesTheBlockFilterOnItsState) {
  namespace sl = kv::own::SLBasicDispatcher;
  for (int taps : {1, 5, 40}) {
    std::vector<double> h(taps), x(300);
    for (int k = 0; k < taps; ++k) h[k] = std::cos(0.3 * k) / (k + 1);
    for (int i = 0; i < 300; ++i) x[i] = std::sin(0.05 * i) + ((i * 13) % 5) - 2;
    IppsFIRState_64f* s = nullptr;
    ASSERT_EQ(sl::ippsFIRInitAlloc_64f(&s, h.data(), taps, nullptr), 0);
    std::vector<double> y(300);
    // 200 block samples, then 50 single steps, then a 50-sample block all run on one state, and
    // the result must equal one unbroken convolution; this holds only if the single step reads and
    // advances the same delay line as the block filter.
    ASSERT_EQ(sl::ippsFIR_64f(x.data(), y.data(), 200, s), 0);
    for (int i = 200; i < 250; ++i) ASSERT_EQ(al::ippsFIROne_64f(x[i], &y[i], s), 0);
    ASSERT_EQ(sl::ippsFIR_64f(x.data() + 250, y.data() + 250, 50, s), 0);
    for (int n = 0; n < 300; ++n) {
      long double ref = 0;
      for (int k = 0; k < taps && k <= n; ++k) ref += h[k] * x[n - k];
      EXPECT_NEAR(y[n], ref, 1e-9) << taps << " " << n;
    }
    sl::ippsFIRFree_64f(s);
  }
}

TEST(AlIirOne, StepsAgreeWithTheBlockFilterOfBothKinds) {
  // The layout is b0 .. b3 then a0 .. a3, so a0 = 2 also tests normalisation; bq holds two
  // sections of b0 b1 b2 a0 a1 a2.
  const double arb[8] = {0.1, 0.3, 0.3, 0.1, 2.0, -1.0, 0.5, -0.1};  // order 3, a0 = 2
  const double bq[12] = {0.2, 0.4, 0.2, 1.0, -0.5, 0.2, 1.0, -2.0, 1.0, 1.5, -0.3, 0.1};
  std::vector<double> x(50);
  for (int i = 0; i < 50; ++i) x[i] = std::sin(0.7 * i) + (i % 3);
  namespace sl = kv::own::SLBasicDispatcher;
  for (int kind = 0; kind < 2; ++kind) {
    IppsIIRState_64f *one = nullptr, *block = nullptr;
    if (kind == 0) {
      ASSERT_EQ(sl::ippsIIRInitAlloc_64f(&one, arb, 3, nullptr), 0);
      ASSERT_EQ(sl::ippsIIRInitAlloc_64f(&block, arb, 3, nullptr), 0);
    } else {
      ASSERT_EQ(sl::ippsIIRInitAlloc_BiQuad_64f(&one, bq, 2, nullptr), 0);
      ASSERT_EQ(sl::ippsIIRInitAlloc_BiQuad_64f(&block, bq, 2, nullptr), 0);
    }
    std::vector<double> want(50);
    ASSERT_EQ(sl::ippsIIR_64f(x.data(), want.data(), 50, block), 0);
    for (int i = 0; i < 50; ++i) {
      double y = 0;
      ASSERT_EQ(al::ippsIIROne_64f(x[i], &y, one), ippStsNoErr);
      EXPECT_NEAR(y, want[i], 1e-12 * (1 + std::fabs(want[i]))) << kind << " " << i;
    }
    double y = 0;
    EXPECT_EQ(al::ippsIIROne_64f(1, nullptr, one), ippStsNullPtrErr);
    uint32_t saved;
    // The first 4 bytes of the state hold its kind; writing the FIR kind there must give
    // ippStsContextMatchErr, and the saved value is put back so that the frees below succeed.
    std::memcpy(&saved, one, 4);
    const uint32_t bad = kv::filt::kKindFIR;
    std::memcpy(one, &bad, 4);
    EXPECT_EQ(al::ippsIIROne_64f(1, &y, one), ippStsContextMatchErr);
    std::memcpy(one, &saved, 4);
    sl::ippsIIRFree_64f(one);
    sl::ippsIIRFree_64f(block);
  }
  // Order 0: a plain gain.
  const double g[2] = {3, 2};
  IppsIIRState_64f* s = nullptr;
  ASSERT_EQ(sl::ippsIIRInitAlloc_64f(&s, g, 0, nullptr), 0);
  double y = 0;
  // The taps are {b0, a0} = {3, 2}, so the output is 3 / 2 * 5 = 7.5.
  ASSERT_EQ(al::ippsIIROne_64f(5, &y, s), ippStsNoErr);
  EXPECT_EQ(y, 7.5);
  sl::ippsIIRFree_64f(s);
}

}  // namespace
