#include "data/MLInternalStore.h"

#include <cstring>

#include "data/SLExceptions.h"
#include "kernels/Aligned.h"

namespace kv {

TMLSmartMediaBuffer::TMLSmartMediaBuffer(TMLSmartMediaBuffer& Other, bool) {
  FTimeStampAvailable.store(Other.GetTimeStampAvailable(), std::memory_order_relaxed);
  FTimeStampBegin = Other.GetTimeStampBegin();
  FTimeStampEnd = Other.GetTimeStampEnd();
}

TSLSmartBuffer* TMLSmartMediaBuffer::CloneBlock(bool Preserve) { return TSLSmartBuffer::Clone(Preserve); }

TSLSmartBuffer* TMLSmartMediaBuffer::Clone(bool Preserve) {
  EnterWrite();
  struct TLeave { TMLSmartMediaBuffer* B; ~TLeave() { B->LeaveWrite(); } } leave{this};
  TSLSmartBuffer* fresh = CloneBlock(Preserve);
  if (auto* m = InterfaceCast<TMLSmartMediaBuffer>(fresh)) m->SetTimeData(*this);
  return fresh;
}

void TMLSmartMediaBuffer::SetTimeData(TMLSmartMediaBuffer& AOther) {
  const bool available = AOther.GetTimeStampAvailable();
  const int64_t b = AOther.GetTimeStampBegin();
  const int64_t e = AOther.GetTimeStampEnd();
  EnterWrite();
  SetTimeStampAvailable(available);
  FTimeStampBegin = b;
  FTimeStampEnd = e;
  LeaveWrite();
}

int64_t TMLSmartMediaBuffer::GetTimeStampBegin() { EnterRead(); int64_t v = FTimeStampBegin; LeaveRead(); return v; }
void TMLSmartMediaBuffer::SetTimeStampBegin(int64_t AValue) { EnterWrite(); FTimeStampBegin = AValue; LeaveWrite(); }
int64_t TMLSmartMediaBuffer::GetTimeStampEnd() { EnterRead(); int64_t v = FTimeStampEnd; LeaveRead(); return v; }
void TMLSmartMediaBuffer::SetTimeStampEnd(int64_t AValue) { EnterWrite(); FTimeStampEnd = AValue; LeaveWrite(); }

TALSmartAudioBuffer::TALSmartAudioBuffer(uint32_t ASize) : FDataPtr(AllocateBlockMemory(ASize)), FSize(ASize) {}

TALSmartAudioBuffer::TALSmartAudioBuffer(const void* AData, uint32_t ASize) : TALSmartAudioBuffer(ASize) {
  if (AData && ASize) std::memcpy(FDataPtr, AData, ASize);
}

TALSmartAudioBuffer::TALSmartAudioBuffer(TALSmartAudioBuffer& Other, bool Preserve)
    : TMLSmartMediaBuffer(Other, Preserve), FDataPtr(AllocateBlockMemory(Other.FSize)), FSize(Other.FSize) {
  // The header always travels; never more than the source holds.
  const uint32_t n = Preserve ? FSize : (FSize < 40 ? FSize : 40);
  if (n) std::memcpy(FDataPtr, Other.FDataPtr, n);
}

TALSmartAudioBuffer::~TALSmartAudioBuffer() {
  FreeBlockMemory(FDataPtr, FSize);
  FDataPtr = nullptr;
}

TSLSmartBuffer* TALSmartAudioBuffer::CloneBlock(bool Preserve) { return new TALSmartAudioBuffer(*this, Preserve); }

void TALSmartAudioBuffer::CopyFrom(const TALSmartAudioBuffer& Other) {
  const uint32_t n = FSize < Other.FSize ? FSize : Other.FSize;
  if (n) std::memmove(FDataPtr, Other.FDataPtr, n);
}

}  // namespace kv
