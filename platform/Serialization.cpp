/*
 * Turns objects into a binary stream and back. On writing, TObjectWriter (named values) and
 * TElementsWriter (unnamed elements) append to one shared TBinaryOut buffer. Each object or array
 * count is first written as a zero placeholder and patched once its callback returns. On reading,
 * TParser first builds the whole stream into a tree of TNode values, checking every length and the
 * nesting depth; TNodeReader and TItemsReader then hand those values out by name or by position.
 * TSerialize joins both sides to the class registry, writing an object under its class name and
 * re-creating it by that name.
 */
#include "platform/Serialization.h"

#include <cstring>
#include <utility>

#include "platform/ClassRegistry.h"

// Stream layout (little-endian):
//   stream      = "KVS1" element
//   element     = kind:u8 payload
//   named value = kind:u8 nameLength:u16 name payload
//   payload     : Null -; Bool u8 (0 or 1); Int64/UInt64/Double 8 bytes;
//                 String/Bytes length:u32 bytes; Object count:u32 named values;
//                 Array count:u32 elements; ClassObject classLength:u32 class
//                 count:u32 named values.
namespace kv {
namespace {

// Every stream starts with these four bytes; ParseStream rejects input that does not.
constexpr char kMagic[4] = {'K', 'V', 'S', '1'};
// Payload throws once nesting passes this depth, which bounds the parser's recursion on any input.
constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------- writing
class TBinaryOut {
public:
  std::vector<uint8_t> Bytes;
  void U8(uint8_t v) { Bytes.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  // The early return keeps a null pointer with zero size away from memcpy.
  void Raw(const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = Bytes.size();
    Bytes.resize(at + n);
    std::memcpy(Bytes.data() + at, p, n);
  }
  // Lengths are stored as u32, so anything longer throws instead of being truncated.
  void Len(size_t n) {
    if (n > UINT32_MAX) throw ESerializationError("Serialized value too large");
    U32(static_cast<uint32_t>(n));
  }
  // Returns an offset rather than a pointer, because later resizes may move Bytes; Patch32
  // overwrites the placeholder at that offset.
  size_t Reserve32() { size_t at = Bytes.size(); U32(0); return at; }
  void Patch32(size_t at, uint32_t v) { std::memcpy(Bytes.data() + at, &v, 4); }
};

// The constructor reserves the member count at once, so it must be built right after the enclosing
// value's head. Finish must run after the callback, or the stored count stays 0.
class TObjectWriter final : public IWriter {
public:
  explicit TObjectWriter(TBinaryOut& AOut) : FOut(AOut), FCountAt(AOut.Reserve32()) {}
  void Finish() { FOut.Patch32(FCountAt, FCount); }

  void WriteBool(const std::string& n, bool v) override { Head(TSerialKind::Bool, n); FOut.U8(v ? 1 : 0); }
  void WriteInt64(const std::string& n, int64_t v) override { Head(TSerialKind::Int64, n); FOut.U64(static_cast<uint64_t>(v)); }
  void WriteUInt64(const std::string& n, uint64_t v) override { Head(TSerialKind::UInt64, n); FOut.U64(v); }
  void WriteDouble(const std::string& n, double v) override {
    Head(TSerialKind::Double, n);
    // The double's bit pattern is copied into a u64, so readers get back the exact value,
    // including NaN payloads.
    uint64_t u; std::memcpy(&u, &v, 8); FOut.U64(u);
  }
  void WriteString(const std::string& n, const std::string& v) override {
    Head(TSerialKind::String, n); FOut.Len(v.size()); FOut.Raw(v.data(), v.size());
  }
  void WriteBytes(const std::string& n, const void* p, size_t s) override {
    Head(TSerialKind::Bytes, n); FOut.Len(s); if (s) FOut.Raw(p, s);
  }
  void WriteObject(const std::string& n, const TWriteObjectProc& AProc) override;
  void WriteArray(const std::string& n, const TWriteArrayProc& AProc) override;

private:
  // Writes kind, u16 name length and name, and counts the member. Example: WriteBool("on", true)
  // gives kind 1, length 2 in two bytes, 'o', 'n', then the payload byte 1: six bytes.
  void Head(TSerialKind k, const std::string& n) {
    if (n.size() > UINT16_MAX) throw ESerializationError("Value name too long");
    FOut.U8(static_cast<uint8_t>(k));
    FOut.U16(static_cast<uint16_t>(n.size()));
    FOut.Raw(n.data(), n.size());
    ++FCount;
  }
  TBinaryOut& FOut;
  size_t FCountAt;
  uint32_t FCount = 0;
};

// ACounted is true for arrays, whose count is reserved and patched. It is false at the stream's
// top level, where no count is written and only one element is allowed.
class TElementsWriter final : public IArrayWriter {
public:
  explicit TElementsWriter(TBinaryOut& AOut, bool ACounted) : FOut(AOut), FCounted(ACounted) {
    if (FCounted) FCountAt = AOut.Reserve32();
  }
  void Finish() { if (FCounted) FOut.Patch32(FCountAt, FCount); }

