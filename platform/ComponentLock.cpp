/*
 * Implements the per-thread recursive component lock and its paired form. One thread owns a
 * TChangeNotifyLock at a time, with separate write, read and stop depths; FStopRequests holds one
 * entry per requested stop, and OtherStopLocked turns any entry of another thread into refusal for
 * Enter and Restore. UnlockAll hands back the calling thread's depths and releases ownership while
 * keeping its stop requests. Restore takes the depths back, or parks them in a per-thread void
 * record when another thread is stopping. TPairedLock runs every call over its two locks and keeps
 * each thread's split of released depths for the matching Restore.
 */
#include "platform/ComponentLock.h"

#include <algorithm>

namespace kv {

namespace {
// A default-constructed thread id equals no running thread, so FOwner == kNobody means the lock is
// free.
const std::thread::id kNobody{};
// Component locks the calling thread owns (ComponentLocksHeld).
thread_local int32_t GLocksHeld = 0;
}  // namespace

int32_t ComponentLocksHeld() noexcept { return GLocksHeld; }

// The count is thread-local, so only the destroying thread's own count can be corrected here.
TChangeNotifyLock::~TChangeNotifyLock() {
  // A lock that goes while its own thread still holds it leaves the count right.
  std::lock_guard<std::mutex> hold(FMutex);
  if (FOwner == std::this_thread::get_id()) --GLocksHeld;
}

// Every stop request of another thread counts, whether it is still waiting, held, or kept across
// that thread's UnlockAll.
bool TChangeNotifyLock::OtherStopLocked(std::thread::id AMe) const {
  for (const auto& t : FStopRequests)
    if (t != AMe) return true;
  return false;
}

TChangeNotifyLock::TVoid* TChangeNotifyLock::FindVoidLocked(std::thread::id AMe) {
  for (auto& v : FVoid)
    if (v.Thread == AMe) return &v;
  return nullptr;
}

const TChangeNotifyLock::TVoid* TChangeNotifyLock::FindVoidLocked(std::thread::id AMe) const {
  for (const auto& v : FVoid)
    if (v.Thread == AMe) return &v;
  return nullptr;
}

// Keeps at most one void record per thread, creating a zeroed one on first need.
TChangeNotifyLock::TVoid& TChangeNotifyLock::VoidLocked(std::thread::id AMe) {
  if (TVoid* v = FindVoidLocked(AMe)) return *v;
  FVoid.push_back(TVoid{AMe, 0, 0, 0});
  return FVoid.back();
}

// The record is erased only when all three depths are zero, so FindVoidLocked returning non-null
// always means some void section remains.
void TChangeNotifyLock::DropVoidIfEmptyLocked(std::thread::id AMe) {
  for (auto it = FVoid.begin(); it != FVoid.end(); ++it) {
    if (it->Thread == AMe) {
      if (it->Write == 0 && it->Read == 0 && it->Stop == 0) FVoid.erase(it);
      return;
    }
  }
}

// Removes up to ACount of this thread's entries, oldest first; other threads' entries keep their
// order.
void TChangeNotifyLock::EraseStopRequestsLocked(std::thread::id AMe, int64_t ACount) {
  for (auto it = FStopRequests.begin(); ACount > 0 && it != FStopRequests.end();) {
    if (*it == AMe) {
      it = FStopRequests.erase(it);
      --ACount;
    } else {
      ++it;
    }
  }
}

void TChangeNotifyLock::TakeOwnerLocked(std::thread::id AMe) {
  FOwner = AMe;
  ++GLocksHeld;
}

// Called by the owning thread only.
void TChangeNotifyLock::ReleaseOwnerLocked() {
  // The depths are reset here because UnlockAll releases while they are still nonzero, after
  // copying them; notify_all wakes the waits in Enter, StopLock and Restore.
  --GLocksHeld;
  FOwner = kNobody;
  FWrite = FRead = FStop = 0;
  FCond.notify_all();
}

bool TChangeNotifyLock::Enter(TKind AKind) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  // The owner nests without waiting, even while another thread requests a stop, so a thread
  // already inside never deadlocks on its own sections.
  if (FOwner != me) {
    if (OtherStopLocked(me)) return false;
    // The predicate also wakes on another thread's stop, which StopLock announces with notify_all,
    // so a waiting writer gives up instead of queueing ahead of the stopper.
    FCond.wait(hold, [&] { return FOwner == kNobody || OtherStopLocked(me); });
    if (OtherStopLocked(me)) return false;
    TakeOwnerLocked(me);
  }
  ++(AKind == lkWrite ? FWrite : FRead);
  return true;
}

