// Small helpers shared by the capture-road component tests: a recording pin
// owner, wave formats, interleaved PCM built and read by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "data/ALStreamTypes.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"

namespace roadtest {

using namespace kv;

struct Owner : IOWPinOwner {};

// Thread-safe record of the operations reaching a pin, in arrival order.
struct Recorder {
  std::mutex M;
  std::condition_variable C;
  std::vector<TOWOperationRef> Ops;

  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      {
        std::lock_guard<std::mutex> g(M);
        Ops.push_back(AOp);
      }
      C.notify_all();
      return 0;
    };
  }
  template <class T>
  std::vector<T*> All() {
    std::lock_guard<std::mutex> g(M);
    std::vector<T*> v;
    for (auto& o : Ops)
      if (auto* p = dynamic_cast<T*>(o.get())) v.push_back(p);
    return v;
  }
  template <class T>
  size_t Count() { return All<T>().size(); }
  template <class T>
  T* Last() {
    auto v = All<T>();
    return v.empty() ? nullptr : v.back();
  }
  // The data of every supplied buffer, in order.
  std::vector<TRef<ISLData>> Buffers() {
    std::vector<TRef<ISLData>> v;
    for (auto* op : All<TOWSuppliedBufferOperation>()) v.push_back(op->Value);
    return v;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(M);
    Ops.clear();
  }
};

inline TALWaveFormatExtensible Format(uint32_t ARate, uint16_t AChannels, uint16_t ABits) {
  TALWaveFormatExtensible f{};
  f.Format.nChannels = AChannels;
  f.Format.nSamplesPerSec = ARate;
  f.wValidBitsPerSample = ABits;
  f.dwChannelMask = AChannels >= 32 ? 0xFFFFFFFFu : (1u << AChannels) - 1u;
  ALRecomputeWaveFormat(f);
  return f;
}

// Little-endian sample of ABits (8: stored as value + 127) at p.
inline void PutSample(uint8_t* p, int ABits, int64_t AValue) {
  uint64_t u = uint64_t(ABits == 8 ? AValue + 127 : AValue);
  for (int b = 0; b < ABits / 8; ++b) p[b] = uint8_t(u >> (8 * b));
}

// Signed value of the sample at p (8 bits: byte - 127).
inline int64_t GetSample(const uint8_t* p, int ABits) {
  uint64_t u = 0;
  for (int b = 0; b < ABits / 8; ++b) u |= uint64_t(p[b]) << (8 * b);
  if (ABits == 8) return int64_t(u) - 127;
  if (u >> (ABits - 1)) return int64_t(u) - (int64_t(1) << ABits);
  return int64_t(u);
}

// Interleaved PCM block from per-channel sample values.
inline TRef<ISLData> Interleave(const std::vector<std::vector<int64_t>>& AChannels, int ABits, uint32_t ARate = 48000) {
  const int channels = int(AChannels.size());
  const size_t frames = AChannels.empty() ? 0 : AChannels[0].size();
  auto buf = TALAudioBuffer::CreateSizeEx(int32_t(ARate), ABits, channels, int32_t(frames), TALSpeakers(0));
  uint8_t* d = buf->Write();
  const int bytes = ABits / 8;
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) PutSample(d + (f * size_t(channels) + size_t(c)) * size_t(bytes), ABits, AChannels[size_t(c)][f]);
  return TRef<ISLData>(buf.get());
}

// Channel AChannel of an audio block, decoded by hand.
inline std::vector<int64_t> Deinterleave(const TRef<ISLData>& AData, int AChannel) {
  auto a = TALAudioBuffer::CreateUniversal(AData);
  const int bits = int(a->GetSampleBitWidth());
  const int channels = int(a->GetChannels());
  const uint32_t frames = a->GetSize();
  std::vector<int64_t> v;
  for (uint32_t f = 0; f < frames; ++f) v.push_back(GetSample(a->Read() + (size_t(f) * size_t(channels) + size_t(AChannel)) * size_t(bits / 8), bits));
  return v;
}

inline TRef<ISLData> Real(const std::vector<double>& v) {
  return TRef<ISLData>(TSLRealBuffer::CreateData(v.data(), uint32_t(v.size())));
}

inline std::vector<double> Samples(const TRef<ISLData>& AData) {
  auto b = TSLRealBuffer::CreateUniversal(AData);
  return std::vector<double>(b->Read(), b->Read() + b->GetSize());
}

}  // namespace roadtest