  void WriteNull() override { Head(TSerialKind::Null); }
  void WriteBool(bool v) override { Head(TSerialKind::Bool); FOut.U8(v ? 1 : 0); }
  void WriteInt64(int64_t v) override { Head(TSerialKind::Int64); FOut.U64(static_cast<uint64_t>(v)); }
  void WriteDouble(double v) override { Head(TSerialKind::Double); uint64_t u; std::memcpy(&u, &v, 8); FOut.U64(u); }
  void WriteString(const std::string& v) override { Head(TSerialKind::String); FOut.Len(v.size()); FOut.Raw(v.data(), v.size()); }
  void WriteObject(const TWriteObjectProc& AProc) override {
    Head(TSerialKind::Object);
    // The nested writer reserves its count directly after the kind byte, matching the Object
    // layout.
    TObjectWriter w(FOut);
    if (AProc) AProc(w);
    w.Finish();
  }
  void WriteClassObject(const std::string& AClassName, const TWriteObjectProc& AProc) override {
    Head(TSerialKind::ClassObject);
    // The class name goes before the member count, as the ClassObject layout requires.
    FOut.Len(AClassName.size());
    FOut.Raw(AClassName.data(), AClassName.size());
    TObjectWriter w(FOut);
    if (AProc) AProc(w);
    w.Finish();
  }

private:
  void Head(TSerialKind k) {
    // The uncounted top level has no count to tell a reader how many elements follow, so a second
    // element throws.
    if (!FCounted && FCount > 0) throw ESerializationError("A stream holds one element");
    FOut.U8(static_cast<uint8_t>(k));
    ++FCount;
  }
  TBinaryOut& FOut;
  bool FCounted;
  size_t FCountAt = 0;
  uint32_t FCount = 0;
};

void TObjectWriter::WriteObject(const std::string& n, const TWriteObjectProc& AProc) {
  Head(TSerialKind::Object, n);
  TObjectWriter w(FOut);
  if (AProc) AProc(w);
  w.Finish();
}

void TObjectWriter::WriteArray(const std::string& n, const TWriteArrayProc& AProc) {
  Head(TSerialKind::Array, n);
  // Arrays get a counted element writer, so any number of elements can follow.
  TElementsWriter w(FOut, true);
  if (AProc) AProc(w);
  w.Finish();
}

// ---------------------------------------------------------------- reading
struct TMember;  // a named member of an object (below: it holds a TNode)

// One parsed value. Only the fields of its Kind are filled.
struct TNode {
  TSerialKind Kind = TSerialKind::Null;
  uint64_t Bits = 0;               // Bool, Int64, UInt64, Double
  std::string Text;                // String; class name of ClassObject
  // Not copied: the input buffer must outlive every reader that returns these bytes.
  const uint8_t* Data = nullptr;   // Bytes (points into the input)
  size_t Size = 0;
  std::vector<TMember> Members;    // Object, ClassObject
  std::vector<TNode> Items;        // Array
};

struct TMember {
  std::string Name;
  TNode Node;
};

// A cursor over [FPos, FEnd). Every read calls Need first, so running past the end throws instead
// of reading beyond the buffer.
class TParser {
public:
  TParser(const uint8_t* p, size_t n) : FPos(p), FEnd(p + n) {}
  size_t Remaining() const { return static_cast<size_t>(FEnd - FPos); }
  // Compares against the remaining size rather than computing FPos + n, which could point past the
  // buffer.
  void Need(size_t n) const {
    if (Remaining() < n) throw ESerializationError("Serialized stream is truncated");
  }
  uint8_t U8() { Need(1); return *FPos++; }
  uint16_t U16() { Need(2); uint16_t v; std::memcpy(&v, FPos, 2); FPos += 2; return v; }
  uint32_t U32() { Need(4); uint32_t v; std::memcpy(&v, FPos, 4); FPos += 4; return v; }
  uint64_t U64() { Need(8); uint64_t v; std::memcpy(&v, FPos, 8); FPos += 8; return v; }
  const uint8_t* Take(size_t n) { Need(n); const uint8_t* p = FPos; FPos += n; return p; }
  std::string Str(size_t n) { const uint8_t* p = Take(n); return std::string(reinterpret_cast<const char*>(p), n); }

