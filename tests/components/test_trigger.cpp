// Snippet trigger: with the main window's settings (Size 128, SamplesBefore
// 64, MinimalDistance 50, SynchronizeTollerance 50, level 0, rising edge) a
// 1 kHz tone at 48 kHz triggers every 144 samples (rising crossings come
// every 48 samples and a trigger must lie more than 50 + 64 = 114 samples
// after the last, so every third crossing is taken).  Positions are checked
// against a greedy pass over the whole signal, snippets against slices of
// it; then levels and edges, the first snippet, restarts and external
// triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "components/SLSnippetTrigger.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

// The captured tone as the capture road delivers it: 16-bit sample values.
std::vector<double> TriggerTone(size_t AN, double APhase = 0.0) {
  std::vector<double> x(AN);
  for (size_t n = 0; n < AN; ++n)
    x[n] = std::nearbyint(4095.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / 48000.0 + APhase));
  return x;
}

// Trigger positions of a whole signal, found greedily: crossings after the
// first SamplesBefore samples whose snippet ends inside the signal, each
// more than MinimalDistance + SamplesBefore after the last one taken.
std::vector<int64_t> Greedy(const std::vector<double>& x, double ALevel, bool ARising, int64_t ASize,
                            int64_t ABefore, int64_t ADistance) {
  std::vector<int64_t> v;
  for (int64_t n = ABefore + 1; n < int64_t(x.size()); ++n) {
    const bool above = x[size_t(n)] > ALevel, prev = x[size_t(n - 1)] > ALevel;
    const bool crossing = ARising ? (above && !prev) : (!above && prev);
    if (!crossing || n - ABefore + ASize > int64_t(x.size())) continue;
    if (v.empty() || n > v.back() + ADistance + ABefore) v.push_back(n);
  }
  return v;
}

struct Fired {
  int64_t Position;
  TRef<TSLSnippetTriggerData> Data;
};

class Trigger : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    T = NewComponent<TSLSnippetTrigger>();
    T->Snippet().SetSize(128);
    T->Snippet().SetSamplesBefore(64);
    T->Trigger().SetMinimalDistance(50);
    T->Trigger().SetSynchronizeTollerance(50);
    ASSERT_TRUE(Src.Connect(T->InputPin()));
    ASSERT_TRUE(T->OutputPin().Connect(Sink));
    ASSERT_TRUE(T->TriggerOutputPin().Connect(TriggerSink));
    T->SetOnTriggered([this](TSLSnippetTrigger* ASender, const TRef<TSLSnippetTriggerData>& AData) {
      EXPECT_EQ(ASender, T.get());
      std::lock_guard<std::mutex> g(FiredMutex);
      Fires.push_back(Fired{AData->TriggerPosition(), AData});
    });
  }
  void TearDown() override {
    T->SetOnTriggered({});
    Src.DisconnectAll();
    Sink.DisconnectAll();
    TriggerSink.DisconnectAll();
    External.DisconnectAll();
    T.reset();
  }
  void Start() { Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(48000))); }
  // Sends x in blocks whose sizes cycle through ASizes.
  void Feed(const std::vector<double>& x, const std::vector<size_t>& ASizes) {
    size_t k = 0;
    for (size_t at = 0; at < x.size();) {
      const size_t n = std::min(ASizes[k++ % ASizes.size()], x.size() - at);
      Src.SubmitBuffer(Real(std::vector<double>(x.begin() + ptrdiff_t(at), x.begin() + ptrdiff_t(at + n))));
      at += n;
    }
  }
  std::vector<int64_t> Positions() {
    std::lock_guard<std::mutex> g(FiredMutex);
    std::vector<int64_t> v;
    for (auto& f : Fires) v.push_back(f.Position);
    return v;
  }
  // Forgets the triggers fired and sent and the snippets received.
  void ForgetReceived() {
    {
      std::lock_guard<std::mutex> g(FiredMutex);
      Fires.clear();
      Sent.clear();
    }
    Snippets.Clear();
  }
  // Every snippet sent equals the slice of x around its trigger.
  void ExpectSlices(const std::vector<double>& x) {
    const auto snippets = Snippets.Buffers();
    const auto pos = Positions();
    ASSERT_EQ(snippets.size(), pos.size());
    for (size_t i = 0; i < pos.size(); ++i) {
      SCOPED_TRACE(pos[i]);
      const auto s = Samples(snippets[i]);
      ASSERT_EQ(s.size(), 128u);
      ASSERT_GE(pos[i], 64);
      ASSERT_LE(size_t(pos[i] + 64), x.size());
      EXPECT_EQ(s, std::vector<double>(x.begin() + ptrdiff_t(pos[i] - 64), x.begin() + ptrdiff_t(pos[i] + 64)));
    }
  }

  Owner O;
  TSLOWComboRealSourcePin Src{&O, nullptr, nullptr, {}};
  Recorder Snippets, Triggers;
  TSLOWRealSinkPin Sink{&O, nullptr, Snippets.Handler()};
  TOWSLTriggerSinkPin TriggerSink{&O, nullptr,
                                  [this](IOWPinOwner* ASender, bool AExternal, int64_t ASample, int32_t ABefore,
                                         int32_t AInBuffer, double ALevel, TSLTriggerEdge AEdge) {
                                    std::lock_guard<std::mutex> g(FiredMutex);
                                    Sent.push_back({ASender, AExternal, ASample, ABefore, AInBuffer, ALevel, AEdge});
                                  }};
  TOWSLTriggerSourcePin External{&O, nullptr, {}};
  struct SentTrigger {
    IOWPinOwner* Sender;
    bool External;
    int64_t Sample;
    int32_t Before, InBuffer;
    double Level;
    TSLTriggerEdge Edge;
  };
  std::vector<SentTrigger> Sent;
  TComponentPtr<TSLSnippetTrigger> T;
  std::mutex FiredMutex;
  std::vector<Fired> Fires;
};

}  // namespace

