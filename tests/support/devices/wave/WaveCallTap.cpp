/*
 * Wraps the layer's own wave calls in a tap that, for each call a test may fault or follow, builds
 * a WaveCallRecord of the call and its arguments and asks the fault procedure whether to answer a
 * chosen code instead. If not, it runs the real call through OwnCalls(). It then stores the answer
 * in the record and hands it to the log procedure. Open-style calls route the caller's handle
 * writer through Recording, so the record carries the handle the real call wrote. InstallCallTap
 * puts a TCallTap in place through SetCallsForTesting, and RemoveCallTap passes nullptr there.
 */
#include "devices/wave/WaveCallTap.h"

#include <utility>

namespace kv::wave {

namespace {

// Any direction other than Output takes the input enumerator.
WaveCall Pick(WaveDirection ADir, WaveCall AOut, WaveCall AIn) { return ADir == WaveDirection::Output ? AOut : AIn; }

class TCallTap final : public IWaveCalls {
public:
  TCallTap(WaveFaultProc AFault, WaveLogProc ALog) : FFault(std::move(AFault)), FLog(std::move(ALog)) {}

  UINT GetNumDevs(WaveDirection ADir) override {
    // The count comes back as a UINT and Run keeps it in the MMRESULT Result, so a faulted count
    // is whatever code the fault procedure wrote, read as a number.
    WaveCallRecord rec{Pick(ADir, WaveCall::OutGetNumDevs, WaveCall::InGetNumDevs)};
    return Run(rec, [&] { return OwnCalls().GetNumDevs(ADir); });
  }
  MMRESULT GetDevCaps(WaveDirection ADir, UINT AId, void* ACaps, UINT ASize) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutGetDevCaps, WaveCall::InGetDevCaps)};
    rec.DeviceId = AId;
    return Run(rec, [&] { return OwnCalls().GetDevCaps(ADir, AId, ACaps, ASize); });
  }
  MMRESULT Open(WaveDirection ADir, const WaveHandleOut& AHandle, UINT AId, const TALWaveFormatExtensible* AFormat,
                WaveCallback ACallback, DWORD_PTR AInstance, DWORD AFlags) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutOpen, WaveCall::InOpen)};
    rec.DeviceId = AId;
    rec.Flags = AFlags;
    // The caller's handle reads 0 until an open succeeds, faulted or not.
    if (AHandle && !(AFlags & WAVE_FORMAT_QUERY)) AHandle(0);
    // When AHandle is empty, out is empty too and rec.Handle stays 0; otherwise the handle the
    // real Open writes also lands in rec.Handle.
    const WaveHandleOut out = Recording(AHandle, rec);
    return Run(rec, [&] { return OwnCalls().Open(ADir, out, AId, AFormat, ACallback, AInstance, AFlags); });
  }
  MMRESULT OpenStart(WaveDirection ADir, const WaveHandleOut& AOpen, UINT AId, const TALWaveFormatExtensible* AFormat,
                     DWORD AFlags) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutOpenStart, WaveCall::InOpenStart)};
    rec.DeviceId = AId;
    rec.Flags = AFlags;
    // Unlike Open, the handle is zeroed whatever the flags, since an open start has no query form
    // here.
    if (AOpen) AOpen(0);
    const WaveHandleOut out = Recording(AOpen, rec);
    return Run(rec, [&] { return OwnCalls().OpenStart(ADir, out, AId, AFormat, AFlags); });
  }
  // Waiting on a pending open has no WaveCall of its own, so it is neither faulted nor logged; the
  // same holds for OpenCancel, GetPosition, GetStreamInfo and Message below.
  MMRESULT OpenWait(uintptr_t AOpen, DWORD AMilliseconds) override { return OwnCalls().OpenWait(AOpen, AMilliseconds); }
  MMRESULT OpenTake(WaveDirection ADir, uintptr_t AOpen, const WaveHandleOut& AHandle, WaveCallback ACallback,
                    DWORD_PTR AInstance) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutOpenTake, WaveCall::InOpenTake)};
    // The record of a take carries no device id, only the handle the take writes.
    if (AHandle) AHandle(0);
    const WaveHandleOut out = Recording(AHandle, rec);
    return Run(rec, [&] { return OwnCalls().OpenTake(ADir, AOpen, out, ACallback, AInstance); });
  }
  MMRESULT OpenCancel(uintptr_t AOpen) override { return OwnCalls().OpenCancel(AOpen); }
  MMRESULT SetRunning(WaveDirection ADir, uintptr_t AId, bool ARun) override {
    // Input always records InStart whatever ARun is; output records OutRestart for true and
    // OutPause for false.
    WaveCallRecord rec{ADir == WaveDirection::Input ? WaveCall::InStart
                                                    : (ARun ? WaveCall::OutRestart : WaveCall::OutPause)};
    rec.Handle = AId;
    return Run(rec, [&] { return OwnCalls().SetRunning(ADir, AId, ARun); });
  }
  MMRESULT PrepareHeader(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) override {
    // Aggregate order: Call, Result 0, Handle AId, DeviceId 0, Flags 0, Header AHdr.
    WaveCallRecord rec{Pick(ADir, WaveCall::OutPrepareHeader, WaveCall::InPrepareHeader), 0, AId, 0, 0, AHdr};
    return Run(rec, [&] { return OwnCalls().PrepareHeader(ADir, AId, AHdr, ASize); });
  }
  MMRESULT UnprepareHeader(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutUnprepareHeader, WaveCall::InUnprepareHeader), 0, AId, 0, 0, AHdr};
    return Run(rec, [&] { return OwnCalls().UnprepareHeader(ADir, AId, AHdr, ASize); });
  }
  MMRESULT Queue(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutWrite, WaveCall::InAddBuffer), 0, AId, 0, 0, AHdr};
    return Run(rec, [&] { return OwnCalls().Queue(ADir, AId, AHdr, ASize); });
  }
  MMRESULT Reset(WaveDirection ADir, uintptr_t AId) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutReset, WaveCall::InReset), 0, AId};
    return Run(rec, [&] { return OwnCalls().Reset(ADir, AId); });
  }
  MMRESULT Close(WaveDirection ADir, uintptr_t AId) override {
    WaveCallRecord rec{Pick(ADir, WaveCall::OutClose, WaveCall::InClose), 0, AId};
    return Run(rec, [&] { return OwnCalls().Close(ADir, AId); });
  }
  MMRESULT GetPosition(WaveDirection ADir, uintptr_t AId, MMTIME* ATime, UINT ASize) override {
    return OwnCalls().GetPosition(ADir, AId, ATime, ASize);
  }
  MMRESULT GetStreamInfo(WaveDirection ADir, uintptr_t AId, WAVESTREAMINFO* AInfo, UINT ASize) override {
    return OwnCalls().GetStreamInfo(ADir, AId, AInfo, ASize);
  }
  MMRESULT Message(WaveDirection ADir, uintptr_t AId, UINT AMsg, DWORD_PTR ADw1, DWORD_PTR ADw2) override {
    return OwnCalls().Message(ADir, AId, AMsg, ADw1, ADw2);
  }

