// The periodic timer: stepping, catch-up, unregistering, the real timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PeriodicTimer.h"
#include "platform/Sync.h"

using namespace kv;

TEST(RtTimer, StepsRunEachCallbackOncePerPeriodInOrder) {
  auto timer = MakeRef<TManualPeriodicTimer>();
  std::string log;
  const TTimerHandle a = timer->Register([&] { log += 'a'; });
  const TTimerHandle b = timer->Register([&] { log += 'b'; });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(timer->Step(3), 0);  // not started: nothing
  EXPECT_EQ(log, "");
  timer->Start();
  EXPECT_EQ(timer->Step(3), 3);
  EXPECT_EQ(log, "ababab");
  timer->Unregister(a);
  EXPECT_EQ(timer->Step(2), 2);
  EXPECT_EQ(log, "abababbb");
  timer->Stop();
  EXPECT_EQ(timer->Step(), 0);
  EXPECT_EQ(timer->PeriodCount(), 5u);
  EXPECT_EQ(timer->PeriodNs(), 1000000);
}

// Missed periods are fired back to back up to 300 of them; a longer stall
// fires one period and resumes at the present.
TEST(RtTimer, CatchUpAfterAStall) {
  struct Case {
    int64_t Elapsed;
    int64_t Fired;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {5, 5}, {299, 299}, {300, 300}, {301, 1}, {5000, 1}};
  for (const Case& c : cases) {
    auto timer = MakeRef<TManualPeriodicTimer>();
    int64_t calls = 0;
    timer->Register([&] { ++calls; });
    timer->Start();
    EXPECT_EQ(timer->Elapse(c.Elapsed), c.Fired) << c.Elapsed;
    EXPECT_EQ(calls, c.Fired) << c.Elapsed;
  }
}

TEST(RtTimer, CallbackMayUnregisterItself) {
  auto timer = MakeRef<TManualPeriodicTimer>();
  int calls = 0;
  TTimerHandle self = 0;
  self = timer->Register([&] {
    if (++calls == 2) timer->Unregister(self);
  });
  timer->Start();
  timer->Step(5);
  EXPECT_EQ(calls, 2);
}

TEST(RtTimer, MasterTimerCanBeReplaced) {
  auto manual = MakeRef<TManualPeriodicTimer>();
  TRef<IPeriodicTimer> previous = SetMasterTimer(manual);
  EXPECT_EQ(MasterTimer().get(), static_cast<IPeriodicTimer*>(manual.get()));
  SetMasterTimer(previous);
  EXPECT_NE(MasterTimer().get(), static_cast<IPeriodicTimer*>(manual.get()));
}

// Smoke test of the real timer: it fires, in order, and stops.
TEST(RtTimer, RealTimerFires) {
  auto timer = MakeRef<TRealPeriodicTimer>();
  std::atomic<int> calls{0};
  std::atomic<bool> inOrder{true};
  std::atomic<int> lastFirst{0};
  TEvent enough(true, false);
  timer->Register([&] { lastFirst = calls.load() + 1; });
  timer->Register([&] {
    if (lastFirst.load() != calls.load() + 1) inOrder = false;
    if (++calls == 5) enough.Signal();
  });
  timer->Start();
  EXPECT_TRUE(timer->Running());
  ASSERT_EQ(enough.WaitFor(60000), wrSignaled);
  timer->Stop();
  EXPECT_FALSE(timer->Running());
  const int after = calls.load();
  EXPECT_GE(after, 5);
  EXPECT_TRUE(inOrder.load());
  EXPECT_GE(timer->PeriodCount(), uint64_t(after));
}

