#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"

using namespace kv;

namespace {

// A block whose destruction is observable.
struct TCountedBlock : TSLSmartMemoryBuffer {
  explicit TCountedBlock(uint32_t n, int* alive) : TSLSmartMemoryBuffer(n), Alive(alive) { ++*Alive; }
  ~TCountedBlock() override { --*Alive; }
  int* Alive;
};

TEST(SmartBuffer, OwnerAndTransportCounting) {
  int alive = 0;
  auto* b = new TCountedBlock(16, &alive);
  b->AddReff(true);
  EXPECT_TRUE(b->SingleOwner());
  b->AddReff(true);
  EXPECT_FALSE(b->SingleOwner());
  b->RemoveReff(true);
  EXPECT_TRUE(b->SingleOwner());
  b->AddReff(false);  // a plain holder does not force copies
  EXPECT_EQ(b->CountTransports(), 2);
  EXPECT_TRUE(b->SingleOwner());
  b->RemoveOwnerShip();
  EXPECT_EQ(b->CountOwners(), 0);
  b->RemoveReff(true);  // owner count already 0: only the transport count drops
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(b->CountTransports(), 1);
  b->RemoveReff(false);  // last transport destroys the block
  EXPECT_EQ(alive, 0);
}

TEST(SmartBuffer, CopyFromAndClone) {
  auto* big = new TSLSmartMemoryBuffer(16);
  auto* small = new TSLSmartMemoryBuffer(8);
  big->AddReff(true);
  small->AddReff(true);
  std::memset(big->GetData(), 0xAA, 16);
  std::memset(small->GetData(), 0x11, 8);
  big->CopyFrom(*small);
  const auto* p = static_cast<const uint8_t*>(big->GetData());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i < 8 ? 0x11 : 0xAA) << i;
  std::memset(big->GetData(), 0x22, 16);
  small->CopyFrom(*big);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<const uint8_t*>(small->GetData())[i], 0x22);

  auto* c = big->Clone(true);
  c->AddReff(true);
  EXPECT_EQ(c->GetSize(), 16u);
  EXPECT_EQ(std::memcmp(c->GetData(), big->GetData(), 16), 0);
  EXPECT_EQ(c->GetBufferNumberAvailable(), false);
  c->RemoveReff(true);
  big->RemoveReff(true);
  small->RemoveReff(true);
}

TEST(SmartBuffer, ZeroSizeAndBaseClone) {
  auto* z = new TSLSmartMemoryBuffer(0u);
  z->AddReff(true);
  EXPECT_EQ(z->GetData(), nullptr);
  struct TNoMemory : TMLSmartMediaBuffer {
    uint32_t GetSize() const override { return 0; }
    void* GetData() const override { return nullptr; }
    const char* ClassName() const override { return "TNoMemory"; }
  };
  auto* media = new TNoMemory();
  media->AddReff(true);
  try {
    media->Clone(false);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.what()), "Cloning is not implemented for TNoMemory");
  }
  media->RemoveReff(true);
  z->RemoveReff(true);
}

TEST(SmartBuffer, ProxySharedWhileHeld) {
  auto* b = new TSLSmartMemoryBuffer(8);
  b->AddReff(true);
  auto cls = TSLSmartBufferProxyClass::Of<TSLSmartBufferProxy>();
  auto p1 = b->GetProxy(cls, {int64_t(1)});
  auto p2 = b->GetProxy(cls, {std::string("x")});
  EXPECT_EQ(p1.get(), p2.get());
  p1->GetProxyInstance()->LockAccess(1, {TBufferAccessMode::Read});
  p1->GetProxyInstance()->UnlockAccess(1);
  EXPECT_TRUE(p1->GetProxyInstance()->Modes().Contains(TBufferAccessMode::Read));
  p1 = nullptr;
  p2 = nullptr;
  auto p3 = b->GetProxy(cls, {});
  EXPECT_TRUE(p3);
  b->RemoveReff(true);  // the block goes first; the proxy forgets it
  EXPECT_EQ(p3->GetProxyInstance()->Owner(), nullptr);
}

