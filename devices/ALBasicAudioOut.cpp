#include "devices/ALBasicAudioOut.h"

#include <algorithm>
#include <cstring>

namespace kv {

TALBasicAudioOut::TALBasicAudioOut(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FInputPin = std::make_unique<TALOWAudioSinkPin>(
      this, FLock.get(), [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return SinkDispatch(AOperation);
      });
  // Operations coming back from the clock sinks are ignored.
  FClockOutputPin = std::make_unique<TOWClockSourcePin>(
      this, [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult { return 0; },
      FLock.get());
  FClockOutputPin->SetName("ClockOutputPin");
  FMasterPumping = std::make_unique<TLPMasterPumping>(this, FLock);
}

TALBasicAudioOut::~TALBasicAudioOut() {
  if (FInputPin) FInputPin->DisconnectAll();
  if (FClockOutputPin) FClockOutputPin->DisconnectAll();
}

bool TALBasicAudioOut::Enabled() const { return FEnabled.load(); }

void TALBasicAudioOut::SetEnabled(bool AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (FEnabled.load() == AValue) return;
  FEnabled.store(AValue);
  EnabledChanged();
  FLock->NotifyChange();
}

std::optional<TALWaveFormatExtensible> TALBasicAudioOut::StoredWaveFormat() const {
  std::lock_guard<std::mutex> hold(FFormatSection);
  if (!FWaveFormat) return std::nullopt;
  return *FWaveFormat;
}

void TALBasicAudioOut::SetWaveFormat(const TALWaveFormatExtensible* AFormat) {
  std::unique_ptr<TALWaveFormatExtensible> copy;
  if (AFormat) {
    copy = std::make_unique<TALWaveFormatExtensible>();
    const size_t bytes =
        std::min<size_t>(sizeof(tWAVEFORMATEX) + AFormat->Format.cbSize, sizeof(TALWaveFormatExtensible));
    std::memcpy(copy.get(), AFormat, bytes);
  }
  std::lock_guard<std::mutex> hold(FFormatSection);
  FWaveFormat.swap(copy);
}

}  // namespace kv
