#include "platform/PeriodicTimer.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/Thread.h"

namespace kv {

// ------------------------------------------------------------------ callbacks

TTimerHandle TPeriodicTimerBase::Add(std::shared_ptr<TEntry> AEntry) {
  std::lock_guard<std::mutex> hold(FMutex);
  PassIdleLocked();
  AEntry->Handle = FNextHandle++;
  if (AEntry->Proc) ++FEveryPeriod;
  FEntries.push_back(AEntry);
  DueChangedLocked(PassedLocked() + 1);
  return AEntry->Handle;
}

TTimerHandle TPeriodicTimerBase::Register(TTimerProc AProc) {
  auto entry = std::make_shared<TEntry>();
  entry->Proc = AProc ? std::move(AProc) : TTimerProc([] {});
  return Add(std::move(entry));
}

TTimerHandle TPeriodicTimerBase::RegisterDue(TTimerDueProc AProc) {
  auto entry = std::make_shared<TEntry>();
  entry->DueProc = AProc ? std::move(AProc) : TTimerDueProc([](uint64_t, uint64_t) { return kNever; });
  return Add(std::move(entry));
}

void TPeriodicTimerBase::RequestPeriod(TTimerHandle AHandle, uint64_t APeriod) {
  std::lock_guard<std::mutex> hold(FMutex);
  for (const auto& e : FEntries) {
    if (e->Handle != AHandle) continue;
    if (!e->DueProc) return;
    PassIdleLocked();
    e->Requested = std::min(e->Requested, APeriod);
    e->Due = std::min(e->Due, APeriod);
    DueChangedLocked(std::max(APeriod, PassedLocked() + 1));
    return;
  }
}

void TPeriodicTimerBase::SetDuePeriod(TTimerHandle AHandle, uint64_t APeriod) {
  std::lock_guard<std::mutex> hold(FMutex);
  for (const auto& e : FEntries) {
    if (e->Handle != AHandle) continue;
    if (!e->DueProc) return;
    PassIdleLocked();
    const uint64_t before = NextDueLocked();
    e->Due = APeriod;
    // A run in progress must not put back the period it answers.
    e->Requested = APeriod;
    e->Reset = true;
    const uint64_t after = NextDueLocked();
    if (after < before) DueChangedLocked(after);
    else if (after > before) DuePostponedLocked();
    return;
  }
}

uint64_t TPeriodicTimerBase::NextDuePeriod() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return NextDueLocked();
}

void TPeriodicTimerBase::Unregister(TTimerHandle AHandle) {
  std::shared_ptr<TEntry> removed;  // freed after the lock is left
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if ((*it)->Handle == AHandle) {
      (*it)->Active.store(false);
      if ((*it)->Proc) --FEveryPeriod;
      removed = std::move(*it);
      FEntries.erase(it);
      DuePostponedLocked();
      break;
    }
  }
  if (std::find(FFiringThreads.begin(), FFiringThreads.end(), me) != FFiringThreads.end()) return;
  FIdle.wait(hold, [this] { return FFiring == 0; });
  hold.unlock();
}

uint64_t TPeriodicTimerBase::NextDueLocked() const {
  const uint64_t soonest = PassedLocked() + 1;
  if (FEveryPeriod > 0) return soonest;
  uint64_t next = kNever;
  for (const auto& e : FEntries) {
    if (e->DueProc) next = std::min(next, std::max(e->Due, soonest));
  }
  return next;
}

void TPeriodicTimerBase::PassLocked(uint64_t APeriod) noexcept {
  if (APeriod > PassedLocked()) FPassed.store(APeriod, std::memory_order_release);
}

void TPeriodicTimerBase::FirePeriod(uint64_t APeriod, bool ADue, uint64_t ALost) {
  struct TRun {
    std::shared_ptr<TEntry> Entry;
    bool Due = false;
  };
  // The usual few callbacks are copied without a heap block.
  constexpr size_t kLocalRuns = 8;
  TRun local[kLocalRuns];
  std::vector<TRun> many;
  TRun* runs = local;
  size_t count = 0;
  const auto me = std::this_thread::get_id();
  uint64_t period;
  {
    std::lock_guard<std::mutex> hold(FMutex);
    period = APeriod != 0 ? APeriod : PassedLocked() + 1;
    PassLocked(period);
    if (FEntries.size() > kLocalRuns) {
      many.resize(FEntries.size());
      runs = many.data();
    }
    for (const auto& e : FEntries) {
      const bool due = e->DueProc && ADue && e->Due <= period;
      if (e->DueProc && !due) continue;
      if (due) {
        e->Requested = kNever;
        e->Reset = false;
      }
      runs[count].Entry = e;
      runs[count].Due = due;
      ++count;
    }
    ++FFiring;
    FFiringThreads.push_back(me);
  }
  for (size_t i = 0; i < count; ++i) {
    TEntry& e = *runs[i].Entry;
    if (!e.Active.load()) continue;
    if (!runs[i].Due) {
      try {
        e.Proc();
      } catch (...) {
        ReportThreadException("MasterTimer", std::current_exception());
      }
      continue;
    }
    uint64_t next = 0;  // after a failure: the next period
    try {
      next = e.DueProc(period, ALost);
    } catch (...) {
      ReportThreadException("MasterTimer", std::current_exception());
    }
    std::lock_guard<std::mutex> hold(FMutex);
    // A period asked for while it ran stays asked for; a period set while it
    // ran replaces its answer.
    if (e.Reset) e.Due = std::max(e.Requested, period + 1);
    else e.Due = std::min(std::max(next, period + 1), std::max(e.Requested, period + 1));
    e.Requested = kNever;
    e.Reset = false;
  }
  for (size_t i = 0; i < count; ++i) runs[i].Entry.reset();
  {
    std::lock_guard<std::mutex> hold(FMutex);
    --FFiring;
    FFiringThreads.erase(std::find(FFiringThreads.begin(), FFiringThreads.end(), me));
    FIdle.notify_all();
  }
}