// Unregistering from another thread returns only after a callback in
// progress has finished.
TEST(RtTimer, UnregisterWaitsForARunningCallback) {
  auto timer = MakeRef<TManualPeriodicTimer>();
  TEvent inCallback(true, false), release(true, false);
  std::atomic<bool> callbackDone{false}, doneSeenByUnregister{false};
  const TTimerHandle h = timer->Register([&] {
    inCallback.Signal();
    release.WaitFor();
    callbackDone = true;
  });
  timer->Start();
  std::thread stepper([&] { timer->Step(); });
  ASSERT_EQ(inCallback.WaitFor(), wrSignaled);
  std::atomic<bool> unregistering{false};
  std::thread remover([&] {
    unregistering = true;
    timer->Unregister(h);
    doneSeenByUnregister = callbackDone.load();
  });
  while (!unregistering.load()) std::this_thread::yield();
  release.Signal();
  remover.join();
  stepper.join();
  EXPECT_TRUE(doneSeenByUnregister.load());
  EXPECT_EQ(timer->Step(3), 3);  // no callback any more
}

// A real timer stopped from its own callback finishes that period on its own
// thread; dropping the last outside reference meanwhile must not free the
// timer under it (ASan sees the use after free otherwise).
TEST(RtTimer, StopFromOwnCallbackKeepsTheTimerUntilItsThreadEnds) {
  struct TSentinel {
    TRef<TEvent> Gone;
    ~TSentinel() { Gone->Signal(); }
  };
  auto stopped = MakeRef<TEvent>(true, false);
  auto gone = MakeRef<TEvent>(true, false);
  {
    auto timer = MakeRef<TRealPeriodicTimer>();
    IPeriodicTimer* raw = timer.get();
    auto sentinel = std::make_shared<TSentinel>();
    sentinel->Gone = gone;
    timer->Register([raw, stopped, sentinel] {
      raw->Stop();
      stopped->Signal();
      // Let the outside reference go while this period is still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    sentinel.reset();
    timer->Start();
    ASSERT_EQ(stopped->WaitFor(60000), wrSignaled);
  }
  // The callbacks (and the sentinel) go with the timer, once its thread is done.
  EXPECT_EQ(gone->WaitFor(60000), wrSignaled);
}

// A real timer whose last reference goes inside one of its own callbacks,
// without a Stop, ends that period and its thread before it is freed (ASan
// sees the use after free otherwise); no further period runs.
TEST(RtTimer, LastReferenceDroppedInItsOwnCallback) {
  struct TSentinel {
    TRef<TEvent> Gone;
    ~TSentinel() { Gone->Signal(); }
  };
  struct TState {
    TRef<TRealPeriodicTimer> Timer;
    std::atomic<int> Calls{0};
  };
  auto dropped = MakeRef<TEvent>(true, false);
  auto gone = MakeRef<TEvent>(true, false);
  auto state = std::make_shared<TState>();
  state->Timer = MakeRef<TRealPeriodicTimer>();
  TRealPeriodicTimer* raw = state->Timer.get();
  auto sentinel = std::make_shared<TSentinel>();
  sentinel->Gone = gone;
  // Later callbacks of the same period still run after the drop.
  std::atomic<int> second{0};
  raw->Register([s = state.get(), dropped, sentinel] {
    ++s->Calls;
    TRef<TRealPeriodicTimer> last = std::move(s->Timer);
    last.reset();  // the last reference
    dropped->Signal();
  });
  raw->Register([&second] { ++second; });
  sentinel.reset();
  raw->Start();
  ASSERT_EQ(dropped->WaitFor(60000), wrSignaled);
  EXPECT_EQ(gone->WaitFor(60000), wrSignaled);
  EXPECT_EQ(state->Calls.load(), 1);
  EXPECT_EQ(second.load(), 1);
}

// Due callbacks run only at the periods they ask for, learn the period's
// number, and a request brings a period forward; every-period callbacks
// keep running at each period beside them.
TEST(RtTimer, DueCallbacksRunAtTheirPeriodsOnly) {
  auto timer = MakeRef<TManualPeriodicTimer>();
  std::vector<uint64_t> at;
  int every = 0;
  // Asks for the period 7 after the one it runs at; an answer of 0 (not
  // beyond the present one) would mean the next period.
  const TTimerHandle due = timer->RegisterDue([&](uint64_t APeriod, uint64_t) {
    at.push_back(APeriod);
    return APeriod + 7;
  });
  timer->Start();
  EXPECT_EQ(timer->Step(20), 20);
  EXPECT_EQ(at, (std::vector<uint64_t>{1, 8, 15}));
  EXPECT_EQ(timer->PeriodCount(), 20u);
  EXPECT_EQ(timer->CurrentPeriod(), 20u);
  // Next asked for: 22.  A request for 21 brings it forward; one for a
  // period already passed means the next one; a later one changes nothing.
  timer->RequestPeriod(due, 21);
  timer->RequestPeriod(due, 40);
  timer->Step(1);
  EXPECT_EQ(at.back(), 21u);  // then 28
  timer->RequestPeriod(due, 3);
  timer->Step(1);
  EXPECT_EQ(at.back(), 22u);  // then 29
  const TTimerHandle each = timer->Register([&] { ++every; });
  timer->Step(7);
  EXPECT_EQ(every, 7);
  EXPECT_EQ(at, (std::vector<uint64_t>{1, 8, 15, 21, 22, 29}));
  timer->Unregister(each);
  timer->Unregister(due);
  timer->Step(10);
  EXPECT_EQ(at.size(), 6u);
}

// A period asked for while the callback runs (from the callback's own
// period, as a clock made inside a tick would) is kept over the callback's
// later answer.
TEST(RtTimer, RequestDuringTheCallbackIsKept) {
  auto timer = MakeRef<TManualPeriodicTimer>();
  std::vector<uint64_t> at;
  TTimerHandle h = 0;
  h = timer->RegisterDue([&](uint64_t APeriod, uint64_t) {
    at.push_back(APeriod);
    if (APeriod == 1) timer->RequestPeriod(h, 3);
    return APeriod + 10;
  });
  timer->Start();
  timer->Step(12);
  EXPECT_EQ(at, (std::vector<uint64_t>{1, 3}));
}

// After a delay a due callback is run once, at the period that ends it,
// under the number the time gives it.  Periods before the one it asked for
// are not a delay; beyond the catch-up limit from there the delay is a
// stall, and the callback learns that the periods after the one it asked
// for were lost.
TEST(RtTimer, DueCallbacksFollowTheCatchUp) {
  struct Case {
    uint64_t Ask;     // periods ahead each run asks for
    int64_t Elapsed;  // periods elapsed after the first run (at period 1)
    uint64_t Period;  // of the last run, 1 when none followed
    uint64_t Lost;    // told at the last run
  };
  const Case cases[] = {{1, 1, 2, 0},           {1, 5, 6, 0},       {1, 300, 301, 0},
                        {1, 301, 302, 300},     {1, 5000, 5001, 4999}, {1000, 999, 1, 0},
                        {1000, 1299, 1001, 0},  {1000, 1300, 1301, 300}};
  for (const Case& c : cases) {
    auto timer = MakeRef<TManualPeriodicTimer>();
    std::vector<uint64_t> at, lost;
    timer->RegisterDue([&](uint64_t APeriod, uint64_t ALost) {
      at.push_back(APeriod);
      lost.push_back(ALost);
      return APeriod + c.Ask;
    });
    timer->Start();
    timer->Step(1);
    timer->Elapse(c.Elapsed);
    const std::string name = std::to_string(c.Ask) + " ahead, " + std::to_string(c.Elapsed) + " elapsed";
    EXPECT_EQ(at.back(), c.Period) << name;
    EXPECT_EQ(lost.back(), c.Lost) << name;
    EXPECT_EQ(timer->PeriodCount(), uint64_t(1 + c.Elapsed)) << name;
  }
}

// The real timer's thread sleeps between the periods a due callback asks
// for: the callback sees exactly the periods it asked for, none between.
// A request made from another thread while the thread sleeps towards a far
// period is served at the requested period; the slack allowed covers a late
// wake-up of a loaded machine, far below the period it slept towards.
TEST(RtTimer, RealTimerSleepsBetweenDuePeriods) {
  auto timer = MakeRef<TRealPeriodicTimer>();
  struct TLog {
    std::mutex M;
    std::vector<uint64_t> At;
  } log;
  TEvent enough(true, false), requested(true, false);
  std::atomic<uint64_t> far{0};
  const TTimerHandle h = timer->RegisterDue([&](uint64_t APeriod, uint64_t) -> uint64_t {
    std::lock_guard<std::mutex> g(log.M);
    log.At.push_back(APeriod);
    if (log.At.size() < 4) return APeriod + 20;
    if (log.At.size() == 4) {
      enough.Signal();
      far = APeriod + 60000;  // a minute away
      return far;
    }
    requested.Signal();
    return far;
  });
  timer->Start();
  ASSERT_EQ(enough.WaitFor(60000), wrSignaled);
  std::vector<uint64_t> first;
  {
    std::lock_guard<std::mutex> g(log.M);
    first = log.At;
  }
  ASSERT_EQ(first.size(), 4u);
  // The late wake-ups of a loaded machine move a period only forward: each
  // callback asks 20 periods on from the one it ran at.
  for (size_t i = 1; i < first.size(); ++i) EXPECT_GE(first[i] - first[i - 1], 20u) << i;
  const uint64_t ask = timer->CurrentPeriod() + 30;
  timer->RequestPeriod(h, ask);
  ASSERT_EQ(requested.WaitFor(60000), wrSignaled);
  timer->Stop();
  std::lock_guard<std::mutex> g(log.M);
  ASSERT_EQ(log.At.size(), 5u);
  EXPECT_GE(log.At[4], ask);
  EXPECT_LT(log.At[4], ask + 250);
  EXPECT_LT(log.At[4], far.load());
}

// A due period set, not requested: it moves the callback's next run later
// as well as earlier, and a period set while the callback runs replaces the
// callback's answer.
TEST(RtTimer, SetDuePeriodMovesTheNextRunEitherWay) {
  auto timer = MakeRef<TManualPeriodicTimer>();
  std::vector<uint64_t> at;
  TTimerHandle h = 0;
  h = timer->RegisterDue([&](uint64_t APeriod, uint64_t) {
    at.push_back(APeriod);
    if (APeriod == 31) timer->SetDuePeriod(h, 40);  // while it runs
    return APeriod + 4;
  });
  timer->Start();
  timer->Step(2);                        // runs at 1, asks for 5
  EXPECT_EQ(timer->NextDuePeriod(), 5u);
  timer->SetDuePeriod(h, 12);            // later
  EXPECT_EQ(timer->NextDuePeriod(), 12u);
  timer->Step(9);                        // to 11: nothing
  EXPECT_EQ(at, (std::vector<uint64_t>{1}));
  timer->SetDuePeriod(h, 3);             // passed: the next period
  EXPECT_EQ(timer->NextDuePeriod(), 12u);
  timer->Step(1);                        // 12, asks for 16
  timer->SetDuePeriod(h, 14);            // earlier
  timer->Step(3);                        // 14, asks for 18
  timer->SetDuePeriod(h, 5);
  timer->SetDuePeriod(h, TPeriodicTimerBase::kNever);  // never
  EXPECT_EQ(timer->NextDuePeriod(), TPeriodicTimerBase::kNever);
  timer->Step(10);                       // to 25
  EXPECT_EQ(at, (std::vector<uint64_t>{1, 12, 14}));
  timer->SetDuePeriod(h, 30);
  timer->RequestPeriod(h, 27);           // a request still brings it forward
  timer->Step(4);                        // 27, asks for 31
  EXPECT_EQ(at.back(), 27u);
  timer->Step(2);                        // 31: the run sets 40 over its answer of 35
  EXPECT_EQ(at.back(), 31u);
  EXPECT_EQ(timer->NextDuePeriod(), 40u);
  timer->Step(9);
  EXPECT_EQ(at, (std::vector<uint64_t>{1, 12, 14, 27, 31, 40}));
}

// The real timer's thread, asleep towards a period nobody needs any more (a
// due period set later, or its callback gone), plans again at once instead
// of waking at that period.  The far period leaves seconds of slack to a
// loaded machine.
TEST(RtTimer, RealTimerPlansAgainWhenItsPeriodIsNoLongerNeeded) {
  auto timer = MakeRef<TRealPeriodicTimer>();
  std::atomic<int> runs{0};
  const TTimerHandle first = timer->RegisterDue([&](uint64_t APeriod, uint64_t) -> uint64_t {
    ++runs;
    return APeriod + 3000;
  });
  const TTimerHandle second =
      timer->RegisterDue([&](uint64_t APeriod, uint64_t) -> uint64_t { return APeriod + 6000; });
  timer->Start();
  auto waitPlanned = [&](uint64_t APeriod) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (timer->PlannedPeriod() != APeriod && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return timer->PlannedPeriod() == APeriod;
  };
  // Both ran at the first period: the thread sleeps towards the first's 3 s.
  const auto start = std::chrono::steady_clock::now();
  while (runs.load() < 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_EQ(runs.load(), 1);
  const uint64_t near = timer->NextDuePeriod();
  ASSERT_TRUE(waitPlanned(near));
  // Set later: the thread now sleeps towards the second's period.
  timer->SetDuePeriod(first, near + 9000);
  ASSERT_TRUE(waitPlanned(near + 3000));
  EXPECT_LT(timer->CurrentPeriod(), near);
  // The second goes: towards the first's again.
  timer->Unregister(second);
  ASSERT_TRUE(waitPlanned(near + 9000));
  EXPECT_LT(timer->CurrentPeriod(), near);
  EXPECT_EQ(runs.load(), 1);
  timer->Stop();
}

namespace {

// The grid of a real timer started between the instants ABefore and AAfter:
// period n falls at a base between them plus n periods, so at an instant t
// the period whose time has come lies between the whole periods since AAfter
// and those since ABefore.
struct TGrid {
  std::chrono::steady_clock::time_point Before, After;
  static uint64_t Periods(std::chrono::steady_clock::duration ASince) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(ASince).count());
  }
  // At least the period whose time has come at an instant taken before AAt.
  uint64_t Low(std::chrono::steady_clock::time_point AAt) const { return Periods(AAt - After); }
  // At most the period whose time has come at an instant taken after AAt.
  uint64_t High(std::chrono::steady_clock::time_point AAt) const { return Periods(AAt - Before); }
};

// What a due callback of the real timer saw at its runs.
struct TRunLog {
  struct TRun {
    uint64_t Period, Lost;
    std::chrono::steady_clock::time_point At;
  };
  std::mutex M;
  std::condition_variable C;
  std::vector<TRun> Runs;
  void Add(uint64_t APeriod, uint64_t ALost) {
    const auto at = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(M);
      Runs.push_back({APeriod, ALost, at});
    }
    C.notify_all();
  }
  // The run AIndex (0 = first), waited for; the bound only guards a hang.
  bool Wait(size_t AIndex, TRun& ARun) {
    std::unique_lock<std::mutex> l(M);
    if (!C.wait_for(l, std::chrono::seconds(60), [&] { return Runs.size() > AIndex; })) return false;
    ARun = Runs[AIndex];
    return true;
  }
};

}  // namespace