// Copies share one block until one of them writes.
TEST(CopyOnWrite, ModifyMakesPrivateOnce) {
  const double v[3] = {1, 2, 3};
  auto a = TSLRealBuffer::CreateData(v, 3);
  auto b = TSLRealBuffer::CreateCopy(TRef<ISLRealBuffer>(a));
  EXPECT_EQ(a->Read(), b->Read());
  double* pa = a->Modify();
  EXPECT_NE(pa, b->Read());
  pa[0] = 10;
  EXPECT_EQ(b->GetItem(0), 1.0);
  EXPECT_EQ(a->GetItem(1), 2.0);
  const double* before = b->Read();
  b->Modify();
  EXPECT_EQ(before, b->Read());  // now the single owner: no second copy
}

TEST(CopyOnWrite, RemoveOwnerShipStopsCopies) {
  auto a = TSLBlockBuffer::CreateValue(4, 7);
  auto b = TSLBlockBuffer::CreateCopy(TRef<ISLBlockBuffer>(a));
  b->RemoveOwnerShip();
  uint8_t* before = a->Read();
  EXPECT_EQ(a->Write(), before);
  EXPECT_EQ(b->Read(), before);  // the plain holder sees the owner's writes
}

TEST(CopyOnWrite, SequenceStampFollowsTheBlock) {
  auto a = TSLRealBuffer::CreateSize(4);
  auto b = TSLRealBuffer::CreateEx(*a);
  a->GetSequenceStamp()->SetBufferNumber(42);
  a->GetSequenceStamp()->SetAvailable(true);
  EXPECT_EQ(b->GetSequenceStamp()->GetBufferNumber(), 42);
  a->Write();  // new block: stamp starts afresh
  EXPECT_EQ(a->GetSequenceStamp()->GetBufferNumber(), 0);
  EXPECT_FALSE(a->GetSequenceStamp()->GetAvailable());
  EXPECT_EQ(b->GetSequenceStamp()->GetBufferNumber(), 42);
}

TEST(CopyOnWrite, ResizeRules) {
  auto e = TSLRealBuffer::Create();
  EXPECT_TRUE(e->Resize(0, true));
  auto a = TSLRealBuffer::CreateSize(8);
  for (int i = 0; i < 8; ++i) a->SetItem(i, i);
  EXPECT_FALSE(a->Resize(8, true));
  auto b = TSLRealBuffer::CreateEx(*a);
  EXPECT_TRUE(b->Resize(4, true));  // shrinks inside the shared block
  EXPECT_EQ(b->Read(), a->Read());
  EXPECT_TRUE(b->Resize(16, true));  // grows into a private block with the first items
  EXPECT_NE(b->Read(), a->Read());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b->GetItem(i), i);
  EXPECT_EQ(a->GetSize(), 8u);
  EXPECT_EQ(a->GetItem(7), 7.0);
  // a single owner grows back within its block without moving
  auto c = TSLRealBuffer::CreateSize(8);
  const double* pc = c->Read();
  c->Resize(2, true);
  EXPECT_TRUE(c->Resize(8, true));
  EXPECT_EQ(c->Read(), pc);
}

TEST(CopyOnWrite, ChangeNotifyRunsOnNewBlock) {
  auto a = TSLRealBuffer::CreateSize(2);
  auto b = TSLRealBuffer::CreateEx(*a);
  int calls = 0;
  a->ChangeNotify().Add([&] { ++calls; });
  a->Read();
  EXPECT_EQ(calls, 0);
  a->Write();
  EXPECT_EQ(calls, 1);
  a->Resize(5, false);
  EXPECT_EQ(calls, 2);
}

