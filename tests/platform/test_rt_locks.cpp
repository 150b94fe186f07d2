// Component lock: recursion, stop priority, UnlockAll / Restore with void
// sections, the paired lock and the Execute helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ComponentLock.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

using namespace kv;

namespace {

template <class P>
void SpinUntilLockState(P APred) {
  while (!APred()) std::this_thread::yield();
}

bool SameHold(const TLockHold& a, const TLockHold& b) {
  return a.Write == b.Write && a.Read == b.Read && a.Stop == b.Stop;
}

// Runs AProc on another thread and answers its result.
template <class F>
auto OnOtherThread(F AProc) {
  decltype(AProc()) result{};
  std::thread t([&] { result = AProc(); });
  t.join();
  return result;
}

}  // namespace

TEST(RtLock, SectionsNestPerThreadAndExcludeOthers) {
  auto lock = NewChangeNotifyLock();
  ASSERT_TRUE(lock->WriteLock());
  ASSERT_TRUE(lock->WriteLock());
  ASSERT_TRUE(lock->ReadLock());
  lock->StopLock();
  EXPECT_TRUE(SameHold(lock->ThreadHold(), TLockHold{2, 1, 1}));

  std::mutex m;
  std::vector<const char*> order;
  std::thread other([&] {
    const bool ok = lock->WriteLock();
    {
      std::lock_guard<std::mutex> g(m);
      order.push_back(ok ? "other entered" : "other refused");
    }
    if (ok) lock->WriteUnlock();
  });
  // The other thread is refused while our stop section is held; it may try
  // before or after the stop ends, so only wait for it once the stop is gone.
  lock->StopUnlock();
  {
    std::lock_guard<std::mutex> g(m);
    order.push_back("owner leaves");
  }
  lock->ReadUnlock();
  lock->WriteUnlock();
  lock->WriteUnlock();
  other.join();
  ASSERT_EQ(order.size(), 2u);
  // Refused (it tried while our stop was held), or entered only after we left.
  if (std::string(order[0]) == "other entered" || std::string(order[1]) == "other entered") {
    EXPECT_STREQ(order[1], "other entered");
  }
  EXPECT_TRUE(lock->ThreadHold().Empty());
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}

TEST(RtLock, UnlockWithoutSectionDoesNotUnderflow) {
  auto lock = NewChangeNotifyLock();
  lock->WriteUnlock();
  lock->ReadUnlock();
  lock->StopUnlock();
  EXPECT_TRUE(lock->ThreadHold().Empty());
  ASSERT_TRUE(lock->WriteLock());
  lock->WriteUnlock();
  lock->WriteUnlock();
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}

// A writer (and a reader) is refused at once while another thread's stop is
// pending, and while it is held; a writer that was already waiting gives up.
TEST(RtLock, StopHasPriorityOverWriters) {
  auto lock = NewChangeNotifyLock();
  TEvent holderMayLeave(true, false);
  std::atomic<bool> holderIn{false};
  std::thread holder([&] {
    ASSERT_TRUE(lock->WriteLock());
    holderIn = true;
    holderMayLeave.WaitFor();
    lock->WriteUnlock();
  });
  SpinUntilLockState([&] { return holderIn.load(); });

  // A writer that starts before the stop: blocked by the holder, then refused.
  std::atomic<int> earlyWriter{-1};
  std::thread early([&] {
    const bool ok = lock->WriteLock();
    earlyWriter = ok;
    if (ok) lock->WriteUnlock();
  });

  TEvent stopHeld(true, false), stopMayLeave(true, false);
  std::thread stopper([&] {
    lock->StopLock();  // waits for the holder
    stopHeld.Signal();
    stopMayLeave.WaitFor();
    lock->StopUnlock();
  });
  SpinUntilLockState([&] { return lock->StopPendingByOther(); });

  // Pending stop: refused at once, nothing held afterwards.
  EXPECT_FALSE(lock->WriteLock());
  EXPECT_FALSE(lock->ReadLock());
  EXPECT_TRUE(lock->ThreadHold().Empty());
  early.join();
  EXPECT_EQ(earlyWriter.load(), 0);

  holderMayLeave.Signal();
  holder.join();
  ASSERT_EQ(stopHeld.WaitFor(), wrSignaled);
  EXPECT_FALSE(lock->WriteLock());  // held stop
  stopMayLeave.Signal();
  stopper.join();
  EXPECT_FALSE(lock->StopPendingByOther());
  EXPECT_TRUE(lock->WriteLock());
  lock->WriteUnlock();
}

