// Audio multi-input: the sample queue, the queued audio input pin (counts,
// stretch, master pumps) and the multi-input base driving a summing mixer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/ALMultiInput.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"
#include "test_wait_support.h"

using namespace kv;
using kvtest::ReturnsPromptly;
using kvtest::THeldStop;
using kvtest::WaitUntilTrue;

namespace {

struct MultiInputOwner : IOWPinOwner {};

// Round half to even written out by hand.
int64_t MultiInputHalfEven(double x) {
  const double f = std::floor(x);
  const double d = x - f;
  const int64_t i = int64_t(f);
  if (d > 0.5) return i + 1;
  if (d < 0.5) return i;
  return (i % 2 == 0) ? i : i + 1;
}

// 16-bit block whose sample (frame f, channel c) is ABase + f * AChannels + c.
TRef<IALAudioBuffer> Block(uint32_t AFrames, uint32_t AChannels, int32_t ABase, uint32_t ARate = 48000,
                           uint32_t AMask = 0) {
  auto b = TALAudioBuffer::CreateSizeEx(int32_t(ARate), TALSpeakers(AMask ? AMask : (1u << AChannels) - 1u),
                                        int32_t(AFrames), int32_t(AChannels), 16);
  for (uint32_t f = 0; f < AFrames; ++f) {
    for (uint32_t c = 0; c < AChannels; ++c) b->SetSample(f, c, int32_t((ABase + int32_t(f * AChannels + c)) % 30000));
  }
  return TRef<IALAudioBuffer>(b);
}

TALWaveFormatExtensible MultiInputFormat(uint32_t ARate, uint16_t AChannels, uint16_t ABits = 16) {
  TALWaveFormatExtensible f{};
  f.Format.nChannels = AChannels;
  f.Format.nSamplesPerSec = ARate;
  f.wValidBitsPerSample = ABits;
  f.dwChannelMask = (1u << AChannels) - 1u;
  ALRecomputeWaveFormat(f);
  return f;
}

struct MultiInputRecorder {
  std::mutex M;
  std::condition_variable C;
  std::vector<TOWOperationRef> Ops;
  std::function<void(const TOWOperationRef&)> OnOp;
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      if (OnOp) OnOp(AOp);
      { std::lock_guard<std::mutex> g(M); Ops.push_back(AOp); }
      C.notify_all();
      return 0;
    };
  }
  template <class T>
  size_t Count() {
    std::lock_guard<std::mutex> g(M);
    size_t n = 0;
    for (auto& o : Ops) n += o && o->IsType<T>();
    return n;
  }
  template <class T>
  bool WaitCount(size_t AN) {
    std::unique_lock<std::mutex> l(M);
    return C.wait_for(l, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (auto& o : Ops) n += o && o->IsType<T>();
      return n >= AN;
    });
  }
  template <class T>
  std::vector<T*> All() {
    std::lock_guard<std::mutex> g(M);
    std::vector<T*> v;
    for (auto& o : Ops) if (auto* p = dynamic_cast<T*>(o.get())) v.push_back(p);
    return v;
  }
};

// Sums the inputs, each stretched to the output block.
class SumMixer : public TALMultiInput {
public:
  using TALMultiInput::TALMultiInput;
  std::atomic<int> Blocks{0};
  std::atomic<int> Triggers{0};
  bool ClockPaced = false;
  using TALBasicMultiInput::ProcessInputs;

protected:
  void TriggerProcess() override {
    ++Triggers;
    if (!ClockPaced) TALMultiInput::TriggerProcess();
  }
  bool CalculateSendOutput() override {
    const TALWaveFormatExtensible f = RunningAudioFormat().WaveFormatCopy();
    const uint32_t m = GetBufferSize();
    auto make = [&] {
      return TRef<IALAudioBuffer>(TALAudioBuffer::CreateSizeEx(int32_t(f.Format.nSamplesPerSec),
                                                               TALSpeakers(f.dwChannelMask), int32_t(m),
                                                               int32_t(f.Format.nChannels), int32_t(f.wValidBitsPerSample)));
    };
    auto out = make();
    out->Clear();
    for (auto* p : InputPins()) {
      if (!p->IsConnected() || !p->FRunning || p->FIgnored) continue;
      auto tmp = make();
      tmp->Clear();
      if (!p->StretchLoadBuffer(tmp)) return false;
      for (uint32_t i = 0; i < m; ++i)
        for (uint32_t c = 0; c < out->GetChannels(); ++c) out->SetSample(i, c, out->GetSample(i, c) + tmp->GetSample(i, c));
    }
    ++Blocks;
    OutputPin().SubmitBuffer(TRef<ISLData>(out));
    return true;
  }
};

