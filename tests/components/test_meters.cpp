// Level meters (peak programme meter): the peak follower against its closed
// form (instant attack, decay by 1 - 1/N per sample), linear and decibel
// presentation, a fall held by a slower signal and the drop to zero at the
// floor, periods cut across blocks, every sample width, the pins that only
// hear changes, the value events and their main-thread hand-off, a stream
// restart (the DC blockers from rest) and a restart at another width.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "components/ALPPMMeter.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

using LD = long double;
constexpr int kPeriod = 4800;  // frames of 100 ms at 48000 Hz

// Peak of an attack A at frame AAttack, read at frame AEnd, HalfLife 1000 ms
// at 48000 Hz: A (1 - 1/48000)^(AEnd - AAttack).
double Decayed(double A, int64_t AAttack, int64_t AEnd) {
  return double(LD(A) * std::pow(1.0L - 1.0L / 48000.0L, LD(AEnd - AAttack)));
}

double MeterDb(double v, double AFullScale) { return 20.0 * std::log10(2.0 * v / AFullScale); }

struct Event {
  int32_t Channel;
  double Value, Min, Max;
  std::thread::id Thread;
};

class Meter : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    DrainMainThreadCalls();
    Rebuild();
  }
  void TearDown() override {
    Drop();
    DrainMainThreadCalls();
  }
  // A fresh meter (the peaks carry over from stream to stream), its input
  // linked, two bar sinks and the event recorder attached.
  void Rebuild() {
    Drop();
    M = NewComponent<TALPPMMeter>();
    ASSERT_TRUE(Src.Connect(M->InputPin()));
    for (size_t i = 0; i < 2; ++i) {
      BarRecs[i].Clear();
      ASSERT_TRUE(M->OutputPins()[i]->Connect(Bars[i]));
    }
    M->SetOnValueChange([this](TALCommonMeter*, int32_t AChannel, double AValue, double AMin, double AMax) {
      std::lock_guard<std::mutex> g(EventsMutex);
      Events.push_back(Event{AChannel, AValue, AMin, AMax, std::this_thread::get_id()});
    });
    std::lock_guard<std::mutex> g(EventsMutex);
    Events.clear();
  }
  void Drop() {
    if (!M) return;
    M->SetOnValueChange({});
    Src.DisconnectAll();
    for (auto& b : Bars) b.DisconnectAll();
    M.reset();
  }
  void Start(uint16_t AChannels = 2, uint16_t ABits = 16) {
    const TALWaveFormatExtensible f = Format(48000, AChannels, ABits);
    Src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  }
  // Sends the channels in blocks whose sizes cycle through ASizes.
  void Feed(const std::vector<std::vector<int64_t>>& AChannels, int ABits, const std::vector<size_t>& ASizes) {
    const size_t frames = AChannels[0].size();
    size_t k = 0;
    for (size_t at = 0; at < frames;) {
      const size_t n = std::min(ASizes[k++ % ASizes.size()], frames - at);
      std::vector<std::vector<int64_t>> part;
      for (const auto& c : AChannels) part.emplace_back(c.begin() + ptrdiff_t(at), c.begin() + ptrdiff_t(at + n));
      Src.SubmitBuffer(Interleave(part, ABits));
      at += n;
    }
  }
  std::vector<Event> EventsOf(int32_t AChannel) {
    std::lock_guard<std::mutex> g(EventsMutex);
    std::vector<Event> v;
    for (auto& e : Events)
      if (e.Channel == AChannel) v.push_back(e);
    return v;
  }
  std::vector<double> BarValues(size_t AIndex) {
    std::vector<double> v;
    for (auto* op : BarRecs[AIndex].All<TOWRealRangedOperation>()) v.push_back(op->Value);
    return v;
  }

  Owner O;
  TALOWAudioSourcePin Src{&O, nullptr, nullptr, {}};
  Recorder BarRecs[2];
  TOWSinkPin Bars[2] = {TOWSinkPin(&O, BarRecs[0].Handler()), TOWSinkPin(&O, BarRecs[1].Handler())};
  // The bars take the ranged values as they come.
  const bool FBarsReady = [this] {
    for (auto& b : Bars) {
      b.AddDataType(IID_IOWRealRangedStream, [](TOWPin& AHandler, const TGUID& AID, const TOWOperationRef& AOp,
                                               TOWNotifyState AState) { return AHandler.Dispatch(AID, AOp, AState); });
      b.AddStream(IID_IOWRealRangedStream);
      b.SetIgnoreUpstream(true);
    }
    return true;
  }();
  TComponentPtr<TALPPMMeter> M;
  std::mutex EventsMutex;
  std::vector<Event> Events;
};

}  // namespace

