// The component lock: recursive read, write and stop sections per thread,
// with priority for stops, and the release / retake of every section a
// thread holds (UnlockAll / Restore).
//
// Rules of TChangeNotifyLock:
// - One thread at a time holds sections (read and write sections are both
//   exclusive); the holder may nest any of them.
// - A stop has priority.  While another thread requests or holds the stop
//   section, WriteLock and ReadLock return false at once (also a thread that
//   was already waiting gives up).  The stopping thread waits until the current
//   holder has left every section, then holds the stop section.
// - UnlockAll releases all sections of the calling thread and returns their
//   depth.  A stop section stays requested while its thread is unlocked, so
//   other threads remain refused.
// - Restore takes the sections back.  It never blocks on another thread's
//   pending or held stop: the sections (a stop section included) then become
//   void.  A void section counts like a held one for the matching unlock (no
//   underflow) and for a later UnlockAll, but excludes nobody.
// - A stop section requested by a thread that holds void sections, while
//   another thread stops, is void as well: that thread is typically being
//   joined by the stopper, so waiting would deadlock.
// - TPairedLock gives one lock over two (input first, output second).
//
// Change notification: NotifyChange runs the lock's change procedure in the
// calling thread (the locked setters call it after a change).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LockOwner.h"
#include "platform/RefCount.h"

namespace kv {

using TChangeProc = std::function<void()>;

class IChangeNotifyLock : public virtual IInterface, public IBasicLock {
public:
  virtual bool ReadLock() = 0;
  virtual void ReadUnlock() = 0;
  // Always granted, after waiting for the other threads' sections to end.
  virtual void StopLock() = 0;
  virtual void StopUnlock() = 0;
  // Like UnlockAll; a paired lock releases its second lock first.
  virtual TLockHold UnlockAllInOrder() = 0;
  // Depth of the calling thread's sections, void ones included.
  virtual TLockHold ThreadHold() const = 0;
  // True while a thread other than the caller requests or holds a stop.
  virtual bool StopPendingByOther() const = 0;
  // True when the calling thread holds void sections (restored during another
  // thread's stop): the work they guard must not go on.
  virtual bool HoldsVoid() const = 0;
  virtual void NotifyChange() = 0;
};

class TChangeNotifyLock final : public IChangeNotifyLock {
public:
  explicit TChangeNotifyLock(TChangeProc AOnChange = {}) : FOnChange(std::move(AOnChange)) {}
  ~TChangeNotifyLock() override;

  bool WriteLock() override;
  void WriteUnlock() override;
  bool ReadLock() override;
  void ReadUnlock() override;
  void StopLock() override;
  void StopUnlock() override;
  TLockHold UnlockAll() override;
  TLockHold UnlockAllInOrder() override { return UnlockAll(); }
  void Restore(const TLockHold& AHold) override;
  TLockHold ThreadHold() const override;
  bool StopPendingByOther() const override;
  bool HoldsVoid() const override;
  void NotifyChange() override { if (FOnChange) FOnChange(); }

private:
  struct TVoid {
    std::thread::id Thread;
    int32_t Write = 0;
    int32_t Read = 0;
    int32_t Stop = 0;
  };
  enum TKind { lkRead, lkWrite };

  bool Enter(TKind AKind);
  void Leave(TKind AKind);
  bool OtherStopLocked(std::thread::id AMe) const;
  TVoid* FindVoidLocked(std::thread::id AMe);
  const TVoid* FindVoidLocked(std::thread::id AMe) const;
  TVoid& VoidLocked(std::thread::id AMe);
  void DropVoidIfEmptyLocked(std::thread::id AMe);
  void EraseStopRequestsLocked(std::thread::id AMe, int64_t ACount);
  void TakeOwnerLocked(std::thread::id AMe);
  void ReleaseOwnerLocked();

  TChangeProc FOnChange;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::thread::id FOwner;  // default id: nobody
  int32_t FWrite = 0, FRead = 0, FStop = 0;
  std::vector<std::thread::id> FStopRequests;  // one entry per requested stop
  std::vector<TVoid> FVoid;
};

// One lock over two: every section takes AFirst, then ASecond; a write
// section is granted only when both are (else nothing stays held).
class TPairedLock final : public IChangeNotifyLock {
public:
  TPairedLock(TRef<IChangeNotifyLock> AFirst, TChangeProc AOnChange, TRef<IChangeNotifyLock> ASecond);

