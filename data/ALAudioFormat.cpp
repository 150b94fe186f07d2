#include "data/ALAudioFormat.h"

namespace kv {

void ALRecomputeWaveFormat(TALWaveFormatExtensible& F) {
  F.Format.wFormatTag = kWaveFormatExtensible;
  F.Format.wBitsPerSample = static_cast<uint16_t>(ContainerBits(F.wValidBitsPerSample));
  F.Format.nBlockAlign = static_cast<uint16_t>((F.Format.wBitsPerSample / 8u) * F.Format.nChannels);
  F.Format.nAvgBytesPerSec = static_cast<uint32_t>(static_cast<uint64_t>(F.Format.nSamplesPerSec) * F.Format.nBlockAlign);
  F.Format.cbSize = 22;
  F.SubFormat = kPcmSubFormat;
}

namespace {
uint16_t Clamp1To32(uint32_t AValue) {
  uint16_t v = static_cast<uint16_t>(AValue);
  if (v < 1) v = 1;
  if (v > 32) v = 32;
  return v;
}
}  // namespace

TALAudioFormatBasic::TALAudioFormatBasic(IBasicLock* ALock, TChangeProc AOnChange)
    : FOwnerLock(ALock) {
  FWaveFormat.Format.wFormatTag = kWaveFormatExtensible;
  FWaveFormat.Format.cbSize = 22;
  FWaveFormat.SubFormat = kPcmSubFormat;
  SetCountChannels(2);
  SetBits(16);
  SetSampleRate(11025);
  SetChannelMask(TALSpeakers(3));
  FOnChange = std::move(AOnChange);  // the owner hears of changes after construction
}

template <class F>
bool TALAudioFormatBasic::Setter(F AAssign) {
  if (FOwnerLock && !FOwnerLock->WriteLock()) return false;  // refused: nothing changes
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    changed = AAssign();
    if (changed) ALRecomputeWaveFormat(FWaveFormat);
  }
  if (FOwnerLock) FOwnerLock->WriteUnlock();
  if (changed && FOnChange) FOnChange();
  return changed;
}

uint32_t TALAudioFormatBasic::GetChannels() const { std::lock_guard<std::recursive_mutex> g(FLock); return FWaveFormat.Format.nChannels; }
uint32_t TALAudioFormatBasic::GetBits() const { std::lock_guard<std::recursive_mutex> g(FLock); return FWaveFormat.wValidBitsPerSample; }
uint32_t TALAudioFormatBasic::GetSampleRate() const { std::lock_guard<std::recursive_mutex> g(FLock); return FWaveFormat.Format.nSamplesPerSec; }
TALSpeakers TALAudioFormatBasic::GetChannelMask() const { std::lock_guard<std::recursive_mutex> g(FLock); return TALSpeakers(FWaveFormat.dwChannelMask); }

void TALAudioFormatBasic::SetCountChannels(uint32_t AValue) {
  const uint16_t v = Clamp1To32(AValue);
  Setter([&] { if (FWaveFormat.Format.nChannels == v) return false; FWaveFormat.Format.nChannels = v; return true; });
}
void TALAudioFormatBasic::SetBits(uint32_t AValue) {
  const uint16_t v = Clamp1To32(AValue);
  Setter([&] { if (FWaveFormat.wValidBitsPerSample == v) return false; FWaveFormat.wValidBitsPerSample = v; return true; });
}
void TALAudioFormatBasic::SetSampleRate(uint32_t AValue) {
  Setter([&] { if (FWaveFormat.Format.nSamplesPerSec == AValue) return false; FWaveFormat.Format.nSamplesPerSec = AValue; return true; });
}
void TALAudioFormatBasic::SetChannelMask(TALSpeakers AValue) {
  Setter([&] { if (FWaveFormat.dwChannelMask == AValue.Mask) return false; FWaveFormat.dwChannelMask = AValue.Mask; return true; });
}

const TALWaveFormatExtensible* TALAudioFormatBasic::GetWaveFormat() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return &FWaveFormat;
}

TALWaveFormatExtensible TALAudioFormatBasic::WaveFormatCopy() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FWaveFormat;
}

void TALAudioFormatBasic::Assign(const TALAudioFormatBasic& AOther) {
  if (&AOther == this) return;
  SetCountChannels(AOther.GetChannels());
  SetBits(AOther.GetBits());
  SetSampleRate(AOther.GetSampleRate());
  SetChannelMask(AOther.GetChannelMask());
}

void TALAudioFormat::SetBufferSize(uint32_t AValue) {
  const uint32_t v = AValue < 1 ? 1 : AValue;
  if (FOwnerLock && !FOwnerLock->WriteLock()) return;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    changed = FBufferSize != v;
    FBufferSize = v;
  }
  if (FOwnerLock) FOwnerLock->WriteUnlock();
  if (changed && FOnChange) FOnChange();
}

void TALAudioFormat::Assign(const TALAudioFormatBasic& AOther) {
  TALAudioFormatBasic::Assign(AOther);
  if (auto* f = dynamic_cast<const TALAudioFormat*>(&AOther)) SetBufferSize(f->GetBufferSize());
}

void TALOptionalAudioFormat::SetEnabled(bool AValue) {
  if (FOwnerLock && !FOwnerLock->WriteLock()) return;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    changed = FEnabled != AValue;
    FEnabled = AValue;
  }
  if (FOwnerLock) FOwnerLock->WriteUnlock();
  if (changed && FOnChange) FOnChange();
}

void TALOptionalAudioFormat::Assign(const TALAudioFormatBasic& AOther) {
  TALAudioFormat::Assign(AOther);
  if (auto* f = dynamic_cast<const TALOptionalAudioFormat*>(&AOther)) SetEnabled(f->GetEnabled());
}

}  // namespace kv
