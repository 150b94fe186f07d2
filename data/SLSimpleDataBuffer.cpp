/*
 * Implements the shared-block buffer. A TSLGenericBuffer shows FByteSize bytes at FDataOffset
 * inside a counted TSLSmartBuffer, and takes a private copy of it (MakeUnique) before any write
 * through ByteWrite, ByteModify or a write access object. After construction the block changes
 * only through SwapDataContainer, which counts the new block before it releases the old one. Each
 * change is followed by Changed, which refreshes FDataPtr and runs the change procedures.
 * TSLMemoryBuffer adds items of GetItemSize bytes and a pointer taken from the block, and
 * TSLLinearMemoryBuffer resizes in items, growing in place when the block allows. Serialization
 * stores the bytes and a sequence stamp under record names.
 */
#include "data/SLSimpleDataBuffer.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "data/SLBufferKernels.h"

namespace kv {

// Tests for overflow by division, so the product is never formed when it would pass 32 bits. For
// example, 2^30 items of 8 bytes exceed UINT32_MAX / 8 = 536870911 and raise EOutOfMemory. An item
// size of 0 skips the test and yields 0.
uint32_t CheckedByteSize(uint64_t ACount, uint64_t AItemSize) {
  if (AItemSize != 0 && ACount > UINT32_MAX / AItemSize) throw EOutOfMemory();
  return static_cast<uint32_t>(ACount * AItemSize);
}

// Resolves a data object to its implementing TSLGenericBuffer through GetInstance. A null object
// raises EAssertionFailed and an instance of another class raises EIntfCastError, so callers get
// either a reference or an exception, never null.
TSLGenericBuffer& GenericBufferOf(ISLData* AData) {
  if (AData == nullptr) throw EAssertionFailed("Echec de l'assertion (SLSimpleDataBuffer)");
  auto* g = InterfaceCast<TSLGenericBuffer>(AData->GetInstance());
  if (g == nullptr) throw EIntfCastError();
  return *g;
}

// ---------------------------------------------------------------- sequence stamp
namespace {

// Every accessor re-reads the buffer's current block through Block(), so after a copy-on-write
// swap the stamp reads and writes the new block. With no block the getters return false and 0 and
// the setters do nothing.
class TSLSequenceStamp final : public TInterfacedObject, public ISLSequenceStamp {
public:
  // Holds the buffer counted: the stamp may outlive the caller's reference.
  explicit TSLSequenceStamp(TSLGenericBuffer* ABuffer) : FIntBuffer(ABuffer->GetDataBufferIntf()), FBuffer(ABuffer) {}
  bool GetAvailable() override { return Block() ? Block()->GetBufferNumberAvailable() : false; }
  void SetAvailable(bool AValue) override { if (Block()) Block()->SetBufferNumberAvailable(AValue); }
  int64_t GetBufferNumber() override { return Block() ? Block()->GetBufferNumber() : 0; }
  void SetBufferNumber(int64_t AValue) override { if (Block()) Block()->SetBufferNumber(AValue); }

private:
  TSLSmartBuffer* Block() const { return FBuffer->DataContainer(); }
  // Counted reference that keeps FBuffer alive; FBuffer is the same object, used for the
  // class-level DataContainer call.
  TRef<ISLDataBuffer> FIntBuffer;
  TSLGenericBuffer* FBuffer;
};

// Access object returned by ByteData. It keeps the buffer counted and calls the chosen lambda on
// each BytePointer call, so copy-on-write happens when the pointer is asked for, not when the
// access is made. Each call returns the pointer of the block that is current at that time.
class TSLDataBufferAccess final : public TInterfacedObject, public ISLBasicBufferAccess {
public:
  TSLDataBufferAccess(TRef<ISLDataBuffer> AOwner, std::function<uint8_t*()> AByteData)
      : FOwner(std::move(AOwner)), FByteDataLambda(std::move(AByteData)) {}
  uint8_t* BytePointer() override { return FByteDataLambda(); }
  uint32_t GetByteSize() override { return FOwner->GetByteSize(); }
  uint32_t GetSize() override { return FOwner->GetSize(); }

private:
  TRef<ISLDataBuffer> FOwner;
  std::function<uint8_t*()> FByteDataLambda;
};

}  // namespace

// ---------------------------------------------------------------- generic buffer
TSLGenericBuffer::TSLGenericBuffer(ISLData* AOther, TSLSmartBuffer* ADataContainer, uint32_t ASize, uint32_t ADataOffset)
    : FByteSize(ASize), FDataOffset(ADataOffset), FDataContainer(ADataContainer) {
  AssignData(AOther);
  // The block is counted with the owner flag set, whatever FOwnsData holds.
  if (FDataContainer) FDataContainer->AddReff(true);
  // FDataPtr stays null for a missing block or for a block without data.
  if (FDataContainer && FDataContainer->GetData())
    FDataPtr = static_cast<uint8_t*>(FDataContainer->GetData()) + FDataOffset;
}

// Shares Other's block: pointer, size and offset are copied as they are, and the block gains an
// owner count for this buffer, so no bytes are copied here.
TSLGenericBuffer::TSLGenericBuffer(TSLGenericBuffer* Other)
    : FDataPtr(Other->FDataPtr), FByteSize(Other->FByteSize), FDataOffset(Other->FDataOffset),
      FDataContainer(Other->FDataContainer) {
  AssignData(static_cast<ISLData*>(Other));
  if (FDataContainer) FDataContainer->AddReff(true);
}

// Releases the block using the current FOwnsData, which RemoveOwnerShip may have cleared.
TSLGenericBuffer::~TSLGenericBuffer() {
  if (FDataContainer) {
    FDataContainer->RemoveReff(FOwnsData);
    FDataContainer = nullptr;
  }
}

// Does nothing at this level; TSLMemoryBuffer recomputes FDataPtr from the block.
void TSLGenericBuffer::RefreshDataPointer() {}

void TSLGenericBuffer::Changed() {
  RefreshDataPointer();
  FChangeNotify.Invoke();
}

// The new block is counted before the old one is released, so swapping to the block already held
// never lets its count reach zero in between. SetDataContainer runs after FDataContainer is set.
// Passing null leaves the buffer without a block.
void TSLGenericBuffer::SwapDataContainer(TSLSmartBuffer* ANew) {
  TSLSmartBuffer* old = FDataContainer;
  if (ANew) ANew->AddReff(FOwnsData);
  FDataContainer = ANew;
  SetDataContainer(ANew);
  if (old) old->RemoveReff(FOwnsData);
}

// Returns true only when it replaced the block. It returns false with no block, and false when
// WritableBy allows writing in place. Clone(PreserveData) makes the private block, and Changed
// then refreshes FDataPtr and notifies listeners.
bool TSLGenericBuffer::MakeUnique(bool PreserveData) {
  TSLSmartBuffer* old = FDataContainer;
  if (old == nullptr) return false;
  // Only the block's sole owner writes in place; a holder that gave up
  // ownership never writes under an owner.
  if (old->WritableBy(FOwnsData)) return false;
  TSLSmartBuffer* fresh = old->Clone(PreserveData);
  SwapDataContainer(fresh);
  Changed();
  return true;
}

// Takes OtherBuffer's view: this buffer then shares its block (swapped in only when it differs),
// its offset and its data pointer. The shown size is read before any swap. Where this buffer
// counts the header in its byte size, the offset is added: if the other buffer shows 1000 bytes at
// offset 44, FByteSize becomes 1044. FDataPtr is copied last, after Changed.
void TSLGenericBuffer::Assign(const TRef<ISLDataBuffer>& OtherBuffer) {
  KvAssert(OtherBuffer != nullptr, "SLSimpleDataBuffer");
  AssignData(static_cast<ISLData*>(OtherBuffer.get()));
  if (!OtherBuffer.As<ISLGenericBuffer>()) throw EIntfCastError();
  auto& other = GenericBufferOf(OtherBuffer.get());
  // A buffer that reads its format from the block takes only such blocks.
  if (ByteSizeIncludesOffset() && !other.ByteSizeIncludesOffset()) throw EIntfCastError();
  const uint32_t shown = other.GetByteSize();
  if (&other != this && other.FDataContainer != FDataContainer) {
    SwapDataContainer(other.FDataContainer);
    FDataOffset = other.FDataOffset;
    Changed();
  }
  FDataOffset = other.FDataOffset;
  FByteSize = ByteSizeIncludesOffset() ? shown + FDataOffset : shown;
  FDataPtr = other.FDataPtr;
}

// Compares bytes: sizes first, then memcmp only for a non-zero size. Two empty buffers therefore
// compare equal without their pointers, which may be null, being touched.
bool TSLGenericBuffer::IsEqual(const TRef<ISLDataBuffer>& Other) {
  KvAssert(Other != nullptr, "SLSimpleDataBuffer");
  const uint32_t n = GetByteSize();
  if (n != Other->GetByteSize()) return false;
  return n == 0 || std::memcmp(ByteRead(), Other->ByteRead(), n) == 0;
}

// Without a block there is no proxy and null is returned.
TRef<ISLSmartBufferProxy> TSLGenericBuffer::GetProxy(const TSLSmartBufferProxyClass& AProxyClass,
                                                     const TVariantArray& AParameters) {
  return FDataContainer ? FDataContainer->GetProxy(AProxyClass, AParameters) : nullptr;
}

// ReadWrite maps to ByteModify (private copy that keeps the contents) and Write alone maps to
// ByteWrite (private copy without the contents). Every other mode, Read included, maps to
// ByteRead, which never copies.
TRef<ISLDataBufferAccess> TSLGenericBuffer::ByteData(TBufferAccessModes AMode) {
  std::function<uint8_t*()> f;
  if (AMode == TBufferAccessModes::ReadWrite())
    f = [this] { return ByteModify(); };
  else if (AMode == TBufferAccessModes{TBufferAccessMode::Write})
    f = [this] { return ByteWrite(); };
  else
    f = [this] { return ByteRead(); };
  return TRef<ISLDataBufferAccess>(new TSLDataBufferAccess(GetDataBufferIntf(), std::move(f)));
}

// Each call makes a new stamp object, but all of them act on the same block, so a number set
// through one is read through another.
TRef<ISLSequenceStamp> TSLGenericBuffer::GetSequenceStamp() {
  return TRef<ISLSequenceStamp>(new TSLSequenceStamp(this));
}

// Offsets and count are bytes. A count below 1 returns before any check; otherwise each range must
// lie within its buffer, so offset 90 with count 20 in a 100-byte buffer raises the index error.
// The destination pointer is taken first: when ADest is this buffer, ByteModify may swap the
// block, and the source pointer read afterwards then points into that same new block.
void TSLGenericBuffer::CopyBytes(int64_t ASourceOffset, ISLDataBuffer& ADest, int64_t ADestOffset, int64_t ACount) {
  if (ACount < 1) return;
  if (ASourceOffset < 0 || ASourceOffset + ACount > static_cast<int64_t>(GetByteSize())) RaiseIndexError(ASourceOffset);
  if (ADestOffset < 0 || ADestOffset + ACount > static_cast<int64_t>(ADest.GetByteSize())) RaiseIndexError(ADestOffset);
  uint8_t* d = ADest.ByteModify() + ADestOffset;
  const uint8_t* s = ByteRead() + ASourceOffset;
  // Within one block the ranges may overlap: copied as from the unchanged source.
  if (KvOverlaps(s, static_cast<uint64_t>(ACount), d, static_cast<uint64_t>(ACount))) KvMoveBytes(s, d, ACount);
  else KvCopyBytes(s, d, ACount);
}

// Indices pass through unchanged as byte offsets, which matches the generic buffer, whose items
// are bytes (GetSize equals GetByteSize).
void TSLGenericBuffer::CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) {
  KvAssert(ADest != nullptr, "SLSimpleDataBuffer");
  CopyBytes(ASourceIndex, *ADest, ADestIndex, ACount);
}

