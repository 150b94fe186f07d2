// Float kernels of the audio unit: IIR filters, region conversions, vector kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "kernels/ipps.h"

namespace {

namespace al = kv::own::ALDispatcher;

IppsIIRState_32f* const kUntouched = reinterpret_cast<IppsIIRState_32f*>(0x10);

// y[n] = sum b[k] x[n-k] - sum a[k] y[n-k], taps normalised by a0, in long double.
std::vector<long double> DirectForm(const std::vector<float>& taps, int order, const std::vector<float>& x) {
  const long double a0 = taps[order + 1];
  std::vector<long double> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    long double acc = 0;
    for (int k = 0; k <= order && k <= static_cast<int>(n); ++k) acc += taps[k] / a0 * x[n - k];
    for (int k = 1; k <= order && k <= static_cast<int>(n); ++k) acc -= taps[order + 1 + k] / a0 * y[n - k];
    y[n] = acc;
  }
  return y;
}

std::vector<float> TestSignal(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(0.37 * i) * 1000 + ((i * 7919) % 13) - 6);
  return x;
}

TEST(AlIir, OrderZeroHalvesTheInput) {
  const float taps[2] = {2.0f, 4.0f};
  IppsIIRState_32f* s = nullptr;
  ASSERT_EQ(al::ippsIIRInitAlloc_32f(&s, taps, 0, nullptr), ippStsNoErr);
  float x[5] = {1, -3, 7, 1e6f, 0.25f};
  ASSERT_EQ(al::ippsIIR_32f_I(x, 5, s), ippStsNoErr);
  const float want[5] = {0.5f, -1.5f, 3.5f, 5e5f, 0.125f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], want[i]);
  EXPECT_EQ(al::ippsIIRFree_32f(s), ippStsNoErr);
}

struct TIirCase {
  int Order;
  std::vector<float> Taps;  // b0..bn, a0..an
};

TEST(AlIir, ArbitraryOrderFollowsTheDifferenceEquationAcrossBlocks) {
  const TIirCase cases[] = {
      {1, {0.2f, 0.2f, 1.0f, -0.6f}},
      {2, {0.5f, -0.3f, 0.1f, 2.0f, -1.0f, 0.3f}},
      {3, {0.1f, 0.3f, 0.3f, 0.1f, 1.0f, -0.5f, 0.25f, -0.05f}},
      {4, {1.0f, 0.0f, -2.0f, 0.0f, 1.0f, 1.0f, -0.2f, 0.1f, 0.05f, -0.01f}},
      {5, {0.3f, 0.1f, 0.1f, 0.1f, 0.1f, 0.3f, 4.0f, 0.4f, -0.2f, 0.1f, 0.0f, 0.02f}},
  };
  for (const TIirCase& c : cases) {
    for (int len : {1, 2, 7, 64, 301}) {
      const std::vector<float> x = TestSignal(2 * len);
      const std::vector<long double> ref = DirectForm(c.Taps, c.Order, x);
      IppsIIRState_32f *whole = nullptr, *split = nullptr;
      ASSERT_EQ(al::ippsIIRInitAlloc_32f(&whole, c.Taps.data(), c.Order, nullptr), ippStsNoErr);
      ASSERT_EQ(al::ippsIIRInitAlloc_32f(&split, c.Taps.data(), c.Order, nullptr), ippStsNoErr);
      std::vector<float> y1(2 * len), y2(2 * len);
      ASSERT_EQ(al::ippsIIR_32f(x.data(), y1.data(), 2 * len, whole), ippStsNoErr);
      ASSERT_EQ(al::ippsIIR_32f(x.data(), y2.data(), len, split), ippStsNoErr);
      ASSERT_EQ(al::ippsIIR_32f(x.data() + len, y2.data() + len, len, split), ippStsNoErr);
      for (int i = 0; i < 2 * len; ++i) {
        EXPECT_NEAR(y1[i], ref[i], 2e-4L * (1 + std::fabs(ref[i]))) << c.Order << " " << len << " " << i;
        if (len % 2 == 0)
          EXPECT_EQ(y1[i], y2[i]) << c.Order << " " << len << " " << i;  // same pairs either way
        else
          EXPECT_NEAR(y1[i], y2[i], 2e-4L * (1 + std::fabs(ref[i])));
      }
      EXPECT_EQ(al::ippsIIRFree_32f(whole), ippStsNoErr);
      EXPECT_EQ(al::ippsIIRFree_32f(split), ippStsNoErr);
    }
  }
}

