// The line that hands blocks on in the order they were made (SLOrderedSend.h):
// operations numbered by construction, put in line by several threads under
// one lock and sent by whichever thread finds nobody sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "data/SLOrderedSend.h"
#include "data/SLStreamTypes.h"
#include "data/StreamRegistration.h"

using namespace kv;

namespace {

// An operation that carries its number.
class TNumbered final : public TOWNotifyOperation {
public:
  explicit TNumbered(int ANumber) : Number(ANumber) {}
  const int Number;
};

int NumberOf(const TOWOperationRef& AOp) { return static_cast<const TNumbered&>(*AOp).Number; }

// A barrier whose waiters sleep at once: no spinning or yielding, which on
// loaded cores hands a waiter's turn to whatever else runs there.  AOnEnd
// runs in the last thread to arrive, before any goes on.
class TSleepingBarrier {
public:
  TSleepingBarrier(int ACount, std::function<void()> AOnEnd) : FCount(ACount), FOnEnd(std::move(AOnEnd)) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> l(FMutex);
    const uint64_t generation = FGeneration;
    if (++FArrived == FCount) {
      FOnEnd();
      FArrived = 0;
      ++FGeneration;
      FEnded.notify_all();
      return;
    }
    FEnded.wait(l, [&] { return FGeneration != generation; });
  }

private:
  const int FCount;
  const std::function<void()> FOnEnd;
  std::mutex FMutex;
  std::condition_variable FEnded;
  int FArrived = 0;
  uint64_t FGeneration = 0;
};

}  // namespace

// Four threads make 5000 operations each, numbered in the order they are
// made under one lock, while a sink slows every tenth send: the sink gets
// all 20000 in that order, each once, and no send runs beside another.
TEST(OrderedSend, OperationsArriveInTheOrderTheyWereMade) {
  TSLOrderedSend line;
  std::mutex maker;
  int made = 0;
  std::mutex got;
  std::vector<int> arrived;
  std::atomic<int> sending{0};
  std::atomic<bool> overlap{false};
  const auto send = [&](const TOWOperationRef& AOp) {
    if (sending.fetch_add(1) != 0) overlap = true;
    if (NumberOf(AOp) % 10 == 0) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> g(got);
      arrived.push_back(NumberOf(AOp));
    }
    sending.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        {
          std::lock_guard<std::mutex> g(maker);
          line.Put(TOWOperationRef(new TNumbered(made++)));
        }
        line.Send(send);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(line.Idle());
  EXPECT_FALSE(overlap);
  ASSERT_EQ(arrived.size(), 20000u);
  for (int k = 0; k < 20000; ++k) ASSERT_EQ(arrived[size_t(k)], k);
}

// The sending thread may make operations while one of them travels (a block
// whose delivery leads back to its maker): such an operation is sent there
// and then, after what other threads put in line before it, so that it has
// arrived when its Send returns.
TEST(OrderedSend, AnOperationPutFromInsideASendIsSentThereAfterThoseInLine) {
  TSLOrderedSend line;
  std::vector<int> arrived;
  std::vector<int> whenNestedReturned;
  std::function<void(const TOWOperationRef&)> send = [&](const TOWOperationRef& AOp) {
    arrived.push_back(NumberOf(AOp));
    if (NumberOf(AOp) != 0) return;
    // Another thread puts 1: this thread sends it.
    std::thread other([&] {
      line.Put(TOWOperationRef(new TNumbered(1)));
      line.Send(send);
    });
    other.join();
    line.Put(TOWOperationRef(new TNumbered(2)));
    line.Send(send);
    whenNestedReturned = arrived;
  };
  line.Put(TOWOperationRef(new TNumbered(0)));
  line.Send(send);
  EXPECT_EQ(whenNestedReturned, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(line.Idle());
}

// While one thread's send is held, another thread's operations wait in line
// and that thread returns at once; a drop then takes them out, and the held
// send ends the line.
TEST(OrderedSend, AThreadNeverWaitsForAnotherThreadsSendAndADropEmptiesTheLine) {
  TSLOrderedSend line;
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::vector<int> arrived;
  const auto send = [&](const TOWOperationRef& AOp) {
    std::unique_lock<std::mutex> l(m);
    arrived.push_back(NumberOf(AOp));
    if (NumberOf(AOp) != 0) return;
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  line.Put(TOWOperationRef(new TNumbered(0)));
  std::thread sender([&] { line.Send(send); });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return holding; }));
  }
  for (int k = 1; k <= 3; ++k) {
    line.Put(TOWOperationRef(new TNumbered(k)));
    line.Send(send);  // returns at once: the held thread sends
  }
  EXPECT_FALSE(line.Idle());
  EXPECT_EQ(line.Drop(), 3u);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  sender.join();
  EXPECT_EQ(arrived, (std::vector<int>{0}));
  EXPECT_TRUE(line.Idle());
}

