// IIR (biquad cascade and arbitrary order) and FIR filters of doubles.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/Aligned.h"
#include "kernels/SLFilters.h"
#include "kernels/ipps.h"

namespace slBasic = kv::own::SLBasicDispatcher;
using Ext = long double;

namespace {

constexpr double kFilterGuard = -12345.678;

// Deterministic test signal in [-1, 1): a few tones plus a pseudo-random part.
std::vector<double> testSignal(int n, unsigned seed = 1) {
  std::vector<double> x(n);
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const double r = (static_cast<double>(s >> 8) / 16777216.0) - 0.5;
    x[i] = 0.4 * std::sin(0.031 * i) + 0.2 * std::sin(1.7 * i + 0.3) + 0.35 * r;
  }
  return x;
}

// A 12th-order Butterworth high-pass at 2 kHz / 48 kHz as six biquads (b0 b1
// b2 a0 a1 a2 each, a0 not 1), as the capture road uses them.
std::vector<double> sixSections() {
  std::vector<double> t;
  const double pi = 3.14159265358979323846;
  const double w0 = 2 * pi * 2000.0 / 48000.0;
  for (int k = 0; k < 6; ++k) {
    const double q = 1.0 / (2.0 * std::cos((2 * k + 1) * pi / 24.0));
    const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
    t.insert(t.end(), {(1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha});
  }
  return t;
}

// Direct form I per section in long double, coefficients divided exactly.
std::vector<Ext> biquadReference(const std::vector<double>& taps, const std::vector<double>& x) {
  const size_t n = taps.size() / 6;
  std::vector<Ext> v(x.begin(), x.end());
  for (size_t k = 0; k < n; ++k) {
    const double* t = &taps[6 * k];
    const Ext a0 = t[3];
    Ext x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& s : v) {
      const Ext y = (t[0] * s + t[1] * x1 + t[2] * x2 - t[4] * y1 - t[5] * y2) / a0;
      x2 = x1;
      x1 = s;
      y2 = y1;
      y1 = y;
      s = y;
    }
  }
  return v;
}

// Direct form of an arbitrary-order IIR in long double, at rest initially.
std::vector<Ext> iirReference(const std::vector<double>& taps, int order, const std::vector<double>& x) {
  const double* b = taps.data();
  const double* a = taps.data() + order + 1;
  std::vector<Ext> y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    Ext acc = 0;
    for (int k = 0; k <= order && k <= static_cast<int>(n); ++k) acc += static_cast<Ext>(b[k]) * x[n - k];
    for (int k = 1; k <= order && k <= static_cast<int>(n); ++k) acc -= static_cast<Ext>(a[k]) * y[n - k];
    y[n] = acc / a[0];
  }
  return y;
}

struct IIRHolder {
  IppsIIRState_64f* st = nullptr;
  ~IIRHolder() {
    if (st) slBasic::ippsIIRFree_64f(st);
  }
};

}  // namespace

TEST(IIRBiQuad, SixSectionsMatchLongDoubleReference) {
  const auto taps = sixSections();
  const auto x = testSignal(1024);
  const auto ref = biquadReference(taps, x);
  for (bool inPlace : {false, true}) {
    IIRHolder h;
    ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&h.st, taps.data(), 6, nullptr), ippStsNoErr);
    std::vector<double> y(x.size(), kFilterGuard);
    if (inPlace) {
      y = x;
      ASSERT_EQ(slBasic::ippsIIR_64f(y.data(), y.data(), 1024, h.st), ippStsNoErr);
    } else {
      ASSERT_EQ(slBasic::ippsIIR_64f(x.data(), y.data(), 1024, h.st), ippStsNoErr);
    }
    double maxAbs = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_NEAR(y[i], static_cast<double>(ref[i]), 1e-9) << "sample " << i << " inPlace " << inPlace;
      maxAbs = std::max(maxAbs, std::fabs(y[i]));
    }
    EXPECT_GT(maxAbs, 0.2);  // the high-frequency part passes
  }
}

