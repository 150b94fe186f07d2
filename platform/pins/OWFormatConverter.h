// The base of the format converters that the linker places between pins of
// different stream types, the simple recursive lock a converter owns, and the
// base of the converters that own their two pins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/LockOwner.h"
#include "platform/RefCount.h"
#include "platform/pins/OWPin.h"

namespace kv {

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

// Format converter owning its input and output pins: a derived class creates
// them in its constructor (output first) with the converter as owner and
// Lock() as owner lock.  The pins are unlinked before they are freed.
class TOWBasicFormatConverter : public TOWFormatConverter {
public:
  ~TOWBasicFormatConverter() override;
  TOWPin& InputPin() override { return *FInput; }
  TOWPin& OutputPin() override { return *FOutput; }

protected:
  TOWBasicFormatConverter() = default;
  std::unique_ptr<TOWPin> FOutput;
  std::unique_ptr<TOWPin> FInput;
};

}  // namespace kv