// Impulses (an attack one frame later, through the DC blocker's delay) in
// five periods cut into blocks of odd sizes, some periods starting inside a
// block; an attack on a period's first frame and on its last.
TEST_F(Meter, PeakFollowerLinearAndDecibel) {
  const int64_t frames = 5 * kPeriod + 1;
  std::vector<int64_t> left(size_t(frames), 0), right(size_t(frames), 0);
  left[100] = 1000;
  left[2 * kPeriod - 1] = 2000;   // attack on period 2's first frame
  left[3 * kPeriod + 2000] = 3000;
  right[0] = -5000;               // |y| counts
  right[2 * kPeriod - 2] = 7000;  // attack on period 1's last frame
  struct Want { double L, R; };
  const auto end = [](int p) { return int64_t(p + 1) * kPeriod - 1; };
  const Want want[5] = {
      {Decayed(1000, 101, end(0)), Decayed(5000, 1, end(0))},
      {Decayed(1000, 101, end(1)), 7000.0},
      {Decayed(2000, 2 * kPeriod, end(2)), Decayed(7000, 2 * kPeriod - 1, end(2))},
      {Decayed(3000, 3 * kPeriod + 2001, end(3)), Decayed(7000, 2 * kPeriod - 1, end(3))},
      {Decayed(3000, 3 * kPeriod + 2001, end(4)), Decayed(7000, 2 * kPeriod - 1, end(4))},
  };
  for (TALValueMode mode : {vmLinear, vmDecibel}) {
    SCOPED_TRACE(mode == vmLinear ? "linear" : "decibel");
    Rebuild();
    M->SetMode(mode);
    Start();
    Feed({left, right}, 16, {1000, 3333, 777, 64, 4800});
    auto l = EventsOf(0), r = EventsOf(1);
    ASSERT_EQ(l.size(), 5u);
    ASSERT_EQ(r.size(), 5u);
    for (int p = 0; p < 5; ++p) {
      SCOPED_TRACE(p);
      const double wl = mode == vmLinear ? want[p].L : MeterDb(want[p].L, 32767);
      const double wr = mode == vmLinear ? want[p].R : MeterDb(want[p].R, 32767);
      EXPECT_NEAR(l[size_t(p)].Value, wl, 1e-9 * std::fabs(wl));
      EXPECT_NEAR(r[size_t(p)].Value, wr, 1e-9 * std::fabs(wr));
      EXPECT_EQ(l[size_t(p)].Min, mode == vmLinear ? 0.0 : -20.0 * std::log10(32767.0));
      EXPECT_EQ(l[size_t(p)].Max, mode == vmLinear ? 32767.0 : 20.0 * std::log10(2.0));
    }
    EXPECT_EQ(M->ActiveChannels(), 2);
    // The pins carried the same values with their range.
    auto* last = BarRecs[1].Last<TOWRealRangedOperation>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Value, r.back().Value);
    EXPECT_EQ(last->Min, r.back().Min);
    EXPECT_EQ(last->Max, r.back().Max);
    Src.Stop();
  }
  // A full-scale peak reads +6.02 dB, half full scale 0 dB.
  EXPECT_NEAR(MeterDb(32767, 32767), 6.0206, 1e-4);
  EXPECT_EQ(MeterDb(32767.0 / 2, 32767), 0.0);
}

// The fall never goes below the signal: with a HalfLife of 1 ms (a fall of
// 1/48 of the peak per sample) the DC blocker's answer to a step of H, which
// falls by R per sample (y = H R^(n - s - 1) from the frame after the step's
// frame s), holds the peak, so each period reads that answer at its last
// frame.  The steps start on frames of both parities (0 on the left, 1 on
// the right).
TEST_F(Meter, APeakNeverFallsBelowTheSignal) {
  const LD r = LD(float(1.0L - 40.0L * std::numbers::pi_v<LD> / 48000.0L));
  constexpr double kStep = 10000.0;
  constexpr int kShort = 480;  // frames of 10 ms
  M->SetHalfLife(1);
  M->SetPeriod(10);
  Start();
  std::vector<int64_t> left(2 * kShort + 1, int64_t(kStep)), right(left);
  right[0] = 0;
  Feed({left, right}, 16, {333});
  const auto l = EventsOf(0), rr = EventsOf(1);
  ASSERT_EQ(l.size(), 2u);
  ASSERT_EQ(rr.size(), 2u);
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    const int64_t end = int64_t(p + 1) * kShort - 1;
    const double wl = double(LD(kStep) * std::pow(r, LD(end - 1)));
    const double wr = double(LD(kStep) * std::pow(r, LD(end - 2)));
    // The filter runs in single precision: a few parts in 1e5 over 1000 steps.
    EXPECT_NEAR(l[size_t(p)].Value, wl, 1e-4 * wl);
    EXPECT_NEAR(rr[size_t(p)].Value, wr, 1e-4 * wr);
  }
}

