#include "platform/Sync.h"

#include <chrono>

namespace kv {

namespace {

// Waits on ACond until APred holds or the time-out passes; true when it holds.
template <class Pred>
bool WaitUntil(std::condition_variable& ACond, std::unique_lock<std::mutex>& AHold,
               uint32_t ATimeoutMs, Pred APred) {
  if (ATimeoutMs == INFINITE_WAIT) {
    ACond.wait(AHold, APred);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  return ACond.wait_until(AHold, deadline, APred);
}

}  // namespace

TRef<ICriticalSection> NewCriticalSection() { return MakeRef<TCriticalSection>(); }

void TEvent::Signal() {
  // Notified inside the mutex: a woken waiter may free the event as soon as
  // it returns.
  std::lock_guard<std::mutex> hold(FMutex);
  FSignaled = true;
  if (FManualReset) FCond.notify_all();
  else FCond.notify_one();
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> hold(FMutex);
  FSignaled = false;
}

bool TEvent::IsSignaled() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return FSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t ATimeoutMs) {
  std::unique_lock<std::mutex> hold(FMutex);
  if (!WaitUntil(FCond, hold, ATimeoutMs, [this] { return FSignaled; })) return wrTimeout;
  if (!FManualReset) FSignaled = false;  // this waiter consumes the signal
  return wrSignaled;
}

TRef<IEvent> NewEvent(bool AManualReset, bool AInitialState) {
  return MakeRef<TEvent>(AManualReset, AInitialState);
}

TSemaphore::TSemaphore(int32_t AInitialCount, int32_t AMaxCount) noexcept
    : FMax(AMaxCount < 1 ? 1 : AMaxCount),
      FCount(AInitialCount < 0 ? 0 : (AInitialCount > FMax ? FMax : AInitialCount)) {}

bool TSemaphore::Release(int32_t ACount) {
  std::lock_guard<std::mutex> hold(FMutex);
  // 64-bit sum: a huge count must not wrap past the check.
  if (ACount <= 0 || int64_t(FCount) + ACount > FMax) return false;
  FCount += ACount;
  if (ACount == 1) FCond.notify_one();
  else FCond.notify_all();
  return true;
}

TWaitResult TSemaphore::WaitFor(uint32_t ATimeoutMs) {
  std::unique_lock<std::mutex> hold(FMutex);
  if (!WaitUntil(FCond, hold, ATimeoutMs, [this] { return FCount > 0; })) return wrTimeout;
  --FCount;
  return wrSignaled;
}

int32_t TSemaphore::Count() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return FCount;
}

TRef<ISemaphore> NewSemaphore(int32_t AInitialCount, int32_t AMaxCount) {
  return MakeRef<TSemaphore>(AInitialCount, AMaxCount);
}

}  // namespace kv
