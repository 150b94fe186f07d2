// The wave callback thread: records from the callback reach the owner's
// handler in arrival order, outside the record section; clearing, ending,
// a full record pool, a raising handler, highest priority without
// privileges, and the threads waiting for the parameter section let in
// before the callback takes it again.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALWaveThread.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

struct Record {
  uint32_t Msg;
  intptr_t Handle;
  wave::WAVEHDR* Header;
};

// Collects handler calls; can hold the handler at a chosen call.
struct Sink {
  std::mutex M;
  std::condition_variable C;
  std::vector<Record> Calls;
  int HoldAt = -1;       // call index at which the handler waits for Release
  bool Released = false;
  bool Holding = false;
  std::function<void(const Record&)> Extra;

  TALWaveProcessMessage Handler() {
    return [this](uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* h) {
      std::unique_lock<std::mutex> l(M);
      const int index = int(Calls.size());
      Calls.push_back({uMsg, hwo, h});
      C.notify_all();
      if (index == HoldAt) {
        Holding = true;
        C.notify_all();
        C.wait(l, [&] { return Released; });
        Holding = false;
      }
      if (Extra) {
        auto extra = Extra;
        l.unlock();
        extra(Record{uMsg, hwo, h});
      }
    };
  }
  bool WaitCalls(size_t AN) {
    std::unique_lock<std::mutex> l(M);
    return C.wait_for(l, 30s, [&] { return Calls.size() >= AN; });
  }
  bool WaitHolding() {
    std::unique_lock<std::mutex> l(M);
    return C.wait_for(l, 30s, [&] { return Holding; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(M);
    Released = true;
    C.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(M);
    return Calls.size();
  }
};

wave::WAVEHDR* Hdr(uintptr_t AIndex) { return reinterpret_cast<wave::WAVEHDR*>(0x1000 + AIndex * 64); }

class WaveThread : public ::testing::Test {
protected:
  TComponentPtr<TLockComponent> Owner = NewComponent<TLockComponent>();
};

}  // namespace

TEST_F(WaveThread, NamedAfterOwnerAndAskedForHighestPriority) {
  Owner->SetName("ALAudioIn1");
  Sink sink;
  auto t = NewWaveThread(Owner.get(), sink.Handler());
  EXPECT_EQ(t->Name(), "ALAudioIn1.TALWaveThread");
  EXPECT_EQ(t->Priority(), tpHighest);
  auto unnamed = NewWaveThread(nullptr, sink.Handler());
  EXPECT_EQ(unnamed->Name(), "TALWaveThread");
}

// Records pushed from several callback threads reach the handler once each,
// each pusher's records in the order pushed.
TEST_F(WaveThread, RecordsArriveInOrderOncePerRecord) {
  Sink sink;
  auto t = NewWaveThread(Owner.get(), sink.Handler());
  constexpr int kPushers = 3, kEach = 500;
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        t->PushRecord(wave::WOM_DONE, intptr_t(p + 1), Hdr(uintptr_t(i)));
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& th : pushers) th.join();
  ASSERT_TRUE(sink.WaitCalls(kPushers * kEach));
  std::this_thread::sleep_for(20ms);
  std::lock_guard<std::mutex> l(sink.M);
  ASSERT_EQ(sink.Calls.size(), size_t(kPushers * kEach));
  std::vector<uintptr_t> next(kPushers, 0);
  for (const Record& r : sink.Calls) {
    ASSERT_GE(r.Handle, 1);
    ASSERT_LE(r.Handle, kPushers);
    const size_t p = size_t(r.Handle - 1);
    EXPECT_EQ(r.Msg, wave::WOM_DONE);
    EXPECT_EQ(r.Header, Hdr(next[p])) << "pusher " << p;
    ++next[p];
  }
}

// Ending the thread while the handler works on one record: no further
// handler call, the queued records are dropped, and later pushes are ignored.
TEST_F(WaveThread, AfterTerminateNoHandlerCall) {
  Sink sink;
  sink.HoldAt = 0;
  auto t = NewWaveThread(Owner.get(), sink.Handler());
  t->PushRecord(wave::WIM_DATA, 7, Hdr(0));
  ASSERT_TRUE(sink.WaitHolding());
  for (uintptr_t i = 1; i <= 10; ++i) t->PushRecord(wave::WIM_DATA, 7, Hdr(i));
  EXPECT_EQ(static_cast<TALWaveThread*>(t->GetThreadObject())->QueuedRecords(), 10);
  t->Terminate();
  t->PushRecord(wave::WIM_DATA, 7, Hdr(99));
  sink.Release();
  t->WaitFor();
  EXPECT_EQ(sink.Count(), 1u);
  t.reset();  // frees the records left
  EXPECT_EQ(sink.Count(), 1u);
}

