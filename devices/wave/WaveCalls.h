// The wave calls of WaveApi.h as one interface, one method per shape: where
// the output and the input call have the same shape (open, prepare, queue,
// reset, close, ...) one method serves both, told the direction.
//
// The functions of WaveApi.h only convert their handles and forward to the
// installed calls: the layer's own (OwnCalls), which keep every guarantee
// WaveApi.h states, unless a test has put calls of its own in front of them
// (to answer chosen codes or to record every call); such calls forward to
// OwnCalls for whatever they do not answer themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "devices/wave/WaveBackend.h"

namespace kv::wave {

// The callback an open is given: the one of its direction.
struct WaveCallback {
  WaveOutProc Out = nullptr;
  WaveInProc In = nullptr;
};

// Where an open puts the handle it makes (empty: the caller gave no place).
using WaveHandleOut = std::function<void(uintptr_t AHandle)>;

class IWaveCalls {
public:
  virtual ~IWaveCalls() = default;
  virtual UINT GetNumDevs(WaveDirection ADirection) = 0;
  // ACaps: a WAVEOUTCAPSW (output) or WAVEINCAPSW (input) of ASize bytes.
  virtual MMRESULT GetDevCaps(WaveDirection ADirection, UINT AId, void* ACaps, UINT ASize) = 0;
  virtual MMRESULT Open(WaveDirection ADirection, const WaveHandleOut& AHandle, UINT AId,
                        const TALWaveFormatExtensible* AFormat, WaveCallback ACallback, DWORD_PTR AInstance,
                        DWORD AFlags) = 0;
  // The open that does not wait (WaveApi.h): AOpen receives its name.
  virtual MMRESULT OpenStart(WaveDirection ADirection, const WaveHandleOut& AOpen, UINT AId,
                             const TALWaveFormatExtensible* AFormat, DWORD AFlags) = 0;
  virtual MMRESULT OpenWait(uintptr_t AOpen, DWORD AMilliseconds) = 0;
  virtual MMRESULT OpenTake(WaveDirection ADirection, uintptr_t AOpen, const WaveHandleOut& AHandle,
                            WaveCallback ACallback, DWORD_PTR AInstance) = 0;
  virtual MMRESULT OpenCancel(uintptr_t AOpen) = 0;
  // Output: restart (true) or pause (false); input: start (true).
  virtual MMRESULT SetRunning(WaveDirection ADirection, uintptr_t AHandle, bool ARun) = 0;
  virtual MMRESULT PrepareHeader(WaveDirection ADirection, uintptr_t AHandle, WAVEHDR* AHeader, UINT ASize) = 0;
  virtual MMRESULT UnprepareHeader(WaveDirection ADirection, uintptr_t AHandle, WAVEHDR* AHeader, UINT ASize) = 0;
  // Output: write; input: add-buffer.
  virtual MMRESULT Queue(WaveDirection ADirection, uintptr_t AHandle, WAVEHDR* AHeader, UINT ASize) = 0;
  virtual MMRESULT Reset(WaveDirection ADirection, uintptr_t AHandle) = 0;
  virtual MMRESULT Close(WaveDirection ADirection, uintptr_t AHandle) = 0;
  virtual MMRESULT GetPosition(WaveDirection ADirection, uintptr_t AHandle, MMTIME* ATime, UINT ASize) = 0;
  virtual MMRESULT GetStreamInfo(WaveDirection ADirection, uintptr_t AHandle, WAVESTREAMINFO* AInfo, UINT ASize) = 0;
  virtual MMRESULT Message(WaveDirection ADirection, uintptr_t AHandle, UINT AMsg, DWORD_PTR ADw1,
                           DWORD_PTR ADw2) = 0;
};

// The layer's own calls (never destroyed).
IWaveCalls& OwnCalls();
// The calls the functions of WaveApi.h forward to.
std::shared_ptr<IWaveCalls> InstalledCalls();
// Puts ACalls in front of the layer's own; nullptr: the layer's own again.
void SetCallsForTesting(std::shared_ptr<IWaveCalls> ACalls);

}  // namespace kv::wave
