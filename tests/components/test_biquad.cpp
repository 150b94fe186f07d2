// Biquad IIR filter: the main window's sections against the closed form of
// a 12th-order Butterworth high-pass, the cascade against a long double
// direct form of its transfer function, the magnitude response of the
// window's filter pair, pass-through cases, the replay of the input history
// into a rebuilt state and the clean start at another format, coefficient
// edits and rebuilds racing blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>

#include "app/HighPassSections.h"
#include "components/SLBiQuadIir.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

// The six sections every high-pass filter of the main window stores.
const std::vector<double>& kBiquadWindowSections = kv::app::kHighPassSections;

using LD = long double;


// The whole transfer function B(z) / A(z) of a list of sections.
struct TransferFunction {
  std::vector<LD> B{1.0L}, A{1.0L};
};

std::vector<LD> Convolve(const std::vector<LD>& p, const std::vector<LD>& q) {
  std::vector<LD> r(p.size() + q.size() - 1, 0.0L);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
  return r;
}

TransferFunction Product(const std::vector<double>& ASections) {
  TransferFunction t;
  for (size_t s = 0; s + 6 <= ASections.size(); s += 6) {
    t.B = Convolve(t.B, {ASections[s], ASections[s + 1], ASections[s + 2]});
    t.A = Convolve(t.A, {ASections[s + 3], ASections[s + 4], ASections[s + 5]});
  }
  return t;
}

// Direct form of the transfer function in long double, from rest: the
// samples of AWarm are filtered first and their output dropped.  For the
// window's 12th-order high-pass the single polynomial is ill-conditioned
// (its result is good to about 1e-8 of the signal); Sections runs the same
// direct form per second-order factor, cascaded, which long double carries
// far below the kernel's own rounding.
std::vector<LD> DirectForm(const TransferFunction& t, const std::vector<double>& x,
                           const std::vector<double>& AWarm = {}) {
  std::vector<LD> in(AWarm.begin(), AWarm.end());
  in.insert(in.end(), x.begin(), x.end());
  std::vector<LD> y(in.size(), 0.0L);
  for (size_t n = 0; n < in.size(); ++n) {
    LD acc = 0.0L;
    for (size_t k = 0; k < t.B.size() && k <= n; ++k) acc += t.B[k] * in[n - k];
    for (size_t k = 1; k < t.A.size() && k <= n; ++k) acc -= t.A[k] * y[n - k];
    y[n] = acc / t.A[0];
  }
  return std::vector<LD>(y.begin() + ptrdiff_t(AWarm.size()), y.end());
}

std::vector<LD> Sections(const std::vector<double>& ASections, const std::vector<double>& x,
                         const std::vector<double>& AWarm = {}) {
  std::vector<LD> in(AWarm.begin(), AWarm.end());
  in.insert(in.end(), x.begin(), x.end());
  for (size_t s = 0; s + 6 <= ASections.size(); s += 6) {
    const LD b0 = ASections[s], b1 = ASections[s + 1], b2 = ASections[s + 2];
    const LD a0 = ASections[s + 3], a1 = ASections[s + 4], a2 = ASections[s + 5];
    std::vector<LD> out(in.size());
    LD x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t n = 0; n < in.size(); ++n) {
      out[n] = (b0 * in[n] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1; x1 = in[n];
      y2 = y1; y1 = out[n];
    }
    in = std::move(out);
  }
  return std::vector<LD>(in.begin() + ptrdiff_t(AWarm.size()), in.end());
}

std::vector<double> Noise(size_t AN, uint32_t ASeed, double AAmplitude = 20000.0) {
  std::mt19937 rng(ASeed);
  std::uniform_real_distribution<double> d(-AAmplitude, AAmplitude);
  std::vector<double> v(AN);
  for (auto& s : v) s = std::nearbyint(d(rng));
  return v;
}

