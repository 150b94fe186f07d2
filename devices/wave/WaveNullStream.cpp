/*
 * Makes a stream without a device that only keeps time: each transfer waits on a real-time pace
 * until its frames are due, then drops output or writes silence into input, and Interrupt cuts a
 * waiting transfer short.
 */
#include "devices/wave/WaveNullStream.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "devices/wave/WaveRealTimePace.h"

namespace kv::wave {

namespace {

class NullStream final : public IWaveStream {
public:
  NullStream(WaveDirection ADir, const TALWaveFormatExtensible& AFormat)
      : FDir(ADir), FLayout(detail::LayoutOf(AFormat)) {}

  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
    // Bytes past the last whole frame are neither waited for nor reported in ADone.
    const size_t frames = ABytes / FLayout.BlockAlign;
    std::unique_lock<std::mutex> lk(FMutex);
    // Waits until the pace's deadline for these frames, returning early only once Interrupt sets
    // FInterrupted.
    const bool interrupted = FCv.wait_until(lk, FPace.Add(frames), [&] { return FInterrupted; });
    if (interrupted) {
      FInterrupted = false;
      // Hands the frames back to the pace, so an interrupted transfer leaves it no further ahead.
      FPace.TakeBack(frames);
      ADone = 0;
      return TransferStatus::Interrupted;
    }
    // Input gets the layout's silence value; output frames are simply dropped.
    if (FDir == WaveDirection::Input) std::memset(AData, FLayout.Silence, frames * FLayout.BlockAlign);
    ADone = frames * FLayout.BlockAlign;
    return TransferStatus::Complete;
  }

  void SetRunning(bool) override {
    std::lock_guard<std::mutex> lk(FMutex);
    // Every stop or start sets a new anchor, so time spent stopped is not owed as frames
    // afterwards.
    FPace.Restart();
  }
  void Discard() override {}
  void Interrupt() override {
    std::lock_guard<std::mutex> lk(FMutex);
    FInterrupted = true;
    FCv.notify_all();
  }

private:
  const WaveDirection FDir;
  const detail::FrameLayout FLayout;
  std::mutex FMutex;
  std::condition_variable FCv;
  bool FInterrupted = false;
  TRealTimePace FPace{FLayout.Rate};
};

}  // namespace

std::unique_ptr<IWaveStream> MakeRealTimeNullStream(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) {
  return std::make_unique<NullStream>(ADirection, AFormat);
}

}  // namespace kv::wave
