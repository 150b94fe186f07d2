// Component base of the processing components and its property objects.
//
// TLockComponent: a named component with its own change-notifying lock
// (FLock; derived classes may replace it by a paired lock in their
// constructor), a loading flag, the start hook ComponentReady, ownership of
// other components and, at destruction, the stop section and the cancelling
// of its pending main-thread calls.
//
// Field defaults: declare them with the field, as in-class initialisers
// (`bool FEnabled = true;`, `TRef<IQueue> FQueue = MakeRef<TQueue>();`).  They
// are applied before the constructor body, base classes first, which is what
// the components rely on.
//
// Creation: a component is created with its owner (or none) through
// NewComponent / NewOwnedComponent, which call AfterConstruction once the
// most derived constructor has finished: a component created while its owner
// loads gets ComponentReady(false) when the owner's loading ends (in creation
// order); any other gets ComponentReady(true) at once.
//
// Destruction: Destroy() (used by the owner, by TComponentPtr and by
// FreeComponent) runs BeforeDestruction (virtual: derived classes do their
// stop work and then call the base, which takes the stop section, held until
// the object is gone, and drops the pending main-thread calls), then destroys
// the owned components from the last created to the first, then deletes the
// object.  Components are created and destroyed on one thread (the main
// thread).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ComponentLock.h"
#include "platform/LockedSetter.h"
#include "platform/MainThread.h"
#include "platform/RefCount.h"

namespace kv {

class TLockComponent {
public:
  explicit TLockComponent(TLockComponent* AOwner = nullptr);
  TLockComponent(const TLockComponent&) = delete;
  TLockComponent& operator=(const TLockComponent&) = delete;

  const std::string& Name() const noexcept { return FName; }
  void SetName(std::string AName) { FName = std::move(AName); }
  virtual std::string ClassName() const { return "TLockComponent"; }
  // The name, or the class name when the name is empty.
  std::string DisplayName() const { return FName.empty() ? ClassName() : FName; }

  TLockComponent* Owner() const noexcept { return FOwner; }
  size_t ComponentCount() const noexcept { return FComponents.size(); }
  TLockComponent* Component(size_t AIndex) const { return FComponents.at(AIndex); }

  bool Loading() const noexcept { return FLoading; }
  bool Destroying() const noexcept { return FDestroying; }
  // Loading of a stored definition: components created with this owner until
  // EndLoading get their start hook when it ends.
  void BeginLoading() noexcept { FLoading = true; }
  void EndLoading();

  // Called by the creation helpers after the most derived constructor.
  void AfterConstruction();
  void Destroy();

  IChangeNotifyLock& Lock() const noexcept { return *FLock; }
  TRef<IChangeNotifyLock> LockRef() const noexcept { return FLock; }
  // Main-thread hand-off tagged with this component.
  TMainThreadExecute& MainThreadNotify() noexcept { return FMainThreadNotify; }

protected:
  virtual ~TLockComponent();

  // Start hook: ACreatedInCode is false when the owner's loading has ended,
  // true for a component created outside a loading owner.
  virtual void ComponentReady(bool ACreatedInCode) { (void)ACreatedInCode; }
  virtual void BeforeDestruction();
  // Change notification of the component's lock.
  virtual void ComponentChanged() {}

  // Locked setter of a field of this component; notifies the lock's change
  // procedure after a change.
  template <class T, class V, class U = TNoAction>
  bool SetProperty(T& AField, V&& AValue, U&& AUpdate = {}) {
    return LockedSet(*FLock, AField, std::forward<V>(AValue), std::forward<U>(AUpdate),
                     [this] { FLock->NotifyChange(); });
  }
  template <class T, class U = TNoAction>
  bool SetPropertyClamped(T& AField, T AValue, T ALow, T AHigh, U&& AUpdate = {}) {
    return LockedSetClamped(*FLock, AField, std::move(AValue), std::move(ALow), std::move(AHigh),
                            std::forward<U>(AUpdate), [this] { FLock->NotifyChange(); });
  }

  // The component lock; its change procedure calls ComponentChanged.
  TRef<IChangeNotifyLock> FLock;

private:
  friend struct TComponentDeleter;
  void Loaded();

  std::string FName;
  TLockComponent* FOwner;
  std::vector<TLockComponent*> FComponents;  // owned, in creation order
  bool FLoading;
  bool FDestroying = false;
  TMainThreadExecute FMainThreadNotify{this};
  TLockSection FDestroySection;  // the stop section taken by BeforeDestruction
};

struct TComponentDeleter {
  void operator()(TLockComponent* AComponent) const { if (AComponent) AComponent->Destroy(); }
};
template <class T>
using TComponentPtr = std::unique_ptr<T, TComponentDeleter>;

// A component owned by AOwner (destroyed with it).
template <class T, class... A>
T* NewOwnedComponent(TLockComponent& AOwner, A&&... args) {
  T* c = new T(&AOwner, std::forward<A>(args)...);
  c->AfterConstruction();
  return c;
}

// A component without owner, destroyed when the pointer goes.
template <class T, class... A>
TComponentPtr<T> NewComponent(A&&... args) {
  TComponentPtr<T> c(new T(nullptr, std::forward<A>(args)...));
  c->AfterConstruction();
  return c;
}

// Name of a thread owned by AOwner: "<owner name>.<suffix>", the owner's class
// name standing in for an empty name.
inline std::string ComponentThreadName(const TLockComponent& AOwner, const std::string& ASuffix) {
  return AOwner.DisplayName() + "." + ASuffix;
}

// Property object of a component: shares a lock of its owner and reports
// changes through the change procedure given at construction.
class TLockPersistent {
public:
  TLockPersistent(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TChangeProc AOnChange = {});
  virtual ~TLockPersistent() = default;
  TLockPersistent(const TLockPersistent&) = delete;
  TLockPersistent& operator=(const TLockPersistent&) = delete;

  TLockComponent* Owner() const noexcept { return FOwner; }
  IChangeNotifyLock& Lock() const noexcept { return *FLock; }
  // Runs the change procedure.
  void Changed() const { if (FOnChange) FOnChange(); }

protected:
  template <class T, class V, class U = TNoAction>
  bool SetProperty(T& AField, V&& AValue, U&& AUpdate = {}) {
    return LockedSet(*FLock, AField, std::forward<V>(AValue), std::forward<U>(AUpdate), [this] { Changed(); });
  }
  template <class T, class U = TNoAction>
  bool SetPropertyClamped(T& AField, T AValue, T ALow, T AHigh, U&& AUpdate = {}) {
    return LockedSetClamped(*FLock, AField, std::move(AValue), std::move(ALow), std::move(AHigh),
                            std::forward<U>(AUpdate), [this] { Changed(); });
  }

  TLockComponent* FOwner;  // not counted
  TRef<IChangeNotifyLock> FLock;
  TChangeProc FOnChange;
};

// Property object with an Enabled switch (default False).
class TDisabledPersistent : public TLockPersistent {
public:
  using TLockPersistent::TLockPersistent;
  bool Enabled() const { return LockedGet(*FLock, FEnabled); }
  // Answers whether the value changed; EnabledChanged runs after a change.
  bool SetEnabled(bool AValue) { return SetProperty(FEnabled, AValue, [this] { EnabledChanged(); }); }

protected:
  virtual void EnabledChanged() {}
  bool FEnabled = false;
};

}  // namespace kv