void TChangeNotifyLock::Leave(TKind AKind) {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> hold(FMutex);
  // Sections taken after a void restore are nested inside the void ones, so
  // the real sections are left first.
  int32_t& real = AKind == lkWrite ? FWrite : FRead;
  // Example: a thread restored a void write and then took a real one; its first WriteUnlock lowers
  // FWrite, and only the next one lowers the void count.
  if (FOwner == me && real > 0) {
    --real;
    if (FWrite == 0 && FRead == 0 && FStop == 0) ReleaseOwnerLocked();
    return;
  }
  if (TVoid* v = FindVoidLocked(me)) {
    int32_t& n = AKind == lkWrite ? v->Write : v->Read;
    if (n > 0) --n;
    DropVoidIfEmptyLocked(me);
  }
  // An unlock without a section is ignored: nothing underflows.
}

bool TChangeNotifyLock::WriteLock() { return Enter(lkWrite); }
void TChangeNotifyLock::WriteUnlock() { Leave(lkWrite); }
bool TChangeNotifyLock::ReadLock() { return Enter(lkRead); }
void TChangeNotifyLock::ReadUnlock() { Leave(lkRead); }

void TChangeNotifyLock::StopLock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  // Only a thread that is not the owner, already holds void sections, and sees another thread's
  // stop gets a void stop here; otherwise it waits.
  if (FOwner != me && FindVoidLocked(me) && OtherStopLocked(me)) {
    // Inside void sections during another thread's stop: void as well.
    ++VoidLocked(me).Stop;
    return;
  }
  // The request is recorded before waiting so that Enter refuses new sections from that moment on.
  FStopRequests.push_back(me);
  FCond.notify_all();  // waiting writers give up
  if (FOwner != me) {
    // Unlike Enter, this wait ignores other stop requests, so two stoppers simply take turns as
    // the lock becomes free.
    FCond.wait(hold, [&] { return FOwner == kNobody; });
    TakeOwnerLocked(me);
  }
  ++FStop;
}

void TChangeNotifyLock::StopUnlock() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> hold(FMutex);
  // Without a real stop to leave, a void stop of this thread is consumed instead; with neither,
  // the call does nothing.
  if (FOwner != me || FStop == 0) {
    if (TVoid* v = FindVoidLocked(me); v && v->Stop > 0) {
      --v->Stop;
      DropVoidIfEmptyLocked(me);
    }
    return;
  }
  --FStop;
  EraseStopRequestsLocked(me, 1);
  if (FWrite == 0 && FRead == 0 && FStop == 0) ReleaseOwnerLocked();
  else FCond.notify_all();  // others' stop requests may have changed
}

TLockHold TChangeNotifyLock::UnlockAll() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> hold(FMutex);
  TLockHold result;
  if (TVoid* v = FindVoidLocked(me)) {
    result.Write = v->Write;
    result.Read = v->Read;
    result.Stop = v->Stop;
    // The void record is erased outright, whatever its depths, since they now travel in the
    // returned hold.
    FVoid.erase(FVoid.begin() + (v - FVoid.data()));
  }
  if (FOwner == me) {
    result.Write += FWrite;
    result.Read += FRead;
    result.Stop += FStop;
    // The stop stays requested while this thread is unlocked.
    ReleaseOwnerLocked();
  }
  return result;
}

void TChangeNotifyLock::Restore(const TLockHold& AHold) {
  if (AHold.Empty()) return;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  // Stop requests of this thread kept by UnlockAll (not those of sections it
  // still holds).
  const int64_t kept = std::count(FStopRequests.begin(), FStopRequests.end(), me) - (FOwner == me ? FStop : 0);
  if (FOwner != me) {
    FCond.wait(hold, [&] { return FOwner == kNobody || OtherStopLocked(me); });
    // A void stop must stop asking for priority, so up to AHold.Stop of the kept requests are
    // removed, but never more than were kept.
    if (OtherStopLocked(me)) {
      // Never wait for another thread's stop: the sections stay void, and a
      // void stop no longer asks for priority.
      TVoid& v = VoidLocked(me);
      v.Write += AHold.Write;
      v.Read += AHold.Read;
      v.Stop += AHold.Stop;
      EraseStopRequestsLocked(me, AHold.Stop < kept ? AHold.Stop : kept);
      FCond.notify_all();
      return;
    }
    TakeOwnerLocked(me);
  }
  // Adds requests only for stop depth the kept entries do not cover, keeping one entry per real
  // stop.
  for (int64_t i = kept; i < AHold.Stop; ++i) FStopRequests.push_back(me);
  FWrite += AHold.Write;
  FRead += AHold.Read;
  FStop += AHold.Stop;
}

