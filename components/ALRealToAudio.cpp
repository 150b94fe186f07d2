#include "components/ALRealToAudio.h"

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/ALPcm.h"

namespace kv {

namespace {

// The scale and the stored range of a width; Scale 0 for a width that
// stores nothing.
struct TStoredRange {
  double Scale = 0.0, Low = 0.0, High = 0.0;
};

TStoredRange StoredRangeOf(uint32_t ABits) {
  switch (ABits) {
    case 8: return {128.0, -127.0, 128.0};
    case 16: return {32768.0, -32768.0, 32767.0};
    case 24: return {8388608.0, -8388608.0, 8388607.0};
    case 32: return {2147483648.0, -2147483648.0, 2147483647.0};
    default: return {};
  }
}

// Round to nearest, half to even, in the program's rounding mode (to
// nearest): below 2^52 adding and taking away 2^52 leaves the rounded
// magnitude, above it every value is whole; the same value as
// std::nearbyint, but for the sign of a zero, without a library call.
inline double RoundHalfEven(double AValue) {
  constexpr double kWhole = 4503599627370496.0;  // 2^52
  const double a = std::fabs(AValue);
  if (!(a < kWhole)) return AValue;
  return std::copysign((a + kWhole) - kWhole, AValue);
}

inline int64_t Stored(double AValue, const TStoredRange& ARange, bool ANormalize) {
  const double r = RoundHalfEven(ANormalize ? AValue * ARange.Scale : AValue);
  if (std::isnan(r)) return 0;
  if (r < ARange.Low) return int64_t(ARange.Low);
  if (r > ARange.High) return int64_t(ARange.High);
  return int64_t(r);
}

// Writes the samples of AValues into channel AIndex of the interleaved block.
void WriteChannel(uint8_t* AData, uint32_t AIndex, const TALWaveFormatExtensible& AFormat, const double* AValues,
                  uint32_t ACount, bool ANormalize) {
  const uint32_t width = AFormat.Format.wBitsPerSample;
  if (width != 8 && width != 16 && width != 24 && width != 32) return;
  const uint32_t bytes = width / 8;
  const uint32_t align = AFormat.Format.nBlockAlign;
  if (uint64_t(AIndex + 1) * bytes > align) return;
  uint8_t* p = AData + uint64_t(AIndex) * bytes;
  const TStoredRange range = StoredRangeOf(width);
  for (uint32_t k = 0; k < ACount; ++k, p += align) {
    const int64_t r = Stored(AValues[k], range, ANormalize);
    const uint32_t u = uint32_t(r);
    switch (width) {
      case 8: p[0] = uint8_t(r + 127); break;
      case 16:
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        break;
      case 24: Write24BitSample(Ipp32s(r), p); break;
      default:
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        p[2] = uint8_t(u >> 16);
        p[3] = uint8_t(u >> 24);
        break;
    }
  }
}

}  // namespace

int64_t TALRealToAudio::StoredSample(double AValue, uint32_t ABits, bool ANormalize) {
  const TStoredRange range = StoredRangeOf(ABits);
  if (range.Scale == 0.0) return 0;
  return Stored(AValue, range, ANormalize);
}

TALRealToAudio::TALRealToAudio(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FOutputPin = std::make_unique<TALOWAudioSourcePin>(
      this, FLock.get(), nullptr,
      [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return OutputPinDispatch(AOperation);
      });
  FAudioFormat = std::make_unique<TALAudioFormat>(FLock.get(), [this] { DoFormatChange(); });
  DoFormatChange();
}

TALRealToAudio::~TALRealToAudio() {
  FInputPins.Disconnect();
  if (FOutputPin) FOutputPin->DisconnectAll();
}

void TALRealToAudio::BeforeDestruction() {
  // Unlinking the inputs delivers their stops, which flush what is queued.
  FInputPins.Disconnect();
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (section && FRunning) SendStop();
  }
  FOutputPin->DisconnectAll();
  TLockComponent::BeforeDestruction();
}

