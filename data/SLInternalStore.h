// Shared sample storage: the block behind every buffer.  It counts its
// owners (who force a copy before writing) and all its holders (who keep it
// alive), frees itself when the last holder leaves, and clones itself when
// one of several owners is about to write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/Containers.h"
#include "platform/Recycler.h"
#include "platform/RefCount.h"

namespace kv {

enum class TBufferAccessMode : uint8_t { Read = 0, Write = 1 };
// Set of access modes: bit 0 Read, bit 1 Write.
struct TBufferAccessModes {
  uint8_t Bits = 0;
  constexpr TBufferAccessModes() = default;
  constexpr TBufferAccessModes(std::initializer_list<TBufferAccessMode> AModes) {
    for (auto m : AModes) Bits = static_cast<uint8_t>(Bits | (1u << static_cast<unsigned>(m)));
  }
  constexpr bool Contains(TBufferAccessMode m) const { return (Bits >> static_cast<unsigned>(m)) & 1u; }
  constexpr bool operator==(const TBufferAccessModes&) const = default;
  constexpr TBufferAccessModes operator+(TBufferAccessModes o) const { TBufferAccessModes r; r.Bits = Bits | o.Bits; return r; }
  static constexpr TBufferAccessModes ReadWrite() { return {TBufferAccessMode::Read, TBufferAccessMode::Write}; }
};

using TVariant = std::variant<std::monostate, int64_t, double, std::string>;
using TVariantArray = std::vector<TVariant>;

class TSLSmartBuffer;
class TSLSmartBufferProxy;

class ISLSmartBufferProxy : public virtual IInterface {
public:
  virtual TSLSmartBufferProxy* GetProxyInstance() = 0;
  virtual void ProxyHook() = 0;
};

class TSLSmartBufferProxy : public TInterfacedObject, public ISLSmartBufferProxy {
public:
  TSLSmartBufferProxy(TSLSmartBuffer* AOwner, const TVariantArray& AParameters);
  ~TSLSmartBufferProxy() override;

  virtual bool MatchesParameters(const TVariantArray&) { return true; }
  virtual void LocksReleased(TBufferAccessModes) {}
  virtual void LockAccess(uintptr_t AKey, TBufferAccessModes AModes);
  virtual void UnlockAccess(uintptr_t AKey);
  void ProxyHook() override {}
  TSLSmartBufferProxy* GetProxyInstance() override { return this; }
  TBufferAccessModes Modes() const { return FModes; }
  TSLSmartBuffer* Owner() const { return FOwner; }

protected:
  void LastRelease() noexcept override;

private:
  friend class TSLSmartBuffer;
  TSLSmartBuffer* FOwner;  // weak
  std::map<uintptr_t, TBufferAccessModes> FLocks;
  TBufferAccessModes FModes;
};

// Factory of a proxy class: its type and its constructor, standing for the
// class reference GetProxy takes.
struct TSLSmartBufferProxyClass {
  const std::type_info* Type = nullptr;
  TSLSmartBufferProxy* (*Create)(TSLSmartBuffer*, const TVariantArray&) = nullptr;
  template <class P>
  static TSLSmartBufferProxyClass Of() {
    return {&typeid(P), [](TSLSmartBuffer* o, const TVariantArray& a) -> TSLSmartBufferProxy* { return new P(o, a); }};
  }
};

// Blocks come from the recycled heap blocks (platform/Recycler.h), and so do
// their bytes.
class TSLSmartBuffer : public TRecycled {
public:
  TSLSmartBuffer() = default;
  TSLSmartBuffer(const TSLSmartBuffer&) = delete;
  TSLSmartBuffer& operator=(const TSLSmartBuffer&) = delete;

  virtual void AddReff(bool OwnsData);
  // May destroy the block: the caller must not touch it afterwards.
  virtual void RemoveReff(bool OwnsData);
  virtual void RemoveOwnerShip();
  virtual bool SingleOwner();
  // True when a holder may write into this block without a copy: an owner
  // when no other owner holds it, a holder that does not own it only when it
  // is the block's one holder (it must never write under an owner).
  bool WritableBy(bool AOwnsData);
  virtual uint32_t GetSize() const = 0;
  virtual void* GetData() const = 0;
  // A new block of the same class and size, counts 0.
  virtual TSLSmartBuffer* Clone(bool Preserve);
  virtual const char* ClassName() const { return "TSLSmartBuffer"; }

  void EnterRead() { FCriticalSection.lock(); }
  void LeaveRead() { FCriticalSection.unlock(); }
  void EnterWrite() { FCriticalSection.lock(); }
  void LeaveWrite() { FCriticalSection.unlock(); }

  bool GetBufferNumberAvailable() const { return FBufferNumberAvailable.load(std::memory_order_relaxed); }
  void SetBufferNumberAvailable(bool AValue) { FBufferNumberAvailable.store(AValue, std::memory_order_relaxed); }
  int64_t GetBufferNumber() const { return FBufferNumber.load(std::memory_order_relaxed); }
  void SetBufferNumber(int64_t AValue) { FBufferNumber.store(AValue, std::memory_order_relaxed); }

  TRef<ISLSmartBufferProxy> GetProxy(const TSLSmartBufferProxyClass& AProxyClass, const TVariantArray& AParameters);

  // Counts, for inspection.
  int32_t CountOwners() { std::lock_guard<std::recursive_mutex> g(FCriticalSection); return FCountOwners; }
  int32_t CountTransports() { std::lock_guard<std::recursive_mutex> g(FCriticalSection); return FCountTransports; }

protected:
  virtual ~TSLSmartBuffer();

private:
  friend class TSLSmartBufferProxy;
  int32_t FCountOwners = 0;
  int32_t FCountTransports = 0;
  std::recursive_mutex FCriticalSection;
  std::atomic<bool> FBufferNumberAvailable{false};
  std::atomic<int64_t> FBufferNumber{0};
  std::vector<TWeakHolder<TSLSmartBufferProxy>> FProxies;
};

// Block over 32-byte aligned heap memory.
class TSLSmartMemoryBuffer : public TSLSmartBuffer {
public:
  explicit TSLSmartMemoryBuffer(uint32_t ASize);
  // ASize bytes copied from AData when it is not nil.
  TSLSmartMemoryBuffer(const void* AData, uint32_t ASize);
  TSLSmartMemoryBuffer(const TSLSmartMemoryBuffer& Other, bool Preserve);
  static TSLSmartMemoryBuffer* CreateData(const void* AData, uint32_t ASize) { return new TSLSmartMemoryBuffer(AData, ASize); }

  uint32_t GetSize() const override { return FSize; }
  void* GetData() const override { return FDataPtr; }
  TSLSmartBuffer* Clone(bool Preserve) override;
  const char* ClassName() const override { return "TSLSmartMemoryBuffer"; }
  void* GetRawData() const { return FDataPtr; }
  void* RawData() const { return FDataPtr; }
  uint32_t AllocatedSize() const { return FSize; }
  // Copies min(own size, other's size) bytes from the start of Other.
  void CopyFrom(const TSLSmartMemoryBuffer& Other);

protected:
  ~TSLSmartMemoryBuffer() override;

private:
  void* FDataPtr = nullptr;
  uint32_t FSize = 0;
};

// Allocation shared by the memory blocks, 32-byte aligned, recycled by size
// class: null for 0 bytes, EOutOfMemory when the heap refuses.
void* AllocateBlockMemory(uint32_t ASize);
// Gives back a block of AllocateBlockMemory(ASize); null is ignored.
void FreeBlockMemory(void* ABlock, uint32_t ASize) noexcept;

}  // namespace kv
