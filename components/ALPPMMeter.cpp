#include "components/ALPPMMeter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv {

TALPPMMeter::TALPPMMeter(TLockComponent* AOwner) : TALCommonMeter(AOwner) { FValues.fill(0.0); }

TALPPMMeter::~TALPPMMeter() { FreeStates(); }

void TALPPMMeter::FreeStates() noexcept {
  for (IppsIIRState_32f*& state : FStates) {
    if (state) ippsIIRFree_32f(state);
    state = nullptr;
  }
  FStates.clear();
}

float TALPPMMeter::DCBlockerPole(double ASampleRate) {
  const long double r = 1.0L - 40.0L * std::numbers::pi_v<long double> / static_cast<long double>(ASampleRate);
  return static_cast<float>(r);
}

void TALPPMMeter::AudioStreamStart(const TALWaveFormatExtensible* AFormat) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  TALCommonMeter::AudioStreamStart(AFormat);
  const size_t channels = FWaveFormat.Format.nChannels;
  FreeStates();
  FStates.assign(channels, nullptr);
  const float r = DCBlockerPole(double(FWaveFormat.Format.nSamplesPerSec));
  // b0 b1 b2, a0 a1 a2: normalised by a0 = -1 this is x[n-1] - x[n-2] + R y[n-1].
  const Ipp32f taps[6] = {0.0f, -1.0f, 1.0f, -1.0f, r, 0.0f};
  for (size_t i = 0; i < channels; ++i) {
    IppsIIRState_32f* state = nullptr;
    if (ippsIIRInitAlloc_32f(&state, taps, 2, nullptr) == ippStsNoErr) FStates[i] = state;
  }
}

void TALPPMMeter::CalculateValues(TALChannelReals& AValues) {
  const uint32_t n = GetBlockSize();
  const size_t channels = std::min<size_t>(FOutputPins.Count(), FWaveFormat.Format.nChannels);
  // Samples in one HalfLife.
  const double samples = double(FWaveFormat.Format.nSamplesPerSec) * double(FHalfLife) / 1000.0;
  for (size_t i = 0; i < channels && i < size_t(kMeterMaxChannels); ++i) {
    float* y = ChannelBuffer(i);
    if (!y || i >= FStates.size() || !FStates[i] || uint64_t(n) * 4 > FInternalBuffers[i]->GetSize()) continue;
    ippsIIR_32f_I(y, int(n), FStates[i]);
    double v = FValues[i];
    for (uint32_t k = 0; k < n; ++k) {
      const float a = std::fabs(y[k]);
      if (std::isinf(a) || std::isnan(a)) {
        v = 0.0;
      } else if (double(a) > v) {
        v = a;
      } else if (v <= 0.005) {
        v = 0.0;
      } else {
        v = std::max(v - v / samples, double(a));
      }
      if (!std::isfinite(v)) v = 0.0;
    }
    FValues[i] = v;
  }
  AValues = FValues;
}

}  // namespace kv
