/*
 * Links each component into its owner's list, where it inherits the owner's loading state;
 * ComponentReady then fires once, from AfterConstruction or the owner's EndLoading. Destroy takes
 * the stop section through BeforeDestruction, destroys the children last to first, then deletes
 * the object; the destructor releases the section.
 */
#include "platform/LockComponent.h"

#include <algorithm>

namespace kv {

TLockComponent::TLockComponent(TLockComponent* AOwner)
    : FLock(NewChangeNotifyLock([this] { ComponentChanged(); })),
      FOwner(AOwner),
      FLoading(AOwner != nullptr && AOwner->Loading()) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

TLockComponent::~TLockComponent() {
  // Reached through Destroy, or when a constructor threw: then the owner
  // still lists this object.
  if (FOwner) {
    auto& list = FOwner->FComponents;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  FDestroySection.Release();
}

void TLockComponent::AfterConstruction() {
  if (!FLoading) ComponentReady(true);
}

void TLockComponent::Loaded() {
  FLoading = false;
  ComponentReady(false);
}

void TLockComponent::EndLoading() {
  // Children created during the loading, in creation order, then this one.
  const std::vector<TLockComponent*> children = FComponents;
  // Iterates a copy, since a child's Loaded may create or destroy components of this owner.
  for (TLockComponent* c : children)
    if (c->FLoading) c->Loaded();
  FLoading = false;
}

void TLockComponent::BeforeDestruction() {
  // Taken only once, even when BeforeDestruction runs again.
  if (!FDestroySection.Granted()) FDestroySection = TLockSection::Stop(*FLock);
  FMainThreadNotify.Clear();
}

void TLockComponent::Destroy() {
  if (FDestroying) return;
  FDestroying = true;
  BeforeDestruction();
  while (!FComponents.empty()) {
    TLockComponent* c = FComponents.back();
    FComponents.pop_back();
    // Cleared first, so the child's destructor does not search a list this loop is emptying.
    c->FOwner = nullptr;
    c->Destroy();
  }
  delete this;
}

TLockPersistent::TLockPersistent(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TChangeProc AOnChange)
    : FOwner(AOwner), FLock(ALock ? std::move(ALock) : NewChangeNotifyLock()), FOnChange(std::move(AOnChange)) {}

}  // namespace kv
