// Named threads: the loop, the last release, exceptions, the processing thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/Thread.h"

using namespace kv;

namespace {

template <class P>
void SpinUntilPasses(P APred) {
  while (!APred()) std::this_thread::yield();
}

// Counts loop passes; reports its destruction.
class TCountingThread final : public TBasicThread {
public:
  // Keeps references to atomics owned by the test, so they must outlive the object; each test
  // resets its reference before they leave scope.
  TCountingThread(std::string AName, std::atomic<int>& APasses, std::atomic<bool>& ADestroyed,
                  TThreadPriority APriority = tpNormal)
      : TBasicThread(std::move(AName), APriority), FPasses(APasses), FDestroyed(ADestroyed) {}
  // Records the thread the destructor runs on, so a test can tell whether the last release freed
  // the object on the releasing thread or on the worker.
  ~TCountingThread() override {
    DestroyedOn = std::this_thread::get_id();
    FDestroyed = true;
  }
  // Shared by every instance; only the most recent destruction is visible here.
  static inline std::thread::id DestroyedOn;
  std::string OsName;

protected:
  // Reads the OS name only on the first pass; the later atomic increment orders this write before
  // the test's load of a count of 2 or more.
  void ExecuteLoop() override {
    if (FPasses.load() == 0) {
      char name[32] = {};
      // The 32-byte buffer is larger than the platform's limit, so any cut seen comes from the
      // name set on the thread, not from this buffer.
      pthread_getname_np(pthread_self(), name, sizeof name);
      OsName = name;
    }
    ++FPasses;
    // Paces the loop (it may run at a real-time priority).
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

private:
  std::atomic<int>& FPasses;
  std::atomic<bool>& FDestroyed;
};

}  // namespace

TEST(RtThread, NamesAreOwnerDotSuffix) {
  struct Case {
    const char* Owner;
    const char* Fallback;
    const char* Suffix;
    const char* Name;
  };
  // The empty owner picks the fallback, so "" with "TSLFourier" and "TSLFilterThread" gives
  // "TSLFourier.TSLFilterThread".
  const Case cases[] = {
      {"ALAudioIn1", "TALAudioIn", "TALWaveThread", "ALAudioIn1.TALWaveThread"},
      {"", "TSLFourier", "TSLFilterThread", "TSLFourier.TSLFilterThread"},
  };
  for (const Case& c : cases) EXPECT_EQ(TBasicThread::MakeName(c.Owner, c.Fallback, c.Suffix), c.Name);
}

// The loop repeats until the last release, which terminates the thread and
// waits for it before the object goes; the OS name is cut to 15 characters.
TEST(RtThread, LastReleaseTerminatesAndJoins) {
  std::atomic<int> passes{0};
  std::atomic<bool> destroyed{false};
  auto t = StartThread<TCountingThread>("ALAudioIn1.TALWaveThread", passes, destroyed, tpHighest);
  // Three passes prove the loop repeats rather than running once.
  SpinUntilPasses([&] { return passes.load() >= 3; });
  EXPECT_FALSE(t->Terminated());
  EXPECT_EQ(t->Name(), "ALAudioIn1.TALWaveThread");
  // Dropping the only reference must terminate and join before returning, which is why the flag is
  // already set on the next line.
  t.reset();
  EXPECT_TRUE(destroyed.load());  // joined and freed inside reset
  EXPECT_NE(TCountingThread::DestroyedOn, std::thread::id());
  // The destructor ran on the test thread, so the join happened inside reset.
  EXPECT_EQ(TCountingThread::DestroyedOn, std::this_thread::get_id());
}

TEST(RtThread, OsNameIsCut) {
  std::atomic<int> passes{0};
  std::atomic<bool> destroyed{false};
  auto t = StartThread<TCountingThread>("ALAudioIn1.TALWaveThread", passes, destroyed);
  SpinUntilPasses([&] { return passes.load() >= 2; });
  // Copied before reset, because the object is freed there.
  const std::string os = t->OsName;  // written in the first pass
  t.reset();
  // Fifteen characters leave "ALAudioIn1.TALW".
  EXPECT_EQ(os, std::string("ALAudioIn1.TALWaveThread").substr(0, 15));
}

namespace {
// Drops the last reference to itself from inside its loop.
class TSelfReleasingThread final : public TBasicThread {
public:
  TSelfReleasingThread(TEvent& ADone, TEvent& AMayRelease, std::thread::id& ADestroyedOn, std::thread::id& ALoopOn)
      : TBasicThread("SelfRelease"), FDone(ADone), FMayRelease(AMayRelease), FDestroyedOn(ADestroyedOn),
        FLoopOn(ALoopOn) {}
  ~TSelfReleasingThread() override {
    FDestroyedOn = std::this_thread::get_id();
    FDone.Signal();
  }
  // Lets the thread hold a reference to itself; the test fills it after start.
  TRef<TSelfReleasingThread> FSelf;

protected:
  void ExecuteLoop() override {
    FLoopOn = std::this_thread::get_id();
    // Waits until the test has dropped its own reference, so the reset below is the last release.
    FMayRelease.WaitFor();
    FSelf.reset();  // the last reference goes here, on the thread itself
  }

private:
  TEvent& FDone;
  TEvent& FMayRelease;
  std::thread::id& FDestroyedOn;
  std::thread::id& FLoopOn;
};
}  // namespace

TEST(RtThread, LastReleaseOnTheThreadItselfDoesNotJoinItself) {
  TEvent done(true, false), mayRelease(true, false);
  std::thread::id destroyedOn, loopOn;
  {
    auto t = StartThread<TSelfReleasingThread>(done, mayRelease, destroyedOn, loopOn);
    // The local t leaves at the end of the block, leaving FSelf as the only reference.
    t->FSelf = t;
  }  // our reference goes first: the thread's own is the last
  mayRelease.Signal();
  ASSERT_EQ(done.WaitFor(), wrSignaled);
  // The destructor ran on the worker itself, where the release must not wait for its own thread to
  // end.
  EXPECT_EQ(destroyedOn, loopOn);
  EXPECT_NE(destroyedOn, std::this_thread::get_id());
}

namespace {
class TThrowingThread final : public TBasicThread {
public:
  explicit TThrowingThread(std::atomic<int>& APasses) : TBasicThread("Thrower.TTest"), FPasses(APasses) {}

protected:
  void ExecuteLoop() override {
    // fetch_add returns the old value, so only the very first pass throws and the later ones just
    // yield.
    if (FPasses.fetch_add(1) == 0) throw std::runtime_error("boom");
    std::this_thread::yield();
  }

private:
  std::atomic<int>& FPasses;
};
}  // namespace

TEST(RtThread, ExceptionInLoopIsReportedAndTheLoopGoesOn) {
  std::mutex m;
  std::vector<std::string> reports;
  // The handler runs on the worker thread, hence the mutex around reports; the previous handler is
  // returned and restored after the thread is gone.
  auto previous = SetThreadExceptionHandler([&](const std::string& AName, std::exception_ptr AError) {
    std::string what;
    try {
      std::rethrow_exception(AError);
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::lock_guard<std::mutex> g(m);
    reports.push_back(AName + ": " + what);
  });
  std::atomic<int> passes{0};
  auto t = StartThread<TThrowingThread>(passes);
  SpinUntilPasses([&] { return passes.load() >= 3; });
  t.reset();
  SetThreadExceptionHandler(std::move(previous));
  // One report while passes reached 3 shows the exception was reported once and the loop kept
  // running.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Thrower.TTest: boom");
}

TEST(RtProcessingThread, RunsProceduresInOrder) {
  auto p = NewProcessingThread("Mixer.TProcessingThread");
  std::vector<int> seen;  // touched only by the processing thread until done
  TEvent done(true, false);
  // Swallows the report of the failing procedure so it does not reach the default handler.
  auto previous = SetThreadExceptionHandler([](const std::string&, std::exception_ptr) {});
  for (int i = 0; i < 200; ++i) {
    p->Execute([&seen, i] { seen.push_back(i); });
    // The failing procedure is queued after value 100, so the sequence 0 to 199 stays whole and in
    // order.
    if (i == 100) p->Execute([] { throw std::runtime_error("one failing procedure"); });
  }
  // Queued last, so once it runs every procedure before it has finished.
  p->Execute([&] { done.Signal(); });
  ASSERT_EQ(done.WaitFor(), wrSignaled);
  p.reset();
  SetThreadExceptionHandler(std::move(previous));
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

// Idle only once nothing is queued and the procedure taken has returned.
TEST(RtProcessingThread, IdleWhenNothingIsQueuedOrRunning) {
  auto p = NewProcessingThread("Idle.TProcessingThread");
  EXPECT_TRUE(p->Idle());
  TEvent running(true, false), mayGo(true, false), done(true, false);
  p->Execute([&] { running.Signal(); mayGo.WaitFor(); });
  ASSERT_EQ(running.WaitFor(), wrSignaled);
  // The running procedure is not counted by Pending, yet it keeps the thread from being Idle.
  EXPECT_FALSE(p->Idle());  // running, nothing queued
  EXPECT_EQ(p->Pending(), 0u);
  p->Execute([&] { done.Signal(); });
  mayGo.Signal();
  ASSERT_EQ(done.WaitFor(), wrSignaled);
  // done is signalled from inside the last procedure before it returns, so Idle may lag briefly;
  // polls for up to about 2 s.
  for (int i = 0; i < 2000 && !p->Idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(p->Idle());
}

TEST(RtProcessingThread, TerminationDropsPendingProcedures) {
  auto p = NewProcessingThread("Drop.TProcessingThread");
  TEvent blocked(true, false), mayGo(true, false);
  std::atomic<int> later{0};
  // Blocks the thread so the next five procedures stay queued.
  p->Execute([&] { blocked.Signal(); mayGo.WaitFor(); });
  blocked.WaitFor();
  for (int i = 0; i < 5; ++i) p->Execute([&] { ++later; });
  EXPECT_EQ(p->Pending(), 5u);
  // Terminate comes before releasing the blocker, so the thread stops without taking the five
  // queued procedures.
  p->Terminate();
  mayGo.Signal();
  p.reset();
  EXPECT_EQ(later.load(), 0);
}
