#include "data/SLClockGen.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/PeriodicTimer.h"

namespace kv {

namespace {

constexpr int64_t kPeriod100ns = 10000;   // one millisecond in 100 ns units
constexpr int32_t kMaxPendingTicks = 10000;
// The callback runs at least once a minute, however long the intervals: the
// periods it counts at once stay few.
constexpr uint64_t kMaxPeriodsAhead = 60000;
constexpr uint64_t kNoPeriod = UINT64_MAX;

std::atomic<int32_t> GClockGenCount{0};
std::atomic<int32_t> GClockThreads{0};  // clock threads not yet finished

void NameThisThread(const std::string& AName) {
  std::string n = AName.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

struct TMasterState {
  std::mutex Section;                 // guards everything below and every accumulator
  bool Exists = false;
  uint64_t Generation = 0;            // one per master clock, so a late callback of a gone one does nothing
  std::vector<TSLClockGen*> Clocks;   // registration order
  TRef<IPeriodicTimer> Timer;         // the timer the callback is registered with
  TTimerHandle Handle = 0;
  bool StartedTimer = false;          // the master clock started the timer and stops it at its end
  int32_t PendingStops = 0;           // ended master clocks still to stop the timer they started
};

TMasterState& Master() {
  static TMasterState* s = new TMasterState();  // lives to the end of the process
  return *s;
}

}  // namespace

// State shared by a clock and its thread: it outlives the clock object when
// the last reference is dropped by the tick action on the clock's own thread.
struct TSLClockGen::TState {
  std::mutex Mutex;
  std::condition_variable Cond;
  int32_t Count = 0;          // released ticks not yet taken
  uint64_t Released = 0;      // ticks released so far
  uint64_t ReleasePeriod = 0; // timer period of the last release
  bool Terminated = false;
  TSLClockEvent Event;
  std::thread Thread;
  std::thread::id ThreadId;

