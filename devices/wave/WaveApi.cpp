// The classic functions of WaveApi.h: each converts its handle and forwards
// to the installed calls (WaveCalls.h), where one method serves both
// directions of a shape.
#include "devices/wave/WaveApi.h"

#include "devices/wave/WaveCalls.h"
#include "devices/wave/WaveDeviceTable.h"

namespace kv::wave {

namespace {

// Each forwarding function passes one of these two directions to the installed calls, so the
// functions of a pair differ only in this argument and in their handle type.
constexpr WaveDirection kOut = WaveDirection::Output;
constexpr WaveDirection kIn = WaveDirection::Input;

// The three overloads turn an output handle, an input handle or a pending open into the same
// integer form that the installed calls take as an id. Only the pointer value is passed on.
uintptr_t Id(HWAVEOUT AHandle) { return reinterpret_cast<uintptr_t>(AHandle); }
uintptr_t Id(HWAVEIN AHandle) { return reinterpret_cast<uintptr_t>(AHandle); }
uintptr_t Id(HWAVEOPEN AOpen) { return reinterpret_cast<uintptr_t>(AOpen); }

// Where a call puts the handle (or open) it makes: the caller's variable,
// set before the open message is sent.
template <class Handle>
WaveHandleOut Into(Handle* AHandle) {
  // A null destination gives a null result rather than a setter that would write through a null
  // pointer. What the installed calls answer when they have no place to write is up to them.
  if (!AHandle) return nullptr;
  // The lambda captures the caller's pointer by value, so the caller's variable must outlive the
  // call that writes it. It casts the integer back to the handle type: Into(phwo) stores an
  // HWAVEOUT in *phwo.
  return [AHandle](uintptr_t AValue) { *AHandle = reinterpret_cast<Handle>(AValue); };
}

// Handle is deduced from the destination pointer, HWAVEOUT* or HWAVEIN*, so one body serves both
// waveOutOpen and waveInOpen.
template <class Handle>
MMRESULT Open(WaveDirection ADirection, Handle* AHandle, UINT AId, const TALWaveFormatExtensible* AFormat,
              WaveCallback ACallback, DWORD_PTR AInstance, DWORD AFlags) {
  return InstalledCalls()->Open(ADirection, Into(AHandle), AId, AFormat, ACallback, AInstance, AFlags);
}

// The start takes no callback or instance value. Those are given only when the open is taken.
MMRESULT OpenStart(WaveDirection ADirection, HWAVEOPEN* AOpen, UINT AId, const TALWaveFormatExtensible* AFormat,
                   DWORD AFlags) {
  return InstalledCalls()->OpenStart(ADirection, Into(AOpen), AId, AFormat, AFlags);
}

// The pending open goes in as its integer id, while the new handle's destination goes in as a
// setter, just as in Open.
template <class Handle>
MMRESULT OpenTake(WaveDirection ADirection, HWAVEOPEN AOpen, Handle* AHandle, WaveCallback ACallback,
                  DWORD_PTR AInstance) {
  return InstalledCalls()->OpenTake(ADirection, Id(AOpen), Into(AHandle), ACallback, AInstance);
}

}  // namespace

// One shape at a time, the output's call first.
UINT waveOutGetNumDevs() { return InstalledCalls()->GetNumDevs(kOut); }
UINT waveInGetNumDevs() { return InstalledCalls()->GetNumDevs(kIn); }

MMRESULT waveOutGetDevCapsW(UINT uDeviceID, WAVEOUTCAPSW* pwoc, UINT cbwoc) {
  return InstalledCalls()->GetDevCaps(kOut, uDeviceID, pwoc, cbwoc);
}
MMRESULT waveInGetDevCapsW(UINT uDeviceID, WAVEINCAPSW* pwic, UINT cbwic) {
  return InstalledCalls()->GetDevCaps(kIn, uDeviceID, pwic, cbwic);
}

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, WaveOutProc dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen) {
  // WaveCallback has one slot per direction. Output fills the first slot and leaves the input slot
  // null, and waveInOpen does the reverse, so each open carries only the callback type of its own
  // direction.
  return Open(kOut, phwo, uDeviceID, pwfx, WaveCallback{dwCallback, nullptr}, dwInstance, fdwOpen);
}
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, WaveInProc dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  return Open(kIn, phwi, uDeviceID, pwfx, WaveCallback{nullptr, dwCallback}, dwInstance, fdwOpen);
}

