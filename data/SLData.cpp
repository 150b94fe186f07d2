/*
 * Handles the custom-entry list that every data object carries: copying it from another object,
 * and reading and writing it as the serialized array "Custom". Copies are made entry by entry
 * through each entry's MakeCopy, which this base class leaves abstract.
 */
#include "data/SLData.h"

#include "data/SLExceptions.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

ISLDataBuffer* ISLData::DataBufferIntf() { return InterfaceCast<ISLDataBuffer>(this); }

void TSLData::AssignData(const TRef<ISLData>& AOther) { AssignData(AOther.get()); }

void TSLData::AssignData(ISLData* AOther) {
  // Assigning an object to itself returns before the clear, which would otherwise drop the entries
  // it is about to copy.
  if (AOther != nullptr && AOther->GetInstance() == this) return;  // keep own entries
  FCustom.Clear();
  if (AOther == nullptr) return;
  const int32_t n = AOther->GetCustomCount();
  for (int32_t i = 0; i < n; ++i) {
    TRef<ISLData> entry = AOther->GetCustom(i);
    // A nil entry stays nil in the copy so indexes line up with the source.
    FCustom.Add(entry ? entry->MakeCopy() : TRef<ISLData>());
  }
}

TRef<ISLData> TSLData::MakeCopy() { throw EAbstractError(); }

void TSLData::SerializationRead(IReader& AReader) {
  AReader.ReadArray("Custom", [this](IArrayReader& r) {
    FCustom.Clear();
    while (r.Next()) {
      TRef<IInterface> obj = TSerialize::Deserialize(r);
      // A null deserialized entry is skipped; an object that is not a data object aborts the read
      // with the list already cleared.
      if (!obj) continue;
      auto d = obj.As<ISLData>();
      if (!d) throw ESerializationError("Custom entry is not a data object");
      FCustom.Add(d);
    }
  });
}

void TSLData::SerializationWrite(IWriter& AWriter) {
  AWriter.WriteArray("Custom", [this](IArrayWriter& w) {
    for (const auto& e : FCustom) TSerialize::Serialize(w, e.get(), TSerializeOption::Events);
  });
}

}  // namespace kv