TRef<ISLData> TSLGenericBuffer::MakeCopy() {
  // The generic level has no copying factory of its own: share through a
  // plain memory view of the same block.
  throw EAbstractError();
}

// Writes exactly GetByteSize bytes and nothing else, so the file carries no size or format, and an
// empty buffer leaves an empty file. The unique_ptr closes the file on every path, including the
// ones that throw.
void TSLGenericBuffer::SaveToFile(const std::string& AFileName) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(AFileName.c_str(), "wb"), &std::fclose);
  if (!f) throw std::runtime_error("Cannot create file \"" + AFileName + "\"");
  const uint32_t n = GetByteSize();
  if (n > 0 && std::fwrite(ByteRead(), 1, n, f.get()) != n)
    throw std::runtime_error("Stream write error");
}

// The buffer's current byte size decides how much is read: the file must hold at least that many
// bytes, and any bytes beyond them are ignored. ByteWrite makes the block private without keeping
// its contents, since they are overwritten. A short file raises after part of the buffer may
// already be filled.
void TSLGenericBuffer::LoadFromFile(const std::string& AFileName) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(AFileName.c_str(), "rb"), &std::fclose);
  if (!f) throw std::runtime_error("Cannot open file \"" + AFileName + "\"");
  const uint32_t n = GetByteSize();
  if (n == 0) return;
  uint8_t* p = ByteWrite();
  if (std::fread(p, 1, n, f.get()) != n) throw std::runtime_error("Stream read error");
}

