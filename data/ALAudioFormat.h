// The wave-format record of audio blocks and the audio format property
// objects through which components choose channels, bits, rate and mask.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/LockOwner.h"

namespace kv {

enum class TALSpeaker : uint8_t {
  spFrontLeft, spFrontRight, spFrontCenter, spSubwoofer, spBackLeft, spBackRight, spFrontLeftOfCenter,
  spFrontRightOfCenter, spBackCenter, spSideLeft, spSideRight, spTopCenter, spTopFrontLeft, spTopFrontCenter,
  spTopFrontRight, spTopBackLeft, spTopBackCenter, spTopBackRight
};
inline constexpr int kSpeakerCount = 18;

// Set of speakers stored as the 32-bit channel mask (bit = ordinal).
struct TALSpeakers {
  uint32_t Mask = 0;
  constexpr TALSpeakers() = default;
  constexpr explicit TALSpeakers(uint32_t AMask) : Mask(AMask) {}
  constexpr TALSpeakers(std::initializer_list<TALSpeaker> ASpeakers) {
    for (auto s : ASpeakers) Mask |= 1u << static_cast<unsigned>(s);
  }
  constexpr bool Contains(TALSpeaker s) const { return (Mask >> static_cast<unsigned>(s)) & 1u; }
  constexpr bool operator==(const TALSpeakers&) const = default;
};

#pragma pack(push, 1)
struct TALGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
struct tWAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
struct TALWaveFormatExtensible {
  tWAVEFORMATEX Format;
  uint16_t wValidBitsPerSample;  // also wSamplesPerBlock / wReserved
  uint32_t dwChannelMask;
  TALGuid SubFormat;
};
#pragma pack(pop)
using PALWaveFormatExtensible = TALWaveFormatExtensible*;

static_assert(sizeof(TALGuid) == 16);
static_assert(sizeof(tWAVEFORMATEX) == 18);
static_assert(sizeof(TALWaveFormatExtensible) == 40);
static_assert(offsetof(tWAVEFORMATEX, wFormatTag) == 0);
static_assert(offsetof(tWAVEFORMATEX, nChannels) == 2);
static_assert(offsetof(tWAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(tWAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(tWAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(tWAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(tWAVEFORMATEX, cbSize) == 16);
static_assert(offsetof(TALWaveFormatExtensible, wValidBitsPerSample) == 18);
static_assert(offsetof(TALWaveFormatExtensible, dwChannelMask) == 20);
static_assert(offsetof(TALWaveFormatExtensible, SubFormat) == 24);

inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
inline constexpr TALGuid kPcmSubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Container bits: the valid bits rounded up to a multiple of 8.
constexpr uint32_t ContainerBits(uint32_t AValidBits) { return AValidBits % 8 == 0 ? AValidBits : (AValidBits / 8 + 1) * 8; }

// Fills the derived fields (tag, container, block align, bytes per second,
// cbSize, subformat) from channels, valid bits and rate already stored.
void ALRecomputeWaveFormat(TALWaveFormatExtensible& AFormat);

// ---------------------------------------------------------------- format objects
// Header properties are written under the owner's lock (when one is given)
// and an internal lock: compare, assign, recompute, then the change procedure
// runs outside the locks.
class TALAudioFormatBasic {
public:
  using TChangeProc = std::function<void()>;
  explicit TALAudioFormatBasic(IBasicLock* ALock = nullptr, TChangeProc AOnChange = {});
  virtual ~TALAudioFormatBasic() = default;
  TALAudioFormatBasic(const TALAudioFormatBasic&) = delete;
  TALAudioFormatBasic& operator=(const TALAudioFormatBasic&) = delete;

  uint32_t GetChannels() const;
  uint32_t GetBits() const;
  uint32_t GetSampleRate() const;
  TALSpeakers GetChannelMask() const;
  void SetCountChannels(uint32_t AValue);
  void SetChannels(uint32_t AValue) { SetCountChannels(AValue); }
  void SetBits(uint32_t AValue);
  void SetSampleRate(uint32_t AValue);
  void SetChannelMask(TALSpeakers AValue);
  // Address of the record; the read lock is held only while it is taken.
  const TALWaveFormatExtensible* GetWaveFormat() const;
  // A consistent copy of the record.
  TALWaveFormatExtensible WaveFormatCopy() const;
  // Copies the published properties of another format.
  virtual void Assign(const TALAudioFormatBasic& AOther);

protected:
  // Compare-assign-recompute-notify under the locks.
  template <class F>
  bool Setter(F AAssign);
  mutable std::recursive_mutex FLock;
  IBasicLock* FOwnerLock;
  TChangeProc FOnChange;
  TALWaveFormatExtensible FWaveFormat{};
};

class TALAudioFormat : public TALAudioFormatBasic {
public:
  using TALAudioFormatBasic::TALAudioFormatBasic;
  uint32_t GetBufferSize() const { return FBufferSize; }
  void SetBufferSize(uint32_t AValue);
  void Assign(const TALAudioFormatBasic& AOther) override;

protected:
  std::atomic<uint32_t> FBufferSize{1024};
};

class TALOptionalAudioFormat : public TALAudioFormat {
public:
  using TALAudioFormat::TALAudioFormat;
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool AValue);
  void Assign(const TALAudioFormatBasic& AOther) override;

protected:
  std::atomic<bool> FEnabled{false};
};

}  // namespace kv
