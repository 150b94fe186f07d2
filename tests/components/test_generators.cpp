// Tone and noise generators and their common base, driven synchronously
// (external clock and Pump, or master pumps from a recording sink): the
// signals against closed forms and independent models, the start, stop,
// query and pump life cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ALRandomGen.h"
#include "components/ALSignalGen.h"
#include "test_generators_support.h"

using namespace kv;
using namespace kvtest;

namespace {

class Generators : public StreamingTest {
protected:
  // A tone generator paced by Pump (external clock), linked to the recorder.
  TComponentPtr<TALSignalGen> Tone(uint32_t ARate, uint32_t AChannels = 2, uint32_t ABits = 16,
                                   uint32_t ABlock = 1024) {
    auto g = NewComponent<TALSignalGen>();
    g->SetClockSource(csExternal);
    g->AudioFormat().SetSampleRate(ARate);
    g->AudioFormat().SetChannels(AChannels);
    g->AudioFormat().SetBits(ABits);
    g->AudioFormat().SetBufferSize(ABlock);
    EXPECT_TRUE(g->OutputPin().Connect(Sink.Pin));
    return g;
  }
  TComponentPtr<TALRandomGen> Noise(uint32_t ARate, uint32_t AChannels = 2, uint32_t ABlock = 1024) {
    auto g = NewComponent<TALRandomGen>();
    g->SetClockSource(csExternal);
    g->AudioFormat().SetSampleRate(ARate);
    g->AudioFormat().SetChannels(AChannels);
    g->AudioFormat().SetBufferSize(ABlock);
    EXPECT_TRUE(g->OutputPin().Connect(Sink.Pin));
    return g;
  }
  TBlock PumpOne(TALCommonGen& AGen) {
    const size_t before = Sink.BlockCount();
    AGen.Pump();
    EXPECT_EQ(Sink.BlockCount(), before + 1);
    return Sink.LastBlock();
  }
  TRecorder Sink;
};

// ---------------------------------------------------------------------------
// Tone.

struct GeneratorToneCase {
  const char* Name;
  double Frequency;
  int32_t Amplitude;
  float Phase;
  uint32_t Rate;
  uint32_t Block;
};

class ToneClosedForm : public Generators, public ::testing::WithParamInterface<GeneratorToneCase> {};

// The first blocks against Amplitude * cos(2 pi f n + phase), f the
// single-precision cycles per sample, truncated; each block starts where the
// phase recurrence left the previous one; both channels identical.
TEST_P(ToneClosedForm, FirstBlocksFollowTheClosedForm) {
  const GeneratorToneCase& c = GetParam();
  auto gen = Tone(c.Rate, 2, 16, c.Block);
  gen->SetFrequency(c.Frequency);
  gen->SetAmplitude(c.Amplitude);
  gen->SetPhase(c.Phase);
  gen->SetEnabled(true);
  ASSERT_TRUE(gen->IsRunning());
  const float f = float(c.Frequency / double(c.Rate));
  float phase = c.Phase;
  for (int block = 0; block < 3; ++block) {
    ASSERT_FLOAT_EQ(gen->CurrentPhase(), phase) << "block " << block;
    const TBlock b = PumpOne(*gen);
    ASSERT_EQ(b.Frames, c.Block);
    ASSERT_EQ(b.Channels, 2u);
    EXPECT_EQ(b.Rate, c.Rate);
    EXPECT_TRUE(ToneMatches(b.Channel(0), c.Amplitude, f, phase)) << "block " << block;
    EXPECT_EQ(b.Channel(0), b.Channel(1));
    const float next = NextTonePhase(phase, f, c.Block);
    EXPECT_NEAR(gen->CurrentPhase(), next, 1e-6) << "block " << block;
    phase = gen->CurrentPhase();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Generators, ToneClosedForm,
    ::testing::Values(GeneratorToneCase{"Window1000Hz", 1000.0, 4095, 0.0f, 48000, 1024},
                      GeneratorToneCase{"Odd997HzAt44100", 997.0, 20000, 1.0f, 44100, 1024},
                      GeneratorToneCase{"Near19kHzFullScale", 19000.0, 32767, 3.0f, 48000, 1000},
                      GeneratorToneCase{"Low20HzAt96k", 20.0, 100, 6.0f, 96000, 4096},
                      GeneratorToneCase{"QuarterRate", 12000.0, 1000, 0.0f, 48000, 8}),
    [](const ::testing::TestParamInfo<GeneratorToneCase>& AInfo) { return std::string(AInfo.param.Name); });

// 20000 blocks: every block follows the closed form from the phase the last
// one left, every phase step is the single-precision recurrence, and the
// carried phase never drifts from the exact 2 pi f n by more than the
// rounding of one float per block.
TEST_F(Generators, TonePhaseStaysContinuousOver20000Blocks) {
  auto gen = Tone(48000, 1);
  gen->SetFrequency(1000.0);
  gen->SetAmplitude(4095);
  gen->SetEnabled(true);
  const float f = float(1000.0 / 48000.0);
  const int64_t L = 1024;
  Sink.KeepBlocks = true;
  float phase = gen->CurrentPhase();
  long double worst = 0.0L;
  for (int64_t block = 0; block < 20000; ++block) {
    gen->Pump();
    const TBlock b = Sink.LastBlock();
    ASSERT_TRUE(ToneMatches(b.Samples, 4095, f, phase)) << "block " << block;
    const float next = gen->CurrentPhase();
    ASSERT_NEAR(next, NextTonePhase(phase, f, L), 1e-6) << "block " << block;
    phase = next;
    // Exact phase of the sample after this block: 2 pi * frac(f * n), f and n exact.
    const long double cycles = (long double)f * (long double)((block + 1) * L);
    const long double exact = kTwoPi * (cycles - std::floor(cycles));
    long double d = std::fabs((long double)phase - exact);
    d = std::min(d, kTwoPi - d);
    worst = std::max(worst, d);
    Sink.Clear();
  }
  EXPECT_LE(worst, 20000.0L * std::ldexp(1.0L, -22));  // one half float ulp of 2 pi per block
}

TEST_F(Generators, ToneAmplitudeClampsAndZeroIsSilent) {
  auto gen = Tone(48000);
  gen->SetAmplitude(40000);
  EXPECT_EQ(gen->Amplitude(), 32767);
  gen->SetAmplitude(-5);
  EXPECT_EQ(gen->Amplitude(), 0);
  gen->SetAsymmetry(4.0);
  EXPECT_EQ(gen->Asymmetry(), 3.141592621);
  gen->SetAsymmetry(-4.0);
  EXPECT_EQ(gen->Asymmetry(), -3.141592621);
  gen->SetFrequency(-3.0);
  EXPECT_EQ(gen->Frequency(), 0.0);
  gen->SetFrequency(1000.0);
  gen->SetEnabled(true);
  const TBlock b = PumpOne(*gen);
  for (int32_t s : b.Samples) ASSERT_EQ(s, 0);
  EXPECT_EQ(gen->CurrentPhase(), 0.0f);  // a refused kernel call leaves the phase
}

// Writing Phase while running moves the running phase at once: the next
// block starts there.
TEST_F(Generators, WritingPhaseRestartsTheNextBlockThere) {
  auto gen = Tone(48000, 1);
  gen->SetFrequency(1000.0);
  gen->SetAmplitude(4095);
  gen->SetEnabled(true);
  PumpOne(*gen);
  gen->SetPhase(1.5f);
  EXPECT_EQ(gen->CurrentPhase(), 1.5f);
  const TBlock b = PumpOne(*gen);
  EXPECT_TRUE(ToneMatches(b.Samples, 4095, float(1000.0 / 48000.0), 1.5f));
  // Every start begins at Phase.
  gen->SetEnabled(false);
  gen->SetEnabled(true);
  EXPECT_EQ(gen->CurrentPhase(), 1.5f);
}

// A frequency of 0 or a rate of 0 has no cycle length: every signal type
// gives silent blocks instead of dividing by zero.
TEST_F(Generators, NoFrequencyOrNoRateGivesSilence) {
  struct Case { double Frequency; uint32_t Rate; } cases[] = {{0.0, 48000}, {1000.0, 0}};
  for (const Case& c : cases) {
    for (TALSignalType type : {atTone, atTriangle, atSquare, atSawToothUp, atSawToothDown}) {
      Sink.Clear();
      auto gen = Tone(c.Rate, 1, 16, 64);
      gen->SetSignalType(type);
      gen->SetFrequency(c.Frequency);
      gen->SetAmplitude(4095);
      gen->SetPhase(1.0f);
      gen->SetEnabled(true);
      for (int i = 0; i < 2; ++i) {
        gen->Pump();
        const TBlock b = Sink.LastBlock();
        ASSERT_EQ(b.Frames, 64u);
        for (int32_t s : b.Samples) ASSERT_EQ(s, 0) << "type " << int(type) << " f " << c.Frequency << " rate " << c.Rate;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Other waveforms.

// Triangle of magnitude M and asymmetry h over the phase phi in [0, 2 pi):
// +M at 0 falling to -M at pi + h, rising back to +M at 2 pi.
long double TriangleAt(long double M, long double h, long double phi) {
  const long double pi = kTwoPi / 2;
  if (phi < pi + h) return M * (1 - 2 * phi / (pi + h));
  return M * (2 * (phi - (pi + h)) / (pi - h) - 1);
}

long double PhaseAt(float APhase, float AFrequency, int64_t n) {
  const long double p = (long double)APhase + kTwoPi * (long double)AFrequency * (long double)n;
  return p - kTwoPi * std::floor(p / kTwoPi);
}

TEST_F(Generators, TriangleFollowsItsFlanks) {
  for (double h : {0.0, 1.0, -2.0}) {
    Sink.Clear();
    auto gen = Tone(48000, 1, 16, 1024);
    gen->SetSignalType(atTriangle);
    gen->SetFrequency(440.0);
    gen->SetAmplitude(10000);
    gen->SetAsymmetry(h);
    gen->SetPhase(0.5f);
    gen->SetEnabled(true);
    const float f = float(440.0 / 48000.0);
    const TBlock b = PumpOne(*gen);
    for (int64_t n = 0; n < 1024; ++n) {
      const long double x = TriangleAt(10000, (long double)float(h), PhaseAt(0.5f, f, n));
      ASSERT_NEAR(b.Samples[size_t(n)], (double)std::trunc(x), 1.0) << "h " << h << " n " << n;
    }
  }
}

// The square takes -Amplitude where the full-scale triangle lies below the
// threshold Round(Asymmetry * 32767) and +Amplitude above it.
TEST_F(Generators, SquareSwitchesWhereTheTriangleCrossesTheThreshold) {
  for (double asym : {0.0, 0.5, -0.25}) {
    Sink.Clear();
    auto gen = Tone(48000, 1, 16, 4096);
    gen->SetSignalType(atSquare);
    gen->SetFrequency(1000.0);
    gen->SetAmplitude(3000);
    gen->SetAsymmetry(asym);
    gen->SetEnabled(true);
    const long double t = std::nearbyint(asym * 32767.0);
    const float f = float(1000.0 / 48000.0);
    const TBlock b = PumpOne(*gen);
    int highs = 0;
    for (int64_t n = 0; n < 4096; ++n) {
      const long double tri = TriangleAt(32767, 0, PhaseAt(0.0f, f, n));
      const int32_t s = b.Samples[size_t(n)];
      highs += s == 3000;
      if (tri > t + 2) {
        ASSERT_EQ(s, 3000) << n;
      } else if (tri < t - 2) {
        ASSERT_EQ(s, -3000) << n;
      } else {
        ASSERT_TRUE(s == 3000 || s == -3000 || s == int32_t(t)) << n;
      }
    }
    // Duty cycle: the share of the period the triangle spends above t, to
    // within a sample per period of 48.
    const double duty = 0.5 * (1.0 - double(t) / 32767.0);
    EXPECT_NEAR(highs / 4096.0, duty, 1.5 / 48) << asym;
  }
}

// Saw-tooth at 1000 Hz and 48000 Hz: N = 48, a cycle of 49 samples running
// from -A by 2A/48 (rounded half away from zero) with A as its last sample,
// repeating across block boundaries.
TEST_F(Generators, SawToothRepeatsEveryNPlusOneSamples) {
  for (TALSignalType type : {atSawToothUp, atSawToothDown}) {
    Sink.Clear();
    auto gen = Tone(48000, 2, 16, 1024);
    gen->SetSignalType(type);
    gen->SetFrequency(1000.0);
    gen->SetAmplitude(4095);
    gen->SetEnabled(true);
    const long double A = type == atSawToothUp ? 4095 : -4095;
    std::vector<int32_t> cycle;
    for (int j = 0; j < 48; ++j) cycle.push_back(RoundHalfAway(-A + j * (2 * A / 48)));
    cycle.push_back(int32_t(A));
    EXPECT_EQ(cycle.front(), type == atSawToothUp ? -4095 : 4095);
    int64_t n = 0;
    for (int block = 0; block < 5; ++block) {
      const TBlock b = PumpOne(*gen);
      EXPECT_EQ(b.Channel(0), b.Channel(1));
      for (int32_t s : b.Channel(0)) {
        ASSERT_EQ(s, cycle[size_t(n % 49)]) << "type " << int(type) << " sample " << n;
        ++n;
      }
    }
    EXPECT_EQ(gen->SamplesPerCycle(), 48);
  }
}

// A start phase above 2 pi puts the start index beyond the cycle (k = 53 for
// N = 48): the ramp starts at index 53 mod 49 = 4 of a cycle and writes
// nothing outside the block.
TEST_F(Generators, SawToothStartPhaseAboveTwoPiStaysInsideTheBlock) {
  auto gen = Tone(48000, 1, 16, 1024);
  gen->SetSignalType(atSawToothUp);
  gen->SetFrequency(1000.0);
  gen->SetAmplitude(4095);
  gen->SetPhase(7.0f);
  gen->SetEnabled(true);
  std::vector<int32_t> cycle;
  for (int j = 0; j < 48; ++j) cycle.push_back(RoundHalfAway(-4095.0L + j * (8190.0L / 48)));
  cycle.push_back(4095);
  const TBlock b = PumpOne(*gen);
  for (size_t n = 0; n < b.Samples.size(); ++n) ASSERT_EQ(b.Samples[n], cycle[(n + 4) % 49]) << n;
}

// 3 Hz at 20 Hz in blocks of 4: N = 7 (cycles of 8 samples: -7000 by 2000
// to 5000, then 7000) and the cycle error 7 - 20/3 = 1/3 adds a whole sample
// every third block.  The correction makes a cycle end beyond a full block
// (block 3) and a partial block's ramp one sample longer than the block
// (block 6); both are cut at the block's end, and the next block starts the
// following cycle.  (Uncut, the ramp writes past the work buffer and the
// phase carried on goes negative.)
TEST_F(Generators, SawToothCycleCorrectionStaysInsideTheBlock) {
  auto gen = Tone(20, 1, 16, 4);
  gen->SetSignalType(atSawToothUp);
  gen->SetFrequency(3.0);
  gen->SetAmplitude(7000);
  gen->SetEnabled(true);
  const std::vector<std::vector<int32_t>> expected = {
      {-7000, -5000, -3000, -1000}, {1000, 3000, 5000, 7000},  {-7000, -5000, -3000, -1000},
      {-1000, 1000, 3000, 5000},    {-7000, -5000, -3000, -1000}, {1000, 3000, 5000, 7000},
      {-9000, -7000, -5000, -3000}, {1000, 3000, 5000, 7000},  {-7000, -5000, -3000, -1000},
      {-1000, 1000, 3000, 5000},    {-7000, -5000, -3000, -1000}, {1000, 3000, 5000, 7000},
  };
  for (size_t block = 0; block < expected.size(); ++block) {
    EXPECT_EQ(PumpOne(*gen).Samples, expected[block]) << "block " << block;
  }
}

// ---------------------------------------------------------------------------
// Output widths.

// Wider outputs take the same 16-bit samples in every channel, scaled by
// full scale / 32767 and truncated.
TEST_F(Generators, WideOutputsScaleTheSixteenBitSamples) {
  struct Case { uint32_t Bits; int64_t FullScale; } cases[] = {{24, 8388607}, {32, 2147483647}};
  for (const Case& c : cases) {
    Sink.Clear();
    auto gen = Tone(48000, 2, c.Bits, 512);
    gen->SetFrequency(1000.0);
    gen->SetAmplitude(4095);
    gen->SetEnabled(true);
    const TBlock b = PumpOne(*gen);
    ASSERT_EQ(b.Width, c.Bits);
    EXPECT_EQ(b.Channel(0), b.Channel(1));
    // The 16-bit samples the wide ones came from: the closed form.
    std::vector<int32_t> narrow(b.Frames);
    for (uint32_t n = 0; n < b.Frames; ++n) {
      const int64_t wide = b.At(n, 0);
      // The one 16-bit value whose scaling gives this sample.
      const int64_t s = wide * 32767 / c.FullScale;
      int64_t found = s;
      for (int64_t cand = s - 1; cand <= s + 1; ++cand)
        if (cand * c.FullScale / 32767 == wide) found = cand;
      ASSERT_EQ(found * c.FullScale / 32767, wide) << "bits " << c.Bits << " frame " << n;
      narrow[n] = int32_t(found);
    }
    EXPECT_TRUE(ToneMatches(narrow, 4095, float(1000.0 / 48000.0), 0.0f)) << c.Bits;
  }
}

// ---------------------------------------------------------------------------
// Noise.

TEST_F(Generators, NoiseRepeatsFromItsSeed) {
  auto gen = Noise(48000, 2, 1000);
  gen->SetLow(-12000);
  gen->SetHigh(9000);
  gen->SetSeed(1234567);
  for (int run = 0; run < 2; ++run) {
    Sink.Clear();
    gen->SetEnabled(true);
    uint32_t seed = 1234567;
    for (int block = 0; block < 3; ++block) {
      const TBlock b = PumpOne(*gen);
      const std::vector<int32_t> expected = UniformNoise(seed, 1000, -12000, 9000);
      EXPECT_EQ(b.Channel(0), expected) << "run " << run << " block " << block;
      EXPECT_EQ(b.Channel(1), expected);
      EXPECT_EQ(gen->StateSeed(), seed);
    }
    gen->SetEnabled(false);  // the next start repeats the sequence
  }
}

TEST_F(Generators, NoiseBoundsAndSeedWrites) {
  auto gen = Noise(48000, 1, 256);
  EXPECT_EQ(gen->Low(), -20000);
  EXPECT_EQ(gen->High(), 20000);
  EXPECT_EQ(gen->Seed(), 31192u);
  gen->SetLow(25000);
  EXPECT_EQ(gen->High(), 25000);
  gen->SetHigh(-30000);
  EXPECT_EQ(gen->Low(), -30000);
  // Default seed and bounds from the start; a seed written while running
  // restarts the sequence with the next block.
  gen->SetLow(-20000);
  gen->SetHigh(20000);
  gen->SetEnabled(true);
  uint32_t seed = 31192;
  EXPECT_EQ(PumpOne(*gen).Samples, UniformNoise(seed, 256, -20000, 20000));
  gen->SetSeed(99);
  seed = 99;
  EXPECT_EQ(PumpOne(*gen).Samples, UniformNoise(seed, 256, -20000, 20000));
  // Bounds beyond 16 bits are held at the 16-bit ends.
  gen->SetHigh(40000);
  gen->SetLow(-50000);
  const uint32_t before = gen->StateSeed();
  seed = before;
  EXPECT_EQ(PumpOne(*gen).Samples, UniformNoise(seed, 256, -32768, 32767));
}

// Every write of Seed restarts the sequence from the written value, the
// value the generator already holds included.
TEST_F(Generators, EveryWriteOfSeedRestartsTheSequence) {
  auto gen = Noise(48000, 1, 256);
  gen->SetEnabled(true);
  for (const uint32_t value : {31192u, 31192u, 7u, 7u}) {
    PumpOne(*gen);  // the running seed moves on from the written one
    ASSERT_NE(gen->StateSeed(), value);
    gen->SetSeed(value);
    EXPECT_EQ(gen->Seed(), value);
    EXPECT_EQ(gen->StateSeed(), value);
    uint32_t seed = value;
    EXPECT_EQ(PumpOne(*gen).Samples, UniformNoise(seed, 256, -20000, 20000)) << value;
  }
}

// ---------------------------------------------------------------------------
// Life cycle.

TEST_F(Generators, CreatedInCodeStaysIdleUntilEnabled) {
  auto gen = Tone(48000);
  EXPECT_FALSE(gen->Enabled());
  EXPECT_FALSE(gen->IsRunning());
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 0u);
  gen->SetEnabled(true);
  gen->SetEnabled(true);  // no change: no second start
  EXPECT_TRUE(gen->IsRunning());
  ASSERT_EQ(Sink.Count<TOWStartWaveOperation>(), 1u);
  const TALWaveFormatExtensible f = Sink.All<TOWStartWaveOperation>()[0]->WaveFormat;
  EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(f.Format.nChannels, 2u);
  EXPECT_EQ(f.wValidBitsPerSample, 16u);
  EXPECT_FALSE(Sink.All<TOWStartWaveOperation>()[0]->Paused);
}

TEST_F(Generators, DisablingAnIdleGeneratorStillStopsDownstream) {
  // Before the generator: its destruction stops it too, and OnStop counts it.
  int stops = 0;
  auto gen = Tone(48000);
  TSLBasicCommonGen* const self = gen.get();
  gen->SetOnStop([&stops, self](TSLBasicCommonGen& ASender) {
    EXPECT_EQ(&ASender, self);
    ++stops;
  });
  gen->SetEnabled(true);
  gen->SetEnabled(false);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 1u);
  // Idle, but the True -> False change still stops.
  gen->SetEnabled(true);
  gen->SetEnabled(false);
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 2u);
}

// A stop from downstream leaves Enabled False and calls OnStop in the
// stopping thread.
TEST_F(Generators, StopFromDownstreamDisables) {
  // Before the generator: its destruction stops it too, and OnStop notes it.
  std::thread::id stopThread;
  auto gen = Tone(48000);
  gen->SetOnStop([&](TSLBasicCommonGen&) { stopThread = std::this_thread::get_id(); });
  gen->SetEnabled(true);
  std::thread downstream([&] { Sink.Pin.Notify(TOWOperationRef(new TOWStopOperation())); });
  const std::thread::id id = downstream.get_id();
  downstream.join();
  EXPECT_EQ(stopThread, id);
  EXPECT_FALSE(gen->Enabled());
  EXPECT_FALSE(gen->IsRunning());
  gen->Pump();
  EXPECT_EQ(Sink.BlockCount(), 0u);
}

// The stream probe: a disabled generator asks to be ignored, an enabled one
// answers nothing.
TEST_F(Generators, DisabledGeneratorAnswersTheStreamQueryWithIgnore) {
  auto gen = Tone(48000);
  Sink.Pin.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  EXPECT_EQ(Sink.Count<TOWIgnoreStreamOperation>(), 1u);
  gen->SetEnabled(true);
  Sink.Pin.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  EXPECT_EQ(Sink.Count<TOWIgnoreStreamOperation>(), 1u);
}

// A component below that claims the pump makes the generator its follower:
// no own clock, a start-pump naming the winner, one block per new master-pump
// operation, and always one for the first after a start.
TEST_F(Generators, FollowerProducesOneBlockPerNewMasterPump) {
  auto gen = NewComponent<TALSignalGen>();
  gen->AudioFormat().SetSampleRate(48000);
  gen->SetPumpPriority(7);
  ASSERT_TRUE(gen->OutputPin().Connect(Sink.Pin));
  Sink.Claim = true;
  gen->SetEnabled(true);
  EXPECT_FALSE(gen->IsPump());
  EXPECT_EQ(gen->MasterPumpObject(), Sink.Id());
  EXPECT_EQ(gen->ClockGen(), nullptr);
  // Two pump requests per start, both the generator's bid.
  const auto requests = Sink.All<TOWPumpRequestOperation>();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_DOUBLE_EQ(requests[0]->DesiredRate, 48000.0 / 1024.0);
  const auto starts = Sink.All<TOWStartPumpOperation>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->Pump, Sink.Id());

  TOWOperationRef first(new TOWMasterPumpOperation(Sink.Id()));
  TOWOperationRef second(new TOWMasterPumpOperation(Sink.Id()));
  TOWOperationRef stranger(new TOWMasterPumpOperation(gen.get()));
  Sink.Pin.Notify(first);
  EXPECT_EQ(Sink.BlockCount(), 1u);
  Sink.Pin.Notify(first);  // same identifier: nothing
  EXPECT_EQ(Sink.BlockCount(), 1u);
  Sink.Pin.Notify(stranger);  // not the winner: nothing
  EXPECT_EQ(Sink.BlockCount(), 1u);
  Sink.Pin.Notify(second);
  EXPECT_EQ(Sink.BlockCount(), 2u);
  // After a restart the first operation produces even with an old identifier.
  gen->SetEnabled(false);
  gen->SetEnabled(true);
  Sink.Pin.Notify(second);
  EXPECT_EQ(Sink.BlockCount(), 3u);
  gen->Pump();  // internal clock: Pump does nothing
  EXPECT_EQ(Sink.BlockCount(), 3u);
}

// Blocks leave in the order they were made, whichever threads pace the
// generator.  A thread's block is held in the sink while the test thread
// makes the next two (the generator's lock is free while a block travels):
// they wait in line behind it, and the thread that sends the first sends
// them after it, so the sink gets the tone's blocks 0, 1, 2 in that order.
// A stop then drops a block made and not yet sent: nothing follows the stop.
TEST_F(Generators, BlocksLeaveInTheOrderTheyWereMade) {
  auto gen = Tone(48000, 1);
  gen->SetFrequency(1000.0);
  gen->SetAmplitude(4095);
  gen->SetEnabled(true);
  const float f = float(1000.0 / 48000.0);
  Sink.KeepBlocks = true;
  std::mutex m;
  std::condition_variable cv;
  bool holdNext = true, holding = false, release = false;
  std::string arrived;  // B: a block, S: a stop, in the order they came
  Sink.OnOperation = [&](const TOWOperationRef& AOp) {
    const bool block = AOp->IsType<TOWSuppliedBufferOperation>();
    std::unique_lock<std::mutex> l(m);
    if (block) arrived += 'B';
    if (AOp->IsType<TOWStopOperation>()) arrived += 'S';
    if (!block || !holdNext) return;
    holdNext = false;
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    holding = false;
  };
  const auto held = [&] {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return holding; });
  };
  const auto letGo = [&] {
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
  };
  std::thread sender([&] { gen->Pump(); });
  ASSERT_TRUE(held());
  gen->Pump();
  gen->Pump();
  EXPECT_EQ(Sink.BlockCount(), 0u);  // both wait in line
  letGo();
  sender.join();
  const std::vector<TBlock> out = Sink.Blocks();
  ASSERT_EQ(out.size(), 3u);
  float phase = 0.0f;
  for (size_t k = 0; k < out.size(); ++k) {
    EXPECT_TRUE(ToneMatches(out[k].Samples, 4095, f, phase)) << "block " << k;
    phase = NextTonePhase(phase, f, 1024);
  }

