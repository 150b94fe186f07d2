// The pin framework: source and sink pins owned by a component, links typed by
// stream GUIDs (bridged by registered format converters), synchronous delivery
// of operations, pin lists and the format-converter base.
//
// Delivery.  Notify on a source pin serves every linked sink in the caller's
// thread, in link order except that sinks reporting nrDataChanged are moved
// behind the others (each report raises the link's level by 4 up to 10000,
// every send lowers every positive level by 1, sinks are served in ascending
// level, ties in link order; NotifyPin leaves the levels alone).  The last
// sink served gets nsLastIteration.  An exception of one sink is caught there
// and the next sink is served; upstream sends catch the same way.  While a
// source pin sends, the calling thread's holds on its owner lock and input
// owner lock are released (IBasicLock::UnlockAll) and restored afterwards.
// Notify on a sink pin sends upstream to its source(s).  An operation arriving
// at a source pin from downstream runs the owner's handler under the owner's
// write lock; when the write lock is refused (a stop is pending in another
// thread) the handler is skipped and the result is empty.  An operation
// arriving at a sink pin runs the owner's handler without a lock.
//
// Links.  The link type is the last entry of the source's data-type list whose
// stream the sink implements; when none fits, the first registered converter
// that bridges the two is placed between them and lives as long as the link.
// The last start operation sent through Notify (forgotten at a stop) is
// replayed to a newly linked sink alone; the new sink receives nothing else
// through that link until the replay is done.  A sink always receives a stop
// before it loses its source, whichever end is unlinked, and nothing after it:
// the link is closed to other threads' sends before the stop goes out.
// The 202nd send nested in 201 sends through the same pin, in one thread,
// raises EOWPinError "The pin depends on itself. Please protect with
// functional dependency." (a wiring loop).
//
// Threads.  Links may be made and removed on one thread while another thread
// delivers.  Unlinking waits until deliveries through that link running in
// other threads have left it, so a component may free a pin while a capture
// thread is still delivering to it; a delivery in flight on the unlinking
// thread itself is not waited for.  Before it waits, the sink is asked to
// release a delivery it keeps waiting (IntUnlinking: a full queue throttling
// its producer), so unlinking never waits for the stop that only the
// unlinking itself would send.  Pin destructors unlink everything; an
// owner that has state its handler touches should disconnect its pins before
// that state goes (a destroyed pin no longer calls its handler).
//
// Uses.  Every Notify and NotifyPin holds a use of its pin from its first
// step to its last, and a TOWPinUse holds one for as long as it lives (a
// walk over a copy of a pin list holds one per pin).  A pin freed while
// other threads hold uses of it is unlinked at once, then its destruction
// waits until those uses have ended; meanwhile the freeing thread's holds on
// the pin's owner lock and input owner lock are released, as during a send,
// so a send that has to take them back to finish is not blocked by the
// freeing thread.  A pin freed through TOWPin::Free (the pin lists do) from
// inside a use on the freeing thread, such as its own notification, is
// unlinked at once and deleted when its last use ends, in whichever thread
// that is.  A plain delete from inside such a use frees the pin under its
// caller: free a pin that may be in use on the freeing thread with Free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Containers.h"
#include "platform/LockOwner.h"
#include "platform/RefCount.h"
#include "platform/pins/OWGuid.h"
#include "platform/pins/OWOperations.h"
#include "platform/pins/OWStreams.h"

namespace kv {

class TOWPin;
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

// One hop between a source pin and a sink pin.  A link through a converter is
// two hops (source -> converter input, converter output -> sink) sharing the
// converter.  Internal to the framework; exposed only for its own headers.
class TOWLink final : public TInterfacedObject {
public:
  TOWPin* Source = nullptr;
  TOWPin* Sink = nullptr;
  TOWPin* LogicalSource = nullptr;  // the ends as they were linked
  TOWPin* LogicalSink = nullptr;
  TGUID DataType;
  TRef<TOWFormatConverter> Converter;
  TOWLink* Partner = nullptr;  // the other hop of a converted link
  // Guarded by the source pin's section:
  int32_t Level = 0;
  bool Ready = true;
  std::atomic<bool> Unlinking{false};

  // A delivery enters the hop before it uses its pins and leaves it after;
  // Enter fails once the hop is dead, and for every thread but the closing one
  // once it is closed.
  bool Enter();
  void Leave();
  // True when the calling thread is delivering through the hop.
  bool BusyHere();
  // Closes the hop to other threads and waits until their deliveries left it.
  void Close();
  // The two halves of Close: no other thread enters from here on...
  void Shut();
  // ...and the deliveries already inside have left.
  void WaitLeft();
  // Marks the hop dead and waits until deliveries of other threads left it.
  void Kill();

private:
  void WaitIdle(std::unique_lock<std::mutex>& ALock);
  std::mutex FMutex;
  std::condition_variable FIdle;
  std::vector<std::thread::id> FBusy;
  std::thread::id FCloser;
  bool FClosed = false;
  bool FDead = false;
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
  // deleted when its last use ends.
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

// Source pin: sends to any number of sinks (AMaxConnections, -1: unlimited).
class TOWSourcePin : public TOWPin {
public:
  TOWSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
               int32_t AMaxConnections = -1, IBasicLock* AInputOwnerLock = nullptr,
               IBasicLock* AOwnerLock = nullptr);
  ~TOWSourcePin() override;

  bool IsSource() const noexcept override { return true; }
  using TOWPin::InputOwnerLock;

  // From downstream: the owner's handler under the owner's write lock.
  TOWNotifyResult Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                           TOWNotifyState AState) override;