class MultiInput : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    Mixer = NewComponent<SumMixer>();
    for (int i = 0; i < 2; ++i) {
      Inputs[i] = Mixer->QueuedPinCreateFunction();
      ASSERT_TRUE(Gen[i].Connect(*Inputs[i]));
    }
    ASSERT_TRUE(Mixer->OutputPin().Connect(Sink));
  }
  void TearDown() override {
    Sink.DisconnectAll();
    for (auto& g : Gen) g.DisconnectAll();
    if (Mixer) {
      for (auto* p : Inputs) Mixer->QueuedPinDestroyFunction(p);
    }
    Mixer.reset();
    for (auto* p : Inputs) delete p;
    DrainMainThreadCalls();
  }
  void Start(int i, uint32_t ARate, uint16_t AChannels, bool APaused = false) {
    const auto f = MultiInputFormat(ARate, AChannels);
    Gen[i].Notify(TOWOperationRef(new TOWStartWaveOperation(&f, APaused)));
  }
  MultiInputOwner O;
  MultiInputRecorder Up[2], Down;
  TALOWAudioSourcePin Gen[2] = {{&O, nullptr, nullptr, Up[0].Handler()}, {&O, nullptr, nullptr, Up[1].Handler()}};
  TALOWAudioSinkPin Sink{&O, nullptr, Down.Handler()};
  TComponentPtr<SumMixer> Mixer;
  TALOWQueuedAudioSinkPin* Inputs[2] = {nullptr, nullptr};
};

}  // namespace

TEST(SamplesQueue, ThrottlesTheProducerUntilAPopClearOrAbort) {
  TALSamplesQueue q;
  EXPECT_EQ(q.GetMaxSamples(), 10000u);
  ASSERT_TRUE(q.Push(Block(9000, 1, 0), {}));
  ASSERT_TRUE(q.Push(Block(2048, 1, 0), {}));  // tested before adding: accepted
  EXPECT_EQ(q.GetCollectedSamples(), 11048u);
  int tries = 0;
  ASSERT_TRUE(q.Push(Block(10, 1, 0), [&] {
    ++tries;
    q.Pop(Block(1048, 1, 0));  // the consumer brings the count to 10000
  }));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(q.GetCollectedSamples(), 10010u);

  // A producer waiting on the full queue is released by a clear...
  std::atomic<bool> pushed{false}, waiting{false};
  std::thread producer([&] {
    q.Push(Block(5, 1, 0), [&] { waiting = true; });  // runs just before each wait
    pushed = true;
  });
  while (!waiting) std::this_thread::yield();
  q.Clear();
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.GetCollectedSamples(), 5u);

  // ...and by an abort, which refuses the block.
  ASSERT_TRUE(q.Push(Block(20000, 1, 0), {}));
  bool accepted = true;
  waiting = false;
  std::thread blocked([&] { accepted = q.Push(Block(5, 1, 0), [&] { waiting = true; }); });
  while (!waiting) std::this_thread::yield();
  q.Abort();
  blocked.join();
  EXPECT_FALSE(accepted);
  q.Resume();
  q.Clear();
  EXPECT_TRUE(q.Push(Block(5, 1, 0), {}));
}

TEST(SamplesQueue, PopSpansBlocks) {
  TALSamplesQueue q;
  q.Push(Block(700, 1, 0), {});
  q.Push(Block(700, 1, 700), {});
  auto out = Block(1024, 1, 0);
  ASSERT_TRUE(q.Pop(out));
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(out->GetSample(i, 0), int32_t(i));
  auto next = Block(10, 1, 0);
  ASSERT_TRUE(q.Pop(next));
  EXPECT_EQ(next->GetSample(0, 0), 1024);  // frame 324 of the second block
  auto big = Block(400, 1, -5);
  EXPECT_FALSE(q.Pop(big));
  EXPECT_EQ(big->GetSample(0, 0), -5);
  EXPECT_EQ(q.GetCollectedSamples(), 366u);
}

