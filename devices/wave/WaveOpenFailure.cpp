/*
 * Keeps, for each thread on its own, the words of its last failed open and the notes a backend
 * leaves while an open runs. SetLastOpenFailure stores what the open path decides, and
 * waveGetLastOpenFailure and its Info form read it back. The Note and Take functions pass a note,
 * an unanswered flag and a device-missing flag from the backend to the open path; each Take reads
 * its value once and resets it.
 */
#include "devices/wave/WaveOpenFailure.h"

#include <utility>

namespace kv::wave {

namespace {
thread_local WAVEOPENFAILURE tLastOpenFailure;
thread_local std::string tOpenFailureNote;
thread_local bool tOpenUnanswered = false;
thread_local bool tDeviceMissing = false;
}  // namespace

namespace detail {

std::string DeviceWords(WaveDirection ADirection, const WaveDeviceEntry* ADevice) {
  if (!ADevice) return ADirection == WaveDirection::Output ? "the default output device" : "the default input device";
  return "\"" + ADevice->Name + "\"";
}

std::string ReasonWords(MMRESULT AResult) {
  switch (AResult) {
    case WAVERR_BADFORMAT: return "format refused";
    case MMSYSERR_ALLOCATED: return "device busy";
    case MMSYSERR_BADDEVICEID: return "no such device";
    case MMSYSERR_NODRIVER: return "no such device, or it does not answer";
    case MMSYSERR_NOMEM: return "out of memory";
    case MMSYSERR_INVALPARAM: return "invalid parameter";
    default: return "error " + std::to_string(AResult);
  }
}

void SetLastOpenFailure(WAVEOPENFAILURE AFailure) {
  // An empty Device resets the whole record, Reason and flags included, not just the device.
  if (AFailure.Device.empty()) AFailure = WAVEOPENFAILURE{};
  tLastOpenFailure = std::move(AFailure);
}

// Both Note calls clear the missing flag, so NoteDeviceMissing must come after them to last.
void NoteOpenFailure(std::string AWords) {
  tOpenFailureNote = std::move(AWords);
  tOpenUnanswered = false;
  tDeviceMissing = false;
}
void NoteOpenUnanswered(std::string AWords) {
  tOpenFailureNote = std::move(AWords);
  tOpenUnanswered = true;
  tDeviceMissing = false;
}
void NoteDeviceMissing() { tDeviceMissing = true; }
bool TakeDeviceMissing() { return std::exchange(tDeviceMissing, false); }
std::string TakeOpenFailureNote() { return std::exchange(tOpenFailureNote, std::string()); }
bool TakeOpenUnanswered() { return std::exchange(tOpenUnanswered, false); }

}  // namespace detail

std::string waveGetLastOpenFailure() {
  // With nothing stored, the answer is an empty string rather than ": ".
  if (tLastOpenFailure.Device.empty()) return std::string();
  return tLastOpenFailure.Device + ": " + tLastOpenFailure.Reason;
}

WAVEOPENFAILURE waveGetLastOpenFailureInfo() { return tLastOpenFailure; }

}  // namespace kv::wave
