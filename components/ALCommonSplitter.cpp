#include "components/ALCommonSplitter.h"

#include "kernels/ALPcm.h"

namespace kv {

namespace {

// One sample at integer scale: 8-bit samples around 127, 24-bit packed
// samples sign-extended.
double SampleValue(const uint8_t* p, uint32_t ABits) {
  switch (ABits) {
    case 8: return double(int32_t(p[0]) - 127);
    case 16: return double(int16_t(uint16_t(p[0] | (uint16_t(p[1]) << 8))));
    case 24: return double(Read24BitSample(p));
    case 32: return double(int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)));
    default: return 0.0;
  }
}

double FullScale(uint32_t ABits) {
  switch (ABits) {
    case 8: return 128.0;
    case 16: return 32768.0;
    case 24: return 8388608.0;
    case 32: return 2147483648.0;
    default: return 1.0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TALBasicCommonSplitter

TALBasicCommonSplitter::TALBasicCommonSplitter(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FInputPin = std::make_unique<TALOWAudioSinkPin>(
      this, FLock.get(), [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return InputPinDispatch(AOperation);
      });
}

TALBasicCommonSplitter::~TALBasicCommonSplitter() {
  if (FInputPin) FInputPin->DisconnectAll();
  FOutputPins.Disconnect();
}

void TALBasicCommonSplitter::BeforeDestruction() {
  // Links go first, while the splitter is whole.
  FInputPin->DisconnectAll();
  FOutputPins.Disconnect();
  TLockComponent::BeforeDestruction();
}

TALWaveFormatExtensible TALBasicCommonSplitter::WaveFormat() const { return LockedGet(*FLock, FWaveFormat); }

TOWBasicPinNotificationEvent TALBasicCommonSplitter::OutputHandler() {
  return [this](TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
    return OutputPinDispatch(APin, ADataTypeID, AState, AOperation);
  };
}

TOWNotifyResult TALBasicCommonSplitter::InputPinDispatch(const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  if (auto* start = OWOperationAs<TOWStartWaveOperation>(AOperation)) {
    AudioStreamStart(&start->WaveFormat);
  } else if (AOperation->IsType<TOWStopOperation>()) {
    SendStop();
  } else if (AOperation->IsType<TOWSLResumeOperation>()) {
    SendResume();
  } else if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    if (TRef<ISLData> data = SLOperationData(AOperation)) {
      ProcessBuffer(TRef<IALAudioBuffer>(TALAudioBuffer::CreateUniversal(data)));
    }
  }
  return 0;
}

TOWNotifyResult TALBasicCommonSplitter::OutputPinDispatch(TOWPin& APin, const TGUID& ADataTypeID,
                                                          TOWNotifyState AState, const TOWOperationRef& AOperation) {
  (void)ADataTypeID;
  (void)AState;
  if (!AOperation) return 0;
  if (AOperation->IsType<TOWQueryStreamOperation>()) {
    const int32_t index = FOutputPins.IndexOf(&APin);
    if (index >= 0 && uint32_t(index) >= FWaveFormat.Format.nChannels) {
      APin.Notify(TOWOperationRef(new TOWIgnoreStreamOperation()));
    }
    return 0;
  }
  if (FInputPin->IsConnected()) return FInputPin->Notify(AOperation);
  return InputPinDispatch(AOperation);
}

void TALBasicCommonSplitter::NotifyOutputs(const TOWOperationRef& AOperation) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  // Each notify releases the lock while it travels: the list is read afresh
  // for every pin (pins removed meanwhile are gone from it).
  for (size_t i = 0; TOWPin* pin = FOutputPins[i]; ++i) pin->Notify(AOperation);
}

void TALBasicCommonSplitter::AudioStreamStart(const TALWaveFormatExtensible* AFormat) {
  if (!AFormat) return;
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FWaveFormat = *AFormat;
  NotifyOutputs(TOWOperationRef(new TOWStartSampleRateOperation(double(FWaveFormat.Format.nSamplesPerSec))));
}

void TALBasicCommonSplitter::SendStop() { NotifyOutputs(TOWOperationRef(new TOWStopOperation())); }

