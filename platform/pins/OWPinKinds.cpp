/*
 * Implements the pin kinds declared in OWPinKinds.h. A source pin's send gathers its ready hops
 * under FSection, lowers positive link levels and orders the hops by level, then lets go of its
 * owner locks and hands them to Deliver. A sink pin sends upstream over every link and keeps its
 * locks. Operations arriving at a source pin run the owner's handler under the owner's write lock;
 * at a sink pin they run it with no lock. The clock and ranged pins add data types whose submit
 * routines call Dispatch on the receiving pin, and the ranged source replays its last value to
 * each new link.
 */
#include "platform/pins/OWPinKinds.h"

#include <algorithm>
#include <optional>

namespace kv {

// ---------------------------------------------------------------- TOWSourcePin

TOWSourcePin::TOWSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                           int32_t AMaxConnections, IBasicLock* AInputOwnerLock, IBasicLock* AOwnerLock)
    : TOWPin(AOwner, AOwnerLock, std::move(AOperationEvent), AInputOwnerLock) {
  // A negative count becomes -1, meaning any number of links; for example -5 gives -1, while 0
  // stays 0.
  FMaxLinks = AMaxConnections < 0 ? -1 : AMaxConnections;
}

// ShutDown runs here, before the base destructor, so FStartOperation stays whole while uses of
// other threads finish.
TOWSourcePin::~TOWSourcePin() { ShutDown(); }

TOWNotifyResult TOWSourcePin::IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  {
    std::lock_guard lock(FSection);
    // A start is remembered for the pin and a stop clears it; FStartGeneration goes up on both.
    if (AOperation->IsType<TOWStartOperation>()) {
      FStartOperation = AOperation;
      ++FStartGeneration;
    } else if (AOperation->IsType<TOWStopOperation>()) {
      FStartOperation = nullptr;
      ++FStartGeneration;
    }
    bool levels = false;
    // Each send lowers a positive level by one (Deliver with ALevels raises it again on
    // nrDataChanged). Example: levels 2, 0, 1 become 1, 0, 0 and are sent in the order second,
    // third, first. Levels are lowered on every hop, but only Ready hops are sent.
    for (auto& h : FLinks) {
      if (h->Level > 0) {
        --h->Level;
        levels = true;
      }
      if (h->Ready) hops.push_back(TSendItem{h, RoutineFor(h->DataType)});
    }
    // Sorted only when a level was lowered; stable_sort keeps link order among equal levels.
    if (levels) {
      std::stable_sort(hops.begin(), hops.end(),
                       [](const TSendItem& a, const TSendItem& b) { return a.Hop->Level < b.Hop->Level; });
    }
  }
  if (hops.empty()) return 0;
  std::optional<TLockRelease> release;
  // The owner lock and input owner lock are let go for the whole delivery; once the pin is being
  // destroyed, the thread's holds are kept.
  if (!FDestroying) release.emplace(OwnerLock(), InputOwnerLock());
  return Deliver(hops, AOperation, AState, false, true);
}

// A send to one pin only: no levels change and no start or stop is remembered, so Deliver runs
// with ALevels false.
TOWNotifyResult TOWSourcePin::IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  AddHopTo(APin, hops);
  if (hops.empty()) return 0;
  std::optional<TLockRelease> release;
  if (!FDestroying) release.emplace(OwnerLock(), InputOwnerLock());
  return Deliver(hops, AOperation, AState, false, false);
}

TOWNotifyResult TOWSourcePin::Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                       TOWNotifyState AState) {
  if (FDestroying) return 0;
  IBasicLock* lock = OwnerLock();
  if (!lock) return CallOperationEvent(ADataTypeID, AOperation, AState);
  if (!lock->WriteLock()) return 0;  // refused (a stop is pending): the handler is skipped
  // The write lock is given back even when the handler throws.
  struct TUnlock {
    IBasicLock* L;
    ~TUnlock() { L->WriteUnlock(); }
  } unlock{lock};
  return CallOperationEvent(ADataTypeID, AOperation, AState);
}

TOWOperationRef TOWSourcePin::StartOperation() const {
  std::lock_guard lock(FSection);
  return FStartOperation;
}

int32_t TOWSourcePin::LinkLevel(const TOWPin& ASink) const {
  std::lock_guard lock(FSection);
  for (auto& h : FLinks) {
    if (h->LogicalSink == &ASink) return h->Level;
  }
  return -1;
}