// Started with nothing due, the real timer's thread sleeps; the periods of
// that sleep, far longer than the catch-up limit, keep their places on the
// grid.  A callback registered afterwards first runs after the present
// period, a period requested afterwards comes under its own number, and the
// present period follows the time since the start throughout, never going
// back.
TEST(RtTimer, AnIdleSleepKeepsTheGrid) {
  using namespace std::chrono;
  auto timer = MakeRef<TRealPeriodicTimer>();
  TGrid grid;
  grid.Before = steady_clock::now();
  timer->Start();
  grid.After = steady_clock::now();
  // CurrentPeriod() read between two instants stays on the grid.
  auto current = [&] {
    const auto from = steady_clock::now();
    const uint64_t c = timer->CurrentPeriod();
    const auto to = steady_clock::now();
    EXPECT_GE(c, grid.Low(from));
    EXPECT_LE(c, grid.High(to));
    return c;
  };
  std::this_thread::sleep_for(milliseconds(450));
  const uint64_t idle = current();
  EXPECT_GE(idle, 450u);

  TRunLog log;
  std::atomic<uint64_t> answer{TPeriodicTimerBase::kNever};
  const TTimerHandle h = timer->RegisterDue([&](uint64_t APeriod, uint64_t ALost) -> uint64_t {
    log.Add(APeriod, ALost);
    return answer.load();
  });
  TRunLog::TRun first{};
  ASSERT_TRUE(log.Wait(0, first));
  EXPECT_GT(first.Period, idle);
  EXPECT_LE(first.Period, grid.High(first.At));
  EXPECT_EQ(first.Lost, 0u);
  const uint64_t after = current();
  EXPECT_GE(after, first.Period);

  const uint64_t ask = current() + 10;
  timer->RequestPeriod(h, ask);
  TRunLog::TRun second{};
  ASSERT_TRUE(log.Wait(1, second));
  EXPECT_GE(second.Period, ask);
  EXPECT_LE(second.Period, grid.High(second.At));
  EXPECT_GE(current(), second.Period);
  timer->Unregister(h);
  timer->Stop();
}

