#include "components/ALPPMMeter.h"

#include <algorithm>
#include <array>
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
  const double previousMax = FMax;
  TALCommonMeter::AudioStreamStart(AFormat);
  // The held peaks are sample values of the previous stream: a stream of
  // another width takes them over in its own full scale, so that they read
  // the same fraction of full scale (a 24-bit peak is no clip at 16 bits).
  if (previousMax > 0.0 && FMax > 0.0 && FMax != previousMax) {
    const double scale = FMax / previousMax;
    for (double& v : FValues) v *= scale;
  }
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

namespace {

// The peak follower, one sample: a rise is taken at once, a fall decays by
// 1/samples of the value per sample, a value at or below 0.005 drops to 0.
inline double FollowPeak(double v, float y, double samples) {
  const float a = std::fabs(y);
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
  return v;
}

}  // namespace

void TALPPMMeter::CalculateValues(TALChannelReals& AValues) {
  const uint32_t n = GetBlockSize();
  const size_t channels = std::min<size_t>(FOutputPins.Count(), FWaveFormat.Format.nChannels);
  // Samples in one HalfLife.
  const double samples = double(FWaveFormat.Format.nSamplesPerSec) * double(FHalfLife) / 1000.0;
  std::array<float*, kMeterMaxChannels> y{};
  std::array<size_t, kMeterMaxChannels> index{};
  size_t active = 0;
  for (size_t i = 0; i < channels && i < size_t(kMeterMaxChannels); ++i) {
    float* p = ChannelBuffer(i);
    if (!p || i >= FStates.size() || !FStates[i] || uint64_t(n) * 4 > FInternalBuffers[i]->GetSize()) continue;
    y[active] = p;
    index[active++] = i;
  }
  // The period goes in short runs, every channel filtered and then followed
  // run by run, so the filters' and the followers' chains of dependent steps
  // overlap.  A run of even length ends where the filter's pairs of samples
  // end, so the results are those of one call over the whole period.
  constexpr uint32_t kRun = 4;
  for (uint32_t at = 0; at < n; at += kRun) {
    const uint32_t len = std::min(kRun, n - at);
    for (size_t c = 0; c < active; ++c) ippsIIR_32f_I(y[c] + at, int(len), FStates[index[c]]);
    size_t c = 0;
    for (; c + 1 < active; c += 2) {
      double v0 = FValues[index[c]], v1 = FValues[index[c + 1]];
      const float* y0 = y[c] + at;
      const float* y1 = y[c + 1] + at;
      for (uint32_t k = 0; k < len; ++k) {
        v0 = FollowPeak(v0, y0[k], samples);
        v1 = FollowPeak(v1, y1[k], samples);
      }
      FValues[index[c]] = v0;
      FValues[index[c + 1]] = v1;
    }
    if (c < active) {
      double v = FValues[index[c]];
      for (uint32_t k = 0; k < len; ++k) v = FollowPeak(v, y[c][at + k], samples);
      FValues[index[c]] = v;
    }
  }
  AValues = FValues;
}

}  // namespace kv