// An impulse of 1 decays as (1 - 1/48000)^(n - 1) from its attack on frame 1
// (the DC blocker's own answer falls far faster) and drops to 0 on the frame
// after the one where it reached 0.005 or less: 53 periods of 100 ms, the
// last ones past that frame.
TEST_F(Meter, ADecayingPeakDropsToZeroAtTheFloor) {
  constexpr int kPeriods = 53;
  Start(1);
  std::vector<int64_t> x(size_t(kPeriods) * kPeriod + 1, 0);
  x[0] = 1;
  Feed({x}, 16, {kPeriod});
  const auto e = EventsOf(0);
  ASSERT_EQ(e.size(), size_t(kPeriods));
  const LD q = 1.0L - 1.0L / 48000.0L;
  int zeros = 0;
  for (int p = 0; p < kPeriods; ++p) {
    SCOPED_TRACE(p);
    const int64_t end = int64_t(p + 1) * kPeriod - 1;
    // The value the frame before held decides whether the peak dropped.
    const LD before = std::pow(q, LD(end - 2));
    ASSERT_GT(std::fabs(before - 0.005L), 1e-6L);  // no period ends at the floor itself
    const double want = before > 0.005L ? double(std::pow(q, LD(end - 1))) : 0.0;
    if (want == 0.0) ++zeros;
    EXPECT_NEAR(e[size_t(p)].Value, want, 1e-9 * want);
  }
  EXPECT_EQ(zeros, 1);  // the last period only
  EXPECT_GT(e[kPeriods - 2].Value, 0.005);
}

// Every stream start restarts the DC blockers from rest: a stream that ends
// on a DC level of 10000 (the blocker's answer long gone below a float's
// range, and the peak, following it with a HalfLife of 1 ms, at 0), then
// silence in a new stream, at the same rate or another, reads 0; a blocker
// that kept the old samples would see a step of -10000.
TEST_F(Meter, AStreamStartFiltersFromRest) {
  for (uint32_t rate : {48000u, 96000u}) {
    SCOPED_TRACE(rate);
    Rebuild();
    M->SetHalfLife(1);
    Start(1);
    Feed({std::vector<int64_t>(10 * kPeriod + 1, 10000)}, 16, {kPeriod});
    const auto first = EventsOf(0);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.back().Value, 0.0);
    M->SetHalfLife(1000);
    const TALWaveFormatExtensible f = Format(rate, 1, 16);
    Src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
    Feed({std::vector<int64_t>(size_t(rate / 10) + 1, 0)}, 16, {1024});
    const auto e = EventsOf(0);
    ASSERT_EQ(e.size(), 11u);
    EXPECT_EQ(e.back().Value, 0.0);
    Src.Stop();
  }
}

// A period is measured once more frames than it holds are queued.
TEST_F(Meter, PeriodNeedsMoreThanItsFrames) {
  Start();
  Feed({std::vector<int64_t>(kPeriod, 0), std::vector<int64_t>(kPeriod, 0)}, 16, {kPeriod});
  EXPECT_TRUE(EventsOf(0).empty());
  Feed({{0}, {0}}, 16, {1});
  EXPECT_EQ(EventsOf(0).size(), 1u);
  M->SetPeriod(10);  // 480 frames from now on
  Feed({std::vector<int64_t>(961, 0), std::vector<int64_t>(961, 0)}, 16, {961});
  EXPECT_EQ(EventsOf(0).size(), 3u);
}

