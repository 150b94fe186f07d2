// Sample buffers: data objects showing a run of bytes kept in a shared
// storage block (copy on write), with the typed buffers of the signal model:
// block (bytes), real (double), integer (int32), complex (two doubles), real
// matrix and the list of real buffers.
//
// Constructors are static factories returning counted references, named by
// what they build from (CreateSize, CreateData, CreateUniversal, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/SLData.h"
#include "data/SLExceptions.h"
#include "data/SLInternalStore.h"
#include "platform/Containers.h"

namespace kv {

// The complex record of the pin framework: the item of the complex buffer
// and the element of every 64fc kernel vector.
struct TOWRealComplex {
  double Real;
  double Imaginary;
  bool operator==(const TOWRealComplex&) const = default;
};
static_assert(sizeof(TOWRealComplex) == 16);

class TSLGenericBuffer;
class ISLDataBuffer;
class ISLRealBuffer;
class ISLIntegerBuffer;
class ISLComplexBuffer;
class ISLBlockBuffer;

class ISLSequenceStamp : public virtual IInterface {
public:
  virtual bool GetAvailable() = 0;
  virtual void SetAvailable(bool AValue) = 0;
  virtual int64_t GetBufferNumber() = 0;
  virtual void SetBufferNumber(int64_t AValue) = 0;
};

class ISLDataBufferAccess : public virtual IInterface {
public:
  virtual uint8_t* BytePointer() = 0;
  virtual uint32_t GetByteSize() = 0;
};
class ISLBasicBufferAccess : public virtual ISLDataBufferAccess {
public:
  virtual uint32_t GetSize() = 0;
};
template <class TItem>
class ISLTypedBufferAccess : public virtual ISLBasicBufferAccess {
public:
  virtual TItem* ItemPointer() = 0;
};
using ISLBlockBufferAccess = ISLTypedBufferAccess<uint8_t>;
using ISLRealBufferAccess = ISLTypedBufferAccess<double>;
using ISLIntegerBufferAccess = ISLTypedBufferAccess<int32_t>;
using ISLComplexBufferAccess = ISLTypedBufferAccess<TOWRealComplex>;
class ISLRealMatrixBufferAccess : public virtual ISLTypedBufferAccess<double> {
public:
  virtual int32_t GetCols() = 0;
  virtual int32_t GetRows() = 0;
};

class ISLDataBuffer : public virtual ISLData {
public:
  virtual void Assign(const TRef<ISLDataBuffer>& OtherBuffer) = 0;
  virtual bool IsEqual(const TRef<ISLDataBuffer>& Other) = 0;
  virtual TRef<ISLSmartBufferProxy> GetProxy(const TSLSmartBufferProxyClass& AProxyClass,
                                             const TVariantArray& AParameters) = 0;
  virtual TRef<ISLDataBufferAccess> ByteData(TBufferAccessModes AMode) = 0;
  virtual uint8_t* ByteRead() = 0;
  virtual uint8_t* ByteWrite() = 0;
  virtual uint8_t* ByteModify() = 0;
  virtual uint32_t GetByteSize() = 0;
  virtual uint32_t GetSize() = 0;
  virtual TRef<ISLSequenceStamp> GetSequenceStamp() = 0;
  // Copies ACount items from ASourceIndex of this buffer into ADest at
  // ADestIndex (the destination made private first, keeping its contents).
  // Items are the buffer's own (bytes, doubles, frames, ...); a range outside
  // either buffer raises ERangeError; a count below 1 copies nothing.
  virtual void CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) = 0;
  void CopySamplesTo(int32_t AOwnIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) {
    CopyRange(AOwnIndex, ADest, ADestIndex, ACount);
  }
  virtual void Unique(bool PreserveData) = 0;
  virtual bool MakeUnique(bool PreserveData) = 0;
  virtual void SaveToFile(const std::string& AFileName) = 0;
  virtual void LoadFromFile(const std::string& AFileName) = 0;
};

// Marks objects whose instance is a TSLGenericBuffer.
class ISLGenericBuffer : public virtual ISLDataBuffer {};

class ISLLinearDataBuffer : public virtual ISLDataBuffer {
public:
  // Size in items.
  virtual bool Resize(uint32_t Size, bool PreserveData) = 0;
};

