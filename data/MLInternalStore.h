// Storage blocks of media buffers: the media block carries a time stamp with
// the samples; the audio block holds the 40-byte wave-format header followed
// by the PCM frames.
#pragma once

#include <cstdint>

#include "data/SLInternalStore.h"

namespace kv {

class TMLSmartMediaBuffer : public TSLSmartBuffer {
public:
  TMLSmartMediaBuffer() = default;
  // Copies Other's time fields.
  TMLSmartMediaBuffer(TMLSmartMediaBuffer& Other, bool Preserve);

  TSLSmartBuffer* Clone(bool Preserve) override;
  const char* ClassName() const override { return "TMLSmartMediaBuffer"; }
  virtual void SetTimeData(TMLSmartMediaBuffer& AOther);

  bool GetTimeStampAvailable() const { return FTimeStampAvailable.load(std::memory_order_relaxed); }
  void SetTimeStampAvailable(bool AValue) { FTimeStampAvailable.store(AValue, std::memory_order_relaxed); }
  int64_t GetTimeStampBegin();
  void SetTimeStampBegin(int64_t AValue);
  int64_t GetTimeStampEnd();
  void SetTimeStampEnd(int64_t AValue);

protected:
  // The inherited clone (a block of the concrete class without time data).
  virtual TSLSmartBuffer* CloneBlock(bool Preserve);

private:
  std::atomic<bool> FTimeStampAvailable{false};
  int64_t FTimeStampBegin = 0;
  int64_t FTimeStampEnd = 0;
};

class TALSmartAudioBuffer : public TMLSmartMediaBuffer {
public:
  explicit TALSmartAudioBuffer(uint32_t ASize);
  TALSmartAudioBuffer(const void* AData, uint32_t ASize);
  // Time fields and the header always; the samples only when Preserve.
  TALSmartAudioBuffer(TALSmartAudioBuffer& Other, bool Preserve);
  static TALSmartAudioBuffer* CreateData(const void* AData, uint32_t ASize) { return new TALSmartAudioBuffer(AData, ASize); }

  uint32_t GetSize() const override { return FSize; }
  void* GetData() const override { return FDataPtr; }
  const char* ClassName() const override { return "TALSmartAudioBuffer"; }
  void* GetRawData() const { return FDataPtr; }
  void* RawData() const { return FDataPtr; }
  uint32_t AllocatedSize() const { return FSize; }
  void CopyFrom(const TALSmartAudioBuffer& Other);
  void ReleaseMemory() {}

protected:
  ~TALSmartAudioBuffer() override;
  TSLSmartBuffer* CloneBlock(bool Preserve) override;

private:
  void* FDataPtr = nullptr;
  uint32_t FSize = 0;
};

}  // namespace kv