// The order-2 filter as the transposed form with a single-precision delay
// line, two samples per step and an odd last sample of a call alone, taps
// normalised by a0 and stored in single precision, every sum in long double
// left to right.
struct TOrderTwoReference {
  float B[3], A[3];  // A[0] unused
  float Z[2] = {0.0f, 0.0f};
  explicit TOrderTwoReference(const float (&t)[6]) {
    const long double inv = 1.0L / t[3];
    for (int k = 0; k < 3; ++k) B[k] = static_cast<float>(t[k] * inv);
    A[0] = 0.0f;
    for (int k = 1; k < 3; ++k) A[k] = static_cast<float>(t[3 + k] * inv);
  }
  void Run(float* v, int len) {
    int i = 0;
    for (; i + 1 < len; i += 2) {
      const long double x0 = v[i], x1 = v[i + 1];
      const long double y0 = B[0] * x0 + Z[0];
      const long double y1 = B[0] * x1 + (B[1] * x0 + Z[1] - A[1] * y0);
      Z[0] = static_cast<float>(0.0f + B[2] * x0 - A[2] * y0 + B[1] * x1 - A[1] * y1);
      Z[1] = static_cast<float>(B[2] * x1 - A[2] * y1);
      v[i] = static_cast<float>(y0);
      v[i + 1] = static_cast<float>(y1);
    }
    if (i < len) {
      const long double x = v[i];
      const long double y = B[0] * x + Z[0];
      Z[0] = static_cast<float>(B[1] * x - A[1] * y + Z[1]);
      Z[1] = static_cast<float>(B[2] * x - A[2] * y);
      v[i] = static_cast<float>(y);
    }
  }
};

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Order 2 in place, bit for bit against the reference, over calls of odd and
// even lengths, for the peak meter's DC blocker and for taps with every term
// non-zero; the input holds signed zeros, denormals, extreme magnitudes, and
// (last, since they spread) infinities and NaNs.
TEST(AlIir, OrderTwoMatchesTheTransposedFormBitForBit) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float dcBlocker = static_cast<float>(1.0L - 40.0L * 3.14159265358979323846L / 192000.0L);
  const float tapSets[][6] = {
      {0.0f, -1.0f, 1.0f, -1.0f, dcBlocker, 0.0f},
      {0.5f, -0.3f, 0.1f, 2.0f, -1.0f, 0.3f},
      {-3.0f, 1e-3f, 7.0f, 0.75f, 0.4f, -0.2f},
      {0.01f, 0.0f, -0.01f, 1.0f, -1.9990001f, 0.9993f},  // a narrow resonance
      {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f},                // the sum of three inputs
  };
  std::vector<float> x = TestSignal(4000);
  const float specials[] = {0.0f,  -0.0f,  1e-45f,     -1e-45f,     1.2e-38f, -3e-39f, 1e37f,  -2e37f, 1e-30f,
                            -0.0f, -0.0f,  -0.0f,      0.0f,        8388607.0f, -8388608.0f, 1e20f, -1e-20f, 0.0f};
  for (size_t k = 0; k < std::size(specials); ++k) x[40 + 3 * k] = specials[k];
  // 1 + 2^-24 + 2^-60 rounds up to single precision from long double, but to
  // the tie 1 + 2^-24 in double and then down to 1.
  const float triple[5] = {std::ldexp(1.0f, -60), std::ldexp(1.0f, -24), 1.0f, 0.0f, 0.0f};
  for (int k = 0; k < 100; ++k) x[size_t(2000 + k)] = triple[k % 5];
  for (int k = 0; k < 60; ++k) x.push_back(k % 5 == 0 ? -0.0f : 0.0f);  // zeros of both signs
  // Sums beyond the single-precision range, then infinities and NaNs.
  x.insert(x.end(), {3e38f, -3.4e38f, 1.0f, inf, 1.0f, -inf, 2.0f, nan, 3.0f, -nan, 0.0f});
  const int calls[] = {1, 2, 3, 4, 7, 64, 5, 6, 31, 100, 8, 1, 1, 2, 1, 33};
  for (const auto& t : tapSets) {
    SCOPED_TRACE(t[4]);
    IppsIIRState_32f* s = nullptr;
    ASSERT_EQ(al::ippsIIRInitAlloc_32f(&s, t, 2, nullptr), ippStsNoErr);
    TOrderTwoReference ref(t);
    std::vector<float> got = x, want = x;
    size_t at = 0;
    for (size_t c = 0; at < x.size(); ++c) {
      const int len = std::min<int>(calls[c % std::size(calls)], static_cast<int>(x.size() - at));
      ASSERT_EQ(al::ippsIIR_32f_I(got.data() + at, len, s), ippStsNoErr);
      ref.Run(want.data() + at, len);
      at += size_t(len);
    }
    // A NaN computed from NaN operands has a sign and payload that IEEE 754
    // leaves open (the compiler and the unit that computes it choose): a NaN
    // matches any NaN.  Every other value, signed zeros, denormals and
    // infinities included, matches bit for bit.
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << i << " " << got[i] << " " << want[i];
      else EXPECT_EQ(Bits(got[i]), Bits(want[i])) << i << " " << got[i] << " " << want[i];
    }
    EXPECT_EQ(al::ippsIIRFree_32f(s), ippStsNoErr);
  }
}