// Runs at most once: after FOwnsData is cleared, further calls do nothing. The block is told only
// while one is held.
void TSLGenericBuffer::RemoveOwnerShip() {
  if (FOwnsData) {
    if (FDataContainer) FDataContainer->RemoveOwnerShip();
    FOwnsData = false;
  }
}

// Reads in this order: the class hook, the Data bytes, the SequenceStamp object, then the base
// data state. The access is opened in Write mode, so its pointer comes from ByteWrite when the
// bytes are copied, which is after any resize below.
void TSLGenericBuffer::SerializationRead(IReader& AReader) {
  TRef<ISLDataBufferAccess> access = ByteData({TBufferAccessMode::Write});
  SerializationReadHook(AReader);
  AReader.ReadBytes("Data", [&](const uint8_t* AData, size_t ASize) {
    // A buffer made empty by its class factory takes the stored size.
    if (GetByteSize() == 0 && ASize > 0) {
      auto* linear = InterfaceCast<ISLLinearDataBuffer>(this);
      auto* mem = InterfaceCast<TSLMemoryBuffer>(this);
      if (linear && mem) {
        // Resize takes items: 24 stored bytes with 8-byte items give 3 items, while 20 bytes raise
        // the serialization error.
        const uint32_t item = mem->GetItemSize();
        if (ASize % item != 0 || ASize > UINT32_MAX)
          throw ESerializationError("Serialized buffer data does not hold whole items");
        linear->Resize(static_cast<uint32_t>(ASize / item), false);
      }
    }
    // Copies at most the buffer's size. Extra stored bytes are dropped, and a shorter record
    // leaves the tail of the block unwritten.
    const size_t n = ASize < GetByteSize() ? ASize : GetByteSize();
    if (n == 0) return;
    KvCopyBytes(AData, access->BytePointer(), static_cast<int64_t>(n));
  });
  AReader.ReadObject("SequenceStamp", [&](IReader& r) {
    auto stamp = GetSequenceStamp();
    bool available;
    // Each field is applied only when the record holds it.
    if (r.ReadBool("Available", available)) stamp->SetAvailable(available);
    int64_t number;
    if (r.ReadInt64("BufferNumber", number)) stamp->SetBufferNumber(number);
  });
  TSLData::SerializationRead(AReader);
}