TEST(QueuedAudioPin, StretchBetweenRatesAndLayouts) {
  KvRegisterStreaming();
  MultiInputOwner o;
  struct Case { uint32_t N, M, InCh, OutCh; } cases[] = {
      {512, 1024, 1, 2}, {941, 1024, 2, 4}, {2048, 1024, 2, 1}, {1115, 1024, 2, 2}, {3, 8, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.N) + "x" + std::to_string(c.InCh) + " -> " + std::to_string(c.M) + "x" +
                 std::to_string(c.OutCh));
    TALOWQueuedAudioSinkPin pin(&o, nullptr, nullptr, {});
    pin.StartRate(MultiInputFormat(c.N * 10, uint16_t(c.InCh)));
    pin.CalculateSampleCount(int32_t(c.M), float(c.M * 10));
    ASSERT_EQ(pin.FNeededSamples.load(), c.N);
    pin.AddBuffer(Block(c.N, c.InCh, 0, c.N * 10), {});
    auto out = Block(c.M, c.OutCh, 0);
    ASSERT_TRUE(pin.StretchLoadBuffer(out));
    double pos = 0.0;
    const double step = double(c.N) / double(c.M);
    for (uint32_t i = 0; i < c.M; ++i, pos += step) {
      int64_t j = MultiInputHalfEven(pos);
      if (j > int64_t(c.N) - 1) j = c.N - 1;
      for (uint32_t ch = 0; ch < c.OutCh; ++ch) {
        const uint32_t s = std::min(ch, c.InCh - 1);
        ASSERT_EQ(out->GetSample(i, ch), int32_t(j * c.InCh + s)) << i << "," << ch;
      }
    }
  }
  // The documented example: 512 -> 1024 reads 0, 0, 1, 2, 2.
  TALOWQueuedAudioSinkPin pin(&o, nullptr, nullptr, {});
  pin.StartRate(MultiInputFormat(24000, 1));
  pin.CalculateSampleCount(1024, 48000.0f);
  pin.AddBuffer(Block(512, 1, 0, 24000), {});
  auto out = Block(1024, 1, 0);
  ASSERT_TRUE(pin.StretchLoadBuffer(out));
  EXPECT_EQ((std::vector<int32_t>{out->GetSample(0, 0), out->GetSample(1, 0), out->GetSample(2, 0),
                                  out->GetSample(3, 0), out->GetSample(4, 0)}),
            (std::vector<int32_t>{0, 0, 1, 2, 2}));
}

TEST(QueuedAudioPin, EqualSizesUseTheSpeakerMappedCopyAndCountsAnswer) {
  KvRegisterStreaming();
  MultiInputOwner o;
  TALOWQueuedAudioSinkPin pin(&o, nullptr, nullptr, {});
  pin.StartRate(MultiInputFormat(48000, 1));
  pin.CalculateSampleCount(8, 48000.0f);
  pin.AddBuffer(Block(8, 1, 100), {});
  auto out = Block(8, 2, 7);
  ASSERT_TRUE(pin.StretchLoadBuffer(out));
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(out->GetSample(i, 0), int32_t(100 + i));
    EXPECT_EQ(out->GetSample(i, 1), 0);  // the source has no right speaker: silence
  }
  EXPECT_FALSE(pin.StretchLoadBuffer(out));  // nothing left
  // Needed count 0: true, the target is silence (8-bit silence is 127).
  pin.CalculateSampleCount(0, 48000.0f);
  for (int32_t bits : {16, 8}) {
    auto target = TALAudioBuffer::CreateSizeEx(48000, TALSpeakers(3), 4, 2, bits);
    for (uint32_t f = 0; f < 4; ++f)
      for (uint32_t c = 0; c < 2; ++c) target->SetSample(f, c, 55);
    EXPECT_TRUE(pin.StretchLoadBuffer(TRef<IALAudioBuffer>(target)));
    const int32_t silence = bits == 8 ? 127 : 0;
    for (uint32_t f = 0; f < 4; ++f)
      for (uint32_t c = 0; c < 2; ++c) EXPECT_EQ(target->GetSample(f, c), silence) << bits << " bits, " << f << "," << c;
  }
  // 44100 Hz input for a 1024-frame block at 48000 Hz.
  pin.StartRate(MultiInputFormat(44100, 2));
  pin.CalculateSampleCount(1024, 48000.0f);
  EXPECT_EQ(pin.FNeededSamples.load(), 941u);
  // A delayed input answers ready with an empty queue.
  pin.FDelayed = true;
  pin.FStreaming = true;
  EXPECT_TRUE(pin.IsReady());
  EXPECT_TRUE(pin.FDelayed.load());
}

TEST(QueuedAudioPin, MasterPumpsGoUpstreamAtTheRateRatio) {
  KvRegisterStreaming();
  MultiInputOwner o;
  struct Case { uint32_t InRate; double OutRate; int Pumps; int Forwarded; } cases[] = {
      {96000, 48000, 3, 6}, {48000, 48000, 3, 3}, {24000, 48000, 5, 2}, {44100, 0, 4, 4}};
  for (const Case& c : cases) {
    MultiInputRecorder up;
    TALOWAudioSourcePin src(&o, nullptr, nullptr, up.Handler());
    TALOWQueuedAudioSinkPin pin(&o, nullptr, nullptr, {});
    ASSERT_TRUE(src.Connect(pin));
    TOWOperationRef pump(new TOWMasterPumpOperation(&o));
    pin.MasterPump(pump, c.OutRate);  // not running: nothing
    EXPECT_EQ(up.Count<TOWMasterPumpOperation>(), 0u);
    pin.StartRate(MultiInputFormat(c.InRate, 2));
    for (int i = 0; i < c.Pumps; ++i) pin.MasterPump(pump, c.OutRate);
    EXPECT_EQ(up.Count<TOWMasterPumpOperation>(), size_t(c.Forwarded)) << c.InRate;
    src.DisconnectAll();
  }
}