class BiQuad : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    F = NewComponent<TSLBiQuadIir>();
    ASSERT_TRUE(Src.Connect(F->InputPin()));
    ASSERT_TRUE(F->OutputPin().Connect(Sink));
  }
  void TearDown() override {
    Src.DisconnectAll();
    Sink.DisconnectAll();
    F.reset();
  }
  void Start(double ARate = 48000) { Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(ARate))); }
  // Sends AX in blocks of ABlock samples; answers the concatenated output.
  std::vector<double> Run(const std::vector<double>& AX, size_t ABlock) {
    const size_t before = Down.Buffers().size();
    for (size_t i = 0; i < AX.size(); i += ABlock) {
      const size_t n = std::min(ABlock, AX.size() - i);
      Src.SubmitBuffer(Real(std::vector<double>(AX.begin() + ptrdiff_t(i), AX.begin() + ptrdiff_t(i + n))));
    }
    std::vector<double> y;
    const auto buffers = Down.Buffers();
    for (size_t b = before; b < buffers.size(); ++b) {
      const auto s = Samples(buffers[b]);
      y.insert(y.end(), s.begin(), s.end());
    }
    return y;
  }
  static double MaxAbs(const std::vector<double>& v) {
    double m = 0.0;
    for (double s : v) m = std::max(m, std::fabs(s));
    return m;
  }

  Owner O;
  Recorder Down;
  TSLOWComboRealSourcePin Src{&O, nullptr, nullptr, {}};
  TSLOWRealSinkPin Sink{&O, nullptr, Down.Handler()};
  TComponentPtr<TSLBiQuadIir> F;
};

}  // namespace

// The stored sections are the bilinear (RBJ) sections of a 12th-order
// Butterworth high-pass at 1600 Hz for 48000 Hz: Q_k = 1 / (2 cos((2k - 1) pi / 24)).
TEST(BiQuadSections, WindowSectionsAreAButterworthHighPassAt1600Hz) {
  const LD pi = std::numbers::pi_v<LD>;
  const LD w0 = 2.0L * pi * 1600.0L / 48000.0L;
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    const LD q = 1.0L / (2.0L * std::cos(LD(2 * k - 1) * pi / 24.0L));
    const LD alpha = std::sin(w0) / (2.0L * q);
    const LD a0 = 1.0L + alpha;
    const LD want[6] = {(1.0L + std::cos(w0)) / 2.0L / a0, -(1.0L + std::cos(w0)) / a0, (1.0L + std::cos(w0)) / 2.0L / a0,
                        1.0L, -2.0L * std::cos(w0) / a0, (1.0L - alpha) / a0};
    // The stored values come from a design good to about eight digits.
    for (int t = 0; t < 6; ++t) EXPECT_NEAR(kBiquadWindowSections[size_t(6 * (k - 1) + t)], double(want[t]), 1e-7) << t;
  }
}

// Random 16-bit-like input in blocks of 1024 (state carried from block to
// block) against the long double direct form of B(z) / A(z), whole and
// factored into its sections.
TEST_F(BiQuad, CascadeMatchesItsTransferFunction) {
  F->BiQuads().SetValues(kBiquadWindowSections);
  EXPECT_EQ(F->BiQuads().Count(), 6);
  Start();
  const auto x = Noise(16 * 1024, 3);
  const auto y = Run(x, 1024);
  const auto whole = DirectForm(Product(kBiquadWindowSections), x);
  const auto factored = Sections(kBiquadWindowSections, x);
  ASSERT_EQ(y.size(), x.size());
  double errWhole = 0.0, errFactored = 0.0;
  for (size_t n = 0; n < y.size(); ++n) {
    errWhole = std::max(errWhole, double(std::fabs(LD(y[n]) - whole[n])));
    errFactored = std::max(errFactored, double(std::fabs(LD(y[n]) - factored[n])));
  }
  EXPECT_LT(errWhole, 1e-7 * MaxAbs(x)) << errWhole;
  EXPECT_LT(errFactored, 1e-12 * MaxAbs(x)) << errFactored;
  EXPECT_GT(MaxAbs(y), 1000.0);  // not a trivially silent output
}