// Same sum as UnlockAll, void depths plus owned depths, without releasing anything.
TLockHold TChangeNotifyLock::ThreadHold() const {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> hold(FMutex);
  TLockHold result;
  if (const TVoid* v = FindVoidLocked(me)) {
    result.Write = v->Write;
    result.Read = v->Read;
    result.Stop = v->Stop;
  }
  if (FOwner == me) {
    result.Write += FWrite;
    result.Read += FRead;
    result.Stop += FStop;
  }
  return result;
}

bool TChangeNotifyLock::StopPendingByOther() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return OtherStopLocked(std::this_thread::get_id());
}

bool TChangeNotifyLock::HoldsVoid() const {
  std::lock_guard<std::mutex> hold(FMutex);
  const TVoid* v = FindVoidLocked(std::this_thread::get_id());
  return v && (v->Write > 0 || v->Read > 0 || v->Stop > 0);
}

TPairedLock::TPairedLock(TRef<IChangeNotifyLock> AFirst, TChangeProc AOnChange,
                         TRef<IChangeNotifyLock> ASecond)
    : FFirst(std::move(AFirst)), FSecond(std::move(ASecond)), FOnChange(std::move(AOnChange)) {}

bool TPairedLock::WriteLock() {
  if (!FFirst->WriteLock()) return false;
  // When the second lock refuses, the first is released again, so a failed section leaves nothing
  // held; unlocks run in reverse order.
  if (!FSecond->WriteLock()) {
    FFirst->WriteUnlock();
    return false;
  }
  return true;
}

void TPairedLock::WriteUnlock() {
  FSecond->WriteUnlock();
  FFirst->WriteUnlock();
}

bool TPairedLock::ReadLock() {
  if (!FFirst->ReadLock()) return false;
  if (!FSecond->ReadLock()) {
    FFirst->ReadUnlock();
    return false;
  }
  return true;
}

void TPairedLock::ReadUnlock() {
  FSecond->ReadUnlock();
  FFirst->ReadUnlock();
}

// StopLock is always granted, so no rollback is needed.
void TPairedLock::StopLock() {
  FFirst->StopLock();
  FSecond->StopLock();
}

void TPairedLock::StopUnlock() {
  FSecond->StopUnlock();
  FFirst->StopUnlock();
}

namespace {
TLockHold Sum(const TLockHold& a, const TLockHold& b) {
  return TLockHold{a.Write + b.Write, a.Read + b.Read, a.Stop + b.Stop};
}
}  // namespace

TLockHold TPairedLock::Release(bool ASecondFirst) {
  TSaved saved{std::this_thread::get_id(), {}, {}};
  if (ASecondFirst) {
    saved.Second = FSecond->UnlockAll();
    saved.First = FFirst->UnlockAll();
  } else {
    saved.First = FFirst->UnlockAll();
    saved.Second = FSecond->UnlockAll();
  }
  const TLockHold total = Sum(saved.First, saved.Second);
  // An empty release saves nothing, matching Restore, which returns early on an empty hold.
  if (!total.Empty()) {
    std::lock_guard<std::mutex> hold(FSavedMutex);
    FSaved.push_back(saved);
  }
  return total;
}

void TPairedLock::Restore(const TLockHold& AHold) {
  if (AHold.Empty()) return;
  const auto me = std::this_thread::get_id();
  TSaved saved{me, AHold, {}};  // without a matching UnlockAll: all on the first lock
  {
    std::lock_guard<std::mutex> hold(FSavedMutex);
    // The newest save of this thread is taken, so nested UnlockAll and Restore pairs match last in
    // first out; std::next(it).base() turns the reverse iterator into the forward one erase needs.
    for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
      if (it->Thread == me) {
        saved = *it;
        FSaved.erase(std::next(it).base());
        break;
      }
    }
  }
  // With a save found, its own split is used and AHold only decides whether anything is restored.
  FFirst->Restore(saved.First);
  FSecond->Restore(saved.Second);
}

TLockHold TPairedLock::ThreadHold() const { return Sum(FFirst->ThreadHold(), FSecond->ThreadHold()); }

bool TPairedLock::StopPendingByOther() const {
  return FFirst->StopPendingByOther() || FSecond->StopPendingByOther();
}

bool TPairedLock::HoldsVoid() const { return FFirst->HoldsVoid() || FSecond->HoldsVoid(); }

TRef<IChangeNotifyLock> NewChangeNotifyLock(TChangeProc AOnChange) {
  return MakeRef<TChangeNotifyLock>(std::move(AOnChange));
}

TRef<IChangeNotifyLock> NewPairedLock(TRef<IChangeNotifyLock> AFirst, TChangeProc AOnChange,
                                      TRef<IChangeNotifyLock> ASecond) {
  return MakeRef<TPairedLock>(std::move(AFirst), std::move(AOnChange), std::move(ASecond));
}

}  // namespace kv