  bool WriteLock() override;
  void WriteUnlock() override;
  bool ReadLock() override;
  void ReadUnlock() override;
  void StopLock() override;
  void StopUnlock() override;
  // First lock released first, then the second.
  TLockHold UnlockAll() override { return Release(false); }
  // Second lock released first, then the first.
  TLockHold UnlockAllInOrder() override { return Release(true); }
  // Takes back the holds of the matching UnlockAll of this thread (input
  // lock first).  The returned TLockHold is the sum of both locks' depths;
  // the two holds themselves are kept per thread, last in first out.
  void Restore(const TLockHold& AHold) override;
  TLockHold ThreadHold() const override;
  bool StopPendingByOther() const override;
  bool HoldsVoid() const override;
  void NotifyChange() override { if (FOnChange) FOnChange(); }

  IChangeNotifyLock& First() const { return *FFirst; }
  IChangeNotifyLock& Second() const { return *FSecond; }

private:
  struct TSaved {
    std::thread::id Thread;
    TLockHold First, Second;
  };
  TLockHold Release(bool ASecondFirst);

  TRef<IChangeNotifyLock> FFirst, FSecond;
  TChangeProc FOnChange;
  std::mutex FSavedMutex;
  std::vector<TSaved> FSaved;
};

// How many component locks (TChangeNotifyLock; a paired lock counts as its
// two) the calling thread holds sections of, of any kind; void sections do
// not count, as they exclude nobody.  A thread-local count: cheap enough for
// a debug check on every wait.
int32_t ComponentLocksHeld() noexcept;

TRef<IChangeNotifyLock> NewChangeNotifyLock(TChangeProc AOnChange = {});
TRef<IChangeNotifyLock> NewPairedLock(TRef<IChangeNotifyLock> AFirst, TChangeProc AOnChange,
                                      TRef<IChangeNotifyLock> ASecond);

// A section of a component lock, released when dropped (the lock must outlive
// the section).  A refused read or
// write section is empty: Granted() is false and dropping it does nothing.
class TLockSection {
public:
  enum TKind { skNone, skRead, skWrite, skStop };

  TLockSection() noexcept = default;
  TLockSection(TLockSection&& o) noexcept
      : FLock(std::exchange(o.FLock, nullptr)), FKind(std::exchange(o.FKind, skNone)) {}
  TLockSection& operator=(TLockSection&& o) noexcept {
    if (this != &o) { Release(); FLock = std::exchange(o.FLock, nullptr); FKind = std::exchange(o.FKind, skNone); }
    return *this;
  }
  TLockSection(const TLockSection&) = delete;
  TLockSection& operator=(const TLockSection&) = delete;
  ~TLockSection() { Release(); }

  static TLockSection Write(IChangeNotifyLock& ALock) {
    return ALock.WriteLock() ? TLockSection(ALock, skWrite) : TLockSection();
  }
  static TLockSection Read(IChangeNotifyLock& ALock) {
    return ALock.ReadLock() ? TLockSection(ALock, skRead) : TLockSection();
  }
  static TLockSection Stop(IChangeNotifyLock& ALock) {
    ALock.StopLock();
    return TLockSection(ALock, skStop);
  }

  bool Granted() const noexcept { return FKind != skNone; }
  explicit operator bool() const noexcept { return Granted(); }
  // Granted, not void, and no other thread waits to stop: the guarded work
  // may go on.  A loop that sends through a source pin (which releases and
  // restores the thread's sections) asks before every round.
  bool Holds() const { return FKind != skNone && !FLock->HoldsVoid() && !FLock->StopPendingByOther(); }
  TKind Kind() const noexcept { return FKind; }

  void Release() noexcept {
    const TKind kind = std::exchange(FKind, skNone);
    if (kind == skRead) FLock->ReadUnlock();
    else if (kind == skWrite) FLock->WriteUnlock();
    else if (kind == skStop) FLock->StopUnlock();
    FLock = nullptr;
  }

private:
  TLockSection(IChangeNotifyLock& ALock, TKind AKind) : FLock(&ALock), FKind(AKind) {}
  IChangeNotifyLock* FLock = nullptr;  // must outlive the section
  TKind FKind = skNone;
};

// Runs AProc inside the write section; false (AProc not run) when refused.
template <class F>
bool ExecuteWrite(IChangeNotifyLock& ALock, F&& AProc) {
  TLockSection section = TLockSection::Write(ALock);
  if (!section) return false;
  std::forward<F>(AProc)();
  return true;
}

// Runs AProc inside the stop section.
template <class F>
void ExecuteStop(IChangeNotifyLock& ALock, F&& AProc) {
  TLockSection section = TLockSection::Stop(ALock);
  std::forward<F>(AProc)();
}

// Runs AProc with every section of the calling thread on ALock released, and
// takes them back afterwards (also when AProc throws).
template <class F>
void ExecuteUnlockAll(IBasicLock& ALock, F&& AProc) {
  struct TRestore {
    IBasicLock& Lock;
    TLockHold Hold;
    ~TRestore() { Lock.Restore(Hold); }
  } restore{ALock, ALock.UnlockAll()};
  std::forward<F>(AProc)();
}

}  // namespace kv
