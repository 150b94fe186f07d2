// Base of the sound output: an audio sink with an Enabled switch, a clock
// output, the pacing offer (MasterPumping) and a private copy of the wave
// format of the stream it was last started with.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data/ALStreamTypes.h"
#include "data/LPComponents.h"
#include "platform/LockComponent.h"
#include "platform/pins/OWPins.h"

namespace kv {

class TALBasicAudioOut : public TLockComponent, public IOWPinOwner {
public:
  explicit TALBasicAudioOut(TLockComponent* AOwner);
  ~TALBasicAudioOut() override;
  std::string ClassName() const override { return "TALBasicAudioOut"; }
  std::string PinOwnerName() const override { return Name(); }

  bool Enabled() const;
  // Through the locked setter; EnabledChanged runs after a change.
  void SetEnabled(bool AValue);
  TLPMasterPumping& MasterPumping() noexcept { return *FMasterPumping; }
  void SetMasterPumping(const TLPMasterPumping& AValue) { FMasterPumping->Assign(AValue); }
  TALOWAudioSinkPin& InputPin() noexcept { return *FInputPin; }
  TOWClockSourcePin& ClockOutputPin() noexcept { return *FClockOutputPin; }

  // The stored wave format (the last start-wave's), if any.
  std::optional<TALWaveFormatExtensible> StoredWaveFormat() const;

protected:
  virtual void EnabledChanged() {}
  // Every operation arriving at InputPin, in the sender's thread.
  virtual TOWNotifyResult SinkDispatch(const TOWOperationRef& AOperation) = 0;

  // Stores a copy of AFormat (18 + its extra size bytes, at most the 40 of
  // the extensible record); null forgets the stored format.
  void SetWaveFormat(const TALWaveFormatExtensible* AFormat);

  std::unique_ptr<TALOWAudioSinkPin> FInputPin;
  std::unique_ptr<TOWClockSourcePin> FClockOutputPin;
  std::atomic<bool> FEnabled{true};
  std::unique_ptr<TLPMasterPumping> FMasterPumping;

private:
  mutable std::mutex FFormatSection;
  std::unique_ptr<TALWaveFormatExtensible> FWaveFormat;
};

}  // namespace kv