// Two of the window's filters in cascade: the steady-state gain of a sine
// equals the closed form of a 24th-order Butterworth high-pass,
// 1 / (1 + (tan(pi fc / fs) / tan(pi f / fs))^24) per filter in power.
TEST_F(BiQuad, WindowPairMagnitudeResponse) {
  auto second = NewComponent<TSLBiQuadIir>();
  F->OutputPin().Disconnect(Sink);
  ASSERT_TRUE(F->OutputPin().Connect(second->InputPin()));
  ASSERT_TRUE(second->OutputPin().Connect(Sink));
  F->BiQuads().SetValues(kBiquadWindowSections);
  second->BiQuads().SetValues(kBiquadWindowSections);
  const double fs = 48000.0, fc = 1600.0;
  for (double f : {1000.0, 1500.0, 1600.0, 2000.0, 3000.0, 10000.0}) {
    SCOPED_TRACE(f);
    Down.Clear();
    Start(fs);
    const size_t n = 16384, tail = 4096;
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 4095.0 * std::sin(2.0 * std::numbers::pi * f * double(i) / fs);
    const auto y = Run(x, 1024);
    ASSERT_EQ(y.size(), n);
    // Least-squares amplitude of the output at f over the last samples.
    LD ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = n - tail; i < n; ++i) {
      const LD ph = 2.0L * std::numbers::pi_v<LD> * f * LD(i) / fs;
      const LD s = std::sin(ph), c = std::cos(ph);
      ss += s * s; sc += s * c; cc += c * c; ys += y[i] * s; yc += y[i] * c;
    }
    const LD det = ss * cc - sc * sc;
    const LD as = (ys * cc - yc * sc) / det, ac = (yc * ss - ys * sc) / det;
    const double gain = double(std::sqrt(as * as + ac * ac)) / 4095.0;
    const double ratio = std::tan(std::numbers::pi * fc / fs) / std::tan(std::numbers::pi * f / fs);
    const double want = 1.0 / (1.0 + std::pow(ratio, 24.0));  // |H|^2 of one filter = |H| of the pair
    EXPECT_NEAR(gain / want, 1.0, 1e-5) << gain << " " << want;
    Src.Stop();
  }
  F->OutputPin().Disconnect(second->InputPin());
  second->OutputPin().Disconnect(Sink);
}