// The output's callback ignores a probe open (nil instance); both callbacks
// pass message, handle and header through.
TEST_F(WaveThread, CallbacksQueueExceptForNilInstance) {
  Sink sink;
  auto t = NewWaveThread(Owner.get(), sink.Handler());
  const auto instance = reinterpret_cast<wave::DWORD_PTR>(t->GetThreadObject());
  auto* out = reinterpret_cast<wave::HWAVEOUT>(uintptr_t(0x51));
  auto* in = reinterpret_cast<wave::HWAVEIN>(uintptr_t(0x52));
  ALWaveOutCallback(out, wave::WOM_OPEN, 0, 0, 0);
  ALWaveOutCallback(out, wave::WOM_DONE, 0, reinterpret_cast<wave::DWORD_PTR>(Hdr(1)), 0);
  ALWaveOutCallback(out, wave::WOM_DONE, instance, reinterpret_cast<wave::DWORD_PTR>(Hdr(2)), 0);
  ALWaveInCallback(in, wave::WIM_DATA, instance, reinterpret_cast<wave::DWORD_PTR>(Hdr(3)), 0);
  ASSERT_TRUE(sink.WaitCalls(2));
  std::this_thread::sleep_for(20ms);
  std::lock_guard<std::mutex> l(sink.M);
  ASSERT_EQ(sink.Calls.size(), 2u);
  EXPECT_EQ(sink.Calls[0].Msg, wave::WOM_DONE);
  EXPECT_EQ(sink.Calls[0].Handle, intptr_t(0x51));
  EXPECT_EQ(sink.Calls[0].Header, Hdr(2));
  EXPECT_EQ(sink.Calls[1].Msg, wave::WIM_DATA);
  EXPECT_EQ(sink.Calls[1].Handle, intptr_t(0x52));
  EXPECT_EQ(sink.Calls[1].Header, Hdr(3));
}

// ClearRecords (what a stop does) drops the queued records and marks the one
// in hand cancelled, so its handler can tell that the header may be gone.
TEST_F(WaveThread, ClearRecordsDropsQueuedAndCancelsTheOneInHand) {
  Sink sink;
  sink.HoldAt = 0;
  std::vector<bool> cancelled;
  TRef<IALWaveThread> t;
  sink.Extra = [&](const Record&) { cancelled.push_back(t->RecordCancelled()); };
  t = NewWaveThread(Owner.get(), sink.Handler());
  t->PushRecord(wave::WIM_DATA, 1, Hdr(0));
  ASSERT_TRUE(sink.WaitHolding());
  for (uintptr_t i = 1; i <= 5; ++i) t->PushRecord(wave::WIM_DATA, 1, Hdr(i));
  t->Lock();
  t->ClearRecords();
  t->Unlock();
  sink.Release();
  t->PushRecord(wave::WIM_DATA, 2, Hdr(50));
  ASSERT_TRUE(sink.WaitCalls(2));
  std::this_thread::sleep_for(20ms);
  t->TerminateAndWait();
  std::lock_guard<std::mutex> l(sink.M);
  ASSERT_EQ(sink.Calls.size(), 2u);
  EXPECT_EQ(sink.Calls[1].Header, Hdr(50));
  EXPECT_EQ(cancelled, (std::vector<bool>{true, false}));
}