// ---------------------------------------------------------------- TOWSinkPin

TOWSinkPin::TOWSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent, IBasicLock* AOwnerLock,
                       int32_t AMaxSources)
    : TOWPin(AOwner, AOwnerLock, std::move(AOperationEvent)) {
  FMaxLinks = AMaxSources < 0 ? -1 : AMaxSources;
}

TOWSinkPin::~TOWSinkPin() { ShutDown(); }

TOWNotifyResult TOWSinkPin::IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  {
    std::lock_guard lock(FSection);
    // Upstream the sink takes every link, ready or not, and releases no lock while it delivers.
    for (auto& h : FLinks) hops.push_back(TSendItem{h, RoutineFor(h->DataType)});
  }
  return Deliver(hops, AOperation, AState, true, false);
}

TOWNotifyResult TOWSinkPin::IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  AddHopTo(APin, hops);
  return Deliver(hops, AOperation, AState, true, false);
}

TOWNotifyResult TOWSinkPin::Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                     TOWNotifyState AState) {
  return CallOperationEvent(ADataTypeID, AOperation, AState);
}

TOWPin* TOWSinkPin::SourcePin() const {
  std::lock_guard lock(FSection);
  // A multi-sink pin answers with the source of its first link.
  return FLinks.empty() ? nullptr : FLinks.front()->LogicalSource;
}

// ---------------------------------------------------------------- clock pins

TOWClockSourcePin::TOWClockSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                     IBasicLock* AOwnerLock)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), -1, nullptr, AOwnerLock) {
  // The submit routine passes the operation unchanged to the receiving pin's Dispatch.
  AddDataType(IID_IOWClockStream, [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    return h.Dispatch(id, op, st);
  });
  AddStream(IID_IOWClockStream);
}

TOWClockMultiSinkPin::TOWClockMultiSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                           IBasicLock* AOwnerLock)
    : TOWMultiSinkPin(AOwner, std::move(AOperationEvent), AOwnerLock) {
  AddDataType(IID_IOWClockStream, [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    return h.Dispatch(id, op, st);
  });
  AddStream(IID_IOWClockStream);
  // A clock input is not asked about the reverse direction when the link is typed.
  SetIgnoreUpstream(true);
}

// ---------------------------------------------------------------- ranged source

TOWRealRangedSourcePin::TOWRealRangedSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                               IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), -1, AInputOwnerLock, AOwnerLock) {
  AddDataType(IID_IOWRealStream, [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    // A link typed IOWRealStream receives only the value of a ranged operation; any other
    // operation passes unchanged.
    if (auto* ranged = OWOperationAs<TOWRealRangedOperation>(op)) {
      return h.Dispatch(id, TOWOperationRef(new TOWTypedSuppliedOperation<double>(ranged->Value)), st);
    }
    return h.Dispatch(id, op, st);
  });
  AddDataType(IID_IOWRealRangedStream,
              [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
                return h.Dispatch(id, op, st);
              });
  AddStream(IID_IOWRealRangedStream);
}

TOWNotifyResult TOWRealRangedSourcePin::SubmitValueRange(double AValue, double AMin, double AMax) {
  {
    // The value is stored before the send, so IntConnect replays it to links made afterwards.
    std::lock_guard lock(FSection);
    FValue = AValue;
    FMin = AMin;
    FMax = AMax;
    FHasValue = true;
  }
  return Notify(TOWOperationRef(new TOWRealRangedOperation(AValue, AMin, AMax)));
}

double TOWRealRangedSourcePin::Value() const {
  std::lock_guard lock(FSection);
  return FValue;
}
double TOWRealRangedSourcePin::Min() const {
  std::lock_guard lock(FSection);
  return FMin;
}
double TOWRealRangedSourcePin::Max() const {
  std::lock_guard lock(FSection);
  return FMax;
}

void TOWRealRangedSourcePin::IntConnect(TOWPin& AOther) {
  TOWOperationRef op;
  {
    std::lock_guard lock(FSection);
    // Nothing is replayed until SubmitValueRange has run once; the operation is sent after
    // FSection is left.
    if (FHasValue) op = TOWOperationRef(new TOWRealRangedOperation(FValue, FMin, FMax));
  }
  // Only the new sink receives the value, flagged nsNewLink.
  if (op) NotifyPin(AOther, op, nsNewLink);
}

}  // namespace kv
