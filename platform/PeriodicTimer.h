// The periodic timer behind the master clock (1 ms by default).
//
// IPeriodicTimer runs the registered callbacks once per period, in order of
// registration, on the timer's thread (TRealPeriodicTimer) or on the thread
// that steps it (TManualPeriodicTimer, for tests).  The process uses the timer
// returned by MasterTimer(); tests install a manual one with SetMasterTimer.
//
// Catch-up: periods missed because the timer thread was held up are fired
// back to back, so the long-run rate holds; when more than
// kTimerMaxCatchUpPeriods are due at once (a stall of over 300 ms), one period
// is fired and the timer resumes at the present instead of bursting.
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
using TTimerHandle = uint64_t;

inline constexpr int64_t kTimerMaxCatchUpPeriods = 300;
// Periods fired when ADue periods have fallen due at once.
constexpr int64_t TimerCatchUpPeriods(int64_t ADue) noexcept {
  return ADue <= 0 ? 0 : (ADue <= kTimerMaxCatchUpPeriods ? ADue : 1);
}

class IPeriodicTimer : public virtual IInterface {
public:
  // Adds a per-period callback; the handle is never 0.
  virtual TTimerHandle Register(TTimerProc AProc) = 0;
  // Removes a callback.  When it returns, the callback no longer runs, except
  // when called from a callback of this timer (then the current period ends
  // first).  Do not call it while holding a lock that a callback takes.
  virtual void Unregister(TTimerHandle AHandle) = 0;
  virtual void Start() = 0;
  // Stops the periods; waits for a period in progress unless called from one.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  virtual int64_t PeriodNs() const = 0;
  // Periods fired since creation.
  virtual uint64_t PeriodCount() const = 0;
};

// Registration and firing shared by the real and the manual timer.
class TPeriodicTimerBase : public IPeriodicTimer {
public:
  TTimerHandle Register(TTimerProc AProc) override;
  void Unregister(TTimerHandle AHandle) override;
  uint64_t PeriodCount() const override { return FPeriods.load(); }

protected:
  // Runs every registered callback once (outside the internal lock).
  void FirePeriod();

private:
  struct TEntry {
    TTimerHandle Handle;
    TTimerProc Proc;
    std::atomic<bool> Active{true};
  };
  std::mutex FMutex;
  std::condition_variable FIdle;
  std::vector<std::shared_ptr<TEntry>> FEntries;
  TTimerHandle FNextHandle = 1;
  int32_t FFiring = 0;
  std::vector<std::thread::id> FFiringThreads;
  std::atomic<uint64_t> FPeriods{0};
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

protected:
  // Dropped for the last time inside one of its own callbacks, the timer is
  // freed by its thread once that period and its loop have ended.
  void LastRelease() noexcept override;

private:
  class TTimerThread;
  void Loop(TTimerThread& AThread);
  void StopThread(bool AKeepAlive);

  const int64_t FPeriodNs;
  mutable std::mutex FStateMutex;
  TRef<TTimerThread> FThread;
};

// A timer that only moves when a test steps it, in the stepping thread.
class TManualPeriodicTimer final : public TPeriodicTimerBase {
public:
  explicit TManualPeriodicTimer(int64_t APeriodNs = 1000000) : FPeriodNs(APeriodNs) {}
  void Start() override { FRunning.store(true); }
  void Stop() override { FRunning.store(false); }
  bool Running() const override { return FRunning.load(); }
  int64_t PeriodNs() const override { return FPeriodNs; }

  // Fires APeriods periods one after another; nothing while stopped.  Answers
  // the periods fired.
  int64_t Step(int64_t APeriods = 1);
  // As if APeriods periods had passed while the timer thread was held up:
  // fires them with the catch-up rule above.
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
