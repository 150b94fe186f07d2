// Synchronisation objects of the runtime: recursive critical sections,
// events with Win32 semantics and counting semaphores with a maximum.
// All of them are reference-counted interfaces.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/RefCount.h"

namespace kv {

// Wait without time-out.
inline constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Recursive critical section: the owning thread may enter again; each Enter
// needs its Leave.
class ICriticalSection : public virtual IInterface {
public:
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual bool TryEnter() = 0;
};

class TCriticalSection final : public ICriticalSection {
public:
  void Enter() override { FMutex.lock(); }
  void Leave() override { FMutex.unlock(); }
  bool TryEnter() override { return FMutex.try_lock(); }

private:
  std::recursive_mutex FMutex;
};

TRef<ICriticalSection> NewCriticalSection();

// Scoped hold of a critical section.
class TSectionHold {
public:
  explicit TSectionHold(ICriticalSection& ASection) : FSection(&ASection) { FSection->Enter(); }
  ~TSectionHold() { if (FSection) FSection->Leave(); }
  TSectionHold(const TSectionHold&) = delete;
  TSectionHold& operator=(const TSectionHold&) = delete;
  void Leave() { if (FSection) { FSection->Leave(); FSection = nullptr; } }

private:
  ICriticalSection* FSection;
};

// Event.  Auto-reset: Signal releases exactly one waiter (or the next wait,
// when nobody waits) and the event clears itself.  Manual-reset: the event
// stays signalled, releasing every waiter, until Reset.
class IEvent : public virtual IInterface {
public:
  virtual void Signal() = 0;
  virtual void Reset() = 0;
  virtual TWaitResult WaitFor(uint32_t ATimeoutMs = INFINITE_WAIT) = 0;
  virtual bool IsSignaled() const = 0;
};

class TEvent final : public IEvent {
public:
  TEvent(bool AManualReset, bool AInitialState) noexcept
      : FManualReset(AManualReset), FSignaled(AInitialState) {}
  void Signal() override;
  void Reset() override;
  TWaitResult WaitFor(uint32_t ATimeoutMs = INFINITE_WAIT) override;
  bool IsSignaled() const override;

private:
  const bool FManualReset;
  bool FSignaled;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
};

TRef<IEvent> NewEvent(bool AManualReset, bool AInitialState);

// Counting semaphore with a maximum count.
class ISemaphore : public virtual IInterface {
public:
  // Adds ACount; fails with no effect when the count would exceed the maximum
  // (or ACount is not positive).
  virtual bool Release(int32_t ACount = 1) = 0;
  // Takes one count, waiting up to ATimeoutMs.
  virtual TWaitResult WaitFor(uint32_t ATimeoutMs = INFINITE_WAIT) = 0;
  virtual int32_t Count() const = 0;
  virtual int32_t MaxCount() const = 0;
};

class TSemaphore final : public ISemaphore {
public:
  // The initial count is clamped to 0..AMaxCount; a maximum below 1 becomes 1.
  TSemaphore(int32_t AInitialCount, int32_t AMaxCount) noexcept;
  bool Release(int32_t ACount = 1) override;
  TWaitResult WaitFor(uint32_t ATimeoutMs = INFINITE_WAIT) override;
  int32_t Count() const override;
  int32_t MaxCount() const override { return FMax; }

private:
  const int32_t FMax;
  int32_t FCount;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
};

TRef<ISemaphore> NewSemaphore(int32_t AInitialCount, int32_t AMaxCount);

}  // namespace kv
