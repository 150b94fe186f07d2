// The pin of the pin framework: its owner, names, data types and streams,
// its links (made by the linker, detail/OWLink.h), its sends and its
// lifetime.  The kinds of pin (source, sink, clock, ranged) are in
// OWPinKinds.h; OWPins.h holds the framework's rules of delivery and linking.
//
// Lifetime of a pin.
//
// Uses.  Every Notify and NotifyPin holds a use of its pin from its first
// step to its last, and a TOWPinUse holds one for as long as it lives (a
// walk over a copy of a pin list holds one per pin).  A use belongs to the
// thread that took it.
//
// Free or delete.  Free a pin with TOWPin::Free (the pin lists do) whenever
// it may be in use on the freeing thread itself: from its own notification or
// a handler it reached, or while a walk of this thread holds it.  Elsewhere
// Free is a plain delete.  A plain delete from inside a use on the same
// thread frees the pin under its caller.
//
// What a free does.  The pin stops calling its owner's handler and refuses
// new links, and is unlinked from every pin: each unlinking waits, every
// lock of the freeing thread still held, until the deliveries of other
// threads through that link have left it (the sink first lets go of a
// delivery it keeps waiting).  Then:
// - freed with Free from inside a use of the pin on the freeing thread:
//   nothing more now; the pin is deleted when its last use ends, in
//   whichever thread that is;
// - otherwise the destruction waits until the uses of other threads have
//   ended.  Meanwhile the freeing thread's holds on the pin's owner lock and
//   input owner lock are let go, as during a send, and taken back after it:
//   a send of another thread that has to take them back to finish can.  No
//   other lock is let go: a use that needs another lock the freeing thread
//   holds never ends, and the free with it.  So free a pin holding no
//   component lock but the pin's own two: in debug builds a free that has to
//   wait for uses while its thread holds another component lock
//   (ComponentLocksHeld) writes a line on standard error saying so and stops
//   the program.
// A wait of a free (for a delivery through a link, or for the uses) that has
// lasted a second writes one line on standard error naming the pin and the
// waiting thread, and goes on waiting: a free that cannot finish says so.
//
// A use that outlives the free of its pin sees the pin whole but retired:
// unlinked (its sends reach nobody and return the empty set), its owner's
// handler no longer called, Connect refused; names, data types and streams
// still read.  A derived pin with state of its own calls ShutDown first in
// its destructor, so that this state stays while such uses run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Containers.h"
#include "platform/LockOwner.h"
#include "platform/RefCount.h"
#include "platform/pins/OWGuid.h"
#include "platform/pins/detail/OWLink.h"
#include "platform/pins/OWOperations.h"
#include "platform/pins/OWStreams.h"

namespace kv {

class TOWPinUse;
class TOWSourcePin;
class TOWFormatConverter;

// What a pin knows of the component that owns it (weak: never counted).
class IOWPinOwner {
public:
  virtual ~IOWPinOwner() = default;
  virtual std::string PinOwnerName() const { return {}; }
};

// Owner's handler of operations arriving at a pin: the pin, the link's data
// type, the notify state and the operation.
using TOWBasicPinNotificationEvent = std::function<TOWNotifyResult(
    TOWPin& ASender, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation)>;
using TOWPinEvent = std::function<void(TOWPin& ASender)>;

struct TOWDataTypeEntry {
  TGUID ID;
  TOWSubmit Submit;  // empty: the stream's global send routine
};

class TOWPin {
public:
  virtual ~TOWPin();
  TOWPin(const TOWPin&) = delete;
  TOWPin& operator=(const TOWPin&) = delete;

  virtual bool IsSource() const noexcept = 0;
  IOWPinOwner* Owner() const noexcept { return FOwner; }
  IBasicLock* OwnerLock() const noexcept { return FOwnerLock; }

  // Names.  ShortName: the name given (default "OutputPin" for source pins,
  // "InputPin" for sink pins) passed through AdjustShortName; FullName prefixes
  // the owner's name and a dot when the owner has one.
  void SetName(std::string AName);
  std::string Name() const;
  std::string ShortName() const;
  std::string FullName() const;