TEST(IIRBiQuad, BlocksEqualSingleCallBitForBit) {
  const auto taps = sixSections();
  const auto x = testSignal(1024 * 3, 7);
  IIRHolder whole, parts;
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&whole.st, taps.data(), 6, nullptr), ippStsNoErr);
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&parts.st, taps.data(), 6, nullptr), ippStsNoErr);
  std::vector<double> y1(x.size()), y2(x.size());
  ASSERT_EQ(slBasic::ippsIIR_64f(x.data(), y1.data(), static_cast<int>(x.size()), whole.st), ippStsNoErr);
  const int blocks[] = {1, 1024, 7, 1, 1000, 1024, 1, 13};
  size_t pos = 0;
  for (int i = 0; pos < x.size(); ++i) {
    const int n = std::min<int>(blocks[i % 8], static_cast<int>(x.size() - pos));
    ASSERT_EQ(slBasic::ippsIIR_64f(x.data() + pos, y2.data() + pos, n, parts.st), ippStsNoErr);
    pos += n;
  }
  EXPECT_EQ(0, std::memcmp(y1.data(), y2.data(), x.size() * sizeof(double)));
}

// Bit for bit the per-sample recurrence of the cascade: each sample through
// all sections in order, the value between sections extended, the delays
// rounded to double.  Sections with a0 = 1, so their taps are used as given;
// every section count and short length, apart and in place, over two calls
// so the delays carry.
TEST(IIRBiQuad, CascadeEqualsPerSampleRecurrenceBitForBit) {
  const auto six = sixSections();
  std::vector<double> pool;  // twelve sections: the six, then the six again with other gains
  for (int rep = 0; rep < 2; ++rep)
    for (int k = 0; k < 6; ++k) {
      const double* t = &six[6 * k];
      const double g = rep ? 0.5 + 0.1 * k : 1.0;
      pool.insert(pool.end(), {g * t[0] / t[3], g * t[1] / t[3], g * t[2] / t[3], 1.0, t[4] / t[3], t[5] / t[3]});
    }
  const auto x = testSignal(2 * 1031, 3);
  for (int sections : {1, 2, 3, 4, 5, 6, 7, 12}) {
    for (int len : {1, 2, 3, 4, 5, 1031}) {
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(testing::Message() << sections << " sections, length " << len << (inPlace ? ", in place" : ""));
        std::vector<double> z(2 * sections, 0.0);
        std::vector<double> want(2 * len);
        for (int i = 0; i < 2 * len; ++i) {
          Ext v = x[i];
          for (int k = 0; k < sections; ++k) {
            const double* t = &pool[6 * k];  // b0 b1 b2 1 a1 a2
            const Ext y = t[0] * v + static_cast<Ext>(z[2 * k]);
            z[2 * k] = static_cast<double>((t[1] * v + static_cast<Ext>(z[2 * k + 1])) - t[4] * y);
            z[2 * k + 1] = static_cast<double>(t[2] * v - t[5] * y);
            v = y;
          }
          want[i] = static_cast<double>(v);
        }
        IIRHolder h;
        ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&h.st, pool.data(), sections, nullptr), ippStsNoErr);
        std::vector<double> got(x.begin(), x.begin() + 2 * len);
        std::vector<double> src = got;
        for (int call = 0; call < 2; ++call) {
          const double* in = inPlace ? got.data() + call * len : src.data() + call * len;
          ASSERT_EQ(slBasic::ippsIIR_64f(in, got.data() + call * len, len, h.st), ippStsNoErr);
        }
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(double)));
      }
    }
  }
}