// A raising handler: the exception goes to the owner's report with the
// thread's name, and the records after it are still handled.
TEST_F(WaveThread, HandlerExceptionIsReportedAndTheLoopGoesOn) {
  Owner->SetName("Out1");
  Sink sink;
  sink.Extra = [](const Record& r) {
    if (r.Header == Hdr(1)) throw std::runtime_error("Can't restart audio device. - 5 - 5");
  };
  std::mutex m;
  std::vector<std::string> reports;
  auto t = NewWaveThread(Owner.get(), sink.Handler(), [&](const std::string& AName, std::exception_ptr AError) {
    std::string what;
    try {
      std::rethrow_exception(AError);
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::lock_guard<std::mutex> l(m);
    reports.push_back(AName + ": " + what);
  });
  for (uintptr_t i = 0; i < 4; ++i) t->PushRecord(wave::WOM_DONE, 1, Hdr(i));
  ASSERT_TRUE(sink.WaitCalls(4));
  t->TerminateAndWait();
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(reports, (std::vector<std::string>{"Out1.TALWaveThread: Can't restart audio device. - 5 - 5"}));
}

// Without an owner's report the runtime's thread-exception report takes it.
TEST_F(WaveThread, HandlerExceptionWithoutOwnerReportGoesToTheRuntime) {
  std::atomic<int> reported{0};
  auto previous = SetThreadExceptionHandler([&](const std::string&, std::exception_ptr) { ++reported; });
  Sink sink;
  sink.Extra = [](const Record&) { throw std::runtime_error("boom"); };
  auto t = NewWaveThread(Owner.get(), sink.Handler());
  t->PushRecord(wave::WOM_DONE, 1, Hdr(0));
  t->PushRecord(wave::WOM_DONE, 1, Hdr(1));
  ASSERT_TRUE(sink.WaitCalls(2));
  t->TerminateAndWait();
  SetThreadExceptionHandler(previous);
  EXPECT_EQ(reported.load(), 2);
}

// The pool holds as many records as the semaphore counts (2000): with the
// handler held, 2000 more are kept, the next one is dropped and counted, and
// all that were kept are handled in order once the handler goes on.
TEST_F(WaveThread, FullPoolDropsAndCountsTheRecordItCannotKeep) {
  Sink sink;
  sink.HoldAt = 0;
  auto t = NewWaveThread(Owner.get(), sink.Handler());
  t->PushRecord(wave::WOM_DONE, 1, Hdr(0));
  ASSERT_TRUE(sink.WaitHolding());
  for (uintptr_t i = 1; i <= uintptr_t(TALWaveThread::kMaxRecords); ++i) t->PushRecord(wave::WOM_DONE, 1, Hdr(i));
  EXPECT_EQ(t->DroppedRecords(), 0u);
  t->PushRecord(wave::WOM_DONE, 1, Hdr(100000));
  EXPECT_EQ(t->DroppedRecords(), 1u);
  sink.Release();
  ASSERT_TRUE(sink.WaitCalls(size_t(TALWaveThread::kMaxRecords) + 1));
  // The pool is usable again.
  t->PushRecord(wave::WOM_DONE, 1, Hdr(200000));
  ASSERT_TRUE(sink.WaitCalls(size_t(TALWaveThread::kMaxRecords) + 2));
  t->TerminateAndWait();
  std::lock_guard<std::mutex> l(sink.M);
  for (size_t i = 0; i <= size_t(TALWaveThread::kMaxRecords); ++i) ASSERT_EQ(sink.Calls[i].Header, Hdr(i));
  EXPECT_EQ(sink.Calls.back().Header, Hdr(200000));
}

// Highest priority needs no privilege: an unprivileged process (real-time
// scheduling refused) gets a working thread all the same.
TEST_F(WaveThread, HighestPriorityIsBestEffortWithoutPrivileges) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    Sink sink;
    auto t = NewWaveThread(nullptr, sink.Handler());
    for (uintptr_t i = 0; i < 3; ++i) t->PushRecord(wave::WIM_DATA, 1, Hdr(i));
    const bool ok = sink.WaitCalls(3) && t->Priority() == tpHighest;
    t->TerminateAndWait();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- the callback's section

namespace {

struct WaitersCase {
  const char* Name;
  int Waiters;  // threads waiting for the section when the callback leaves it
};

std::ostream& operator<<(std::ostream& o, const WaitersCase& c) { return o << c.Name; }

class CallbackSection : public ::testing::TestWithParam<WaitersCase> {};

}  // namespace

// The callback thread leaves the section with AWaiters threads waiting for
// it, each of which holds it 100 ms once in; LetWaitersIn returns once the
// last of them got in: after (waiters - 1) * 100 ms, and far sooner than
// the second it waits at the most when nobody says the last one got in.
TEST_P(CallbackSection, LetWaitersInReturnsOnceTheLastWaiterGotIn) {
  using Clock = std::chrono::steady_clock;
  const WaitersCase c = GetParam();
  TRef<IALAudioParams> ref = NewAudioParams();
  auto* params = dynamic_cast<TALAudioParams*>(ref.get());
  ASSERT_NE(params, nullptr);
  params->Lock();  // the callback, in a block's road
  std::atomic<int> inside{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < c.Waiters; ++i) {
    waiters.emplace_back([&] {
      params->Lock();
      ++inside;
      std::this_thread::sleep_for(100ms);
      params->Unlock();
    });
  }
  const Clock::time_point waitFrom = Clock::now();
  while (params->Waiters() < c.Waiters) {
    ASSERT_LT(Clock::now() - waitFrom, 5s) << "waited 5 s for " << c.Waiters << " threads to wait for the section; "
                                           << params->Waiters() << " do";
    std::this_thread::sleep_for(1ms);
  }
  params->Unlock();
  const Clock::time_point start = Clock::now();
  params->LetWaitersIn();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Every waiter got in before the callback takes the section again.
  params->Lock();
  const int in = inside.load();
  params->Unlock();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(in, c.Waiters) << "the callback took the section before every waiter got in";
  const double least = (c.Waiters - 1) * 100.0;
  EXPECT_GE(ms, least - 5.0) << "LetWaitersIn returned before the last waiter got in";
  EXPECT_LT(ms, least + 500.0) << "LetWaitersIn waited " << ms << " ms: the last of " << c.Waiters
                               << " waiters got in after " << least << " ms and did not say so";
}

INSTANTIATE_TEST_SUITE_P(Waiters, CallbackSection,
                         ::testing::Values(WaitersCase{"None", 0}, WaitersCase{"Two", 2}, WaitersCase{"Three", 3}),
                         [](const ::testing::TestParamInfo<WaitersCase>& i) { return std::string(i.param.Name); });
