// Events, semaphores and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "platform/Sync.h"

using namespace kv;

namespace {
// Yields in a loop until the predicate holds; there is no timeout, so a wake-up that never comes
// hangs the test instead of failing it.
template <class P>
void SpinUntilWoken(P APred) {
  while (!APred()) std::this_thread::yield();
}
}  // namespace

// A signal given before anybody waits is kept for the next wait; an
// auto-reset event is consumed by that wait, a manual one stays signalled
// until Reset.
struct EventCase {
  bool Manual;
  // Expected result of a second zero-timeout wait after a single Signal.
  TWaitResult SecondWait;
};
// GoogleTest calls this to print the parameter in failure messages.
void PrintTo(const EventCase& ACase, std::ostream* AOut) {
  *AOut << (ACase.Manual ? "manual reset" : "auto reset");
}
class RtEventKinds : public ::testing::TestWithParam<EventCase> {};

TEST_P(RtEventKinds, SignalBeforeWaitIsKept) {
  const EventCase c = GetParam();
  auto e = NewEvent(c.Manual, false);
  EXPECT_EQ(e->WaitFor(0), wrTimeout);
  e->Signal();
  EXPECT_EQ(e->WaitFor(0), wrSignaled);
  // Auto reset: the first wait consumed the signal, so this one times out. Manual reset: the event
  // is still signalled.
  EXPECT_EQ(e->WaitFor(0), c.SecondWait);
  e->Reset();
  EXPECT_EQ(e->WaitFor(0), wrTimeout);
  EXPECT_EQ(e->WaitFor(5), wrTimeout);  // a bounded wait ends
  // The second argument true creates the event already signalled.
  auto initial = NewEvent(c.Manual, true);
  EXPECT_EQ(initial->WaitFor(0), wrSignaled);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RtEventKinds,
                         ::testing::Values(EventCase{false, wrTimeout}, EventCase{true, wrSignaled}),
                         [](const ::testing::TestParamInfo<EventCase>& AInfo) {
                           return std::string(AInfo.param.Manual ? "ManualReset" : "AutoReset");
                         });

TEST(RtEvent, AutoResetReleasesOneWaiterPerSignal) {
  auto e = NewEvent(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(e->WaitFor(), wrSignaled);
      ++woken;
    });
  for (int n = 1; n <= 3; ++n) {
    e->Signal();
    // Waits until the n-th waiter has woken, so the check below does not race the wake-up.
    SpinUntilWoken([&] { return woken.load() >= n; });
    // The signal was consumed by exactly one waiter: the event is clear again.
    EXPECT_FALSE(e->IsSignaled());
    EXPECT_EQ(woken.load(), n);
  }
  for (auto& t : waiters) t.join();
}

TEST(RtEvent, ManualResetReleasesEveryWaiter) {
  auto e = NewEvent(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(e->WaitFor(), wrSignaled);
      ++woken;
    });
  // One Signal must release all four waiters; otherwise the joins below never return.
  e->Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(e->IsSignaled());
}

// Over-release fails and leaves the count as it was.
TEST(RtSemaphore, MaximumIsNeverExceeded) {
  struct Step {
    int32_t Release;
    bool Ok;
    int32_t CountAfter;
  };
  TSemaphore s(1, 3);
  // Starting at 1 with maximum 3: releasing 2 gives 3; releasing 1 more would give 4, so it fails;
  // 0, -1 and INT32_MAX are refused too, and the count stays 3 every time.
  const Step steps[] = {{2, true, 3}, {1, false, 3}, {0, false, 3}, {-1, false, 3}, {INT32_MAX, false, 3}};
  for (const Step& st : steps) {
    EXPECT_EQ(s.Release(st.Release), st.Ok) << st.Release;
    EXPECT_EQ(s.Count(), st.CountAfter) << st.Release;
  }
  // Three waits take the count from 3 to 0, so the next polled and bounded waits time out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.WaitFor(0), wrSignaled);
  EXPECT_EQ(s.WaitFor(0), wrTimeout);
  EXPECT_EQ(s.WaitFor(5), wrTimeout);
  EXPECT_TRUE(s.Release(3));
  EXPECT_FALSE(s.Release(1));
  EXPECT_EQ(s.Count(), 3);
}

TEST(RtSemaphore, InitialCountIsClamped) {
  // 5 is cut to the maximum 2, -4 is raised to 0, and a maximum of 0 becomes 1.
  EXPECT_EQ(TSemaphore(5, 2).Count(), 2);
  EXPECT_EQ(TSemaphore(-4, 2).Count(), 0);
  EXPECT_EQ(TSemaphore(0, 0).MaxCount(), 1);
}

TEST(RtSemaphore, EveryReleaseIsTakenOnce) {
  // The maximum is well above kCount, so no Release fails even if the consumer falls behind.
  auto s = NewSemaphore(0, 10000);
  constexpr int kCount = 2000;
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(s->WaitFor(), wrSignaled);
      ++taken;
    }
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(s->Release());
  consumer.join();
  EXPECT_EQ(taken.load(), kCount);
  EXPECT_EQ(s->Count(), 0);
}

TEST(RtCriticalSection, RecursiveForItsOwner) {
  auto cs = NewCriticalSection();
  cs->Enter();
  cs->Enter();
  // The owner can also take a third level with TryEnter.
  EXPECT_TRUE(cs->TryEnter());
  bool otherGot = true;
  std::thread([&] { otherGot = cs->TryEnter(); if (otherGot) cs->Leave(); }).join();
  EXPECT_FALSE(otherGot);
  cs->Leave();
  cs->Leave();
  // Only after three Leave calls, one per entry, can another thread enter.
  cs->Leave();
  std::thread([&] { otherGot = cs->TryEnter(); if (otherGot) cs->Leave(); }).join();
  EXPECT_TRUE(otherGot);
}