// The holder of a write section may nest a stop section and more writes.
TEST(RtLock, HolderNestsStopAndWrites) {
  auto lock = NewChangeNotifyLock();
  ASSERT_TRUE(lock->WriteLock());
  lock->StopLock();
  EXPECT_TRUE(lock->WriteLock());
  EXPECT_FALSE(lock->StopPendingByOther());
  EXPECT_FALSE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
  lock->WriteUnlock();
  lock->StopUnlock();
  lock->WriteUnlock();
  EXPECT_TRUE(lock->ThreadHold().Empty());
}

// A worker holding write sections releases them (a pin sending downstream);
// a stopper takes the stop section meanwhile and joins the worker.  The
// worker's Restore must not wait for the stop: its sections come back void,
// the matching unlocks balance them, and the stopper's join returns.
// Case 0: the stop is requested before the worker unlocks (pending), case 1:
// after (granted at once).
class RtLockStopJoin : public ::testing::TestWithParam<int> {};

TEST_P(RtLockStopJoin, RestoreDuringStopGivesVoidSections) {
  const bool stopFirst = GetParam() == 0;
  auto lock = NewChangeNotifyLock();
  TEvent workerHolds(true, false), workerUnlocked(true, false), mayUnlock(true, false), mayRestore(true, false);
  TLockHold seenHold, restoredHold, afterUnlocks, afterSecondUnlockAll, inNestedStop;
  bool writeDuringStop = true;
  bool heldVoid = false, voidAfterUnlocks = true, sectionHeldBefore = false, sectionHeldAfter = true;

  std::thread worker([&] {
    ASSERT_TRUE(lock->WriteLock());
    ASSERT_TRUE(lock->WriteLock());
    ASSERT_TRUE(lock->ReadLock());
    TLockSection section = TLockSection::Write(*lock);
    sectionHeldBefore = section.Holds();
    workerHolds.Signal();
    mayUnlock.WaitFor();
    seenHold = lock->UnlockAll();
    workerUnlocked.Signal();
    mayRestore.WaitFor();
    lock->Restore(seenHold);
    restoredHold = lock->ThreadHold();
    heldVoid = lock->HoldsVoid();
    sectionHeldAfter = section.Holds();  // void: the guarded work must stop
    section.Release();
    writeDuringStop = lock->WriteLock();
    if (writeDuringStop) lock->WriteUnlock();
    // A stop of its own (a stream stop on this thread) is void too: the
    // stopper is joining us, waiting would deadlock.
    ExecuteStop(*lock, [&] { inNestedStop = lock->ThreadHold(); });
    // A second release / retake inside the void sections.
    const TLockHold again = lock->UnlockAll();
    afterSecondUnlockAll = lock->ThreadHold();
    lock->Restore(again);
    lock->ReadUnlock();
    lock->WriteUnlock();
    lock->WriteUnlock();
    afterUnlocks = lock->ThreadHold();
    voidAfterUnlocks = lock->HoldsVoid();
  });

  ASSERT_EQ(workerHolds.WaitFor(), wrSignaled);
  std::thread stopper([&] {
    ExecuteStop(*lock, [&] {
      mayRestore.Signal();
      worker.join();  // the worker finishes inside our stop section
    });
  });
  if (stopFirst) SpinUntilLockState([&] { return lock->StopPendingByOther(); });
  mayUnlock.Signal();
  stopper.join();

  EXPECT_TRUE(SameHold(seenHold, TLockHold{3, 1, 0}));
  EXPECT_TRUE(SameHold(restoredHold, TLockHold{3, 1, 0}));  // void, but counted
  EXPECT_TRUE(sectionHeldBefore);
  EXPECT_TRUE(heldVoid);
  EXPECT_FALSE(sectionHeldAfter);
  EXPECT_FALSE(voidAfterUnlocks);
  EXPECT_FALSE(writeDuringStop);
  EXPECT_TRUE(SameHold(inNestedStop, TLockHold{2, 1, 1}));
  EXPECT_TRUE(afterSecondUnlockAll.Empty());
  EXPECT_TRUE(afterUnlocks.Empty());
  EXPECT_FALSE(lock->StopPendingByOther());
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}

