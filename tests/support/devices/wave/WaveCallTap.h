// Test support: a tap in front of the wave calls.  Every call of WaveApi.h
// that a test may want to fail or follow passes the tap: it may answer a
// chosen code instead of running the call (a fault), and it hands a record
// of the call, as answered, to a log.  Everything else goes to the layer's
// own calls unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "devices/wave/WaveCalls.h"

namespace kv::wave {

// The calls a tap faults and logs.
enum class WaveCall : uint8_t {
  OutGetNumDevs, OutGetDevCaps, OutOpen, OutPause, OutRestart, OutPrepareHeader, OutUnprepareHeader, OutWrite,
  OutReset, OutClose,
  InGetNumDevs, InGetDevCaps, InOpen, InStart, InPrepareHeader, InUnprepareHeader, InAddBuffer, InReset, InClose,
  OutOpenStart, OutOpenTake, InOpenStart, InOpenTake
};
inline constexpr int kWaveCallCount = 23;
const char* WaveCallName(WaveCall ACall);

// One call as it was answered.
struct WaveCallRecord {
  WaveCall Call{};
  MMRESULT Result = 0;      // for GetNumDevs: the count answered
  uintptr_t Handle = 0;     // the handle given or opened (0 when none; the
                            // open's number for an open start)
  UINT DeviceId = 0;        // open and capabilities: the device id
  DWORD Flags = 0;          // open: the open flags
  const WAVEHDR* Header = nullptr;
};

// True: ACall answers AResult without running (for the device counts, the
// count answered).
using WaveFaultProc = std::function<bool(WaveCall ACall, MMRESULT& AResult)>;
using WaveLogProc = std::function<void(const WaveCallRecord& ARecord)>;

// Puts a tap in front of the layer's calls; RemoveCallTap takes it away.
void InstallCallTap(WaveFaultProc AFault, WaveLogProc ALog);
void RemoveCallTap();

}  // namespace kv::wave
