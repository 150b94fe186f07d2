// Helpers of the sound-server tests that play a counting source through the
// sound output and capture it back with the sound input: the source, paced
// by the output's pumps; what the capture brings back (the round trip, when
// a new count was last heard, how long the longest silence lasted); and the
// fixture's daemons by their process ids; and the round trip once it holds.
//
// Frame n of the source (from 1) carries n & 0xFFFF on the left and n >> 16
// on the right, so every captured frame tells which produced frame it is,
// and the round trip is produced less captured.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "platform/MainThread.h"
#include "test_audio_support.h"
#include "test_wave_main_thread.h"

namespace kvtest {

// The road these tests run: 48 kHz, the source's blocks of 1024 frames,
// the server's pieces of two blocks each way (the least number of blocks
// that lasts 40 ms).
inline constexpr uint32_t kCountRate = 48000;
inline constexpr uint32_t kCountBlock = 1024;
inline constexpr uint32_t kCountPiece = 2048;
// A round trip reads to within a piece on either side, and a stream that
// starts again settles anywhere in that range (the fault this guards
// against is a round trip grown by the length of a stop).
inline constexpr double kTripSpreadMs = 2.0 * kCountPiece * 1000.0 / kCountRate;
// The round trip the road keeps.  The output holds the frames of its
// prefill in flight (15 blocks, 320 ms: the 15th block passes 300 ms),
// half a block over at the most after a completion's pumps.  The monitor
// hands over what the sink renders, a piece at a time, no later than the
// sink plays it and no earlier than the 150 ms the output asks the server
// to hold ahead of the sink.  So a steady round trip (SteadyRoundTrip)
// reads from the level less 150 ms and a piece (127.3 ms) to the level and
// a piece and a block (384 ms): one grown by a stop, or a prefill held
// twice, reads above; a prefill cut short reads below.
inline constexpr double kLevelMs = 15.0 * kCountBlock * 1000.0 / kCountRate;
inline constexpr double kTripLeastMs = kLevelMs - 150.0 - kCountPiece * 1000.0 / kCountRate;
inline constexpr double kTripMostMs = kLevelMs + (kCountPiece + kCountBlock) * 1000.0 / kCountRate;

// The process id in a fixture's pid file (0 when there is none).
inline pid_t PidInFile(const std::string& APath) {
  pid_t pid = 0;
  std::ifstream f(APath);
  f >> pid;
  return pid > 0 ? pid : 0;
}

// The directory of a fixture reached through PULSE_SERVER=unix:DIR<ASuffix>
// (empty when PULSE_SERVER has another shape).
inline std::string FixtureDir(const std::string& ASuffix) {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "";
  if (server.rfind("unix:", 0) != 0 || server.size() <= 5 + ASuffix.size() ||
      server.compare(server.size() - ASuffix.size(), ASuffix.size(), ASuffix) != 0)
    return "";
  return server.substr(5, server.size() - 5 - ASuffix.size());
}

// The counting source, made and submitted under one lock as a generator
// does: one block of kCountBlock frames for each master pump.
class CountingSource {
public:
  explicit CountingSource(TALAudioOut& AOut, uint32_t ARate = kCountRate) : FRate(ARate) {
    Pin.Connect(AOut.InputPin());
  }
  ~CountingSource() { Pin.DisconnectAll(); }
  std::atomic<uint64_t> Produced{0};

private:
  TOWNotifyResult Upstream(const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWMasterPumpOperation>()) return 0;
    std::lock_guard<std::recursive_mutex> g(FMutex);
    auto b = TALAudioBuffer::CreateSizeEx(int32_t(FRate), TALSpeakers(3), kCountBlock, 2, 16);
    auto* p = reinterpret_cast<int16_t*>(b->Write());
    uint64_t n = Produced.load();
    for (uint32_t f = 0; f < kCountBlock; ++f) {
      ++n;
      p[2 * f] = int16_t(uint16_t(n & 0xFFFF));
      p[2 * f + 1] = int16_t(uint16_t(n >> 16));
    }
    Produced.store(n);
    Pin.SubmitBuffer(TRef<ISLData>(b));
    return 0;
  }
  const uint32_t FRate;
  std::recursive_mutex FMutex;
  TestOwner FOwner;

public:
  TALOWAudioSourcePin Pin{&FOwner, nullptr, nullptr,
                          [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                            return Upstream(AOp);
                          }};
};

// What the input brings back of the counting source, on its callback thread.
class CountCapture {
public:
  using Clock = std::chrono::steady_clock;
  explicit CountCapture(const std::atomic<uint64_t>& AProduced, uint32_t ARate = kCountRate)
      : FProduced(AProduced), FRate(ARate) {}

