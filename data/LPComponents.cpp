#include "data/LPComponents.h"

namespace kv {

TLPInputOutputLockComponent::TLPInputOutputLockComponent(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FInputLock = FLock;
  FOutputLock = NewChangeNotifyLock([this] { ComponentChanged(); });
  FLock = NewPairedLock(FInputLock, [this] { ComponentChanged(); }, FOutputLock);
}

}  // namespace kv
