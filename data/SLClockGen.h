// Software clocks: a thread per clock that runs a tick action once per
// interval (100 ns units), all paced by one due callback on the process's
// periodic 1 ms timer (MasterTimer(), platform/PeriodicTimer.h), registered
// while at least one clock exists.
//
// The timer callback only counts: each 1 ms period adds 1 ms to every
// clock's accumulator and releases the clock's semaphore once per whole
// interval the accumulator strictly exceeds.  The tick actions run on each
// clock's own thread, outside every lock of this unit.
//
// The callback runs only at the periods where some clock ticks: it counts
// every clock up to the period it runs at (each period in turn, the same
// arithmetic), then asks the timer for the next period at which a clock
// ticks, so the timer thread sleeps in between.  A new clock starts counting
// at the timer's current period and asks for its own first tick, which
// wakes a sleeping timer; a clock that goes sets the timer's next period to
// the others' next tick, so a timer asleep towards the gone clock's tick
// plans again instead of waking for it.  Ticks are released at the same
// periods of the timer's grid as if every period had been run.
//
// Catch-up follows the timer's: periods it missed (a late wake-up) are
// counted at once, so the long-run rate holds, but after a stall of more
// than 300 ms the clocks count only the first period due and pass over the
// periods the timer reports lost, resuming at the present instead of
// bursting the whole backlog.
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

  // The timer period at which the clock was registered: it counts the
  // periods after it.
  uint64_t StartPeriod() const noexcept { return FStartPeriod.load(std::memory_order_acquire); }
  // The ticks released so far and the timer period of the callback that
  // released the last of them (0 before the first), read together.
  struct TReleaseMark {
    uint64_t Ticks = 0;
    uint64_t Period = 0;
  };
  TReleaseMark LatestRelease() const;

private:
  friend class TSMediaMasterClock;
  struct TState;
  void InitClock(TSLClockEvent AEvent, int64_t AInterval);
  // Under the master clock section: counts the periods of the timer up to
  // APeriod, one by one, except the ALost ones just before it (lost in a
  // stall), which it passes over; answers the period of the next tick.
  uint64_t AdvanceTo(uint64_t APeriod, uint64_t ALost);
  uint64_t NextTickPeriod() const noexcept;
  void OnePeriod(uint64_t APeriod);

  std::string FName;
  int64_t FInterval = 1;
  int64_t FAccumulator = 0;  // under the master clock section
  uint64_t FLastPeriod = 0;  // under the master clock section: counted up to this timer period
  std::atomic<uint64_t> FStartPeriod{0};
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
  // The timer callback of the master clock AGeneration at period APeriod:
  // counts every clock up to it (the ALost periods before it passed over),
  // last registered first, and answers the next period at which one ticks.
  static uint64_t Period(uint64_t AGeneration, uint64_t APeriod, uint64_t ALost);
};

// Number of clocks between their construction and their destruction.
int32_t SLClockGenCount() noexcept;

// Program-exit wait for every clock to be gone: waits up to ATimeoutMs for
// the count to drop to 0 and every clock thread to end (also one that dropped
// its own clock), and answers whether they did (a leaked clock cannot make
// the exit hang).
bool SLClockFinalize(uint32_t ATimeoutMs = 2000);

}  // namespace kv