  TSerialKind Kind() {
    uint8_t k = U8();
    // Kinds are numbered 0 to 9, so any byte above ClassObject is not a kind.
    if (k > static_cast<uint8_t>(TSerialKind::ClassObject)) throw ESerializationError("Serialized stream is corrupt: unknown value kind");
    return static_cast<TSerialKind>(k);
  }

  void Payload(TNode& ANode, int ADepth) {
    if (ADepth > kMaxDepth) throw ESerializationError("Serialized stream nests too deeply");
    switch (ANode.Kind) {
      case TSerialKind::Null: break;
      case TSerialKind::Bool: {
        uint8_t b = U8();
        if (b > 1) throw ESerializationError("Serialized stream is corrupt: bad boolean");
        ANode.Bits = b;
        break;
      }
      case TSerialKind::Int64: case TSerialKind::UInt64: case TSerialKind::Double: ANode.Bits = U64(); break;
      case TSerialKind::String: ANode.Text = Str(U32()); break;
      case TSerialKind::Bytes: ANode.Size = U32(); ANode.Data = Take(ANode.Size); break;
      // A class object stores its class name first and then continues into the same member parsing
      // as an Object.
      case TSerialKind::ClassObject: ANode.Text = Str(U32()); [[fallthrough]];
      case TSerialKind::Object: {
        uint32_t count = U32();
        // Each named value takes at least 3 bytes (kind plus u16 name length), so a larger count
        // cannot fit. Checking before reserve stops a forged count from causing a huge allocation.
        // Example: with 30 bytes left, at most 10 members pass.
        if (count > Remaining() / 3) throw ESerializationError("Serialized stream is corrupt: member count exceeds the input");
        ANode.Members.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          TNode child;
          child.Kind = Kind();
          // The name is read before the payload, the order in which Head wrote them.
          std::string name = Str(U16());
          Payload(child, ADepth + 1);
          ANode.Members.push_back(TMember{std::move(name), std::move(child)});
        }
        break;
      }
      case TSerialKind::Array: {
        uint32_t count = U32();
        // Each element takes at least its kind byte, so the count cannot exceed the remaining
        // bytes.
        if (count > Remaining()) throw ESerializationError("Serialized stream is corrupt: element count exceeds the input");
        ANode.Items.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          TNode child;
          child.Kind = Kind();
          Payload(child, ADepth + 1);
          ANode.Items.push_back(std::move(child));
        }
        break;
      }
    }
  }

private:
  const uint8_t* FPos;
  const uint8_t* FEnd;
};

[[noreturn]] void WrongKind(const std::string& AName) {
  throw ESerializationError("Serialized value \"" + AName + "\" has another kind");
}

// Lookups scan Members in order, so with duplicate names the first one wins.
class TNodeReader final : public IReader {
public:
  explicit TNodeReader(const TNode& ANode) : FNode(ANode) {}
  bool HasValue(const std::string& n) const override { return Find(n) != nullptr; }
  bool ReadBool(const std::string& n, bool& v) override {
    // An absent name returns false and leaves v unchanged; a present name of another kind throws
    // through Get.
    auto* x = Get(n, TSerialKind::Bool); if (!x) return false; v = x->Bits != 0; return true;
  }
  bool ReadInt64(const std::string& n, int64_t& v) override {
    auto* x = Find(n); if (!x) return false;
    // Both integer kinds are accepted and the 64 bits are reinterpreted. Example: a UInt64 holding
    // 2^64-1 reads as -1.
    if (x->Kind != TSerialKind::Int64 && x->Kind != TSerialKind::UInt64) WrongKind(n);
    v = static_cast<int64_t>(x->Bits); return true;
  }
  bool ReadUInt64(const std::string& n, uint64_t& v) override {
    auto* x = Find(n); if (!x) return false;
    if (x->Kind != TSerialKind::Int64 && x->Kind != TSerialKind::UInt64) WrongKind(n);
    v = x->Bits; return true;
  }
  bool ReadDouble(const std::string& n, double& v) override {
    auto* x = Get(n, TSerialKind::Double); if (!x) return false; std::memcpy(&v, &x->Bits, 8); return true;
  }
  bool ReadString(const std::string& n, std::string& v) override {
    auto* x = Get(n, TSerialKind::String); if (!x) return false; v = x->Text; return true;
  }
  bool ReadBytes(const std::string& n, const TReadBytesProc& p) override {
    auto* x = Get(n, TSerialKind::Bytes); if (!x) return false; if (p) p(x->Data, x->Size); return true;
  }
  bool ReadObject(const std::string& n, const TReadObjectProc& p) override {
    // Only plain Object members pass here; a ClassObject member throws as another kind.
    auto* x = Get(n, TSerialKind::Object); if (!x) return false;
    TNodeReader r(*x); if (p) p(r); return true;
  }
  bool ReadArray(const std::string& n, const TReadArrayProc& p) override;

private:
  const TNode* Find(const std::string& n) const {
    for (auto& m : FNode.Members)
      if (m.Name == n) return &m.Node;
    return nullptr;
  }
  const TNode* Get(const std::string& n, TSerialKind k) const {
    auto* x = Find(n);
    if (x && x->Kind != k) WrongKind(n);
    return x;
  }
  const TNode& FNode;
};

// FIndex starts at -1, so Next must be called before any As... or ReadObject; otherwise Cur
// throws.
class TItemsReader final : public IArrayReader {
public:
  explicit TItemsReader(const std::vector<TNode>& AItems) : FItems(AItems) {}
  bool Next() override {
    // Once past the end, FIndex stays at size, so later Next calls keep returning false. Example
    // with 2 items: Next gives index 0, then 1, then sets 2 and returns false.
    if (FIndex + 1 >= static_cast<int64_t>(FItems.size())) { FIndex = static_cast<int64_t>(FItems.size()); return false; }
    ++FIndex;
    return true;
  }
  int32_t Count() const override { return static_cast<int32_t>(FItems.size()); }
  TSerialKind Kind() const override { return Cur().Kind; }
  bool AsBool() const override { return Want(TSerialKind::Bool).Bits != 0; }
  int64_t AsInt64() const override { return static_cast<int64_t>(Want(TSerialKind::Int64).Bits); }
  double AsDouble() const override { double d; std::memcpy(&d, &Want(TSerialKind::Double).Bits, 8); return d; }
  std::string AsString() const override { return Want(TSerialKind::String).Text; }
  std::string ClassName() const override { return Want(TSerialKind::ClassObject).Text; }
  void ReadObject(const TReadObjectProc& p) override {
    const TNode& n = Cur();
    // Unlike TNodeReader::ReadObject, this accepts class objects as well, reading their members
    // and ignoring the class name.
    if (n.Kind != TSerialKind::Object && n.Kind != TSerialKind::ClassObject) throw ESerializationError("Array element is not an object");
    TNodeReader r(n);
    if (p) p(r);
  }

private:
  const TNode& Cur() const {
    if (FIndex < 0 || FIndex >= static_cast<int64_t>(FItems.size())) throw ESerializationError("No current array element");
    return FItems[static_cast<size_t>(FIndex)];
  }
  const TNode& Want(TSerialKind k) const {
    const TNode& n = Cur();
    if (n.Kind != k) throw ESerializationError("Array element has another kind");
    return n;
  }
  const std::vector<TNode>& FItems;
  int64_t FIndex = -1;
};

bool TNodeReader::ReadArray(const std::string& n, const TReadArrayProc& p) {
  auto* x = Get(n, TSerialKind::Array);
  if (!x) return false;
  TItemsReader r(x->Items);
  if (p) p(r);
  return true;
}

// Checks the magic, parses exactly one root element and rejects any bytes left after it.
TNode ParseStream(const uint8_t* AData, size_t ASize) {
  if (ASize < 4 || (AData == nullptr) || std::memcmp(AData, kMagic, 4) != 0)
    throw ESerializationError("Not a serialized stream");
  TParser p(AData + 4, ASize - 4);
  TNode root;
  root.Kind = p.Kind();
  p.Payload(root, 0);
  if (p.Remaining() != 0) throw ESerializationError("Serialized stream is corrupt: trailing bytes");
  return root;
}

}  // namespace

