// Why an open failed, in words: waveGetLastOpenFailure answers, for the
// calling thread, the device an open named and the reason, "<device>:
// <reason>" ("the default output device: format refused", "\"Speakers\":
// device busy"); waveGetLastOpenFailureInfo gives the same in its parts,
// with what the open waited on and whether the device answered at all.  The
// reason is the backend's own note (NoteOpenFailure, made on the helper that
// ran the open) or else the words of the result code; an open that succeeds
// clears it.
#pragma once

#include <string>

#include "devices/wave/WaveBackend.h"

namespace kv::wave::detail {

// "the default output device" / "the default input device" for the wave
// mapper (ADevice nullptr), else the device's name in quotes.
std::string DeviceWords(WaveDirection ADirection, const WaveDeviceEntry* ADevice);
// The words of a result code.
std::string ReasonWords(MMRESULT AResult);
// The calling thread's answer to waveGetLastOpenFailureInfo (and, joined,
// to waveGetLastOpenFailure); an empty Device clears it.
void SetLastOpenFailure(WAVEOPENFAILURE AFailure);

}  // namespace kv::wave::detail
