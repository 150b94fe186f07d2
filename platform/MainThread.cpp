#include "platform/MainThread.h"

#include "platform/Containers.h"

#include <atomic>
#include <memory>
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
  TMainThreadProc Proc;
};

// The pending calls, oldest first, in one array that keeps its storage: the
// calls taken from the front leave a gap that the next push closes once it
// is as large as what is left, so a steady flow of calls takes no heap block.
class TCallQueue {
public:
  bool empty() const noexcept { return FHead == FItems.size(); }
  size_t size() const noexcept { return FItems.size() - FHead; }
  TCall& front() noexcept { return FItems[FHead]; }
  void pop_front() {
    FItems[FHead].Proc.reset();
    if (++FHead == FItems.size()) {
      FItems.clear();
      FHead = 0;
    }
  }
  void push_back(TCall&& ACall) {
    if (FHead > 0 && FHead >= FItems.size() - FHead) {
      std::move(FItems.begin() + std::ptrdiff_t(FHead), FItems.end(), FItems.begin());
      FItems.resize(FItems.size() - FHead);
      FHead = 0;
    }
    FItems.push_back(std::move(ACall));
  }
  // Takes out the calls APred answers true for, in order, their procedures
  // handed to ATake.
  template <class P, class T>
  void take_if(P APred, T ATake) {
    size_t w = FHead;
    for (size_t i = FHead; i < FItems.size(); ++i) {
      if (APred(FItems[i])) {
        ATake(std::move(FItems[i].Proc));
        continue;
      }
      if (w != i) FItems[w] = std::move(FItems[i]);
      ++w;
    }
    FItems.resize(w);
    if (FHead == FItems.size()) {
      FItems.clear();
      FHead = 0;
    }
  }

private:
  std::vector<TCall> FItems;
  size_t FHead = 0;
};

struct THandOffQueue {
  std::mutex Mutex;
  TCallQueue Calls;
  uint64_t NextSeq = 0;
  bool WakePending = false;
  // Shared, so that taking it for a call out of the lock copies no function.
  std::shared_ptr<const std::function<void()>> WakeUp;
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
  Queue().WakeUp = AWakeUp ? std::make_shared<const std::function<void()>>(std::move(AWakeUp)) : nullptr;
}

void ExecuteInMainThread(const void* AOwner, TMainThreadProc AProc, bool AForcePost,
                         THandOffMode AMode, int32_t ASlot) {
  if (!AProc) return;
  THandOffQueue& q = Queue();
  TSmallList<TMainThreadProc, 2> replaced;  // freed outside the lock
  const bool inlineRun = !AForcePost && IsMainThread();
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> hold(q.Mutex);
    if (AMode == hoNewestOnly) {
      q.Calls.take_if([&](const TCall& c) { return c.Owner == AOwner && c.Slot == ASlot; },
                      [&](TMainThreadProc&& p) { replaced.push_back(std::move(p)); });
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
  if (wake) (*wake)();
}

size_t CancelMainThreadCalls(const void* AOwner) {
  THandOffQueue& q = Queue();
  std::vector<TMainThreadProc> dropped;
  {
    std::lock_guard<std::mutex> hold(q.Mutex);
    q.Calls.take_if([&](const TCall& c) { return c.Owner == AOwner; },
                    [&](TMainThreadProc&& p) { dropped.push_back(std::move(p)); });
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
    TMainThreadProc proc;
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
      std::shared_ptr<const std::function<void()>> wake;
      {
        std::lock_guard<std::mutex> hold(q.Mutex);
        if (!q.Calls.empty() && !q.WakePending) {
          q.WakePending = true;
          wake = q.WakeUp;
        }
      }
      if (wake) (*wake)();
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