  // Ordered data-type list.  Adding a listed GUID replaces its routine in
  // place; a new GUID is appended.
  void AddDataType(const TGUID& AID, TOWSubmit ASubmit = {});
  bool RemoveDataType(const TGUID& AID);
  void ClearDataTypes();
  std::vector<TGUID> DataTypes() const;
  bool ListsDataType(const TGUID& AID) const;
  // Adds the class's declared data types (DeclareDataTypes: root class first),
  // each with ASubmit.  A constructor that declares types calls it; types
  // already listed keep their position.
  void PopulateDataTypes(const TOWSubmit& ASubmit);

  // Stream interfaces the pin implements (kept apart from its data types).
  // Implements answers for the interfaces added, not for their registered
  // parents: a pin that serves a parent stream adds it as well.
  void AddStream(const TGUID& AID);
  bool Implements(const TGUID& AID) const;

  // An operation arriving through one of the pin's stream interfaces.
  virtual TOWNotifyResult Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                   TOWNotifyState AState) = 0;

  // Links (from either end).  Connect refuses two pins of the same side, a
  // pair already linked, a source with no free connection and a pair without
  // a common type or converter.  A sink that takes one source only is first
  // unlinked from its old source.
  bool Connect(TOWPin& AOther);
  // Source order: the new sink is placed right after AAfter (first when AAfter
  // is null or not linked).
  bool ConnectAfter(TOWPin& AOther, TOWPin* AAfter);
  bool Disconnect(TOWPin& AOther);
  void DisconnectAll();
  bool IsConnected() const;
  bool IsLinkedTo(const TOWPin& AOther) const;
  // True while the link to AOther is being removed (by any thread).
  bool IsUnlinking(const TOWPin& AOther) const;
  std::vector<TOWPin*> LinkedPins() const;  // in link order
  size_t LinkCount() const;
  // Type of the hop at this pin's end of the link to AOther; none when not linked.
  std::optional<TGUID> LinkDataType(const TOWPin& AOther) const;
  // The converter bridging the link to AOther, or null.
  TOWFormatConverter* LinkConverter(const TOWPin& AOther) const;

  // Sending: downstream from a source pin, upstream from a sink pin (the
  // pin's IntNotify, under a use of the pin).
  TOWNotifyResult Notify(const TOWOperationRef& AOperation, TOWNotifyState AState = 0);
  // The same for one linked pin only (IntNotifyPin).
  TOWNotifyResult NotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState = 0);
  TOWNotifyResult BCBNotify(const TOWOperationRef& AOperation) { return Notify(AOperation); }

  // Frees APin (null: nothing): a plain delete, except from inside a use of
  // the pin on the calling thread, where the pin is unlinked at once and
  // deleted when its last use ends (see Lifetime of a pin above).
  static void Free(TOWPin* APin);
  // Frees of pins now waiting for uses on other threads (diagnostics).
  static size_t FreesWaiting() noexcept;

  // Functional dependencies (the pins this pin's data derives from); kept for
  // the owner, no effect on delivery.
  void AddFunctionSource(TOWPin& APin);
  void RemoveFunctionSource(TOWPin& APin);
  std::vector<TOWPin*> FunctionSources() const;

  // Global send routine of ADataTypeID when registered; otherwise direct
  // dispatch when AHandler implements the type; otherwise nothing.
  static TOWNotifyResult DefaultNotifyDispatcher(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                 const TOWOperationRef& AOperation, TOWNotifyState AState);