TEST(AlIir, InitialDelayLineContinuesASignal) {
  // A first-order filter started from the delay value that a run up to sample
  // k left behind continues exactly as the reference run from rest.
  const std::vector<float> taps = {0.2f, 0.2f, 1.0f, -0.6f};
  const std::vector<float> x = TestSignal(40);
  const std::vector<long double> ref = DirectForm(taps, 1, x);
  const float z0 = static_cast<float>(0.2L * x[19] + 0.6L * ref[19]);
  IppsIIRState_32f* s = nullptr;
  ASSERT_EQ(al::ippsIIRInitAlloc_32f(&s, taps.data(), 1, &z0), ippStsNoErr);
  std::vector<float> y(20);
  ASSERT_EQ(al::ippsIIR_32f(x.data() + 20, y.data(), 20, s), ippStsNoErr);
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(y[i], ref[20 + i], 1e-3) << i;
  al::ippsIIRFree_32f(s);
}

TEST(AlIir, FailedSetUpsLeaveThePointerAndStatusTables) {
  const float zeroA0[4] = {1.0f, 1.0f, 0.0f, 0.5f};
  const float taps[4] = {1.0f, 1.0f, 1.0f, 0.5f};
  struct {
    IppsIIRState_32f** Pp;
    const float* Taps;
    int Order;
    IppStatus Want;
  } cases[] = {
      {nullptr, taps, 1, ippStsNullPtrErr},
      {reinterpret_cast<IppsIIRState_32f**>(1), nullptr, 1, ippStsNullPtrErr},
      {nullptr, taps, -1, ippStsNullPtrErr},  // pointers before order
  };
  for (const auto& c : cases) EXPECT_EQ(al::ippsIIRInitAlloc_32f(c.Pp, c.Taps, c.Order, nullptr), c.Want);
  IppsIIRState_32f* s = kUntouched;
  EXPECT_EQ(al::ippsIIRInitAlloc_32f(&s, taps, -1, nullptr), ippStsIIROrderErr);
  EXPECT_EQ(s, kUntouched);
  EXPECT_EQ(al::ippsIIRInitAlloc_32f(&s, zeroA0, 1, nullptr), ippStsDivByZeroErr);
  EXPECT_EQ(s, kUntouched);
  EXPECT_EQ(al::ippsIIRInitAlloc_32f(&s, taps, 1 << 30, nullptr), ippStsMemAllocErr);
  EXPECT_EQ(s, kUntouched);

  const float bqZeroA0[6] = {1, 0, 0, 0, 0, 0}, bqZeroB0[6] = {0, 1, 0, 1, 0, 0};
  std::vector<Ipp8u> buf(256);
  for (const float* t : {bqZeroA0, bqZeroB0}) {
    s = kUntouched;
    EXPECT_EQ(al::ippsIIRInit_BiQuad_32f(&s, t, 1, nullptr, buf.data()), ippStsDivByZeroErr);
    EXPECT_EQ(s, kUntouched);
  }
  EXPECT_EQ(al::ippsIIRInit_BiQuad_32f(&s, bqZeroA0, 1, nullptr, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsIIRInit_BiQuad_32f(&s, bqZeroA0, 0, nullptr, buf.data()), ippStsIIROrderErr);
  int size = -1;
  EXPECT_EQ(al::ippsIIRGetStateSize_BiQuad_32f(1, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsIIRGetStateSize_BiQuad_32f(0, &size), ippStsIIROrderErr);
  EXPECT_EQ(size, -1);
}

// A section count whose state the size query refuses (its bytes leave the
// 32-bit range) is refused by the set-up with the same status, before it
// writes anything into the caller's buffer.
TEST(AlIir, BiquadCountsTheSizeQueryRefusesAreRefusedAtSetUp) {
  const float taps[6] = {1, 0, 0, 1, 0, 0};
  std::vector<Ipp8u> buf(4096, 0xA5);
  for (int numBq : {100000000, 1 << 30, (1 << 30) + 1, std::numeric_limits<int>::max()}) {
    int size = -1;
    const IppStatus query = al::ippsIIRGetStateSize_BiQuad_32f(numBq, &size);
    EXPECT_EQ(query, ippStsMemAllocErr) << numBq;
    EXPECT_EQ(size, -1) << numBq;
    IppsIIRState_32f* s = kUntouched;
    EXPECT_EQ(al::ippsIIRInit_BiQuad_32f(&s, taps, numBq, nullptr, buf.data() + 16), query) << numBq;
    EXPECT_EQ(s, kUntouched) << numBq;
    ASSERT_EQ(buf, std::vector<Ipp8u>(4096, 0xA5)) << numBq;
  }
}

TEST(AlIir, FilterChecksAndFreeClearsTheKind) {
  const float taps[4] = {0.2f, 0.2f, 1.0f, -0.6f};
  IppsIIRState_32f* s = nullptr;
  ASSERT_EQ(al::ippsIIRInitAlloc_32f(&s, taps, 1, nullptr), ippStsNoErr);
  float x[4] = {1, 2, 3, 4};
  EXPECT_EQ(al::ippsIIR_32f_I(nullptr, 4, s), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsIIR_32f_I(x, 4, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsIIR_32f(x, nullptr, 4, s), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsIIR_32f_I(x, 0, s), ippStsSizeErr);
  uint32_t kind;
  std::memcpy(&kind, s, 4);
  EXPECT_EQ(std::memcmp(s, "10II", 4), 0);
  const uint32_t other = kind ^ 0x01000000u;
  std::memcpy(s, &other, 4);
  EXPECT_EQ(al::ippsIIR_32f_I(x, 4, s), ippStsContextMatchErr);
  EXPECT_EQ(al::ippsIIRFree_32f(s), ippStsContextMatchErr);
  std::memcpy(s, &kind, 4);
  EXPECT_EQ(x[0], 1.0f);
  EXPECT_EQ(al::ippsIIRFree_32f(nullptr), ippStsNullPtrErr);

  // A biquad state in a caller buffer: freeing releases nothing and clears
  // the kind, so a later use or a second free is refused.
  int size = 0;
  ASSERT_EQ(al::ippsIIRGetStateSize_BiQuad_32f(1, &size), ippStsNoErr);
  EXPECT_EQ(size, 112);
  ASSERT_EQ(al::ippsIIRGetStateSize_BiQuad_32f(2, &size), ippStsNoErr);
  EXPECT_EQ(size, 128);
  std::vector<Ipp8u> buf(size + 1);
  const float bq[12] = {1, 0, 0, 1, 0, 0, 2, 0, 0, 1, 0, 0};
  IppsIIRState_32f* b = nullptr;
  ASSERT_EQ(al::ippsIIRInit_BiQuad_32f(&b, bq, 2, nullptr, buf.data() + 1), ippStsNoErr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(std::memcmp(b, "20II", 4), 0);
  EXPECT_EQ(al::ippsIIR_32f_I(x, 4, b), ippStsNoErr);
  EXPECT_EQ(x[3], 8.0f);
  EXPECT_EQ(al::ippsIIRFree_32f(b), ippStsNoErr);
  EXPECT_EQ(al::ippsIIRFree_32f(b), ippStsContextMatchErr);
  EXPECT_EQ(al::ippsIIR_32f_I(x, 4, b), ippStsContextMatchErr);

  EXPECT_EQ(al::ippsIIRFree_32f(s), ippStsNoErr);
}

TEST(AlIir, BiquadCascadeMatchesTheSectionsInTurn) {
  // Two sections: a low-pass then a high-pass, given with a0 != 1.
  const std::vector<float> s1 = {0.1f, 0.2f, 0.1f, 2.0f, -1.2f, 0.4f};
  const std::vector<float> s2 = {0.8f, -1.6f, 0.8f, 1.0f, -1.5f, 0.6f};
  std::vector<float> taps = s1;
  taps.insert(taps.end(), s2.begin(), s2.end());
  int size = 0;
  ASSERT_EQ(al::ippsIIRGetStateSize_BiQuad_32f(2, &size), ippStsNoErr);
  std::vector<Ipp8u> buf(size);
  IppsIIRState_32f* s = nullptr;
  ASSERT_EQ(al::ippsIIRInit_BiQuad_32f(&s, taps.data(), 2, nullptr, buf.data()), ippStsNoErr);
  const std::vector<float> x = TestSignal(500);
  std::vector<float> y(500);
  ASSERT_EQ(al::ippsIIR_32f(x.data(), y.data(), 250, s), ippStsNoErr);
  ASSERT_EQ(al::ippsIIR_32f(x.data() + 250, y.data() + 250, 250, s), ippStsNoErr);
  std::vector<float> mid(500);
  const std::vector<long double> r1 = DirectForm(s1, 2, x);
  for (int i = 0; i < 500; ++i) mid[i] = static_cast<float>(r1[i]);
  const std::vector<long double> r2 = DirectForm(s2, 2, std::vector<float>(mid));
  for (int i = 0; i < 500; ++i) EXPECT_NEAR(y[i], r2[i], 1e-2 + 1e-4 * std::fabs(r2[i])) << i;
}

// A filter whose input stops comes to rest: its outputs fall to exactly 0
// and never pass through the subnormal floats, where the processor's slow
// path makes a silent input cost several times what a signal costs (and a
// slow pole, rounding r * d back to d, would keep it there).  A second of a
// 100 Hz tone, then four seconds of silence at 48 kHz, through slow poles:
// a DC blocker x[n-1] - x[n-2] + r y[n-1] in runs of four samples (as a
// meter calls it) and in blocks of 1024 and 1023, a low-pass section with a
// double pole at 0.999, and a first-order pole at 0.9995.
TEST(AlIir, ASignalThatStopsComesToRestWithoutSubnormals) {
  const float r = static_cast<float>(1.0 - 2.0 * 3.14159265358979323846 * 5.0 / 48000.0);
  const std::vector<float> blocker = {0.0f, -1.0f, 1.0f, -1.0f, r, 0.0f};
  const float g = 0.001f * 0.001f / 4.0f;  // unity gain at DC
  const std::vector<float> lowPass = {g, 2 * g, g, 1.0f, -1.998f, 0.998001f};
  const std::vector<float> onePole = {0.0005f, 0.0f, 1.0f, -0.9995f};
  struct Case {
    const char* Name;
    const std::vector<float>* Taps;
    int Order;    // 0: one biquad section
    int Block;
  } cases[] = {
      {"DC blocker, runs of 4", &blocker, 2, 4},      {"DC blocker, blocks of 1024", &blocker, 2, 1024},
      {"DC blocker, blocks of 1023", &blocker, 2, 1023}, {"low-pass biquad", &lowPass, 0, 1024},
      {"first order", &onePole, 1, 1024},
  };
  constexpr int kTone = 48000, kSilence = 4 * 48000, kRest = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<float> y(kTone + kSilence, 0.0f);
    for (int i = 0; i < kTone; ++i)
      y[size_t(i)] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979323846 * 100.0 * i / 48000.0));
    IppsIIRState_32f* s = nullptr;
    std::vector<Ipp8u> section;
    if (c.Order == 0) {
      int size = 0;
      ASSERT_EQ(al::ippsIIRGetStateSize_BiQuad_32f(1, &size), ippStsNoErr);
      section.resize(size_t(size));
      ASSERT_EQ(al::ippsIIRInit_BiQuad_32f(&s, c.Taps->data(), 1, nullptr, section.data()), ippStsNoErr);
    } else {
      ASSERT_EQ(al::ippsIIRInitAlloc_32f(&s, c.Taps->data(), c.Order, nullptr), ippStsNoErr);
    }
    for (size_t at = 0; at < y.size(); at += size_t(c.Block)) {
      const int n = static_cast<int>(std::min<size_t>(size_t(c.Block), y.size() - at));
      ASSERT_EQ(al::ippsIIR_32f_I(y.data() + at, n, s), ippStsNoErr);
    }
    if (c.Order != 0) {
      EXPECT_EQ(al::ippsIIRFree_32f(s), ippStsNoErr);
    }
    float loud = 0;
    size_t subnormal = 0, first = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      loud = std::max(loud, std::fabs(y[i]));
      if (std::fpclassify(y[i]) == FP_SUBNORMAL && subnormal++ == 0) first = i;
    }
    EXPECT_GT(loud, 0.01f);  // the tone passed
    EXPECT_EQ(subnormal, 0u) << "first at sample " << first << ": " << y[first];
    for (size_t i = y.size() - kRest; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << "sample " << i;
  }
}

// ---------------------------------------------------------------- conversions

TEST(AlConvert, FloatToIntegerRoundsOrTruncatesAndSaturates) {
  struct {
    float V;
    IppRoundMode Mode;
    Ipp16s Want16;
    Ipp8s Want8;
  } cases[] = {
      {2.5f, ippRndNear, 2, 2},          {3.5f, ippRndNear, 4, 4},          {-2.5f, ippRndNear, -2, -2},
      {40000.0f, ippRndNear, 32767, 127}, {-40000.0f, ippRndZero, -32768, -128}, {2.7f, ippRndZero, 2, 2},
      {-2.7f, ippRndZero, -2, -2},       {-2.7f, ippRndNear, -3, -3},       {127.5f, ippRndNear, 128, 127},
      {-128.5f, ippRndNear, -128, -128}, {32766.5f, ippRndNear, 32766, 127}, {0.49999997f, ippRndNear, 0, 0},
      {std::numeric_limits<float>::infinity(), ippRndNear, 32767, 127},
  };
  for (const auto& c : cases) {
    Ipp16s d16 = 99;
    Ipp8s d8 = 99;
    ASSERT_EQ(al::ippiConvert_32f16s_C1R(&c.V, 4, &d16, 2, IppiSize{1, 1}, c.Mode), ippStsNoErr);
    ASSERT_EQ(al::ippiConvert_32f8s_C1R(&c.V, 4, &d8, 1, IppiSize{1, 1}, c.Mode), ippStsNoErr);
    EXPECT_EQ(d16, c.Want16) << c.V;
    EXPECT_EQ(d8, c.Want8) << c.V;
  }
}

TEST(AlConvert, RegionsWithPaddedRowsAndStatuses) {
  // 3 x 2 region, rows padded on both sides.
  const Ipp16s src[2][4] = {{-32768, 1, 32767, 555}, {-1, 0, 12345, 555}};
  float dst[2][5];
  for (auto& r : dst)
    for (float& v : r) v = -7.0f;
  ASSERT_EQ(al::ippiConvert_16s32f_C1R(&src[0][0], 8, &dst[0][0], 20, IppiSize{3, 2}), ippStsNoErr);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(dst[r][c], static_cast<float>(src[r][c]));
    EXPECT_EQ(dst[r][3], -7.0f);
  }
  std::vector<Ipp8s> all(256);
  std::vector<float> fall(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<Ipp8s>(i - 128);
  ASSERT_EQ(al::ippiConvert_8s32f_C1R(all.data(), 16, fall.data(), 64, IppiSize{16, 16}), ippStsNoErr);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(fall[i], i - 128.0f);
  Ipp16s back[2][3];
  ASSERT_EQ(al::ippiConvert_32f16s_C1R(&dst[0][0], 20, &back[0][0], 6, IppiSize{3, 2}, ippRndNear), ippStsNoErr);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back[r][c], src[r][c]);

  float f = 1;
  Ipp16s s = 1;
  EXPECT_EQ(al::ippiConvert_16s32f_C1R(nullptr, 2, &f, 4, IppiSize{1, 1}), ippStsNullPtrErr);
  EXPECT_EQ(al::ippiConvert_16s32f_C1R(&s, 2, &f, 4, IppiSize{0, 1}), ippStsSizeErr);
  EXPECT_EQ(al::ippiConvert_16s32f_C1R(&s, 0, &f, 4, IppiSize{1, 1}), ippStsStepErr);
  EXPECT_EQ(al::ippiConvert_32f16s_C1R(&f, 4, &s, 0, IppiSize{1, 1}, ippRndNear), ippStsStepErr);
  EXPECT_EQ(al::ippiConvert_32f8s_C1R(&f, 4, nullptr, 1, IppiSize{1, 1}, ippRndNear), ippStsNullPtrErr);
  EXPECT_EQ(al::ippiConvert_8s32f_C1R(reinterpret_cast<Ipp8s*>(&s), 1, &f, 4, IppiSize{1, -1}), ippStsSizeErr);
  EXPECT_EQ(f, 1.0f);
}

