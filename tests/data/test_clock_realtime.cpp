// The clocks on the real 1 ms timer: they tick, and the timer goes with the
// last clock.  No timing is asserted; the waits only guard against a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "data/SLClockGen.h"

using namespace kv;

TEST(ClockRealTimer, TicksAndStops) {
  std::mutex m;
  std::condition_variable c;
  int n = 0;
  auto clock = NewClockGen("Clock.Real", 20000, [&] {
    { std::lock_guard<std::mutex> g(m); ++n; }
    c.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(c.wait_for(l, std::chrono::seconds(30), [&] { return n >= 5; }));
  }
  EXPECT_TRUE(TSMediaMasterClock::Exists());
  clock.reset();
  EXPECT_FALSE(TSMediaMasterClock::Exists());
  EXPECT_TRUE(SLClockFinalize(1000));
}
