// Pin-framework operations: the reference-counted objects a source pin hands
// to its sinks (and a sink sends upstream), the notify state passed with every
// delivery and the result a receiver reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "platform/RefCount.h"

namespace kv {

// TOWNotifyState: set of nsNewLink, nsLastIteration (bit flags).
using TOWNotifyState = uint32_t;
inline constexpr TOWNotifyState nsNewLink = 1u << 0;        // sent because a link was just made
inline constexpr TOWNotifyState nsLastIteration = 1u << 1;  // last pin served by this send

// TOWNotifyResult: set of nrDataChanged (bit flags); results of several pins are OR-ed.
using TOWNotifyResult = uint32_t;
inline constexpr TOWNotifyResult nrDataChanged = 1u << 0;  // the receiver changed the data

// Errors raised by the pin framework itself.
class EOWPinError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* OWPinDependsOnItselfText =
    "The pin depends on itself. Please protect with functional dependency.";

// Root of every operation.  Each operation gets a process-unique 32-bit
// identifier at construction (wrapping after 2^32 operations, never 0).
class TOWNotifyOperation : public virtual IInterface {
public:
  TOWNotifyOperation() noexcept;
  uint32_t OperationID() const noexcept { return FOperationID; }

  // True when the operation is of class T or derived from it.  The answer
  // depends on the operation's class alone, so it is kept per class (by the
  // address of its type_info) in a small table of T's own, and a class asked
  // about again is answered without a dynamic_cast.  A slot holds one class
  // and its answer in one word; a class goes to the first free slot, so the
  // few classes that pass one place are all kept.  Once the table is full, a
  // new class takes the slot its address picks.
  template <class T>
  bool IsType() const noexcept {
    const IInterface* self = this;
    static std::atomic<uintptr_t> known[kTypeSlots];
    // The class of the whole object (its dynamic type, never T's).
    const std::type_info& info = typeid(*self);
    const auto type = reinterpret_cast<uintptr_t>(&info);
    size_t free = kTypeSlots;
    for (size_t i = 0; i < kTypeSlots; ++i) {
      const uintptr_t held = known[i].load(std::memory_order_relaxed);
      if ((held & ~uintptr_t(1)) == type) return (held & 1) != 0;
      if (held == 0 && free == kTypeSlots) free = i;
    }
    const bool is = dynamic_cast<const T*>(self) != nullptr;
    const uintptr_t entry = type | (is ? 1 : 0);
    if (free < kTypeSlots) {
      uintptr_t expected = 0;
      if (known[free].compare_exchange_strong(expected, entry, std::memory_order_relaxed)) return is;
    }
    known[(type >> 4) % kTypeSlots].store(entry, std::memory_order_relaxed);
    return is;
  }

private:
  static constexpr size_t kTypeSlots = 8;
  static_assert(alignof(std::type_info) >= 2, "the low bit of a type_info's address holds the answer");
  uint32_t FOperationID;
};

// AOperation as a T (of class T or derived from it), else null: a
// dynamic_cast of the operation, answered by IsType.
template <class T>
T* OWOperationAs(const TRef<TOWNotifyOperation>& AOperation) noexcept {
  TOWNotifyOperation* op = AOperation.get();
  return op && op->IsType<T>() ? static_cast<T*>(op) : nullptr;
}

using IOWNotifyOperation = TOWNotifyOperation;
using TOWOperation = TOWNotifyOperation;
using TOWOperationRef = TRef<TOWNotifyOperation>;

// Identity of the object that paces a chain (a component); compared, never owned.
using TOWPumpObject = const void*;

// One clock step covering Samples samples.
class TOWClockOperation : public TOWNotifyOperation {
public:
  explicit TOWClockOperation(int32_t ASamples = 1) noexcept : Samples(ASamples) {}
  int32_t Samples;
};

// Any data delivery.
class TOWSuppliedOperation : public TOWClockOperation {
public:
  explicit TOWSuppliedOperation(int32_t ASamples = 1) noexcept : TOWClockOperation(ASamples) {}
};

// A delivered value of type T (Create: Samples = 1; CreateEx: a sample count).
template <class T>
class TOWTypedSuppliedOperation : public TOWSuppliedOperation {
public:
  explicit TOWTypedSuppliedOperation(T AValue) : TOWSuppliedOperation(1), Value(std::move(AValue)) {}
  TOWTypedSuppliedOperation(T AValue, int32_t ASampleCount)
      : TOWSuppliedOperation(ASampleCount), Value(std::move(AValue)) {}
  T Value;
};

// A value with the range it belongs to (what ranged source pins send).
class TOWRealRangedOperation : public TOWSuppliedOperation {
public:
  TOWRealRangedOperation(double AValue, double AMin, double AMax) noexcept
      : TOWSuppliedOperation(1), Value(AValue), Min(AMin), Max(AMax) {}
  double Value;
  double Min;
  double Max;
};

// A stream starts (remembered by source pins and replayed to later sinks).
class TOWStartOperation : public TOWNotifyOperation {};

// A stream starts at a rate.
class TOWStartRateOperation : public TOWStartOperation {
public:
  explicit TOWStartRateOperation(double ARate) noexcept : Rate(ARate) {}
  double Rate;
};

// A stream stops (forgets the remembered start).
class TOWStopOperation : public TOWNotifyOperation {};
// The stop at the end of a finite stream.
class TOWEndStopOperation : public TOWStopOperation {};
// An end of data that does not stop the stream.
class TOWFileEndNoStopOperation : public TOWNotifyOperation {};

enum TOWPumpType : uint8_t { ptNone, ptSlave, ptMaster, ptHardware };

// Pacing bid travelling downstream at a stream start: a component below claims it
// by writing itself, its type and its priority into it.  The default request
// names nobody (ptNone, priority 0, rate 0).
class TOWPumpRequestOperation : public TOWNotifyOperation {
public:
  TOWPumpRequestOperation() noexcept = default;
  TOWPumpRequestOperation(TOWPumpObject APump, TOWPumpType APumpType, uint32_t APumpPriority,
                          double ADesiredRate) noexcept
      : Pump(APump), PumpType(APumpType), PumpPriority(APumpPriority), DesiredRate(ADesiredRate) {}
  TOWPumpObject Pump = nullptr;
  TOWPumpType PumpType = ptNone;
  uint32_t PumpPriority = 0;
  double DesiredRate = 0.0;
};

// The pacer has started: Pump names it.
class TOWStartPumpOperation : public TOWNotifyOperation {
public:
  explicit TOWStartPumpOperation(TOWPumpObject APump = nullptr) noexcept : Pump(APump) {}
  TOWPumpObject Pump;
};

// Sent upstream by the pacer: one more block, please.
class TOWMasterPumpOperation : public TOWNotifyOperation {
public:
  explicit TOWMasterPumpOperation(TOWPumpObject APump = nullptr) noexcept : Pump(APump) {}
  TOWPumpObject Pump;
};

// Sent up a clock link: whether the receiver needs clock ticks.
class TOWClockNeededOperation : public TOWNotifyOperation {
public:
  explicit TOWClockNeededOperation(bool AEnabled) noexcept : Enabled(AEnabled) {}
  bool Enabled;
};

// Probe sent upstream: will this source stream?
class TOWQueryStreamOperation : public TOWNotifyOperation {};
// Answer of a branch that will not stream.
class TOWIgnoreStreamOperation : public TOWNotifyOperation {};
// A branch that was ignored streams again.
class TOWActivateStreamOperation : public TOWNotifyOperation {};
// Drop whatever is queued for the stream.
class TOWFlushStreamOperation : public TOWNotifyOperation {};

}  // namespace kv
