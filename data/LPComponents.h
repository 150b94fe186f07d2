// Component bases of the processing components.
//
// TLPInputOutputLockComponent splits the component lock into an input lock
// (the lock the component base created) and an output lock; the component
// lock becomes a paired lock over both (input first), so a property write
// excludes both sides and the stop section taken at destruction waits for
// both.  Input sink pins take the input lock; output source pins take the
// output lock with the input lock as their input owner lock.
//
// TLPMasterPumping tells a sound device whether, and with which priority, it
// may pace the whole chain.
#pragma once

#include <cstdint>
#include <string>

#include "platform/LockComponent.h"
#include "platform/pins/OWPins.h"

namespace kv {

class TLPInputOutputLockComponent : public TLockComponent, public IOWPinOwner {
public:
  explicit TLPInputOutputLockComponent(TLockComponent* AOwner);
  std::string ClassName() const override { return "TLPInputOutputLockComponent"; }
  std::string PinOwnerName() const override { return Name(); }

  IChangeNotifyLock& InputLock() const noexcept { return *FInputLock; }
  IChangeNotifyLock& OutputLock() const noexcept { return *FOutputLock; }

protected:
  TRef<IChangeNotifyLock> FInputLock;
  TRef<IChangeNotifyLock> FOutputLock;
};

class TLPMasterPumping : public TLockPersistent {
public:
  using TLockPersistent::TLockPersistent;
  bool Enabled() const { return LockedGet(*FLock, FEnabled); }
  uint32_t Priority() const { return LockedGet(*FLock, FPriority); }
  bool SetEnabled(bool AValue) { return SetProperty(FEnabled, AValue); }
  bool SetPriority(uint32_t AValue) { return SetProperty(FPriority, AValue); }
  void Assign(const TLPMasterPumping& AOther) {
    SetEnabled(AOther.Enabled());
    SetPriority(AOther.Priority());
  }

private:
  bool FEnabled = false;
  uint32_t FPriority = 0;
};

}  // namespace kv
