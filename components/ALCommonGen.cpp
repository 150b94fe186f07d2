#include "components/ALCommonGen.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels/ipps.h"

namespace kv {

TALCommonGen::TALCommonGen(TLockComponent* AOwner) : TSLBasicCommonGen(AOwner) {
  FAudioFormat = std::make_unique<TALAudioFormat>(FLock.get(), [this] { AudioFormatChanged(); });
  FOutputPin = std::make_unique<TALOWAudioSourcePin>(
      this, FLock.get(), nullptr,
      [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return OutputPinOperation(AOperation);
      });
  FOutputPin->AddFunctionSource(*FClockPin);
  FIntVarBuffer = TRef<ISLBlockBuffer>(TSLBlockBuffer::CreateSize(FAudioFormat->GetBufferSize() * 2u));
}

TALCommonGen::~TALCommonGen() {
  if (FOutputPin) FOutputPin->DisconnectAll();
  if (FClockPin) FClockPin->DisconnectAll();
}

void TALCommonGen::BeforeDestruction() {
  TSLBasicCommonGen::BeforeDestruction();
  // No operation reaches the handlers once the state they use starts to go.
  FOutputPin->DisconnectAll();
  FClockPin->DisconnectAll();
}

TOWNotifyResult TALCommonGen::SendOutputOperation(const TOWOperationRef& AOperation) {
  return FOutputPin->Notify(AOperation);
}

void TALCommonGen::StreamStart() {
  ResetGenerator(int32_t(FAudioFormat->GetBufferSize()));
  SetRate(double(FAudioFormat->GetSampleRate()));
  const TALWaveFormatExtensible format = FAudioFormat->WaveFormatCopy();
  FOutputPin->Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
}

void TALCommonGen::StartPump() {
  // Only a running stream is paced.
  if (!FIsRunning || !FIsPump || IsExternalClock() || HasClockGen()) return;
  const double rate = GetSampleRate();
  const int32_t blockSize = GetBufferSize();
  // Without a rate there is no time base: nothing paces the stream.
  if (!(rate > 0.0) || blockSize < 1) return;
  const double interval = std::nearbyint(9999999.0 / (rate / double(blockSize)));
  const int64_t ticks = interval < 1.0 ? 1 : (interval > 9.0e18 ? INT64_C(9000000000000000000) : int64_t(interval));
  TRef<TSLClockGen> clock(new TSLClockGen(ComponentThreadName(*this, "Clock"), ticks,
                                          TSLClockEvent([this](TSLClockGen& AClock) { ClockTick(AClock); })));
  // Never released here: its first tick may already wait for this section.
  ReleaseClockInMainThread(SetClockGen(std::move(clock)));
}

TRef<ISLBlockBuffer> TALCommonGen::EnsureWorkBuffer(uint32_t AFrames) {
  const uint64_t bytes = uint64_t(AFrames) * 2u;
  if (!FIntVarBuffer || FIntVarBuffer->GetSize() != bytes) {
    FIntVarBuffer = TRef<ISLBlockBuffer>(TSLBlockBuffer::CreateSize(uint32_t(bytes)));
  }
  return FIntVarBuffer;
}

void TALCommonGen::AudioFormatChanged() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FIntVarBuffer = TRef<ISLBlockBuffer>(TSLBlockBuffer::CreateSize(FAudioFormat->GetBufferSize() * 2u));
}

void TALCommonGen::ProduceBuffer() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (FInStopping || !FIsRunning) return;
  const TALWaveFormatExtensible f = FAudioFormat->WaveFormatCopy();
  const uint32_t frames = FAudioFormat->GetBufferSize();
  TRef<IALAudioBuffer> buffer(TALAudioBuffer::CreateSizeEx(int32_t(f.Format.nSamplesPerSec),
                                                           TALSpeakers(f.dwChannelMask), int32_t(frames),
                                                           int32_t(f.Format.nChannels), int32_t(f.wValidBitsPerSample)));
  bool send = true;
  bool stop = false;
  Generate(buffer, send, stop);
  // Generated blocks carry no time.
  if (TRef<IMLTimeStamp> stamp = buffer->GetTimeStamp()) stamp->SetAvailable(false);
  if (send) SendBlock(TOWOperationRef(new TOWSuppliedBufferOperation(TRef<ISLData>(buffer))));
  if (stop) RequestStop();
}

void TALCommonGen::CopyToChannels(const TRef<ISLBlockBuffer>& AWork, const TRef<IALAudioBuffer>& ABuffer) {
  if (!AWork || !ABuffer) return;
  const uint32_t frames = std::min<uint32_t>(ABuffer->GetSize(), AWork->GetSize() / 2u);
  const uint32_t channels = std::min(FAudioFormat->GetChannels(), ABuffer->GetChannels());
  if (frames == 0 || channels == 0) return;
  const uint32_t width = ABuffer->GetSampleBitWidth();
  const uint32_t step = ABuffer->GetDataStep();
  const uint8_t* source = AWork->Read();
  uint8_t* data = ABuffer->Modify();
  for (uint32_t c = 0; c < channels; ++c) {
    if (width == 16) {
      ippiCopy_16s_C1R(reinterpret_cast<const Ipp16s*>(source), 2, reinterpret_cast<Ipp16s*>(data + c * 2u),
                       int(step), IppiSize{1, int(frames)});
    } else {
      TALAudioBuffer::ConvertSampleBits(source, 16, 2, data + uint64_t(c) * (width / 8u), width, step, frames);
    }
  }
}

}  // namespace kv