private:
  // AOut, the handle it gets written to ARecord as well.
  static WaveHandleOut Recording(const WaveHandleOut& AOut, WaveCallRecord& ARecord) {
    if (!AOut) return nullptr;
    // Captures both by reference, so the returned writer must not outlive the tap method that made
    // it: rec and the caller's AHandle live only for that call.
    return [&AOut, &ARecord](uintptr_t AValue) {
      ARecord.Handle = AValue;
      AOut(AValue);
    };
  }

  // Answers the fault, or runs the call; logs the answer either way.
  template <class Proc>
  auto Run(WaveCallRecord& ARecord, Proc AProc) -> decltype(AProc()) {
    MMRESULT fault = 0;
    // When FFault returns true, the code it wrote is cast to the call's return type and the real
    // call never runs; for example, answering true with 6 for OutGetNumDevs makes GetNumDevs
    // return 6. With no FFault, every call runs.
    const auto answer = FFault && FFault(ARecord.Call, fault) ? static_cast<decltype(AProc())>(fault) : AProc();
    // Result is set before logging, so faulted and real answers reach the log alike.
    ARecord.Result = static_cast<MMRESULT>(answer);
    if (FLog) FLog(ARecord);
    return answer;
  }

  WaveFaultProc FFault;
  WaveLogProc FLog;
};

}  // namespace

const char* WaveCallName(WaveCall ACall) {
  // Names follow the enumerator order of WaveCall, so this table and the enum must change
  // together.
  static const char* const kNames[kWaveCallCount] = {
      "waveOutGetNumDevs", "waveOutGetDevCapsW", "waveOutOpen", "waveOutPause", "waveOutRestart",
      "waveOutPrepareHeader", "waveOutUnprepareHeader", "waveOutWrite", "waveOutReset", "waveOutClose",
      "waveInGetNumDevs", "waveInGetDevCapsW", "waveInOpen", "waveInStart", "waveInPrepareHeader",
      "waveInUnprepareHeader", "waveInAddBuffer", "waveInReset", "waveInClose", "waveOutOpenStart",
      "waveOutOpenTake", "waveInOpenStart", "waveInOpenTake"};
  const auto i = static_cast<unsigned>(ACall);
  // A value at or past kWaveCallCount names itself "?" instead of reading past the table.
  return i < static_cast<unsigned>(kWaveCallCount) ? kNames[i] : "?";
}

void InstallCallTap(WaveFaultProc AFault, WaveLogProc ALog) {
  // The tap owns both procedures; SetCallsForTesting gets shared ownership of it.
  SetCallsForTesting(std::make_shared<TCallTap>(std::move(AFault), std::move(ALog)));
}

void RemoveCallTap() { SetCallsForTesting(nullptr); }

}  // namespace kv::wave
