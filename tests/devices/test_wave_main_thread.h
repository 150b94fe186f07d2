// Helper of the tests that check the main thread is never held: runs the
// main-thread hand-off (the calls the components post to the main thread)
// for a while and measures its longest round.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/MainThread.h"

namespace kvtest {

// Drains the main-thread calls every few milliseconds for ADuration;
// answers the longest time one drain took.
inline std::chrono::steady_clock::duration LongestMainThreadRound(std::chrono::steady_clock::duration ADuration) {
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  const auto end = Clock::now() + ADuration;
  while (Clock::now() < end) {
    const auto t = Clock::now();
    kv::DrainMainThreadCalls();
    longest = std::max(longest, Clock::now() - t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return longest;
}

}  // namespace kvtest
