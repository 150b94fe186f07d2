/*
 * Runs worker threads on POSIX threads. TBasicThread owns a std::thread whose Body calls
 * ExecuteLoop repeatedly until the terminate flag is set, passing escaped exceptions to a
 * process-wide handler. LastRelease ends the object's life: from another thread it terminates,
 * joins and deletes it; from the thread itself it detaches, and Body deletes the object after the
 * loop. TProcessingThread adds a procedure queue guarded by FMutex, plus the FWake event that
 * wakes the loop when work or termination arrives. Priorities map onto Linux scheduling policies.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <utility>

namespace kv {

namespace {

// Guards gHandler against concurrent setting and reading.
std::mutex gHandlerMutex;
TThreadExceptionHandler gHandler;

// Rethrows to recover the message. A null pointer or a non-std exception prints "unknown
// exception".
void DefaultReport(const std::string& AThreadName, std::exception_ptr AError) {
  const char* what = "unknown exception";
  std::string text;
  try {
    if (AError) std::rethrow_exception(AError);
  } catch (const std::exception& e) {
    text = e.what();
    // text keeps the message alive after the catch block ends.
    what = text.c_str();
  } catch (...) {
  }
  std::fprintf(stderr, "Exception in thread %s: %s\n", AThreadName.c_str(), what);
}

}  // namespace

// Returns the previous handler so a caller can put it back later.
TThreadExceptionHandler SetThreadExceptionHandler(TThreadExceptionHandler AHandler) {
  std::lock_guard<std::mutex> hold(gHandlerMutex);
  return std::exchange(gHandler, std::move(AHandler));
}

void ReportThreadException(const std::string& AThreadName, std::exception_ptr AError) noexcept {
  // The handler is copied under the lock and called outside it, so a handler can itself call
  // SetThreadExceptionHandler without deadlocking on the non-recursive mutex.
  TThreadExceptionHandler handler;
  {
    std::lock_guard<std::mutex> hold(gHandlerMutex);
    handler = gHandler;
  }
  try {
    if (handler) handler(AThreadName, AError);
    else DefaultReport(AThreadName, AError);
  } catch (...) {
    // A failing report is dropped: the thread goes on.
  }
}

void ApplyThreadPriority(std::thread::native_handle_type AThread, TThreadPriority APriority) noexcept {
  sched_param param{};
  switch (APriority) {
    case tpHighest:
    case tpTimeCritical: {
      // FIFO is tried first, then round-robin. tpHighest takes the midpoint of the policy's range;
      // on Linux's 1..99 that is 1 + 49 = 50.
      for (int policy : {SCHED_FIFO, SCHED_RR}) {
        const int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
        param.sched_priority = APriority == tpTimeCritical ? hi : lo + (hi - lo) / 2;
        if (pthread_setschedparam(AThread, policy, &param) == 0) return;
      }
      return;  // not allowed: stays as it is
    }
    case tpIdle:
      param.sched_priority = 0;
      pthread_setschedparam(AThread, SCHED_IDLE, &param);
      return;
    case tpLowest:
    case tpLower:
      param.sched_priority = 0;
      pthread_setschedparam(AThread, SCHED_BATCH, &param);
      return;
    default:
      param.sched_priority = 0;
      pthread_setschedparam(AThread, SCHED_OTHER, &param);
      return;
  }
}

TBasicThread::TBasicThread(std::string AName, TThreadPriority APriority)
    : FName(std::move(AName)), FPriority(APriority) {}

// Joining from the thread itself would fail, so in that case the thread is detached instead.
TBasicThread::~TBasicThread() {
  // Normally joined by LastRelease; a thread that was never started has
  // nothing to join.
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else {
      FTerminated.store(true, std::memory_order_release);
      FThread.join();
    }
  }
}

std::string TBasicThread::MakeName(const std::string& AOwnerName, const std::string& AFallback,
                                   const std::string& ASuffix) {
  return (AOwnerName.empty() ? AFallback : AOwnerName) + "." + ASuffix;
}

// Calling Start again is harmless. FId is stored here and in Body because either may run first.
void TBasicThread::Start() {
  std::lock_guard<std::mutex> hold(FJoinMutex);
  if (FStarted) return;
  FStarted = true;
  FThread = std::thread([this] { Body(); });
  FId.store(FThread.get_id());
}

void TBasicThread::Body() {
  FId.store(std::this_thread::get_id());
  // Linux allows at most 15 characters in a thread name.
  pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  ApplyThreadPriority(pthread_self(), FPriority.load());
  // An exception ends only the current pass; the loop starts again unless termination has been
  // requested.
  while (!Terminated()) {
    try {
      ExecuteLoop();
    } catch (...) {
      ReportThreadException(FName, std::current_exception());
    }
  }
  // FFreeOnTerminate is set only on this thread, by a last release from
  // inside ExecuteLoop, so reading it here needs no synchronisation.
  if (FFreeOnTerminate) {
    // The object is gone after this, so no member may be touched afterwards.
    delete this;
    return;
  }
  // Lets SetPriority skip a thread whose body has ended.
  FFinished.store(true, std::memory_order_release);
}

void TBasicThread::Terminate() { FTerminated.store(true, std::memory_order_release); }

bool TBasicThread::IsCurrentThread() const {
  return FId.load() == std::this_thread::get_id();
}

// Returns at once if the thread is unstarted, already joined or the caller itself. The join holds
// FJoinMutex, so Start, SetPriority and LastRelease wait for it.
void TBasicThread::WaitFor() {
  std::lock_guard<std::mutex> hold(FJoinMutex);
  if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
  FThread.join();
}

void TBasicThread::SetPriority(TThreadPriority APriority) {
  // Stored before taking the lock, so Body applies it if the thread has not reached that point
  // yet.
  FPriority.store(APriority);
  std::lock_guard<std::mutex> hold(FJoinMutex);
  if (FThread.joinable() && !FFinished.load(std::memory_order_acquire))
    ApplyThreadPriority(FThread.native_handle(), APriority);
}

void TBasicThread::LastRelease() noexcept {
  bool onSelf = false;
  {
    std::lock_guard<std::mutex> hold(FJoinMutex);
    onSelf = FThread.joinable() && FThread.get_id() == std::this_thread::get_id();
    if (onSelf) {
      // Set under the lock before detaching, so Body sees it after its loop ends.
      FFreeOnTerminate = true;
      FThread.detach();
    }
  }
  Terminate();
  if (onSelf) return;  // the loop ends after the running pass and frees the object
  WaitFor();
  delete this;
}

TProcessingThread::TProcessingThread(std::string AName, TThreadPriority APriority)
    : TBasicThread(std::move(AName), APriority) {}

TProcessingThread::~TProcessingThread() = default;

void TProcessingThread::Execute(std::function<void()> AProc) {
  // Empty procedures, and any sent after termination, are dropped.
  if (!AProc || Terminated()) return;
  {
    std::lock_guard<std::mutex> hold(FMutex);
    FQueue.push_back(std::move(AProc));
  }
  FWake.Signal();
}

void TProcessingThread::Clear() {
  // Declared before the lock, so it is destroyed after the lock is released: the dropped
  // procedures' captured state goes outside FMutex.
  std::deque<std::function<void()>> dropped;
  std::lock_guard<std::mutex> hold(FMutex);
  dropped.swap(FQueue);
}

size_t TProcessingThread::Pending() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return FQueue.size();
}

bool TProcessingThread::Idle() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return FQueue.empty() && !FBusy;
}

void TProcessingThread::Terminate() {
  TBasicThread::Terminate();
  // Wakes a loop blocked on FWake so it sees the flag.
  FWake.Signal();
}

void TProcessingThread::ExecuteLoop() {
  // Each wake drains the whole queue, so several Execute calls before the wake are handled in one
  // pass. Returning to Body leads to the next wait.
  FWake.WaitFor();
  while (!Terminated()) {
    std::function<void()> proc;
    {
      std::lock_guard<std::mutex> hold(FMutex);
      // Cleared before the empty check so Idle turns true when the queue runs dry.
      FBusy = false;
      if (FQueue.empty()) return;
      proc = std::move(FQueue.front());
      FQueue.pop_front();
      FBusy = true;
    }
    try {
      proc();
    } catch (...) {
      ReportThreadException(Name(), std::current_exception());
    }
    proc = nullptr;  // what it held goes before the thread counts as idle
  }
  std::lock_guard<std::mutex> hold(FMutex);
  FBusy = false;
}

TRef<IProcessingThread> NewProcessingThread(std::string AName) {
  return TRef<IProcessingThread>(StartThread<TProcessingThread>(std::move(AName)));
}

}  // namespace kv
