// The generation road as the main window wires it: tone generator and noise
// generator into the two channels of the mixer, the mixer into a sink that
// never claims the pump.  Clocks run on a manual master timer that the test
// steps one period at a time, waiting for each generator's block before the
// next period; the mixer's clock thread works at its own pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALRandomGen.h"
#include "components/ALSignalGen.h"
#include "data/SLClockGen.h"
#include "platform/PeriodicTimer.h"
#include "test_generators_support.h"

using namespace kv;
using namespace kvtest;

namespace {

TManualPeriodicTimer* GTimer = nullptr;

class ManualTimerEnv : public ::testing::Environment {
public:
  void SetUp() override {
    auto timer = MakeRef<TManualPeriodicTimer>();
    GTimer = timer.get();
    SetMasterTimer(timer);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualTimerEnv);

// The window's generation road.
class Road : public StreamingTest {
protected:
  void Build(bool ARestartOnNewFormat = false) {
    Window = NewComponent<TLockComponent>();
    Window->BeginLoading();
    Tone = NewOwnedComponent<TALSignalGen>(*Window);
    Noise = NewOwnedComponent<TALRandomGen>(*Window);
    Mixer = NewOwnedComponent<TALAudioMixer>(*Window);
    // Stored values.
    Tone->SetAmplitude(4095);
    Tone->SetFrequency(1000.0);
    Tone->AudioFormat().SetSampleRate(48000);
    Noise->SetEnabled(false);
    Noise->AudioFormat().SetSampleRate(48000);
    Mixer->AudioFormat().SetSampleRate(48000);  // optional format, disabled
    Mixer->Channels().SetCount(2);
    Mixer->SetRestartOnNewFormat(ARestartOnNewFormat);
    // Links; the taps count each generator's blocks after the mixer took them.
    ASSERT_TRUE(Tone->OutputPin().Connect(Mixer->Channels()[0].InputPin()));
    ASSERT_TRUE(Noise->OutputPin().Connect(Mixer->Channels()[1].InputPin()));
    ASSERT_TRUE(Tone->OutputPin().Connect(ToneTap.Pin));
    ASSERT_TRUE(Noise->OutputPin().Connect(NoiseTap.Pin));
    ASSERT_TRUE(Mixer->OutputPin().Connect(Sink.Pin));
    ToneTap.KeepBlocks = false;
    NoiseTap.KeepBlocks = false;
    // End of loading: the enabled tone generator starts.
    Window->EndLoading();
  }
  void TearDown() override {
    Window.reset();
    StreamingTest::TearDown();
  }
  // Steps APeriods periods, each followed by the blocks the generators'
  // clocks released in it.
  void Run(int64_t APeriods) {
    for (int64_t p = 0; p < APeriods; ++p) {
      GTimer->Step(1);
      if (const TRef<TSLClockGen> clock = Tone->ClockGen()) {
        ASSERT_TRUE(ToneTap.WaitDelivered(ToneBase + clock->TicksReleased())) << "period " << p;
      }
      if (const TRef<TSLClockGen> clock = Noise->ClockGen()) {
        ASSERT_TRUE(NoiseTap.WaitDelivered(NoiseBase + clock->TicksReleased())) << "period " << p;
      }
    }
  }
  // Start phases of the tone's blocks of 1024 frames, from phase 0.
  static std::vector<float> TonePhases(size_t ACount, float AFrequency) {
    std::vector<float> phases;
    float phase = 0.0f;
    for (size_t i = 0; i < ACount; ++i) {
      phases.push_back(phase);
      phase = NextTonePhase(phase, AFrequency, 1024);
    }
    return phases;
  }