INSTANTIATE_TEST_SUITE_P(StopOrder, RtLockStopJoin, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& AInfo) {
                           return std::string(AInfo.param == 0 ? "StopPendingFirst" : "StopAfterUnlock");
                         });

// A stopper that releases everything keeps its stop requested (others stay
// refused) and takes the stop back on Restore.
TEST(RtLock, StopperUnlockAllKeepsPriority) {
  auto lock = NewChangeNotifyLock();
  lock->StopLock();
  ASSERT_TRUE(lock->WriteLock());
  const TLockHold hold = lock->UnlockAll();
  EXPECT_TRUE(SameHold(hold, TLockHold{1, 0, 1}));
  EXPECT_FALSE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
  lock->Restore(hold);
  EXPECT_TRUE(SameHold(lock->ThreadHold(), TLockHold{1, 0, 1}));
  lock->WriteUnlock();
  lock->StopUnlock();
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}

// A stopper that released everything and finds another thread's stop when it
// restores does not wait for it: its stop comes back void.
TEST(RtLock, RestoredStopDuringAnotherStopIsVoid) {
  auto lock = NewChangeNotifyLock();
  lock->StopLock();
  ASSERT_TRUE(lock->WriteLock());
  const TLockHold hold = lock->UnlockAll();
  TEvent otherHolds(true, false), otherMayLeave(true, false);
  std::thread other([&] {
    lock->StopLock();  // granted: nobody holds the lock
    otherHolds.Signal();
    otherMayLeave.WaitFor();
    lock->StopUnlock();
  });
  otherHolds.WaitFor();
  lock->Restore(hold);  // must not wait
  EXPECT_TRUE(SameHold(lock->ThreadHold(), TLockHold{1, 0, 1}));
  lock->WriteUnlock();
  lock->StopUnlock();
  EXPECT_TRUE(lock->ThreadHold().Empty());
  otherMayLeave.Signal();
  other.join();
  // No stop request of ours is left behind.
  EXPECT_FALSE(OnOtherThread([&] { return lock->StopPendingByOther(); }));
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}

TEST(RtLock, RestoreWaitsForPlainWriterThenHolds) {
  auto lock = NewChangeNotifyLock();
  ASSERT_TRUE(lock->WriteLock());
  const TLockHold hold = lock->UnlockAll();
  TEvent otherIn(true, false), otherMayLeave(true, false);
  std::thread other([&] {
    ASSERT_TRUE(lock->WriteLock());
    otherIn.Signal();
    otherMayLeave.WaitFor();
    lock->WriteUnlock();
  });
  otherIn.WaitFor();
  otherMayLeave.Signal();
  lock->Restore(hold);  // waits for the writer; no stop: a real section
  other.join();
  EXPECT_TRUE(SameHold(lock->ThreadHold(), TLockHold{1, 0, 0}));
  lock->WriteUnlock();
}

TEST(RtPairedLock, WriteTakesBothOrNothing) {
  auto in = NewChangeNotifyLock(), out = NewChangeNotifyLock();
  auto pair = NewPairedLock(in, {}, out);
  ASSERT_TRUE(pair->WriteLock());
  EXPECT_TRUE(SameHold(in->ThreadHold(), TLockHold{1, 0, 0}));
  EXPECT_TRUE(SameHold(out->ThreadHold(), TLockHold{1, 0, 0}));
  pair->WriteUnlock();

  // Another thread holds the output lock's stop: the pair is refused and the
  // input lock is not kept.
  TEvent stopHeld(true, false), mayLeave(true, false);
  std::thread stopper([&] {
    out->StopLock();
    stopHeld.Signal();
    mayLeave.WaitFor();
    out->StopUnlock();
  });
  stopHeld.WaitFor();
  EXPECT_FALSE(pair->WriteLock());
  EXPECT_TRUE(in->ThreadHold().Empty());
  EXPECT_TRUE(out->ThreadHold().Empty());
  mayLeave.Signal();
  stopper.join();
}