// A sound output that paces its stream pumps from its callback thread and,
// at a start or a retry, from the thread that dispatches its queue: the
// pumps may overlap, and each must still count towards the rate ratio.
TEST(QueuedAudioPin, MasterPumpsFromTwoThreadsAtOnceAreEachCounted) {
  KvRegisterStreaming();
  MultiInputOwner o;
  MultiInputRecorder up;
  TALOWAudioSourcePin src(&o, nullptr, nullptr, up.Handler());
  TALOWQueuedAudioSinkPin pin(&o, nullptr, nullptr, {});
  ASSERT_TRUE(src.Connect(pin));
  pin.StartRate(MultiInputFormat(24000, 2));  // half the output rate: one request per two pumps
  TOWOperationRef pump(new TOWMasterPumpOperation(&o));
  constexpr int kPumps = 20000;
  std::atomic<bool> go{false};
  auto pumper = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPumps; ++i) pin.MasterPump(pump, 48000.0);
  };
  std::thread a(pumper), b(pumper);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(up.Count<TOWMasterPumpOperation>(), size_t(kPumps));
  src.DisconnectAll();
}

TEST_F(MultiInput, RunningFormatFromTheStartedInputs) {
  struct Case { uint32_t Rate0, Rate1; double Out; uint32_t Needed0; } cases[] = {
      {48000, 48000, 48000, 1024}, {44100, 48000, 48000, 941}, {96000, 44100, 96000, 1024}};
  for (const Case& c : cases) {
    Start(0, c.Rate0, 2);
    EXPECT_FALSE(Mixer->Running());  // the second input will stream: wait for it
    Start(1, c.Rate1, 2);
    ASSERT_TRUE(Mixer->Running());
    EXPECT_EQ(Mixer->CalculatedRate(), c.Out);
    EXPECT_EQ(Inputs[0]->FNeededSamples.load(), c.Needed0);
    auto starts = Down.All<TOWStartWaveOperation>();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back()->WaveFormat.Format.nChannels, 4);
    EXPECT_EQ(starts.back()->WaveFormat.Format.nSamplesPerSec, uint32_t(c.Out));
    EXPECT_EQ(starts.back()->WaveFormat.Format.wBitsPerSample, 16);
    const size_t stops = Down.Count<TOWStopOperation>();
    Gen[0].Stop();
    EXPECT_TRUE(Mixer->Running());
    Gen[1].Stop();
    EXPECT_FALSE(Mixer->Running());
    EXPECT_EQ(Down.Count<TOWStopOperation>(), stops + 1);
  }
  // A fixed AudioFormat decides the output.
  Mixer->AudioFormat().SetEnabled(true);
  Mixer->AudioFormat().SetChannels(1);
  Mixer->AudioFormat().SetBits(24);
  Mixer->AudioFormat().SetSampleRate(22050);
  Mixer->AudioFormat().SetChannelMask(TALSpeakers(4));
  Start(0, 48000, 2);
  ASSERT_TRUE(Mixer->Running());
  auto f = Down.All<TOWStartWaveOperation>().back()->WaveFormat;
  EXPECT_EQ(f.Format.nChannels, 1);
  EXPECT_EQ(f.wValidBitsPerSample, 24);
  EXPECT_EQ(f.Format.nSamplesPerSec, 22050u);
  EXPECT_EQ(f.dwChannelMask, 4u);
  EXPECT_EQ(Inputs[0]->FNeededSamples.load(), uint32_t(std::nearbyint(1024.0 * 48000 / 22050)));
  Gen[0].Stop();
}

TEST_F(MultiInput, BlocksFlowAndSumWhenEveryInputHasABlock) {
  Start(0, 48000, 2);
  Start(1, 48000, 2);
  for (int k = 0; k < 3; ++k) {
    Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 2, 10 * k)));
    EXPECT_EQ(Mixer->Blocks, k);  // waits for the other input
    Gen[1].SubmitBuffer(TRef<ISLData>(Block(1024, 2, 1000 + k)));
    EXPECT_EQ(Mixer->Blocks, k + 1);
  }
  auto outs = Down.All<TOWSuppliedBufferOperation>();
  ASSERT_EQ(outs.size(), 3u);
  auto last = TALAudioBuffer::CreateUniversal(outs.back()->Value);
  ASSERT_EQ(last->GetSize(), 1024u);
  for (uint32_t i = 0; i < 1024; i += 97) {
    EXPECT_EQ(last->GetSample(i, 0), int32_t((20 + 2 * i) + (1002 + 2 * i)));
    EXPECT_EQ(last->GetSample(i, 1), int32_t((21 + 2 * i) + (1003 + 2 * i)));
  }
  Gen[0].Stop();
  Gen[1].Stop();
  // A restart recomputes the format.
  Start(0, 44100, 1);
  Start(1, 44100, 1);
  EXPECT_EQ(Down.All<TOWStartWaveOperation>().back()->WaveFormat.Format.nChannels, 2);
  EXPECT_EQ(Mixer->CalculatedRate(), 44100.0);
  Gen[0].Stop();
  Gen[1].Stop();
}