  TComponentPtr<TLockComponent> Window;
  TALSignalGen* Tone = nullptr;
  TALRandomGen* Noise = nullptr;
  TALAudioMixer* Mixer = nullptr;
  TRecorder ToneTap, NoiseTap, Sink;
  size_t ToneBase = 0, NoiseBase = 0;
};

// Tone enabled at 1000 Hz and level 4095 of 32768 (-18.1 dBFS), 48000 Hz,
// 16 bits, stereo; noise stored disabled.  The mixer's output is announced
// once in the tone's format (the disabled noise generator asked to be
// ignored), every block equals the tone sample by sample, and the mixer and
// the tone each run a clock of Round(9999999 * 1024 / 48000).  Enabling the
// noise later adds its blocks without touching the output format or clock.
TEST_F(Road, ToneAndNoiseThroughTheMixerAsTheWindowWiresIt) {
  Build();
  ASSERT_TRUE(Tone->IsRunning());
  EXPECT_FALSE(Noise->IsRunning());
  EXPECT_TRUE(Tone->IsPump());
  EXPECT_TRUE(Mixer->IsPump());
  ASSERT_NE(Tone->ClockGen(), nullptr);
  ASSERT_NE(Mixer->ClockGen(), nullptr);
  EXPECT_EQ(Tone->ClockGen()->Interval(), 213333);
  EXPECT_EQ(Mixer->ClockGen()->Interval(), 213333);
  ASSERT_EQ(Sink.Count<TOWStartWaveOperation>(), 1u);
  const TALWaveFormatExtensible format = Sink.All<TOWStartWaveOperation>()[0]->WaveFormat;
  EXPECT_EQ(format.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(format.Format.nChannels, 2u);
  EXPECT_EQ(format.wValidBitsPerSample, 16u);
  EXPECT_GE(Sink.Count<TOWIgnoreStreamOperation>(), 1u);  // the noise input's answer, passed on
  const TRef<TSLClockGen> mixerClock = Mixer->ClockGen();

  Run(2000);
  const size_t toneOnly = ToneTap.Delivered();
  EXPECT_EQ(toneOnly, 93u);  // floor((2000 * 10000 - 1) / 213333)
  // The mixer's last tick may have come before the last tone block.
  ASSERT_TRUE(Sink.WaitBlocks(toneOnly - 1));
  const size_t before = Sink.BlockCount();
  EXPECT_LE(before, toneOnly);

  // Noise on.
  NoiseBase = NoiseTap.Delivered();
  Noise->SetEnabled(true);
  ASSERT_TRUE(Noise->IsRunning());
  EXPECT_TRUE(Noise->IsPump());
  Run(2000);
  const size_t toneBlocks = ToneTap.Delivered();
  const size_t noiseBlocks = NoiseTap.Delivered() - NoiseBase;
  ASSERT_GE(noiseBlocks, 90u);
  ASSERT_TRUE(Sink.WaitBlocks(std::min(toneBlocks, before + noiseBlocks) - 1));
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 1u);
  EXPECT_EQ(Mixer->ClockGen().get(), mixerClock.get());

  const std::vector<TBlock> out = Sink.Blocks();
  const float f = float(1000.0 / 48000.0);
  const std::vector<float> phases = TonePhases(out.size(), f);
  // Blocks before the noise joined are the tone; from the first block that
  // is not, each is the tone plus the next noise block.
  size_t j = 0;
  for (; j < out.size() && ToneMatches(out[j].Channel(0), 4095, f, phases[j]); ++j) {
    ASSERT_EQ(out[j].Frames, 1024u);
    ASSERT_EQ(out[j].Channel(1), out[j].Channel(0)) << j;
  }
  ASSERT_GE(j, before);
  ASSERT_LE(j, before + 3);
  uint32_t seed = 31192;
  for (size_t k = j; k < out.size(); ++k) {
    ASSERT_EQ(out[k].Frames, 1024u);
    const std::vector<int32_t> noise = UniformNoise(seed, 1024, -20000, 20000);
    std::vector<int32_t> tone(1024);
    for (size_t n = 0; n < 1024; ++n) tone[n] = out[k].At(uint32_t(n), 0) - noise[n];
    ASSERT_TRUE(ToneMatches(tone, 4095, f, phases[k])) << "block " << k;
    ASSERT_EQ(out[k].Channel(1), out[k].Channel(0)) << "block " << k;
  }
}

// With RestartOnNewFormat the window's rate change (tone disabled, rates
// written, tone enabled again) reaches the sink: the output stops and starts
// again at the new rate, paced by a clock of the new interval.
TEST_F(Road, RateChangeRestartsTheOutputWhenAskedTo) {
  Build(true);
  Run(500);
  Tone->SetEnabled(false);
  Tone->AudioFormat().SetSampleRate(96000);
  Noise->AudioFormat().SetSampleRate(96000);
  Mixer->AudioFormat().SetSampleRate(96000);
  Tone->SetEnabled(true);
  DrainMainThreadCalls();
  ASSERT_EQ(Sink.Count<TOWStartWaveOperation>(), 2u);
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 1u);
  EXPECT_EQ(Sink.All<TOWStartWaveOperation>()[1]->WaveFormat.Format.nSamplesPerSec, 96000u);
  ASSERT_NE(Mixer->ClockGen(), nullptr);
  EXPECT_EQ(Mixer->ClockGen()->Interval(), 106667);
  EXPECT_EQ(Tone->ClockGen()->Interval(), 106667);
  const size_t before = Sink.BlockCount();
  ToneBase = ToneTap.Delivered();
  Run(500);
  const size_t produced = ToneTap.Delivered() - ToneBase;
  ASSERT_TRUE(Sink.WaitBlocks(before + produced - 1));
  // Blocks queued for the old stream went with it; the new stream is the
  // tone at 96000 Hz from phase 0.
  const std::vector<TBlock> out = Sink.Blocks();
  const float f = float(1000.0 / 96000.0);
  const std::vector<float> phases = TonePhases(out.size() - before, f);
  for (size_t k = before; k < out.size(); ++k) {
    ASSERT_EQ(out[k].Rate, 96000u);
    ASSERT_TRUE(ToneMatches(out[k].Channel(0), 4095, f, phases[k - before])) << k;
  }
}

// A sink that claims the pump paces the whole road: no clock anywhere, one
// block at the sink per master pump, the tone continuous across them.
TEST_F(Road, ClaimingSinkPacesTheRoadWithMasterPumps) {
  Sink.Claim = true;
  const int32_t clocksBefore = SLClockGenCount();
  Build();
  ASSERT_TRUE(Tone->IsRunning());
  EXPECT_FALSE(Tone->IsPump());
  EXPECT_FALSE(Mixer->IsPump());
  EXPECT_EQ(Tone->MasterPumpObject(), Sink.Id());
  EXPECT_EQ(SLClockGenCount(), clocksBefore);
  for (size_t i = 1; i <= 5; ++i) {
    Sink.Pin.MasterPump(Sink.Id());
    ASSERT_TRUE(Sink.WaitBlocks(i));
  }
  const std::vector<TBlock> out = Sink.Blocks();
  ASSERT_EQ(out.size(), 5u);
  const float f = float(1000.0 / 48000.0);
  const std::vector<float> phases = TonePhases(5, f);
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(ToneMatches(out[k].Channel(0), 4095, f, phases[k])) << k;
}

// Following the sink's master pumps, the mixer answers each pump with one
// block while its output runs, whatever the generators do: the tone's, then
// silence once the tone is disabled (the noise never ran), the noise alone
// once it is enabled, silence again when it is disabled, and the tone from
// its start phase once it is enabled again.  A pump left without a block
// would end the pacing of a sink that asks for blocks only as it plays them.
TEST_F(Road, EveryMasterPumpGetsABlockWhileTheGeneratorsComeAndGo) {
  Sink.Claim = true;
  Build();
  ASSERT_TRUE(Tone->IsRunning());
  const float f = float(1000.0 / 48000.0);
  const std::vector<float> phases = TonePhases(3, f);
  uint32_t seed = 31192;
  struct Step {
    const char* Name;
    std::function<void()> Switch;
    std::function<::testing::AssertionResult(const TBlock&, int)> Expect;
  };
  const auto tone = [&](const TBlock& ABlock, int AIndex) {
    return ToneMatches(ABlock.Channel(0), 4095, f, phases[size_t(AIndex)]);
  };
  const auto silence = [](const TBlock& ABlock, int) {
    for (int32_t v : ABlock.Samples) {
      if (v != 0) return ::testing::AssertionFailure() << "sample " << v << " in a silent block";
    }
    return ::testing::AssertionSuccess();
  };
  const auto noise = [&](const TBlock& ABlock, int) {
    const std::vector<int32_t> expected = UniformNoise(seed, 1024, -20000, 20000);
    if (ABlock.Channel(0) == expected && ABlock.Channel(1) == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not the noise sequence";
  };
  const Step steps[] = {
      {"tone", [] {}, tone},
      {"tone disabled", [&] { Tone->SetEnabled(false); }, silence},
      {"noise enabled", [&] { Noise->SetEnabled(true); }, noise},
      {"noise disabled", [&] { Noise->SetEnabled(false); }, silence},
      {"tone enabled again", [&] { Tone->SetEnabled(true); }, tone},
  };
  size_t blocks = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Switch();
    for (int k = 0; k < 3; ++k) {
      Sink.Pin.MasterPump(Sink.Id());
      ASSERT_TRUE(Sink.WaitBlocks(++blocks, std::chrono::seconds(10))) << "pump " << k << " got no block";
      EXPECT_TRUE(step.Expect(Sink.Blocks()[blocks - 1], k)) << "pump " << k;
    }
  }
  // One block a pump, none more: once the pumps' passes are done and sent.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Mixer->MasterPumpsDone() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(Mixer->MasterPumpsDone());
  EXPECT_EQ(Sink.BlockCount(), blocks);
}

// A pump that an input answered with a block needs nothing more: its pass
// on the mixer's pump thread, though it runs only after that input has
// stopped, adds no silent block.  And blocks leave in the order they were
// made: the first pump's pass sends silence (no input answered), held in
// the sink while the tone starts and answers a second pump; the tone's
// block, mixed in the test thread, waits in line behind the silence and
// comes after it.
TEST_F(Road, ALatePassOfAnAnsweredPumpAddsNoBlock) {
  Sink.Claim = true;
  Build();
  Tone->SetEnabled(false);
  const std::thread::id testThread = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  Sink.OnOperation = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWSuppliedBufferOperation>() || std::this_thread::get_id() == testThread) return;
    std::unique_lock<std::mutex> l(m);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  // No input answers: the pass sends silence, held in the sink.
  Sink.Pin.MasterPump(Sink.Id());
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
  }
  // The tone answers the next pump at once, its block is mixed here and
  // waits in line; that pump's pass waits on the pump thread.
  Tone->SetEnabled(true);
  Sink.Pin.MasterPump(Sink.Id());
  EXPECT_EQ(Sink.BlockCount(), 0u);
  Tone->SetEnabled(false);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Sink.WaitBlocks(2, std::chrono::seconds(10)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Mixer->MasterPumpsDone() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(Mixer->MasterPumpsDone());
  // The silence, then the tone's block: one block a pump, in the order made.
  const std::vector<TBlock> out = Sink.Blocks();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::count(out[0].Samples.begin(), out[0].Samples.end(), 0), std::ptrdiff_t(out[0].Samples.size()));
  EXPECT_TRUE(ToneMatches(out[1].Channel(0), 4095, float(1000.0 / 48000.0), 0.0f));
  Sink.OnOperation = nullptr;
}

}  // namespace
