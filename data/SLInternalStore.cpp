/*
 * Manages shared memory blocks with two reference counts: owners, which hold the data, and
 * transports, which merely carry the block. A block deletes itself when its last transport goes,
 * and its write permission depends on both counts. Blocks also keep a list of proxies, reused by
 * dynamic type and parameters; a proxy removes itself from its owner's list on last release, and a
 * dying block clears the owner link in every remaining proxy so that step is skipped.
 */
#include "data/SLInternalStore.h"

#include <cstring>

#include "data/SLExceptions.h"

namespace kv {

void* AllocateBlockMemory(uint32_t ASize) {
  // A zero size never allocates and returns null.
  if (ASize == 0) return nullptr;
  try {
    return RecycledAlloc(ASize);
  } catch (const std::bad_alloc&) {
    // Allocation failure surfaces as the data layer's EOutOfMemory instead of std::bad_alloc.
    throw EOutOfMemory();
  }
}

void FreeBlockMemory(void* ABlock, uint32_t ASize) noexcept { RecycledFree(ABlock, ASize); }

// ---------------------------------------------------------------- proxies
TSLSmartBufferProxy::TSLSmartBufferProxy(TSLSmartBuffer* AOwner, const TVariantArray&) : FOwner(AOwner) {}

TSLSmartBufferProxy::~TSLSmartBufferProxy() = default;

void TSLSmartBufferProxy::LockAccess(uintptr_t AKey, TBufferAccessModes AModes) {
  FLocks[AKey] = AModes;
  // FModes collects the union of modes requested under all keys, which UnlockAccess reports once
  // the last key is gone.
  FModes = FModes + AModes;
}

void TSLSmartBufferProxy::UnlockAccess(uintptr_t AKey) {
  FLocks.erase(AKey);
  if (FLocks.empty()) LocksReleased(FModes);
}

void TSLSmartBufferProxy::LastRelease() noexcept {
  if (TSLSmartBuffer* owner = FOwner) {
    std::lock_guard<std::recursive_mutex> g(owner->FCriticalSection);
    // GetProxy may have taken it again while we waited for the lock.
    if (RefCount() > 0) return;
    auto& list = owner->FProxies;
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->Target == this) { list.erase(it); break; }
  }
  delete this;
}

// ---------------------------------------------------------------- block
TSLSmartBuffer::~TSLSmartBuffer() {
  // Clearing the owner link stops proxies that outlive the block from touching its list or mutex.
  for (auto& h : FProxies)
    if (h.Target) h.Target->FOwner = nullptr;
}

void TSLSmartBuffer::AddReff(bool OwnsData) {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  if (OwnsData) ++FCountOwners;
  ++FCountTransports;
}

void TSLSmartBuffer::RemoveReff(bool OwnsData) {
  bool destroy = false;
  {
    std::lock_guard<std::recursive_mutex> g(FCriticalSection);
    if (OwnsData && FCountOwners > 0) --FCountOwners;
    if (FCountTransports > 0) {
      --FCountTransports;
      destroy = FCountTransports == 0;
    }
  }
  // The delete happens after the guard is released, since the mutex is a member of the object
  // being destroyed.
  if (destroy) delete this;
}

void TSLSmartBuffer::RemoveOwnerShip() {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  if (FCountOwners > 0) --FCountOwners;
}

bool TSLSmartBuffer::SingleOwner() {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  return FCountOwners < 2;
}

bool TSLSmartBuffer::WritableBy(bool AOwnsData) {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  if (AOwnsData) return SingleOwner();
  // A non-owner may write only while it is the sole transport and no owner exists, e.g. one
  // transport and zero owners; an owner needs at most one owner.
  return FCountTransports < 2 && FCountOwners == 0;
}

TSLSmartBuffer* TSLSmartBuffer::Clone(bool) {
  throw EAssertionFailed(std::string("Cloning is not implemented for ") + ClassName());
}

TRef<ISLSmartBufferProxy> TSLSmartBuffer::GetProxy(const TSLSmartBufferProxyClass& AProxyClass,
                                                   const TVariantArray& AParameters) {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  TVariantArray params = AParameters;
  for (auto& h : FProxies) {
    TSLSmartBufferProxy* p = h.Target;
    // A proxy whose count fell to zero is waiting in LastRelease for this lock and must not be
    // handed out again.
    if (p == nullptr || p->RefCount() <= 0) continue;  // on its way out
    if (AProxyClass.Type && typeid(*p) == *AProxyClass.Type && p->MatchesParameters(params))
      return TRef<ISLSmartBufferProxy>(p);
  }
  // Without a factory no proxy can be created, so the caller gets nil.
  if (AProxyClass.Create == nullptr) return nullptr;
  TSLSmartBufferProxy* p = AProxyClass.Create(this, params);
  FProxies.push_back({p});
  return TRef<ISLSmartBufferProxy>(p);
}

// ---------------------------------------------------------------- memory block
TSLSmartMemoryBuffer::TSLSmartMemoryBuffer(uint32_t ASize) : FDataPtr(AllocateBlockMemory(ASize)), FSize(ASize) {}

TSLSmartMemoryBuffer::TSLSmartMemoryBuffer(const void* AData, uint32_t ASize) : TSLSmartMemoryBuffer(ASize) {
  if (AData != nullptr && ASize > 0) std::memcpy(FDataPtr, AData, ASize);
}

TSLSmartMemoryBuffer::TSLSmartMemoryBuffer(const TSLSmartMemoryBuffer& Other, bool Preserve)
    : TSLSmartMemoryBuffer(Other.FSize) {
  // With Preserve false the clone has the same size but its bytes are not copied.
  if (Preserve && FSize > 0) std::memcpy(FDataPtr, Other.FDataPtr, FSize);
}

TSLSmartMemoryBuffer::~TSLSmartMemoryBuffer() {
  FreeBlockMemory(FDataPtr, FSize);
  FDataPtr = nullptr;
}

TSLSmartBuffer* TSLSmartMemoryBuffer::Clone(bool Preserve) { return new TSLSmartMemoryBuffer(*this, Preserve); }

void TSLSmartMemoryBuffer::CopyFrom(const TSLSmartMemoryBuffer& Other) {
  uint32_t n = FSize < Other.FSize ? FSize : Other.FSize;
  // Copies the smaller of the two sizes; memmove also copes with overlapping regions.
  if (n > 0) std::memmove(FDataPtr, Other.FDataPtr, n);
}

}  // namespace kv
