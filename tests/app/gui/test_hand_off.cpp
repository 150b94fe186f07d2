// The GUI thread's hand-off wake-up: calls queued from other threads run on
// the GUI thread, however soon after its last drain they come, and a stream
// of newest-only calls (a result per captured block) wakes it at most at the
// display's 50 ms pace, not once per call.
#include "app_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/MainThread.h"

namespace kvtest {
namespace {

using namespace kv;

// A call queued from another thread right after the GUI thread drained
// (inside the 50 ms the wake-up leaves alone) still runs, from Qt's event
// loop alone, on the GUI thread.
TEST(HandOffWakeUp, ACallQueuedRightAfterADrainStillRuns) {
  int owner = 0;
  std::atomic<int> ran{0};
  std::atomic<bool> onGui{true};
  auto queue = [&] {
    std::thread t([&] {
      ExecuteInMainThread(&owner, [&] {
        onGui = onGui && IsMainThread();
        ++ran;
      });
    });
    t.join();
  };
  queue();
  ASSERT_TRUE(ProcessEventsUntil([&] { return ran.load() == 1; }, 5000));
  queue();  // at once: within the gap after the drain that ran the first
  // Bounded by the wake-up's 50 ms timer, with room for a loaded machine.
  EXPECT_TRUE(ProcessEventsUntil([&] { return ran.load() == 2; }, 2000)) << "the second call never ran";
  EXPECT_TRUE(onGui.load());
}

// A thread queues a newest-only call every 5 ms for a second, as the capture
// thread hands over its blocks' results: the newest one runs at the end, and
// the GUI thread ran them far fewer times than they came (at most about once
// per 50 ms: 20 in the second, counted with room for late timers).
TEST(HandOffWakeUp, NewestOnlyCallsFromAFastThreadRunAtTheDisplayPace) {
  int owner = 0;
  std::atomic<int> runs{0}, newest{-1};
  std::atomic<bool> done{false};
  constexpr int kCalls = 200;
  std::thread producer([&] {
    for (int i = 0; i < kCalls; ++i) {
      ExecuteInMainThread(&owner, [&, i] {
        ++runs;
        newest = i;
      }, false, hoNewestOnly, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
  });
  ProcessEventsUntil([&] { return done.load(); }, 20000);
  producer.join();
  EXPECT_TRUE(ProcessEventsUntil([&] { return newest.load() == kCalls - 1; }, 2000)) << newest.load();
  // 200 calls over at least a second: one wake per 50 ms gives about 20
  // runs (up to 40 over two seconds of a slow producer); one per call, 200.
  EXPECT_LE(runs.load(), 60) << "the GUI thread woke for nearly every call";
  EXPECT_GE(runs.load(), 2);
}

}  // namespace
}  // namespace kvtest