// ------------------------------------------------------------------ real timer

class TRealPeriodicTimer::TTimerThread final : public TBasicThread {
public:
  TTimerThread(TRealPeriodicTimer& AOwner) : TBasicThread("MasterTimer", tpHighest), FOwner(AOwner) {}
  ~TTimerThread() override { delete FOrphan; }

  // The loop may sleep for long: termination wakes it.
  void Terminate() override {
    TBasicThread::Terminate();
    FOwner.WakeThread();
  }

  // Set when the timer is stopped from one of its own callbacks: the thread
  // then finishes its period on its own and keeps the timer alive until its
  // loop has ended, whoever drops the timer meanwhile.
  TRef<IPeriodicTimer> FKeepAlive;
  // Set when the timer's last reference went inside one of its callbacks:
  // the thread frees it when its loop has ended.
  TRealPeriodicTimer* FOrphan = nullptr;

protected:
  void ExecuteLoop() override { FOwner.Loop(*this); }

private:
  TRealPeriodicTimer& FOwner;
};

namespace {
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

TRealPeriodicTimer::TRealPeriodicTimer(int64_t APeriodNs) : FPeriodNs(APeriodNs < 1 ? 1 : APeriodNs) {}

TRealPeriodicTimer::~TRealPeriodicTimer() { StopThread(false); }

void TRealPeriodicTimer::LastRelease() noexcept {
  TRef<TTimerThread> thread;
  {
    std::lock_guard<std::mutex> hold(FStateMutex);
    if (FThread && FThread->IsCurrentThread()) thread = std::move(FThread);
  }
  if (!thread) {
    delete this;
    return;
  }
  // On the timer's own thread, inside a callback: the period in progress and
  // the loop still use this timer.  The thread ends after them (its last
  // release here does not join) and frees the timer on its way out.
  thread->FOrphan = this;
  thread.reset();
}

uint64_t TRealPeriodicTimer::TimePeriodLocked(int64_t ANowNs) const noexcept {
  const uint64_t passed = PassedLocked();
  if (!FTicking || ANowNs < FBaseNs) return passed;
  return std::max(passed, uint64_t((ANowNs - FBaseNs) / FPeriodNs));
}

uint64_t TRealPeriodicTimer::CurrentPeriod() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return TimePeriodLocked(MonotonicNs());
}

void TRealPeriodicTimer::PassIdleLocked() {
  // Awake (FPlanned 0), the thread passes the periods itself.  Asleep, it
  // waits for FPlanned at the earliest: the periods before it whose time has
  // come had nothing due.
  if (FPlanned == 0 || !FTicking) return;
  PassLocked(std::min(TimePeriodLocked(MonotonicNs()), FPlanned - 1));
}

void TRealPeriodicTimer::DueChangedLocked(uint64_t APeriod) {
  // FPlanned is 0 while the thread is awake: it plans again before sleeping.
  if (APeriod < FPlanned) {
    FPlanned = APeriod;
    FWakeUp = true;
    FWake.notify_all();
  }
}

void TRealPeriodicTimer::DuePostponedLocked() {
  // A thread asleep towards a period nobody needs any more plans again.
  if (FPlanned != 0 && NextDueLocked() != FPlanned) {
    FWakeUp = true;
    FWake.notify_all();
  }
}

uint64_t TRealPeriodicTimer::PlannedPeriod() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return FPlanned;
}

void TRealPeriodicTimer::WakeThread() {
  std::lock_guard<std::mutex> hold(FMutex);
  FWakeUp = true;
  FWake.notify_all();
}

