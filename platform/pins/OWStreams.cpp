/*
 * Keeps the process-wide stream and converter registries together behind one shared mutex.
 * Registering a stream or converter, setting a send routine and removing a converter take the
 * mutex exclusively; lookups take it shared and hand back copies. Streams are found by a linear
 * search on their GUID. Converters are keyed by name and kept in registration order; a name
 * registered again keeps its slot. OWInitPinFramework only goes through OWRegisterStream, so a
 * second call just rewrites the same names and parents.
 */
#include "platform/pins/OWStreams.h"

#include <mutex>
#include <shared_mutex>

namespace kv {

namespace {

struct TRegistries {
  std::shared_mutex Lock;
  std::vector<TOWStreamInfo> Streams;
  std::vector<TOWConverterInfo> Converters;
};

// A function-local static, built on its first call, so every registration and lookup finds the
// registries constructed whatever the static initialisation order.
TRegistries& Registries() {
  static TRegistries r;
  return r;
}

// The caller must hold r.Lock. The pointer is only good while that lock is held, because a later
// push_back may move the vector's elements.
TOWStreamInfo* FindLocked(TRegistries& r, const TGUID& AID) {
  for (auto& s : r.Streams) {
    if (s.ID == AID) return &s;
  }
  return nullptr;
}

}  // namespace

void OWRegisterStream(const TGUID& AID, const std::string& AName, const TGUID& AParent) {
  auto& r = Registries();
  std::unique_lock lock(r.Lock);
  // Re-registering a stream overwrites its name and parent in place; its SendFunction stays as it
  // was.
  if (auto* s = FindLocked(r, AID)) {
    s->Name = AName;
    s->Parent = AParent;
    return;
  }
  r.Streams.push_back(TOWStreamInfo{AID, AName, AParent, {}});
}

bool OWSetStreamSendFunction(const TGUID& AID, TOWSubmit ASendFunction) {
  auto& r = Registries();
  std::unique_lock lock(r.Lock);
  auto* s = FindLocked(r, AID);
  if (!s) return false;
  s->SendFunction = std::move(ASendFunction);
  return true;
}

std::optional<TOWStreamInfo> OWFindStream(const TGUID& AID) {
  auto& r = Registries();
  std::shared_lock lock(r.Lock);
  // Returns a copy, so the caller keeps nothing that points into the vector after the lock is
  // released.
  if (auto* s = FindLocked(r, AID)) return *s;
  return std::nullopt;
}

TOWSubmit OWStreamSendFunction(const TGUID& AID) {
  auto& r = Registries();
  std::shared_lock lock(r.Lock);
  if (auto* s = FindLocked(r, AID)) return s->SendFunction;
  return {};
}

bool OWStreamInheritsFrom(const TGUID& AID, const TGUID& AAncestor) {
  auto& r = Registries();
  std::shared_lock lock(r.Lock);
  TGUID id = AID;
  // Bounded walk: a parent cycle in the registrations cannot hang the caller.
  for (size_t step = 0; step <= r.Streams.size(); ++step) {
    // The loop makes at most Streams.size()+1 checks. With A→B→A registered (two streams), it
    // checks A, B and A again, then gives up with false.
    if (id == AAncestor) return true;
    auto* s = FindLocked(r, id);
    // When AID is unregistered, only AID == AAncestor gives true; a null parent ends the walk.
    if (!s || s->Parent.IsNull()) return false;
    id = s->Parent;
  }
  return false;
}

void OWRegisterTypeConverter(const std::string& AName, const TGUID& AFrom, const TGUID& ATo,
                             TOWConverterFactory ACreate) {
  auto& r = Registries();
  std::unique_lock lock(r.Lock);
  for (auto& c : r.Converters) {
    if (c.Name == AName) {
      // Replacing in place keeps the converter's position in registration order, which is the
      // order Link tries converters in.
      c = TOWConverterInfo{AName, AFrom, ATo, std::move(ACreate)};
      return;
    }
  }
  r.Converters.push_back(TOWConverterInfo{AName, AFrom, ATo, std::move(ACreate)});
}

bool OWUnregisterTypeConverter(const std::string& AName) {
  auto& r = Registries();
  std::unique_lock lock(r.Lock);
  for (auto it = r.Converters.begin(); it != r.Converters.end(); ++it) {
    if (it->Name == AName) {
      r.Converters.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<TOWConverterInfo> OWTypeConverters() {
  auto& r = Registries();
  std::shared_lock lock(r.Lock);
  // Returns a copy, so callers iterate it and run the factories without holding the registry lock.
  return r.Converters;
}

void OWInitPinFramework() {
  // Data and clock streams are registered without a parent; the remaining streams hang under
  // IOWDataStream.
  OWRegisterStream(IID_IOWDataStream, "IOWDataStream");
  OWRegisterStream(IID_IOWClockStream, "IOWClockStream");
  OWRegisterStream(IID_IOWRealStream, "IOWRealStream", IID_IOWDataStream);
  OWRegisterStream(IID_IOWFloatStream, "IOWFloatStream", IID_IOWDataStream);
  OWRegisterStream(IID_IOWIntegerStream, "IOWIntegerStream", IID_IOWDataStream);
  OWRegisterStream(IID_IOWRealComplexStream, "IOWRealComplexStream", IID_IOWDataStream);
  OWRegisterStream(IID_IOWRealListStream, "IOWRealListStream", IID_IOWDataStream);
  OWRegisterStream(IID_IOWIntegerListStream, "IOWIntegerListStream", IID_IOWDataStream);
  OWRegisterStream(IID_IOWRealRangedStream, "IOWRealRangedStream", IID_IOWDataStream);
}

}  // namespace kv
