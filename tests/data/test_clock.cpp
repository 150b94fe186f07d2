// Software clocks driven by a manually stepped master timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "data/SLClockGen.h"
#include "platform/PeriodicTimer.h"

using namespace kv;

namespace {

// The process timer of this test program: installed before any clock, never
// started by a test unless it says so.
TManualPeriodicTimer* GTimer = nullptr;

class ManualTimingEnv : public ::testing::Environment {
public:
  void SetUp() override {
    auto timer = MakeRef<TManualPeriodicTimer>();
    GTimer = timer.get();
    SetMasterTimer(timer);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualTimingEnv);

// Counts tick actions and lets a test wait for a number of them (the wait
// bound only guards against a hang; no timing is asserted).
struct TickCounter {
  std::mutex M;
  std::condition_variable C;
  uint64_t N = 0;
  void Tick() {
    { std::lock_guard<std::mutex> g(M); ++N; }
    C.notify_all();
  }
  bool WaitFor(uint64_t AN) {
    std::unique_lock<std::mutex> l(M);
    return C.wait_for(l, std::chrono::seconds(20), [&] { return N >= AN; });
  }
  uint64_t Get() { std::lock_guard<std::mutex> g(M); return N; }
};

// Ticks released after AK timer periods of 1 ms for an interval AI:
// the number of t >= 1 with t * AI strictly below AK * 10000.
uint64_t ExpectedTicks(uint64_t AK, uint64_t AI) { return AK == 0 ? 0 : (AK * 10000 - 1) / AI; }

// Steps the master timer; answers the periods fired (none while it is stopped).
int64_t Step(int64_t n) { return GTimer->Step(n); }

}  // namespace

TEST(Clock, IntervalRoundsHalfToEven) {
  struct Case { uint32_t Size; double Rate; int64_t Interval; } cases[] = {
      {1024, 48000, 213333},   // 213333.312
      {1024, 44100, 232200},   // 232199.977
      {1024, 96000, 106667},   // 106666.656
      {1024, 192000, 53333},   // 53333.328
      {1, 2, 5000000},         // 4999999.5 -> even
      {3, 2, 14999998},        // 14999998.5 -> even
      {0, 48000, 1},           // never below 1
  };
  for (const Case& c : cases) EXPECT_EQ(SLClockInterval(c.Size, c.Rate), c.Interval) << c.Size << "@" << c.Rate;
}

TEST(Clock, TicksOverTenThousandPeriods) {
  struct Case { double Rate; uint64_t Ticks; } cases[] = {
      {44100, 430}, {48000, 468}, {96000, 937}, {192000, 1875}};
  for (const Case& c : cases) {
    TickCounter ticks;
    auto clock = NewClockGen("Clock.Test", SLClockInterval(1024, c.Rate), [&] { ticks.Tick(); });
    Step(10000);
    EXPECT_EQ(clock->TicksReleased(), c.Ticks) << c.Rate;
    EXPECT_EQ(ExpectedTicks(10000, uint64_t(clock->Interval())), c.Ticks);
    ASSERT_TRUE(ticks.WaitFor(c.Ticks)) << c.Rate;
    clock.reset();
    EXPECT_EQ(ticks.Get(), c.Ticks) << c.Rate;
  }
}

TEST(Clock, StrictComparisonAndSubMillisecondIntervals) {
  struct Case { int64_t Interval; std::vector<uint64_t> Released; } cases[] = {
      {10000, {0, 1, 2, 3, 4}},  // no tick in the first period, then one each
      {5000, {1, 3, 5, 7, 9}},   // one in the first, then two per period
  };
  for (const Case& c : cases) {
    TickCounter ticks;
    auto clock = NewClockGen("Clock.Sub", c.Interval, [&] { ticks.Tick(); });
    for (uint64_t want : c.Released) {
      Step(1);
      EXPECT_EQ(clock->TicksReleased(), want) << c.Interval;
    }
  }
}

TEST(Clock, FortyEightKilohertzSpacing) {
  TickCounter ticks;
  const int64_t interval = SLClockInterval(1024, 48000);
  auto clock = NewClockGen("Clock.48k", interval, [&] { ticks.Tick(); });
  std::vector<int> at;
  uint64_t seen = 0;
  for (int k = 1; k <= 2000; ++k) {
    Step(1);
    if (clock->TicksReleased() != seen) {
      ASSERT_EQ(clock->TicksReleased(), seen + 1);
      seen = clock->TicksReleased();
      at.push_back(k);
    }
  }
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at[0], 22);
  for (size_t i = 1; i < at.size(); ++i) {
    const int gap = at[i] - at[i - 1];
    EXPECT_TRUE(gap == 21 || gap == 22) << gap;
  }
}

