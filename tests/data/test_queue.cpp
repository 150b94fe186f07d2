// Buffer queues and queued signal sink pins: exact pops across buffers, the
// overflow rule, producer/consumer threads, sample counts and the stretch.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "data/SLMultiInput.h"
#include "data/StreamRegistration.h"

using namespace kv;

namespace {

// Has no members of its own; an instance is all the sink pins below need as their owner.
struct QueueOwner : IOWPinOwner {};

using RealQueue = TSLBufferQueue<TSLBufferTraits<ISLRealBuffer>>;

// A buffer holding AFirst, AFirst + 1, ...
TRef<ISLRealBuffer> Ramp(uint32_t ASize, double AFirst) {
  auto b = TSLRealBuffer::CreateSize(ASize);
  double* p = b->Write();
  for (uint32_t i = 0; i < ASize; ++i) p[i] = AFirst + i;
  return TRef<ISLRealBuffer>(b);
}

// Round half to even written out by hand (independent of the library's rounding).
int64_t QueueHalfEven(double x) {
  // Example: 2.5 has floor 2 and fraction 0.5, and 2 is even, so 2; 3.5 gives 4; 2.51 gives 3.
  const double f = std::floor(x);
  const double d = x - f;
  int64_t i = int64_t(f);
  if (d > 0.5) return i + 1;
  if (d < 0.5) return i;
  return (i % 2 == 0) ? i : i + 1;
}

// Input index read by each of AM outputs when AN inputs are stretched with
// position += (AN - 1) / AM.
std::vector<int64_t> StretchIndices(int64_t AN, int64_t AM, double AStep) {
  std::vector<int64_t> idx;
  // The position grows by repeated addition, so its rounding follows the running sum; for 3 inputs
  // to 7 outputs the step is 2/7 and the indices come out 0, 0, 1, 1, 1, 1, 2.
  double pos = 0.0;
  for (int64_t i = 0; i < AM; ++i) {
    int64_t j = QueueHalfEven(pos);
    if (j > AN - 1) j = AN - 1;
    idx.push_back(j);
    pos += AStep;
  }
  return idx;
}

}  // namespace

TEST(BufferQueue, PopSpansBuffersAndKeepsTheOffset) {
  // 1200 samples in buffers of 300, 300 and 600; popping 1024 takes both small buffers and 424 of
  // the third, leaving 176 in one buffer.
  RealQueue q;
  q.Push(Ramp(300, 0));
  q.Push(Ramp(300, 300));
  q.Push(Ramp(600, 600));
  EXPECT_EQ(q.GetCollectedSamples(), 1200u);
  // Prefilled one below each expected value, so a sample the pop left unwritten would fail the
  // check.
  auto out = Ramp(1024, -1);
  ASSERT_TRUE(q.Pop(out));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(out->GetItem(i), double(i));
  EXPECT_EQ(q.GetCount(), 1);
  EXPECT_EQ(q.GetCollectedSamples(), 176u);
  EXPECT_EQ(q.GetFirstBufferSize(), 600);  // whole, despite the offset
  auto small = Ramp(10, -1);
  ASSERT_TRUE(q.Pop(small));
  EXPECT_EQ(small->GetItem(0), 1024.0);  // resumes at sample 424 of the third buffer
  auto big = Ramp(200, -1);
  EXPECT_FALSE(q.Pop(big));  // 166 queued: nothing taken
  EXPECT_EQ(big->GetItem(0), -1.0);
  EXPECT_EQ(q.GetCollectedSamples(), 166u);
  // Hands back the partly read buffer whole, all 600 samples, and takes it out, so the collected
  // count falls to zero and the queue is empty.
  auto first = q.GetFirstBuffer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetSize(), 600u);
  EXPECT_EQ(q.GetCollectedSamples(), 0u);
  EXPECT_FALSE(q.GetFirstBuffer());
}

TEST(BufferQueue, OverflowDropsOneOldestBuffer) {
  // Case one: 100 buffers of 10239 plus 1024 make 1024924, over the limit, so the oldest 10239 go
  // and 100 buffers stay; case two: 100 of 10229 plus 1100 make exactly 1024000, and all 101 stay.
  struct Case { uint32_t Fill; uint32_t Push; uint32_t After; int Count; } cases[] = {
      {1023900, 1024, 1023900 + 1024 - 10239, 100},  // 100 x 10239 queued, one dropped
      {1022900, 1100, 1024000, 101},                 // exactly the limit is kept
  };
  for (const Case& c : cases) {
    RealQueue q;
    const uint32_t each = c.Fill / 100;
    for (int i = 0; i < 100; ++i) q.Push(Ramp(each, 0));
    q.Push(Ramp(c.Push, 0));
    EXPECT_EQ(q.GetCollectedSamples(), c.After);
    EXPECT_EQ(q.GetCount(), c.Count);
  }
}

