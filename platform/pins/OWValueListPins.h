// Value-list pins of the pin framework: a source pin that holds a list of
// values (reals or 32-bit integers) and sends it whenever it changes, a sink
// pin that reports every list value arriving through a data-change event,
// and the operations they exchange.  (Ordered lists of pins are OWPinList.h.)
//
// Streams.  Real lists travel over IOWRealListStream, integer lists over
// IOWIntegerListStream (both registered by OWInitPinFramework as children of
// IOWDataStream).  A list travels as one TOWTypedSuppliedOperation of the
// std::vector (Samples = 1: the list is one value).  Emptying a list travels
// as TOWClearContentOperation; the sink reports it as an empty list.
//
// New links.  A newly linked sink receives the source's current list (empty
// when none was set) flagged nsNewLink, after the framework's start replay;
// the sink's data-change event sees the flag.
//
// The list pins also carry every other operation: a sink hands what is not a
// list value to its owner's operation handler; operations sent upstream
// through a list sink reach the list source's owner handler.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/LockOwner.h"
#include "platform/pins/OWGuid.h"
#include "platform/pins/OWOperations.h"
#include "platform/pins/OWPin.h"
#include "platform/pins/OWPinKinds.h"
#include "platform/pins/OWStreams.h"

namespace kv {

// Stream interface of the list pins of T (identifiers from OWStreams.h).
template <class T>
struct TOWListStreamOf;
template <>
struct TOWListStreamOf<double> {
  static constexpr TGUID ID = IID_IOWRealListStream;
};
template <>
struct TOWListStreamOf<int32_t> {
  static constexpr TGUID ID = IID_IOWIntegerListStream;
};

// A delivered list value.
template <class T>
using TOWListOperation = TOWTypedSuppliedOperation<std::vector<T>>;
using TOWRealListOperation = TOWListOperation<double>;
using TOWIntegerListOperation = TOWListOperation<int32_t>;

// The content of the stream was cleared (a list stream: the list is now empty).
class TOWClearContentOperation : public TOWNotifyOperation {};

// Source pin holding a list of T.  SetValue and Clear send only when the list
// changes (elementwise, by bit pattern for reals: the same NaN is no change,
// -0.0 after 0.0 is one); Resend sends the current list unconditionally.
template <class T>
class TOWListSourcePin : public TOWSourcePin {
public:
  TOWListSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                   IBasicLock* AOwnerLock = nullptr, IBasicLock* AInputOwnerLock = nullptr);
  ~TOWListSourcePin() override;

  std::vector<T> Value() const;
  TOWNotifyResult SetValue(std::vector<T> AValue);
  // Empties the list; a non-empty list is announced as TOWClearContentOperation.
  TOWNotifyResult Clear();
  TOWNotifyResult Resend();

protected:
  void IntConnect(TOWPin& AOther) override;

private:
  std::vector<T> FValue;
  uint64_t FGeneration = 0;  // counts changes of FValue
};

using TOWRealListSourcePin = TOWListSourcePin<double>;
using TOWIntegerListSourcePin = TOWListSourcePin<int32_t>;

// Data-change event of a list sink: the list that arrived and the notify
// state (nsNewLink when it arrived because the link was just made).
template <class T>
using TOWListChangeEvent =
    std::function<TOWNotifyResult(TOWPin& ASender, const std::vector<T>& AValue, TOWNotifyState AState)>;

// Sink pin of a list stream (one source).  Each arriving list value (and each
// clearing, as an empty list) is stored and reported through the data-change
// event, without a lock taken by the pin; its result is the delivery's result.
// Every other operation goes to the owner's operation handler.
template <class T>
class TOWListSinkPin : public TOWSinkPin {
public:
  TOWListSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                 TOWListChangeEvent<T> AOnDataChange, IBasicLock* AOwnerLock = nullptr);
  ~TOWListSinkPin() override;

  // The last list that arrived (empty before the first).
  std::vector<T> Value() const;

  TOWNotifyResult Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                           TOWNotifyState AState) override;

private:
  TOWListChangeEvent<T> FOnDataChange;
  std::vector<T> FValue;
};

using TOWRealListSinkPin = TOWListSinkPin<double>;
using TOWIntegerListSinkPin = TOWListSinkPin<int32_t>;

extern template class TOWListSourcePin<double>;
extern template class TOWListSourcePin<int32_t>;
extern template class TOWListSinkPin<double>;
extern template class TOWListSinkPin<int32_t>;

}  // namespace kv
