// The clocks on the real 1 ms timer: they tick, the timer goes with the last
// clock and comes back with the next, and the last clock may be dropped on its
// own thread.  No timing is asserted; the waits only guard against a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data/SLClockGen.h"
#include "platform/PeriodicTimer.h"
#include "platform/Sync.h"

using namespace kv;

namespace {

// A flag a test can wait for.
struct Signal {
  std::mutex M;
  std::condition_variable C;
  int N = 0;
  void Add() {
    { std::lock_guard<std::mutex> g(M); ++N; }
    C.notify_all();
  }
  bool WaitFor(int AN) {
    std::unique_lock<std::mutex> l(M);
    return C.wait_for(l, std::chrono::seconds(30), [&] { return N >= AN; });
  }
};

}  // namespace

TEST(ClockRealTimer, TicksAndStops) {
  Signal ticks;
  auto clock = NewClockGen("Clock.Real", 20000, [&] { ticks.Add(); });
  ASSERT_TRUE(ticks.WaitFor(5));
  EXPECT_TRUE(TSMediaMasterClock::Exists());
  EXPECT_TRUE(MasterTimer()->Running());
  clock.reset();
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_FALSE(MasterTimer()->Running());
  EXPECT_TRUE(SLClockFinalize(1000));
}

TEST(ClockRealTimer, LastClockDroppedOnItsOwnThread) {
  static Signal done;  // the detached clock thread may still touch it
  std::mutex m;
  TRef<TSLClockGen> clock;
  std::unique_lock<std::mutex> hold(m);  // the action waits until the clock is stored
  clock = NewClockGen("Clock.RealSelf", 10000, [&] {
    TRef<TSLClockGen> mine;
    { std::lock_guard<std::mutex> g(m); mine = std::move(clock); }
    mine.reset();
    done.Add();
  });
  hold.unlock();
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_TRUE(SLClockFinalize(30000));
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_FALSE(MasterTimer()->Running());
}

// While a slow clock lets the timer thread sleep for seconds, a clock
// started, one put in the place of another (a new interval) and a clock
// that goes leave every running clock ticking at its own periods of the
// 1 ms grid: tick n of a clock started at period s is due at period
// s + floor(n * interval / 10000) + 1.  What is asserted is the period of the
// timer callback that released the latest tick; the allowance covers a late
// wake-up of a loaded machine, far below the seconds a missed wake-up would
// cost.
TEST(ClockRealTimer, ClocksStartedRetimedOrStoppedWhileTheTimerSleepsTickOnTheGrid) {
  constexpr uint64_t kLateAllowance = 250;  // periods
  auto expectOnGrid = [](TSLClockGen& AClock) {
    const TSLClockGen::TReleaseMark mark = AClock.LatestRelease();
    ASSERT_GT(mark.Ticks, 0u) << AClock.Name();
    const uint64_t due = AClock.StartPeriod() + mark.Ticks * uint64_t(AClock.Interval()) / 10000 + 1;
    EXPECT_GE(mark.Period, due) << AClock.Name();
    EXPECT_LT(mark.Period, due + kLateAllowance) << AClock.Name() << ": released " << mark.Period - due
                                                  << " periods late";
  };
  Signal slowTicks, fastTicks, retimedTicks, otherTicks;
  auto slow = NewClockGen("Clock.Slow", 50000000, [&] { slowTicks.Add(); });  // 5 s
  // Let the first period pass: from then on the timer sleeps towards 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto fast = NewClockGen("Clock.Fast", 30000, [&] { fastTicks.Add(); });
  ASSERT_TRUE(fastTicks.WaitFor(3));
  expectOnGrid(*fast);
  fast.reset();
  auto retimed = NewClockGen("Clock.Retimed", 70000, [&] { retimedTicks.Add(); });
  ASSERT_TRUE(retimedTicks.WaitFor(2));
  expectOnGrid(*retimed);
  auto other = NewClockGen("Clock.Other", 50000, [&] { otherTicks.Add(); });
  ASSERT_TRUE(otherTicks.WaitFor(1));
  retimed.reset();
  const int seen = [&] {
    std::lock_guard<std::mutex> g(otherTicks.M);
    return otherTicks.N;
  }();
  ASSERT_TRUE(otherTicks.WaitFor(seen + 3));
  expectOnGrid(*other);
  other.reset();
  EXPECT_EQ(slow->TicksReleased(), 0u);
  slow.reset();
  EXPECT_TRUE(SLClockFinalize(1000));
}