TEST(IIRBiQuad, IdentityScalingAndDelayLine) {
  const auto x = testSignal(64, 3);
  struct Case {
    std::vector<double> taps;
    double gain;
  } cases[] = {{{1, 0, 0, 1, 0, 0}, 1.0}, {{1, 0, 0, 2, 0, 0}, 0.5}, {{3, 0, 0, 1, 0, 0, 1, 0, 0, 4, 0, 0}, 0.75}};
  for (const auto& c : cases) {
    IIRHolder h;
    ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&h.st, c.taps.data(), static_cast<int>(c.taps.size() / 6), nullptr),
              ippStsNoErr);
    std::vector<double> y(x.size());
    ASSERT_EQ(slBasic::ippsIIR_64f(x.data(), y.data(), 64, h.st), ippStsNoErr);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], x[i] * c.gain);
  }
  // A delay line (z0, z1) adds z0 to the first output and z1 to the second.
  const double taps[] = {1, 0, 0, 1, 0, 0};
  const double dly[] = {0.25, -0.5};
  IIRHolder h;
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&h.st, taps, 1, dly), ippStsNoErr);
  double in[3] = {1, 1, 1}, out[3];
  ASSERT_EQ(slBasic::ippsIIR_64f(in, out, 3, h.st), ippStsNoErr);
  EXPECT_EQ(out[0], 1.25);
  EXPECT_EQ(out[1], 0.5);
  EXPECT_EQ(out[2], 1.0);
}

TEST(IIRBiQuad, InitRefusals) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> taps;
    int n;
    IppStatus expect;
  } cases[] = {
      {{1, 0, 0, 1, 0, 0}, 0, ippStsIIROrderErr},
      {{1, 0, 0, 1, 0, 0}, -1, ippStsIIROrderErr},
      {{1, 0, 0, 0, 0, 0}, 1, ippStsDivByZeroErr},
      {{0, 1, 0, 1, 0, 0}, 1, ippStsDivByZeroErr},  // b0 = 0 is refused too
      {{1, 0, 0, nan, 0, 0}, 1, ippStsDivByZeroErr},
      {{nan, 0, 0, 1, 0, 0}, 1, ippStsDivByZeroErr},
      {{1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0}, 2, ippStsDivByZeroErr},  // second section
  };
  for (const auto& c : cases) {
    auto* sentinel = reinterpret_cast<IppsIIRState_64f*>(0x1234);
    IppsIIRState_64f* st = sentinel;
    EXPECT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&st, c.taps.data(), c.n, nullptr), c.expect);
    EXPECT_EQ(st, sentinel);  // the out-pointer is left as passed
  }
  IppsIIRState_64f* st = nullptr;
  const double taps[] = {1, 0, 0, 1, 0, 0};
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(nullptr, taps, 1, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&st, nullptr, 0, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&st, taps, INT32_MAX, nullptr), ippStsMemAllocErr);
  EXPECT_EQ(st, nullptr);
}

TEST(IIRArbitrary, OrdersMatchLongDoubleReference) {
  struct Case {
    int order;
    int len;
  } cases[] = {{0, 17}, {1, 33}, {2, 101}, {2, 100}, {5, 257}, {8, 64}};
  for (const auto& c : cases) {
    // Stable filter: poles from a product of first-order sections 0.5..0.8.
    std::vector<double> a(c.order + 1, 0.0), b(c.order + 1);
    a[0] = 1.0;
    for (int k = 0; k < c.order; ++k) {
      const double p = 0.5 + 0.3 * k / std::max(1, c.order);
      for (int j = k + 1; j >= 1; --j) a[j] -= p * a[j - 1];
    }
    for (int k = 0; k <= c.order; ++k) b[k] = 0.3 / (k + 1) * ((k & 1) ? -1 : 1);
    for (auto& v : a) v *= 1.5;  // a0 = 1.5
    std::vector<double> taps(b);
    taps.insert(taps.end(), a.begin(), a.end());
    const auto x = testSignal(c.len, 11 + c.order);
    const auto ref = iirReference(taps, c.order, x);
    IIRHolder h;
    ASSERT_EQ(slBasic::ippsIIRInitAlloc_64f(&h.st, taps.data(), c.order, nullptr), ippStsNoErr);
    std::vector<double> y(c.len);
    ASSERT_EQ(slBasic::ippsIIR_64f(x.data(), y.data(), c.len, h.st), ippStsNoErr);
    double scale = 1;
    for (Ext v : ref) scale = std::max(scale, static_cast<double>(std::fabs(v)));
    for (int i = 0; i < c.len; ++i)
      ASSERT_NEAR(y[i], static_cast<double>(ref[i]), 1e-12 * scale) << c.order << " " << i;
    // Consecutive odd-sized blocks give the same signal up to rounding.
    IIRHolder h2;
    ASSERT_EQ(slBasic::ippsIIRInitAlloc_64f(&h2.st, taps.data(), c.order, nullptr), ippStsNoErr);
    std::vector<double> y2(c.len);
    for (int pos = 0, n = 1; pos < c.len; pos += n, n += 2) {
      n = std::min(n, c.len - pos);
      ASSERT_EQ(slBasic::ippsIIR_64f(x.data() + pos, y2.data() + pos, n, h2.st), ippStsNoErr);
    }
    for (int i = 0; i < c.len; ++i) ASSERT_NEAR(y2[i], y[i], 1e-12 * scale);
  }
}