MMRESULT waveOutOpenStart(HWAVEOPEN* phwop, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, DWORD fdwOpen) {
  return OpenStart(kOut, phwop, uDeviceID, pwfx, fdwOpen);
}
MMRESULT waveInOpenStart(HWAVEOPEN* phwop, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, DWORD fdwOpen) {
  return OpenStart(kIn, phwop, uDeviceID, pwfx, fdwOpen);
}
// Waiting and cancelling take no direction, because a pending open is named by its id alone.
MMRESULT waveOpenWait(HWAVEOPEN hwop, DWORD dwMilliseconds) {
  return InstalledCalls()->OpenWait(Id(hwop), dwMilliseconds);
}
MMRESULT waveOutOpenTake(HWAVEOPEN hwop, HWAVEOUT* phwo, WaveOutProc dwCallback, DWORD_PTR dwInstance) {
  return OpenTake(kOut, hwop, phwo, WaveCallback{dwCallback, nullptr}, dwInstance);
}
MMRESULT waveInOpenTake(HWAVEOPEN hwop, HWAVEIN* phwi, WaveInProc dwCallback, DWORD_PTR dwInstance) {
  return OpenTake(kIn, hwop, phwi, WaveCallback{nullptr, dwCallback}, dwInstance);
}
MMRESULT waveOpenCancel(HWAVEOPEN hwop) { return InstalledCalls()->OpenCancel(Id(hwop)); }

// Pause and restart share SetRunning, with false and true. Input has only a start, which passes
// true; these functions give input no way to stop short of a reset.
MMRESULT waveOutPause(HWAVEOUT hwo) { return InstalledCalls()->SetRunning(kOut, Id(hwo), false); }
MMRESULT waveOutRestart(HWAVEOUT hwo) { return InstalledCalls()->SetRunning(kOut, Id(hwo), true); }
MMRESULT waveInStart(HWAVEIN hwi) { return InstalledCalls()->SetRunning(kIn, Id(hwi), true); }

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
  return InstalledCalls()->PrepareHeader(kOut, Id(hwo), pwh, cbwh);
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return InstalledCalls()->PrepareHeader(kIn, Id(hwi), pwh, cbwh);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
  return InstalledCalls()->UnprepareHeader(kOut, Id(hwo), pwh, cbwh);
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return InstalledCalls()->UnprepareHeader(kIn, Id(hwi), pwh, cbwh);
}

// Writing a header for output and adding a buffer for input are one Queue call. The direction
// decides whether the header is played or filled.
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) { return InstalledCalls()->Queue(kOut, Id(hwo), pwh, cbwh); }
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) { return InstalledCalls()->Queue(kIn, Id(hwi), pwh, cbwh); }

// Reset and close of both directions go through single shared methods, keyed by direction and
// handle id.
MMRESULT waveOutReset(HWAVEOUT hwo) { return InstalledCalls()->Reset(kOut, Id(hwo)); }
MMRESULT waveInReset(HWAVEIN hwi) { return InstalledCalls()->Reset(kIn, Id(hwi)); }

MMRESULT waveOutClose(HWAVEOUT hwo) { return InstalledCalls()->Close(kOut, Id(hwo)); }
MMRESULT waveInClose(HWAVEIN hwi) { return InstalledCalls()->Close(kIn, Id(hwi)); }

// A position call is forwarded only for output. Input progress is read through
// waveInGetStreamInfo.
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pmmt, UINT cbmmt) {
  return InstalledCalls()->GetPosition(kOut, Id(hwo), pmmt, cbmmt);
}

MMRESULT waveOutMessage(HWAVEOUT hwo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
  return InstalledCalls()->Message(kOut, Id(hwo), uMsg, dw1, dw2);
}
MMRESULT waveInMessage(HWAVEIN hwi, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
  return InstalledCalls()->Message(kIn, Id(hwi), uMsg, dw1, dw2);
}

// List notes are produced by detail::ListNote rather than by the installed calls, and they take no
// handle, only the direction.
std::string waveOutGetListNote() { return detail::ListNote(kOut); }
std::string waveInGetListNote() { return detail::ListNote(kIn); }

// Stream information is forwarded through one method for both directions, which fills a
// WAVESTREAMINFO of the given byte size.
MMRESULT waveOutGetStreamInfo(HWAVEOUT hwo, WAVESTREAMINFO* pinfo, UINT cbinfo) {
  return InstalledCalls()->GetStreamInfo(kOut, Id(hwo), pinfo, cbinfo);
}
MMRESULT waveInGetStreamInfo(HWAVEIN hwi, WAVESTREAMINFO* pinfo, UINT cbinfo) {
  return InstalledCalls()->GetStreamInfo(kIn, Id(hwi), pinfo, cbinfo);
}

}  // namespace kv::wave