// A null object becomes a Null element. Otherwise the object must both implement ISerializable and
// have a registered class name.
void TSerialize::Serialize(IArrayWriter& AWriter, IInterface* AObject, TSerializeOptions) {
  if (AObject == nullptr) { AWriter.WriteNull(); return; }
  auto* s = dynamic_cast<ISerializable*>(AObject);
  std::string name = TClassManagement::ClassNameOf(*AObject);
  if (s == nullptr || name.empty()) throw ESerializationError("Class is not registered for serialization");
  // The writer calls the object's own SerializationWrite to fill the class object's members.
  AWriter.WriteClassObject(name, [s](IWriter& w) { s->SerializationWrite(w); });
}

// The reader must already sit on an element. ClassName throws when that element is not a class
// object.
TRef<IInterface> TSerialize::Deserialize(IArrayReader& AReader) {
  if (AReader.Kind() == TSerialKind::Null) return nullptr;
  std::string name = AReader.ClassName();
  // The instance is created from the stored name before any of its values are read.
  TRef<IInterface> obj = TClassManagement::CreateInstance(name);
  if (!obj) throw ESerializationError("Unknown class \"" + name + "\"");
  auto s = obj.As<ISerializable>();
  if (!s) throw ESerializationError("Class \"" + name + "\" is not serializable");
  AReader.ReadObject([&](IReader& r) { s->SerializationRead(r); });
  return obj;
}