TEST(IIRArbitrary, InitRefusalsAndDelayLine) {
  IppsIIRState_64f* st = nullptr;
  const double t0[] = {2, 0};  // order 0, a0 = 0
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_64f(&st, t0, -1, nullptr), ippStsIIROrderErr);
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_64f(&st, t0, 0, nullptr), ippStsDivByZeroErr);
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_64f(nullptr, t0, 0, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_64f(&st, nullptr, 0, nullptr), ippStsNullPtrErr);
  // The block size is formed in 64 bits: a huge order is refused as out of
  // memory, never wrapped into a small block.
  EXPECT_EQ(slBasic::ippsIIRInitAlloc_64f(&st, t0, INT32_MAX, nullptr), ippStsMemAllocErr);
  EXPECT_EQ(st, nullptr);
  // Order 0 scales by b0/a0.
  const double t1[] = {3, 4};
  IIRHolder h;
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_64f(&h.st, t1, 0, nullptr), ippStsNoErr);
  double x[3] = {1, -2, 8}, y[3];
  ASSERT_EQ(slBasic::ippsIIR_64f(x, y, 3, h.st), ippStsNoErr);
  EXPECT_EQ(y[0], 0.75);
  EXPECT_EQ(y[1], -1.5);
  EXPECT_EQ(y[2], 6.0);
  // Order 2, pure delay of the initial line: y = x + d0; d0' = d1.
  const double t2[] = {1, 0, 0, 1, 0, 0};
  const double dly[] = {5, 7};
  IIRHolder h2;
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_64f(&h2.st, t2, 2, dly), ippStsNoErr);
  double x2[4] = {1, 1, 1, 1}, y2[4];
  ASSERT_EQ(slBasic::ippsIIR_64f(x2, y2, 4, h2.st), ippStsNoErr);
  EXPECT_EQ(y2[0], 6.0);
  EXPECT_EQ(y2[1], 8.0);
  EXPECT_EQ(y2[2], 1.0);
  EXPECT_EQ(y2[3], 1.0);
}

