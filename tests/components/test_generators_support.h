// Shared pieces of the generator and mixer tests: a recording audio sink, the
// samples of an audio block, and independent models of the test signals
// (closed-form tone, the uniform noise generator, the single-precision phase
// recurrence) written from their definitions, not from the code under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "data/ALStreamTypes.h"
#include "data/SLStreamTypes.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"

namespace kvtest {

using namespace kv;

// One delivered audio block, samples read from its bytes (24-bit sign-extended).
struct TBlock {
  uint32_t Channels = 0;
  uint32_t Bits = 0;
  uint32_t Width = 0;
  uint32_t Rate = 0;
  uint32_t Frames = 0;
  std::vector<int32_t> Samples;  // interleaved
  int32_t At(uint32_t AFrame, uint32_t AChannel) const { return Samples[size_t(AFrame) * Channels + AChannel]; }
  std::vector<int32_t> Channel(uint32_t AChannel) const {
    std::vector<int32_t> v(Frames);
    for (uint32_t f = 0; f < Frames; ++f) v[f] = At(f, AChannel);
    return v;
  }
};

inline TBlock ReadBlock(IALAudioBuffer& ABuffer) {
  TBlock b;
  b.Channels = ABuffer.GetChannels();
  b.Bits = ABuffer.GetBitsPerSample();
  b.Width = ABuffer.GetSampleBitWidth();
  b.Rate = ABuffer.GetSampleRate();
  b.Frames = ABuffer.GetSize();
  const uint8_t* p = ABuffer.Read();
  const uint32_t bytes = b.Width / 8;
  b.Samples.resize(size_t(b.Frames) * b.Channels);
  for (size_t i = 0; i < b.Samples.size(); ++i) {
    const uint8_t* s = p + i * bytes;
    int32_t v = 0;
    switch (b.Width) {
      case 8: v = int32_t(s[0]) - 127; break;
      case 16: { int16_t h; std::memcpy(&h, s, 2); v = h; break; }
      case 24: {
        uint32_t u = uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16);
        if (u & 0x800000u) u |= 0xFF000000u;
        v = int32_t(u);
        break;
      }
      default: std::memcpy(&v, s, 4); break;
    }
    b.Samples[i] = v;
  }
  return b;
}

// A sink pin that records what reaches it and, when asked, claims pump
// requests for itself.
class TRecorder : public IOWPinOwner {
public:
  TRecorder() : Pin(this, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                      return Handle(AOp);
                    }) {}
  ~TRecorder() override { Pin.DisconnectAll(); }

  TALOWAudioSinkPin Pin;
  // Claim of pump requests: none by default.
  bool Claim = false;
  TOWPumpType ClaimType = ptHardware;
  uint32_t ClaimPriority = 0;
  TOWPumpObject Id() const { return this; }
  // Runs for every operation, in the delivering thread, outside the recorder's lock.
  std::function<void(const TOWOperationRef&)> OnOperation;

  template <class T>
  size_t Count() {
    std::lock_guard<std::mutex> g(FMutex);
    size_t n = 0;
    for (auto& o : FOps) n += o && o->IsType<T>();
    return n;
  }
  size_t BlockCount() {
    std::lock_guard<std::mutex> g(FMutex);
    return FBlocks.size();
  }
  std::vector<TBlock> Blocks() {
    std::lock_guard<std::mutex> g(FMutex);
    return FBlocks;
  }
  TBlock LastBlock() {
    std::lock_guard<std::mutex> g(FMutex);
    return FBlocks.empty() ? TBlock{} : FBlocks.back();
  }
  std::vector<TOWOperationRef> Operations() {
    std::lock_guard<std::mutex> g(FMutex);
    return FOps;
  }
  template <class T>
  std::vector<TRef<T>> All() {
    std::lock_guard<std::mutex> g(FMutex);
    std::vector<TRef<T>> v;
    for (auto& o : FOps)
      if (auto* p = dynamic_cast<T*>(o.get())) v.push_back(TRef<T>(p));
    return v;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(FMutex);
    FOps.clear();
    FBlocks.clear();
  }
  // Waits (bounded, only against a hang) until AN blocks have arrived.
  bool WaitBlocks(size_t AN, std::chrono::seconds ATimeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(FMutex);
    return FCond.wait_for(l, ATimeout, [&] { return FBlocks.size() >= AN; });
  }
  // Blocks delivered since construction, kept or not.
  size_t Delivered() {
    std::lock_guard<std::mutex> g(FMutex);
    return FDelivered;
  }
  bool WaitDelivered(size_t AN, std::chrono::seconds ATimeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(FMutex);
    return FCond.wait_for(l, ATimeout, [&] { return FDelivered >= AN; });
  }
  // Whether delivered blocks are kept (set before any delivery).
  bool KeepBlocks = true;