// Two owners of one block writing at once each end with their own data and
// never write into the block the other still holds.
TEST(CopyOnWrite, ConcurrentWritersKeepTheirOwnData) {
  for (int round = 0; round < 50; ++round) {
    auto origin = TSLIntegerBuffer::CreateValue(-1, 256);
    std::vector<TRef<TSLIntegerBuffer>> copies;
    for (int t = 0; t < 4; ++t) copies.push_back(TSLIntegerBuffer::CreateEx(*origin));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        auto& b = copies[t];
        for (int k = 0; k < 20; ++k) {
          int32_t* p = b->Modify();
          for (int i = 0; i < 256; ++i) p[i] = t * 1000 + k;
          auto again = TSLIntegerBuffer::CreateEx(*b);  // share again, then write again
          b->Write();
          int32_t* q = b->Read();
          for (int i = 0; i < 256; ++i) q[i] = t * 1000 + k;
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(copies[t]->IsEqualToValue(t * 1000 + 19)) << t;
    EXPECT_TRUE(origin->IsEqualToValue(-1));
  }
}

TEST(CopyOnWrite, AudioBlockKeepsHeaderAndTimeStamp) {
  auto a = TALAudioBuffer::CreateSizeEx(48000, 16, 2, 8, TALSpeakers(0));
  a->GetTimeStamp()->SetBeginTime(1234);
  auto b = TALAudioBuffer::CreateEx(*a);
  EXPECT_EQ(b->GetTimeStamp()->GetBeginTime(), 1234);
  b->Write();  // private block: header and time stamp travel
  EXPECT_NE(a->Read(), b->Read());
  EXPECT_EQ(b->GetSampleRate(), 48000u);
  EXPECT_EQ(b->GetChannels(), 2u);
  EXPECT_EQ(b->GetTimeStamp()->GetBeginTime(), 1234);
  b->GetTimeStamp()->SetBeginTime(5);
  EXPECT_EQ(a->GetTimeStamp()->GetBeginTime(), 1234);
  auto* block = new TALSmartAudioBuffer(1000);
  block->AddReff(true);
  std::memset(block->GetData(), 0x5A, 1000);
  auto* clone = block->Clone(false);
  clone->AddReff(true);
  EXPECT_EQ(clone->GetSize(), 1000u);
  EXPECT_EQ(std::memcmp(clone->GetData(), block->GetData(), 40), 0);
  auto* small = new TALSmartAudioBuffer(400);
  small->AddReff(true);
  small->CopyFrom(*static_cast<TALSmartAudioBuffer*>(block));
  EXPECT_EQ(static_cast<uint8_t*>(small->GetData())[399], 0x5A);
  small->RemoveReff(true);
  clone->RemoveReff(true);
  block->RemoveReff(true);
}

// A holder that gave up ownership never writes under an owner: whatever it
// writes, by whatever path, goes into a block of its own, and the owner keeps
// its samples.
TEST(CopyOnWrite, AHolderThatIsNoOwnerNeverWritesIntoTheOwnersSamples) {
  struct Case {
    const char* Name;
    std::function<TRef<ISLDataBuffer>()> MakeOwner;
    std::function<void(ISLDataBuffer&)> Write;
  };
  auto real = [] {
    const double v[4] = {1, 2, 3, 4};
    return TRef<ISLDataBuffer>(TSLRealBuffer::CreateData(v, 4));
  };
  auto integer = [] {
    const int32_t v[4] = {10, 20, 30, 40};
    return TRef<ISLDataBuffer>(TSLIntegerBuffer::CreateData(v, 4));
  };
  auto audio = [] {
    auto a = TALAudioBuffer::CreateSizeEx(48000, 16, 2, 4, TALSpeakers(0));
    for (uint32_t f = 0; f < 4; ++f)
      for (uint32_t c = 0; c < 2; ++c) a->SetSample(f, c, int32_t(100 * f + c + 1));
    return TRef<ISLDataBuffer>(a);
  };
  auto asReal = [](ISLDataBuffer& b) -> TSLRealBuffer& { return dynamic_cast<TSLRealBuffer&>(*b.GetInstance()); };
  auto asAudio = [](ISLDataBuffer& b) -> TALAudioBuffer& { return dynamic_cast<TALAudioBuffer&>(*b.GetInstance()); };
  const Case cases[] = {
      {"Modify", real, [&](ISLDataBuffer& b) { asReal(b).Modify()[1] = -7; }},
      {"Write", real, [&](ISLDataBuffer& b) { asReal(b).Write()[0] = -7; }},
      {"SetItem", real, [&](ISLDataBuffer& b) { asReal(b).SetItem(2, -7); }},
      {"MultiplyValue", real, [&](ISLDataBuffer& b) { asReal(b).MultiplyValue(3); }},
      {"grow in place, then Modify", real,
       [&](ISLDataBuffer& b) {
         auto& r = asReal(b);
         r.Resize(2, true);
         r.Resize(4, true);
         r.Modify()[3] = -7;
       }},
      {"integer DivideValue", integer,
       [](ISLDataBuffer& b) { dynamic_cast<TSLIntegerBuffer&>(*b.GetInstance()).DivideValue(10); }},
      {"audio DivideValue", audio, [&](ISLDataBuffer& b) { asAudio(b).DivideValue(2); }},
      {"audio MultiplyByFloat", audio, [&](ISLDataBuffer& b) { asAudio(b).MultiplyByFloat(2.0); }},
      {"audio grow, then Modify", audio,
       [&](ISLDataBuffer& b) {
         auto& a = asAudio(b);
         a.Resize(2, true);
         a.Resize(4, true);
         a.Modify()[15] = 0x7F;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<ISLDataBuffer> owner = c.MakeOwner();
    TRef<ISLDataBuffer> holder = owner->MakeCopy().As<ISLDataBuffer>();
    ASSERT_TRUE(holder);
    GenericBufferOf(holder.get()).RemoveOwnerShip();
    const std::vector<uint8_t> before(owner->ByteRead(), owner->ByteRead() + owner->GetByteSize());
    c.Write(*holder);
    const std::vector<uint8_t> after(owner->ByteRead(), owner->ByteRead() + owner->GetByteSize());
    EXPECT_EQ(after, before);
    EXPECT_NE(holder->ByteRead(), owner->ByteRead());
  }
  // The holder's own result is right, and once alone with its block it
  // writes there without a further copy.
  const int32_t v[3] = {10, -25, 7};
  auto owner = TSLIntegerBuffer::CreateData(v, 3);
  auto holder = TSLIntegerBuffer::CreateEx(*owner);
  holder->RemoveOwnerShip();
  holder->DivideValue(5);
  EXPECT_EQ((std::vector<int32_t>(holder->Read(), holder->Read() + 3)), (std::vector<int32_t>{2, -5, 1}));
  EXPECT_EQ((std::vector<int32_t>(owner->Read(), owner->Read() + 3)), (std::vector<int32_t>{10, -25, 7}));
  const int32_t* own = holder->Read();
  EXPECT_EQ(holder->Modify(), own);
}

}  // namespace

// Sample storage comes back for the next buffer of its size class, but never
// while a buffer still holds it: a copy keeps the block of a dropped original
// and its samples, a new buffer gets other storage, and copy on write still
// gives a writer storage of its own.
TEST(CopyOnWrite, StorageIsReusedOnlyAfterItsLastHolder) {
  auto pattern = [](uint32_t i) { return 0.25 * i - 3.0; };
  std::vector<double> v(1000);
  for (uint32_t i = 0; i < 1000; ++i) v[i] = pattern(i);
  auto a = TSLRealBuffer::CreateData(v.data(), 1000);
  auto b = TSLRealBuffer::CreateCopy(TRef<ISLRealBuffer>(a));
  const double* shared = b->Read();
  ASSERT_EQ(a->Read(), shared);
  a.reset();
  auto c = TSLRealBuffer::CreateValue(-1.0, 1000);
  EXPECT_NE(c->Read(), shared);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(b->GetItem(int32_t(i)), pattern(i)) << i;
  // A writer sharing b's block copies it first.
  auto d = TSLRealBuffer::CreateCopy(TRef<ISLRealBuffer>(b));
  d->Modify()[0] = 99.0;
  EXPECT_NE(d->Read(), shared);
  EXPECT_NE(d->Read(), c->Read());
  EXPECT_EQ(b->GetItem(0), pattern(0));
  EXPECT_EQ(d->GetItem(1), pattern(1));
  // The last holder gone, the block is handed to the next buffer of its class.
  const TRecyclerStats before = RecyclerStats();
  b.reset();
  auto e = TSLRealBuffer::CreateSize(1000);
  if (RecyclerKeepsBlocks()) {
    EXPECT_EQ(e->Read(), shared);
    EXPECT_GT(RecyclerStats().Recycled, before.Recycled);
  }
  EXPECT_EQ(c->GetItem(999), -1.0);
  EXPECT_EQ(d->GetItem(0), 99.0);
}
