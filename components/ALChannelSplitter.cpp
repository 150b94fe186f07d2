#include "components/ALChannelSplitter.h"

#include <cstring>

namespace kv {

TALChannelSplitter::TALChannelSplitter(TLockComponent* AOwner) : TALCommonSplitter(AOwner, false) { SetPinCount(2); }

TALWaveFormatExtensible TALChannelSplitter::MonoFormat(const TALWaveFormatExtensible& AFormat) {
  TALWaveFormatExtensible mono = AFormat;
  const uint32_t bytes = AFormat.Format.wBitsPerSample / 8u;
  mono.Format.nChannels = 1;
  mono.Format.nBlockAlign = uint16_t(bytes);
  mono.Format.nAvgBytesPerSec = uint32_t(uint64_t(bytes) * AFormat.Format.nSamplesPerSec);
  mono.dwChannelMask = 1;
  return mono;
}

void TALChannelSplitter::AudioStreamStart(const TALWaveFormatExtensible* AFormat) {
  if (!AFormat) return;
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FWaveFormat = *AFormat;
  const TALWaveFormatExtensible mono = MonoFormat(FWaveFormat);
  // Every output is announced, also those beyond the stream's channels.
  NotifyOutputs(TOWOperationRef(new TOWStartWaveOperation(&mono, false)));
}

TOWPin* TALChannelSplitter::CreateSourcePin() {
  return new TALOWAudioSourcePin(this, FLock.get(), nullptr, OutputHandler());
}

void TALChannelSplitter::ProcessChannel8(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                         const TALWaveFormatExtensible& AFormat) {
  ExtractChannel(AIndex, ABuffer, AFormat);
}
void TALChannelSplitter::ProcessChannel16(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                          const TALWaveFormatExtensible& AFormat) {
  ExtractChannel(AIndex, ABuffer, AFormat);
}
void TALChannelSplitter::ProcessChannel24(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                          const TALWaveFormatExtensible& AFormat) {
  ExtractChannel(AIndex, ABuffer, AFormat);
}
void TALChannelSplitter::ProcessChannel32(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                          const TALWaveFormatExtensible& AFormat) {
  ExtractChannel(AIndex, ABuffer, AFormat);
}

void TALChannelSplitter::ExtractChannel(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer,
                                        const TALWaveFormatExtensible& AFormat) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  TOWPin* pin = FOutputPins[size_t(AIndex)];
  auto* source = InterfaceCast<TSLOWSourcePin>(pin);
  if (!source) return;
  const uint32_t align = AFormat.Format.nBlockAlign;
  const uint32_t width = AFormat.Format.wBitsPerSample;
  const uint32_t bytes = width / 8;
  if (align == 0 || uint64_t(AIndex + 1) * bytes > align) return;
  const uint32_t frames = ABuffer->GetByteSize() / align;
  // The mono block keeps the stream's container width, whatever the valid
  // bits say, so each sample is copied into a slot of its own size.
  uint32_t valid = AFormat.wValidBitsPerSample;
  if (ContainerBits(valid) != width) valid = width;
  TRef<TALAudioBuffer> mono = TALAudioBuffer::CreateSizeEx(int32_t(AFormat.Format.nSamplesPerSec),
                                                           TALSpeakers(AFormat.dwChannelMask), int32_t(frames), 1,
                                                           int32_t(valid));
  uint8_t* dst = mono->Write();
  const uint8_t* src = ABuffer->Read() + uint64_t(bytes) * uint32_t(AIndex);
  for (uint32_t f = 0; f < frames; ++f) std::memcpy(dst + uint64_t(f) * bytes, src + uint64_t(f) * align, bytes);
  source->SubmitBuffer(TRef<ISLData>(mono.get()));
}

}  // namespace kv