std::vector<uint8_t> TSerialize::SerializeToBytes(IInterface* AObject, TSerializeOptions AOptions) {
  TBinaryOut out;
  out.Raw(kMagic, 4);
  // The uncounted writer lets the stream hold exactly one element after the magic.
  TElementsWriter w(out, false);
  Serialize(w, AObject, AOptions);
  return std::move(out.Bytes);
}

TRef<IInterface> TSerialize::DeserializeFromBytes(const uint8_t* AData, size_t ASize) {
  TNode root = ParseStream(AData, ASize);
  // The root is wrapped as a one-item array so Deserialize can be reused. items must stay alive
  // while r refers to it.
  std::vector<TNode> items;
  items.push_back(std::move(root));
  TItemsReader r(items);
  // Moves from the start position -1 to the root at index 0.
  r.Next();
  return Deserialize(r);
}

std::vector<uint8_t> TSerialize::WriteValues(ISerializable& AObject) {
  TBinaryOut out;
  out.Raw(kMagic, 4);
  TElementsWriter w(out, false);
  // A plain Object element without a class name, for ReadInto.
  w.WriteObject([&](IWriter& wr) { AObject.SerializationWrite(wr); });
  return std::move(out.Bytes);
}

void TSerialize::ReadInto(ISerializable& AObject, const std::vector<uint8_t>& AData) {
  TNode root = ParseStream(AData.data(), AData.size());
  // Class objects are accepted too; their class name is not compared with AObject.
  if (root.Kind != TSerialKind::Object && root.Kind != TSerialKind::ClassObject)
    throw ESerializationError("Serialized stream does not hold an object");
  TNodeReader r(root);
  AObject.SerializationRead(r);
}

}  // namespace kv
