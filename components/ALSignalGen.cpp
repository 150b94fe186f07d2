#include "components/ALSignalGen.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "kernels/ipps.h"

namespace kv {

namespace {

// Whole samples per cycle at AFrequency cycles per sample: Round(1 / v), half
// to even; 0 when v gives no positive finite cycle length.
int32_t SamplesPerCycleOf(double AFrequency) {
  if (!(AFrequency > 0.0) || !std::isfinite(AFrequency)) return 0;
  const double n = std::nearbyint(1.0 / AFrequency);
  if (!(n < double(INT32_MAX))) return INT32_MAX;
  return int32_t(n);
}

// Stored constants of the saw-tooth phase (not pi and 2pi).
constexpr double kRampPi = 3.141592621;
constexpr double kRampTwoPi = 6.283185242;

}  // namespace

// ---------------------------------------------------------------------------
// Properties.

TALSignalType TALSignalGen::SignalType() const { return LockedGet(*FLock, FSignalType); }
void TALSignalGen::SetSignalType(TALSignalType AValue) { SetProperty(FSignalType, AValue); }

int32_t TALSignalGen::Amplitude() const { return LockedGet(*FLock, FAmplitude); }
void TALSignalGen::SetAmplitude(int32_t AValue) { SetPropertyClamped<int32_t>(FAmplitude, AValue, 0, 32767); }

double TALSignalGen::Frequency() const { return LockedGet(*FLock, FFrequency); }
void TALSignalGen::SetFrequency(double AValue) { SetProperty(FFrequency, AValue < 0.0 ? 0.0 : AValue); }

float TALSignalGen::Phase() const { return LockedGet(*FLock, FPhase); }
void TALSignalGen::SetPhase(float AValue) {
  SetProperty(FPhase, AValue, [this, AValue] { FIntPhase = AValue; });
}

double TALSignalGen::Asymmetry() const { return LockedGet(*FLock, FAsymmetry); }
void TALSignalGen::SetAsymmetry(double AValue) {
  SetPropertyClamped<double>(FAsymmetry, AValue, -kAsymmetryBound, kAsymmetryBound);
}

float TALSignalGen::CurrentPhase() const { return LockedGet(*FLock, FIntPhase); }
int32_t TALSignalGen::SamplesPerCycle() const { return LockedGet(*FLock, FSamplesPerCycle); }

void TALSignalGen::SetRate(double ARate) {
  SetProperty(FIntRate, ARate < 0.0 ? 0.0 : ARate,
              [this] { FSamplesPerCycle = SamplesPerCycleOf(FFrequency / FIntRate); });
}

void TALSignalGen::DoStart() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FRampError = 0.0;
  FIntPhase = FPhase;
  TALCommonGen::DoStart();
}

// ---------------------------------------------------------------------------
// One block.

void TALSignalGen::Generate(TRef<IALAudioBuffer>& ABuffer, bool& ASend, bool& AStop) {
  (void)ASend;
  (void)AStop;
  const uint32_t frames = ABuffer->GetSize();
  TRef<ISLBlockBuffer> work = EnsureWorkBuffer(frames);
  Ipp16s* data = reinterpret_cast<Ipp16s*>(work->Write());
  const int len = int(frames);
  const auto silence = [&] {
    if (len > 0) ippsZero_16s(data, len);
  };

  const double v = FFrequency / FIntRate;
  const int32_t cycle = SamplesPerCycleOf(v);
  if (cycle > 0) FSamplesPerCycle = cycle;
  if (len < 1) {
    // nothing to write
  } else if (cycle < 1) {
    // No frequency or no rate: nothing to divide by, a silent block.
    silence();
  } else {
    const Ipp16s amplitude = Ipp16s(FAmplitude);
    switch (FSignalType) {
      case atTone:
        if (ippsTone_Direct_16s(data, len, amplitude, float(v), &FIntPhase, ippAlgHintNone) != ippStsNoErr) silence();
        break;
      case atTriangle:
        if (ippsTriangle_Direct_16s(data, len, amplitude, float(v), float(FAsymmetry), &FIntPhase) != ippStsNoErr) {
          silence();
        }
        break;
      case atSquare: {
        if (ippsTriangle_Direct_16s(data, len, 32767, float(v), 0.0f, &FIntPhase) != ippStsNoErr) {
          // No triangle to cut: the work buffer holds nothing written.
          silence();
          break;
        }
        // A threshold beyond the 16-bit range is held at its end.
        const double t = std::clamp(std::nearbyint(FAsymmetry * 32767.0), -32768.0, 32767.0);
        ippsThreshold_LTValGTVal_16s_I(data, len, Ipp16s(t), Ipp16s(-amplitude), Ipp16s(t), amplitude);
        break;
      }
      case atSawToothUp:
        SawTooth(data, len, std::fabs(double(FAmplitude)), v);
        break;
      case atSawToothDown:
        SawTooth(data, len, -std::fabs(double(FAmplitude)), v);
        break;
    }
  }
  CopyToChannels(work, ABuffer);
}

void TALSignalGen::SawTooth(int16_t* AData, int32_t AFrames, double AAmplitude, double AFrequency) {
  const int64_t L = AFrames;
  const int64_t N = FSamplesPerCycle;
  const double A = AAmplitude;
  const double v = AFrequency;
  const auto top = Ipp16s(std::floor(A));
  // Every sample is written below; start from silence all the same.
  ippsZero_16s(AData, AFrames);
  const auto ramp = [&](int64_t AStart, int64_t ALength, double AOffset, double ASlope) {
    const int64_t end = std::min(AStart + ALength, L);
    if (AStart < 0 || end <= AStart) return;
    ippsVectorRamp_16s(AData + AStart, int(end - AStart), float(AOffset), float(ASlope));
  };

  const double s = 2.0 * A / double(N);
  const double position = std::nearbyint(0.5 * double(FIntPhase) / kRampPi / v);
  int64_t k = std::isfinite(position) ? int64_t(std::clamp(position, -9.0e18, 9.0e18)) : 0;
  // A start beyond the cycle's last sample lies in a later cycle.
  if (k > N) k %= N + 1;
  int64_t first = N - k;
  bool partial = false;
  if (first + 1 > L) {
    first = L - 1;
    partial = true;
  }
  FRampError += double(N) - 1.0 / v;
  int64_t done = 0;
  if (k > 0 || partial) {
    // Finish the current cycle, lengthened or shortened by the whole samples
    // of the accumulated error.
    int64_t c = 0;
    if (std::fabs(FRampError) >= 1.0) {
      c = int64_t(std::trunc(FRampError));
      FRampError -= double(c);
    }
    first += c;
    if (first >= 0) {
      const int64_t last = std::min(first, L - 1);
      ramp(0, last + 1, double(k - c) * s - A, s);
      if (!partial && last == first) AData[first] = top;
      done = last + 1;
    }
  }
  // Whole cycles.
  for (int64_t n = (L - done) / (N + 1); n > 0; --n) {
    ramp(done, N + 1, -A, s);
    AData[done + N] = top;
    done += N + 1;
  }
  double phase;
  if (!partial) {
    const int64_t r = L - done;
    ramp(done, r, -A, s);
    phase = double(r) * kRampTwoPi / double(N);
  } else {
    phase = double(k + L) * kRampTwoPi / double(N);
  }
  FIntPhase = float(phase);
}

}  // namespace kv
