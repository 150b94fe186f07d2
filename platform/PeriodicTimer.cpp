#include "platform/PeriodicTimer.h"

#include <time.h>

#include <algorithm>

#include "platform/Thread.h"

namespace kv {

TTimerHandle TPeriodicTimerBase::Register(TTimerProc AProc) {
  auto entry = std::make_shared<TEntry>();
  entry->Proc = std::move(AProc);
  std::lock_guard<std::mutex> hold(FMutex);
  entry->Handle = FNextHandle++;
  FEntries.push_back(entry);
  return entry->Handle;
}

void TPeriodicTimerBase::Unregister(TTimerHandle AHandle) {
  std::shared_ptr<TEntry> removed;  // freed after the lock is left
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if ((*it)->Handle == AHandle) {
      (*it)->Active.store(false);
      removed = std::move(*it);
      FEntries.erase(it);
      break;
    }
  }
  if (std::find(FFiringThreads.begin(), FFiringThreads.end(), me) != FFiringThreads.end()) return;
  FIdle.wait(hold, [this] { return FFiring == 0; });
  hold.unlock();
}

void TPeriodicTimerBase::FirePeriod() {
  std::vector<std::shared_ptr<TEntry>> snapshot;
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> hold(FMutex);
    snapshot = FEntries;
    ++FFiring;
    FFiringThreads.push_back(me);
  }
  FPeriods.fetch_add(1);
  for (const auto& e : snapshot) {
    if (!e->Active.load()) continue;
    try {
      e->Proc();
    } catch (...) {
      ReportThreadException("MasterTimer", std::current_exception());
    }
  }
  {
    std::lock_guard<std::mutex> hold(FMutex);
    --FFiring;
    FFiringThreads.erase(std::find(FFiringThreads.begin(), FFiringThreads.end(), me));
    FIdle.notify_all();
  }
}

class TRealPeriodicTimer::TTimerThread final : public TBasicThread {
public:
  TTimerThread(TRealPeriodicTimer& AOwner) : TBasicThread("MasterTimer", tpHighest), FOwner(AOwner) {}
  ~TTimerThread() override { delete FOrphan; }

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

void TRealPeriodicTimer::Loop(TTimerThread& AThread) {
  int64_t next = MonotonicNs() + FPeriodNs;
  while (!AThread.Terminated()) {
    timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0 && !AThread.Terminated()) {
    }
    if (AThread.Terminated()) return;
    const int64_t now = MonotonicNs();
    const int64_t due = 1 + (now - next) / FPeriodNs;
    const int64_t fire = TimerCatchUpPeriods(due);
    for (int64_t i = 0; i < fire && !AThread.Terminated(); ++i) FirePeriod();
    next = fire == due ? next + due * FPeriodNs : now + FPeriodNs;
  }
}

void TRealPeriodicTimer::Start() {
  std::lock_guard<std::mutex> hold(FStateMutex);
  if (!FThread) FThread = StartThread<TTimerThread>(*this);
}

void TRealPeriodicTimer::Stop() { StopThread(true); }

void TRealPeriodicTimer::StopThread(bool AKeepAlive) {
  TRef<TTimerThread> thread;
  {
    std::lock_guard<std::mutex> hold(FStateMutex);
    thread = std::move(FThread);
  }
  // Dropping the last reference terminates and joins, or, on the timer thread
  // itself, lets the thread end after the current period; that thread still
  // reads this timer until then, so it holds it.
  if (AKeepAlive && thread && thread->IsCurrentThread()) thread->FKeepAlive = TRef<IPeriodicTimer>(this);
  thread.reset();
}

bool TRealPeriodicTimer::Running() const {
  std::lock_guard<std::mutex> hold(FStateMutex);
  return bool(FThread);
}

int64_t TManualPeriodicTimer::Step(int64_t APeriods) {
  int64_t fired = 0;
  for (; fired < APeriods && Running(); ++fired) FirePeriod();
  return fired;
}

int64_t TManualPeriodicTimer::Elapse(int64_t APeriods) { return Step(TimerCatchUpPeriods(APeriods)); }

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