  // The round trip of the last captured frame that carried a count, in ms
  // (NaN before the first).
  double Last() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FLast;
  }
  // From now on: when the first new count (one newer than every count
  // before) comes, the longest time between two new counts, and the frames
  // of new counts captured.
  void Mark() {
    std::lock_guard<std::mutex> g(FMutex);
    FFirst = Clock::time_point{};
    FLongest = Clock::duration::zero();
    FFramesSinceMark = 0;
  }
  // When the first new count since Mark came (nullopt: none yet).
  std::optional<Clock::time_point> FirstSinceMark() const {
    std::lock_guard<std::mutex> g(FMutex);
    if (FFirst == Clock::time_point{}) return std::nullopt;
    return FFirst;
  }
  // The longest time without a new count since the first one after Mark,
  // up to now (zero before it).
  Clock::duration LongestSilence() const {
    std::lock_guard<std::mutex> g(FMutex);
    if (FFirst == Clock::time_point{}) return Clock::duration::zero();
    return std::max(FLongest, Clock::now() - FLastNew);
  }
  uint64_t FramesSinceMark() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FFramesSinceMark;
  }

  TALOWAudioSinkPin Pin{&FOwner, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                          Take(AOp);
                          return TOWNotifyResult(0);
                        }};

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
    const uint64_t produced = FProduced.load();
    TRef<TALAudioBuffer> b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
    if (!b || b->GetChannels() != 2 || b->GetBitsPerSample() != 16) return;
    const auto* s = reinterpret_cast<const int16_t*>(b->Read());
    uint64_t last = 0, fresh = 0;
    {
      std::lock_guard<std::mutex> g(FMutex);
      for (uint32_t f = 0; f < b->GetSize(); ++f) {
        const uint64_t v = uint64_t(uint16_t(s[2 * f])) | (uint64_t(uint16_t(s[2 * f + 1])) << 16);
        if (v == 0 || v > produced) continue;
        last = v;
        if (v > FNewest) {
          FNewest = v;
          ++fresh;
        }
      }
      if (last == 0) return;
      FLast = double(produced - last) * 1000.0 / FRate;
      if (fresh > 0) {
        const auto now = Clock::now();
        if (FFirst == Clock::time_point{}) FFirst = now;
        else FLongest = std::max(FLongest, now - FLastNew);
        FLastNew = now;
        FFramesSinceMark += fresh;
      }
    }
  }
  const std::atomic<uint64_t>& FProduced;
  const uint32_t FRate;
  TestOwner FOwner;
  mutable std::mutex FMutex;
  double FLast = NAN;
  uint64_t FNewest = 0;
  Clock::time_point FFirst{}, FLastNew{};
  Clock::duration FLongest{};
  uint64_t FFramesSinceMark = 0;
};

// Whether, within ATimeout, the output has its device open and the input
// captures, the main thread's hand-off run meanwhile: an open that did not
// answer within the wave layer's bound (a server slow to answer on a loaded
// machine, or still busy after the last test's stop) goes on in the
// background and is taken on the main thread.
inline bool OpenWithin(const TALAudioOut& AOut, const TALAudioIn& AIn,
                       std::chrono::seconds ATimeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  for (;;) {
    kv::DrainMainThreadCalls();
    if (AOut.IsOpen() && AIn.IsCapturing()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The round trip once it has held for a second, in ms: readings move in
// steps of a block (what is produced) and of a piece (what is captured), so
// a round trip that holds reads within a band of one block and one piece
// (64 ms).  Reads every 100 ms, running AWait meanwhile; answers the median
// of the second's readings, NaN when none holds within ATimeout.
template <class Wait>
double SteadyRoundTrip(const CountCapture& ACapture, Wait AWait,
                       std::chrono::seconds ATimeout = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  const double band = double(kCountBlock + kCountPiece) * 1000.0 / kCountRate;
  std::deque<std::pair<Clock::time_point, double>> held;
  const auto end = Clock::now() + ATimeout;
  while (Clock::now() < end) {
    AWait(std::chrono::milliseconds(100));
    const double l = ACapture.Last();
    if (std::isnan(l)) continue;
    held.emplace_back(Clock::now(), l);
    auto spread = [&] {
      const auto [lo, hi] = std::minmax_element(held.begin(), held.end(),
                                                [](const auto& a, const auto& b) { return a.second < b.second; });
      return hi->second - lo->second;
    };
    while (spread() > band) held.pop_front();
    if (held.back().first - held.front().first >= std::chrono::seconds(1)) {
      std::vector<double> v;
      for (const auto& h : held) v.push_back(h.second);
      std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
      return v[v.size() / 2];
    }
  }
  return NAN;
}

// The road of the window on the server, started as the window starts it:
// the counting source paced by the sound output, the sound input capturing
// the server's default source into Capture.  A fixture starts it in its
// SetUp and ends it in its TearDown (after letting a stopped daemon go on).
class CountingRoad : public ::testing::Test {
protected:
  void StartRoad() {
    KvRegisterStreaming();
    SetMainThread();
    Out = NewComponent<TALAudioOut>();
    Out->MasterPumping().SetEnabled(true);
    Out->SetEnabled(false);
    Source = std::make_unique<CountingSource>(*Out, kCountRate);
    Capture = std::make_unique<CountCapture>(Source->Produced, kCountRate);
    In = NewComponent<TALAudioIn>();
    In->AudioFormat().SetSampleRate(kCountRate);
    ASSERT_TRUE(In->OutputPin().Connect(Capture->Pin));
    // The pacing claimed while the output is disabled, then the output
    // enabled.
    TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(&FOwner, ptMaster, 0, 46.875));
    Source->Pin.Notify(TOWOperationRef(request));
    ASSERT_TRUE(Out->IsPump());
    const auto format = MakeAudioFormat(kCountRate);
    Source->Pin.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
    In->SetEnabled(true);
    Out->SetEnabled(true);
    ASSERT_TRUE(OpenWithin(*Out, *In)) << (Out->IsOpen() ? "the input does not capture" : "the output did not open");
  }
  void EndRoad() {
    if (In) In->SetEnabled(false);
    In.reset();
    Capture.reset();
    Source.reset();
    Out.reset();
    DrainMainThreadCalls();
  }
  // The round trip once it has held for a second.
  double Steady() { return SteadyRoundTrip(*Capture, LongestMainThreadRound); }

  TestOwner FOwner;
  TComponentPtr<TALAudioIn> In;
  TComponentPtr<TALAudioOut> Out;
  std::unique_ptr<CountingSource> Source;
  std::unique_ptr<CountCapture> Capture;
};

}  // namespace kvtest