protected:
  TOWPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent,
         IBasicLock* AInputOwnerLock = nullptr);

  // The input owner lock (source pins; released with the owner lock while
  // the pin sends).
  IBasicLock* InputOwnerLock() const noexcept { return FInputOwnerLock; }

  // While it lives, the calling thread's holds on AOwnerLock, then on
  // AInputOwnerLock, are let go; they are taken back in the reverse order.
  class TLockRelease {
  public:
    TLockRelease(IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock)
        : FOwner(AOwnerLock), FInput(AInputOwnerLock) {
      if (FOwner) FOwnerHold = FOwner->UnlockAll();
      if (FInput && FInput != FOwner) FInputHold = FInput->UnlockAll();
    }
    ~TLockRelease() {
      if (FInput && FInput != FOwner && !FInputHold.Empty()) FInput->Restore(FInputHold);
      if (FOwner && !FOwnerHold.Empty()) FOwner->Restore(FOwnerHold);
    }
    TLockRelease(const TLockRelease&) = delete;
    TLockRelease& operator=(const TLockRelease&) = delete;

  private:
    IBasicLock* FOwner;
    IBasicLock* FInput;
    TLockHold FOwnerHold;
    TLockHold FInputHold;
  };

  // The sends behind Notify and NotifyPin; an override calls the base.
  virtual TOWNotifyResult IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) = 0;
  virtual TOWNotifyResult IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation,
                                       TOWNotifyState AState) = 0;

  // Declared data types of the class: an override calls the base first, then
  // appends its own.
  virtual void DeclareDataTypes(std::vector<TGUID>& ATypes) const { (void)ATypes; }

  // Hooks.  IntConnect runs on both ends after a link was made (after the
  // start replay on the source end); on the source end IntConnectAfter runs
  // instead for ConnectAfter, its result is ConnectAfter's.  The base
  // IntConnectAfter runs IntConnect, so work done on every new link belongs
  // in IntConnect alone.  IntDisconnect runs
  // on the source end before a link is removed: the base sends a new
  // TOWStopOperation to that sink alone (an override calling the base must not
  // send another).  IntDisconnected runs on both ends after removal.
  virtual void IntConnect(TOWPin& AOther) { (void)AOther; }
  virtual bool IntConnectAfter(TOWPin& AOther, TOWPin* AAfter) {
    (void)AAfter;
    IntConnect(AOther);
    return true;
  }
  virtual void IntDisconnect(TOWPin& AOther);
  virtual void IntDisconnected(TOWPin& AOther) { (void)AOther; }
  // Runs on the sink end once the link to source AOther is closed to other
  // threads, before the unlinking waits for their deliveries through it: a
  // sink that may keep a delivery waiting lets it go here (it may run in any
  // thread, while that delivery is in flight).
  virtual void IntUnlinking(TOWPin& AOther) { (void)AOther; }
  virtual void AdjustShortName(std::string& AName) const { (void)AName; }

  // Runs the owner's handler (no lock).  Empty result without a handler or once
  // the pin is being destroyed.
  TOWNotifyResult CallOperationEvent(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                     TOWNotifyState AState);

  // Serves AHops in order (AState | nsLastIteration on the last) and returns
  // the OR of the results; with ALevels an nrDataChanged report raises the
  // hop's level (Notify of a source pin; NotifyPin leaves the order alone).
  struct TSendItem {
    TRef<TOWLink> Hop;
    TOWSubmit Submit;
  };
  using TSendList = TSmallList<TSendItem, 8>;
  TOWNotifyResult Deliver(TSendList& AHops, const TOWOperationRef& AOperation,
                          TOWNotifyState AState, bool AUpstream, bool ALevels);
  TOWSubmit RoutineFor(const TGUID& ADataTypeID) const;  // caller holds FSection
  // Adds the hop of the link to APin, with its routine (NotifyPin).
  void AddHopTo(const TOWPin& APin, TSendList& AHops) const;

  // Stops calling the owner's handler, unlinks everything (waiting for
  // deliveries of other threads), then waits until the uses of other threads
  // have ended.  A derived pin with state of its own calls it first in its
  // destructor; the base destructors call it again.
  void ShutDown();

  mutable std::mutex FSection;  // the pin's data section
  std::vector<TRef<TOWLink>> FLinks;  // hops at this pin, link order
  std::atomic<bool> FDestroying{false};