// Disabled: every block passes unchanged and the state stands still, so the
// enabled blocks together are filtered as one signal.
TEST_F(BiQuad, DisabledPassesThroughAndFreezesTheState) {
  F->BiQuads().SetValues(kBiquadWindowSections);
  Start();
  const auto a = Noise(1024, 5), b = Noise(700, 6), c = Noise(1024, 7);
  const auto ya = Run(a, 1024);
  F->SetEnabled(false);
  EXPECT_EQ(Run(b, 350), b);
  F->SetEnabled(true);
  const auto yc = Run(c, 1024);
  std::vector<double> ac = a;
  ac.insert(ac.end(), c.begin(), c.end());
  const auto want = Sections(kBiquadWindowSections, ac);
  for (size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(yc[i], double(want[a.size() + i]), 1e-12 * 20000) << i;
}

// No usable state: no sections, a zero A0 or a zero B0 in any section.
TEST_F(BiQuad, WithoutAStateBlocksPassUnfiltered) {
  struct Case { const char* Name; std::vector<double> Sections; } cases[] = {
      {"empty", {}},
      {"a0 zero", {1, 0.5, 0.25, 0, 0.1, 0.2}},
      {"b0 zero in the second section", {1, 0, 0, 1, 0.5, 0, 0, 1, 0, 1, 0, 0}},
      {"partial section only", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    F->BiQuads().SetValues(c.Sections);
    EXPECT_FALSE(F->HasState());
    Start();
    const auto x = Noise(300, 9);
    EXPECT_EQ(Run(x, 100), x);
    Src.Stop();
  }
  // An empty block passes too.
  F->BiQuads().SetValues(kBiquadWindowSections);
  EXPECT_TRUE(F->HasState());
  Start();
  EXPECT_TRUE(Run({}, 1).empty());
  Src.SubmitBuffer(Real({}));
  EXPECT_EQ(Samples(Down.Buffers().back()).size(), 0u);
}

// Every start rebuilds the state from rest and warms it with the input
// history (sections div 2 = 3 samples), read from index 0 up: chronological
// after a long block, in ring order after short ones.
TEST_F(BiQuad, RestartReplaysTheInputHistory) {
  struct Case {
    const char* Name;
    std::vector<size_t> Blocks;
    // The replayed samples, as (block, index) of the previous stream; a
    // block of -1 stands for a zero (history not yet written).
    std::vector<std::pair<int, int>> Replay;
  } cases[] = {
      {"one long block", {1024}, {{0, 1021}, {0, 1022}, {0, 1023}}},
      {"long, then two of two", {1024, 2, 2}, {{2, 1}, {1, 1}, {2, 0}}},
      {"long, then one", {1024, 1}, {{1, 0}, {0, 1022}, {0, 1023}}},
      {"one short block", {2}, {{0, 0}, {0, 1}, {-1, 0}}},
  };
  uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    F.reset();
    F = NewComponent<TSLBiQuadIir>();
    ASSERT_TRUE(Src.Connect(F->InputPin()));
    ASSERT_TRUE(F->OutputPin().Connect(Sink));
    F->BiQuads().SetValues(kBiquadWindowSections);
    Start();
    std::vector<std::vector<double>> blocks;
    for (size_t len : c.Blocks) {
      blocks.push_back(Noise(len, seed++));
      Run(blocks.back(), len);
    }
    Src.Stop();
    Start();
    const auto z = Noise(512, seed++);
    const auto y = Run(z, 512);
    std::vector<double> warm;
    for (auto [b, i] : c.Replay) warm.push_back(b < 0 ? 0.0 : blocks[size_t(b)][size_t(i)]);
    const auto want = Sections(kBiquadWindowSections, z, warm);
    for (size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(y[i], double(want[i]), 1e-12 * 20000) << i;
  }
}

// A start at another sample width or rate begins from a clean history, that
// is from rest: the first stream's samples (at 24-bit scale where the widths
// differ) must not warm the new state.  A start at the same format, or one
// that carries no width, still replays the history.
TEST_F(BiQuad, AFormatChangeStartsFromACleanHistory) {
  struct Stream {
    double Rate;
    int Bits;  // 0: a start that carries the rate only
  };
  struct Case {
    const char* Name;
    Stream First, Second;
    bool Replays;
  } cases[] = {
      {"24 to 16 bits", {48000, 24}, {48000, 16}, false},
      {"16 to 24 bits", {48000, 16}, {48000, 24}, false},
      {"48 to 192 kHz", {48000, 16}, {192000, 16}, false},
      {"rate only, 48 to 44.1 kHz", {48000, 0}, {44100, 0}, false},
      {"the same format", {48000, 24}, {48000, 24}, true},
      {"the same rate, width not given", {48000, 24}, {48000, 0}, true},
  };
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    F.reset();
    F = NewComponent<TSLBiQuadIir>();
    ASSERT_TRUE(Src.Connect(F->InputPin()));
    ASSERT_TRUE(F->OutputPin().Connect(Sink));
    F->BiQuads().SetValues(kBiquadWindowSections);
    const auto start = [&](const Stream& AStream) {
      if (AStream.Bits == 0) {
        Start(AStream.Rate);
        return;
      }
      const TALWaveFormatExtensible f = Format(uint32_t(AStream.Rate), 1, uint16_t(AStream.Bits));
      Src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
    };
    start(c.First);
    const double scale = c.First.Bits == 24 ? 256.0 : 1.0;
    std::vector<double> first = Noise(1024, seed++);
    for (double& v : first) v *= scale;
    Run(first, 1024);
    Src.Stop();
    start(c.Second);
    EXPECT_EQ(F->SampleRate(), c.Second.Rate);
    const auto z = Noise(512, seed++);
    const auto y = Run(z, 512);
    const std::vector<double> warm =
        c.Replays ? std::vector<double>(first.end() - 3, first.end()) : std::vector<double>{};
    const auto want = Sections(kBiquadWindowSections, z, warm);
    ASSERT_EQ(y.size(), z.size());
    double worst = 0.0;
    for (size_t i = 0; i < z.size(); ++i) worst = std::max(worst, std::fabs(y[i] - double(want[i])));
    EXPECT_LE(worst, 1e-12 * 20000 * scale);
  }
}

// Add, Clear and a closing EndUpdate rebuild at once; Count, SetBItem and
// SetAItem take effect at the next rebuild.  Pure gain sections make every
// output an exact multiple of the input.
TEST_F(BiQuad, CoefficientEditsAndRebuilds) {
  TSLBiQuads& q = F->BiQuads();
  q.Add(2, 0, 0, 1, 0, 0);
  EXPECT_TRUE(F->HasState());
  Start();
  const std::vector<double> x = {1, -2, 3};
  EXPECT_EQ(Run(x, 3), (std::vector<double>{2, -4, 6}));
  q.SetBItem(0, 0, 3);
  EXPECT_EQ(q.GetBItem(0, 0), 3.0);
  EXPECT_EQ(Run(x, 3), (std::vector<double>{2, -4, 6}));  // not yet
  q.BeginUpdate();
  q.Add(5, 0, 0, 1, 0, 0);
  EXPECT_EQ(Run(x, 3), (std::vector<double>{2, -4, 6}));  // update still open
  q.EndUpdate();
  EXPECT_EQ(Run(x, 3), (std::vector<double>{15, -30, 45}));
  q.SetAItem(1, 0, 0.5);  // a0 of the second section: x / 0.5
  EXPECT_EQ(q.GetAItem(1, 0), 0.5);
  q.SetCount(3);  // a third, all-zero section: not rebuilt yet
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(Run(x, 3), (std::vector<double>{15, -30, 45}));
  Src.Stop();
  Start();  // the rebuild meets the zero section: no state
  EXPECT_EQ(Run(x, 3), x);
  q.SetCount(2);
  Src.Stop();
  Start();
  EXPECT_EQ(Run(x, 3), (std::vector<double>{30, -60, 90}));
  auto other = NewComponent<TSLBiQuadIir>();
  other->BiQuads().Add(-1, 0, 0, 1, 0, 0);
  F->SetBiQuads(other->BiQuads());
  EXPECT_EQ(q.Values(), (std::vector<double>{-1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(Run(x, 3), (std::vector<double>{-1, 2, -3}));
  q.Clear();
  EXPECT_FALSE(F->HasState());
  EXPECT_EQ(Run(x, 3), x);
}

// A stored list keeps whole sections only: a trailing part of a section is
// dropped, so a section added afterwards is a section of its own (gains 2
// and 3 in cascade: 6).
TEST_F(BiQuad, StoredValuesKeepWholeSectionsOnly) {
  TSLBiQuads& q = F->BiQuads();
  q.SetValues({2, 0, 0, 1, 0, 0, 9, 9});
  EXPECT_EQ(q.Values(), (std::vector<double>{2, 0, 0, 1, 0, 0}));
  q.Add(3, 0, 0, 1, 0, 0);
  EXPECT_EQ(q.Count(), 2);
  Start();
  EXPECT_EQ(Run({1, -2, 3}, 3), (std::vector<double>{6, -12, 18}));
}

// Blocks from a worker thread while the main thread replaces the sections:
// each block is filtered wholly with one state, never half with another.
TEST_F(BiQuad, RebuildsNeverOverlapABlock) {
  F->BiQuads().Add(2, 0, 0, 1, 0, 0);
  Start();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const std::vector<double> ones(257, 1.0);
    for (int i = 0; i < 400; ++i) Src.SubmitBuffer(Real(ones));
    done = true;
  });
  int flips = 0;
  while (!done) {
    TSLBiQuads& q = F->BiQuads();
    q.BeginUpdate();
    q.Clear();
    q.Add(flips % 2 ? 2 : 3, 0, 0, 1, 0, 0);
    q.EndUpdate();
    ++flips;
    std::this_thread::yield();
  }
  feeder.join();
  const auto blocks = Down.Buffers();
  ASSERT_EQ(blocks.size(), 400u);
  for (const auto& b : blocks) {
    const auto s = Samples(b);
    ASSERT_EQ(s.size(), 257u);
    ASSERT_TRUE(s[0] == 2.0 || s[0] == 3.0) << s[0];
    for (double v : s) ASSERT_EQ(v, s[0]);
  }
  EXPECT_GT(flips, 0);
}