TEST_F(MultiInput, OneSuppliedBlockMakesAtMost301OutputBlocks) {
  Gen[1].DisconnectAll();
  Inputs[0]->SetMaxSamples(2000000);
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(400 * 1024, 1, 0)));
  EXPECT_EQ(Mixer->Blocks, 301);
  Gen[0].Stop();
}

TEST_F(MultiInput, IgnoredAndPausedInputs) {
  // The second source will not stream: it answers the query with an ignore.
  Up[1].OnOp = [this](const TOWOperationRef& AOp) {
    if (AOp->IsType<TOWQueryStreamOperation>()) Gen[1].Notify(TOWOperationRef(new TOWIgnoreStreamOperation()));
  };
  Start(0, 48000, 2);
  EXPECT_TRUE(Mixer->Running());
  EXPECT_TRUE(Inputs[1]->FIgnored.load());
  Gen[0].Stop();

  // A paused start keeps the input ignored until a resume.
  Up[1].OnOp = nullptr;
  Start(0, 48000, 2, true);
  EXPECT_TRUE(Inputs[0]->FIgnored.load());
  Gen[0].Notify(TOWOperationRef(new TOWSLResumeOperation()));
  EXPECT_FALSE(Inputs[0]->FIgnored.load());
  Gen[0].Stop();
}

TEST_F(MultiInput, PacingElectionAndMasterPumps) {
  // A start at the output of a multi-input without linked inputs asks for a pump.
  for (auto& g : Gen) g.DisconnectAll();
  Sink.Notify(TOWOperationRef(new TOWStartOperation()));
  EXPECT_EQ(Down.Count<TOWPumpRequestOperation>(), 1u);
  ASSERT_TRUE(Gen[0].Connect(*Inputs[0]));
  ASSERT_TRUE(Gen[1].Connect(*Inputs[1]));

  int pacer = 0, generator = 0;
  Down.OnOp = [&](const TOWOperationRef& AOp) {
    if (auto* r = dynamic_cast<TOWPumpRequestOperation*>(AOp.get())) {
      if (r->Pump == &generator) { r->Pump = &pacer; r->PumpType = ptHardware; }
    }
  };
  Start(0, 96000, 1);
  Start(1, 48000, 1);
  ASSERT_EQ(Mixer->CalculatedRate(), 96000.0);
  Gen[0].Notify(TOWOperationRef(new TOWPumpRequestOperation(&generator, ptMaster, 1, 0.0)));
  EXPECT_EQ(Mixer->MasterPumpObject(), static_cast<TOWPumpObject>(&pacer));

  // Master pumps from the pacer: forwarded at the rate ratio, output on the pump thread.
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0, 96000)));
  Gen[1].SubmitBuffer(TRef<ISLData>(Block(512, 1, 0)));
  const int inline_blocks = Mixer->Blocks;
  for (int i = 0; i < 4; ++i) Sink.MasterPump(&pacer);
  EXPECT_EQ(Up[0].Count<TOWMasterPumpOperation>(), 4u);
  EXPECT_EQ(Up[1].Count<TOWMasterPumpOperation>(), 2u);
  EXPECT_GE(inline_blocks, 1);
  Gen[0].Stop();
  Gen[1].Stop();
  EXPECT_EQ(Mixer->MasterPumpObject(), nullptr);
}

// A clock-paced consumer drains while a producer is throttled by the queue:
// nothing lost, nothing duplicated, order kept; then a destruction releases a
// producer still waiting.
TEST_F(MultiInput, ThrottledProducerAndClockPacedConsumer) {
  Gen[1].DisconnectAll();
  Mixer->ClockPaced = true;
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  constexpr int kBlocks = 60;
  std::thread producer([&] {
    for (int k = 0; k < kBlocks; ++k) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, k * 1024)));
  });
  while (Mixer->Blocks < kBlocks) {
    Mixer->ProcessInputs();
    std::this_thread::yield();
  }
  producer.join();
  auto outs = Down.All<TOWSuppliedBufferOperation>();
  ASSERT_EQ(outs.size(), size_t(kBlocks));
  for (int k = 0; k < kBlocks; ++k) {
    auto b = TALAudioBuffer::CreateUniversal(outs[size_t(k)]->Value);
    ASSERT_EQ(b->GetSample(0, 0), (k * 1024) % 30000) << k;
    ASSERT_EQ(b->GetSample(1023, 0), (k * 1024 + 1023) % 30000) << k;
  }
  // Fill past the limit from another thread, then destroy the mixer.
  std::atomic<bool> done{false};
  std::thread stuck([&] {
    for (int k = 0; k < 30; ++k) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
    done = true;
  });
  while (Inputs[0]->GetCollectedSamples() <= 10000) std::this_thread::yield();
  // Destruction releases the waiting producer before it unlinks the inputs
  // (unlinking waits for the delivery in flight).
  Sink.DisconnectAll();
  Mixer.reset();
  stuck.join();
  EXPECT_TRUE(done);
}

