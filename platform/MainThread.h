// Hand-off of work to the main thread.
//
// One locked queue per process.  A call is tagged with its owner (any
// address; components use themselves) and a slot number.  Queueing a call
// wakes the main loop once through the function the application installs
// (SetMainThreadWakeUp: the GUI posts an event whose handler calls
// DrainMainThreadCalls; tests call DrainMainThreadCalls directly).
//
// Modes (THandOffMode):
// - hoQueue: every call is kept, in order.
// - hoNewestOnly: a new call replaces the pending calls of the same owner and
//   slot, so at most one of them waits.
// Unless AForcePost is set, a call made on the main thread runs at once.
//
// Lifetime: a queued call may run long after the caller returned, so it must
// own what it touches: capture counted references (TRef) by value, never raw
// pointers or references to objects that can go away.  An owner that is
// destroyed cancels its pending calls first (CancelMainThreadCalls; the
// component base does it in BeforeDestruction).
//
// Calls run outside every internal lock, so a call may queue or cancel calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv {

enum THandOffMode { hoQueue, hoNewestOnly };

// Declares the calling thread the main thread (the program's start-up does it;
// until then the thread that ran the program's initialisation counts).
void SetMainThread();
bool IsMainThread();

// Installs the wake-up of the main loop; it is called at most once per drain,
// from whichever thread queues the first pending call, outside the queue lock.
void SetMainThreadWakeUp(std::function<void()> AWakeUp);

// Runs AProc on the main thread: inline when already there (and not forced to
// post), else queued.
void ExecuteInMainThread(const void* AOwner, std::function<void()> AProc, bool AForcePost = false,
                         THandOffMode AMode = hoQueue, int32_t ASlot = 0);

// Drops the pending calls of AOwner (a call already running completes).
// Answers the number dropped.
size_t CancelMainThreadCalls(const void* AOwner);

// Runs the calls pending when it starts, in order (calls queued meanwhile wait
// for the next drain).  Main thread only; answers the number run.
size_t DrainMainThreadCalls();

size_t PendingMainThreadCalls();

// Per-owner helper: Execute with fixed owner, Clear to cancel its calls.
class TMainThreadExecute {
public:
  explicit TMainThreadExecute(const void* AOwner) noexcept : FOwner(AOwner) {}
  ~TMainThreadExecute() { Clear(); }
  TMainThreadExecute(const TMainThreadExecute&) = delete;
  TMainThreadExecute& operator=(const TMainThreadExecute&) = delete;

  // AIgnoreMultiple: keep only the newest pending call of this owner and slot.
  void Execute(std::function<void()> AProc, bool AForcePost = false, bool AIgnoreMultiple = false,
               int32_t ASlot = 0) {
    ExecuteInMainThread(FOwner, std::move(AProc), AForcePost, AIgnoreMultiple ? hoNewestOnly : hoQueue, ASlot);
  }
  size_t Clear() { return CancelMainThreadCalls(FOwner); }
  const void* Owner() const noexcept { return FOwner; }

private:
  const void* FOwner;
};

}  // namespace kv