  // Held again; one more made meanwhile, then the stream stops.
  {
    std::lock_guard<std::mutex> l(m);
    holdNext = true;
    release = false;
  }
  std::thread again([&] { gen->Pump(); });
  ASSERT_TRUE(held());
  gen->Pump();
  gen->SetEnabled(false);
  letGo();
  again.join();
  EXPECT_EQ(Sink.BlockCount(), 4u);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(arrived, "BBBBS");
  Sink.OnOperation = nullptr;
}

// With ClockSource csAuto and ClockPin linked the generator takes its ticks
// from the clock pin (and from Pump), asks for them at start and releases
// them at stop, and never makes a clock of its own.
TEST_F(Generators, LinkedClockPinPacesTheGenerator) {
  struct ClockOwner : IOWPinOwner {} owner;
  std::vector<bool> needed;  // what the clock source hears back
  TOWClockSourcePin clock(&owner, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
    if (auto* n = dynamic_cast<TOWClockNeededOperation*>(AOp.get())) needed.push_back(n->Enabled);
    return TOWNotifyResult(0);
  });
  auto gen = NewComponent<TALSignalGen>();
  gen->AudioFormat().SetSampleRate(48000);
  ASSERT_TRUE(gen->OutputPin().Connect(Sink.Pin));
  ASSERT_TRUE(clock.Connect(gen->ClockPin()));
  gen->SetEnabled(true);
  EXPECT_TRUE(gen->IsPump());
  EXPECT_EQ(gen->ClockGen(), nullptr);
  EXPECT_EQ(Sink.Count<TOWPumpRequestOperation>(), 0u);  // an external clock bids for nothing
  EXPECT_EQ(needed, std::vector<bool>{true});
  clock.Notify(TOWOperationRef(new TOWClockOperation(1024)));
  clock.Notify(TOWOperationRef(new TOWClockOperation(7)));  // the count is not used
  EXPECT_EQ(Sink.BlockCount(), 2u);
  gen->Pump();
  EXPECT_EQ(Sink.BlockCount(), 3u);
  gen->SetEnabled(false);
  EXPECT_EQ(needed, (std::vector<bool>{true, false}));
  clock.Notify(TOWOperationRef(new TOWClockOperation(1)));
  EXPECT_EQ(Sink.BlockCount(), 3u);
  clock.DisconnectAll();
}

}  // namespace