// ---------------------------------------------------------------- generic buffer
class TSLGenericBuffer : public TSLData, public virtual ISLGenericBuffer {
public:
  // ISLDataBuffer
  void Assign(const TRef<ISLDataBuffer>& OtherBuffer) override;
  bool IsEqual(const TRef<ISLDataBuffer>& Other) override;
  TRef<ISLSmartBufferProxy> GetProxy(const TSLSmartBufferProxyClass& AProxyClass,
                                     const TVariantArray& AParameters) override;
  TRef<ISLDataBufferAccess> ByteData(TBufferAccessModes AMode) override;
  uint8_t* ByteRead() override { return FDataPtr; }
  uint8_t* ByteWrite() override { Unique(false); return FDataPtr; }
  uint8_t* ByteModify() override { Unique(true); return FDataPtr; }
  uint32_t GetByteSize() override { return FByteSize; }
  uint32_t GetSize() override { return FByteSize; }
  TRef<ISLSequenceStamp> GetSequenceStamp() override;
  void CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) override;
  void Unique(bool PreserveData) override { MakeUnique(PreserveData); }
  bool MakeUnique(bool PreserveData) override;
  void SaveToFile(const std::string& AFileName) override;
  void LoadFromFile(const std::string& AFileName) override;
  TRef<ISLData> MakeCopy() override;
  ISLDataBuffer* DataBufferIntf() override { return this; }

  // ISerializable
  void SerializationRead(IReader& AReader) override;
  void SerializationWrite(IWriter& AWriter) override;

  virtual void RemoveOwnerShip();
  bool OwnsData() const { return FOwnsData; }
  // True when this buffer may write into its block in place (see
  // TSLSmartBuffer::WritableBy); false without a block.
  bool WritesInPlace() const { return FDataContainer && FDataContainer->WritableBy(FOwnsData); }
  TRef<ISLDataBuffer> GetDataBufferIntf() { return TRef<ISLDataBuffer>(static_cast<ISLDataBuffer*>(this)); }
  TMultiProc& ChangeNotify() { return FChangeNotify; }
  TSLSmartBuffer* DataContainer() const { return FDataContainer; }
  // Offset of the shown bytes within the block (the header of an audio block
  // viewed as samples); 0 for plain blocks.
  uint32_t DataOffset() const { return FDataOffset; }
  // RefreshDataPointer, then every change procedure.
  void Changed();

protected:
  // Registers as owner of ADataContainer (which may be nil).
  TSLGenericBuffer(ISLData* AOther, TSLSmartBuffer* ADataContainer, uint32_t ASize, uint32_t ADataOffset = 0);
  // Shares Other's block.
  explicit TSLGenericBuffer(TSLGenericBuffer* Other);
  ~TSLGenericBuffer() override;

  // True where the byte size counts the block's header too (audio buffers).
  virtual bool ByteSizeIncludesOffset() const { return false; }
  virtual void SerializationReadHook(IReader&) {}
  virtual void SerializationWriteHook(IWriter&) {}
  virtual void RefreshDataPointer();
  virtual void SetDataContainer(TSLSmartBuffer* AContainer) { FDataContainer = AContainer; }
  // Replaces the block: this buffer leaves the old one and holds the new one.
  void SwapDataContainer(TSLSmartBuffer* ANew);
  // Byte copy used by CopyRange for other destinations.
  void CopyBytes(int64_t ASourceOffset, ISLDataBuffer& ADest, int64_t ADestOffset, int64_t ACount);

  uint8_t* FDataPtr = nullptr;
  uint32_t FByteSize = 0;
  uint32_t FDataOffset = 0;
  TMultiProc FChangeNotify;
  TSLSmartBuffer* FDataContainer = nullptr;
  bool FOwnsData = true;
};

// The generic buffer behind a data object, or EIntfCastError.
TSLGenericBuffer& GenericBufferOf(ISLData* AData);

// ---------------------------------------------------------------- memory buffers
class TSLMemoryBuffer : public TSLGenericBuffer {
public:
  static TRef<TSLMemoryBuffer> CreateSize(uint32_t ASize);
  static TRef<TSLMemoryBuffer> CreateEx(TSLMemoryBuffer& Other);
  TRef<ISLData> MakeCopy() override;
  virtual uint32_t GetItemSize() const { return 1; }
  uint32_t GetCharSize() const { return FByteSize; }
  // The block as a memory block (nil when the buffer views another kind).
  TSLSmartMemoryBuffer* MemoryBuffer() const;

protected:
  TSLMemoryBuffer(ISLData* AOther, TSLSmartBuffer* ADataContainer, uint32_t ASize, uint32_t ADataOffset = 0);
  explicit TSLMemoryBuffer(TSLMemoryBuffer* Other) : TSLGenericBuffer(Other) {}
  // A new memory block of ACount items; a byte size beyond 32 bits raises EOutOfMemory.
  virtual TSLSmartMemoryBuffer* CreateDataContainer(uint64_t ACount);
  // Bytes of the block available to this buffer.
  uint64_t BlockCapacity() const;
  void RefreshDataPointer() override;
};

class TSLLinearMemoryBuffer : public TSLMemoryBuffer, public virtual ISLLinearDataBuffer {
public:
  bool Resize(uint32_t Size, bool PreserveData) override;

protected:
  using TSLMemoryBuffer::TSLMemoryBuffer;
};

// Byte size of ACount items of AItemSize bytes; EOutOfMemory beyond 32 bits.
uint32_t CheckedByteSize(uint64_t ACount, uint64_t AItemSize);

// Registers the buffer classes with the class registry (called once at start;
// later calls do nothing).
void SLSimpleDataBufferInit();

}  // namespace kv

#include "data/SLTypedBuffers.h"