TSLOWQueuedRealSinkPin* TALRealToAudio::QueuedPin(size_t AIndex) const {
  return static_cast<TSLOWQueuedRealSinkPin*>(FInputPins[AIndex]);
}

TSLOWQueuedRealSinkPin* TALRealToAudio::InputPin(size_t AIndex) const { return QueuedPin(AIndex); }

void TALRealToAudio::DoFormatChange() {
  // Inputs about to go are unlinked first, outside the lock: unlinking waits
  // for a delivery still running through the input, and that delivery takes
  // the lock back before it ends.
  for (size_t i = FAudioFormat->GetChannels(); TOWPin* pin = FInputPins[i]; ++i) pin->DisconnectAll();
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  const size_t channels = FAudioFormat->GetChannels();
  while (FInputPins.Count() > channels) FInputPins.Delete(FInputPins.Count() - 1);
  while (FInputPins.Count() < channels) {
    auto* pin = new TSLOWQueuedRealSinkPin(
        this,
        [this](TOWPin& APin, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
          return InputPinDispatch(APin, AOperation);
        },
        FLock.get());
    FInputPins.Add(pin);
    FOutputPin->AddFunctionSource(*pin);
  }
  UpdateSampleCounts();
}

TOWNotifyResult TALRealToAudio::InputPinDispatch(TOWPin& APin, const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  auto* pin = InterfaceCast<TSLOWQueuedRealSinkPin>(&APin);
  if (!pin) return 0;
  const bool start = AOperation->IsType<TOWStartSampleRateOperation>();
  const bool stop = AOperation->IsType<TOWStopOperation>();
  const bool buffer = AOperation->IsType<TOWSuppliedBufferOperation>();
  if (start || stop || buffer) {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return 0;
    if (start) {
      pin->Queue().StartRate(static_cast<TOWStartSampleRateOperation*>(AOperation.get())->SampleRate);
      StartIfReady();
    } else if (stop) {
      pin->Queue().PrepareStop();
      FlushStop();
    } else if (TRef<ISLData> data = SLOperationData(AOperation)) {
      pin->Queue().AddBuffer(TRef<ISLDataBuffer>(TSLRealBuffer::CreateUniversal(data)));
      pin->Queue().SetServed(true);
      TrySend();
    }
    // The output stream has its own start and stop.
    return 0;
  }
  return FOutputPin->Notify(AOperation);
}

TOWNotifyResult TALRealToAudio::OutputPinDispatch(const TOWOperationRef& AOperation) {
  const size_t count = FInputPins.Count();
  for (size_t i = 0; i < count; ++i)
    if (auto* pin = QueuedPin(i)) pin->Queue().SetServed(false);
  TOWNotifyResult result = 0;
  for (size_t i = 0; i < count; ++i) {
    auto* pin = QueuedPin(i);
    if (pin && !pin->Queue().Served()) result |= pin->Notify(AOperation);
  }
  return result;
}

void TALRealToAudio::UpdateSampleCounts() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FCalculatedRate = 0.0;
  bool allRunning = true;
  const size_t count = FInputPins.Count();
  for (size_t i = 0; i < count; ++i) {
    auto* pin = QueuedPin(i);
    if (!pin->IsConnected()) continue;
    if (pin->Queue().IsRunning()) {
      if (pin->Queue().GetRate() > FCalculatedRate) FCalculatedRate = pin->Queue().GetRate();
    } else {
      allRunning = false;
    }
  }
  if (!allRunning) return;
  const int32_t block = int32_t(FAudioFormat->GetBufferSize());
  for (size_t i = 0; i < count; ++i) {
    auto* pin = QueuedPin(i);
    if (pin->IsConnected() && pin->Queue().IsRunning())
      pin->Queue().CalculateSampleCount(block, float(FCalculatedRate));
  }
}

