// The device lists the wave calls use, one per direction.  A device count
// lists the devices again (RefreshTable); capabilities, opens and the
// mapper's device use the list of the last count (DeviceTable), listed once
// when there is none, so device numbers always agree between them.
//
// A listing is a bounded call (WaveBounded.h): a backend that does not
// answer in time leaves the list of its last answer (empty when it never
// answered), noted as lacking what was listed since ("the sound server has
// not answered").  A list belongs to the backend that made it: another backend
// starts with a listing of its own.  A listing's note (the backend's
// NoteOpenFailure on its helper) says why the list lacks devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/wave/WaveBackend.h"

namespace kv::wave::detail {

struct TDeviceTable {
  std::shared_ptr<IWaveBackend> Backend;
  std::vector<WaveDeviceEntry> Devices;
  std::vector<std::u16string> Names;  // capability names (CapabilityNames)
  std::string Note;                   // why devices are missing (empty: none are)
};

// Lists the devices again.
TDeviceTable RefreshTable(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection);
// The list of the last count; lists when ABackend has none.
TDeviceTable DeviceTable(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection);
// The list of the last count of ABackend, if there is one (never lists).
bool LastTable(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection, TDeviceTable& ATable);
// The note of the list of the last count of ADirection (empty when there is none).
std::string ListNote(WaveDirection ADirection);

}  // namespace kv::wave::detail