TEST_F(Trigger, ToneTriggersEvery144SamplesInAnyBlocking) {
  const auto x = TriggerTone(120000);
  const auto want = Greedy(x, 0.0, true, 128, 64, 50);
  struct Case { const char* Name; std::vector<size_t> Sizes; } cases[] = {
      {"1024", {1024}}, {"odd sizes", {100, 37, 1, 513}}, {"4096", {4096}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetReceived();
    Start();
    Feed(x, c.Sizes);
    const auto pos = Positions();
    EXPECT_EQ(pos, want);
    ASSERT_GT(pos.size(), 800u);
    EXPECT_EQ(pos.front(), 97);  // rising crossings at 1, 49, 97: the first after index 64
    for (size_t i = 1; i < pos.size(); ++i) ASSERT_EQ(pos[i] - pos[i - 1], 144) << i;
    ExpectSlices(x);
    size_t spanning = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
      const auto s = Samples(Snippets.Buffers()[i]);
      EXPECT_GT(s[64], 0.0);  // the trigger sample: first above the level
      EXPECT_LE(s[63], 0.0);
      spanning += (pos[i] - 64) / 1024 != (pos[i] + 63) / 1024;
      const auto& d = *Fires[i].Data;
      EXPECT_FALSE(d.WasTriggeredExternally());
      EXPECT_EQ(d.SamplesBefore(), 64);
      EXPECT_EQ(d.SampleInBuffer(), 64);
      EXPECT_EQ(d.Level(), 0.0);
      EXPECT_EQ(d.Edge(), teRising);
    }
    EXPECT_GT(spanning, 0u);  // some snippets are assembled from two blocks
    ASSERT_EQ(Sent.size(), pos.size());
    EXPECT_EQ(Sent.back().Sample, pos.back());
    EXPECT_EQ(Sent.back().Sender, static_cast<IOWPinOwner*>(T.get()));
    EXPECT_EQ(Sent.back().Before, 64);
    EXPECT_EQ(Sent.back().InBuffer, 64);
    EXPECT_FALSE(Sent.back().External);
    EXPECT_EQ(T->TriggerMetadata()->TriggerPosition(), pos.back());
    EXPECT_EQ(T->StartSample(), int64_t(x.size()));
    Src.Stop();
  }
}