// A filter whose input stops comes to rest: its outputs fall to exactly 0
// and never pass through the subnormal doubles on the way (where the
// processor's slow path would make a silent input cost more than real
// time).  A tone of a second's worth, then silence; for the cascade of the
// capture road (in blocks of 1024, in place and apart, and in blocks of
// two), one section, and arbitrary orders (even and odd block lengths).
TEST(IIR, ASignalThatStopsComesToRestWithoutSubnormals) {
  const auto six = sixSections();
  const std::vector<double> one(six.begin() + 30, six.end());  // the slowest section, alone
  // Order 3 with poles 0.8, 0.85 and 0.9, a0 = 1.
  const std::vector<double> order3 = {0.2, -0.1, 0.05, 0.01, 1.0, -(0.8 + 0.85 + 0.9),
                                      0.8 * 0.85 + 0.8 * 0.9 + 0.85 * 0.9, -(0.8 * 0.85 * 0.9)};
  struct Case {
    const char* name;
    const std::vector<double>* taps;
    int sections;  // biquads; 0: arbitrary order
    int order;
    int block;
    bool inPlace;
  } cases[] = {
      {"six sections, blocks of 1024", &six, 6, 0, 1024, false},
      {"six sections, in place", &six, 6, 0, 1024, true},
      {"six sections, blocks of 2", &six, 6, 0, 2, false},
      {"one section", &one, 1, 0, 1024, false},
      {"order 3, even blocks", &order3, 0, 3, 1024, false},
      {"order 3, odd blocks", &order3, 0, 3, 1023, false},
  };
  constexpr int kTone = 48000, kSilence = 96 * 1024, kRest = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(kTone + kSilence, 0.0);
    for (int i = 0; i < kTone; ++i) x[i] = 30000.0 * std::sin(2 * 3.14159265358979323846 * 3000.0 * i / 48000.0);
    IIRHolder h;
    if (c.sections > 0)
      ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&h.st, c.taps->data(), c.sections, nullptr), ippStsNoErr);
    else
      ASSERT_EQ(slBasic::ippsIIRInitAlloc_64f(&h.st, c.taps->data(), c.order, nullptr), ippStsNoErr);
    std::vector<double> y(x.size(), kFilterGuard);
    for (size_t pos = 0; pos < x.size(); pos += c.block) {
      const int n = static_cast<int>(std::min<size_t>(c.block, x.size() - pos));
      if (c.inPlace) {
        std::copy(x.begin() + pos, x.begin() + pos + n, y.begin() + pos);
        ASSERT_EQ(slBasic::ippsIIR_64f(y.data() + pos, y.data() + pos, n, h.st), ippStsNoErr);
      } else {
        ASSERT_EQ(slBasic::ippsIIR_64f(x.data() + pos, y.data() + pos, n, h.st), ippStsNoErr);
      }
    }
    double loud = 0;
    size_t subnormal = 0, firstSubnormal = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      loud = std::max(loud, std::fabs(y[i]));
      if (std::fpclassify(y[i]) == FP_SUBNORMAL && subnormal++ == 0) firstSubnormal = i;
    }
    EXPECT_GT(loud, 1000.0);  // the tone passed
    EXPECT_EQ(subnormal, 0u) << "first at sample " << firstSubnormal << ": " << y[firstSubnormal];
    for (size_t i = y.size() - kRest; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0) << "sample " << i;
  }
}

TEST(IIR, FilterAndFreeStatusTable) {
  const double taps[] = {1, 0.5, 0.25, 1, -0.2, 0.1};
  IIRHolder h;
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&h.st, taps, 1, nullptr), ippStsNoErr);
  // A block of another kind (an FIR-like kind word).
  alignas(32) unsigned char other[128] = {};
  const uint32_t firKind = kv::filt::kKindFIR;
  std::memcpy(other, &firKind, 4);
  auto* wrong = reinterpret_cast<IppsIIRState_64f*>(other);
  double src[4] = {1, 2, 3, 4};
  struct Case {
    const double* src;
    bool dstNull;
    int len;
    IppsIIRState_64f* st;
    IppStatus expect;
  } cases[] = {
      {src, false, 4, nullptr, ippStsNullPtrErr}, {nullptr, false, 4, h.st, ippStsNullPtrErr},
      {src, true, 4, h.st, ippStsNullPtrErr},     {src, false, 0, h.st, ippStsSizeErr},
      {src, false, -1, h.st, ippStsSizeErr},      {src, false, 0, wrong, ippStsSizeErr},
      {src, false, 4, wrong, ippStsContextMatchErr},
  };
  for (const auto& c : cases) {
    double dst[4] = {kFilterGuard, kFilterGuard, kFilterGuard, kFilterGuard};
    EXPECT_EQ(slBasic::ippsIIR_64f(c.src, c.dstNull ? nullptr : dst, c.len, c.st), c.expect);
    for (double d : dst) EXPECT_EQ(d, kFilterGuard);
  }
  // The failed calls left the state at rest: the first output is b0*x.
  double y[1];
  ASSERT_EQ(slBasic::ippsIIR_64f(src, y, 1, h.st), ippStsNoErr);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(slBasic::ippsIIRFree_64f(nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsIIRFree_64f(wrong), ippStsContextMatchErr);
}