// On the real timer: a clock that goes while the timer thread sleeps towards
// its next tick makes the thread plan again for the other clock's tick at
// once, long before the gone clock's tick would have come.
//
// The gone clock's next tick is the one after the ticks it released, read
// with the release (its tick action may run before the tick is counted
// elsewhere).  A tick released between that reading and the clock's end (a
// test thread held off the processor for a period of the fast clock) would
// make it the one after: then the timer's time has reached that tick by the
// end, and the clock is started again.
TEST(ClockRealTimer, AClockThatGoesWhileTheTimerSleepsTowardsItsTickIsNotWaitedFor) {
  auto slow = NewClockGen("Clock.Slow", 100000000, [] {});  // 10 s
  auto* timer = dynamic_cast<TRealPeriodicTimer*>(MasterTimer().get());
  ASSERT_NE(timer, nullptr);
  uint64_t fastNext = 0;
  for (int attempt = 0; attempt < 10 && fastNext == 0; ++attempt) {
    Signal fastTicks;
    auto fast = NewClockGen("Clock.Fast", 2000000, [&] { fastTicks.Add(); });  // 200 ms
    ASSERT_TRUE(fastTicks.WaitFor(1));
    const uint64_t next = fast->StartPeriod() + (fast->LatestRelease().Ticks + 1) * 200 + 1;
    fast.reset();
    if (timer->CurrentPeriod() < next) fastNext = next;
  }
  ASSERT_NE(fastNext, 0u) << "the fast clock's next tick came before it went, every time";
  // The slow clock's first tick, to within the period its start fell in.
  const uint64_t slowTick = slow->StartPeriod() + 10000 + 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (timer->PlannedPeriod() + 1 < slowTick && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const uint64_t now = timer->CurrentPeriod();
  const uint64_t planned = timer->PlannedPeriod();
  EXPECT_GE(planned + 1, slowTick);
  EXPECT_LE(planned, slowTick + 1);
  EXPECT_LT(now, fastNext) << "the timer woke for the gone clock's tick";
  slow.reset();
  EXPECT_TRUE(SLClockFinalize(1000));
}

// A clock started while the timer thread is still inside an earlier period
// (another callback of that period holds it) counts only the periods after
// its own start: the master clock's callback of that earlier period takes
// none of them back, so no tick is released before its period on the grid.
TEST(ClockRealTimer, AClockStartedDuringAnEarlierPeriodTicksOnItsOwnGrid) {
  TRef<IPeriodicTimer> timer = MasterTimer();
  TEvent inside(true, false), made(true, false);
  std::atomic<int> runs{0};
  // Registered before the master clock's callback: it runs first in the
  // period where both first run, and holds the thread until the clock exists.
  const TTimerHandle h = timer->RegisterDue([&](uint64_t, uint64_t) -> uint64_t {
    if (++runs == 1) {
      inside.Signal();
      made.WaitFor(60000);
    }
    return TPeriodicTimerBase::kNever;
  });
  auto slow = NewClockGen("Clock.Slow", 100000000, [] {});  // 10 s; starts the timer
  ASSERT_EQ(inside.WaitFor(60000), wrSignaled);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Signal ticks;
  auto fast = NewClockGen("Clock.Fast", 50000, [&] { ticks.Add(); });  // 5 ms
  made.Signal();
  ASSERT_TRUE(ticks.WaitFor(1));
  const TSLClockGen::TReleaseMark mark = fast->LatestRelease();
  ASSERT_GT(mark.Ticks, 0u);
  EXPECT_GE(mark.Period, fast->StartPeriod() + mark.Ticks * 50000 / 10000 + 1)
      << mark.Ticks << " ticks released at period " << mark.Period << ", the clock started at "
      << fast->StartPeriod();
  timer->Unregister(h);
  fast.reset();
  slow.reset();
  EXPECT_TRUE(SLClockFinalize(1000));
}