  // Semaphore increment; fails without effect beyond the maximum.
  bool Release(uint64_t APeriod) {
    {
      std::lock_guard<std::mutex> g(Mutex);
      if (Count >= kMaxPendingTicks) return false;
      ++Count;
      ++Released;
      ReleasePeriod = APeriod;
    }
    Cond.notify_one();
    return true;
  }
};

int64_t SLClockInterval(uint32_t ABufferSize, double ASampleRate) noexcept {
  if (!(ASampleRate > 0.0) || std::isnan(ASampleRate)) return 1;
  const long double v = (long double)ABufferSize * 9999999.0L / (long double)ASampleRate;
  const long double r = std::nearbyint(v);
  if (r < 1.0L) return 1;
  if (r > 9.0e18L) return INT64_C(9000000000000000000);
  return int64_t(r);
}

TSLClockGen::TSLClockGen(const std::string& AName, int64_t AInterval, TSLClockEvent AEvent)
    : FName(AName) {
  InitClock(std::move(AEvent), AInterval);
}

TSLClockGen::TSLClockGen(const std::string& AName, int64_t AInterval, std::function<void()> AEvent)
    : FName(AName) {
  if (!AEvent) throw std::invalid_argument("TSLClockGen: tick action not assigned");
  InitClock([e = std::move(AEvent)](TSLClockGen&) { e(); }, AInterval);
}

void TSLClockGen::InitClock(TSLClockEvent AEvent, int64_t AInterval) {
  if (!AEvent) throw std::invalid_argument("TSLClockGen: tick action not assigned");
  if (AInterval <= 0) throw std::invalid_argument("TSLClockGen: interval must be greater than 0");
  GClockGenCount.fetch_add(1);
  FInterval = AInterval;
  FAccumulator = 0;
  FState = std::make_shared<TState>();
  FState->Event = std::move(AEvent);
  try {
    TSMediaMasterClock::Add(this);
  } catch (...) {
    GClockGenCount.fetch_sub(1);
    throw;
  }
  std::shared_ptr<TState> st = FState;
  TSLClockGen* self = this;
  std::string name = FName;
  // The thread is started last; its id is published under the state mutex.
  std::unique_lock<std::mutex> g(st->Mutex);
  GClockThreads.fetch_add(1);
  try {
    st->Thread = std::thread([st, self, name]() {
      NameThisThread(name);
      for (;;) {
        {
          std::unique_lock<std::mutex> l(st->Mutex);
          st->Cond.wait(l, [&] { return st->Count > 0 || st->Terminated; });
          if (st->Terminated) break;
          --st->Count;
        }
        // The action may drop the last reference to the clock: afterwards only
        // the shared state is touched.
        st->Event(*self);
      }
      GClockThreads.fetch_sub(1, std::memory_order_release);
    });
  } catch (...) {
    // No thread: the clock is not constructed, so it must not stay registered.
    GClockThreads.fetch_sub(1);
    g.unlock();
    TSMediaMasterClock::Remove(this);
    GClockGenCount.fetch_sub(1);
    throw;
  }
  st->ThreadId = st->Thread.get_id();
}

TSLClockGen::~TSLClockGen() {
  TSMediaMasterClock::Remove(this);
  std::shared_ptr<TState> st = FState;
  bool own;
  {
    std::lock_guard<std::mutex> g(st->Mutex);
    st->Terminated = true;
    own = std::this_thread::get_id() == st->ThreadId;
  }
  st->Cond.notify_all();
  if (own) {
    st->Thread.detach();  // the thread ends when the running action returns
  } else if (st->Thread.joinable()) {
    st->Thread.join();
  }
  GClockGenCount.fetch_sub(1);
}

void TSLClockGen::DoClock() {
  FState->Event(*this);
}

int32_t TSLClockGen::PendingTicks() const {
  std::lock_guard<std::mutex> g(FState->Mutex);
  return FState->Count;
}

bool TSLClockGen::IsClockThread() const noexcept {
  return std::this_thread::get_id() == FState->ThreadId;
}

TSLClockGen::TReleaseMark TSLClockGen::LatestRelease() const {
  std::lock_guard<std::mutex> g(FState->Mutex);
  return TReleaseMark{FState->Released, FState->ReleasePeriod};
}

void TSLClockGen::OnePeriod(uint64_t APeriod) {
  FAccumulator += kPeriod100ns;
  while (FAccumulator > FInterval) {
    if (FState->Release(APeriod)) FTicksReleased.fetch_add(1, std::memory_order_acq_rel);
    FAccumulator -= FInterval;
  }
}

void TSLClockGen::AdvanceClock() { OnePeriod(FLastPeriod); }

uint64_t TSLClockGen::AdvanceTo(uint64_t APeriod, uint64_t ALost) {
  const uint64_t counted = ALost < APeriod ? APeriod - ALost : 0;
  for (; FLastPeriod < counted; ++FLastPeriod) OnePeriod(APeriod);
  FLastPeriod = std::max(FLastPeriod, APeriod);
  return NextTickPeriod();
}

uint64_t TSLClockGen::NextTickPeriod() const noexcept {
  // The first k periods with FAccumulator + k * 10000 > FInterval.
  const uint64_t k =
      FAccumulator > FInterval ? 1 : uint64_t(FInterval - FAccumulator) / uint64_t(kPeriod100ns) + 1;
  return FLastPeriod + std::min(k, kMaxPeriodsAhead);
}

TRef<TSLClockGen> NewClockGen(const std::string& AName, int64_t AInterval, std::function<void()> AEvent) {
  return TRef<TSLClockGen>(new TSLClockGen(AName, AInterval, std::move(AEvent)));
}

uint64_t TSMediaMasterClock::Period(uint64_t AGeneration, uint64_t APeriod, uint64_t ALost) {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists || AGeneration != m.Generation) return kNoPeriod;
  uint64_t next = APeriod + kMaxPeriodsAhead;
  for (size_t i = m.Clocks.size(); i-- > 0;) next = std::min(next, m.Clocks[i]->AdvanceTo(APeriod, ALost));
  return next;
}

void TSMediaMasterClock::Clock() {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists) return;
  uint64_t next = kNoPeriod;
  for (size_t i = m.Clocks.size(); i-- > 0;) {
    m.Clocks[i]->AdvanceClock();
    next = std::min(next, m.Clocks[i]->NextTickPeriod());
  }
  // A tick may now fall due earlier than the timer was told.
  m.Timer->RequestPeriod(m.Handle, next);
}

