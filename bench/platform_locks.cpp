// Cost of the component lock: write section enter/leave (uncontended), the
// paired lock, UnlockAll/Restore, and the event and hand-off basics.
#include <benchmark/benchmark.h>

#include "platform/ComponentLock.h"
#include "platform/MainThread.h"
#include "platform/Sync.h"

using namespace kv;

// Enter and leave one uncontended write section per iteration.
static void BM_WriteSection(benchmark::State& state) {
  auto lock = NewChangeNotifyLock();
  for (auto _ : state) {
    const bool ok = lock->WriteLock();
    benchmark::DoNotOptimize(ok);
    lock->WriteUnlock();
  }
}
BENCHMARK(BM_WriteSection);

// The outer write section is taken before the loop, so each iteration measures a nested enter and
// leave.
static void BM_NestedWriteSection(benchmark::State& state) {
  auto lock = NewChangeNotifyLock();
  lock->WriteLock();
  for (auto _ : state) {
    const bool ok = lock->WriteLock();
    benchmark::DoNotOptimize(ok);
    lock->WriteUnlock();
  }
  lock->WriteUnlock();
}
BENCHMARK(BM_NestedWriteSection);

static void BM_PairedWriteSection(benchmark::State& state) {
  // Two change-notify locks are joined with an empty middle argument; one WriteLock enters the
  // pair as a whole.
  auto pair = NewPairedLock(NewChangeNotifyLock(), {}, NewChangeNotifyLock());
  for (auto _ : state) {
    const bool ok = pair->WriteLock();
    benchmark::DoNotOptimize(ok);
    pair->WriteUnlock();
  }
}
BENCHMARK(BM_PairedWriteSection);

static void BM_UnlockAllRestore(benchmark::State& state) {
  auto lock = NewChangeNotifyLock();
  // The lock is taken twice, so each UnlockAll releases a depth of two and Restore takes the same
  // hold back; both are released after the loop.
  lock->WriteLock();
  lock->WriteLock();
  for (auto _ : state) {
    const TLockHold hold = lock->UnlockAll();
    lock->Restore(hold);
  }
  lock->WriteUnlock();
  lock->WriteUnlock();
}
BENCHMARK(BM_UnlockAllRestore);

static void BM_PairedUnlockAllRestore(benchmark::State& state) {
  auto pair = NewPairedLock(NewChangeNotifyLock(), {}, NewChangeNotifyLock());
  pair->WriteLock();
  for (auto _ : state) {
    const TLockHold hold = pair->UnlockAll();
    pair->Restore(hold);
  }
  pair->WriteUnlock();
}
BENCHMARK(BM_PairedUnlockAllRestore);

static void BM_EventSignalWait(benchmark::State& state) {
  // Each iteration signals and then waits with a zero timeout, so the timing never includes a
  // blocking wait.
  TEvent e(false, false);
  for (auto _ : state) {
    e.Signal();
    benchmark::DoNotOptimize(e.WaitFor(0));
  }
}
BENCHMARK(BM_EventSignalWait);

static void BM_HandOffPostAndDrain(benchmark::State& state) {
  // This thread is made the main thread, so DrainMainThreadCalls runs the call posted just before
  // it.
  SetMainThread();
  // A static gives the posted calls one fixed owner address across all iterations.
  static int owner;
  int ran = 0;
  for (auto _ : state) {
    ExecuteInMainThread(&owner, [&ran] { ++ran; }, true);
    DrainMainThreadCalls();
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_HandOffPostAndDrain);

BENCHMARK_MAIN();