// Written with Available always true and the current buffer number. The Data record holds exactly
// GetByteSize bytes from a Read access, so writing never makes the block private.
void TSLGenericBuffer::SerializationWrite(IWriter& AWriter) {
  TRef<ISLDataBufferAccess> access = ByteData({TBufferAccessMode::Read});
  TSLData::SerializationWrite(AWriter);
  SerializationWriteHook(AWriter);
  const int64_t number = GetSequenceStamp()->GetBufferNumber();
  AWriter.WriteObject("SequenceStamp", [&](IWriter& w) {
    w.WriteBool("Available", true);
    w.WriteInt64("BufferNumber", number);
  });
  AWriter.WriteBytes("Data", access->BytePointer(), GetByteSize());
}

// ---------------------------------------------------------------- memory buffers
TSLMemoryBuffer::TSLMemoryBuffer(ISLData* AOther, TSLSmartBuffer* ADataContainer, uint32_t ASize, uint32_t ADataOffset)
    : TSLGenericBuffer(AOther, ADataContainer, ASize, ADataOffset) {}

// Recomputed from the current block, so it follows every swap that is followed by Changed. It is
// null when there is no block or the block has no data.
void TSLMemoryBuffer::RefreshDataPointer() {
  auto* base = FDataContainer ? static_cast<uint8_t*>(FDataContainer->GetData()) : nullptr;
  FDataPtr = base ? base + FDataOffset : nullptr;
}