// A callback that holds the real timer's thread for longer than the catch-up
// limit makes a stall: the next run comes once, under the number the time
// gives it, and learns that the periods after the one it asked for were
// lost.  The present period read during the stall is never taken back.
TEST(RtTimer, AStallLosesPeriodsButKeepsTheGrid) {
  using namespace std::chrono;
  auto timer = MakeRef<TRealPeriodicTimer>();
  TGrid grid;
  TRunLog log;
  TEvent holding(true, false), sampled(true, false);
  std::atomic<int> runs{0};
  // The first run holds the thread for 450 ms at least, and until the
  // present period has been read.
  const TTimerHandle h = timer->RegisterDue([&](uint64_t APeriod, uint64_t ALost) -> uint64_t {
    log.Add(APeriod, ALost);
    if (++runs == 1) {
      holding.Signal();
      std::this_thread::sleep_for(milliseconds(450));
      sampled.WaitFor(60000);
      return APeriod + 1;
    }
    return TPeriodicTimerBase::kNever;
  });
  grid.Before = steady_clock::now();
  timer->Start();
  grid.After = steady_clock::now();
  TRunLog::TRun first{};
  ASSERT_TRUE(log.Wait(0, first));
  ASSERT_EQ(holding.WaitFor(60000), wrSignaled);
  std::this_thread::sleep_for(milliseconds(350));
  const auto from = steady_clock::now();
  const uint64_t during = timer->CurrentPeriod();
  sampled.Signal();
  EXPECT_GE(during, grid.Low(from));
  EXPECT_GE(during, first.Period + 340);
  TRunLog::TRun second{};
  ASSERT_TRUE(log.Wait(1, second));
  EXPECT_GE(second.Period, first.Period + 450);
  EXPECT_GE(second.Period, during);
  EXPECT_LE(second.Period, grid.High(second.At));
  EXPECT_EQ(second.Lost, second.Period - (first.Period + 1));
  EXPECT_GE(timer->CurrentPeriod(), second.Period);
  EXPECT_GE(timer->PeriodCount(), second.Period);
  timer->Unregister(h);
  timer->Stop();
}
