/*
 * Exercises the object serialization layer: an object registered by class name writes scalars,
 * bytes, a nested object and an array of children, and is rebuilt from the bytes by that name.
 * Children go through the same TSerialize calls, so the format nests recursively and keeps null
 * entries. Cut, extended and byte-flipped streams must fail only with ESerializationError, as must
 * unregistered classes and reads of the wrong kind. The fixture registers TPoint before each test,
 * which deserialization by name needs. A short test of the list and multi-procedure containers
 * closes the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ClassRegistry.h"
#include "platform/Containers.h"
#include "platform/Serialization.h"

using namespace kv;

namespace {

struct TPoint : TInterfacedObject, ISerializable {
  int64_t X = 0;
  double Y = 0;
  std::string Name;
  std::vector<uint8_t> Blob;
  std::vector<TRef<IInterface>> Children;
  void SerializationWrite(IWriter& w) override {
    w.WriteInt64("X", X);
    w.WriteDouble("Y", Y);
    w.WriteString("Name", Name);
    w.WriteBytes("Blob", Blob.data(), Blob.size());
    w.WriteObject("Inner", [](IWriter& i) { i.WriteBool("Flag", true); });
    w.WriteArray("Children", [this](IArrayWriter& a) {
      // Each child goes through TSerialize, so its class name travels with it and a null entry is
      // written as null.
      for (auto& c : Children) TSerialize::Serialize(a, c.get());
    });
  }
  void SerializationRead(IReader& r) override {
    r.ReadInt64("X", X);
    r.ReadDouble("Y", Y);
    r.ReadString("Name", Name);
    r.ReadBytes("Blob", [this](const uint8_t* p, size_t n) { Blob.assign(p, p + n); });
    r.ReadArray("Children", [this](IArrayReader& a) {
      // Cleared first, so reading into an object that already has children replaces them instead
      // of appending.
      Children.clear();
      while (a.Next()) Children.push_back(TSerialize::Deserialize(a));
    });
  }
};

struct Registry : ::testing::Test {
  void SetUp() override { TClassManagement::RegisterClass<TPoint>("TPoint"); }
};

TRef<TPoint> Sample() {
  auto p = MakeRef<TPoint>();
  p->X = -42;
  p->Y = 2.5;
  p->Name = "générateur";
  p->Blob = {1, 2, 3, 0, 255};
  auto child = MakeRef<TPoint>();
  child->X = 7;
  // The null child checks that null survives inside an array.
  p->Children = {TRef<IInterface>(child), nullptr};
  return p;
}

TEST_F(Registry, RoundTripByClassName) {
  auto bytes = TSerialize::SerializeToBytes(Sample().get());
  auto obj = TSerialize::DeserializeFromBytes(bytes);
  auto p = obj.As<TPoint>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->X, -42);
  EXPECT_EQ(p->Y, 2.5);
  EXPECT_EQ(p->Name, "générateur");
  EXPECT_EQ(p->Blob, (std::vector<uint8_t>{1, 2, 3, 0, 255}));
  ASSERT_EQ(p->Children.size(), 2u);
  EXPECT_EQ(p->Children[0].As<TPoint>()->X, 7);
  EXPECT_FALSE(p->Children[1]);
  // A null object round-trips to a null reference.
  EXPECT_FALSE(TSerialize::DeserializeFromBytes(TSerialize::SerializeToBytes(nullptr)));
}

// Every cut of a valid stream is refused, as is any stream with a trailing byte.
TEST_F(Registry, TruncatedStreamsAreRejected) {
  auto bytes = TSerialize::SerializeToBytes(Sample().get());
  // Every proper prefix, from empty up to one byte short, must be refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_THROW(TSerialize::DeserializeFromBytes(cut), ESerializationError) << n;
  }
  bytes.push_back(0);
  EXPECT_THROW(TSerialize::DeserializeFromBytes(bytes), ESerializationError);
}

// Flipping any single byte either still parses or is refused with the
// serialization error: never a crash or another exception.
TEST_F(Registry, CorruptedStreamsFailCleanly) {
  const auto bytes = TSerialize::SerializeToBytes(Sample().get());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Three masks per byte; any exception other than ESerializationError escapes the try and fails
    // the test.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto bad = bytes;
      bad[i] ^= flip;
      try {
        TSerialize::DeserializeFromBytes(bad);
      } catch (const ESerializationError&) {
      }
    }
  }
  auto huge = bytes;
  // a length field announcing far more than the input holds
  const uint32_t big = 0x7FFFFFFF;
  std::memcpy(huge.data() + 5, &big, 4);
  EXPECT_THROW(TSerialize::DeserializeFromBytes(huge), ESerializationError);
}

TEST_F(Registry, UnknownClassesAndWrongKinds) {
  struct TUnregistered : TInterfacedObject, ISerializable {
    void SerializationWrite(IWriter&) override {}
    void SerializationRead(IReader&) override {}
  };
  TUnregistered u;
  u.AddRef();
  EXPECT_THROW(TSerialize::SerializeToBytes(&u), ESerializationError);
  auto bytes = TSerialize::SerializeToBytes(Sample().get());
  // Searches for the name without the string literal's terminating NUL; changing its first letter
  // leaves a class name that is not registered.
  auto pos = std::search(bytes.begin(), bytes.end(), std::begin("TPoint"), std::end("TPoint") - 1);
  ASSERT_NE(pos, bytes.end());
  *pos = 'X';
  EXPECT_THROW(TSerialize::DeserializeFromBytes(bytes), ESerializationError);
  struct TReadsWrongKind : TInterfacedObject, ISerializable {
    void SerializationWrite(IWriter& w) override { w.WriteString("X", "text"); }
    void SerializationRead(IReader& r) override { int64_t v; r.ReadInt64("X", v); }
  };
  TReadsWrongKind k;
  k.AddRef();
  // The value is written as a string and read as an integer, so the kind check must throw.
  EXPECT_THROW(TSerialize::ReadInto(k, TSerialize::WriteValues(k)), ESerializationError);
}

TEST(Containers, ListsAndMultiProc) {
  TArrayList<int> l;
  l.Add(1);
  l.Add(3);
  // Inserting at 1 gives 1, 2, 3; deleting index 0 then leaves 2, 3, so index 2 is out of range.
  l.Insert(1, 2);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l[1], 2);
  EXPECT_EQ(l.IndexOf(3), 2);
  l.Delete(0);
  EXPECT_EQ(l[0], 2);
  EXPECT_THROW(l.Get(2), EListError);
  EXPECT_THROW(l.Delete(-1), EListError);
  std::vector<int> order;
  TMultiProc m;
  m.Add([&] { order.push_back(1); });
  auto h = m.Add([&] { order.push_back(2); });
  m.Add([&] { order.push_back(3); });
  m.Invoke();
  // The handle from Add removes only that procedure, so the second Invoke runs 1 and 3, still in
  // order.
  m.Remove(h);
  m.Invoke();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 3}));
}

}  // namespace
