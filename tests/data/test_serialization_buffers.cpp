/*
 * Round-trips every buffer class through TSerialize bytes and checks that each comes back as the
 * same class with the same bytes, buffer number and custom entry, along with the matrix, audio and
 * list contents. Cut streams must throw ESerializationError, and a stream with one flipped byte
 * may throw only that or EOutOfMemory. Hand-written value streams whose entries disagree must be
 * refused, and the audio case also checks that the buffer keeps its size, while a stream missing a
 * key is passed over. Reading into an existing buffer keeps its size and replaces its custom list
 * only when the stream holds one. The Init fixture runs both buffer init calls before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"

using namespace kv;

namespace {

struct Init : ::testing::Test {
  void SetUp() override {
    SLSimpleDataBufferInit();
    ALSimpleAudioBufferInit();
  }
};

// A failed cast records a failure but still returns the null reference, so callers assert on it
// before use.
TRef<ISLData> RoundTrip(ISLData* AData) {
  auto bytes = TSerialize::SerializeToBytes(AData);
  auto obj = TSerialize::DeserializeFromBytes(bytes);
  auto d = obj.As<ISLData>();
  EXPECT_TRUE(d);
  return d;
}

// One sample of every buffer class with a custom entry and a buffer number.
std::vector<TRef<ISLData>> Samples() {
  // Values include the extremes 1e300 and INT32_MAX and negative numbers, which the byte
  // comparison must bring back exactly.
  const double r[3] = {1.5, -2, 1e300};
  const int32_t i[2] = {-7, INT32_MAX};
  const TOWRealComplex c[2] = {{1, 2}, {-3, 4}};
  const double m[6] = {1, 2, 3, 4, 5, 6};
  std::vector<TRef<ISLData>> v;
  v.push_back(TRef<ISLData>(TSLRealBuffer::CreateData(r, 3)));
  v.push_back(TRef<ISLData>(TSLIntegerBuffer::CreateData(i, 2)));
  v.push_back(TRef<ISLData>(TSLComplexBuffer::CreateData(c, 2)));
  v.push_back(TRef<ISLData>(TSLBlockBuffer::CreateValue(5, 0xAB)));
  v.push_back(TRef<ISLData>(TSLRealMatrixBuffer::CreateData(m, 2, 3)));
  // 24-bit stereo at 44100 with 3 frames; channel 1 gets −f, so frame 2 holds −2.
  auto audio = TALAudioBuffer::CreateSizeEx(44100, 24, 2, 3, TALSpeakers{TALSpeaker::spFrontLeft, TALSpeaker::spSideRight});
  for (uint32_t f = 0; f < 3; ++f) {
    audio->SetSample(f, 0, static_cast<int32_t>(f * 1000));
    audio->SetSample(f, 1, -static_cast<int32_t>(f));
  }
  v.push_back(TRef<ISLData>(audio));
  for (auto& d : v) {
    // Each item gets one custom entry, two samples of 0.25, and, if it is a data buffer, buffer
    // number 99; the list is added after this loop and carries neither.
    d->AddCustom(TRef<ISLData>(TSLRealBuffer::CreateValue(0.25, 2)));
    if (auto b = d.As<ISLDataBuffer>()) b->GetSequenceStamp()->SetBufferNumber(99);
  }
  auto list = TSLRealBufferList::CreateData({TRef<ISLRealBuffer>(TSLRealBuffer::CreateData(r, 3)),
                                             TRef<ISLRealBuffer>(TSLRealBuffer::CreateValue(4, 1))});
  v.push_back(TRef<ISLData>(static_cast<ISLData*>(list.get())));
  return v;
}

TEST_F(Init, EveryBufferClassRoundTrips) {
  for (auto& d : Samples()) {
    auto back = RoundTrip(d.get());
    ASSERT_TRUE(back);
    const TSLData& backObject = *back->GetInstance();
    const TSLData& object = *d->GetInstance();
    // typeid on the referenced objects compares their dynamic classes, so a round trip into a base
    // or sibling class fails here.
    EXPECT_EQ(typeid(backObject), typeid(object));
    if (auto b = d.As<ISLDataBuffer>()) {
      auto bb = back.As<ISLDataBuffer>();
      EXPECT_EQ(bb->GetByteSize(), b->GetByteSize());
      EXPECT_EQ(std::memcmp(bb->ByteRead(), b->ByteRead(), b->GetByteSize()), 0);
      EXPECT_EQ(bb->GetSequenceStamp()->GetBufferNumber(), 99);
      EXPECT_TRUE(bb->GetSequenceStamp()->GetAvailable());
      ASSERT_EQ(back->GetCustomCount(), 1);
      EXPECT_TRUE(back->GetCustom(0).As<ISLRealBuffer>()->IsEqualToValue(0.25));
    }
    if (auto a = d.As<IALAudioBuffer>()) {
      auto ab = back.As<IALAudioBuffer>();
      TALWaveFormatExtensible w1, w2;
      a->GetWaveFormat(w1);
      ab->GetWaveFormat(w2);
      EXPECT_EQ(std::memcmp(&w1, &w2, 40), 0);
      EXPECT_EQ(ab->GetSample(2, 0), 2000);
      // 16777214 is 2^24 − 2: the −2 written to this frame comes back as its unsigned 24-bit
      // pattern.
      EXPECT_EQ(ab->GetSample(2, 1), 16777214);
    }
    if (auto m = d.As<ISLRealMatrixBuffer>()) {
      auto mb = back.As<ISLRealMatrixBuffer>();
      EXPECT_EQ(mb->GetRows(), 2);
      EXPECT_EQ(mb->GetCols(), 3);
      EXPECT_EQ(mb->GetElement(1, 2), 6.0);
    }
    // Matrices are left out here, having been checked above.
    if (auto l = d.As<ISLRealBufferArray>(); l && !d.As<ISLRealMatrixBuffer>()) {
      auto lb = back.As<ISLRealBufferArray>();
      EXPECT_TRUE(lb->IsEqualArray(l));
    }
  }
}

TEST_F(Init, TruncatedAndCorruptedStreamsAreRejected) {
  for (auto& d : Samples()) {
    const auto bytes = TSerialize::SerializeToBytes(d.get());
    // Every third prefix length, from the empty stream up, must throw ESerializationError.
    for (size_t n = 0; n < bytes.size(); n += 3) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      EXPECT_THROW(TSerialize::DeserializeFromBytes(cut), ESerializationError) << n;
    }
    // Each byte flipped in turn may be accepted or refused, but only these two exception types may
    // escape; any other fails the test.
    for (size_t i = 0; i < bytes.size(); ++i) {
      auto bad = bytes;
      bad[i] ^= 0x5A;
      try {
        TSerialize::DeserializeFromBytes(bad);
      } catch (const ESerializationError&) {
      } catch (const EOutOfMemory&) {
      }
    }
  }
}

// Values written by a buffer must agree with each other when read back.
TEST_F(Init, InconsistentAudioAndMatrixValuesAreRejected) {
  auto audio = TALAudioBuffer::CreateSize(48000, 16, 2, 4);
  // Wraps a lambda in a one-off ISerializable so a test can write any keys and values, consistent
  // or not.
  auto writeWith = [](std::function<void(IWriter&)> f) {
    struct T : TInterfacedObject, ISerializable {
      std::function<void(IWriter&)> F;
      void SerializationWrite(IWriter& w) override { F(w); }
      void SerializationRead(IReader&) override {}
    } t;
    t.AddRef();
    t.F = std::move(f);
    return TSerialize::WriteValues(t);
  };
  // Claims 1000000 frames but gives only 8 bytes of data.
  auto liar = writeWith([](IWriter& w) {
    w.WriteInt64("Size", 1000000);
    w.WriteInt64("Channels", 2);
    w.WriteInt64("BitsPerSample", 16);
    w.WriteInt64("SampleRate", 48000);
    w.WriteInt64("ChannelMask", 3);
    uint8_t few[8] = {};
    w.WriteBytes("Data", few, 8);
  });
  EXPECT_THROW(TSerialize::ReadInto(*audio, liar), ESerializationError);
  EXPECT_EQ(audio->GetSize(), 4u);  // unchanged
  auto missing = writeWith([](IWriter& w) { w.WriteInt64("Size", 3); });
  TSerialize::ReadInto(*audio, missing);  // a missing key leaves the buffer as it was
  EXPECT_EQ(audio->GetSize(), 4u);
  auto m = TSLRealMatrixBuffer::CreateSize(2, 2);
  auto badMatrix = writeWith([](IWriter& w) {
    w.WriteInt64("Rows", 3);
    w.WriteInt64("Cols", 3);
    double d[2] = {1, 2};
    w.WriteBytes("Data", d, sizeof d);
  });
  // 3 × 3 needs 9 doubles, but only 2 are given.
  EXPECT_THROW(TSerialize::ReadInto(*m, badMatrix), ESerializationError);
  auto odd = writeWith([](IWriter& w) { uint8_t b[5] = {}; w.WriteBytes("Data", b, 5); });
  auto fresh = TSLRealBuffer::Create();
  // 5 bytes are not a whole number of doubles.
  EXPECT_THROW(TSerialize::ReadInto(*fresh, odd), ESerializationError);
}

TEST_F(Init, ReadingIntoASizedBufferAndCustomRules) {
  // CreateValue takes the value, then the size: src is four 3s and small is two 1s.
  auto src = TSLRealBuffer::CreateValue(3, 4);
  const auto bytes = TSerialize::WriteValues(*src);
  auto small = TSLRealBuffer::CreateValue(1, 2);
  small->AddCustom(TRef<ISLData>(TSLBlockBuffer::Create()));
  TSerialize::ReadInto(*small, bytes);  // keeps its size, takes the stored custom list (empty)
  EXPECT_EQ(small->GetSize(), 2u);
  EXPECT_TRUE(small->IsEqualToValue(3));
  EXPECT_EQ(small->GetCustomCount(), 0);
  auto keep = TSLRealBuffer::CreateValue(1, 2);
  keep->AddCustom(TRef<ISLData>(TSLBlockBuffer::Create()));
  struct TNoCustom : TInterfacedObject, ISerializable {
    void SerializationWrite(IWriter& w) override { double d = 5; w.WriteBytes("Data", &d, 8); }
    void SerializationRead(IReader&) override {}
  } t;
  t.AddRef();
  // This stream holds only Data, one double of 5.
  TSerialize::ReadInto(*keep, TSerialize::WriteValues(t));
  EXPECT_EQ(keep->GetCustomCount(), 1);  // no "Custom": entries stay
  EXPECT_EQ(keep->GetItem(0), 5.0);
}

}  // namespace