  // The remembered start operation (null when the stream is not running).
  TOWOperationRef StartOperation() const;
  // Link level of the sink (delivery ordering); -1 when not linked.
  int32_t LinkLevel(const TOWPin& ASink) const;

protected:
  TOWNotifyResult IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) override;
  TOWNotifyResult IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) override;

private:
  friend class TOWLinker;
  TOWOperationRef FStartOperation;
  uint64_t FStartGeneration = 0;
};

// Sink pin: takes one source (AMaxSources 1) or several (multi-sink pins).
class TOWSinkPin : public TOWPin {
public:
  TOWSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
             IBasicLock* AOwnerLock = nullptr, int32_t AMaxSources = 1);
  ~TOWSinkPin() override;

  bool IsSource() const noexcept override { return false; }
  // From a source: the owner's handler, no lock taken.
  TOWNotifyResult Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                           TOWNotifyState AState) override;
  // The linked source (the first one of a multi-sink pin), or null.
  TOWPin* SourcePin() const;

protected:
  TOWNotifyResult IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) override;
  TOWNotifyResult IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) override;
};

using TOWDispatchSourcePin = TOWSourcePin;
using TOWDispatchSinkPin = TOWSinkPin;

// Sink pin linked to any number of sources; Notify goes up to all of them.
class TOWMultiSinkPin : public TOWSinkPin {
public:
  TOWMultiSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                  IBasicLock* AOwnerLock = nullptr)
      : TOWSinkPin(AOwner, std::move(AOperationEvent), AOwnerLock, -1) {}
};

// Clock source: lists and implements IOWClockStream; operations pass unchanged.
class TOWClockSourcePin : public TOWSourcePin {
public:
  TOWClockSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                    IBasicLock* AOwnerLock = nullptr);
};

// Clock input taking any number of clock sources.
class TOWClockMultiSinkPin : public TOWMultiSinkPin {
public:
  TOWClockMultiSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                       IBasicLock* AOwnerLock = nullptr);
};

// Source of single real values with their range.  Links typed
// IOWRealRangedStream receive TOWRealRangedOperation; links typed IOWRealStream
// receive the value alone as TOWTypedSuppliedOperation<double>.  A newly
// linked sink receives the current value flagged nsNewLink once a value was
// submitted.
class TOWRealRangedSourcePin : public TOWSourcePin {
public:
  TOWRealRangedSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                         IBasicLock* AOwnerLock = nullptr, IBasicLock* AInputOwnerLock = nullptr);

  TOWNotifyResult SubmitValueRange(double AValue, double AMin, double AMax);
  double Value() const;
  double Min() const;
  double Max() const;

protected:
  void IntConnect(TOWPin& AOther) override;

private:
  double FValue = 0.0, FMin = 0.0, FMax = 0.0;
  bool FHasValue = false;
};

// Recursive write lock for owners without a runtime lock (format converters).
class TOWSimpleLock final : public IBasicLock {
public:
  bool WriteLock() override;
  void WriteUnlock() override;
  TLockHold UnlockAll() override;
  void Restore(const TLockHold& AHold) override;

private:
  std::mutex FMutex;
  std::condition_variable FFree;
  std::thread::id FOwner;
  int32_t FDepth = 0;
};

// Base of the format converters: one input sink pin and one output source pin
// that a derived class creates in its constructor with the converter as owner
// and Lock() as owner lock.  Operations arriving at the output from downstream
// go upstream through the input by default (OutputOperation).
class TOWFormatConverter : public virtual IInterface, public IOWPinOwner {
public:
  virtual TOWPin& InputPin() = 0;
  virtual TOWPin& OutputPin() = 0;
  IBasicLock* Lock() noexcept { return &FLock; }

  // Default handling of an operation arriving at the output pin from downstream.
  virtual TOWNotifyResult OutputOperation(TOWPin& ASender, const TGUID& ADataTypeID,
                                          TOWNotifyState AState, const TOWOperationRef& AOperation);
  // Handler to give the output pin: calls OutputOperation.
  TOWBasicPinNotificationEvent OutputHandler();

private:
  TOWSimpleLock FLock;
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

// Ordered list of pins, owning them or not, with its own lock.
class TOWPinList {
public:
  explicit TOWPinList(bool AOwnsPins = true) : FOwnsPins(AOwnsPins) {}
  ~TOWPinList();
  TOWPinList(const TOWPinList&) = delete;
  TOWPinList& operator=(const TOWPinList&) = delete;

  bool OwnsPins() const noexcept { return FOwnsPins; }
  size_t Count() const;
  TOWPin* operator[](size_t AIndex) const;  // null when out of range
  std::vector<TOWPin*> Pins() const;
  // The listed pins, each held by a use taken under the list's lock: a walk
  // over them that lets go of its locks meanwhile never meets a freed pin.
  TOWPinsInUse<TOWPin> UsePins() const;
  int32_t IndexOf(const TOWPin* APin) const;

  // An owning list takes APin over.
  void Add(TOWPin* APin);
  void Insert(size_t AIndex, TOWPin* APin);
  // Removes (and, when owning, frees with TOWPin::Free) the pin; false when
  // not listed.
  bool Remove(TOWPin* APin);
  void Delete(size_t AIndex);
  // Moves the pin at AFrom to position ATo; swaps two entries.
  void Move(size_t AFrom, size_t ATo);
  void Exchange(size_t AIndex1, size_t AIndex2);
  // Unlinks every listed pin.
  void Disconnect();
  // Removes (and frees when owning) every pin.
  void Clear();

private:
  void Release(TOWPin* APin);
  mutable std::mutex FMutex;
  std::vector<TOWPin*> FPins;
  bool FOwnsPins;
};

}  // namespace kv
