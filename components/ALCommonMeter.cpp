#include "components/ALCommonMeter.h"

#include <algorithm>
#include <cmath>

#include "kernels/ALPcm.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"

namespace kv {

namespace {
constexpr int32_t kValueEventSlot = 1;
// Frames a period may span: its float buffer stays within 32-bit byte sizes.
constexpr uint64_t kMaxBlockSize = 0x3FFFFFFFu;
}  // namespace

// ---------------------------------------------------------------------------
// TALMeterBufferQueue

void TALMeterBufferQueue::Push(const TRef<IALAudioBuffer>& ABuffer) {
  if (!ABuffer) return;
  FSamplesInBuffer += ABuffer->GetSize();
  FBufferList.push_back(ABuffer);
}

void TALMeterBufferQueue::Pop() {
  TRef<IALAudioBuffer> dropped;
  Pop(dropped);
}

bool TALMeterBufferQueue::Pop(TRef<IALAudioBuffer>& ABuffer) {
  ABuffer = nullptr;
  if (FBufferList.empty()) return false;
  ABuffer = std::move(FBufferList.front());
  FBufferList.pop_front();
  FSamplesInBuffer -= ABuffer->GetSize();
  return true;
}

bool TALMeterBufferQueue::GetBuffer(int32_t AIndex, TRef<IALAudioBuffer>& ABuffer) const {
  if (AIndex < 0 || size_t(AIndex) >= FBufferList.size()) {
    ABuffer = nullptr;
    return false;
  }
  ABuffer = FBufferList[size_t(AIndex)];
  return true;
}

void TALMeterBufferQueue::Clear() {
  FBufferList.clear();
  FSamplesInBuffer = 0;
}

// ---------------------------------------------------------------------------
// TALCommonMeter

TALCommonMeter::TALCommonMeter(TLockComponent* AOwner) : TLPInputOutputLockComponent(AOwner) {
  FInputPin = std::make_unique<TALOWAudioSinkPin>(
      this, FInputLock.get(), [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return InputPinDispatch(AOperation);
      });
  SetCountChannels(2);
}

TALCommonMeter::~TALCommonMeter() {
  if (FInputPin) FInputPin->DisconnectAll();
  FOutputPins.Disconnect();
}

void TALCommonMeter::BeforeDestruction() {
  FInputPin->DisconnectAll();
  FOutputPins.Disconnect();
  TLPInputOutputLockComponent::BeforeDestruction();
}

TOWRealRangedSourcePin* TALCommonMeter::OutputPin(size_t AIndex) const {
  return static_cast<TOWRealRangedSourcePin*>(FOutputPins[AIndex]);
}

int32_t TALCommonMeter::CountChannels() const {
  TLockSection section = TLockSection::Read(*FLock);
  return int32_t(FOutputPins.Count());
}

void TALCommonMeter::SetCountChannels(int32_t AValue) {
  AValue = std::clamp(AValue, 1, kMeterMaxChannels);
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  while (FOutputPins.Count() > size_t(AValue)) FOutputPins.Delete(FOutputPins.Count() - 1);
  while (FOutputPins.Count() < size_t(AValue)) {
    auto* pin = new TOWRealRangedSourcePin(this, {}, FOutputLock.get(), FInputLock.get());
    pin->AddFunctionSource(*FInputPin);
    FOutputPins.Add(pin);
  }
  UpdateRunningChannelCount();
}

void TALCommonMeter::UpdateRunningChannelCount() {
  FRunningChannelCount = int32_t(std::min<size_t>(FOutputPins.Count(), FWaveFormat.Format.nChannels));
}

TALMeterValueChangeEvent TALCommonMeter::OnValueChange() const {
  std::lock_guard<std::mutex> g(FEventMutex);
  return FOnValueChange;
}

void TALCommonMeter::SetOnValueChange(TALMeterValueChangeEvent AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  std::lock_guard<std::mutex> g(FEventMutex);
  FOnValueChange = std::move(AValue);
}

void TALCommonMeter::SetTimePeriod(uint32_t AValue) {
  SetProperty(FTimePeriod, AValue, [this] { AllocateChannelBuffers(); });
}

uint32_t TALCommonMeter::GetBlockSize() {
  const uint64_t n = uint64_t(FTimePeriod) * FWaveFormat.Format.nSamplesPerSec / 1000u;
  if (n == 0) return 1;
  return uint32_t(std::min(n, kMaxBlockSize));
}

void TALCommonMeter::AllocateChannelBuffers() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  UpdateRunningChannelCount();
  const uint32_t bytes = GetBlockSize() * 4u;
  FInternalBuffers.clear();
  for (uint32_t i = 0; i < FWaveFormat.Format.nChannels; ++i)
    FInternalBuffers.push_back(TRef<ISLBlockBuffer>(TSLBlockBuffer::CreateSize(bytes)));
}

float* TALCommonMeter::ChannelBuffer(size_t AChannel) {
  if (AChannel >= FInternalBuffers.size()) return nullptr;
  return reinterpret_cast<float*>(FInternalBuffers[AChannel]->Modify());
}

void TALCommonMeter::AudioStreamStart(const TALWaveFormatExtensible* AFormat) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (AFormat) {
    FWaveFormat = *AFormat;
    const uint32_t bits = FWaveFormat.Format.wBitsPerSample;
    FMax = bits >= 1 && bits <= 63 ? double((int64_t(1) << (bits - 1)) - 1) : 0.0;
  }
  FBufferQueue.Clear();
  // A period of the new stream starts at its first frame.
  FLastBufferPos = 0;
  MainThreadNotify().Clear();
  AllocateChannelBuffers();
}