// ---------------------------------------------------------------- vector kernels

TEST(AlVector, SumSquareScaleAndDivide) {
  for (int len = 1; len <= 11; ++len) {
    std::vector<float> x(len);
    long double exact = 0;
    for (int i = 0; i < len; ++i) exact += x[i] = 0.1f * (i * 37 % 11) - 0.3f;
    float sum = 0;
    ASSERT_EQ(al::ippsSum_32f(x.data(), len, &sum, ippAlgHintNone), ippStsNoErr);
    EXPECT_EQ(sum, static_cast<float>(exact)) << len;
  }
  float x[4] = {1.5f, -3.0f, 1e20f, 0.1f};
  ASSERT_EQ(al::ippsSqr_32f_I(x, 4), ippStsNoErr);
  EXPECT_EQ(x[0], 2.25f);
  EXPECT_EQ(x[1], 9.0f);
  EXPECT_EQ(x[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(x[3], 0.1f * 0.1f);

  const float src[3] = {1.25f, std::numeric_limits<float>::infinity(), -3.0f};
  float d[3];
  ASSERT_EQ(al::ippsMulC_32f(src, 1.0f, d, 3), ippStsNoErr);
  EXPECT_EQ(std::memcmp(d, src, sizeof d), 0);
  ASSERT_EQ(al::ippsMulC_32f(src, 0.0f, d, 3), ippStsNoErr);
  EXPECT_EQ(d[1], 0.0f);  // zeroed, not inf * 0
  ASSERT_EQ(al::ippsMulC_32f(src, -2.0f, d, 3), ippStsNoErr);
  EXPECT_EQ(d[0], -2.5f);
  EXPECT_EQ(d[2], 6.0f);

  float v[2] = {1.0f, 7.0f};
  ASSERT_EQ(al::ippsDivC_32f_I(3.0f, v, 2), ippStsNoErr);
  EXPECT_EQ(v[0], static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(v[1], 7.0f * static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(al::ippsDivC_32f_I(0.0f, v, 2), ippStsDivByZeroErr);
  EXPECT_EQ(al::ippsDivC_32f_I(2.0f, v, 0), ippStsSizeErr);
  EXPECT_EQ(al::ippsDivC_32f_I(0.0f, nullptr, 2), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsSum_32f(nullptr, 1, &v[0], ippAlgHintNone), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsSum_32f(v, 0, &v[0], ippAlgHintNone), ippStsSizeErr);
  EXPECT_EQ(al::ippsMulC_32f(v, 2.0f, nullptr, 2), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsSqr_32f_I(v, -1), ippStsSizeErr);
}

TEST(AlVector, CompensateOffsetCarriesBothLastSamples) {
  const std::vector<float> x = TestSignal(37);
  const float factor = 0.995f;
  std::vector<float> y = x;
  float last = 5.0f;
  ASSERT_EQ(al::ippsCompensateOffset_32f_I(y.data(), 20, &last, -2.0f, factor), ippStsNoErr);
  EXPECT_EQ(last, x[19]);
  ASSERT_EQ(al::ippsCompensateOffset_32f_I(y.data() + 20, 17, &last, y[19], factor), ippStsNoErr);
  EXPECT_EQ(last, x[36]);
  float prevX = 5.0f, prevY = -2.0f;
  for (int i = 0; i < 37; ++i) {
    const float want = static_cast<float>(static_cast<long double>(x[i]) - prevX + static_cast<long double>(factor) * prevY);
    EXPECT_EQ(y[i], want) << i;
    prevX = x[i];
    prevY = want;
  }
  EXPECT_EQ(al::ippsCompensateOffset_32f_I(y.data(), 1, nullptr, 0, 0), ippStsNullPtrErr);
  EXPECT_EQ(al::ippsCompensateOffset_32f_I(y.data(), 0, &last, 0, 0), ippStsSizeErr);
}

TEST(AlVector, SampleDownKeepsThePhaseAcrossBlocks) {
  float src[10], dst[10];
  for (int i = 0; i < 10; ++i) src[i] = static_cast<float>(i);
  int n = -1, phase = 1;
  ASSERT_EQ(al::ippsSampleDown_32f(src, 10, dst, &n, 3, &phase), ippStsNoErr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(dst[0], 1.0f);
  EXPECT_EQ(dst[1], 4.0f);
  EXPECT_EQ(dst[2], 7.0f);
  EXPECT_EQ(phase, 0);
  phase = 2;
  ASSERT_EQ(al::ippsSampleDown_32f(src, 10, dst, &n, 4, &phase), ippStsNoErr);
  EXPECT_EQ(n, 2);  // 2, 6; next would be 10
  EXPECT_EQ(phase, 0);
  phase = 0;
  ASSERT_EQ(al::ippsSampleDown_32f(src, 10, dst, &n, 7, &phase), ippStsNoErr);
  EXPECT_EQ(n, 2);  // 0, 7; next would be 14
  EXPECT_EQ(phase, 4);
  phase = 0;
  ASSERT_EQ(al::ippsSampleDown_32f(src, 10, dst, &n, 1, &phase), ippStsNoErr);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(dst[9], 9.0f);
  struct {
    int Len, Factor, Phase;
    IppStatus Want;
  } errs[] = {{0, 0, 9, ippStsSizeErr}, {5, 0, 9, ippStsSampleFactorErr}, {5, 3, 3, ippStsSamplePhaseErr},
              {5, 3, -1, ippStsSamplePhaseErr}};
  for (const auto& e : errs) {
    phase = e.Phase;
    EXPECT_EQ(al::ippsSampleDown_32f(src, e.Len, dst, &n, e.Factor, &phase), e.Want);
  }
  EXPECT_EQ(al::ippsSampleDown_32f(src, 10, dst, nullptr, 1, &phase), ippStsNullPtrErr);
}

TEST(AlVector, PeriodicityFindsThePeriodOfARepeatingBlock) {
  // A period-20 pattern with harmonics; multiples of 20 are as periodic, the
  // smallest wins.
  std::vector<float> x(300);
  for (int i = 0; i < 300; ++i)
    x[i] = static_cast<float>(std::sin(2 * M_PI * i / 20) + 0.5 * std::cos(6 * M_PI * i / 20) + 0.25 * ((i % 20) == 3));
  float r = -1;
  int p = -1;
  ASSERT_EQ(al::ippsPeriodicityLSPE_32f(x.data(), 300, &r, &p, 45, 19), ippStsNoErr);
  EXPECT_EQ(p, 20);
  EXPECT_NEAR(r, 1.0f, 2e-3f);
  // White-ish noise has no strong period.
  std::vector<float> n(300);
  uint32_t s = 1;
  for (float& v : n) v = static_cast<float>(static_cast<int32_t>(s = s * 1664525u + 1013904223u)) / 2147483648.0f;
  ASSERT_EQ(al::ippsPeriodicityLSPE_32f(n.data(), 300, &r, &p, 45, 19), ippStsNoErr);
  EXPECT_LT(r, 0.2f);
  struct {
    int Len, Max, Min;
    IppStatus Want;
  } errs[] = {{300, 45, 5, ippStsRangeErr},  {300, 19, 19, ippStsRangeErr}, {45, 45, 19, ippStsLengthErr},
              {305, 45, 19, ippStsLengthErr}, {1025, 100, 70, ippStsLengthErr}};
  std::vector<float> big(1025, 1.0f);
  for (const auto& e : errs) EXPECT_EQ(al::ippsPeriodicityLSPE_32f(big.data(), e.Len, &r, &p, e.Max, e.Min), e.Want);
  EXPECT_EQ(al::ippsPeriodicityLSPE_32f(x.data(), 300, nullptr, &p, 45, 19), ippStsNullPtrErr);
}

}  // namespace
