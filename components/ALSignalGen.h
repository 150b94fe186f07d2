// The tone generator: a sine tone, a triangle, a square wave or a rising or
// falling saw-tooth at Frequency Hz and Amplitude (peak, 16-bit units),
// synthesised in 16 bits by the IPP-named signal kernels and copied into
// every channel of the output format.
//
// The tone, the triangle and the square carry their phase from block to block
// in the single-precision running phase (CurrentPhase); every start begins at
// Phase.  Frequency, amplitude, type and asymmetry changes apply from the next
// block.  A frequency of 0, a rate of 0 (or anything that gives no positive
// finite cycles per sample) produces silent blocks.  A tone or triangle whose
// kernel refuses its arguments (amplitude 0, a frequency at or above half the
// rate, a phase outside [0, 2pi)) is silent until the cause goes.
//
// Saw-tooth: one cycle is N + 1 samples (N the rate over the frequency,
// rounded half to even), rising from -A by 2A/N per sample with the last
// sample A; the difference between N and the true cycle length accumulates
// and lengthens or shortens a cycle by one sample when it reaches a whole
// sample.  Every write stays inside the block: a start index beyond the cycle
// (a start phase above 2pi) is taken modulo N + 1, a cycle end that falls
// before the block is skipped and one beyond it is clipped.
#pragma once

#include <cstdint>
#include <string>

#include "components/ALCommonGen.h"

namespace kv {

enum TALSignalType : uint8_t { atTone, atTriangle, atSquare, atSawToothUp, atSawToothDown };

class TALSignalGen : public TALCommonGen {
public:
  using TALCommonGen::TALCommonGen;
  std::string ClassName() const override { return "TALSignalGen"; }

  TALSignalType SignalType() const;
  void SetSignalType(TALSignalType AValue);
  // Clamped to 0..32767.
  int32_t Amplitude() const;
  void SetAmplitude(int32_t AValue);
  // Hz; values below 0 become 0.
  double Frequency() const;
  void SetFrequency(double AValue);
  // Start phase in radians; writing it also moves the running phase.
  float Phase() const;
  void SetPhase(float AValue);
  // Clamped to -3.141592621..3.141592621.
  double Asymmetry() const;
  void SetAsymmetry(double AValue);
  // The phase of the next sample (tone, triangle, square).
  float CurrentPhase() const;
  // Cycle length in whole samples (the rate over the frequency, rounded).
  int32_t SamplesPerCycle() const;

  static constexpr double kAsymmetryBound = 3.141592621;

protected:
  void DoStart() override;
  void SetRate(double ARate) override;
  void Generate(TRef<IALAudioBuffer>& ABuffer, bool& ASend, bool& AStop) override;

private:
  void SawTooth(int16_t* AData, int32_t AFrames, double AAmplitude, double AFrequency);

  float FIntPhase = 0.0f;
  float FPhase = 0.0f;
  int32_t FAmplitude = 20000;
  double FFrequency = 500.0;
  double FAsymmetry = 0.0;
  double FIntRate = 0.0;
  double FRampError = 0.0;
  int32_t FSamplesPerCycle = 0;
  TALSignalType FSignalType = atTone;
};

}  // namespace kv
