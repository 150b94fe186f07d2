#include "devices/wave/WaveNullStream.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kv::wave {

namespace {

class NullStream final : public IWaveStream {
public:
  NullStream(WaveDirection ADir, const TALWaveFormatExtensible& AFormat)
      : FDir(ADir), FLayout(detail::LayoutOf(AFormat)) {}

  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
    const size_t frames = ABytes / FLayout.BlockAlign;
    std::unique_lock<std::mutex> lk(FMutex);
    const auto now = Clock::now();
    // Keep a steady pace from an anchor; restart it after a gap.
    if (FFrames == 0 || now > FDeadline() + std::chrono::milliseconds(200)) {
      FAnchor = now;
      FFrames = 0;
    }
    FFrames += frames;
    const bool interrupted = FCv.wait_until(lk, FDeadline(), [&] { return FInterrupted; });
    if (interrupted) {
      FInterrupted = false;
      FFrames -= frames;
      ADone = 0;
      return TransferStatus::Interrupted;
    }
    if (FDir == WaveDirection::Input) std::memset(AData, FLayout.Silence, frames * FLayout.BlockAlign);
    ADone = frames * FLayout.BlockAlign;
    return TransferStatus::Complete;
  }

  void SetRunning(bool) override {
    std::lock_guard<std::mutex> lk(FMutex);
    FFrames = 0;
  }
  void Discard() override {}
  void Interrupt() override {
    std::lock_guard<std::mutex> lk(FMutex);
    FInterrupted = true;
    FCv.notify_all();
  }

private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point FDeadline() const {
    return FAnchor + std::chrono::nanoseconds(static_cast<int64_t>(FFrames * 1000000000ull / FLayout.Rate));
  }

  const WaveDirection FDir;
  const detail::FrameLayout FLayout;
  std::mutex FMutex;
  std::condition_variable FCv;
  bool FInterrupted = false;
  Clock::time_point FAnchor{};
  uint64_t FFrames = 0;
};

}  // namespace

std::unique_ptr<IWaveStream> MakeRealTimeNullStream(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) {
  return std::make_unique<NullStream>(ADirection, AFormat);
}

}  // namespace kv::wave
