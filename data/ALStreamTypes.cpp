/*
 * Implements the audio stream pieces: a wave-start operation carrying a full extensible wave
 * header, the audio source and sink pins, and three converters that feed integer, real and binary
 * sinks. The source pin keeps the latest resume operation under FSection; IntNotify sets it and a
 * stop clears it. IntConnect replays that resume to a newly connected pin. Each converter builds
 * its output and input pins on its own lock and turns each incoming audio buffer into the target
 * type in Convert. ALRegisterStreamTypes registers the SL stream types first, then the audio
 * stream and its converters, once per process.
 */
#include "data/ALStreamTypes.h"

#include <mutex>
#include <stdexcept>

namespace kv {

// ---------------------------------------------------------------------------
// Wave start.

TALWaveFormatExtensible TOWStartWaveOperation::DefaultFormat() {
  // The derived fields agree: 2 channels of 16 bits give a block align of 4, and 11024 x 4 = 44096
  // bytes per second. Mask 3 covers the two channels.
  TALWaveFormatExtensible f{};
  f.Format.wFormatTag = kWaveFormatExtensible;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = 11024;
  f.Format.nAvgBytesPerSec = 44096;
  f.Format.nBlockAlign = 4;
  f.Format.wBitsPerSample = 16;
  f.Format.cbSize = 22;
  f.wValidBitsPerSample = 16;
  f.dwChannelMask = 3;
  f.SubFormat = kPcmSubFormat;
  return f;
}

// The base rate is taken from the given format, or 11024 to match the default one.
TOWStartWaveOperation::TOWStartWaveOperation(const TALWaveFormatExtensible* AWaveFormat, bool APaused)
    : TOWStartSampleRateOperation(AWaveFormat ? double(AWaveFormat->Format.nSamplesPerSec) : 11024.0),
      WaveFormat(AWaveFormat ? *AWaveFormat : DefaultFormat()),
      Paused(APaused) {}

// The rate is ABufferRate, not the header's nSamplesPerSec. A given header's plain fields are
// copied, then the format is made extensible: cbSize becomes 22, valid bits equal container bits,
// and the mask holds the lowest nChannels bits.
TRef<TOWStartWaveOperation> TOWStartWaveOperation::CreateWave(float ABufferRate, const tWAVEFORMATEX* AWaveFormat,
                                                              bool APaused) {
  TRef<TOWStartWaveOperation> op(new TOWStartWaveOperation(TRate{}, double(ABufferRate)));
  op->Paused = APaused;
  if (AWaveFormat) {
    TALWaveFormatExtensible& f = op->WaveFormat;
    f = TALWaveFormatExtensible{};
    f.Format.wFormatTag = AWaveFormat->wFormatTag;
    f.Format.nChannels = AWaveFormat->nChannels;
    f.Format.nSamplesPerSec = AWaveFormat->nSamplesPerSec;
    f.Format.nAvgBytesPerSec = AWaveFormat->nAvgBytesPerSec;
    f.Format.nBlockAlign = AWaveFormat->nBlockAlign;
    f.Format.wBitsPerSample = AWaveFormat->wBitsPerSample;
    // This replaces the tag copied a few lines above.
    f.Format.wFormatTag = kWaveFormatExtensible;
    f.Format.cbSize = 22;
    f.wValidBitsPerSample = f.Format.wBitsPerSample;
    // 2 channels give mask 3, and 6 give 63.
    const uint32_t shift = uint32_t(f.Format.nChannels) % 32u;
    f.dwChannelMask = (uint32_t(1) << shift) - 1u;
  } else {
    op->WaveFormat = DefaultFormat();
  }
  // Set after both branches; the default format already holds it.
  op->WaveFormat.SubFormat = kPcmSubFormat;
  return op;
}

// ---------------------------------------------------------------------------
// Pins.

TALOWAudioSourcePin::TALOWAudioSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                                         TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect)
    : TSLOWClockableSourcePin(AOwner, AOwnerLock, AInputOwnerLock, std::move(AOperationEvent),
                              std::move(AOnConnect)) {
  // Marks the pin as carrying the audio stream, the type the converters below are registered for.
  DeclareType(IID_IOWALAudioStream);
}

// Shutting down in this destructor keeps FSection and FResumeOperation alive while notifications
// on other threads finish.
TALOWAudioSourcePin::~TALOWAudioSourcePin() { ShutDown(); }

