// Named, reference-counted threads.
//
// TBasicThread runs ExecuteLoop again and again until Terminate.  Derived
// classes construct, then Start() (the thread must not run before the most
// derived constructor has finished; StartThread does both).  The last
// release terminates the thread and waits for it, then frees the object; when
// the last release happens on the thread itself it does not wait: the thread
// frees the object when its loop ends.
//
// An exception escaping ExecuteLoop is caught and reported through the
// process-wide handler (default: a line on stderr) and the loop goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/RefCount.h"
#include "platform/Sync.h"

namespace kv {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class IThread : public virtual IInterface {
public:
  // Asks the loop to end; a derived class wakes its waits here.
  virtual void Terminate() = 0;
  virtual bool Terminated() const = 0;
  // Waits for the thread to end (returns at once on the thread itself).
  virtual void WaitFor() = 0;
  virtual void SetPriority(TThreadPriority APriority) = 0;
  virtual TThreadPriority Priority() const = 0;
  virtual const std::string& Name() const = 0;
  virtual bool IsCurrentThread() const = 0;
};

class TBasicThread : public virtual IThread {
public:
  // AName is kept whole; the OS name is its first 15 characters.
  explicit TBasicThread(std::string AName, TThreadPriority APriority = tpNormal);
  ~TBasicThread() override;

  // "<owner name>.<suffix>"; AOwnerName empty gives AFallback (a class name).
  static std::string MakeName(const std::string& AOwnerName, const std::string& AFallback,
                              const std::string& ASuffix);

  void Start();
  bool Started() const noexcept { return FStarted; }

  void Terminate() override;
  bool Terminated() const override { return FTerminated.load(std::memory_order_acquire); }
  void WaitFor() override;
  void SetPriority(TThreadPriority APriority) override;
  TThreadPriority Priority() const override { return FPriority.load(); }
  const std::string& Name() const override { return FName; }
  bool IsCurrentThread() const override;
  // Whether the last release happened on the thread itself.
  bool FreeOnTerminate() const noexcept { return FFreeOnTerminate; }

protected:
  // One pass of the loop.
  virtual void ExecuteLoop() = 0;
  void LastRelease() noexcept override;

private:
  void Body();
  void ApplyPriority();

  const std::string FName;
  std::atomic<TThreadPriority> FPriority;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<std::thread::id> FId{};
  bool FStarted = false;
  bool FFreeOnTerminate = false;  // written only on the thread itself
  std::thread FThread;
  std::mutex FJoinMutex;
};

// Constructs a thread object, starts it and hands out the counted reference.
template <class T, class... A>
TRef<T> StartThread(A&&... args) {
  TRef<T> t = MakeRef<T>(std::forward<A>(args)...);
  t->Start();
  return t;
}

// Process-wide report of exceptions that escape a thread's loop.  The handler
// runs in the failing thread, outside every lock of the runtime.
using TThreadExceptionHandler = std::function<void(const std::string& AThreadName, std::exception_ptr)>;
// Installs AHandler (empty: the default stderr report); returns the previous one.
TThreadExceptionHandler SetThreadExceptionHandler(TThreadExceptionHandler AHandler);
void ReportThreadException(const std::string& AThreadName, std::exception_ptr AError) noexcept;

// Tries to run the calling thread at APriority.  "Highest" and above try a
// real-time policy and fall back silently.
void ApplyThreadPriority(std::thread::native_handle_type AThread, TThreadPriority APriority) noexcept;

// A queue of procedures run one after another, in order, on a thread of
// highest priority.  Procedures still queued at termination are dropped.
class IProcessingThread : public virtual IThread {
public:
  virtual void Execute(std::function<void()> AProc) = 0;
  virtual void Clear() = 0;
  virtual size_t Pending() const = 0;
  // Nothing queued and no procedure running.
  virtual bool Idle() const = 0;
};

class TProcessingThread final : public TBasicThread, public IProcessingThread {
public:
  explicit TProcessingThread(std::string AName, TThreadPriority APriority = tpHighest);
  ~TProcessingThread() override;

  void Execute(std::function<void()> AProc) override;
  void Clear() override;
  size_t Pending() const override;
  bool Idle() const override;

  void Terminate() override;

protected:
  void ExecuteLoop() override;

private:
  mutable std::mutex FMutex;
  std::deque<std::function<void()>> FQueue;
  bool FBusy = false;  // a procedure taken from the queue runs (under FMutex)
  TEvent FWake{false, false};
};

TRef<IProcessingThread> NewProcessingThread(std::string AName);

}  // namespace kv
