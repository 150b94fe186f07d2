#include "platform/ComponentLock.h"

#include <algorithm>

namespace kv {

namespace {
const std::thread::id kNobody{};
}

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

void TChangeNotifyLock::ReleaseOwnerLocked() {
  FOwner = kNobody;
  FWrite = FRead = FStop = 0;
  FCond.notify_all();
}

bool TChangeNotifyLock::Enter(TKind AKind) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  if (FOwner != me) {
    if (OtherStopLocked(me)) return false;
    FCond.wait(hold, [&] { return FOwner == kNobody || OtherStopLocked(me); });
    if (OtherStopLocked(me)) return false;
    FOwner = me;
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
  if (FOwner == me && real > 0) {
    --real;
    if (FWrite == 0 && FRead == 0 && FStop == 0) ReleaseOwnerLocked();
    return;
  }
  if (TVoid* v = FindVoidLocked(me)) {
    int32_t& n = AKind == lkWrite ? v->Write : v->Read;
    if (n > 0) --n;
    if (v->Write == 0 && v->Read == 0)
      FVoid.erase(FVoid.begin() + (v - FVoid.data()));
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
  FStopRequests.push_back(me);
  FCond.notify_all();  // waiting writers give up
  if (FOwner != me) {
    FCond.wait(hold, [&] { return FOwner == kNobody; });
    FOwner = me;
  }
  ++FStop;
}

void TChangeNotifyLock::StopUnlock() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> hold(FMutex);
  if (FOwner != me || FStop == 0) return;
  --FStop;
  auto it = std::find(FStopRequests.begin(), FStopRequests.end(), me);
  if (it != FStopRequests.end()) FStopRequests.erase(it);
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
    FVoid.erase(FVoid.begin() + (v - FVoid.data()));
  }
  if (FOwner == me) {
    result.Write += FWrite;
    result.Read += FRead;
    result.Stop = FStop;
    // The stop stays requested while this thread is unlocked.
    ReleaseOwnerLocked();
  }
  return result;
}

void TChangeNotifyLock::Restore(const TLockHold& AHold) {
  if (AHold.Empty()) return;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(FMutex);
  if (AHold.Stop > 0) {
    // Our stop is still requested (UnlockAll keeps it); make sure of it.
    const auto mine = std::count(FStopRequests.begin(), FStopRequests.end(), me);
    for (auto i = mine; i < AHold.Stop; ++i) FStopRequests.push_back(me);
    if (FOwner != me) {
      FCond.wait(hold, [&] { return FOwner == kNobody; });
      FOwner = me;
    }
    FStop += AHold.Stop;
    FWrite += AHold.Write;
    FRead += AHold.Read;
    return;
  }
  if (FOwner != me) {
    FCond.wait(hold, [&] { return FOwner == kNobody || OtherStopLocked(me); });
    if (OtherStopLocked(me)) {
      // Never wait for another thread's stop: the sections stay void.
      TVoid* v = FindVoidLocked(me);
      if (!v) {
        FVoid.push_back(TVoid{me, 0, 0});
        v = &FVoid.back();
      }
      v->Write += AHold.Write;
      v->Read += AHold.Read;
      return;
    }
    FOwner = me;
  }
  FWrite += AHold.Write;
  FRead += AHold.Read;
}

TLockHold TChangeNotifyLock::ThreadHold() const {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> hold(FMutex);
  TLockHold result;
  if (const TVoid* v = FindVoidLocked(me)) {
    result.Write = v->Write;
    result.Read = v->Read;
  }
  if (FOwner == me) {
    result.Write += FWrite;
    result.Read += FRead;
    result.Stop = FStop;
  }
  return result;
}

bool TChangeNotifyLock::StopPendingByOther() const {
  std::lock_guard<std::mutex> hold(FMutex);
  return OtherStopLocked(std::this_thread::get_id());
}

TPairedLock::TPairedLock(TRef<IChangeNotifyLock> AFirst, TChangeProc AOnChange,
                         TRef<IChangeNotifyLock> ASecond)
    : FFirst(std::move(AFirst)), FSecond(std::move(ASecond)), FOnChange(std::move(AOnChange)) {}

bool TPairedLock::WriteLock() {
  if (!FFirst->WriteLock()) return false;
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
    for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
      if (it->Thread == me) {
        saved = *it;
        FSaved.erase(std::next(it).base());
        break;
      }
    }
  }
  FFirst->Restore(saved.First);
  FSecond->Restore(saved.Second);
}

TLockHold TPairedLock::ThreadHold() const { return Sum(FFirst->ThreadHold(), FSecond->ThreadHold()); }

bool TPairedLock::StopPendingByOther() const {
  return FFirst->StopPendingByOther() || FSecond->StopPendingByOther();
}

TRef<IChangeNotifyLock> NewChangeNotifyLock(TChangeProc AOnChange) {
  return MakeRef<TChangeNotifyLock>(std::move(AOnChange));
}

TRef<IChangeNotifyLock> NewPairedLock(TRef<IChangeNotifyLock> AFirst, TChangeProc AOnChange,
                                      TRef<IChangeNotifyLock> ASecond) {
  return MakeRef<TPairedLock>(std::move(AFirst), std::move(AOnChange), std::move(ASecond));
}

}  // namespace kv
