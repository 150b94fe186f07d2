// Peak programme meter: per channel a DC-blocking first-order high-pass near
// 20 Hz (y[n] = x[n-1] - x[n-2] + R y[n-1], R = 1 - 40 pi / rate), then a
// peak follower with instant attack and a decay of v / N per sample, N the
// samples in HalfLife milliseconds (the peak falls to about 1/e after one
// HalfLife); a peak at or below 0.005 snaps to 0, and a NaN or infinite
// sample resets it to 0.  The peaks carry over from period to period and
// from stream to stream, taken over in the new stream's full scale when its
// width differs; the filters restart from rest at every stream start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/ALCommonMeter.h"
#include "kernels/ipps.h"

namespace kv {

class TALPPMMeter : public TALCommonMeter {
public:
  explicit TALPPMMeter(TLockComponent* AOwner);
  ~TALPPMMeter() override;
  std::string ClassName() const override { return "TALPPMMeter"; }

  // Milliseconds; any value is accepted (0 lets the peak follow the signal at once).
  int32_t HalfLife() const { return LockedGet(*FLock, FHalfLife); }
  void SetHalfLife(int32_t AValue) { SetProperty(FHalfLife, AValue); }

  // The high-pass coefficient R of a stream at ASampleRate, as the filter
  // stores it (single precision).
  static float DCBlockerPole(double ASampleRate);

protected:
  void AudioStreamStart(const TALWaveFormatExtensible* AFormat) override;
  void CalculateValues(TALChannelReals& AValues) override;

private:
  void FreeStates() noexcept;

  TALChannelReals FValues{};
  std::vector<IppsIIRState_32f*> FStates;
  int32_t FHalfLife = 1000;
};

}  // namespace kv