// Null when the block is absent or is not a memory block.
TSLSmartMemoryBuffer* TSLMemoryBuffer::MemoryBuffer() const { return InterfaceCast<TSLSmartMemoryBuffer>(FDataContainer); }

// The item size comes from the virtual GetItemSize, so typed subclasses get blocks sized in their
// own items: 10 items of 8 bytes make an 80-byte block.
TSLSmartMemoryBuffer* TSLMemoryBuffer::CreateDataContainer(uint64_t ACount) {
  return new TSLSmartMemoryBuffer(CheckedByteSize(ACount, GetItemSize()));
}

// For example, a 100-byte block with offset 44 leaves 56 bytes; an offset at or past the block's
// end leaves 0.
uint64_t TSLMemoryBuffer::BlockCapacity() const {
  if (!FDataContainer) return 0;
  const uint64_t s = FDataContainer->GetSize();
  return s > FDataOffset ? s - FDataOffset : 0;
}

// The new block is sized in bytes, and the buffer shows all of it from offset 0.
TRef<TSLMemoryBuffer> TSLMemoryBuffer::CreateSize(uint32_t ASize) {
  return TRef<TSLMemoryBuffer>(new TSLMemoryBuffer(nullptr, new TSLSmartMemoryBuffer(ASize), ASize));
}

// Shares Other's block; no bytes are copied until one of the two buffers writes.
TRef<TSLMemoryBuffer> TSLMemoryBuffer::CreateEx(TSLMemoryBuffer& Other) { return TRef<TSLMemoryBuffer>(new TSLMemoryBuffer(&Other)); }

TRef<ISLData> TSLMemoryBuffer::MakeCopy() { return TRef<ISLData>(static_cast<ISLData*>(new TSLMemoryBuffer(this))); }

// Size is in items, and the result tells whether the shown size changed. The cases, in order: 0
// empties the view but keeps the block; an equal size does nothing; a smaller size with
// PreserveData only shortens the view; a larger size with PreserveData stays in the block when
// this buffer may write it and its capacity suffices. Any other case allocates a block of Size
// items.
bool TSLLinearMemoryBuffer::Resize(uint32_t Size, bool PreserveData) {
  const uint32_t n = GetItemSize();
  if (Size == 0) {
    FByteSize = 0;
    Changed();
    return true;
  }
  if (Size == GetSize()) return false;
  const uint32_t bytes = CheckedByteSize(Size, n);
  if (PreserveData && Size < GetSize()) {
    FByteSize = bytes;
    Changed();
    return true;
  }
  // For example, 4 doubles in a 96-byte block that may be written in place grow to 10 (80 bytes)
  // without a new block.
  if (PreserveData && WritesInPlace() && bytes <= BlockCapacity()) {
    FByteSize = bytes;
    Changed();
    return true;
  }
  // For example, growing 6 doubles (48 bytes of capacity) to 10 copies the 48 bytes into a new
  // 80-byte block. Without PreserveData nothing is copied, even when shrinking.
  TSLSmartMemoryBuffer* fresh = CreateDataContainer(Size);
  if (PreserveData && FDataContainer) {
    const uint64_t have = BlockCapacity();
    const uint64_t copy = have < bytes ? have : bytes;
    if (copy > 0) KvCopyBytes(static_cast<uint8_t*>(FDataContainer->GetData()) + FDataOffset, fresh->GetData(), static_cast<int64_t>(copy));
  }
  // The new block starts at its own byte 0, so the offset is reset before the swap, and Changed
  // then points FDataPtr at the new block.
  FDataOffset = 0;
  SwapDataContainer(fresh);
  FByteSize = bytes;
  Changed();
  return true;
}

}  // namespace kv
