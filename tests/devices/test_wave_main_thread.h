// Helper of the tests that check the main thread is never held: runs the
// main-thread hand-off (the calls the components post to the main thread)
// for a while and measures the longest time one of its rounds waited of its
// own (blocked on a lock, a condition, a call that does not return), which
// is what a component holding it would cost; not the round's work, nor
// the time a loaded machine kept it from a processor.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/gui/thread_waits.h"
#include "platform/MainThread.h"

namespace kvtest {

// Drains the main-thread calls every few milliseconds for ADuration;
// answers the longest time one drain waited of its own.
inline std::chrono::steady_clock::duration LongestMainThreadRound(std::chrono::steady_clock::duration ADuration) {
  using Clock = std::chrono::steady_clock;
  double longest = 0;
  const auto end = Clock::now() + ADuration;
  while (Clock::now() < end) {
    double wall = 0;
    longest = std::max(longest, BlockedDuring([] { kv::DrainMainThreadCalls(); }, wall));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(longest));
}

}  // namespace kvtest
