// Opening a wave device: the checks of the flags, the format and the device
// id, the open itself as a bounded call on the device's connection
// (WaveBounded.h), and the handle made of the stream it gives.
//
// Two kinds of open share this:
// - OpenNow (waveOutOpen / waveInOpen) waits for the device at most the
//   bound, and not at all when its connection is silent;
// - the open that does not wait (waveOutOpenStart and the calls after it,
//   WaveApi.h) runs on a helper whoever waits, named by a number of its own
//   until it is taken or cancelled (with WAVE_ASK_IN_TURN the helper waits
//   for its turn while another call to the connection hangs, WaveBounded.h).
//   It also starts the stream (an output paused, an input recording), so
//   the handle taken from it needs no call to the device.
// Both leave the words of a failure to waveGetLastOpenFailure of the
// calling thread (the taking thread for the second kind).
//
// A handle's own device kept for the next open (WAVE_DEVICE_KEEP, WaveApi.h)
// is a record of its own, named by a number, until an open with
// WAVE_OPEN_KEPT spends it or WAVE_DEVICE_KEPT_FREE gives it up: the device
// (even one the device list no longer holds), its name in the list, and how
// the handle stood on it (TKeptStanding).  OpenNow opens it as WaveApi.h
// says.
#pragma once

#include <cstdint>

#include "devices/wave/WaveCalls.h"

namespace kv::wave::detail {

// WAVE_DEVICE_KEEP on handle AHandle; WAVE_DEVICE_KEPT_FREE of ANumber.
MMRESULT KeepDevice(WaveDirection ADirection, uintptr_t AHandle, DWORD* ANumber);
MMRESULT FreeKept(WaveDirection ADirection, DWORD ANumber);

MMRESULT OpenNow(WaveDirection ADirection, const WaveHandleOut& AHandle, UINT AId,
                 const TALWaveFormatExtensible* AFormat, WaveCallback ACallback, DWORD_PTR AInstance, DWORD AFlags);

MMRESULT OpenStart(WaveDirection ADirection, const WaveHandleOut& AOpen, UINT AId,
                   const TALWaveFormatExtensible* AFormat, DWORD AFlags);
MMRESULT OpenWait(uintptr_t AOpen, DWORD AMilliseconds);
MMRESULT OpenTake(WaveDirection ADirection, uintptr_t AOpen, const WaveHandleOut& AHandle, WaveCallback ACallback,
                  DWORD_PTR AInstance);
MMRESULT OpenCancel(uintptr_t AOpen);

}  // namespace kv::wave::detail
