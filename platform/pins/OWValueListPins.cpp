/*
 * Implements the list source and sink pins and explicitly instantiates them for double and
 * int32_t. The source keeps its list and a change counter under FSection. Each send builds its
 * operation under that lock and calls Notify only after releasing it. When a sink is linked, the
 * source sends its current list to that sink alone, and repeats until no change happened during
 * the send. The sink's Dispatch stores each arriving list, or an empty one for a clear, and
 * reports it through the change event; any other operation goes to the owner's handler.
 */
#include "platform/pins/OWValueListPins.h"

#include <cstring>

namespace kv {

namespace {

// The submit routine of both list streams: it calls the far-end pin's Dispatch, which is how
// TOWListSinkPin's override receives the operation.
TOWNotifyResult ListSubmit(TOWPin& AHandler, const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                           TOWNotifyState AState) {
  return AHandler.Dispatch(ADataTypeID, AOperation, AState);
}

// Element by element, by bit pattern.
template <class T>
bool SameList(const std::vector<T>& A, const std::vector<T>& B) {
  if (A.size() != B.size()) return false;
  // When both lists are empty, memcmp is not reached, so it never gets a possibly null data()
  // pointer.
  return A.empty() || std::memcmp(A.data(), B.data(), A.size() * sizeof(T)) == 0;
}

}  // namespace

// ---------------------------------------------------------------- source

template <class T>
TOWListSourcePin<T>::TOWListSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                      IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), -1, AInputOwnerLock, AOwnerLock) {
  AddDataType(TOWListStreamOf<T>::ID, &ListSubmit);
  AddStream(TOWListStreamOf<T>::ID);
}

template <class T>
TOWListSourcePin<T>::~TOWListSourcePin() {
  ShutDown();
}

template <class T>
std::vector<T> TOWListSourcePin<T>::Value() const {
  std::lock_guard lock(FSection);
  return FValue;
}

template <class T>
TOWNotifyResult TOWListSourcePin<T>::SetValue(std::vector<T> AValue) {
  TOWOperationRef op;
  {
    std::lock_guard lock(FSection);
    // An unchanged list sends nothing and returns 0.
    if (SameList(FValue, AValue)) return 0;
    FValue = std::move(AValue);
    ++FGeneration;
    // The operation copies FValue while the lock is held, so a concurrent SetValue cannot change
    // what this send carries.
    op = TOWOperationRef(new TOWListOperation<T>(FValue));
  }
  return Notify(op);
}

template <class T>
TOWNotifyResult TOWListSourcePin<T>::Clear() {
  {
    std::lock_guard lock(FSection);
    if (FValue.empty()) return 0;
    FValue.clear();
    // Clear bumps the generation like SetValue, so a sink being linked at the same moment is
    // re-sent the now-empty list.
    ++FGeneration;
  }
  return Notify(TOWOperationRef(new TOWClearContentOperation()));
}

template <class T>
TOWNotifyResult TOWListSourcePin<T>::Resend() {
  TOWOperationRef op;
  {
    std::lock_guard lock(FSection);
    // Resend leaves FGeneration alone: the list has not changed.
    op = TOWOperationRef(new TOWListOperation<T>(FValue));
  }
  return Notify(op);
}

template <class T>
void TOWListSourcePin<T>::IntConnect(TOWPin& AOther) {
  TOWSourcePin::IntConnect(AOther);
  // The new sink gets the current list flagged as a new link; a change made
  // by another thread meanwhile is sent after it, so the sink ends up holding
  // the latest list.
  TOWNotifyState state = nsNewLink;
  for (;;) {
    TOWOperationRef op;
    uint64_t generation;
    {
      std::lock_guard lock(FSection);
      op = TOWOperationRef(new TOWListOperation<T>(FValue));
      generation = FGeneration;
    }
    // Example: the sink gets [1,2] with generation 5. During that send another thread sets [3],
    // raising the generation to 6. The check below fails, so [3] is sent too, with state 0; the
    // next round sees a steady generation 6 and returns.
    NotifyPin(AOther, op, state);
    std::lock_guard lock(FSection);
    if (FGeneration == generation) return;
    state = 0;
  }
}

// ---------------------------------------------------------------- sink

template <class T>
TOWListSinkPin<T>::TOWListSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                  TOWListChangeEvent<T> AOnDataChange, IBasicLock* AOwnerLock)
    : TOWSinkPin(AOwner, std::move(AOperationEvent), AOwnerLock, 1), FOnDataChange(std::move(AOnDataChange)) {
  AddDataType(TOWListStreamOf<T>::ID, &ListSubmit);
  AddStream(TOWListStreamOf<T>::ID);
}

template <class T>
TOWListSinkPin<T>::~TOWListSinkPin() {
  ShutDown();
}

template <class T>
std::vector<T> TOWListSinkPin<T>::Value() const {
  std::lock_guard lock(FSection);
  return FValue;
}

template <class T>
TOWNotifyResult TOWListSinkPin<T>::Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                            TOWNotifyState AState) {
  // A pin being destroyed, or a null operation, returns 0 without calling any handler.
  if (FDestroying || !AOperation) return 0;
  std::vector<T> value;
  if (auto* list = dynamic_cast<TOWListOperation<T>*>(AOperation.get())) {
    value = list->Value;
  } else if (!AOperation->IsType<TOWClearContentOperation>()) {
    return CallOperationEvent(ADataTypeID, AOperation, AState);
  }
  TOWListChangeEvent<T> event;
  {
    std::lock_guard lock(FSection);
    // On a clear, value is still empty here, so the stored list becomes empty.
    FValue = value;
    // The event is copied under the lock and called outside it, so the handler may call Value() on
    // this pin.
    event = FOnDataChange;
  }
  return event ? event(*this, value, AState) : 0;
}

template class TOWListSourcePin<double>;
template class TOWListSourcePin<int32_t>;
template class TOWListSinkPin<double>;
template class TOWListSinkPin<int32_t>;

}  // namespace kv
