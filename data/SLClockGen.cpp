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

void ClockFrom(const uint64_t* AGeneration);

}  // namespace

// State shared by a clock and its thread: it outlives the clock object when
// the last reference is dropped by the tick action on the clock's own thread.
struct TSLClockGen::TState {
  std::mutex Mutex;
  std::condition_variable Cond;
  int32_t Count = 0;          // released ticks not yet taken
  bool Terminated = false;
  TSLClockEvent Event;
  std::thread Thread;
  std::thread::id ThreadId;

  // Semaphore increment; fails without effect beyond the maximum.
  bool Release() {
    {
      std::lock_guard<std::mutex> g(Mutex);
      if (Count >= kMaxPendingTicks) return false;
      ++Count;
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

void TSLClockGen::AdvanceClock() {
  FAccumulator += kPeriod100ns;
  while (FAccumulator > FInterval) {
    if (FState->Release()) FTicksReleased.fetch_add(1, std::memory_order_acq_rel);
    FAccumulator -= FInterval;
  }
}

TRef<TSLClockGen> NewClockGen(const std::string& AName, int64_t AInterval, std::function<void()> AEvent) {
  return TRef<TSLClockGen>(new TSLClockGen(AName, AInterval, std::move(AEvent)));
}

namespace {

// One period for the clocks of the master clock AGeneration (nullptr: of the
// present one, whichever it is).
void ClockFrom(const uint64_t* AGeneration) {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists) return;
  if (AGeneration && *AGeneration != m.Generation) return;
  for (size_t i = m.Clocks.size(); i-- > 0;) {
    m.Clocks[i]->AdvanceClock();
  }
}

}  // namespace

void TSMediaMasterClock::Clock() { ClockFrom(nullptr); }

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
    const TTimerHandle handle = timer->Register([generation] { ClockFrom(&generation); });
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
  m.Clocks.push_back(AItem);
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
    if (!m.Clocks.empty()) return;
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
