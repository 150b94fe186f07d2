// Test support, inside the loopback (WaveLoopback.h): the state its
// backend and its streams share, under one mutex.  The backend's calls
// (WaveLoopback.cpp) set devices, faults and the clock; the streams
// (WaveLoopbackStream.cpp) play and record on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "devices/wave/WaveLoopback.h"

namespace kv::wave {

// What one output stream played, with the time of every frame.
struct AirTrack;
class LoopStream;

struct FaultEntry {
  MMRESULT Result = 0;
  TFaultMode Mode = TFaultMode::Once;
};

struct DeviceState {
  explicit DeviceState(TLoopbackDevice AConfig) : Config(std::move(AConfig)) {}
  TLoopbackDevice Config;
  bool Failed = false;
  bool Unplugged = false;   // not there: not listed, opens find no such device, its streams lost
  bool Stalled = false;     // answers nothing: streams stand still, opens wait
  int64_t StalledSince = 0;
  int64_t OpenGiveUp = 0;   // stalled: ticks after which an open gives up (0: it waits)
  bool ServerGone = false;  // its server is gone: not listed, opens find no server, its streams lost
  int Open = 0;
  // output
  std::vector<uint8_t> Played;
  uint64_t Underrun = 0;
  std::vector<std::shared_ptr<AirTrack>> Tracks;
  // input
  TInputSignal Signal;
  uint64_t DropFrames = 0;  // frames captured from DropAt on are lost (DropInputFrames)
  uint64_t DropAt = 0;      // a stream's frame number; 0: its next frame
  int PairOutput = -1;
  int64_t PairDelay = 0;
};
struct TWaveLoopback::State {
  mutable std::mutex M;
  std::condition_variable Cv;
  bool Stepped = true;
  int64_t Stepped_Now = 0;
  std::chrono::steady_clock::time_point Epoch = std::chrono::steady_clock::now();
  std::vector<DeviceState> Devices[2];
  int Default[2] = {0, 0};
  std::set<LoopStream*> Streams;
  std::map<WaveCall, FaultEntry> Faults;
  std::vector<WaveCallRecord> Log;
  int OpenAttempts = 0;
  // An open waiting on a stalled device: until the device answers again or
  // GiveUpAt; idle meanwhile (whoever ends its wait counts it busy again).
  struct WaitingOpen {
    WaveDirection Dir;
    int Dev;
    int64_t GiveUpAt;
    bool Idle = true;
  };
  std::set<WaitingOpen*> WaitingOpens;

  int64_t Now() const {
    return Stepped ? Stepped_Now : TWaveLoopback::DurationTicks(std::chrono::steady_clock::now() - Epoch);
  }
  std::chrono::steady_clock::time_point TimeOf(int64_t ATicks) const {
    return Epoch + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<__int128>(ATicks) * 1000000000 / TWaveLoopback::kTicksPerSecond) + 1);
  }
  int64_t MaxDelay() const {
    int64_t d = 0;
    for (const auto& in : Devices[1]) d = std::max(d, in.PairDelay);
    return d;
  }
  // Frames an output's track keeps: two seconds beyond the longest pair delay.
  uint64_t TrackLimit(uint32_t ARate) const {
    return static_cast<uint64_t>(ARate) * (2 + static_cast<uint64_t>(MaxDelay() / TWaveLoopback::kTicksPerSecond));
  }
  // Device AIndex of a direction, or nullptr.
  DeviceState* Find(WaveDirection ADirection, int AIndex) {
    auto& devs = Devices[static_cast<int>(ADirection)];
    return AIndex >= 0 && static_cast<size_t>(AIndex) < devs.size() ? &devs[static_cast<size_t>(AIndex)] : nullptr;
  }
  const DeviceState* Find(WaveDirection ADirection, int AIndex) const {
    return const_cast<State*>(this)->Find(ADirection, AIndex);
  }
  // What the streams do (WaveLoopbackStream.cpp), under M: outputs consume
  // what is due at ANow; every stream waiting is woken; a device stalls or
  // answers again; another program moves the streams of a device; the
  // tracks keep what the longest pair delay needs.
  void UpdateAll(int64_t ANow);
  void WakeAll();
  // Under M (WaveLoopback.cpp): the wait of AOpen is over; the waiting
  // opens whose wait is over count as busy from now on.
  bool OpenWaitOver(const WaitingOpen& AOpen) const;
  void WakeOpens();
  void Stall(WaveDirection ADirection, int ADevice, bool AStalled);
  void MoveStreams(WaveDirection ADirection, int AFrom, int ATo);
  void RaiseTrackLimits();
};

// A new stream of device ADevice (-1: a stream without a device).
std::unique_ptr<IWaveStream> NewLoopStream(std::shared_ptr<TWaveLoopback::State> AState, WaveDirection ADirection,
                                           int ADevice, const TALWaveFormatExtensible& AFormat);

}  // namespace kv::wave