TEST(BufferQueue, ProducerConsumerKeepsEverySampleInOrder) {
  RealQueue q;
  constexpr uint32_t kTotal = 200000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    uint32_t next = 0, size = 1;
    while (next < kTotal) {
      const uint32_t n = std::min(size, kTotal - next);
      q.Push(Ramp(n, next));
      next += n;
      size = size % 997 + 13;
    }
    done = true;
  });
  std::vector<double> got;
  got.reserve(kTotal);
  auto block = TSLRealBuffer::CreateSize(256);
  // Stops once fewer than 256 samples remain unread: 200000 is 781 blocks of 256 plus 64, and a
  // further pop of 256 could never succeed.
  while (got.size() + 256 <= kTotal) {
    if (q.Pop(TRef<ISLRealBuffer>(block))) {
      for (int i = 0; i < 256; ++i) got.push_back(block->GetItem(i));
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  // After the join every remaining sample, 64 here, is queued, so one pop of exactly that size
  // must succeed.
  const uint32_t rest = q.GetCollectedSamples();
  auto tail = TSLRealBuffer::CreateSize(rest);
  ASSERT_TRUE(q.Pop(TRef<ISLRealBuffer>(tail)));
  for (uint32_t i = 0; i < rest; ++i) got.push_back(tail->GetItem(int32_t(i)));
  ASSERT_EQ(got.size(), size_t(kTotal));
  for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], double(i));
}

TEST(QueuedRealPin, SampleCountsAndFlags) {
  KvRegisterStreaming();
  QueueOwner o;
  TSLOWQueuedRealSinkPin pin(&o, {}, nullptr);
  auto& q = pin.Queue();
  q.StartRate(48000);
  EXPECT_TRUE(q.IsRunning());
  EXPECT_EQ(q.CalculateSampleCount(1024, 44100.0f), 1115);  // 1114.557
  EXPECT_EQ(q.CalculateSampleCount(1024, 48000.0f), 1024);
  q.AddBuffer(TRef<ISLDataBuffer>(Ramp(700, 0)));
  q.AddBuffer(TRef<ISLDataBuffer>(Ramp(700, 700)));
  EXPECT_TRUE(q.IsReady());
  EXPECT_EQ(q.GetSizeForRate(48000.0f), 1400);  // same rate: the collected count
  EXPECT_EQ(q.NeededSamples(), 1400u);
  // An input at twice the output rate: 1400 queued samples make 700 output samples.
  q.StartRate(96000);
  EXPECT_EQ(q.GetSizeForRate(48000.0f), 700);
  EXPECT_EQ(q.NeededSamples(), 1400u);
  EXPECT_EQ(q.GetFirstBufferSizeForRate(96000.0f), 700);

  // Stop leaves the queue running but ignored and delayed; only StopFull clears the running flag,
  // and by the end of these calls the queue holds no samples.
  q.Stop();
  EXPECT_TRUE(q.IsIgnored());
  EXPECT_TRUE(q.IsDelayed());
  EXPECT_TRUE(q.IsRunning());
  EXPECT_TRUE(q.IsStartReady());
  q.StopFull();
  EXPECT_FALSE(q.IsRunning());
  EXPECT_TRUE(q.IsStartReady());
  q.PrepareStop();
  EXPECT_FALSE(q.IsStopping());
  q.ClearStopping();
  EXPECT_EQ(q.GetCollectedSamples(), 0u);
  EXPECT_TRUE(pin.QueueIntf());
}