private:
  TOWNotifyResult Handle(const TOWOperationRef& AOp) {
    if (!AOp) return 0;
    if (Claim) {
      if (auto* req = dynamic_cast<TOWPumpRequestOperation*>(AOp.get())) {
        req->Pump = Id();
        req->PumpType = ClaimType;
        req->PumpPriority = ClaimPriority;
      }
    }
    if (OnOperation) OnOperation(AOp);
    TBlock block;
    bool isBlock = false;
    if (AOp->IsType<TOWSuppliedBufferOperation>() && !KeepBlocks) {
      isBlock = true;
    } else if (AOp->IsType<TOWSuppliedBufferOperation>()) {
      if (TRef<ISLData> data = SLOperationData(AOp)) {
        TRef<IALAudioBuffer> audio(TALAudioBuffer::CreateUniversal(data));
        block = ReadBlock(*audio);
        isBlock = true;
      }
    }
    {
      std::lock_guard<std::mutex> g(FMutex);
      if (!isBlock) {
        FOps.push_back(AOp);
      } else {
        ++FDelivered;
        if (KeepBlocks) FBlocks.push_back(std::move(block));
      }
    }
    FCond.notify_all();
    return 0;
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<TOWOperationRef> FOps;  // every operation but the blocks
  std::vector<TBlock> FBlocks;
  size_t FDelivered = 0;
};

// ---------------------------------------------------------------------------
// Independent models.

inline constexpr long double kTwoPi = 6.283185307179586L;       // the double value of 2 pi
inline constexpr long double kInvTwoPi = 0.15915494309189535L;  // the double value of 1 / (2 pi)

// Phase after ALength samples of a tone at AFrequency cycles per sample
// (single precision) from APhase: reduced into [0, 2 pi) with the double
// constants, in extended precision, stored as a float (0 outside the range).
inline float NextTonePhase(float APhase, float AFrequency, int64_t ALength) {
  const long double w = kTwoPi * (long double)AFrequency;
  const long double p = (long double)APhase + w * (long double)ALength;
  const long double q = p - kTwoPi * std::floor((long double)(double)(p * kInvTwoPi));
  if (q < 0.0L || q >= kTwoPi) return 0.0f;
  return float(q);
}

// Checks one channel of a tone block against ATrunc(AAmplitude * cos(2 pi f n
// + APhase)): exact, except where the product lies within 1e-6 of an integer
// (there either neighbour of the truncation is right).
inline ::testing::AssertionResult ToneMatches(const std::vector<int32_t>& ASamples, double AAmplitude,
                                             float AFrequency, float APhase) {
  const long double w = kTwoPi * (long double)AFrequency;
  for (size_t n = 0; n < ASamples.size(); ++n) {
    const long double x = (long double)AAmplitude * std::cos((long double)APhase + w * (long double)n);
    const long double lo = std::trunc(x - 1e-6L), hi = std::trunc(x + 1e-6L);
    if ((long double)ASamples[n] < lo || (long double)ASamples[n] > hi) {
      return ::testing::AssertionFailure() << "sample " << n << " is " << ASamples[n] << ", closed form "
                                           << double(x);
    }
  }
  return ::testing::AssertionSuccess();
}

// The uniform noise generator: a subtract-with-borrow sequence of 32-bit
// words plus a linear congruential word, set up afresh from the seed.
inline std::vector<int32_t> UniformNoise(uint32_t& ASeed, int32_t ALength, int16_t ALow, int16_t AHigh) {
  const auto lcg = [](uint32_t x) { return x * 69069u + 1013904243u; };
  uint32_t a = ASeed, b = lcg(ASeed), c = lcg(lcg(ASeed));
  uint32_t borrow = 0xFFFFFFFFu;
  uint32_t g = 1131199209u;
  std::vector<int32_t> out(static_cast<size_t>(ALength));
  for (int32_t i = 0; i < ALength; ++i) {
    g = lcg(g);
    uint32_t t = b - c + borrow;
    if (int32_t(t) < 0) {
      borrow = 0xFFFFFFFFu;
      t -= 18u;
    } else {
      borrow = 0;
    }
    c = b;
    b = a;
    a = t;
    const int32_t u = int32_t(t + g);
    const long double v = ((long double)ALow + (long double)AHigh) * 0.5L +
                          ((long double)AHigh - (long double)ALow) * 2.3283064365386963e-10L * (long double)u;
    out[size_t(i)] = int32_t(int16_t(int32_t(std::trunc(v))));
  }
  ASeed = a;
  return out;
}

// Round half away from zero, as the ramp kernel rounds.
inline int32_t RoundHalfAway(long double x) { return int32_t(x > 0 ? std::trunc(x + 0.5L) : std::trunc(x - 0.5L)); }

// Fixture base: streaming registered, the test thread is the main thread.
class StreamingTest : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
  }
  void TearDown() override { DrainMainThreadCalls(); }
};

}  // namespace kvtest