// UnlockAll of the pair releases both locks (each with its own depth) and
// Restore gives each its own depth back; both orders.
class RtPairedUnlock : public ::testing::TestWithParam<bool> {};

TEST_P(RtPairedUnlock, RoundTripKeepsEachDepth) {
  auto in = NewChangeNotifyLock(), out = NewChangeNotifyLock();
  auto pair = NewPairedLock(in, {}, out);
  ASSERT_TRUE(pair->WriteLock());
  ASSERT_TRUE(pair->WriteLock());
  ASSERT_TRUE(in->WriteLock());
  ASSERT_TRUE(out->ReadLock());
  const TLockHold hold = GetParam() ? pair->UnlockAllInOrder() : pair->UnlockAll();
  EXPECT_TRUE(SameHold(hold, TLockHold{5, 1, 0}));
  EXPECT_TRUE(in->ThreadHold().Empty());
  EXPECT_TRUE(out->ThreadHold().Empty());
  EXPECT_TRUE(OnOtherThread([&] { bool ok = pair->WriteLock(); if (ok) pair->WriteUnlock(); return ok; }));
  pair->Restore(hold);
  EXPECT_TRUE(SameHold(in->ThreadHold(), TLockHold{3, 0, 0}));
  EXPECT_TRUE(SameHold(out->ThreadHold(), TLockHold{2, 1, 0}));
  out->ReadUnlock();
  in->WriteUnlock();
  pair->WriteUnlock();
  pair->WriteUnlock();
  EXPECT_TRUE(pair->ThreadHold().Empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, RtPairedUnlock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                           return std::string(AInfo.param ? "SecondFirst" : "FirstFirst");
                         });

