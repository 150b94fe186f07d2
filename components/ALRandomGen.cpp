#include "components/ALRandomGen.h"

#include <algorithm>

#include "kernels/ipps.h"

namespace kv {

namespace {
Ipp16s Bound16(int32_t AValue) { return Ipp16s(std::clamp<int32_t>(AValue, -32768, 32767)); }
}  // namespace

int32_t TALRandomGen::Low() const { return LockedGet(*FLock, FLow); }
void TALRandomGen::SetLow(int32_t AValue) {
  SetProperty(FLow, AValue, [this] {
    if (FLow > FHigh) FHigh = FLow;
  });
}

int32_t TALRandomGen::High() const { return LockedGet(*FLock, FHigh); }
void TALRandomGen::SetHigh(int32_t AValue) {
  SetProperty(FHigh, AValue, [this] {
    if (FHigh < FLow) FLow = FHigh;
  });
}

uint32_t TALRandomGen::Seed() const { return LockedGet(*FLock, FSeed); }
void TALRandomGen::SetSeed(uint32_t AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  // Every write restarts the sequence, the current value written again too;
  // listeners hear of a change only.
  FStateSeed = AValue;
  SetProperty(FSeed, AValue);
}

uint32_t TALRandomGen::StateSeed() const { return LockedGet(*FLock, FStateSeed); }

void TALRandomGen::ResetGenerator(int32_t) { FStateSeed = FSeed; }

void TALRandomGen::Generate(TRef<IALAudioBuffer>& ABuffer, bool&, bool&) {
  const uint32_t frames = FAudioFormat->GetBufferSize();
  TRef<ISLBlockBuffer> work = EnsureWorkBuffer(frames);
  unsigned int seed = FStateSeed;
  ippsRandUniform_Direct_16s(reinterpret_cast<Ipp16s*>(work->Write()), int(frames), Bound16(FLow), Bound16(FHigh),
                             &seed);
  FStateSeed = seed;
  CopyToChannels(work, ABuffer);
}

}  // namespace kv
