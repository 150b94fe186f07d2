// Helpers of the sound device tests: formats, counting blocks, a recording
// sink, and driving the loopback's stepped clock until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/ALStreamTypes.h"
#include "data/StreamRegistration.h"
#include "devices/wave/WaveLoopback.h"
#include "platform/MainThread.h"

namespace kvtest {

using namespace kv;
using namespace std::chrono_literals;

struct TestOwner : IOWPinOwner {};

// Named apart from test_wave_support.h's MakeFormat, whose arguments come in
// another order: a test program holds files of both, and two inline
// functions of one name and signature would be one function to the linker.
inline TALWaveFormatExtensible MakeAudioFormat(uint32_t ARate, uint16_t AChannels = 2, uint16_t ABits = 16) {
  TALWaveFormatExtensible f{};
  f.Format.nChannels = AChannels;
  f.Format.nSamplesPerSec = ARate;
  f.wValidBitsPerSample = ABits;
  f.dwChannelMask = (1u << AChannels) - 1u;
  ALRecomputeWaveFormat(f);
  return f;
}

// Input signal of the loopback: sample (frame f, channel c) of a 16-bit
// stream is (f * channels + c) mod 2^16.
inline void CountingSignal(const TALWaveFormatExtensible& AFormat, uint64_t AFirstFrame, uint8_t* AOut, size_t AFrames) {
  const uint64_t ch = AFormat.Format.nChannels;
  auto* p = reinterpret_cast<int16_t*>(AOut);
  for (uint64_t i = 0; i < AFrames * ch; ++i) p[i] = int16_t(uint16_t((AFirstFrame * ch + i) & 0xFFFF));
}

// 16-bit block whose sample (frame f, channel c) is (ABase + f * channels + c) mod 2^16.
inline TRef<IALAudioBuffer> CountingBlock(const TALWaveFormatExtensible& AFormat, uint32_t AFrames, uint32_t ABase) {
  const uint32_t ch = AFormat.Format.nChannels;
  auto b = TALAudioBuffer::CreateSizeEx(int32_t(AFormat.Format.nSamplesPerSec), TALSpeakers(AFormat.dwChannelMask),
                                        int32_t(AFrames), int32_t(ch), 16);
  auto* p = reinterpret_cast<int16_t*>(b->Write());
  for (uint32_t i = 0; i < AFrames * ch; ++i) p[i] = int16_t(uint16_t((ABase + i) & 0xFFFF));
  return TRef<IALAudioBuffer>(b);
}

inline std::vector<uint8_t> BytesOf(const TRef<IALAudioBuffer>& ABuffer) {
  const uint8_t* p = ABuffer->Read();
  return std::vector<uint8_t>(p, p + ABuffer->GetByteSize());
}

inline size_t CallCount(const wave::TWaveLoopback& ALoop, wave::WaveCall ACall) {
  const auto seq = ALoop.CallSequence();
  return size_t(std::count(seq.begin(), seq.end(), ACall));
}

// Advances the stepped clock by AStep (settling each time) until APred holds;
// false after ATimeout of wall-clock time.
inline bool AdvanceUntil(wave::TWaveLoopback& ALoop, const std::function<bool()>& APred,
                         std::chrono::nanoseconds AStep = 5ms, std::chrono::seconds ATimeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  while (!APred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ALoop.Advance(AStep);
    ALoop.Settle();
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Polls APred every 200 us until it holds or ATimeout has passed; whether it
// held.  Named apart from test_wave_support.h's WaitUntil, which polls every
// 2 ms: a call without a timeout that saw both would be ambiguous.
inline bool PollUntil(const std::function<bool()>& APred, std::chrono::seconds ATimeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  while (!APred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Whether the loopback's devices of both sides were listed within ATimeout.
// A case that picks its devices by name starts from a listing that
// answered: on a loaded machine the first listing's helper may be held past
// the listing's bound, and the listings after it give up for a while, so
// the list stays empty until one answers.
inline bool LoopbackListed(std::chrono::seconds ATimeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  while (wave::waveOutGetNumDevs() == 0 || wave::waveInGetNumDevs() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sink recording every operation it receives (buffers copied).
class RecordingSink {
public:
  explicit RecordingSink(IBasicLock* ALock = nullptr)
      : Pin(&FOwner, ALock, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          return Receive(AOp);
        }) {}

  // Runs first for every operation (in the sender's thread).
  std::function<void(const TOWOperationRef&)> OnOperation;
  // Claims pump requests when set.
  bool ClaimPump = false;

  template <class T>
  size_t Count() const {
    std::lock_guard<std::mutex> l(FMutex);
    size_t n = 0;
    for (const auto& o : FOps) n += o->IsType<T>();
    return n;
  }
  std::vector<std::vector<uint8_t>> Buffers() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FBuffers;
  }
  size_t BufferCount() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FBuffers.size();
  }
  std::vector<uint32_t> BufferFrames() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FFrames;
  }
  std::vector<TOWOperationRef> Operations() const {
    std::lock_guard<std::mutex> l(FMutex);
    return FOps;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(FMutex);
    FOps.clear();
    FBuffers.clear();
    FFrames.clear();
  }

private:
  TOWNotifyResult Receive(const TOWOperationRef& AOp) {
    if (OnOperation) OnOperation(AOp);
    if (ClaimPump) {
      if (auto* r = dynamic_cast<TOWPumpRequestOperation*>(AOp.get())) {
        r->Pump = this;
        r->PumpType = ptHardware;
      }
    }
    std::lock_guard<std::mutex> l(FMutex);
    FOps.push_back(AOp);
    if (AOp->IsType<TOWSuppliedBufferOperation>()) {
      auto b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
      FBuffers.push_back(BytesOf(TRef<IALAudioBuffer>(b)));
      FFrames.push_back(b->GetSize());
    }
    return 0;
  }

  TestOwner FOwner;
  mutable std::mutex FMutex;
  std::vector<TOWOperationRef> FOps;
  std::vector<std::vector<uint8_t>> FBuffers;
  std::vector<uint32_t> FFrames;

public:
  // Last: it goes first, before the state its handler touches.
  TALOWAudioSinkPin Pin;
};

}  // namespace kvtest