// Output is never produced without the output lock: a stop pending in another
// thread keeps the inputs queued.
TEST_F(MultiInput, PendingStopHoldsProductionBack) {
  Gen[1].DisconnectAll();
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  THeldStop stop(Mixer->Lock());
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  EXPECT_EQ(Mixer->Blocks, 0);
  EXPECT_EQ(Inputs[0]->GetCollectedSamples(), 1024u);
  stop.Release();
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 1024)));
  EXPECT_EQ(Mixer->Blocks, 2);
  Gen[0].Stop();
}

// A producer throttled inside a full input queue waits for a pop, a clear or
// the stop of its link.  Unlinking it, from either end or by destroying the
// source pin, lets it go and returns; the input takes blocks again from its
// next link on.
TEST_F(MultiInput, UnlinkingAThrottledSourceReturns) {
  Gen[0].DisconnectAll();
  Gen[1].DisconnectAll();
  Mixer->ClockPaced = true;  // nothing drains the queue
  enum TWay { wSourceEnd, wSinkEnd, wSourceDestroyed };
  const struct { TWay Way; const char* Name; } ways[] = {
      {wSourceEnd, "source end"}, {wSinkEnd, "sink end"}, {wSourceDestroyed, "source pin destroyed"}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.Name);
    MultiInputRecorder up;
    auto src = std::make_unique<TALOWAudioSourcePin>(&O, nullptr, nullptr, up.Handler());
    ASSERT_TRUE(src->Connect(*Inputs[0]));
    const auto f = MultiInputFormat(48000, 1);
    src->Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
    ASSERT_TRUE(Mixer->Running());
    for (int k = 0; k < 10; ++k) src->SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));  // 10240 frames
    ASSERT_EQ(Inputs[0]->GetCollectedSamples(), 10240u);
    // One more block from another thread finds the queue full and waits
    // (the queue tries the consumer once before every wait).
    const int triggers = Mixer->Triggers;
    std::atomic<bool> done{false};
    TALOWAudioSourcePin* producing = src.get();
    std::thread producer([&] {
      producing->SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
      done = true;
    });
    while (Mixer->Triggers == triggers) std::this_thread::yield();
    const bool prompt = ReturnsPromptly(
        [&] {
          switch (w.Way) {
            case wSourceEnd: src->Disconnect(*Inputs[0]); break;
            case wSinkEnd: Inputs[0]->Disconnect(*src); break;
            case wSourceDestroyed: src.reset(); break;
          }
        },
        [&] { Inputs[0]->Flush(); });
    EXPECT_TRUE(prompt) << "unlinking waited for the throttled producer";
    producer.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(Inputs[0]->IsConnected());
    EXPECT_FALSE(Inputs[0]->FRunning.load());  // the input got its stop
    EXPECT_EQ(Inputs[0]->GetCollectedSamples(), 0u);
    // A new link brings a producer the queue takes blocks from again.
    ASSERT_TRUE(Gen[0].Connect(*Inputs[0]));
    Start(0, 48000, 1);
    Gen[0].SubmitBuffer(TRef<ISLData>(Block(512, 1, 0)));
    EXPECT_EQ(Inputs[0]->GetCollectedSamples(), 512u);
    Gen[0].Stop();
    Gen[0].DisconnectAll();
  }
}

// A producer that holds a section of the multi-input (here the write
// section itself) finds its input queue full, with no consumer to drain it:
// when another thread asks to stop the multi-input, that stop waits for the
// producer's section, so the producer does not wait for a pop: its block is
// queued over the limit and the stop goes through.
TEST_F(MultiInput, AProducerHoldingTheOwnersSectionLeavesAFullQueueForAStop) {
  Gen[1].DisconnectAll();
  Mixer->ClockPaced = true;  // nothing drains the queue
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  for (int k = 0; k < 10; ++k) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));  // 10240 frames
  const int triggers = Mixer->Triggers;
  std::thread producer([&] {
    ExecuteWrite(Mixer->Lock(), [&] { Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0))); });
  });
  while (Mixer->Triggers == triggers) std::this_thread::yield();  // waiting in the full queue
  const bool prompt = ReturnsPromptly([&] { ExecuteStop(Mixer->Lock(), [] {}); }, [&] { Inputs[0]->Flush(); });
  producer.join();
  EXPECT_TRUE(prompt) << "the stop waited for the throttled producer";
  EXPECT_EQ(Inputs[0]->GetCollectedSamples(), 11u * 1024u);  // the block was kept
  Gen[0].Stop();
}

