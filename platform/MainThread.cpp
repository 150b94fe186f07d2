#include "platform/MainThread.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

namespace {

struct TCall {
  uint64_t Seq;
  const void* Owner;
  int32_t Slot;
  std::function<void()> Proc;
};

struct THandOffQueue {
  std::mutex Mutex;
  std::deque<TCall> Calls;
  uint64_t NextSeq = 0;
  bool WakePending = false;
  std::function<void()> WakeUp;
};

THandOffQueue& Queue() {
  static THandOffQueue q;
  return q;
}

std::mutex gMainMutex;
// Until SetMainThread runs, the thread that initialised the program (the
// main thread) counts as the main thread.
std::thread::id gMainThread = std::this_thread::get_id();

}  // namespace

void SetMainThread() {
  std::lock_guard<std::mutex> hold(gMainMutex);
  gMainThread = std::this_thread::get_id();
}

bool IsMainThread() {
  std::lock_guard<std::mutex> hold(gMainMutex);
  return gMainThread == std::this_thread::get_id();
}

void SetMainThreadWakeUp(std::function<void()> AWakeUp) {
  std::lock_guard<std::mutex> hold(Queue().Mutex);
  Queue().WakeUp = std::move(AWakeUp);
}

void ExecuteInMainThread(const void* AOwner, std::function<void()> AProc, bool AForcePost,
                         THandOffMode AMode, int32_t ASlot) {
  if (!AProc) return;
  THandOffQueue& q = Queue();
  std::vector<std::function<void()>> replaced;  // freed outside the lock
  const bool inlineRun = !AForcePost && IsMainThread();
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> hold(q.Mutex);
    if (AMode == hoNewestOnly) {
      for (auto it = q.Calls.begin(); it != q.Calls.end();) {
        if (it->Owner == AOwner && it->Slot == ASlot) {
          replaced.push_back(std::move(it->Proc));
          it = q.Calls.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!inlineRun) {
      q.Calls.push_back(TCall{q.NextSeq++, AOwner, ASlot, std::move(AProc)});
      if (!q.WakePending) {
        q.WakePending = true;
        wake = q.WakeUp;
      }
    }
  }
  replaced.clear();
  if (inlineRun) {
    AProc();
    return;
  }
  if (wake) wake();
}

size_t CancelMainThreadCalls(const void* AOwner) {
  THandOffQueue& q = Queue();
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(q.Mutex);
    for (auto it = q.Calls.begin(); it != q.Calls.end();) {
      if (it->Owner == AOwner) {
        dropped.push_back(std::move(it->Proc));
        it = q.Calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  return dropped.size();
}

size_t DrainMainThreadCalls() {
  THandOffQueue& q = Queue();
  uint64_t end;
  {
    std::lock_guard<std::mutex> hold(q.Mutex);
    q.WakePending = false;
    end = q.NextSeq;
  }
  size_t ran = 0;
  for (;;) {
    std::function<void()> proc;
    {
      std::lock_guard<std::mutex> hold(q.Mutex);
      if (q.Calls.empty() || q.Calls.front().Seq >= end) break;
      proc = std::move(q.Calls.front().Proc);
      q.Calls.pop_front();
    }
    try {
      proc();
    } catch (...) {
      // The rest stays queued: wake the loop again before the error goes on.
      std::function<void()> wake;
      {
        std::lock_guard<std::mutex> hold(q.Mutex);
        if (!q.Calls.empty() && !q.WakePending) {
          q.WakePending = true;
          wake = q.WakeUp;
        }
      }
      if (wake) wake();
      throw;
    }
    ++ran;
  }
  return ran;
}

size_t PendingMainThreadCalls() {
  std::lock_guard<std::mutex> hold(Queue().Mutex);
  return Queue().Calls.size();
}

}  // namespace kv
