// A stream without a device, paced by the steady clock: output drops its
// frames at the format's rate, input records silence at that rate.  The
// system backends run a handle on it after a device error.
//
// TRealTimePace keeps that pace for it, and for a device found to keep no
// time of its own (ALSA's null device takes and gives frames at once): the
// frames moved fall due at the format's rate from an anchor, and after a
// gap (a stream held up, or idle, for longer than kRealTimeGap past what
// was due) the anchor is taken again, so the stream goes on at its rate
// rather than catching up at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "devices/wave/WaveBackend.h"

namespace kv::wave {

inline constexpr std::chrono::milliseconds kRealTimeGap{200};

class TRealTimePace {
public:
  using Clock = std::chrono::steady_clock;
  explicit TRealTimePace(uint32_t ARate) : FRate(ARate ? ARate : 1) {}
  // AFrames more frames move now: the time by which all moved so far are due.
  Clock::time_point Add(uint64_t AFrames);
  // AFrames of those added did not move after all.
  void TakeBack(uint64_t AFrames);
  // The next frames start a new anchor.
  void Restart() { FFrames = 0; }

private:
  Clock::time_point Due() const;
  const uint32_t FRate;
  Clock::time_point FAnchor{};
  uint64_t FFrames = 0;
};

std::unique_ptr<IWaveStream> MakeRealTimeNullStream(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat);

}  // namespace kv::wave
