// The periodic timer behind the master clock (1 ms by default).
//
// Periods are numbered from 1 on the timer's grid: period n falls n periods
// after the timer's first start (later starts continue the numbering one
// period after the start).  The numbers follow the time and never go back:
// every period whose time has come keeps its number, whether it was fired,
// slept through with nothing due, or lost in a stall.
//
// IPeriodicTimer runs two kinds of callbacks, in order of registration, on
// the timer's thread (TRealPeriodicTimer) or on the thread that steps it
// (TManualPeriodicTimer, for tests):
// - every-period callbacks (Register) run once per period;
// - due callbacks (RegisterDue) run only at the periods they ask for: each
//   run answers the number of the next period it needs, RequestPeriod
//   brings a period forward from any thread, and SetDuePeriod moves it
//   either way (a callback that needs fewer periods than it said).
// While no every-period callback is registered, the real timer's thread
// sleeps until the earliest period asked for instead of waking every period;
// a request for an earlier period, a new callback, or a due period moved
// later or removed wakes it to plan again.  The periods whose time came
// while nothing was due count as passed before anything is planned, so a
// callback registered or a period requested after a long idle sleep falls
// on the grid of the present.  A due callback learns the number of the
// period it runs at, so it can account for the periods since its last run.
// The process uses the timer returned by MasterTimer(); tests install a
// manual one with SetMasterTimer.
//
// Catch-up: periods missed because the timer thread was held up are fired
// back to back (every-period callbacks) or counted at once (due callbacks:
// one run, at the period that ends the delay), so the long-run rate holds.
// When more than kTimerMaxCatchUpPeriods periods have fallen due at once (a
// stall of over 300 ms), only the first of them is counted and the rest are
// lost: every-period callbacks run once, at the present period, and due
// callbacks run once, at the present period, told how many periods before
// it were lost, so that they count up to the first one only.  The grid goes
// on at the present either way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/RefCount.h"

namespace kv {

using TTimerProc = std::function<void()>;
// A due callback: runs at period APeriod and answers the next period it
// needs; an answer not beyond APeriod means the next period.  ALost is 0
// except after a stall: then the ALost periods just before APeriod were lost,
// and the callback counts its periods up to APeriod - ALost only.
using TTimerDueProc = std::function<uint64_t(uint64_t APeriod, uint64_t ALost)>;
using TTimerHandle = uint64_t;

inline constexpr int64_t kTimerMaxCatchUpPeriods = 300;
// Periods counted when ADue periods have fallen due at once.
constexpr int64_t TimerCatchUpPeriods(int64_t ADue) noexcept {
  return ADue <= 0 ? 0 : (ADue <= kTimerMaxCatchUpPeriods ? ADue : 1);
}

class IPeriodicTimer : public virtual IInterface {
public:
  // Adds a per-period callback; the handle is never 0.
  virtual TTimerHandle Register(TTimerProc AProc) = 0;
  // Adds a due callback, first run at the next period; the handle is never 0.
  virtual TTimerHandle RegisterDue(TTimerDueProc AProc) = 0;
  // The due callback AHandle runs at period APeriod at the latest (at the
  // next period when APeriod has passed).  Never waits for a callback, so it
  // may be called under a lock that callbacks take.
  virtual void RequestPeriod(TTimerHandle AHandle, uint64_t APeriod) = 0;
  // The due callback AHandle runs next at period APeriod, earlier or later
  // than it asked (at the next period when APeriod has passed; never, for
  // UINT64_MAX), unless a request brings it forward again.  Never waits for
  // a callback.
  virtual void SetDuePeriod(TTimerHandle AHandle, uint64_t APeriod) = 0;
  // Removes a callback.  When it returns, the callback no longer runs, except
  // when called from a callback of this timer (then the current period ends
  // first).  Do not call it while holding a lock that a callback takes.
  virtual void Unregister(TTimerHandle AHandle) = 0;
  virtual void Start() = 0;
  // Stops the periods; waits for a period in progress unless called from one.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  virtual int64_t PeriodNs() const = 0;
  // Number of the last period the timer has passed (fired, slept through
  // with nothing due, or lost in a stall).
  virtual uint64_t PeriodCount() const = 0;
  // Number of the latest period whose time has come, passed or not yet (the
  // next callback runs at a later period); it never goes back.  Never waits
  // for a callback.
  virtual uint64_t CurrentPeriod() const = 0;
};

// Registration and firing shared by the real and the manual timer.
class TPeriodicTimerBase : public IPeriodicTimer {
public:
  TTimerHandle Register(TTimerProc AProc) override;
  TTimerHandle RegisterDue(TTimerDueProc AProc) override;
  void RequestPeriod(TTimerHandle AHandle, uint64_t APeriod) override;
  void SetDuePeriod(TTimerHandle AHandle, uint64_t APeriod) override;
  void Unregister(TTimerHandle AHandle) override;
  uint64_t PeriodCount() const override { return FPassed.load(std::memory_order_acquire); }

  static constexpr uint64_t kNever = UINT64_MAX;
  // The earliest period a callback needs (kNever: none), for inspection.
  uint64_t NextDuePeriod() const;

protected:

