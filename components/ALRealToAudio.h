// Real-to-PCM merger: one real stream per channel, each on its own queued
// input pin, merged into one interleaved PCM stream.
//
// The output stream starts (with the format of AudioFormat, its rate taken
// from the fastest input) once every connected input runs.  Each arriving
// buffer may complete one block of BufferSize frames: every connected input's
// samples (stretched to the block when the input's rate differs) are rounded
// half to even, scaled by the width's full scale when Normalize is on, and
// saturated to the sample width.  When the last running input stops, the
// frames left in the queues go out as one shorter block and the output stream
// stops; a later start announces the format as it is then.  The inputs'
// own starts and stops are not passed on: the output stream has its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data/ALStreamTypes.h"
#include "data/SLMultiInput.h"
#include "platform/LockComponent.h"
#include "platform/pins/OWPins.h"

namespace kv {

class TALRealToAudio : public TLockComponent, public IOWPinOwner {
public:
  explicit TALRealToAudio(TLockComponent* AOwner);
  ~TALRealToAudio() override;
  std::string ClassName() const override { return "TALRealToAudio"; }
  std::string PinOwnerName() const override { return Name(); }

  TALOWAudioSourcePin& OutputPin() noexcept { return *FOutputPin; }
  // One queued real input per channel of AudioFormat, in channel order.
  TOWPinList& InputPins() noexcept { return FInputPins; }
  TSLOWQueuedRealSinkPin* InputPin(size_t AIndex) const;
  TALAudioFormat& AudioFormat() noexcept { return *FAudioFormat; }
  // Copies the given format.
  void SetAudioFormat(const TALAudioFormat& AValue) { FAudioFormat->Assign(AValue); }
  bool Normalize() const { return LockedGet(*FLock, FNormalize); }
  void SetNormalize(bool AValue) { SetProperty(FNormalize, AValue); }
  // The output stream has been started.
  bool Running() const { return LockedGet(*FLock, FRunning); }

  // The stored value of one sample: Round(AValue * scale), half to even,
  // saturated to the range of ABits (8: -127..128 around 127; 16, 24, 32:
  // two's complement), as the signed integer the width stores; the scale is
  // the width's full scale with ANormalize, else 1.
  static int64_t StoredSample(double AValue, uint32_t ABits, bool ANormalize);

protected:
  void BeforeDestruction() override;

  TOWNotifyResult InputPinDispatch(TOWPin& APin, const TOWOperationRef& AOperation);
  TOWNotifyResult OutputPinDispatch(const TOWOperationRef& AOperation);
  void DoFormatChange();
  void UpdateSampleCounts();
  void StartIfReady();
  void TrySend();
  void CalculateSendOutput(int32_t ABlockSize);
  void FlushStop();
  void SendStop();

  std::unique_ptr<TALOWAudioSourcePin> FOutputPin;
  TOWPinList FInputPins{true};
  bool FNormalize = false;
  std::unique_ptr<TALAudioFormat> FAudioFormat;
  double FCalculatedRate = 0.0;
  bool FRunning = false;

private:
  TSLOWQueuedRealSinkPin* QueuedPin(size_t AIndex) const;
};

}  // namespace kv