TEST(RtPairedLock, StopWaitsForBothSides) {
  auto in = NewChangeNotifyLock(), out = NewChangeNotifyLock();
  auto pair = NewPairedLock(in, {}, out);
  TEvent outHeld(true, false), mayLeave(true, false);
  std::vector<int> order;
  std::mutex m;
  std::thread processor([&] {
    ASSERT_TRUE(out->WriteLock());  // processing a block under the output lock
    outHeld.Signal();
    mayLeave.WaitFor();
    { std::lock_guard<std::mutex> g(m); order.push_back(1); }
    out->WriteUnlock();
  });
  outHeld.WaitFor();
  std::thread stopper([&] {
    ExecuteStop(*pair, [&] { std::lock_guard<std::mutex> g(m); order.push_back(2); });
  });
  SpinUntilLockState([&] { return in->StopPendingByOther() && out->StopPendingByOther(); });
  mayLeave.Signal();
  processor.join();
  stopper.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RtLockHelpers, ExecuteWriteRunsOnlyWhenGranted) {
  auto lock = NewChangeNotifyLock();
  int runs = 0;
  EXPECT_TRUE(ExecuteWrite(*lock, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  TEvent stopHeld(true, false), mayLeave(true, false);
  std::thread stopper([&] { ExecuteStop(*lock, [&] { stopHeld.Signal(); mayLeave.WaitFor(); }); });
  stopHeld.WaitFor();
  EXPECT_FALSE(ExecuteWrite(*lock, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  TLockSection refused = TLockSection::Write(*lock);
  EXPECT_FALSE(refused.Granted());
  mayLeave.Signal();
  stopper.join();
  TLockSection granted = TLockSection::Write(*lock);
  EXPECT_TRUE(granted.Granted());
  granted.Release();
  EXPECT_TRUE(lock->ThreadHold().Empty());
}

TEST(RtLockHelpers, ExecuteUnlockAllRestoresAlsoOnException) {
  auto lock = NewChangeNotifyLock();
  ASSERT_TRUE(lock->WriteLock());
  ASSERT_TRUE(lock->WriteLock());
  bool otherCouldWrite = false;
  EXPECT_THROW(ExecuteUnlockAll(*lock, [&] {
                 otherCouldWrite = OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; });
                 throw std::runtime_error("x");
               }),
               std::runtime_error);
  EXPECT_TRUE(otherCouldWrite);
  EXPECT_TRUE(SameHold(lock->ThreadHold(), TLockHold{2, 0, 0}));
  lock->WriteUnlock();
  lock->WriteUnlock();
}

TEST(RtLockHelpers, NotifyChangeRunsTheChangeProcedure) {
  int changes = 0;
  auto in = NewChangeNotifyLock([&] { ++changes; });
  auto pair = NewPairedLock(in, [&] { changes += 10; }, NewChangeNotifyLock());
  in->NotifyChange();
  pair->NotifyChange();
  EXPECT_EQ(changes, 11);
}

namespace {
// A worker that, inside its write section, releases everything (as a pin does
// while it sends) and waits there until told to go on.
class TSendingWorker final : public TBasicThread {
public:
  TSendingWorker(IChangeNotifyLock& ALock, TEvent& AInUnlock, TEvent& AProceed, std::atomic<int>& AVoidRestores)
      : TBasicThread("Worker.TTest"), FLock(ALock), FInUnlock(AInUnlock), FProceed(AProceed),
        FVoidRestores(AVoidRestores) {}

protected:
  void ExecuteLoop() override {
    ExecuteWrite(FLock, [&] {
      ExecuteUnlockAll(FLock, [&] {
        FInUnlock.Signal();
        FProceed.WaitFor();
      });
      // Back from the send: during a stop the section is void.
      if (FLock.StopPendingByOther()) ++FVoidRestores;
    });
    std::this_thread::yield();
  }

private:
  IChangeNotifyLock& FLock;
  TEvent& FInUnlock;
  TEvent& FProceed;
  std::atomic<int>& FVoidRestores;
};
}  // namespace

// The stop section is taken while the worker is inside UnlockAll; dropping the
// last reference to the worker under the stop joins it without deadlock.
TEST(RtLock, StopperJoinsAThreadInsideUnlockAll) {
  auto lock = NewChangeNotifyLock();
  TEvent inUnlock(true, false), proceed(true, false);
  std::atomic<int> voidRestores{0};
  auto worker = StartThread<TSendingWorker>(*lock, inUnlock, proceed, voidRestores);
  ASSERT_EQ(inUnlock.WaitFor(), wrSignaled);
  ExecuteStop(*lock, [&] {
    proceed.Signal();
    worker.reset();  // terminates and joins
  });
  EXPECT_EQ(voidRestores.load(), 1);
  EXPECT_TRUE(lock->ThreadHold().Empty());
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}

// Writers, senders (UnlockAll / Restore inside a write section) and a
// stopper hammer one lock: a granted write section is never shared with
// another granted section or with the stop section, and nobody deadlocks.
TEST(RtLock, ExclusionHoldsUnderContention) {
  auto lock = NewChangeNotifyLock();
  std::atomic<int> inside{0}, stopInside{0}, violations{0}, granted{0};
  auto enterCheck = [&] {
    if (inside.fetch_add(1) != 0 || stopInside.load() != 0) ++violations;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        if (!lock->WriteLock()) continue;
        ++granted;
        enterCheck();
        inside.fetch_sub(1);
        if ((i + w) % 3 == 0) {
          const TLockHold hold = lock->UnlockAll();
          std::this_thread::yield();
          lock->Restore(hold);  // real or void: not counted
        }
        lock->WriteUnlock();
        if (!lock->ThreadHold().Empty()) ++violations;
      }
    });
  }
  threads.emplace_back([&] {
    // A stop makes waiting writers give up; on a loaded machine the stopper
    // could otherwise run before any writer and refuse them all.
    while (granted.load() < 4) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      lock->StopLock();
      if (stopInside.fetch_add(1) != 0 || inside.load() != 0) ++violations;
      std::this_thread::yield();
      stopInside.fetch_sub(1);
      lock->StopUnlock();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(granted.load(), 0);
  EXPECT_TRUE(OnOtherThread([&] { bool ok = lock->WriteLock(); if (ok) lock->WriteUnlock(); return ok; }));
}
