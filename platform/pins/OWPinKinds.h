// The kinds of pin: the source pin (with its remembered start operation and
// the owner lock it lets go of while it sends), the sink pin, the multi-sink
// pin, the clock pins and the ranged real-value source.
#pragma once

#include <cstdint>

#include "platform/LockOwner.h"
#include "platform/pins/OWPin.h"

namespace kv {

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

}  // namespace kv