// While another thread stops the multi-input its consumer is refused; a
// producer on a full queue then tries the consumer again in short rounds of
// 5 ms rather than once a second, so it goes on as soon as the stop is over.
TEST_F(MultiInput, AProducerOnAFullQueueTriesAgainSoonWhileTheConsumerIsRefused) {
  Gen[1].DisconnectAll();
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  THeldStop stop(Mixer->Lock());
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int k = 0; k < 11; ++k) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
    done = true;
  });
  // Ten blocks go in, each trying the consumer once; the eleventh finds the
  // queue full and tries it once a round, the first at once.
  ASSERT_TRUE(WaitUntilTrue([&] { return Mixer->Triggers >= 11; }, std::chrono::seconds(20)));
  const auto held = std::chrono::steady_clock::now();
  // Six more tries: some 30 ms of short rounds, 25 times as much allowed
  // for a loaded machine; rounds of half a second or more take 2.5 s.
  const bool soon = WaitUntilTrue([&] { return Mixer->Triggers >= 11 + 6; }, std::chrono::seconds(1));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - held).count();
  EXPECT_TRUE(soon) << Mixer->Triggers << " tries in " << waited << " s";
  EXPECT_FALSE(done);
  EXPECT_EQ(Mixer->Blocks, 0);
  stop.Release();
  producer.join();
  EXPECT_GE(Mixer->Blocks, 1);
  Gen[0].Stop();
}

// An operation from downstream walks the inputs, and a source answers it in
// that call with more blocks than its queue takes; the only consumer is
// another thread (a clock).  The walk lets the output go, so the consumer is
// never kept out by the producer it has to drain.
TEST_F(MultiInput, ARequestFromDownstreamLetsTheOutputGoWhileItsSourcesAnswer) {
  Gen[1].DisconnectAll();
  Mixer->ClockPaced = true;
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  Up[0].OnOp = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWSLPauseOperation>()) return;
    for (int k = 0; k < 20; ++k) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, k * 1024)));
  };
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop) {
      Mixer->ProcessInputs();
      std::this_thread::yield();
    }
  });
  const bool prompt =
      ReturnsPromptly([&] { Sink.Notify(TOWOperationRef(new TOWSLPauseOperation())); }, [&] { Inputs[0]->Flush(); });
  if (prompt) {
    while (Mixer->Blocks < 20) std::this_thread::yield();
  }
  stop = true;
  clock.join();
  Up[0].OnOp = nullptr;
  Gen[0].Stop();
  ASSERT_TRUE(prompt) << "the request kept the consumer out";
  // Every block, in order.
  const auto outs = Down.All<TOWSuppliedBufferOperation>();
  ASSERT_EQ(outs.size(), 20u);
  for (size_t k = 0; k < outs.size(); ++k) {
    auto b = TALAudioBuffer::CreateUniversal(outs[k]->Value);
    EXPECT_EQ(b->GetSample(0, 0), int32_t(k * 1024 % 30000)) << k;
  }
}

// Each block sent releases the mixer's sections while it travels; when
// another thread's stop comes in meanwhile, the restored section is void and
// no further block is produced until the stop is over.
TEST_F(MultiInput, AStopLetInWhileABlockTravelsEndsProduction) {
  Gen[1].DisconnectAll();
  Inputs[0]->SetMaxSamples(2000000);
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  std::atomic<bool> holding{false}, release{false};
  std::thread stopper;
  Down.OnOp = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWSuppliedBufferOperation>() || stopper.joinable()) return;
    stopper = std::thread([&] {
      ExecuteStop(Mixer->Lock(), [&] {
        holding = true;
        while (!release) std::this_thread::yield();
      });
    });
    while (!holding) std::this_thread::yield();  // the stop is in while the block travels
  };
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(10 * 1024, 1, 0)));
  EXPECT_EQ(Mixer->Blocks, 1);
  EXPECT_EQ(Inputs[0]->GetCollectedSamples(), 9u * 1024u);
  release = true;
  stopper.join();
  Down.OnOp = nullptr;
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));  // production goes on after the stop
  EXPECT_EQ(Mixer->Blocks, 11);
  Gen[0].Stop();
}

// A start that arrives while another thread stops the mixer starts nothing
// downstream then; the next block of the started input starts the output.
TEST_F(MultiInput, AStartDuringAnotherThreadsStopWaitsForTheNextBlock) {
  Gen[1].DisconnectAll();
  THeldStop stop(Mixer->Lock());
  Start(0, 48000, 1);
  EXPECT_EQ(Down.Count<TOWStartWaveOperation>(), 0u);
  EXPECT_FALSE(Mixer->Running());
  stop.Release();
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  EXPECT_TRUE(Mixer->Running());
  EXPECT_EQ(Down.Count<TOWStartWaveOperation>(), 1u);
  EXPECT_EQ(Mixer->Blocks, 1);
  Gen[0].Stop();
}