void TALBasicCommonSplitter::SendResume() { NotifyOutputs(TOWOperationRef(new TOWSLResumeOperation())); }

void TALBasicCommonSplitter::ProcessBuffer(const TRef<IALAudioBuffer>& ABuffer) {
  if (!ABuffer) return;
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  // The pins release the lock while they deliver: the block is read with the
  // format it arrived under.
  const TALWaveFormatExtensible format = FWaveFormat;
  const uint32_t width = format.Format.wBitsPerSample;
  if (width != 8 && width != 16 && width != 24 && width != 32) return;
  const uint32_t channels = format.Format.nChannels;
  for (uint32_t i = 0; i < channels; ++i) {
    TOWPin* pin = FOutputPins[i];
    if (!pin) break;
    if (!pin->IsConnected() && !SendUnconnected(int32_t(i))) continue;
    switch (width) {
      case 8: ProcessChannel8(int32_t(i), ABuffer, format); break;
      case 16: ProcessChannel16(int32_t(i), ABuffer, format); break;
      case 24: ProcessChannel24(int32_t(i), ABuffer, format); break;
      default: ProcessChannel32(int32_t(i), ABuffer, format); break;
    }
  }
}

void TALBasicCommonSplitter::ProcessChannel8(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                             const TALWaveFormatExtensible& AFormat) {
  ExtractReal(AIndex, ABuffer, AFormat);
}
void TALBasicCommonSplitter::ProcessChannel16(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                              const TALWaveFormatExtensible& AFormat) {
  ExtractReal(AIndex, ABuffer, AFormat);
}
void TALBasicCommonSplitter::ProcessChannel24(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                              const TALWaveFormatExtensible& AFormat) {
  ExtractReal(AIndex, ABuffer, AFormat);
}
void TALBasicCommonSplitter::ProcessChannel32(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                              const TALWaveFormatExtensible& AFormat) {
  ExtractReal(AIndex, ABuffer, AFormat);
}

void TALBasicCommonSplitter::ExtractReal(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                         const TALWaveFormatExtensible& AFormat) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  const uint32_t align = AFormat.Format.nBlockAlign;
  const uint32_t width = AFormat.Format.wBitsPerSample;
  const uint32_t bytes = width / 8;
  if (align == 0 || uint64_t(AIndex + 1) * bytes > align) return;
  const uint32_t frames = ABuffer->GetByteSize() / align;
  TRef<TSLRealBuffer> out = TSLRealBuffer::CreateSize(frames);
  double* dst = out->Write();
  const uint8_t* src = ABuffer->Read() + uint64_t(bytes) * uint32_t(AIndex);
  const bool normalize = NormalizeReal();
  const double scale = FullScale(width);
  for (uint32_t f = 0; f < frames; ++f) {
    const double v = SampleValue(src + uint64_t(f) * align, width);
    dst[f] = normalize ? v / scale : v;
  }
  SendRealChannel(AIndex, TRef<ISLRealBuffer>(out.get()));
}

// ---------------------------------------------------------------------------
// TALCommonSplitter

TALCommonSplitter::TALCommonSplitter(TLockComponent* AOwner, bool ACreatePins) : TALBasicCommonSplitter(AOwner) {
  if (ACreatePins) SetPinCount(2);
}

int32_t TALCommonSplitter::CountChannels() const {
  TLockSection section = TLockSection::Read(*FLock);
  return int32_t(FOutputPins.Count());
}

void TALCommonSplitter::SetPinCount(int32_t ACount) {
  if (ACount < 1) ACount = 1;
  if (ACount > 32) ACount = 32;
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  while (FOutputPins.Count() > size_t(ACount)) FOutputPins.Delete(FOutputPins.Count() - 1);
  while (FOutputPins.Count() < size_t(ACount)) {
    TOWPin* pin = CreateSourcePin();
    pin->AddFunctionSource(*FInputPin);
    FOutputPins.Add(pin);
  }
}

TOWPin* TALCommonSplitter::CreateSourcePin() {
  return new TSLOWRealSourcePin(this, FLock.get(), nullptr, OutputHandler());
}

}  // namespace kv
