// Main-thread hand-off: inline runs, forced posts, queued and newest-only
// calls, cancelling by owner, the wake-up of the main loop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "platform/RefCount.h"

using namespace kv;

namespace {

class HandOff : public ::testing::Test {
protected:
  void SetUp() override {
    SetMainThread();
    DrainMainThreadCalls();
    SetMainThreadWakeUp([this] { ++Wakes; });
  }
  void TearDown() override {
    SetMainThreadWakeUp({});
    DrainMainThreadCalls();
  }
  template <class F>
  static void FromWorker(F AProc) {
    std::thread(AProc).join();
  }
  int Wakes = 0;  // the worker's write is ordered by its join
  std::vector<std::string> Log;
};

int gOwnerA, gOwnerB;

// Counted object that a queued call keeps alive.
class THandoffProbe final : public TInterfacedObject {
public:
  explicit THandoffProbe(int& ALive) : FLive(ALive) { ++FLive; }
  ~THandoffProbe() override { --FLive; }

private:
  int& FLive;
};

}  // namespace

TEST_F(HandOff, RunsInlineOnTheMainThreadUnlessForced) {
  ExecuteInMainThread(&gOwnerA, [&] { Log.push_back("inline"); });
  EXPECT_EQ(Log, std::vector<std::string>{"inline"});
  ExecuteInMainThread(&gOwnerA, [&] { Log.push_back("posted"); }, /*AForcePost=*/true);
  EXPECT_EQ(Log.size(), 1u);
  EXPECT_EQ(PendingMainThreadCalls(), 1u);
  EXPECT_EQ(DrainMainThreadCalls(), 1u);
  EXPECT_EQ(Log, (std::vector<std::string>{"inline", "posted"}));
}

TEST_F(HandOff, QueueKeepsEveryCallInOrder) {
  FromWorker([&] {
    for (int i = 0; i < 4; ++i) {
      ExecuteInMainThread(&gOwnerA, [this, i] { Log.push_back(std::string("A").append(std::to_string(i))); });
      ExecuteInMainThread(&gOwnerB, [this, i] { Log.push_back(std::string("B").append(std::to_string(i))); });
    }
  });
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Wakes, 1);  // one wake-up for the whole batch
  EXPECT_EQ(DrainMainThreadCalls(), 8u);
  EXPECT_EQ(Log, (std::vector<std::string>{"A0", "B0", "A1", "B1", "A2", "B2", "A3", "B3"}));
  FromWorker([&] { ExecuteInMainThread(&gOwnerA, [&] { Log.push_back("again"); }); });
  EXPECT_EQ(Wakes, 2);
}

// Newest-only keeps one pending call per owner and slot: the newest.
TEST_F(HandOff, NewestOnlyKeepsOneCallPerOwnerAndSlot) {
  FromWorker([&] {
    for (int i = 0; i < 3; ++i) {
      ExecuteInMainThread(&gOwnerA, [this, i] { Log.push_back(std::string("A0:").append(std::to_string(i))); }, false, hoNewestOnly, 0);
      ExecuteInMainThread(&gOwnerA, [this, i] { Log.push_back(std::string("A1:").append(std::to_string(i))); }, false, hoNewestOnly, 1);
      ExecuteInMainThread(&gOwnerB, [this, i] { Log.push_back(std::string("B0:").append(std::to_string(i))); }, false, hoNewestOnly, 0);
    }
    ExecuteInMainThread(&gOwnerB, [this] { Log.push_back("Bq"); });  // a queued call stays
  });
  EXPECT_EQ(PendingMainThreadCalls(), 4u);
  DrainMainThreadCalls();
  EXPECT_EQ(Log, (std::vector<std::string>{"A0:2", "A1:2", "B0:2", "Bq"}));
}

TEST_F(HandOff, CancelByOwnerDropsItsCallsAndWhatTheyHold) {
  int live = 0;
  FromWorker([&] {
    TRef<THandoffProbe> probe = MakeRef<THandoffProbe>(live);
    ExecuteInMainThread(&gOwnerA, [this, probe] { Log.push_back("A"); });
    ExecuteInMainThread(&gOwnerB, [this] { Log.push_back("B"); });
    ExecuteInMainThread(&gOwnerA, [this, probe] { Log.push_back("A"); });
  });
  EXPECT_EQ(live, 1);  // kept alive by the queued calls
  EXPECT_EQ(CancelMainThreadCalls(&gOwnerA), 2u);
  EXPECT_EQ(live, 0);
  DrainMainThreadCalls();
  EXPECT_EQ(Log, std::vector<std::string>{"B"});
}

// A call queued while draining waits for the next drain; a call cancelled by
// an earlier call of the same drain does not run.
TEST_F(HandOff, DrainRunsOnlyWhatWasPendingAndHonoursCancels) {
  TMainThreadExecute executorA(&gOwnerA);
  FromWorker([&] {
    ExecuteInMainThread(&gOwnerB, [this, &executorA] {
      Log.push_back("B");
      executorA.Clear();
      ExecuteInMainThread(&gOwnerB, [this] { Log.push_back("B later"); }, true);
    });
    executorA.Execute([this] { Log.push_back("A"); });
  });
  EXPECT_EQ(DrainMainThreadCalls(), 1u);
  EXPECT_EQ(Log, std::vector<std::string>{"B"});
  EXPECT_EQ(DrainMainThreadCalls(), 1u);
  EXPECT_EQ(Log, (std::vector<std::string>{"B", "B later"}));
}

TEST_F(HandOff, ExecutorCancelsItsCallsWhenItGoes) {
  {
    TMainThreadExecute executor(&gOwnerA);
    FromWorker([&] { executor.Execute([this] { Log.push_back("A"); }, false, true, 7); });
    EXPECT_EQ(PendingMainThreadCalls(), 1u);
  }
  EXPECT_EQ(PendingMainThreadCalls(), 0u);
  DrainMainThreadCalls();
  EXPECT_TRUE(Log.empty());
}