void TRealPeriodicTimer::Loop(TTimerThread& AThread) {
  std::unique_lock<std::mutex> hold(FMutex);
  // The last period on the clock's range of the grid.
  const uint64_t lastOnGrid = uint64_t((std::numeric_limits<int64_t>::max() - FBaseNs) / FPeriodNs);
  const auto dueNs = [&](uint64_t APeriod) { return FBaseNs + int64_t(APeriod) * FPeriodNs; };
  while (!AThread.Terminated()) {
    const uint64_t target = NextDueLocked();
    // A period beyond the clock's range is as good as none.
    const bool timed = target != kNever && target <= lastOnGrid;
    FPlanned = target;
    const auto woken = [&] { return FWakeUp || AThread.Terminated(); };
    if (timed) {
      FWake.wait_until(hold, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs(target))),
                       woken);
    } else {
      FWake.wait(hold, woken);
    }
    FWakeUp = false;
    if (AThread.Terminated()) {
      FPlanned = 0;
      return;
    }
    // The periods slept through with nothing due pass first.
    PassIdleLocked();
    FPlanned = 0;
    const int64_t now = MonotonicNs();
    const uint64_t due = NextDueLocked();
    if (due == kNever || due > lastOnGrid || now < dueNs(due)) continue;  // not yet: plan again
    const uint64_t last = std::max(due, uint64_t((now - FBaseNs) / FPeriodNs));
    // Late by more than the catch-up allows: a stall, of which only the
    // first period due counts.
    const uint64_t late = last - due + 1;
    const bool stall = late > uint64_t(kTimerMaxCatchUpPeriods);
    const uint64_t first = HasEveryPeriodLocked() && !stall ? PassedLocked() + 1 : last;
    hold.unlock();
    for (uint64_t p = first; p <= last && !AThread.Terminated(); ++p)
      FirePeriod(p, p == last, p == last && stall ? last - due : 0);
    hold.lock();
  }
}

void TRealPeriodicTimer::Start() {
  std::lock_guard<std::mutex> hold(FStateMutex);
  if (FThread) return;
  {
    // The numbering goes on: the next period falls one period from now.
    std::lock_guard<std::mutex> state(FMutex);
    FBaseNs = MonotonicNs() - int64_t(PassedLocked()) * FPeriodNs;
    FTicking = true;
  }
  FThread = StartThread<TTimerThread>(*this);
}

void TRealPeriodicTimer::Stop() { StopThread(true); }

void TRealPeriodicTimer::StopThread(bool AKeepAlive) {
  TRef<TTimerThread> thread;
  {
    std::lock_guard<std::mutex> hold(FStateMutex);
    thread = std::move(FThread);
  }
  if (!thread) return;
  // Dropping the last reference terminates and joins, or, on the timer thread
  // itself, lets the thread end after the current period; that thread still
  // reads this timer until then, so it holds it.
  const bool self = thread->IsCurrentThread();
  if (AKeepAlive && self) thread->FKeepAlive = TRef<IPeriodicTimer>(this);
  thread.reset();
  std::lock_guard<std::mutex> hold(FMutex);
  // The periods slept through count as passed.
  if (!self) PassLocked(TimePeriodLocked(MonotonicNs()));
  FTicking = false;
}

bool TRealPeriodicTimer::Running() const {
  std::lock_guard<std::mutex> hold(FStateMutex);
  return bool(FThread);
}

// ------------------------------------------------------------------ manual timer

int64_t TManualPeriodicTimer::Step(int64_t APeriods) {
  int64_t fired = 0;
  for (; fired < APeriods && Running(); ++fired) FirePeriod(0, true);
  return fired;
}

int64_t TManualPeriodicTimer::Elapse(int64_t APeriods) {
  if (APeriods <= 0 || !Running()) return 0;
  uint64_t due, last;
  {
    std::lock_guard<std::mutex> hold(FMutex);
    due = NextDueLocked();
    last = PassedLocked() + uint64_t(APeriods);
  }
  const int64_t late = due > last ? 0 : int64_t(last - due + 1);
  if (TimerCatchUpPeriods(late) == late) return Step(APeriods);
  {
    std::lock_guard<std::mutex> hold(FMutex);
    PassLocked(due - 1);
  }
  FirePeriod(last, true, last - due);
  return 1;
}

// ------------------------------------------------------------------ process timer

namespace {
std::mutex gTimerMutex;
TRef<IPeriodicTimer> gTimer;
}  // namespace

TRef<IPeriodicTimer> MasterTimer() {
  std::lock_guard<std::mutex> hold(gTimerMutex);
  if (!gTimer) gTimer = MakeRef<TRealPeriodicTimer>();
  return gTimer;
}

TRef<IPeriodicTimer> SetMasterTimer(TRef<IPeriodicTimer> ATimer) {
  std::lock_guard<std::mutex> hold(gTimerMutex);
  return std::exchange(gTimer, std::move(ATimer));
}

}  // namespace kv
