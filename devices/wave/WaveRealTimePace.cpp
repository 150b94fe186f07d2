/*
 * Works out when frames moved fall due: Add takes a new anchor on the first frames or after a gap,
 * counts them and returns Due, and TakeBack lowers the count but never below zero.
 */
#include "devices/wave/WaveRealTimePace.h"

#include <algorithm>
#include <utility>

namespace kv::wave {

TRealTimePace::TRealTimePace(uint32_t ARate, TNow ANow)
    : FRate(ARate ? ARate : 1), FNow(ANow ? std::move(ANow) : TNow(&Clock::now)) {}

TRealTimePace::Clock::time_point TRealTimePace::Due() const {
  const uint64_t seconds = FFrames / FRate;
  const uint64_t rest = FFrames % FRate;
  // Whole seconds are split from the remainder so that rest times 1e9 stays small: 44100 frames at
  // 48000 Hz give 0 s plus 918750000 ns.
  return FAnchor + std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1000000000ull / FRate);
}

TRealTimePace::Clock::time_point TRealTimePace::Add(uint64_t AFrames) {
  const Clock::time_point now = FNow();
  if (FFrames == 0 || now > Due() + kRealTimeGap) {
    FAnchor = now;
    FFrames = 0;
  }
  FFrames += AFrames;
  return Due();
}

void TRealTimePace::TakeBack(uint64_t AFrames) { FFrames -= std::min(FFrames, AFrames); }

}  // namespace kv::wave
