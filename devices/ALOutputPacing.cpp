#include "devices/ALOutputPacing.h"

#include <algorithm>
#include <cassert>

namespace kv {

void TALOutputPacing::RestartPrefill() {
  FPrefillDone = false;
  FPrefillMs = 0;
  FLevel = 0;
  assert(Valid());
}

void TALOutputPacing::DeviceReset() {
  FWritten = 0;
  FLevel = 0;
  assert(Valid());
}

void TALOutputPacing::SkipPrefill() {
  FPrefillDone = true;
  FLevel = 0;
  assert(Valid());
}

void TALOutputPacing::BlockQueued(uint32_t AFrames) {
  FQueued += AFrames;
  assert(Valid());
}

void TALOutputPacing::BlockDequeued(uint32_t AFrames) {
  // A block queued before the queue was last emptied counted nothing.
  FQueued = std::max<int64_t>(0, FQueued - int64_t(AFrames));
  assert(Valid());
}

void TALOutputPacing::QueueCleared() {
  FQueued = 0;
  assert(Valid());
}

bool TALOutputPacing::BlockWritten(uint32_t AFrames, uint32_t ARate, uint32_t APrefillMs) {
  FWritten += AFrames;
  if (FPrefillDone) return false;
  // 32-bit product, integer division: a block's fraction of a millisecond is lost.
  const uint32_t ms = ARate ? static_cast<uint32_t>(AFrames * 1000u) / ARate : 0u;
  FPrefillMs += ms;
  assert(Valid());
  return FPrefillMs > static_cast<int64_t>(APrefillMs);
}

void TALOutputPacing::EndPrefill() {
  FLevel = static_cast<int64_t>(FWritten);
  FPrefillDone = true;
  assert(Valid());
}

bool TALOutputPacing::TrimBlock(int64_t& AInFlight, uint32_t AFrames) {
  if (AFrames == 0 || AInFlight <= FLevel + int64_t(kTrimBlocks) * AFrames) return false;
  AInFlight -= AFrames;
  FQueued = std::max<int64_t>(0, FQueued - int64_t(AFrames));
  FTrimmed += AFrames;
  assert(Valid());
  return true;
}

void TALOutputPacing::DeviceClosed(uint64_t ADroppedFrames) {
  FClosedDropped += ADroppedFrames;
}

int64_t TALOutputPacing::InFlight(uint64_t APosition) const {
  return std::max<int64_t>(0, static_cast<int64_t>(FWritten) - static_cast<int64_t>(APosition)) + FQueued;
}

int TALOutputPacing::PumpsForCompletion(uint32_t AFrames, size_t AHeadersLeft, uint64_t APosition) const {
  if (!FPrefillDone || FLevel <= 0 || AFrames == 0) return 1;
  const int64_t deficit = FLevel - InFlight(APosition);
  int n = deficit <= 0 ? 0
                       : static_cast<int>(std::min<int64_t>((deficit + AFrames / 2) / AFrames, kMaxPumpsPerCompletion));
  // A device about to run dry always asks for one more.
  if (n == 0 && AHeadersLeft == 0 && FQueued <= 0) n = 1;
  return n;
}

bool TALOutputPacing::Starved(size_t AHeadersAtDevice) const {
  return FPrefillDone && AHeadersAtDevice == 0 && FQueued <= 0;
}

bool TALOutputPacing::Trims() const { return FPrefillDone && FLevel > 0 && FQueued > 0; }

bool TALOutputPacing::Valid() const noexcept {
  if (FQueued < 0 || FLevel < 0 || FPrefillMs < 0) return false;
  if (!FPrefillDone && FLevel != 0) return false;
  return static_cast<uint64_t>(FLevel) <= FWritten;
}

}  // namespace kv
