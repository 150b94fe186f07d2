// Software clocks: a thread per clock that runs a tick action once per
// interval (100 ns units), all paced by one callback on the process's periodic
// 1 ms timer (MasterTimer(), platform/PeriodicTimer.h), registered while at
// least one clock exists.
//
// The timer callback only counts: each period adds 1 ms to every clock's
// accumulator and releases the clock's semaphore once per whole interval the
// accumulator strictly exceeds.  The tick actions run on each clock's own
// thread, outside every lock of this unit.
//
// Catch-up is the timer's: it fires the periods it missed (a late wake-up runs
// them back to back, so the long-run rate holds), but after a stall of more
// than 300 ms it resumes at the present instead of bursting the whole backlog.
//
// The master clock starts the timer with its first clock and, when it was the
// one that started it, stops it again with its last clock.  The callback is
// unregistered and the timer stopped outside the master clock's lock, so a
// clock may be destroyed on its own thread or from a timer callback.
//
// Tests install a TManualPeriodicTimer with SetMasterTimer before the first
// clock and step it; TSMediaMasterClock::Clock() runs one period directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/RefCount.h"

namespace kv {

class TSLClockGen;

// The tick action receives the clock.
using TSLClockEvent = std::function<void(TSLClockGen&)>;

// Interval of a clock that produces ABufferSize samples per tick at
// ASampleRate: Round(ABufferSize * 9999999 / ASampleRate), half to even, at
// least 1.
int64_t SLClockInterval(uint32_t ABufferSize, double ASampleRate) noexcept;

class TSLClockGen : public virtual IInterface {
public:
  // AEvent must be assigned and AInterval greater than 0 (std::invalid_argument
  // otherwise).  The thread is named AName; it starts at once.
  TSLClockGen(const std::string& AName, int64_t AInterval, TSLClockEvent AEvent);
  TSLClockGen(const std::string& AName, int64_t AInterval, std::function<void()> AEvent);
  ~TSLClockGen() override;

  TSLClockGen(const TSLClockGen&) = delete;
  TSLClockGen& operator=(const TSLClockGen&) = delete;

  const std::string& Name() const noexcept { return FName; }
  int64_t Interval() const noexcept { return FInterval; }
  // Runs the tick action once (the thread does this per released tick).
  void DoClock();
  // Ticks released by the timer so far (each one runs the action once unless
  // the clock is being destroyed or the semaphore was full).
  uint64_t TicksReleased() const noexcept { return FTicksReleased.load(std::memory_order_acquire); }
  // Ticks released and not yet taken by the clock's thread.
  int32_t PendingTicks() const;
  // True on the clock's own thread.
  bool IsClockThread() const noexcept;
  // One timer period for this clock; run by the master clock under its section.
  void AdvanceClock();

private:
  struct TState;
  void InitClock(TSLClockEvent AEvent, int64_t AInterval);

  std::string FName;
  int64_t FInterval = 1;
  int64_t FAccumulator = 0;  // under the master clock section
  std::atomic<uint64_t> FTicksReleased{0};
  std::shared_ptr<TState> FState;
};

// Builds a clock held by a counted reference.
TRef<TSLClockGen> NewClockGen(const std::string& AName, int64_t AInterval, std::function<void()> AEvent);

class TSMediaMasterClock {
public:
  // One timer period: advances every registered clock, last registered first.
  static void Clock();
  // True while a master clock (and its timer callback) exists.
  static bool Exists();
  // Number of clocks registered with the master clock.
  static int32_t ClockCount();

private:
  friend class TSLClockGen;
  static void Add(TSLClockGen* AItem);
  static void Remove(TSLClockGen* AItem);
};

// Number of clocks between their construction and their destruction.
int32_t SLClockGenCount() noexcept;

// Program-exit wait for every clock to be gone: waits up to ATimeoutMs for
// the count to drop to 0 and every clock thread to end (also one that dropped
// its own clock), and answers whether they did (a leaked clock cannot make
// the exit hang).
bool SLClockFinalize(uint32_t ATimeoutMs = 2000);

}  // namespace kv
