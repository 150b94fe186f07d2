#include "data/SLClockGen.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kv {

namespace {

constexpr int64_t kPeriod100ns = 10000;   // one millisecond in 100 ns units
constexpr int32_t kMaxPendingTicks = 10000;
constexpr int64_t kPeriodNs = 1000000;
constexpr int64_t kMaxCatchUpNs = 300 * kPeriodNs;

std::atomic<int32_t> GClockGenCount{0};
std::atomic<int32_t> GClockThreads{0};  // clock threads not yet finished

void NameThisThread(const std::string& AName) {
  std::string n = AName.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

// Periodic 1 ms timer thread; stops when its flag is set.
struct TTimer {
  std::shared_ptr<std::atomic<bool>> Stop = std::make_shared<std::atomic<bool>>(false);
  std::thread Thread;
};

struct TMasterState {
  std::mutex Section;                 // guards everything below and every accumulator
  bool Exists = false;
  bool Manual = false;
  std::vector<TSLClockGen*> Clocks;   // registration order
  std::shared_ptr<std::atomic<bool>> TimerStop;
};

TMasterState& Master() {
  static TMasterState* s = new TMasterState();  // lives to the end of the process
  return *s;
}

void RunTimer(std::shared_ptr<std::atomic<bool>> AStop);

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
  TSMediaMasterClock::Add(this);
  std::shared_ptr<TState> st = FState;
  TSLClockGen* self = this;
  std::string name = FName;
  // The thread is started last; its id is published under the state mutex.
  std::lock_guard<std::mutex> g(st->Mutex);
  GClockThreads.fetch_add(1);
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

void ClockFrom(const std::atomic<bool>* AStop) {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists) return;
  if (AStop && AStop->load()) return;
  for (size_t i = m.Clocks.size(); i-- > 0;) {
    m.Clocks[i]->AdvanceClock();
  }
}

void RunTimer(std::shared_ptr<std::atomic<bool>> AStop) {
  NameThisThread("kv.MasterClock");
  using clock = std::chrono::steady_clock;
  auto due = clock::now() + std::chrono::nanoseconds(kPeriodNs);
  while (!AStop->load()) {
    std::this_thread::sleep_until(due);
    if (AStop->load()) break;
    const auto now = clock::now();
    const int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - due).count();
    bool resync = false;
    const int64_t n = TSMediaMasterClock::PeriodsDue(late, resync);
    for (int64_t i = 0; i < n && !AStop->load(); ++i) ClockFrom(AStop.get());
    if (resync) {
      due = now + std::chrono::nanoseconds(kPeriodNs);
    } else {
      due += std::chrono::nanoseconds(kPeriodNs * n);
    }
  }
}

}  // namespace

int64_t TSMediaMasterClock::PeriodsDue(int64_t ALateNs, bool& AResync) noexcept {
  AResync = false;
  if (ALateNs < 0) ALateNs = 0;
  if (ALateNs > kMaxCatchUpNs) {
    AResync = true;
    return 1;
  }
  return 1 + ALateNs / kPeriodNs;
}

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

void TSMediaMasterClock::SetManualTiming(bool AManual) {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  m.Manual = AManual;
}

void TSMediaMasterClock::Add(TSLClockGen* AItem) {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists) {
    m.Exists = true;
    m.Clocks.clear();
    if (!m.Manual) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      m.TimerStop = stop;
      std::thread(RunTimer, stop).detach();
    }
  }
  m.Clocks.push_back(AItem);
}

void TSMediaMasterClock::Remove(TSLClockGen* AItem) {
  TMasterState& m = Master();
  std::lock_guard<std::mutex> g(m.Section);
  if (!m.Exists) return;
  m.Clocks.erase(std::remove(m.Clocks.begin(), m.Clocks.end(), AItem), m.Clocks.end());
  if (m.Clocks.empty()) {
    m.Exists = false;
    // The timer thread sees its flag at its next period and ends on its own;
    // nothing here waits for it while the section is held.
    if (m.TimerStop) m.TimerStop->store(true);
    m.TimerStop.reset();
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
