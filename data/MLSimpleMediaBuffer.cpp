#include "data/MLSimpleMediaBuffer.h"

namespace kv {

namespace {
class TMLTimeStamp final : public TInterfacedObject, public IMLTimeStamp {
public:
  explicit TMLTimeStamp(TMLMediaBuffer* ABuffer) : FHold(ABuffer->GetDataBufferIntf()), FIntBuffer(ABuffer) {}
  bool GetAvailable() override { auto* b = FIntBuffer->MediaBlock(); return b ? b->GetTimeStampAvailable() : false; }
  void SetAvailable(bool AValue) override { if (auto* b = FIntBuffer->MediaBlock()) b->SetTimeStampAvailable(AValue); }
  int64_t GetBeginTime() override { auto* b = FIntBuffer->MediaBlock(); return b ? b->GetTimeStampBegin() : 0; }
  void SetBeginTime(int64_t AValue) override { if (auto* b = FIntBuffer->MediaBlock()) b->SetTimeStampBegin(AValue); }
  int64_t GetEndTime() override { auto* b = FIntBuffer->MediaBlock(); return b ? b->GetTimeStampEnd() : 0; }
  void SetEndTime(int64_t AValue) override { if (auto* b = FIntBuffer->MediaBlock()) b->SetTimeStampEnd(AValue); }

private:
  TRef<ISLDataBuffer> FHold;
  TMLMediaBuffer* FIntBuffer;
};
}  // namespace

TRef<IMLTimeStamp> TMLMediaBuffer::GetTimeStamp() { return TRef<IMLTimeStamp>(new TMLTimeStamp(this)); }

}  // namespace kv
