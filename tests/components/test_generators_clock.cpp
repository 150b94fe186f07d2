// Generators on their own software clocks, stepped through a manual master
// timer (deterministic: a period fires only when the test steps it; the test
// waits for the clock thread's block before the next period).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// Ticks a clock of interval AInterval (100 ns) has released after APeriods
// periods of 1 ms: the accumulator gains 10000 per period and gives one tick
// for every whole interval it strictly exceeds.
uint64_t TicksAfter(int64_t APeriods, int64_t AInterval) {
  int64_t acc = 0;
  uint64_t ticks = 0;
  for (int64_t p = 0; p < APeriods; ++p) {
    acc += 10000;
    while (acc > AInterval) {
      ++ticks;
      acc -= AInterval;
    }
  }
  return ticks;
}

class ClockedGenerators : public StreamingTest {
protected:
  TComponentPtr<TALSignalGen> Tone(uint32_t ARate) {
    auto g = NewComponent<TALSignalGen>();
    g->AudioFormat().SetSampleRate(ARate);
    g->SetFrequency(1000.0);
    g->SetAmplitude(4095);
    EXPECT_TRUE(g->OutputPin().Connect(Sink.Pin));
    return g;
  }
  // Steps APeriods periods; after each one waits until every tick the
  // generator's clock released has become a block.
  void Run(TALSignalGen& AGen, int64_t APeriods) {
    for (int64_t p = 0; p < APeriods; ++p) {
      GTimer->Step(1);
      const TRef<TSLClockGen> clock = AGen.ClockGen();
      ASSERT_NE(clock, nullptr);
      ASSERT_TRUE(Sink.WaitDelivered(Base + clock->TicksReleased())) << "period " << p;
    }
  }
  TRecorder Sink;
  size_t Base = 0;  // blocks delivered before the current clock
};

// Unclaimed, the generator paces itself: a clock of 9999999 / (rate / 1024)
// units of 100 ns, rounded half to even.
TEST_F(ClockedGenerators, OwnClockIntervalFollowsTheRate) {
  struct Case { uint32_t Rate; int64_t Interval; } cases[] = {
      {44100, 232200}, {48000, 213333}, {96000, 106667}, {192000, 53333}};  // 232199.977, 213333.312, ...
  for (const Case& c : cases) {
    auto gen = Tone(c.Rate);
    gen->SetEnabled(true);
    EXPECT_TRUE(gen->IsPump());
    ASSERT_NE(gen->ClockGen(), nullptr);
    EXPECT_EQ(gen->ClockGen()->Interval(), c.Interval) << c.Rate;
    gen->SetEnabled(false);
    EXPECT_EQ(gen->ClockGen(), nullptr);
  }
}

// Ten seconds at 48000 Hz in blocks of 1024 frames: the clock gives
// floor((10000 * 10000 - 1) / 213333) = 468 blocks, and the tone runs through
// all of them without a gap (every sample follows the closed form from the
// phase the previous block left).
TEST_F(ClockedGenerators, TenSecondsGiveEveryBlockWithoutAGap) {
  auto gen = Tone(48000);
  gen->SetEnabled(true);
  Run(*gen, 10000);
  const uint64_t expected = TicksAfter(10000, 213333);
  EXPECT_EQ(expected, 468u);
  const std::vector<TBlock> blocks = Sink.Blocks();
  ASSERT_EQ(blocks.size(), expected);
  const float f = float(1000.0 / 48000.0);
  float phase = 0.0f;
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks[i].Frames, 1024u);
    ASSERT_TRUE(ToneMatches(blocks[i].Channel(0), 4095, f, phase)) << "block " << i;
    ASSERT_EQ(blocks[i].Channel(0), blocks[i].Channel(1));
    phase = NextTonePhase(phase, f, 1024);
  }
}

// A stop that runs outside the main thread hands the clock's release to the
// main thread; a start that follows at once, before the main thread has run
// it, gets a clock of its own and keeps producing.
TEST_F(ClockedGenerators, StopThenImmediateRestartKeepsTheToneGoing) {
  for (bool fromDownstream : {false, true}) {
    Sink.Clear();
    auto gen = Tone(48000);
    gen->SetEnabled(true);
    Base = Sink.Delivered();
    Run(*gen, 50);
    const TRef<TSLClockGen> first = gen->ClockGen();
    std::thread stopper([&] {
      if (fromDownstream) Sink.Pin.Notify(TOWOperationRef(new TOWStopOperation()));
      else gen->SetEnabled(false);
    });
    stopper.join();
    EXPECT_FALSE(gen->Enabled());
    EXPECT_EQ(gen->ClockGen(), nullptr);
    gen->SetEnabled(true);
    EXPECT_GE(PendingMainThreadCalls(), 1u);  // the old clock's release still waits
    DrainMainThreadCalls();
    const TRef<TSLClockGen> second = gen->ClockGen();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), first.get());
    Base = Sink.Delivered();
    Run(*gen, 100);
    EXPECT_EQ(Sink.Delivered() - Base, TicksAfter(100, 213333)) << fromDownstream;
    // The new run starts at Phase again.
    const std::vector<TBlock> blocks = Sink.Blocks();
    EXPECT_TRUE(ToneMatches(blocks[blocks.size() - TicksAfter(100, 213333)].Channel(0), 4095,
                            float(1000.0 / 48000.0), 0.0f));
  }
}

// A stop from another thread that gets in while the start travels downstream
// (the output pin lets it in) wins: the start goes no further, no clock is
// left running.
TEST_F(ClockedGenerators, StopThatOvertakesTheStartWins) {
  const int32_t clocks = SLClockGenCount();
  auto gen = Tone(48000);
  Sink.OnOperation = [&](const TOWOperationRef& AOp) {
    if (AOp->IsType<TOWStartWaveOperation>()) std::thread([&] { gen->SetEnabled(false); }).join();
  };
  gen->SetEnabled(true);
  Sink.OnOperation = nullptr;
  EXPECT_FALSE(gen->Enabled());
  EXPECT_FALSE(gen->IsRunning());
  EXPECT_EQ(gen->ClockGen(), nullptr);
  EXPECT_EQ(SLClockGenCount(), clocks);
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 1u);
  // It starts normally the next time.
  gen->SetEnabled(true);
  EXPECT_TRUE(gen->IsRunning());
  EXPECT_NE(gen->ClockGen(), nullptr);
}

}  // namespace
