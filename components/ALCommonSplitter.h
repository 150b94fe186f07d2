// Channel splitters: one interleaved PCM stream on the input pin, each
// channel as its own stream on one output pin.
//
// TALBasicCommonSplitter holds the input pin, the output pin list, the
// stream's format and the dispatch of stream operations; it extracts a
// channel as real samples (at integer scale, or normalised to +-1 when
// NormalizeReal answers true) and hands it to SendRealChannel.
// TALCommonSplitter adds CountChannels (1..32, one output pin per channel).
//
// A block is split under the splitter's write lock; channel i with everything
// hanging on its output runs before channel i + 1.  Output pins share the
// splitter's lock (released by the pins while they deliver).  A stream probe
// arriving at an output beyond the stream's channel count is answered there
// with an ignore-stream operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data/ALStreamTypes.h"
#include "platform/LockComponent.h"
#include "platform/pins/OWPins.h"

namespace kv {

class TALBasicCommonSplitter : public TLockComponent, public IOWPinOwner {
public:
  explicit TALBasicCommonSplitter(TLockComponent* AOwner);
  ~TALBasicCommonSplitter() override;
  std::string ClassName() const override { return "TALBasicCommonSplitter"; }
  std::string PinOwnerName() const override { return Name(); }

  TALOWAudioSinkPin& InputPin() noexcept { return *FInputPin; }
  // In channel order.
  TOWPinList& OutputPins() noexcept { return FOutputPins; }
  // Format of the current input stream (all zero before the first start).
  TALWaveFormatExtensible WaveFormat() const;

protected:
  void BeforeDestruction() override;

  virtual void AudioStreamStart(const TALWaveFormatExtensible* AFormat);
  virtual void SendStop();
  virtual void SendResume();
  virtual void ProcessBuffer(const TRef<IALAudioBuffer>& ABuffer);
  virtual void NotifyOutputs(const TOWOperationRef& AOperation);
  virtual bool SendUnconnected(int32_t AIndex) {
    (void)AIndex;
    return false;
  }
  virtual bool NormalizeReal() { return false; }
  // One channel of ABuffer, read with AFormat (the stream's format when the
  // block arrived).
  virtual void ProcessChannel8(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat);
  virtual void ProcessChannel16(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat);
  virtual void ProcessChannel24(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat);
  virtual void ProcessChannel32(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat);
  virtual void SendRealChannel(int32_t AIndex, const TRef<ISLRealBuffer>& ABuffer) {
    (void)AIndex;
    (void)ABuffer;
  }

  TOWNotifyResult InputPinDispatch(const TOWOperationRef& AOperation);
  TOWNotifyResult OutputPinDispatch(TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState,
                                    const TOWOperationRef& AOperation);
  // Handler to give each output pin.
  TOWBasicPinNotificationEvent OutputHandler();

  std::unique_ptr<TALOWAudioSinkPin> FInputPin;
  TOWPinList FOutputPins{true};
  TALWaveFormatExtensible FWaveFormat{};

private:
  void ExtractReal(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat);
};

class TALCommonSplitter : public TALBasicCommonSplitter {
public:
  // ACreatePins: make the two default output pins here (a derived class with
  // pins of its own passes false and calls SetPinCount itself).
  explicit TALCommonSplitter(TLockComponent* AOwner, bool ACreatePins = true);
  std::string ClassName() const override { return "TALCommonSplitter"; }

  int32_t CountChannels() const;
  // Clamped to 1..32.
  void SetCountChannels(int32_t AValue) { SetPinCount(AValue); }

protected:
  virtual void SetPinCount(int32_t ACount);
  // One new output pin (a real source pin here).
  virtual TOWPin* CreateSourcePin();
};

}  // namespace kv