// Four threads each put one operation per step and send the line, and a
// barrier ends every step.  Once all four have returned from their sends,
// nothing may be left in line: a thread that finds another sending leaves
// its operation to that thread, so a sender must not go while an operation
// put meanwhile waits.  Checked at the end of every step (an operation
// stranded there would be sent only by the next step's sender, or never
// after the last step).  In each step one thread, in turn, puts first and
// sends; the other three look at the line until its operation has arrived
// (so that the line's lock is contended as that send ends; asleep after a
// few looks, on a loaded machine), then put, each after a few more looks
// that vary from step to step, so that their puts fall at every point of
// the end of that send.  Steps go on for 1.5 s: tens of thousands.
TEST(OrderedSend, NoOperationIsLeftInLineOnceEveryPutterHasReturned) {
  constexpr int kThreads = 4;
  const auto budget = std::chrono::milliseconds(1500);
  TSLOrderedSend line;
  std::atomic<int> arrived{0};
  std::atomic<int> firstArrived{-1};  // the last step whose first operation arrived
  std::mutex firstMutex;
  std::condition_variable firstCame;
  const auto send = [&](const TOWOperationRef& AOp) {
    const int n = NumberOf(AOp);
    if (n % kThreads == (n / kThreads) % kThreads) {
      {
        std::lock_guard<std::mutex> g(firstMutex);
        firstArrived.store(n / kThreads);
      }
      firstCame.notify_all();
    }
    arrived.fetch_add(1);
  };
  int steps = 0;
  int strandedSteps = 0;
  int firstStranded = 0;
  int leftAtFirst = 0;
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  // Runs in one thread once all four have arrived, before any goes on.
  const auto stepEnded = [&]() noexcept {
    ++steps;
    const int left = steps * kThreads - arrived.load();
    if (left != 0 || !line.Idle()) {
      if (strandedSteps++ == 0) {
        firstStranded = steps;
        leftAtFirst = left;
      }
    }
    if (std::chrono::steady_clock::now() - started > budget) done = true;
  };
  TSleepingBarrier stepEnd(kThreads, stepEnded);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t jitter = 2463534242u + uint32_t(t) * 977u;  // xorshift
      for (int k = 0; !done.load(); ++k) {
        if (k % kThreads != t) {
          for (int looks = 0; firstArrived.load() < k && looks < 64; ++looks) (void)line.Idle();
          if (firstArrived.load() < k) {
            // A loaded machine: asleep till it comes.
            std::unique_lock<std::mutex> l(firstMutex);
            firstCame.wait(l, [&] { return firstArrived.load() >= k; });
          }
          jitter ^= jitter << 13;
          jitter ^= jitter >> 17;
          jitter ^= jitter << 5;
          for (uint32_t look = jitter % 4u; look > 0; --look) (void)line.Idle();
        }
        line.Put(TOWOperationRef(new TNumbered(k * kThreads + t)));
        line.Send(send);
        stepEnd.ArriveAndWait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(strandedSteps, 0) << "operations left in line after " << strandedSteps << " of " << steps
                              << " steps; first after step " << firstStranded << " (" << leftAtFirst << " left)";
  EXPECT_EQ(arrived.load(), kThreads * steps);
  EXPECT_TRUE(line.Idle());
}
