// The pace of a stream that keeps time itself: the stream without a device
// (WaveNullStream.h) and an ALSA PCM found to keep no time of its own
// (ALSA's null device takes and gives frames at once, WaveAlsa.cpp).
//
// The frames moved fall due at the format's rate from an anchor, the time
// the first of them moved: AFrames more frames are due at the anchor plus
// all frames so far at the rate.  A stream held up a little (a loaded
// machine) catches up from the anchor; one held up, or idle, for longer than
// kRealTimeGap past what was due takes the anchor again at its next frames,
// so that it goes on at its rate rather than moving the time it missed at
// once.  Frames that did not move after all (an interrupted wait) are taken
// back, and a stream that stops and starts again starts a new anchor.
//
// The time is read from the steady clock; a test may give the pace a clock
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kv::wave {

inline constexpr std::chrono::milliseconds kRealTimeGap{200};

class TRealTimePace {
public:
  using Clock = std::chrono::steady_clock;
  using TNow = std::function<Clock::time_point()>;

  explicit TRealTimePace(uint32_t ARate, TNow ANow = &Clock::now);
  // AFrames more frames move now: the time by which all moved so far are due.
  Clock::time_point Add(uint64_t AFrames);
  // AFrames of those added did not move after all.
  void TakeBack(uint64_t AFrames);
  // The next frames start a new anchor.
  void Restart() { FFrames = 0; }

private:
  Clock::time_point Due() const;
  const uint32_t FRate;
  const TNow FNow;
  Clock::time_point FAnchor{};
  uint64_t FFrames = 0;
};

}  // namespace kv::wave
