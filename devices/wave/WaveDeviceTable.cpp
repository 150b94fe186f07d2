/*
 * Keeps one device list per direction, shared by all callers under one mutex. RefreshTable runs
 * the backend's listing as a bounded call and stores the answer. DeviceTable returns the stored
 * list when the same backend made it, and otherwise lists first. LastTable and ListNote only read
 * the stored lists.
 */
#include "devices/wave/WaveDeviceTable.h"

#include <mutex>
#include <optional>

#include "devices/wave/WaveBounded.h"

namespace kv::wave::detail {

namespace {
std::mutex gTableMutex;
// One entry per direction, indexed by the direction's integer value.
TDeviceTable gTables[2];
}  // namespace

TDeviceTable RefreshTable(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection) {
  const TCallKey key{ABackend.get(), ABackend->ListingConnection().Key};
  // The listing runs before the lock is taken, so a slow backend does not hold up readers of
  // either table.
  TBoundedAnswer<std::vector<WaveDeviceEntry>> answer =
      RunBounded<std::vector<WaveDeviceEntry>>(ABackend, key, [ABackend, ADirection] {
        return ABackend->Enumerate(ADirection);
      });
  std::lock_guard<std::mutex> lk(gTableMutex);
  TDeviceTable& table = gTables[static_cast<int>(ADirection)];
  if (!answer.Value) {
    // A list made by another backend is emptied, so this backend's note never sits on that
    // backend's devices.
    if (table.Backend != ABackend) table = TDeviceTable{ABackend, {}, {}, {}};
    // The devices of the last answer are kept, but a device listed since
    // may be missing from them: the note says so until a listing answers.
    table.Note = ABackend->ListingConnection().Words + " has not answered";
    return table;
  }
  TDeviceTable t;
  t.Backend = ABackend;
  t.Devices = std::move(*answer.Value);
  t.Names = CapabilityNames(t.Devices);
  t.Note = std::move(answer.Note);
  table = t;
  return t;
}

TDeviceTable DeviceTable(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection) {
  {
    std::lock_guard<std::mutex> lk(gTableMutex);
    const TDeviceTable& t = gTables[static_cast<int>(ADirection)];
    // Backends match by pointer identity of the shared object.
    if (t.Backend == ABackend) return t;
  }
  return RefreshTable(ABackend, ADirection);
}

bool LastTable(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection, TDeviceTable& ATable) {
  std::lock_guard<std::mutex> lk(gTableMutex);
  const TDeviceTable& t = gTables[static_cast<int>(ADirection)];
  if (t.Backend != ABackend) return false;
  // Copied under the lock, so the caller gets a consistent list even if a refresh follows.
  ATable = t;
  return true;
}

std::string ListNote(WaveDirection ADirection) {
  std::lock_guard<std::mutex> lk(gTableMutex);
  return gTables[static_cast<int>(ADirection)].Note;
}

}  // namespace kv::wave::detail