void TALRealToAudio::StartIfReady() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  UpdateSampleCounts();
  if (FRunning) return;
  const size_t count = FInputPins.Count();
  for (size_t i = 0; i < count; ++i) {
    auto* pin = QueuedPin(i);
    if (pin->IsConnected() && !pin->Queue().IsRunning()) return;
  }
  const double rate = std::nearbyint(FCalculatedRate);
  FAudioFormat->SetSampleRate(rate > 0.0 && rate < 4294967296.0 ? uint32_t(rate) : 0u);
  const TALWaveFormatExtensible format = FAudioFormat->WaveFormatCopy();
  FOutputPin->Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  FRunning = true;
}

void TALRealToAudio::TrySend() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  const size_t count = FInputPins.Count();
  for (size_t i = 0; i < count; ++i) {
    auto* pin = QueuedPin(i);
    if (pin->IsConnected() && !pin->Queue().IsReady()) return;
  }
  CalculateSendOutput(0);
}

void TALRealToAudio::CalculateSendOutput(int32_t ABlockSize) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section || !FRunning) return;
  const TALWaveFormatExtensible format = FAudioFormat->WaveFormatCopy();
  const uint32_t size = ABlockSize == 0 ? FAudioFormat->GetBufferSize() : uint32_t(ABlockSize);
  TRef<TALAudioBuffer> block =
      TALAudioBuffer::CreateSizeEx(int32_t(format.Format.nSamplesPerSec), TALSpeakers(format.dwChannelMask),
                                   int32_t(size), int32_t(format.Format.nChannels), int32_t(format.wValidBitsPerSample));
  TRef<ISLRealBuffer> real(TSLRealBuffer::CreateValue(0.0, size));
  const bool normalize = FNormalize;
  uint8_t* data = block->Modify();
  const size_t count = FInputPins.Count();
  for (size_t i = 0; i < count && i < format.Format.nChannels; ++i) {
    auto* pin = QueuedPin(i);
    if (pin->IsConnected()) pin->StretchLoadBuffer(real);
    else real->Zero();
    WriteChannel(data, uint32_t(i), format, real->Read(), size, normalize);
  }
  FOutputPin->SubmitBuffer(TRef<ISLData>(block.get()));
}

void TALRealToAudio::FlushStop() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section || !FRunning) return;
  const size_t count = FInputPins.Count();
  std::vector<TSLOWQueuedRealSinkPin*> stopping;
  for (size_t i = 0; i < count; ++i) {
    auto* pin = QueuedPin(i);
    if (pin->Queue().IsRunning() && !pin->Queue().IsStopping()) return;  // another input still streams
    if (pin->Queue().IsStopping()) stopping.push_back(pin);
  }
  const float rate = float(FAudioFormat->GetSampleRate());
  int32_t n = std::numeric_limits<int32_t>::max();
  for (auto* pin : stopping) n = std::min(n, pin->Queue().GetSizeForRate(rate));
  if (!stopping.empty() && n > 0) {
    for (auto* pin : stopping) pin->Queue().CalculateSampleCount(n, rate);
    CalculateSendOutput(n);
    // Ended meanwhile (an input unlinked while the block travelled flushed
    // and stopped it): one stop only.
    if (!FRunning) return;
  }
  // The stream has ended: its inputs no longer run (a new stream starts
  // when every connected input has started again, at the rates then given),
  // and what they still hold belongs to the stream that ended.  The block
  // went out with the locks released: the inputs are looked up afresh (a
  // channel count cut meanwhile has taken some away).
  for (size_t i = 0; i < FInputPins.Count(); ++i) {
    auto* pin = QueuedPin(i);
    if (!pin || !pin->Queue().IsStopping()) continue;
    pin->Queue().StopFull();
    pin->Queue().ClearBuffers();
  }
  SendStop();
}

void TALRealToAudio::SendStop() {
  TLockSection section = TLockSection::Write(*FLock);
  FRunning = false;
  FOutputPin->Stop();
}

}  // namespace kv
