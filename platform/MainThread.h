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
#include <new>
#include <type_traits>
#include <utility>

#include "platform/Recycler.h"

namespace kv {

enum THandOffMode { hoQueue, hoNewestOnly };

// A call handed to the main thread: any callable of no arguments, kept in
// place when it is small (a few captured values, or a std::function), in a
// recycled block (platform/Recycler.h) when it is larger, so that handing one
// over takes no heap block.  Move-only; empty when made from an empty
// std::function or a null function pointer.
class TMainThreadProc {
public:
  static constexpr size_t kInlineBytes = 48;

  TMainThreadProc() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TMainThreadProc>>>
  TMainThreadProc(F&& AProc) {  // NOLINT: converts like std::function
    using D = std::decay_t<F>;
    if constexpr (std::is_constructible_v<bool, const D&> && !std::is_class_v<D>) {
      if (!static_cast<bool>(AProc)) return;  // a null function pointer
    } else if constexpr (std::is_same_v<D, std::function<void()>>) {
      if (!AProc) return;
    }
    if constexpr (Fits<D>()) {
      ::new (static_cast<void*>(FStore)) D(std::forward<F>(AProc));
      FOps = &kInlineOps<D>;
    } else {
      static_assert(alignof(D) <= 32, "a callable aligned beyond the recycled blocks");
      void* block = RecycledAlloc(sizeof(D));
      try {
        *reinterpret_cast<D**>(FStore) = ::new (block) D(std::forward<F>(AProc));
      } catch (...) {
        RecycledFree(block, sizeof(D));
        throw;
      }
      FOps = &kHeapOps<D>;
    }
  }
  TMainThreadProc(TMainThreadProc&& AOther) noexcept { TakeFrom(AOther); }
  TMainThreadProc& operator=(TMainThreadProc&& AOther) noexcept {
    if (this != &AOther) {
      reset();
      TakeFrom(AOther);
    }
    return *this;
  }
  TMainThreadProc(const TMainThreadProc&) = delete;
  TMainThreadProc& operator=(const TMainThreadProc&) = delete;
  ~TMainThreadProc() { reset(); }

  explicit operator bool() const noexcept { return FOps != nullptr; }
  void operator()() { FOps->Call(FStore); }
  void reset() noexcept {
    if (FOps) FOps->Destroy(FStore);
    FOps = nullptr;
  }

private:
  struct TOps {
    void (*Call)(unsigned char*);
    void (*Move)(unsigned char* ADest, unsigned char* ASource) noexcept;  // leaves the source destroyed
    void (*Destroy)(unsigned char*) noexcept;
  };
  template <class D>
  static constexpr bool Fits() {
    return sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }
  template <class D>
  static constexpr TOps kInlineOps = {
      [](unsigned char* p) { (*std::launder(reinterpret_cast<D*>(p)))(); },
      [](unsigned char* d, unsigned char* s) noexcept {
        D* from = std::launder(reinterpret_cast<D*>(s));
        ::new (static_cast<void*>(d)) D(std::move(*from));
        from->~D();
      },
      [](unsigned char* p) noexcept { std::launder(reinterpret_cast<D*>(p))->~D(); }};
  template <class D>
  static constexpr TOps kHeapOps = {
      [](unsigned char* p) { (**reinterpret_cast<D**>(p))(); },
      [](unsigned char* d, unsigned char* s) noexcept { *reinterpret_cast<D**>(d) = *reinterpret_cast<D**>(s); },
      [](unsigned char* p) noexcept {
        D* d = *reinterpret_cast<D**>(p);
        d->~D();
        RecycledFree(d, sizeof(D));
      }};

  void TakeFrom(TMainThreadProc& AOther) noexcept {
    if (!AOther.FOps) return;
    AOther.FOps->Move(FStore, AOther.FStore);
    FOps = std::exchange(AOther.FOps, nullptr);
  }

  alignas(std::max_align_t) unsigned char FStore[kInlineBytes];
  const TOps* FOps = nullptr;
};

// Declares the calling thread the main thread (the program's start-up does it;
// until then the thread that ran the program's initialisation counts).
void SetMainThread();
bool IsMainThread();

// Installs the wake-up of the main loop; it is called at most once per drain,
// from whichever thread queues the first pending call, outside the queue lock.
void SetMainThreadWakeUp(std::function<void()> AWakeUp);

// Runs AProc on the main thread: inline when already there (and not forced to
// post), else queued.
void ExecuteInMainThread(const void* AOwner, TMainThreadProc AProc, bool AForcePost = false,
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
  void Execute(TMainThreadProc AProc, bool AForcePost = false, bool AIgnoreMultiple = false,
               int32_t ASlot = 0) {
    ExecuteInMainThread(FOwner, std::move(AProc), AForcePost, AIgnoreMultiple ? hoNewestOnly : hoQueue, ASlot);
  }
  size_t Clear() { return CancelMainThreadCalls(FOwner); }
  const void* Owner() const noexcept { return FOwner; }

private:
  const void* FOwner;
};

}  // namespace kv