// ---- FIR ----

namespace {

// y[n] = sum_k h[k] x[n-k] in long double; x[-1 - j] = dly[j].
std::vector<Ext> firReference(const std::vector<double>& h, const std::vector<double>& dly,
                              const std::vector<double>& x) {
  const int64_t T = h.size();
  std::vector<Ext> y(x.size());
  for (int64_t n = 0; n < static_cast<int64_t>(x.size()); ++n) {
    Ext acc = 0;
    for (int64_t k = 0; k < T; ++k) {
      const int64_t i = n - k;
      const double v = i >= 0 ? x[i] : (dly.empty() ? 0.0 : dly[-1 - i]);
      acc += static_cast<Ext>(h[k]) * v;
    }
    y[n] = acc;
  }
  return y;
}

struct FIRHolder {
  IppsFIRState_64f* st = nullptr;
  ~FIRHolder() {
    if (st) slBasic::ippsFIRFree_64f(st);
  }
};

}  // namespace

// Direct and FFT methods against the long double sum, over calls of mixed
// sizes (including more taps than samples on the FFT path).
TEST(FIR, MatchesLongDoubleReferenceAcrossCalls) {
  struct Case {
    int taps;
    std::vector<int> blocks;
  } cases[] = {{1, {1, 7, 600}},         {3, {5, 1, 2, 520}},       {31, {512, 600, 3}},
               {32, {512, 512, 1, 700}}, {256, {512, 4, 2000}},     {1024, {600, 513, 1, 2100}},
               {100, {1, 2, 3, 4, 5, 6, 100, 101, 102}}};
  for (const auto& c : cases) {
    std::vector<double> h(c.taps), dly(c.taps);
    for (int k = 0; k < c.taps; ++k) {
      h[k] = std::sin(0.37 * k + 0.1) / (1 + 0.05 * k);
      dly[k] = std::cos(1.3 * k);
    }
    int total = 0;
    for (int b : c.blocks) total += b;
    const auto x = testSignal(total, 5 + c.taps);
    const auto ref = firReference(h, dly, x);
    FIRHolder f;
    ASSERT_EQ(slBasic::ippsFIRInitAlloc_64f(&f.st, h.data(), c.taps, dly.data()), ippStsNoErr);
    std::vector<double> y(total, kFilterGuard);
    int pos = 0;
    for (int b : c.blocks) {
      ASSERT_EQ(slBasic::ippsFIR_64f(x.data() + pos, y.data() + pos, b, f.st), ippStsNoErr);
      pos += b;
    }
    for (int n = 0; n < total; ++n)
      ASSERT_NEAR(y[n], static_cast<double>(ref[n]), 1e-12) << "taps " << c.taps << " n " << n;
  }
}

TEST(FIR, DirectMethodBlocksEqualSingleCallBitForBit) {
  for (int taps : {1, 5, 31}) {
    std::vector<double> h(taps);
    for (int k = 0; k < taps; ++k) h[k] = 1.0 / (k + 3);
    const auto x = testSignal(2000, 9);
    FIRHolder a, b;
    ASSERT_EQ(slBasic::ippsFIRInitAlloc_64f(&a.st, h.data(), taps, nullptr), ippStsNoErr);
    ASSERT_EQ(slBasic::ippsFIRInitAlloc_64f(&b.st, h.data(), taps, nullptr), ippStsNoErr);
    std::vector<double> y1(2000), y2(2000);
    ASSERT_EQ(slBasic::ippsFIR_64f(x.data(), y1.data(), 2000, a.st), ippStsNoErr);
    for (int pos = 0, n = 1; pos < 2000; pos += n, n = n * 3 % 37 + 1) {
      n = std::min(n, 2000 - pos);
      ASSERT_EQ(slBasic::ippsFIR_64f(x.data() + pos, y2.data() + pos, n, b.st), ippStsNoErr);
    }
    EXPECT_EQ(0, std::memcmp(y1.data(), y2.data(), sizeof(double) * 2000)) << taps;
  }
}