// A sink that only reads the snippets lets them go, and the trigger writes
// such buffers again for later snippets: every snippet still carries the
// slice of its own trigger when it is delivered.
TEST_F(Trigger, SnippetsReadAndLetGoCarryTheirOwnSamples) {
  Sink.DisconnectAll();
  std::vector<std::vector<double>> copies;
  TSLOWRealSinkPin reader{&O, nullptr,
                          [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
                            if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return 0;
                            TRef<ISLRealBuffer> r = SLOperationData(AOp).As<ISLRealBuffer>();
                            if (r) copies.emplace_back(r->Read(), r->Read() + r->GetSize());
                            return 0;
                          }};
  ASSERT_TRUE(T->OutputPin().Connect(reader));
  const auto x = TriggerTone(48000);
  Start();
  Feed(x, {1024});
  const auto pos = Positions();
  ASSERT_GT(pos.size(), 300u);
  ASSERT_EQ(copies.size(), pos.size());
  for (size_t i = 0; i < pos.size(); ++i) {
    ASSERT_EQ(copies[i], std::vector<double>(x.begin() + ptrdiff_t(pos[i] - 64), x.begin() + ptrdiff_t(pos[i] + 64)))
        << pos[i];
  }
  Src.Stop();
  reader.DisconnectAll();
}

