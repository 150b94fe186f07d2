// Audio streams: the audio stream interface, the audio source and sink pins,
// the wave-start operation that opens an audio stream with its whole format,
// and the converters through which an audio source feeds integer, real and
// binary sinks (channel 0 at integer scale for the first two).
#pragma once

#include <cstdint>
#include <string>

#include "data/ALAudioFormat.h"
#include "data/ALSimpleAudioBuffer.h"
#include "data/SLStreamTypes.h"

namespace kv {

inline constexpr TGUID IID_IOWALAudioStream = TGUID::Parse("{1D5BD085-492E-4979-8F76-9C97D5C3C5B6}");

// An audio stream starts with WaveFormat; SampleRate is the format's rate.
class TOWStartWaveOperation : public TOWStartSampleRateOperation {
public:
  // AWaveFormat null: 2 channels, 16 bits at 11024 Hz.
  explicit TOWStartWaveOperation(const TALWaveFormatExtensible* AWaveFormat, bool APaused = false);
  // From a plain header (null: the defaults) at rate ABufferRate.
  static TRef<TOWStartWaveOperation> CreateWave(float ABufferRate, const tWAVEFORMATEX* AWaveFormat, bool APaused);

  TALWaveFormatExtensible WaveFormat{};
  bool Paused = false;

private:
  struct TRate {};
  TOWStartWaveOperation(TRate, double ARate) : TOWStartSampleRateOperation(ARate) {}
  static TALWaveFormatExtensible DefaultFormat();
};

// Audio source: remembers the last resume sent (forgotten at a stop) and
// replays it to a sink linked later.
class TALOWAudioSourcePin : public TSLOWClockableSourcePin {
public:
  TALOWAudioSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                      TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});
  // Sends of other threads end (they note the resume) before the pin goes.
  ~TALOWAudioSourcePin() override;
  std::string NameAttribute() const override { return "Audio"; }
  TOWOperationRef ResumeOperation() const;

protected:
  TOWNotifyResult IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) override;
  void IntConnect(TOWPin& AOther) override;

private:
  TOWOperationRef FResumeOperation;  // under FSection
};

class TALOWAudioSinkPin : public TSLOWSinkPin {
public:
  TALOWAudioSinkPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent,
                    TOWPinEvent AOnConnect = {}, TOWPinEvent AOnDisconnect = {});
  std::string NameAttribute() const override { return "Audio"; }
};

class TOWAudioToIntFormatConverter : public TSLOWBufferConverter {
public:
  TOWAudioToIntFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};

class TOWAudioToRealFormatConverter : public TSLOWBufferConverter {
public:
  TOWAudioToRealFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};

class TOWAudioToBinaryFormatConverter : public TSLOWBufferConverter {
public:
  TOWAudioToBinaryFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};

// Registers the audio stream and its converters (integer, real, binary).  Idempotent.
void ALRegisterStreamTypes();

}  // namespace kv