TEST(Clock, TwoClocksTickIndependently) {
  TickCounter a, b;
  auto ca = NewClockGen("Clock.A", 30000, [&] { a.Tick(); });
  auto cb = NewClockGen("Clock.B", 71234, [&] { b.Tick(); });
  Step(500);
  EXPECT_EQ(ca->TicksReleased(), ExpectedTicks(500, 30000));
  EXPECT_EQ(cb->TicksReleased(), ExpectedTicks(500, 71234));
  ca.reset();  // B keeps its phase
  EXPECT_EQ(TSMediaMasterClock::ClockCount(), 1);
  Step(700);
  EXPECT_EQ(cb->TicksReleased(), ExpectedTicks(1200, 71234));
}

TEST(Clock, LastClockRemovesMasterAndNewClockStartsFresh) {
  {
    auto c = NewClockGen("Clock.One", 7000, [] {});
    EXPECT_TRUE(TSMediaMasterClock::Exists());
    Step(3);
  }
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_EQ(SLClockGenCount(), 0);
  EXPECT_EQ(Step(5), 0);  // no master: the timer is stopped, nothing happens
  TSMediaMasterClock::Clock();  // nor when a period is run directly
  auto c = NewClockGen("Clock.Two", 7000, [] {});
  EXPECT_TRUE(TSMediaMasterClock::Exists());
  Step(3);
  TSMediaMasterClock::Clock();  // one period, as from the timer
  EXPECT_EQ(c->TicksReleased(), ExpectedTicks(4, 7000));
}

TEST(Clock, TimerRunsFromFirstClockToLast) {
  EXPECT_FALSE(GTimer->Running());
  {
    auto a = NewClockGen("Clock.RunA", 10000, [] {});
    EXPECT_TRUE(GTimer->Running());
    auto b = NewClockGen("Clock.RunB", 10000, [] {});
    a.reset();
    EXPECT_TRUE(GTimer->Running());  // B still needs it
    EXPECT_EQ(Step(3), 3);
    EXPECT_EQ(b->TicksReleased(), ExpectedTicks(3, 10000));
  }
  EXPECT_FALSE(GTimer->Running());
  EXPECT_EQ(Step(2), 0);
}

TEST(Clock, TimerStartedElsewhereKeepsRunning) {
  GTimer->Start();
  {
    auto c = NewClockGen("Clock.Shared", 10000, [] {});
    EXPECT_EQ(Step(3), 3);
    EXPECT_EQ(c->TicksReleased(), ExpectedTicks(3, 10000));
  }
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_TRUE(GTimer->Running());  // not the master clock's to stop
  const uint64_t before = GTimer->PeriodCount();
  EXPECT_EQ(Step(2), 2);  // periods go on without a clock callback
  EXPECT_EQ(GTimer->PeriodCount(), before + 2);
  GTimer->Stop();
}

TEST(Clock, ClockDroppedByATimerCallbackDoesNotDeadlock) {
  std::mutex m;
  TRef<TSLClockGen> clock = NewClockGen("Clock.FromTimer", 10000, [] {});
  const TTimerHandle h = GTimer->Register([&] {
    TRef<TSLClockGen> mine;
    { std::lock_guard<std::mutex> g(m); mine = std::move(clock); }
    mine.reset();  // destroys the last clock on the timer's thread
  });
  // The period that drops the clock stops the timer: no further period runs.
  EXPECT_EQ(Step(3), 1);
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_EQ(SLClockGenCount(), 0);
  EXPECT_FALSE(GTimer->Running());
  GTimer->Unregister(h);
}