// Every width: the samples reach the filter unscaled; 8-bit samples carry
// their 127 offset, which the DC blocker turns into a decaying step.
TEST_F(Meter, EveryWidth) {
  const double r = double(float(1.0L - 40.0L * std::numbers::pi_v<LD> / 48000.0L));
  EXPECT_EQ(TALPPMMeter::DCBlockerPole(48000), float(r));
  struct Case { int Bits; int64_t Impulse; double Peak; } cases[] = {
      {24, 1 << 20, double(1 << 20)},
      {24, -8388608, 8388608.0},
      {32, 1 << 30, double(1 << 30)},
      {32, -2147483647 - 1, 2147483648.0},
      // y at the attack: 128 from the impulse plus the step's 127 R^2000.
      {8, 128, 128.0 + 127.0 * std::pow(r, 2000.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bits);
    Rebuild();
    Start(1, uint16_t(c.Bits));
    std::vector<int64_t> x(kPeriod + 1, 0);
    x[2000] = c.Impulse;
    Feed({x}, c.Bits, {1024});
    const auto e = EventsOf(0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NEAR(e[0].Value, Decayed(c.Peak, 2001, kPeriod - 1), 1e-6 * c.Peak);
    EXPECT_EQ(e[0].Max, std::ldexp(1.0, c.Bits - 1) - 1.0);
    Src.Stop();
  }
}

// A value equal to the pin's current one is not sent again, yet the event
// reports every metered channel of every period.  Silence in decibel mode
// reads the bottom of the range.
TEST_F(Meter, UnchangedValuesStayOffThePins) {
  M->SetMode(vmDecibel);
  Start();
  std::vector<int64_t> left(3 * kPeriod + 1, 0), right(3 * kPeriod + 1, 0);
  left[10] = 100;
  Feed({left, right}, 16, {2048});
  EXPECT_EQ(EventsOf(1).size(), 3u);
  for (const Event& e : EventsOf(1)) EXPECT_EQ(e.Value, -20.0 * std::log10(32767.0));
  EXPECT_EQ(BarValues(1).size(), 1u);  // -90.3 once, unchanged afterwards
  EXPECT_EQ(BarValues(0).size(), 3u);  // a decaying peak changes every period
}

TEST_F(Meter, ChannelCount) {
  struct Case { int32_t Set, Got; } cases[] = {{0, 1}, {40, 32}, {1, 1}};
  for (const Case& c : cases) {
    M->SetCountChannels(c.Set);
    EXPECT_EQ(M->CountChannels(), c.Got);
    EXPECT_EQ(M->OutputPins().Count(), size_t(c.Got));
  }
  // One pin on a stereo stream: channel 0 only.
  Start();
  EXPECT_EQ(M->ActiveChannels(), 1);
  std::vector<int64_t> x(kPeriod + 1, 0);
  x[5] = 300;
  Feed({x, x}, 16, {kPeriod + 1});
  EXPECT_EQ(EventsOf(0).size(), 1u);
  EXPECT_TRUE(EventsOf(1).empty());
}

// The read position belongs to the stream: a restart in the middle of a
// block of the old stream reads the new stream from its first frame.
TEST_F(Meter, RestartReadsTheNewStreamFromItsFirstFrame) {
  Start();
  Feed({std::vector<int64_t>(5 * 1024, 0), std::vector<int64_t>(5 * 1024, 0)}, 16, {1024});
  ASSERT_EQ(EventsOf(0).size(), 1u);  // one period taken, 704 frames into the fifth block
  Events.clear();
  Start();
  std::vector<int64_t> x(kPeriod + 1, 0);
  x[3] = 1000;
  Feed({x, x}, 16, {1024});
  const auto e = EventsOf(0);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NEAR(e[0].Value, Decayed(1000, 4, kPeriod - 1), 1e-9 * 1000);
}

// A stream of another width takes the held peaks over in its own full
// scale: an impulse A in a stream of width W1, then silence in a stream of
// width W2, reads A FMax2 / FMax1 decayed over both streams' frames, the same
// fraction of full scale as before the switch (in decibels the same level),
// and never the top of the range the signal did not reach.
TEST_F(Meter, AWidthChangeKeepsTheHeldPeaksInTheNewFullScale) {
  struct Case {
    int From, To;
    double Impulse;  // in units of the first width
  } cases[] = {
      {24, 16, 265271.0},      // -30 dBFS at 24 bits
      {24, 16, 40000.0},       // -46.4 dBFS
      {16, 24, 30000.0},
      {32, 16, 1 << 28},
      {16, 32, 20000.0},
      {16, 16, 12345.0},       // the same width: the peak as it was
  };
  const auto fullScale = [](int ABits) { return std::ldexp(1.0, ABits - 1) - 1.0; };
  for (const Case& c : cases) {
    for (TALValueMode mode : {vmLinear, vmDecibel}) {
      SCOPED_TRACE(std::to_string(c.From) + " -> " + std::to_string(c.To) + (mode == vmLinear ? " linear" : " dB"));
      Rebuild();
      M->SetMode(mode);
      Start(1, uint16_t(c.From));
      std::vector<int64_t> x(kPeriod + 1, 0);
      x[100] = int64_t(c.Impulse);
      Feed({x}, c.From, {1024});
      ASSERT_EQ(EventsOf(0).size(), 1u);
      Start(1, uint16_t(c.To));
      const std::vector<int64_t> silence(kPeriod + 1, 0);
      Feed({silence}, c.To, {1024});
      const auto e = EventsOf(0);
      ASSERT_EQ(e.size(), 2u);
      const double to = fullScale(c.To), from = fullScale(c.From);
      // Held from frame 101 to the end of the first period, then a whole
      // silent period of the new stream.
      const double held = Decayed(c.Impulse * to / from, 101, 2 * kPeriod - 1);
      if (mode == vmLinear) {
        EXPECT_NEAR(e[1].Value, held, 1e-9 * held);
        EXPECT_EQ(e[1].Max, to);
      } else {
        EXPECT_NEAR(e[1].Value, MeterDb(held, to), 1e-9);
        EXPECT_NEAR(e[1].Value, MeterDb(Decayed(c.Impulse, 101, 2 * kPeriod - 1), from), 1e-9);
        EXPECT_NE(std::nearbyint(e[1].Value), std::nearbyint(e[1].Max));
      }
      EXPECT_LT(e[1].Value, e[1].Max);
      Src.Stop();
    }
  }
}

// Events handed to the main thread from a capture thread.  (Each period's
// attack carries a ringing of the previous impulse of about 1e-8 of it.)  One block holds
// six periods, measured in one run.  stSingleBuffer keeps the newest call
// only; stQueue keeps every call, each with the values of its own period;
// stNone calls at once in the capture thread and hands over as well.
TEST_F(Meter, MainThreadHandOff) {
  const int periods = 6;
  std::vector<int64_t> x(size_t(periods * kPeriod + 1), 0);
  for (int p = 0; p < periods; ++p) x[size_t(p * kPeriod + 10)] = 1000 * (p + 1);
  const auto want = [](int p) { return Decayed(1000.0 * (p + 1), int64_t(p) * kPeriod + 11, int64_t(p + 1) * kPeriod - 1); };
  for (TSLSynchronizeType sync : {stSingleBuffer, stQueue, stNone}) {
    SCOPED_TRACE(int(sync));
    Rebuild();
    M->SetSynchronizeType(sync);
    DrainMainThreadCalls();
    std::thread::id capture;
    std::thread t([&] {
      capture = std::this_thread::get_id();
      Start();
      Feed({x, x}, 16, {x.size()});
    });
    t.join();
    std::vector<Event> inCapture;
    {
      std::lock_guard<std::mutex> g(EventsMutex);
      inCapture = Events;
      Events.clear();
    }
    DrainMainThreadCalls();
    const auto main = EventsOf(0);
    if (sync == stSingleBuffer) {
      EXPECT_TRUE(inCapture.empty());
      ASSERT_EQ(main.size(), 1u);
      EXPECT_EQ(EventsOf(1).size(), 1u);
      EXPECT_NEAR(main[0].Value, want(periods - 1), 1e-7 * 6000);
    } else {
      ASSERT_EQ(main.size(), size_t(periods));
      for (int p = 0; p < periods; ++p) EXPECT_NEAR(main[size_t(p)].Value, want(p), 1e-7 * 6000) << p;
      for (const Event& e : main) EXPECT_EQ(e.Thread, std::this_thread::get_id());
      if (sync == stNone) {
        ASSERT_EQ(inCapture.size(), size_t(2 * periods));
        for (int p = 0; p < periods; ++p) {
          EXPECT_EQ(inCapture[size_t(2 * p)].Channel, 0);
          EXPECT_NEAR(inCapture[size_t(2 * p)].Value, want(p), 1e-7 * 6000);
          EXPECT_EQ(inCapture[size_t(2 * p)].Thread, capture);
        }
      } else {
        EXPECT_TRUE(inCapture.empty());
      }
    }
    Src.Stop();
  }
}

// A capture thread metering while the main thread drains the hand-off and
// changes settings: every value that arrives is one a period produced.
TEST_F(Meter, CaptureAndMainThreadTogether) {
  M->SetSynchronizeType(stQueue);
  const int periods = 40;
  std::vector<int64_t> x(size_t(periods * kPeriod + 1), 0);
  for (int p = 0; p < periods; ++p) x[size_t(p * kPeriod + 10)] = 100 * (p + 1);
  std::atomic<bool> done{false};
  std::thread t([&] {
    Start();
    Feed({x, x}, 16, {1024, 333});
    done = true;
  });
  int spins = 0;
  while (!done) {
    DrainMainThreadCalls();
    M->SetMode(spins % 2 ? vmLinear : vmDecibel);
    M->SetHalfLife(1000);
    (void)M->ActiveChannels();
    ++spins;
    std::this_thread::yield();
  }
  t.join();
  DrainMainThreadCalls();
  const auto e = EventsOf(0);
  ASSERT_EQ(e.size(), size_t(periods));
  for (int p = 0; p < periods; ++p) {
    const double lin = Decayed(100.0 * (p + 1), int64_t(p) * kPeriod + 11, int64_t(p + 1) * kPeriod - 1);
    const double v = e[size_t(p)].Value;
    EXPECT_TRUE(std::fabs(v - lin) < 1e-7 * lin || std::fabs(v - MeterDb(lin, 32767)) < 1e-6) << p << " " << v;
  }
}

// Three channels of tones with noise and bursts, 441-frame periods (odd, at
// 44100 Hz, so the DC blocker's last sample of a period is a single step):
// every period's peak equals, bit for bit, one kernel call over the period
// per channel followed by the peak follower taken step by step as specified.
TEST_F(Meter, PeaksEqualOneFilterCallPerPeriodAndChannel) {
  constexpr int kChannels = 3, kFrames = 441, kPeriods = 12;
  M->SetCountChannels(kChannels);
  M->SetPeriod(10);
  M->SetSynchronizeType(stQueue);
  const TALWaveFormatExtensible f = Format(44100, kChannels, 16);
  Src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));

  std::vector<std::vector<int64_t>> x(kChannels, std::vector<int64_t>(kPeriods * kFrames + 1));
  uint32_t seed = 17;
  for (int c = 0; c < kChannels; ++c)
    for (size_t n = 0; n < x[c].size(); ++n) {
      seed = seed * 1664525u + 1013904223u;
      const double burst = (n / 700 + c) % 3 == 0 ? 20000.0 : 2000.0;
      x[c][n] = int64_t(std::nearbyint(burst * std::sin(0.05 * double(n) * (c + 1)) + double(seed >> 22) - 512.0 + 300.0 * c));
    }
  for (size_t at = 0; at < x[0].size();) {
    const size_t len = std::min<size_t>(1000, x[0].size() - at);
    std::vector<std::vector<int64_t>> part;
    for (const auto& ch : x) part.emplace_back(ch.begin() + ptrdiff_t(at), ch.begin() + ptrdiff_t(at + len));
    Src.SubmitBuffer(Interleave(part, 16, 44100));
    at += len;
  }
  DrainMainThreadCalls();

  const float r = float(1.0L - 40.0L * std::numbers::pi_v<LD> / 44100.0L);
  const Ipp32f taps[6] = {0.0f, -1.0f, 1.0f, -1.0f, r, 0.0f};
  const double samples = 44100.0 * 1000.0 / 1000.0;
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    IppsIIRState_32f* state = nullptr;
    ASSERT_EQ(ippsIIRInitAlloc_32f(&state, taps, 2, nullptr), ippStsNoErr);
    const auto events = EventsOf(c);
    ASSERT_EQ(events.size(), size_t(kPeriods));
    double v = 0.0;
    for (int p = 0; p < kPeriods; ++p) {
      std::vector<float> y(kFrames);
      for (int k = 0; k < kFrames; ++k) y[size_t(k)] = float(x[c][size_t(p * kFrames + k)]);
      ASSERT_EQ(ippsIIR_32f_I(y.data(), kFrames, state), ippStsNoErr);
      for (float s : y) {
        const double d = v / samples;
        const float a = std::fabs(s);
        if (std::isinf(a) || std::isnan(a)) v = 0.0;
        else if (a > v) v = a;
        else if (v <= 0.005) v = 0.0;
        else v = std::max(v - d, double(a));
      }
      EXPECT_EQ(events[size_t(p)].Value, v) << "period " << p;
    }
    ippsIIRFree_32f(state);
  }
}
