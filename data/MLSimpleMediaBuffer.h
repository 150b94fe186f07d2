// Media buffers: generic buffers whose storage block also carries a time
// stamp (availability flag, begin and end time) shared by every buffer that
// shows the block.
#pragma once

#include "data/MLInternalStore.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

class IMLTimeStamp : public virtual IInterface {
public:
  virtual bool GetAvailable() = 0;
  virtual void SetAvailable(bool AValue) = 0;
  virtual int64_t GetBeginTime() = 0;
  virtual void SetBeginTime(int64_t AValue) = 0;
  virtual int64_t GetEndTime() = 0;
  virtual void SetEndTime(int64_t AValue) = 0;
};

class IMLMediaBuffer : public virtual ISLDataBuffer {
public:
  virtual TRef<IMLTimeStamp> GetTimeStamp() = 0;
};

class TMLMediaBuffer : public TSLGenericBuffer, public virtual IMLMediaBuffer {
public:
  // The stamp reads the buffer's current block at each call.
  TRef<IMLTimeStamp> GetTimeStamp() override;
  TRef<IMLTimeStamp> TimeStamp() { return GetTimeStamp(); }
  TMLSmartMediaBuffer* MediaBlock() const { return InterfaceCast<TMLSmartMediaBuffer>(FDataContainer); }

protected:
  TMLMediaBuffer(ISLData* AOther, TSLSmartBuffer* ADataContainer, uint32_t ASize) : TSLGenericBuffer(AOther, ADataContainer, ASize) {}
  explicit TMLMediaBuffer(TMLMediaBuffer* Other) : TSLGenericBuffer(Other) {}
};

}  // namespace kv