// Levels and edges: strictly above counts as above; a falling edge is the
// first sample at or below the level after one above it.
TEST_F(Trigger, LevelsAndEdges) {
  auto signal = [](std::initializer_list<std::pair<size_t, double>> ARuns) {
    std::vector<double> x;
    for (auto [n, v] : ARuns) x.insert(x.end(), n, v);
    return x;
  };
  struct Case {
    const char* Name;
    std::vector<double> X;
    double Level;
    TSLTriggerEdge Edge;
  } cases[] = {
      {"constant at the level", signal({{1000, 0.0}}), 0.0, teRising},
      {"constant above", signal({{1000, 5.0}}), 0.0, teRising},
      {"rises to the level only", signal({{300, -1.0}, {700, 2.0}}), 2.0, teRising},
      {"rises above the level", signal({{300, -1.0}, {700, 2.0}}), 1.5, teRising},
      {"falls to the level", signal({{300, 3.0}, {700, 2.0}}), 2.0, teFalling},
      {"rising edge in a falling signal", signal({{300, 3.0}, {700, 2.0}}), 2.0, teRising},
      {"square wave, falling", signal({{200, 1.0}, {200, -1.0}, {200, 1.0}, {400, -1.0}}), 0.0, teFalling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetReceived();
    T->Trigger().SetLevel(c.Level);
    T->Trigger().SetEdge(c.Edge);
    Start();
    Feed(c.X, {256});
    EXPECT_EQ(Positions(), Greedy(c.X, c.Level, c.Edge == teRising, 128, 64, 50));
    ExpectSlices(c.X);
    Src.Stop();
  }
  // The cases that do trigger, by hand.
  EXPECT_EQ(Greedy(cases[3].X, 1.5, true, 128, 64, 50), (std::vector<int64_t>{300}));
  EXPECT_EQ(Greedy(cases[4].X, 2.0, false, 128, 64, 50), (std::vector<int64_t>{300}));
  EXPECT_EQ(Greedy(cases[6].X, 0.0, false, 128, 64, 50), (std::vector<int64_t>{200, 600}));
}

// No snippet before more than Size samples arrived; the sample that makes
// the history longer than Size brings the first one.
TEST_F(Trigger, FirstSnippetNeedsMoreThanSizeSamples) {
  std::vector<double> x(129, -1.0);
  for (size_t n = 65; n < x.size(); ++n) x[n] = 1.0;
  Start();
  Feed(std::vector<double>(x.begin(), x.begin() + 128), {128});
  EXPECT_TRUE(Positions().empty());
  Feed({x.back()}, {1});
  EXPECT_EQ(Positions(), (std::vector<int64_t>{65}));
  ExpectSlices(x);
}

// A restart forgets the old stream: positions count from the new start and
// the first snippet is cut from the new stream alone, at once.
TEST_F(Trigger, RestartBeginsAfresh) {
  Start();
  Feed(TriggerTone(20 * 1024), {1024});
  ASSERT_FALSE(Positions().empty());
  Src.Stop();
  ForgetReceived();
  Start();
  EXPECT_EQ(T->StartSample(), 0);
  EXPECT_FALSE(T->TriggerMetadata());
  const auto y = TriggerTone(4096, 1.0);
  Feed(y, {1024});
  const auto pos = Positions();
  EXPECT_EQ(pos, Greedy(y, 0.0, true, 128, 64, 50));
  ASSERT_FALSE(pos.empty());
  EXPECT_LT(pos.front(), 64 + 48 + 1);
  ExpectSlices(y);
}

// With the trigger input linked, level crossings are ignored and the
// snippets follow the triggers received: one that arrives before its
// samples waits for them, one whose samples are there is served at once.
TEST_F(Trigger, ExternalTriggers) {
  ASSERT_TRUE(External.Connect(T->TriggerInputPin()));
  const auto x = TriggerTone(4096);
  Start();
  External.SendTrigger(false, 500, 10, 20, 7.5, teFalling);
  Feed(std::vector<double>(x.begin(), x.begin() + 512), {256});
  EXPECT_TRUE(Positions().empty());  // 500 + 64 samples not there yet
  Feed(std::vector<double>(x.begin() + 512, x.begin() + 2048), {256});
  EXPECT_EQ(Positions(), (std::vector<int64_t>{500}));
  External.SendTrigger(false, 1000, 10, 20, -3.0, teRising);
  EXPECT_EQ(Positions(), (std::vector<int64_t>{500, 1000}));
  Feed(std::vector<double>(x.begin() + 2048, x.end()), {256});
  EXPECT_EQ(Positions().size(), 2u);  // the tone's crossings do not trigger
  ExpectSlices(x);

  const auto& first = *Fires[0].Data;
  EXPECT_TRUE(first.WasTriggeredExternally());
  EXPECT_EQ(first.Level(), 7.5);  // the sender's level and edge
  EXPECT_EQ(first.Edge(), teFalling);
  EXPECT_EQ(first.SamplesBefore(), 64);  // cut with this trigger's own settings
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_TRUE(Sent[0].External);
  EXPECT_EQ(Sent[0].Sample, 500);
  EXPECT_EQ(Sent[0].Level, 0.0);  // announced with this trigger's level and edge
  EXPECT_EQ(Sent[0].Edge, teRising);
}

// A waiting trigger is served by the first block after which its position
// lies before the newest SamplesBefore (64) samples received; blocks of 256.
TEST_F(Trigger, AWaitingTriggerIsServedOnceItsPositionLiesBeforeTheNewestSamplesBefore) {
  struct Case {
    int64_t Position;
    size_t ServedAfterBlock;  // 1-based
  } cases[] = {{447, 2}, {448, 3}, {191, 1}, {192, 2}};
  const auto x = TriggerTone(1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Position);
    ForgetReceived();
    Src.Stop();
    ASSERT_TRUE(External.Connect(T->TriggerInputPin()));
    Start();
    External.SendTrigger(false, c.Position, 64, 64, 0.0, teRising);
    for (size_t b = 1; b <= 4; ++b) {
      SCOPED_TRACE(b);
      Feed(std::vector<double>(x.begin() + ptrdiff_t((b - 1) * 256), x.begin() + ptrdiff_t(b * 256)), {256});
      EXPECT_EQ(Positions().size(), b < c.ServedAfterBlock ? 0u : 1u);
    }
    ExpectSlices(x);
    External.DisconnectAll();
  }
}