bool TSMediaMasterClock::Exists() {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  return m.Exists;
}

int32_t TSMediaMasterClock::ClockCount() {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  return int32_t(m.Clocks.size());
}

void TSMediaMasterClock::Add(TSLClockGen* AItem) {
  // Taken before the section: replacing the process timer may free the old
  // one, which waits for its thread.
  TRef<IPeriodicTimer> timer = MasterTimer();
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists) {
    // Registering and starting never wait for a callback, so both may run
    // under the section the callback takes.
    const uint64_t generation = m.Generation + 1;
    const TTimerHandle handle = timer->RegisterDue(
        [generation](uint64_t APeriod, uint64_t ALost) { return Period(generation, APeriod, ALost); });
    m.Generation = generation;
    m.Exists = true;
    m.Clocks.clear();
    m.Timer = timer;
    m.Handle = handle;
    // A timer still running for an ended master clock that is about to stop
    // it is this master clock's to run and stop.
    m.StartedTimer = !timer->Running() || m.PendingStops > 0;
    try {
      timer->Start();
    } catch (...) {
      // A timer that cannot run leaves the clocks without ticks; the clocks
      // themselves stay valid and go as usual.
    }
  }
  // The clock counts the periods after the present one; its first tick wakes
  // the timer if it sleeps beyond it.
  AItem->FLastPeriod = m.Timer->CurrentPeriod();
  AItem->FStartPeriod.store(AItem->FLastPeriod, std::memory_order_release);
  m.Clocks.push_back(AItem);
  m.Timer->RequestPeriod(m.Handle, AItem->NextTickPeriod());
}

void TSMediaMasterClock::Remove(TSLClockGen* AItem) {
  TMasterState& m = Master();
  TRef<IPeriodicTimer> timer;
  TTimerHandle handle = 0;
  bool stop = false;
  {
    std::lock_guard<std::mutex> g(m.Section);
    if (!m.Exists) return;
    m.Clocks.erase(std::remove(m.Clocks.begin(), m.Clocks.end(), AItem), m.Clocks.end());
    if (!m.Clocks.empty()) {
      // The timer may be asleep towards this clock's tick: it plans again for
      // the others' (setting the period never waits for a callback).
      uint64_t next = kNoPeriod;
      for (TSLClockGen* c : m.Clocks) next = std::min(next, c->NextTickPeriod());
      m.Timer->SetDuePeriod(m.Handle, next);
      return;
    }
    m.Exists = false;
    timer = std::move(m.Timer);
    handle = std::exchange(m.Handle, 0);
    stop = std::exchange(m.StartedTimer, false);
    if (stop) ++m.PendingStops;
  }
  // Outside the section: unregistering waits for a callback in progress (not
  // when called from one), and that callback takes the section.  Until then a
  // period of this timer finds the generation gone and does nothing.
  timer->Unregister(handle);
  if (!stop) return;
  timer->Stop();
  // A master clock created meanwhile found the timer still running (and owns
  // its run since a stop was pending): start it again for that one.
  std::lock_guard<std::mutex> g(m.Section);
  --m.PendingStops;
  if (m.Exists && m.Timer.get() == timer.get()) {
    m.StartedTimer = true;
    try {
      timer->Start();
    } catch (...) {
    }
  }
}

int32_t SLClockGenCount() noexcept { return GClockGenCount.load(); }

bool SLClockFinalize(uint32_t ATimeoutMs) {
  for (uint32_t waited = 0; GClockGenCount.load() > 0 || GClockThreads.load(std::memory_order_acquire) > 0;
       ++waited) {
    if (waited >= ATimeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kv