TEST(QueuedRealPin, StretchLoadBuffer) {
  KvRegisterStreaming();
  QueueOwner o;
  struct Case { uint32_t N; uint32_t M; } cases[] = {{512, 1024}, {2048, 1024}, {1024, 1024}, {941, 1024}, {3, 7}, {1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.N) + "->" + std::to_string(c.M));
    TSLOWQueuedRealSinkPin pin(&o, {}, nullptr);
    auto& q = pin.Queue();
    // With the input at 1000 × N and the output at 1000 × M, M output samples need exactly N input
    // samples.
    q.StartRate(1000.0 * c.N);
    ASSERT_EQ(q.CalculateSampleCount(int32_t(c.M), float(1000.0 * c.M)), int32_t(c.N));
    q.AddBuffer(TRef<ISLDataBuffer>(Ramp(c.N + 5, 0)));  // a little more than one block
    auto out = Ramp(c.M, -1);
    // Stretching reads exactly N queued samples into the M outputs, so the 5 extra samples stay
    // queued.
    pin.StretchLoadBuffer(out);
    // Equal counts use a step of 1, so each sample is copied once; otherwise the step is (N − 1) /
    // M, e.g. 511/1024 for 512 to 1024.
    const auto idx = StretchIndices(c.N, c.M, c.N == c.M ? 1.0 : double(c.N - 1) / c.M);
    for (uint32_t i = 0; i < c.M; ++i) ASSERT_EQ(out->GetItem(int32_t(i)), double(idx[i])) << i;
    EXPECT_EQ(q.GetCollectedSamples(), 5u);
  }
  // The documented examples.
  auto a = StretchIndices(512, 1024, 511.0 / 1024);
  // 1023 × 511/1024 is 510.5009..., just above the half, so the last output reads 511.
  EXPECT_EQ((std::vector<int64_t>{a[0], a[1], a[2], a[3], a[1023]}), (std::vector<int64_t>{0, 0, 1, 1, 511}));
  auto b = StretchIndices(2048, 1024, 2047.0 / 1024);
  // 512 × 2047/1024 is exactly 1023.5, a tie that rounds to the even 1024.
  EXPECT_EQ(b[512], 1024);
  EXPECT_EQ(b[1023], 2045);

  // Needed count 0: zeros, queue untouched.
  TSLOWQueuedRealSinkPin pin(&o, {}, nullptr);
  // This pin got no rate or sample count, so it needs 0 samples; the output is prefilled with
  // nonzero values so the zeros show they were written.
  pin.Queue().AddBuffer(TRef<ISLDataBuffer>(Ramp(10, 1)));
  auto z = Ramp(4, 9);
  pin.StretchLoadBuffer(z);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z->GetItem(i), 0.0);
  EXPECT_EQ(pin.Queue().GetCollectedSamples(), 10u);
  // Too few queued: the block reads zeros instead of stale or unwritten samples.
  pin.Queue().StartRate(10);
  // At one rate, 20 outputs need 20 inputs, but only 10 are queued.
  pin.Queue().CalculateSampleCount(20, 10.0f);
  auto s = Ramp(20, 9);
  pin.StretchLoadBuffer(s);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s->GetItem(i), 0.0);
  EXPECT_EQ(pin.Queue().GetCollectedSamples(), 10u);
}

TEST(QueuedIntegerRealPin, StretchFollowsTheLinkType) {
  KvRegisterStreaming();
  QueueOwner o;
  struct Case { bool Integer; } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    // The output buffer's type follows the source pin linked to it: an integer source gives an
    // integer buffer, a real source a real one, with the same stretched values either way.
    TSLOWQueuedIntegerRealSinkPin pin(&o, {}, nullptr);
    std::unique_ptr<TSLOWSourcePin> src;
    if (c.Integer) src.reset(new TSLOWIntegerSourcePin(&o, nullptr, nullptr, {}));
    else src.reset(new TSLOWRealSourcePin(&o, nullptr, nullptr, {}));
    ASSERT_TRUE(src->Connect(pin));
    auto& q = pin.Queue();
    q.StartRate(512);
    // Input at 512 and output at 1024: the 1024 outputs need 512 inputs, stretched with step
    // 511/1024.
    q.CalculateSampleCount(1024, 1024.0f);
    std::vector<int32_t> v(512);
    for (int i = 0; i < 512; ++i) v[size_t(i)] = 3 * i;
    if (c.Integer) q.AddBuffer(TRef<ISLDataBuffer>(TSLIntegerBuffer::CreateData(v.data(), 512)));
    else q.AddBuffer(TRef<ISLDataBuffer>(TSLRealBuffer::CreateIntegerData(v.data(), 512)));
    TRef<ISLDataBuffer> out;
    pin.StretchLoadBufferSize(1024, out);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->GetSize(), 1024u);
    EXPECT_EQ(bool(out.As<ISLIntegerBuffer>()), c.Integer);
    const auto idx = StretchIndices(512, 1024, 511.0 / 1024);
    for (int i = 0; i < 1024; ++i) {
      const double got = c.Integer ? out.As<ISLIntegerBuffer>()->GetItem(i) : out.As<ISLRealBuffer>()->GetItem(i);
      ASSERT_EQ(got, 3.0 * double(idx[size_t(i)])) << i;
    }
    src->DisconnectAll();
  }
}