  // Passes period APeriod (beyond the last one passed; 0: the next one):
  // runs every every-period callback once and, with ADue, every due callback
  // whose period has come, telling it ALost (outside the internal lock).
  void FirePeriod(uint64_t APeriod, bool ADue, uint64_t ALost = 0);
  // Under FMutex: the earliest period a callback needs (kNever: none).
  uint64_t NextDueLocked() const;
  bool HasEveryPeriodLocked() const noexcept { return FEveryPeriod > 0; }
  uint64_t PassedLocked() const noexcept { return FPassed.load(std::memory_order_relaxed); }
  // Under FMutex: the periods up to APeriod have passed with nothing due.
  void PassLocked(uint64_t APeriod) noexcept;
  // Under FMutex, before the callbacks' periods change: passes the periods
  // whose time has come while the timer waited with nothing due.
  virtual void PassIdleLocked() {}
  // Under FMutex: a callback needs period APeriod, maybe before the one the
  // timer waits for.
  virtual void DueChangedLocked(uint64_t) {}
  // Under FMutex: the periods the callbacks need may have moved later.
  virtual void DuePostponedLocked() {}

  mutable std::mutex FMutex;

private:
  struct TEntry {
    TTimerHandle Handle = 0;
    TTimerProc Proc;        // every period
    TTimerDueProc DueProc;  // due callback
    uint64_t Due = 0;                // under FMutex: next period of a due callback
    uint64_t Requested = kNever;     // under FMutex: asked for while it runs
    bool Reset = false;              // under FMutex: set while it runs, its answer is dropped
    std::atomic<bool> Active{true};
  };
  TTimerHandle Add(std::shared_ptr<TEntry> AEntry);

  std::condition_variable FIdle;
  std::vector<std::shared_ptr<TEntry>> FEntries;
  TTimerHandle FNextHandle = 1;
  int32_t FEveryPeriod = 0;  // every-period callbacks registered
  int32_t FFiring = 0;
  std::vector<std::thread::id> FFiringThreads;
  std::atomic<uint64_t> FPassed{0};
};

// Absolute-deadline sleeps on CLOCK_MONOTONIC on a thread of highest priority.
class TRealPeriodicTimer final : public TPeriodicTimerBase {
public:
  explicit TRealPeriodicTimer(int64_t APeriodNs = 1000000);
  ~TRealPeriodicTimer() override;
  void Start() override;
  void Stop() override;
  bool Running() const override;
  int64_t PeriodNs() const override { return FPeriodNs; }
  uint64_t CurrentPeriod() const override;
  // The period the thread sleeps towards: kNever when none is due, 0 while
  // it is awake (for inspection).
  uint64_t PlannedPeriod() const;

protected:
  // Dropped for the last time inside one of its own callbacks, the timer is
  // freed by its thread once that period and its loop have ended.
  void LastRelease() noexcept override;
  void PassIdleLocked() override;
  void DueChangedLocked(uint64_t APeriod) override;
  void DuePostponedLocked() override;

private:
  class TTimerThread;
  void Loop(TTimerThread& AThread);
  void StopThread(bool AKeepAlive);
  void WakeThread();
  uint64_t TimePeriodLocked(int64_t ANowNs) const noexcept;

  const int64_t FPeriodNs;
  mutable std::mutex FStateMutex;
  TRef<TTimerThread> FThread;
  // Under FMutex: the grid (period n falls at FBaseNs + n * FPeriodNs) while
  // the thread runs, the period it sleeps towards (kNever: none; 0 while it
  // is awake; lowered by a change that needs an earlier one, so the periods
  // before it have nothing due), a pending wake-up.
  int64_t FBaseNs = 0;
  bool FTicking = false;
  uint64_t FPlanned = 0;
  bool FWakeUp = false;
  std::condition_variable FWake;
};

// A timer that only moves when a test steps it, in the stepping thread.
class TManualPeriodicTimer final : public TPeriodicTimerBase {
public:
  explicit TManualPeriodicTimer(int64_t APeriodNs = 1000000) : FPeriodNs(APeriodNs) {}
  void Start() override { FRunning.store(true); }
  void Stop() override { FRunning.store(false); }
  bool Running() const override { return FRunning.load(); }
  int64_t PeriodNs() const override { return FPeriodNs; }
  uint64_t CurrentPeriod() const override { return PeriodCount(); }

  // Fires APeriods periods one after another (due callbacks at the periods
  // they asked for); nothing while stopped.  Answers the periods fired.
  int64_t Step(int64_t APeriods = 1);
  // As if APeriods periods had passed while the timer thread was held up:
  // fires them one after another, unless more than kTimerMaxCatchUpPeriods
  // of them fall from the earliest period due on: that is a stall, and only
  // the last period is fired, its due callbacks told the periods lost after
  // the earliest due.  Answers the periods fired.
  int64_t Elapse(int64_t APeriods);

private:
  const int64_t FPeriodNs;
  std::atomic<bool> FRunning{false};
};

// The process-wide timer (a real 1 ms timer, created on first use).
TRef<IPeriodicTimer> MasterTimer();
// Replaces the process-wide timer (nullptr: back to a fresh real timer on next
// use); answers the previous one.
TRef<IPeriodicTimer> SetMasterTimer(TRef<IPeriodicTimer> ATimer);

}  // namespace kv