// External triggers from the main thread while a capture thread delivers
// blocks: every snippet that leaves is the slice around its trigger.  How
// the two threads interleave is the scheduler's: every trigger is sent
// whatever the capture has reached, so the last one, whose samples come
// last, is served in any order.
TEST_F(Trigger, ExternalTriggersRacingBlocks) {
  ASSERT_TRUE(External.Connect(T->TriggerInputPin()));
  const auto x = TriggerTone(200 * 256);
  Start();
  std::atomic<bool> go{false};
  std::thread capture([&] {
    while (!go) std::this_thread::yield();
    Feed(x, {256});
  });
  go = true;
  for (int64_t p = 100; p < int64_t(x.size()) - 200; p += 97) {
    External.SendTrigger(true, p, 64, 64, 0.0, teRising);
    std::this_thread::yield();
  }
  capture.join();
  // Two threads serve triggers, so a snippet and its event need not be
  // adjacent to the other thread's: snippets are matched to positions as a set.
  auto pos = Positions();
  ASSERT_FALSE(pos.empty());
  const auto snippets = Snippets.Buffers();
  ASSERT_EQ(snippets.size(), pos.size());
  std::multiset<std::vector<double>> want, got;
  for (int64_t p0 : pos) want.insert(std::vector<double>(x.begin() + ptrdiff_t(p0 - 64), x.begin() + ptrdiff_t(p0 + 64)));
  for (const auto& b : snippets) got.insert(Samples(b));
  EXPECT_TRUE(want == got);
}

namespace {

// The trigger as a pass over the whole history for every block: the plain
// form of the algorithm, kept here as the reference for the component, which
// goes on where the previous block's pass stopped.  The history is kept
// flat; blocks only matter to the trimming.
struct FullRescanModel {
  int64_t Size = 128, Before = 64, Distance = 50, Tolerance = 50;
  double Level = 0.0;
  bool Rising = true;

  int64_t StartSample = 0, LastTrigger = 0;
  bool Detected = false;
  std::deque<size_t> BlockSizes;
  std::vector<double> History;
  std::vector<int64_t> Where;  // absolute position of each history sample
  std::vector<int64_t> Positions;
  std::vector<std::vector<double>> Snippets;

  void Restart() {
    StartSample = LastTrigger = 0;
    Detected = false;
    BlockSizes.clear();
    History.clear();
    Where.clear();
  }
  // A snippet, and its announcement, only when the history holds all of it.
  // The history's positions run on by one from its oldest sample (a restart
  // clears it), so where a position sits in it is counted, not searched for.
  void Assemble() {
    if (Where.empty()) return;
    const int64_t first = LastTrigger - Before - Where.front();
    if (Size < 1 || first < 0 || int64_t(Where.size()) - first < Size) return;
    const size_t from = size_t(first);
    Positions.push_back(LastTrigger);
    Snippets.emplace_back(History.begin() + ptrdiff_t(from), History.begin() + ptrdiff_t(from + size_t(Size)));
  }
  void Block(const std::vector<double>& x) {
    const int64_t n = int64_t(x.size());
    BlockSizes.push_back(x.size());
    for (int64_t k = 0; k < n; ++k) Where.push_back(StartSample + k);
    History.insert(History.end(), x.begin(), x.end());
    StartSample += n;
    if (n == 0) return;
    const int64_t collected = int64_t(History.size());
    if (collected > Size) {
      const int64_t oldest = int64_t(BlockSizes.front());
      if (Size * Tolerance < collected - oldest && int64_t(BlockSizes.size()) > Tolerance) {
        BlockSizes.pop_front();
        History.erase(History.begin(), History.begin() + oldest);
        Where.erase(Where.begin(), Where.begin() + oldest);
      }
    }
    if (!Where.empty() && Where.back() - Where.front() + 1 != int64_t(Where.size()))
      ADD_FAILURE() << "the model's history skips a position";
    if (int64_t(History.size()) <= Size) return;
    const int64_t last = int64_t(History.size()) - (Size - Before);
    bool prev = false;
    for (int64_t i = 0; i < int64_t(History.size()); ++i) {
      const bool above = History[size_t(i)] > Level;
      if (i > Before && (Rising ? above && !prev : !above && prev) &&
          (!Detected || Where[size_t(i)] > LastTrigger + Distance + Before)) {
        LastTrigger = Where[size_t(i)];
        Detected = true;
        Assemble();
      }
      prev = above;
      if (i >= last) break;
    }
  }
  void External(int64_t APosition) {  // a trigger whose samples are all there
    LastTrigger = APosition;
    Assemble();
  }
};

}  // namespace

