#include "devices/ALOutputPacing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kv {

void TALOutputPacing::RestartPrefill() {
  FPrefillDone = false;
  FPrefillMs = 0;
  FPrefillEndMs = 0;
  FLevel = 0;
  Check();
}

void TALOutputPacing::DeviceReset() {
  FWritten = 0;
  FLevel = 0;
  Check();
}

void TALOutputPacing::SkipPrefill() {
  FPrefillDone = true;
  FPrefillEndMs = FPrefillMs;
  FLevel = 0;
  Check();
}

void TALOutputPacing::BlockQueued(uint32_t AFrames) {
  FQueued += AFrames;
  Check();
}

void TALOutputPacing::BlockDequeued(uint32_t AFrames) {
  // A block queued before the queue was last emptied counted nothing.
  FQueued = std::max<int64_t>(0, FQueued - int64_t(AFrames));
  Check();
}

void TALOutputPacing::QueueCleared() {
  FQueued = 0;
  Check();
}

bool TALOutputPacing::BlockWritten(uint32_t AFrames, uint32_t ARate, uint32_t APrefillMs) {
  FWritten += AFrames;
  if (FPrefillDone) {
    Check();
    return false;
  }
  // Integer division: a block's fraction of a millisecond is lost.
  const uint64_t ms = ARate ? static_cast<uint64_t>(AFrames) * 1000u / ARate : 0u;
  FPrefillMs += static_cast<int64_t>(ms);
  Check();
  return FPrefillMs > static_cast<int64_t>(APrefillMs);
}

void TALOutputPacing::EndPrefill() {
  FLevel = static_cast<int64_t>(FWritten);
  FPrefillDone = true;
  FPrefillEndMs = FPrefillMs;
  Check();
}

bool TALOutputPacing::TrimBlock(int64_t& AInFlight, uint32_t AFrames) {
  if (AFrames == 0 || AInFlight <= FLevel + int64_t(kTrimBlocks) * AFrames) return false;
  // The last block queued stays: the next completion comes from it.
  if (FQueued <= int64_t(AFrames)) return false;
  AInFlight -= AFrames;
  FQueued = std::max<int64_t>(0, FQueued - int64_t(AFrames));
  FTrimmed += AFrames;
  Check();
  return true;
}

void TALOutputPacing::DeviceClosed(uint64_t ADroppedFrames) {
  FClosedDropped += ADroppedFrames;
  Check();
}

int64_t TALOutputPacing::InFlight(uint64_t APosition) const {
  return std::max<int64_t>(0, static_cast<int64_t>(FWritten) - static_cast<int64_t>(APosition)) + FQueued;
}

int TALOutputPacing::PumpsForCompletion(uint32_t AFrames, size_t AHeadersLeft, uint64_t APosition,
                                        uint64_t AOwed) const {
  if (!FPrefillDone || FLevel <= 0 || AFrames == 0) return 1;
  // Nothing left at the device and nothing queued: no other completion
  // comes to ask, whatever became of the asks before.
  const bool runningDry = AHeadersLeft == 0 && FQueued <= 0;
  // Twice the level at the device, asked for or queued, whatever the
  // position says: a device that keeps no time tells everything written as
  // played at once, and each of its completions asking again would
  // multiply them.  Running dry, it gets one block, as many as it played.
  const uint64_t blocks = std::min<uint64_t>(uint64_t(AHeadersLeft) + AOwed, uint64_t(INT32_MAX));
  const int64_t listed = static_cast<int64_t>(blocks) * AFrames + FQueued;
  if (listed >= 2 * FLevel) return runningDry ? 1 : 0;
  const int64_t deficit = FLevel - InFlight(APosition);
  const int n = deficit <= 0 ? 0
                             : static_cast<int>(std::min<int64_t>((deficit + AFrames / 2) / AFrames,
                                                                  kMaxPumpsPerCompletion));
  return runningDry ? std::max(n, 1) : n;
}

bool TALOutputPacing::Starved(size_t AHeadersAtDevice) const {
  return FPrefillDone && AHeadersAtDevice == 0 && FQueued <= 0;
}

bool TALOutputPacing::Trims() const { return FPrefillDone && FLevel > 0 && FQueued > 0; }

bool TALOutputPacing::Valid() const noexcept {
  if (FQueued < 0 || FLevel < 0 || FPrefillMs < 0) return false;
  if (!FPrefillDone && FLevel != 0) return false;
  if (FPrefillDone && FPrefillMs != FPrefillEndMs) return false;
  return static_cast<uint64_t>(FLevel) <= FWritten;
}

void TALOutputPacing::Check() const noexcept {
  if (Valid()) return;
  std::fprintf(stderr,
               "TALOutputPacing: invariant broken (prefill done %d, %lld ms, %lld ms at its end; written %llu, "
               "queued %lld, level %lld)\n",
               FPrefillDone ? 1 : 0, static_cast<long long>(FPrefillMs), static_cast<long long>(FPrefillEndMs),
               static_cast<unsigned long long>(FWritten), static_cast<long long>(FQueued),
               static_cast<long long>(FLevel));
  std::abort();
}

// ---------------------------------------------------------------- blocks asked for

void TALAskedBlocks::Age(TClock::time_point ANow) {
  if (FOlder == 0 && FNewer == 0) {
    FNewerSince = ANow;  // nothing to age: a generation begins
    return;
  }
  const auto elapsed = ANow - FNewerSince;
  if (elapsed < kOwedLifetime) return;
  if (elapsed < 2 * kOwedLifetime) {
    // The current generation is the older one now; the one before it goes.
    FOlder = FNewer;
    FNewer = 0;
    FNewerSince += kOwedLifetime;
  } else {
    // Every ask counted is older than the lifetime.
    FOlder = FNewer = 0;
    FNewerSince = ANow;
  }
}

uint64_t TALAskedBlocks::Owed(TClock::time_point ANow) const {
  const auto elapsed = ANow - FNewerSince;
  if (elapsed < kOwedLifetime) return FOlder + FNewer;
  if (elapsed < 2 * kOwedLifetime) return FNewer;
  return 0;
}

void TALAskedBlocks::Asked(TClock::time_point ANow) {
  Age(ANow);
  ++FNewer;
}

void TALAskedBlocks::Came(TClock::time_point ANow) {
  Age(ANow);
  ++FQueued;
  // The newest ask: one left unanswered keeps its age (answering the oldest
  // instead would hand the age of each new ask to the lost ones, and while
  // blocks kept coming they would never grow old).
  if (FNewer > 0) --FNewer;
  else if (FOlder > 0) --FOlder;
  else ++FUnasked;
}

void TALAskedBlocks::Left() {
  if (FQueued > 0) --FQueued;
  if (FUnasked > FQueued) FUnasked = FQueued;
}

void TALAskedBlocks::Dropped() {
  if (FQueued > 0) --FQueued;
  if (FUnasked > 0) --FUnasked;
}

void TALAskedBlocks::Cleared() { FQueued = FUnasked = 0; }

void TALAskedBlocks::ForgetOwed() { FOlder = FNewer = 0; }

}  // namespace kv