// The base handles the operation first; only then is a resume remembered or, on a stop, dropped.
// Non-null operations of other types leave the stored resume as it is.
TOWNotifyResult TALOWAudioSourcePin::IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  const TOWNotifyResult result = TSLOWClockableSourcePin::IntNotify(AOperation, AState);
  if (AOperation && AOperation->IsType<TOWSLResumeOperation>()) {
    std::lock_guard<std::mutex> g(FSection);
    FResumeOperation = AOperation;
  } else if (AOperation && AOperation->IsType<TOWStopOperation>()) {
    // old is declared before the guard, so the guard unlocks first and the moved-out reference is
    // released outside FSection.
    TOWOperationRef old;
    std::lock_guard<std::mutex> g(FSection);
    old = std::move(FResumeOperation);
  }
  return result;
}

// Returns a copy taken under the lock, so the caller holds its own reference.
TOWOperationRef TALOWAudioSourcePin::ResumeOperation() const {
  std::lock_guard<std::mutex> g(FSection);
  return FResumeOperation;
}

// Replays the remembered resume only after the base connection is made, so a sink linked
// mid-stream also receives it.
void TALOWAudioSourcePin::IntConnect(TOWPin& AOther) {
  TSLOWClockableSourcePin::IntConnect(AOther);
  TOWOperationRef resume = ResumeOperation();
  if (resume) NotifyPin(AOther, resume);
}

TALOWAudioSinkPin::TALOWAudioSinkPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock,
                                     TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect,
                                     TOWPinEvent AOnDisconnect)
    : TSLOWSinkPin(AOwner, AOwnerLock, std::move(AOperationEvent), std::move(AOnConnect), std::move(AOnDisconnect)) {
  DeclareType(IID_IOWALAudioStream);
}

// ---------------------------------------------------------------------------
// Converters.

namespace {
// Fails with a runtime_error when the data lacks the audio interface.
TRef<IALAudioBuffer> AudioOf(const TRef<ISLData>& AData) {
  TRef<IALAudioBuffer> a = AData.As<IALAudioBuffer>();
  if (!a) throw std::runtime_error("Interface not supported");
  return a;
}
}  // namespace

TOWAudioToIntFormatConverter::TOWAudioToIntFormatConverter() {
  FOutput.reset(new TSLOWIntegerSourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TALOWAudioSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TOWAudioToIntFormatConverter::Convert(const TRef<ISLData>& AData) {
  // Only channel 0 goes through, and an unsupported sample width yields a null reference.
  return TRef<ISLData>(AudioOf(AData)->ExtractIntegerChannel(0));
}

TOWAudioToRealFormatConverter::TOWAudioToRealFormatConverter() {
  FOutput.reset(new TSLOWRealSourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TALOWAudioSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TOWAudioToRealFormatConverter::Convert(const TRef<ISLData>& AData) {
  // Channel 0 only, as reals at integer scale.
  return TRef<ISLData>(AudioOf(AData)->ExtractRealChannel(0));
}

TOWAudioToBinaryFormatConverter::TOWAudioToBinaryFormatConverter() {
  FOutput.reset(new TSLOWBinarySourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TALOWAudioSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TOWAudioToBinaryFormatConverter::Convert(const TRef<ISLData>& AData) {
  // Passes the whole data object to the block buffer's universal copy, rather than one channel.
  return TRef<ISLData>(TSLBlockBuffer::CreateUniversal(AData));
}

// The SL stream types come first, because the audio stream is registered against
// IID_IOWSLChannelStream and the converters target SL streams.
void ALRegisterStreamTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    SLRegisterStreamTypes();
    OWRegisterStream(IID_IOWALAudioStream, "IOWALAudioStream", IID_IOWSLChannelStream);
    OWSetStreamSendFunction(IID_IOWALAudioStream, &SLStreamSendFunction);
    OWRegisterTypeConverter<TOWAudioToIntFormatConverter>("TOWAudioToIntFormatConverter", IID_IOWALAudioStream,
                                                          IID_IOWSLIntegerStream);
    OWRegisterTypeConverter<TOWAudioToRealFormatConverter>("TOWAudioToRealFormatConverter", IID_IOWALAudioStream,
                                                           IID_IOWSLRealStream);
    OWRegisterTypeConverter<TOWAudioToBinaryFormatConverter>("TOWAudioToBinaryFormatConverter",
                                                             IID_IOWALAudioStream, IID_IOWSLBinaryStream);
  });
}

}  // namespace kv