TEST(FIR, StatusTable) {
  const double h[4] = {1, 2, 3, 4};
  IppsFIRState_64f* st = nullptr;
  EXPECT_EQ(slBasic::ippsFIRInitAlloc_64f(nullptr, h, 4, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFIRInitAlloc_64f(&st, nullptr, 0, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFIRInitAlloc_64f(&st, h, 0, nullptr), ippStsFIRLenErr);
  EXPECT_EQ(slBasic::ippsFIRInitAlloc_64f(&st, h, -1, nullptr), ippStsFIRLenErr);
  EXPECT_EQ(st, nullptr);
  // A taps length whose state would not fit in memory is out of memory,
  // whatever its inner transform would answer (the taps are not read).
  for (int huge : {1 << 28, 1 << 29, (1 << 30) + 7, INT_MAX}) {
    EXPECT_EQ(slBasic::ippsFIRInitAlloc_64f(&st, h, huge, nullptr), ippStsMemAllocErr) << huge;
    EXPECT_EQ(st, nullptr);
  }
  FIRHolder f;
  ASSERT_EQ(slBasic::ippsFIRInitAlloc_64f(&f.st, h, 4, nullptr), ippStsNoErr);
  IIRHolder iir;
  const double bq[] = {1, 0, 0, 1, 0, 0};
  ASSERT_EQ(slBasic::ippsIIRInitAlloc_BiQuad_64f(&iir.st, bq, 1, nullptr), ippStsNoErr);
  auto* iirAsFir = reinterpret_cast<IppsFIRState_64f*>(iir.st);
  auto* firAsIir = reinterpret_cast<IppsIIRState_64f*>(f.st);
  double src[4] = {1, 0, 0, 0};
  struct Case {
    const double* src;
    bool dstNull;
    int n;
    IppsFIRState_64f* st;
    IppStatus expect;
  } cases[] = {{src, false, 4, nullptr, ippStsNullPtrErr}, {nullptr, false, 4, f.st, ippStsNullPtrErr},
               {src, true, 4, f.st, ippStsNullPtrErr},     {src, false, 0, f.st, ippStsSizeErr},
               {src, false, -1, iirAsFir, ippStsSizeErr},  {src, false, 4, iirAsFir, ippStsContextMatchErr}};
  for (const auto& c : cases) {
    double dst[4] = {kFilterGuard, kFilterGuard, kFilterGuard, kFilterGuard};
    EXPECT_EQ(slBasic::ippsFIR_64f(c.src, c.dstNull ? nullptr : dst, c.n, c.st), c.expect);
    for (double d : dst) EXPECT_EQ(d, kFilterGuard);
  }
  double y[4];
  double x4[4] = {1, kFilterGuard, kFilterGuard, kFilterGuard};
  EXPECT_EQ(slBasic::ippsIIR_64f(x4, y, 4, firAsIir), ippStsContextMatchErr);
  // The state is still at rest: the impulse response is the taps.
  ASSERT_EQ(slBasic::ippsFIR_64f(src, y, 4, f.st), ippStsNoErr);
  EXPECT_EQ(std::vector<double>(y, y + 4), std::vector<double>(h, h + 4));
  EXPECT_EQ(slBasic::ippsFIRFree_64f(nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFIRFree_64f(iirAsFir), ippStsContextMatchErr);
  EXPECT_EQ(slBasic::ippsIIRFree_64f(firAsIir), ippStsContextMatchErr);
}
