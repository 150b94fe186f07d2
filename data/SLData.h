// Data objects: reference-counted signal data carrying a list of custom
// entries (further data objects, copied with it and serialized with it).
#pragma once

#include <cstdint>

#include "platform/Containers.h"
#include "platform/RefCount.h"
#include "platform/Serialization.h"

namespace kv {

class TSLData;
class ISLDataBuffer;

class ISLData : public virtual IInterface {
public:
  // The same object as a sample buffer, or nil: what a dynamic_cast to
  // ISLDataBuffer answers, without its cost on the buffers themselves.
  virtual ISLDataBuffer* DataBufferIntf();
  // The implementing object itself.
  virtual TSLData* GetInstance() = 0;
  // A new object of the same class made by its copying constructor.
  virtual TRef<ISLData> MakeCopy() = 0;
  virtual void AddCustom(const TRef<ISLData>& AData) = 0;
  virtual int32_t GetCustomCount() = 0;
  virtual TRef<ISLData> GetCustom(int32_t AIndex) = 0;
};

class TSLData : public virtual ISLData, public virtual ISerializable {
public:
  TSLData() = default;
  TSLData(const TSLData&) = delete;
  TSLData& operator=(const TSLData&) = delete;

  // Replaces the custom entries by copies of AOther's (nil: none).
  void AssignData(const TRef<ISLData>& AOther);
  void AssignData(ISLData* AOther);

  TSLData* GetInstance() override { return this; }
  TRef<ISLData> GetDataIntf() { return TRef<ISLData>(static_cast<ISLData*>(this)); }
  TRef<ISLData> MakeCopy() override;  // abstract here: EAbstractError
  TRef<ISLData> MakeIntfCopy() { return MakeCopy(); }
  void AddCustom(const TRef<ISLData>& AData) override { FCustom.Add(AData); }
  int32_t GetCustomCount() override { return FCustom.Count(); }
  TRef<ISLData> GetCustom(int32_t AIndex) override { return FCustom.Get(AIndex); }

  void SerializationRead(IReader& AReader) override;
  void SerializationWrite(IWriter& AWriter) override;

protected:
  ~TSLData() override = default;
  TArrayList<TRef<ISLData>> FCustom;
};

}  // namespace kv