// Clocks come and go on two threads while a third steps the timer.
TEST(Clock, ConcurrentClocksAndPeriods) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> ticks{0};
  std::thread stepper([&] {
    while (!done.load()) {
      if (Step(1) == 0) std::this_thread::yield();
    }
  });
  auto churn = [&](const char* AName) {
    for (int i = 0; i < 100; ++i) {
      auto c = NewClockGen(AName, 5000 + i, [&] { ticks.fetch_add(1); });
      if (i % 3 == 0) std::this_thread::yield();
    }
  };
  std::thread a(churn, "Clock.ChurnA"), b(churn, "Clock.ChurnB");
  a.join();
  b.join();
  done = true;
  stepper.join();
  EXPECT_EQ(SLClockGenCount(), 0);
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_FALSE(GTimer->Running());  // the last clock stopped what the first started
  EXPECT_TRUE(SLClockFinalize(5000));
}

TEST(Clock, DestroyFromOtherThreadWaitsForRunningAction) {
  std::atomic<bool> inAction{false}, release{false}, finished{false};
  auto clock = NewClockGen("Clock.Wait", 10000, [&] {
    inAction = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  Step(2);
  while (!inAction) std::this_thread::yield();
  std::thread releaser([&] {
    // Let the action go only after the destroying thread has started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  clock.reset();
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(Clock, LastReferenceDroppedByTickActionDoesNotDeadlock) {
  // The detached clock thread may still be leaving the counter when the test
  // ends: keep it alive for the process.
  static TickCounter done;
  TRef<TSLClockGen> clock;
  std::mutex m;
  clock = NewClockGen("Clock.Self", 10000, [&] {
    TRef<TSLClockGen> mine;
    { std::lock_guard<std::mutex> g(m); mine = std::move(clock); }
    mine.reset();  // destroys the clock on its own thread
    done.Tick();
  });
  Step(2);
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_TRUE(SLClockFinalize(5000));
  EXPECT_FALSE(TSMediaMasterClock::Exists());
}

TEST(Clock, SemaphoreCapsPendingTicks) {
  std::atomic<bool> release{false};
  TickCounter ticks;
  auto clock = NewClockGen("Clock.Cap", 5000, [&] {
    while (!release) std::this_thread::yield();
    ticks.Tick();
  });
  Step(6000);  // 11999 ticks due while the action blocks
  EXPECT_LE(clock->PendingTicks(), 10000);
  EXPECT_LT(clock->TicksReleased(), 11999u);
  EXPECT_GE(clock->TicksReleased(), 10000u);
  release = true;
  ASSERT_TRUE(ticks.WaitFor(clock->TicksReleased()));
}

TEST(Clock, ConstructionChecksActionAndInterval) {
  EXPECT_THROW(NewClockGen("Clock.Bad", 0, [] {}), std::invalid_argument);
  EXPECT_THROW(NewClockGen("Clock.Bad", -5, [] {}), std::invalid_argument);
  EXPECT_THROW(NewClockGen("Clock.Bad", 10, std::function<void()>()), std::invalid_argument);
  EXPECT_EQ(SLClockGenCount(), 0);
}

// Catch-up of the timer as the clocks see it: a late wake-up fires every
// missed period so the long-run rate holds; beyond a 300 ms stall the clocks
// resume at the present (one period) so latency stays bounded.
TEST(Clock, ClocksFollowTheTimerCatchUp) {
  struct Case { int64_t Elapsed; int64_t Fired; } cases[] = {
      {0, 0}, {1, 1}, {5, 5}, {299, 299}, {300, 300}, {301, 1}, {5000, 1}};
  for (const Case& c : cases) {
    // Interval 10000: no tick in the first period, then one per period.
    auto clock = NewClockGen("Clock.CatchUp", 10000, [] {});
    ASSERT_EQ(Step(1), 1);
    EXPECT_EQ(GTimer->Elapse(c.Elapsed), c.Fired) << c.Elapsed;
    EXPECT_EQ(clock->TicksReleased(), uint64_t(c.Fired)) << c.Elapsed;
    // Afterwards one period again brings one tick.
    Step(2);
    EXPECT_EQ(clock->TicksReleased(), uint64_t(c.Fired + 2)) << c.Elapsed;
  }
}

TEST(Clock, FinalizeGivesUpOnLeakedClock) {
  auto leaked = NewClockGen("Clock.Leak", 10000, [] {});
  EXPECT_FALSE(SLClockFinalize(20));
  leaked.reset();
  EXPECT_TRUE(SLClockFinalize(20));
}

// The master clock's timer callback runs only at the periods where a clock
// ticks.  A clock started, replaced by one of another interval, or stopped
// while the callback waits for a far tick of another clock leaves every
// running clock ticking at its own periods: tick n of a clock started at
// period s is released at period s + floor(n * interval / 10000) + 1.
TEST(Clock, ClocksStartedRetimedOrStoppedWhileTheTimerWaitsTickOnTheirPeriods) {
  // Steps one period at a time and checks the releases of AClock at each.
  auto follow = [&](TSLClockGen& AClock, int APeriods) {
    const uint64_t interval = uint64_t(AClock.Interval());
    for (int k = 0; k < APeriods; ++k) {
      ASSERT_EQ(Step(1), 1);
      const uint64_t now = GTimer->PeriodCount();
      const uint64_t n = ExpectedTicks(now - AClock.StartPeriod(), interval);
      const TSLClockGen::TReleaseMark mark = AClock.LatestRelease();
      ASSERT_EQ(mark.Ticks, n) << AClock.Name() << " at " << now - AClock.StartPeriod();
      if (n > 0) {
        EXPECT_EQ(mark.Period, AClock.StartPeriod() + n * interval / 10000 + 1) << AClock.Name();
      }
    }
  };
  auto slow = NewClockGen("Clock.Slow", 1000000, [] {});  // one tick per 100 periods
  Step(3);
  // Started while the callback waits for the slow clock's tick.
  auto fast = NewClockGen("Clock.Fast", 30000, [] {});
  EXPECT_EQ(fast->StartPeriod(), GTimer->PeriodCount());
  follow(*fast, 12);
  // Retimed: the clock goes and a clock of another interval takes its place.
  fast.reset();
  auto retimed = NewClockGen("Clock.Retimed", 70000, [] {});
  Step(1);
  auto other = NewClockGen("Clock.Other", 50000, [] {});
  follow(*retimed, 10);
  // Stopped one period before its tick, which the callback was waiting for:
  // the other clock keeps its own periods.
  ASSERT_EQ(GTimer->PeriodCount() - retimed->StartPeriod(), 11u);
  retimed.reset();
  follow(*other, 20);
  // The slow clock ticked at its own period throughout.
  EXPECT_EQ(slow->TicksReleased(), ExpectedTicks(GTimer->PeriodCount() - slow->StartPeriod(), 1000000));
  EXPECT_EQ(slow->TicksReleased(), 0u);
  Step(100);
  EXPECT_EQ(slow->LatestRelease().Ticks, 1u);
  EXPECT_EQ(slow->LatestRelease().Period, slow->StartPeriod() + 101);
}

// A clock that goes while the timer waits for its tick leaves the timer's
// next period at the other clocks' next tick: tick n of a clock started at
// period s falls at s + floor(n * interval / 10000) + 1.
TEST(Clock, AClockThatGoesLeavesTheTimerWaitingForTheOthersTicks) {
  auto slow = NewClockGen("Clock.Slow", 1000000, [] {});  // tick 1 at start + 101
  Step(2);
  auto fast = NewClockGen("Clock.Fast", 70000, [] {});    // ticks at start + 8, 15, ...
  Step(9);
  ASSERT_EQ(fast->TicksReleased(), 1u);
  EXPECT_EQ(GTimer->NextDuePeriod(), fast->StartPeriod() + 2 * 70000 / 10000 + 1);
  fast.reset();
  EXPECT_EQ(GTimer->NextDuePeriod(), slow->StartPeriod() + 1000000 / 10000 + 1);
  Step(int64_t(slow->StartPeriod() + 101 - GTimer->PeriodCount()));
  EXPECT_EQ(slow->LatestRelease().Ticks, 1u);
  EXPECT_EQ(slow->LatestRelease().Period, slow->StartPeriod() + 101);
}