// Long random runs with the settings changed between blocks, a trigger from
// the trigger input now and then, restarts and blocks of every size (empty
// ones too): the snippets and trigger positions are those of a pass over the
// whole history for every block.
TEST_F(Trigger, ResumedScanAnswersAsAWholeHistoryPass) {
  T->SetOnTriggered({});  // positions come from the trigger output pin
  struct Case {
    const char* Name;
    int64_t Tolerance;
  } cases[] = {{"history trimmed to 50 blocks", 50}, {"history trimmed to 3 blocks", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 rng(12345);
    auto pick = [&rng](std::initializer_list<int64_t> AValues) {
      return *(AValues.begin() + std::uniform_int_distribution<size_t>(0, AValues.size() - 1)(rng));
    };
    FullRescanModel m;
    m.Tolerance = c.Tolerance;
    T->Snippet().SetSize(128);
    T->Snippet().SetSamplesBefore(64);
    T->Trigger().SetLevel(0.0);
    T->Trigger().SetEdge(teRising);
    T->Trigger().SetMinimalDistance(50);
    T->Trigger().SetSynchronizeTollerance(int32_t(c.Tolerance));
    Snippets.Clear();
    {
      std::lock_guard<std::mutex> g(FiredMutex);
      Sent.clear();
    }
    Start();
    double phase = 0.0;
    for (int step = 0; step < 3000; ++step) {
      const int what = std::uniform_int_distribution<int>(0, 99)(rng);
      if (what < 2) {
        Src.Stop();
        Start();
        m.Restart();
      } else if (what < 10) {
        // One setting changes; a negative distance lets a whole-history pass
        // take old crossings again.
        switch (what % 5) {
          case 0: m.Level = double(pick({0, 2, -3})); T->Trigger().SetLevel(m.Level); break;
          case 1: m.Rising = !m.Rising; T->Trigger().SetEdge(m.Rising ? teRising : teFalling); break;
          case 2: m.Distance = pick({50, 0, 300, -100, -64}); T->Trigger().SetMinimalDistance(int32_t(m.Distance)); break;
          case 3: m.Before = pick({64, 0, 20, 150}); T->Snippet().SetSamplesBefore(int32_t(m.Before)); break;
          default: m.Size = pick({128, 64, 200}); T->Snippet().SetSize(int32_t(m.Size)); break;
        }
      } else if (what < 12 && m.History.size() > size_t(m.Size)) {
        // A trigger from the trigger input at a sample already held, then the
        // input unlinked again: the level scan goes on from that position.
        const int64_t p = m.StartSample - m.Before - std::uniform_int_distribution<int64_t>(0, 400)(rng);
        if (p >= 0) {
          ASSERT_TRUE(External.Connect(T->TriggerInputPin()));
          External.SendTrigger(false, p, 0, 0, 1.0, teRising);
          External.DisconnectAll();
          m.External(p);
        }
      } else {
        const size_t n = size_t(pick({0, 1, 37, 256, 1024, 1024, 1024, 3000}));
        const double w = 2.0 * std::numbers::pi / double(pick({20, 48, 333}));
        std::vector<double> x(n);
        for (auto& v : x) {
          v = std::nearbyint(4.0 * std::sin(phase) + std::uniform_real_distribution<double>(-2.0, 2.0)(rng));
          phase += w;
        }
        Src.SubmitBuffer(Real(x));
        m.Block(x);
      }
    }
    Src.Stop();
    std::vector<int64_t> sent;
    {
      std::lock_guard<std::mutex> g(FiredMutex);
      for (const auto& s : Sent) sent.push_back(s.Sample);
    }
    ASSERT_GT(m.Positions.size(), 1000u);
    EXPECT_EQ(sent, m.Positions);
    const auto got = Snippets.Buffers();
    ASSERT_EQ(got.size(), m.Snippets.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(Samples(got[i]), m.Snippets[i]) << i;
  }
}
