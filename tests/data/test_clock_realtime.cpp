// The clocks on the real 1 ms timer: they tick, the timer goes with the last
// clock and comes back with the next, and the last clock may be dropped on its
// own thread.  No timing is asserted; the waits only guard against a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "data/SLClockGen.h"
#include "platform/PeriodicTimer.h"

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
