// The lifetime of a pin (its rules are in OWPin.h): its uses, its retirement
// and its free.
#include "platform/pins/OWPin.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/ComponentLock.h"
#include "platform/pins/detail/OWStallReport.h"

namespace kv {

namespace {

constexpr int32_t MaxNestedSends = 201;

// The pins this thread uses: its sends in progress, innermost last, and the
// uses held by TOWPinUse objects.
struct TThreadPins {
  std::vector<const TOWPin*> Sends;
  std::vector<const TOWPin*> Held;
};
thread_local TThreadPins GThreadPins;

// Frees now waiting for uses of other threads, and what they wait on (shared
// by every pin: a wait is rare and short).
std::atomic<size_t> GFreesWaiting{0};
std::mutex GUseMutex;
std::condition_variable GUseIdle;

}  // namespace

// One send through a pin: refuses the 202nd send nested in 201 through the
// same pin (a wiring loop) and holds a use of the pin until it ends.  The use
// is given back last: it may delete a pin freed meanwhile.
class TSendUse {
public:
  explicit TSendUse(TOWPin& APin) : FPin(APin) {
    auto& sends = GThreadPins.Sends;
    int32_t depth = 0;
    for (const TOWPin* p : sends) depth += (p == &APin);
    if (depth >= MaxNestedSends) throw EOWPinError(OWPinDependsOnItselfText);
    sends.push_back(&APin);
    APin.BeginUse();
  }
  ~TSendUse() {
    GThreadPins.Sends.pop_back();
    FPin.EndUse();
  }
  TSendUse(const TSendUse&) = delete;
  TSendUse& operator=(const TSendUse&) = delete;

private:
  TOWPin& FPin;
};

TOWPin::TOWPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent,
               IBasicLock* AInputOwnerLock)
    : FOwner(AOwner),
      FOwnerLock(AOwnerLock),
      FInputOwnerLock(AInputOwnerLock),
      FOperationEvent(std::move(AOperationEvent)) {}

TOWPin::~TOWPin() { ShutDown(); }

void TOWPin::ShutDown() {
  Retire();
  WaitUnused();
}

void TOWPin::Retire() {
  // From here on the owner's handler is no longer called and no new link is
  // made; sinks of a source still receive their stop.
  TOWLinker::Retire(*this);
  DisconnectAll();
}

TOWNotifyResult TOWPin::Notify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendUse send(*this);
  return IntNotify(AOperation, AState);
}

TOWNotifyResult TOWPin::NotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendUse send(*this);
  return IntNotifyPin(APin, AOperation, AState);
}

bool TOWPin::UsedHere() const noexcept {
  const TThreadPins& t = GThreadPins;
  return std::find(t.Sends.begin(), t.Sends.end(), this) != t.Sends.end() ||
         std::find(t.Held.begin(), t.Held.end(), this) != t.Held.end();
}

void TOWPin::LastUseEnded(uint32_t AOld) noexcept {
  if (AOld & kUseDeferred) {
    delete this;  // freed during a use: the last one is over
    return;
  }
  // A destruction waits for this: it goes on once the mutex is left, and
  // nothing here touches the pin after that.
  std::lock_guard lock(GUseMutex);
  FUseState.fetch_or(kUseEnded, std::memory_order_acq_rel);
  GUseIdle.notify_all();
}

void TOWPin::WaitUnused() {
  // Uses of other threads only: those of this thread end after it returns
  // (Free defers the deletion to them).
  if ((FUseState.load(std::memory_order_acquire) & kUseCount) == 0 || UsedHere()) return;
  const uint32_t old = FUseState.fetch_or(kUseWaited, std::memory_order_acq_rel);
  if ((old & kUseCount) == 0) return;
  GFreesWaiting.fetch_add(1);
  {
    // A send of another thread may have to take these back before its use
    // ends: they are let go meanwhile, as a send of this thread would.
    TLockRelease release(FOwnerLock, FInputOwnerLock);
#ifndef NDEBUG
    // Any other lock held here may be one that a use has to take before it
    // ends: the free would never finish.
    if (ComponentLocksHeld() != 0) {
      OWReportThread("frees pin \"" + FullName() +
                     "\", in use on other threads, while it holds another component's lock");
      std::abort();
    }
#endif
    std::unique_lock lock(GUseMutex);
    OWWaitReporting(
        GUseIdle, lock, [&] { return (FUseState.load(std::memory_order_acquire) & kUseEnded) != 0; },
        [&] { return "has waited a second to free pin \"" + FullName() + "\" while other threads use it"; });
  }
  GFreesWaiting.fetch_sub(1);
}

void TOWPin::Free(TOWPin* APin) {
  if (!APin) return;
  if (!APin->UsedHere()) {
    delete APin;
    return;
  }
  // Inside a use of the pin on this thread: its caller still runs in it.
  // Unlinked now; deleted by the end of its last use (this thread's
  // outermost one, or a later one of another thread).
  APin->Retire();
  APin->FUseState.fetch_or(kUseDeferred, std::memory_order_acq_rel);
}

size_t TOWPin::FreesWaiting() noexcept { return GFreesWaiting.load(); }

TOWPinUse::TOWPinUse(TOWPin* APin) noexcept : FPin(APin) {
  if (!FPin) return;
  GThreadPins.Held.push_back(FPin);
  FPin->BeginUse();
}

void TOWPinUse::reset() noexcept {
  TOWPin* pin = std::exchange(FPin, nullptr);
  if (!pin) return;
  auto& held = GThreadPins.Held;
  auto it = std::find(held.rbegin(), held.rend(), pin);
  if (it != held.rend()) held.erase(std::next(it).base());
  pin->EndUse();
}

}  // namespace kv