private:
  friend class TOWLinker;
  friend class TOWPinUse;
  friend class TSendUse;

  // Uses: a count in the low bits of FUseState, and three marks.
  static constexpr uint32_t kUseCount = 0x1FFFFFFFu;
  static constexpr uint32_t kUseEnded = 0x20000000u;     // the uses a destruction waited for ended
  static constexpr uint32_t kUseWaited = 0x40000000u;    // a destruction waits for the count to end
  static constexpr uint32_t kUseDeferred = 0x80000000u;  // freed: the last use deletes the pin
  void BeginUse() noexcept { FUseState.fetch_add(1, std::memory_order_acq_rel); }
  void EndUse() noexcept {
    const uint32_t old = FUseState.fetch_sub(1, std::memory_order_acq_rel);
    if ((old & kUseCount) == 1 && (old & ~kUseCount) != 0) LastUseEnded(old);
  }
  void LastUseEnded(uint32_t AOld) noexcept;
  // True when the calling thread holds a use of this pin.
  bool UsedHere() const noexcept;
  void Retire();
  void WaitUnused();

  std::atomic<uint32_t> FUseState{0};
  IOWPinOwner* FOwner;
  IBasicLock* FOwnerLock;
  IBasicLock* FInputOwnerLock;
  TOWBasicPinNotificationEvent FOperationEvent;
  std::string FName;
  std::vector<TOWDataTypeEntry> FDataTypes;
  std::vector<TGUID> FStreams;
  std::vector<TOWPin*> FFunctionSources;

protected:
  int32_t FMaxLinks = -1;        // -1: any number
  bool FIgnoreUpstream = false;  // sinks: typing does not ask the reverse direction

public:
  bool IgnoreUpstream() const noexcept { return FIgnoreUpstream; }
  void SetIgnoreUpstream(bool AValue) noexcept { FIgnoreUpstream = AValue; }
  int32_t MaxLinks() const noexcept { return FMaxLinks; }
};

// A use of a pin held while the object lives (see Uses above): a pin freed
// meanwhile stays whole until the use goes.  A use belongs to the thread that
// took it; take it while the pin is known to live (under the lock of the list
// it was found in).
class TOWPinUse {
public:
  TOWPinUse() noexcept = default;
  explicit TOWPinUse(TOWPin* APin) noexcept;
  TOWPinUse(TOWPinUse&& AOther) noexcept : FPin(std::exchange(AOther.FPin, nullptr)) {}
  TOWPinUse& operator=(TOWPinUse&& AOther) noexcept {
    if (this != &AOther) {
      reset();
      FPin = std::exchange(AOther.FPin, nullptr);
    }
    return *this;
  }
  TOWPinUse(const TOWPinUse&) = delete;
  TOWPinUse& operator=(const TOWPinUse&) = delete;
  ~TOWPinUse() { reset(); }

  TOWPin* get() const noexcept { return FPin; }
  TOWPin* operator->() const noexcept { return FPin; }
  explicit operator bool() const noexcept { return FPin != nullptr; }
  void reset() noexcept;

private:
  TOWPin* FPin = nullptr;
};

// Pins of one class, each held by a use, in order; iterates as T*.
template <class T>
class TOWPinsInUse {
public:
  TOWPinsInUse() = default;
  // The uses of a few pins are kept in place, with no heap block.
  using TUses = TSmallList<TOWPinUse, 8>;
  // AUses must all hold pins of class T (or none).
  explicit TOWPinsInUse(TUses&& AUses) noexcept : FUses(std::move(AUses)) {}
  TOWPinsInUse(TOWPinsInUse&&) noexcept = default;

  class iterator {
  public:
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    explicit iterator(const TOWPinUse* AIt) : FIt(AIt) {}
    T* operator*() const noexcept { return static_cast<T*>(FIt->get()); }
    iterator& operator++() noexcept {
      ++FIt;
      return *this;
    }
    bool operator==(const iterator& AOther) const noexcept { return FIt == AOther.FIt; }
    bool operator!=(const iterator& AOther) const noexcept { return FIt != AOther.FIt; }

  private:
    const TOWPinUse* FIt;
  };

  iterator begin() const noexcept { return iterator(FUses.begin()); }
  iterator end() const noexcept { return iterator(FUses.end()); }
  size_t size() const noexcept { return FUses.size(); }
  bool empty() const noexcept { return FUses.empty(); }
  T* operator[](size_t AIndex) const noexcept { return static_cast<T*>(FUses[AIndex].get()); }

  // The pins of class U among these, in order, their uses moved over.
  template <class U>
  TOWPinsInUse<U> OfClass() && {
    FUses.keep_if([](const TOWPinUse& u) { return dynamic_cast<U*>(static_cast<T*>(u.get())) != nullptr; });
    return TOWPinsInUse<U>(std::move(FUses));
  }

private:
  template <class>
  friend class TOWPinsInUse;
  TUses FUses;
};

}  // namespace kv