void TALCommonMeter::AudioStreamStop() { MainThreadNotify().Clear(); }

TOWNotifyResult TALCommonMeter::InputPinDispatch(const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  if (auto* start = OWOperationAs<TOWStartWaveOperation>(AOperation)) {
    AudioStreamStart(&start->WaveFormat);
  } else if (AOperation->IsType<TOWStopOperation>()) {
    AudioStreamStop();
  } else if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    TRef<ISLData> data = SLOperationData(AOperation);
    if (!data) return 0;
    TLockSection section = TLockSection::Write(*FOutputLock);
    if (!section) return 0;
    FBufferQueue.Push(TRef<IALAudioBuffer>(TALAudioBuffer::CreateUniversal(data)));
    ProcessQueue();
  }
  return 0;
}

void TALCommonMeter::ConvertBlock() {
  const int64_t n = GetBlockSize();
  if (FBufferQueue.SamplesInBuffer() < n + FLastBufferPos) return;
  TRef<IALAudioBuffer> buffer;
  if (!FBufferQueue.GetBuffer(0, buffer)) return;
  const uint32_t align = FWaveFormat.Format.nBlockAlign;
  const uint32_t width = FWaveFormat.Format.wBitsPerSample;
  const uint32_t bytes = width / 8;
  int64_t sum = 0;
  while (sum < n) {
    const int64_t frames = buffer->GetSize();
    if (FLastBufferPos >= frames) {
      FBufferQueue.Pop();
      FLastBufferPos = 0;
      if (!FBufferQueue.GetBuffer(0, buffer)) return;
      continue;
    }
    const int64_t c = std::min(n - sum, frames - FLastBufferPos);
    // Frames of this block that the stream's layout can address.
    const int64_t readable = align ? int64_t(buffer->GetByteSize() / align) : 0;
    const int64_t convert = std::clamp<int64_t>(std::min(c, readable - FLastBufferPos), 0, c);
    const size_t channels = std::min<size_t>(size_t(std::max(FRunningChannelCount, 0)), FInternalBuffers.size());
    for (size_t i = 0; i < channels && convert > 0 && uint64_t(i + 1) * bytes <= align; ++i) {
      const uint8_t* src = buffer->Read() + uint64_t(FLastBufferPos) * align + i * bytes;
      float* dst = ChannelBuffer(i);
      if (!dst || uint64_t(sum + convert) * 4 > FInternalBuffers[i]->GetSize()) continue;
      dst += sum;
      const IppiSize roi{1, int(convert)};
      const int step = int(align);
      switch (width) {
        case 8: ippiConvert_8u32f_C1R(src, step, dst, 4, roi); break;
        case 16: ippiConvert_16s32f_C1R(reinterpret_cast<const Ipp16s*>(src), step, dst, 4, roi); break;
        case 24: Convert_24s32f_C1R(src, step, dst, 4, roi); break;
        case 32: Convert_32s32f_C1R(reinterpret_cast<const Ipp32s*>(src), step, dst, 4, roi); break;
        default: break;
      }
    }
    FLastBufferPos += c;
    sum += c;
  }
}

void TALCommonMeter::GetChannelValues(TALChannelReals& AValues) {
  ConvertBlock();
  CalculateValues(AValues);
  if (FMode != vmDecibel) return;
  const double low = -20.0 * std::log10(FMax);
  const int32_t used = std::min(FRunningChannelCount, kMeterMaxChannels);
  for (int32_t i = 0; i < used; ++i)
    AValues[size_t(i)] = AValues[size_t(i)] > 0.0 ? 20.0 * std::log10(2.0 * AValues[size_t(i)] / FMax) : low;
}

void TALCommonMeter::ProcessQueue() {
  while (FBufferQueue.SamplesInBuffer() > int64_t(GetBlockSize()) + FLastBufferPos) {
    // Each period's values are a record of their own: a queued call reports
    // the period it was queued for, whatever the meter measures meanwhile.
    // The range is taken with the values (the lock is held from here until
    // the first pin delivers).
    double low, high;
    if (FMode == vmDecibel) {
      low = -20.0 * std::log10(FMax);
      high = 20.0 * std::log10(2.0 * FMax / FMax);
    } else {
      low = 0.0;
      high = FMax;
    }
    TALChannelReals values{};
    const int32_t used = std::min(FRunningChannelCount, kMeterMaxChannels);
    GetChannelValues(values);
    const TALMeterValueChangeEvent event = OnValueChange();
    const TSLSynchronizeType sync = FSynchronizeType;
    for (int32_t i = 0; i < used; ++i) {
      const double v = values[size_t(i)];
      if (TOWRealRangedSourcePin* pin = OutputPin(size_t(i))) {
        const double current = pin->Value();
        if (!std::isnan(v) && !std::isnan(current) && v != current) pin->SubmitValueRange(v, low, high);
      }
      if (sync == stNone && event) CallUnlocked([&] { event(this, i, v, low, high); });
    }
    if (event) {
      TMainThreadProc call = [this, values, used, low, high] { RunValueEvents(values, used, low, high); };
      CallUnlocked([&] { MainThreadNotify().Execute(std::move(call), false, sync == stSingleBuffer, kValueEventSlot); });
    }
  }
}

void TALCommonMeter::RunValueEvents(const TALChannelReals& AValues, int32_t AUsed, double AMin, double AMax) {
  for (int32_t i = 0; i < AUsed; ++i) {
    if (TALMeterValueChangeEvent event = OnValueChange()) event(this, i, AValues[size_t(i)], AMin, AMax);
  }
}

}  // namespace kv