// An input that starts while another thread stops the running multi-input
// cannot have its share of a block counted then; its next block counts it,
// so its samples are mixed (with a share of 0 they were left queued for
// ever, and its producer held once the queue was full).
TEST_F(MultiInput, AnInputStartedDuringAStopIsMixedFromItsNextBlock) {
  Up[1].OnOp = [&](const TOWOperationRef& AOp) {
    if (AOp->IsType<TOWQueryStreamOperation>()) Gen[1].Notify(TOWOperationRef(new TOWIgnoreStreamOperation()));
  };
  Start(0, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  {
    THeldStop stop(Mixer->Lock());
    Start(1, 48000, 1);
  }
  Gen[1].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 100)));
  Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  const auto outs = Down.All<TOWSuppliedBufferOperation>();
  ASSERT_EQ(outs.size(), 1u);
  auto b = TALAudioBuffer::CreateUniversal(outs[0]->Value);
  // Sample f of each input is its base + f: 0 + 5 and 100 + 5.
  EXPECT_EQ(b->GetSample(5, 0), 110);
  EXPECT_EQ(Inputs[1]->GetCollectedSamples(), 0u);
  Up[1].OnOp = nullptr;
  Gen[0].Stop();
  Gen[1].Stop();
}

// An operation from downstream goes up input by input; when forwarding it to
// one input lets another thread's stop in (the input answers with a block
// that travels downstream), the rest is not forwarded.
TEST_F(MultiInput, OperationsFromDownstreamStopAtAVoidSection) {
  Start(0, 48000, 1);
  Start(1, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  Gen[1].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  Up[0].OnOp = [&](const TOWOperationRef& AOp) {
    if (AOp->IsType<TOWSLPauseOperation>()) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  };
  std::atomic<bool> holding{false}, release{false};
  std::thread stopper;
  Down.OnOp = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWSuppliedBufferOperation>() || stopper.joinable()) return;
    stopper = std::thread([&] {
      ExecuteStop(Mixer->Lock(), [&] {
        holding = true;
        while (!release) std::this_thread::yield();
      });
    });
    while (!holding) std::this_thread::yield();
  };
  Sink.Notify(TOWOperationRef(new TOWSLPauseOperation()));
  EXPECT_EQ(Mixer->Blocks, 1);
  EXPECT_EQ(Up[0].Count<TOWSLPauseOperation>(), 1u);
  EXPECT_EQ(Up[1].Count<TOWSLPauseOperation>(), 0u);
  release = true;
  stopper.join();
  Down.OnOp = nullptr;
  Up[0].OnOp = nullptr;
  Sink.Notify(TOWOperationRef(new TOWSLPauseOperation()));
  EXPECT_EQ(Up[1].Count<TOWSLPauseOperation>(), 1u);
  Gen[0].Stop();
  Gen[1].Stop();
}

// An operation from downstream goes up input by input; forwarding it to one
// input sends a block down (the locks let go meanwhile), and during that
// block another thread takes the next input away and frees its pin: the
// freeing waits until the walk over the inputs has let go of the pin, and
// the walk finds that input unlinked instead of freed.
TEST_F(MultiInput, AnInputFreedWhileAnOperationFromDownstreamGoesUp) {
  Start(0, 48000, 1);
  Start(1, 48000, 1);
  ASSERT_TRUE(Mixer->Running());
  Gen[1].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  Up[0].OnOp = [&](const TOWOperationRef& AOp) {
    if (AOp->IsType<TOWSLPauseOperation>()) Gen[0].SubmitBuffer(TRef<ISLData>(Block(1024, 1, 0)));
  };
  TALOWQueuedAudioSinkPin* gone = Inputs[1];
  std::thread editor;
  std::atomic<bool> freed{false};
  bool freedDuringTheWalk = true;
  Down.OnOp = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWSuppliedBufferOperation>() || editor.joinable()) return;
    editor = std::thread([&] {
      gone->DisconnectAll();
      Mixer->QueuedPinDestroyFunction(gone);
      TOWPin::Free(gone);
      freed = true;
    });
    while (!freed.load() && TOWPin::FreesWaiting() == 0) std::this_thread::yield();
    freedDuringTheWalk = freed.load();
  };
  Inputs[1] = nullptr;
  Sink.Notify(TOWOperationRef(new TOWSLPauseOperation()));
  ASSERT_TRUE(editor.joinable());
  editor.join();
  Down.OnOp = nullptr;
  Up[0].OnOp = nullptr;

  EXPECT_FALSE(freedDuringTheWalk);
  EXPECT_EQ(Mixer->Blocks, 1);
  EXPECT_EQ(Up[0].Count<TOWSLPauseOperation>(), 1u);
  EXPECT_EQ(Up[1].Count<TOWSLPauseOperation>(), 0u);
  EXPECT_EQ(Mixer->AllInputPins().Count(), 1u);
  Gen[0].Stop();
}
