// Channel splitter: byte-exact mono streams per channel for every sample
// width and for 24 valid bits in 32-bit slots, the mono format it
// announces, outputs beyond the stream's channels, unconnected outputs, the
// real extraction of the base and outputs removed while a block travels
// through them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "components/ALChannelSplitter.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

class Splitter : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    S = NewComponent<TALChannelSplitter>();
    ASSERT_TRUE(Src.Connect(S->InputPin()));
  }
  void TearDown() override {
    for (auto& s : Sinks) s->DisconnectAll();
    Src.DisconnectAll();
    S.reset();
  }
  // A recording audio sink on output AIndex.
  Recorder& Attach(size_t AIndex) {
    Recs.push_back(std::make_unique<Recorder>());
    Sinks.push_back(std::make_unique<TALOWAudioSinkPin>(&O, nullptr, Recs.back()->Handler()));
    EXPECT_TRUE(S->OutputPins()[AIndex]->Connect(*Sinks.back()));
    return *Recs.back();
  }
  void Start(const TALWaveFormatExtensible& AFormat) { Src.Notify(TOWOperationRef(new TOWStartWaveOperation(&AFormat, false))); }

  Owner O;
  Recorder Up;
  TALOWAudioSourcePin Src{&O, nullptr, nullptr, Up.Handler()};
  TComponentPtr<TALChannelSplitter> S;
  std::vector<std::unique_ptr<Recorder>> Recs;
  std::vector<std::unique_ptr<TALOWAudioSinkPin>> Sinks;
};

}  // namespace

// Random interleaved bytes of every width: each output carries exactly the
// bytes of its channel (sliced here by hand), left delivered before right.
TEST_F(Splitter, SplitsEveryWidthByteExact) {
  std::mt19937 rng(11);
  for (int bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    for (auto& s : Sinks) s->DisconnectAll();
    Sinks.clear();
    Recs.clear();
    Recorder& left = Attach(0);
    Recorder& right = Attach(1);
    const int bytes = bits / 8, frames = 1024;
    const TALWaveFormatExtensible f = Format(48000, 2, uint16_t(bits));
    Start(f);

    auto audio = TALAudioBuffer::CreateSizeEx(48000, bits, 2, frames, TALSpeakers(3));
    uint8_t* raw = audio->Write();
    for (int i = 0; i < frames * 2 * bytes; ++i) raw[i] = uint8_t(rng());
    std::vector<uint8_t> want[2];
    for (int fr = 0; fr < frames; ++fr)
      for (int c = 0; c < 2; ++c)
        for (int b = 0; b < bytes; ++b) want[c].push_back(raw[(fr * 2 + c) * bytes + b]);
    Src.SubmitBuffer(TRef<ISLData>(audio.get()));

    Recorder* recs2[2] = {&left, &right};
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(c);
      Recorder& r = *recs2[c];
      auto* start = r.Last<TOWStartWaveOperation>();
      ASSERT_NE(start, nullptr);
      EXPECT_EQ(start->WaveFormat.Format.nChannels, 1);
      EXPECT_EQ(start->WaveFormat.Format.nBlockAlign, bytes);
      EXPECT_EQ(start->WaveFormat.Format.nAvgBytesPerSec, uint32_t(bytes) * 48000u);
      EXPECT_EQ(start->WaveFormat.dwChannelMask, 1u);
      EXPECT_EQ(start->WaveFormat.Format.nSamplesPerSec, 48000u);
      EXPECT_EQ(start->WaveFormat.Format.wBitsPerSample, bits);
      EXPECT_EQ(start->WaveFormat.wValidBitsPerSample, bits);
      EXPECT_EQ(start->WaveFormat.Format.wFormatTag, f.Format.wFormatTag);
      EXPECT_EQ(start->WaveFormat.Format.cbSize, f.Format.cbSize);
      EXPECT_EQ(std::memcmp(&start->WaveFormat.SubFormat, &f.SubFormat, 16), 0);
      EXPECT_FALSE(start->Paused);

      auto buffers = r.Buffers();
      ASSERT_EQ(buffers.size(), 1u);
      auto mono = TALAudioBuffer::CreateUniversal(buffers[0]);
      EXPECT_EQ(mono->GetChannels(), 1u);
      EXPECT_EQ(mono->GetSampleBitWidth(), uint32_t(bits));
      EXPECT_EQ(mono->GetSize(), uint32_t(frames));
      ASSERT_EQ(mono->GetByteSize(), want[c].size());
      EXPECT_EQ(std::memcmp(mono->Read(), want[c].data(), want[c].size()), 0);
    }
    EXPECT_EQ(S->WaveFormat().Format.nChannels, 2);
  }
}

// 24 valid bits in 32-bit slots: each output keeps the four-byte slots of
// its channel, every byte of them.
TEST_F(Splitter, TwentyFourValidBitsInThirtyTwoBitSlots) {
  std::mt19937 rng(7);
  Recorder& left = Attach(0);
  Recorder& right = Attach(1);
  TALWaveFormatExtensible f = Format(48000, 2, 32);
  f.wValidBitsPerSample = 24;
  Start(f);
  constexpr int frames = 257;
  auto audio = TALAudioBuffer::CreateSizeEx(48000, 32, 2, frames, TALSpeakers(3));
  uint8_t* raw = audio->Write();
  for (int i = 0; i < frames * 8; ++i) raw[i] = uint8_t(rng());
  std::vector<uint8_t> want[2];
  for (int fr = 0; fr < frames; ++fr)
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 4; ++b) want[c].push_back(raw[(fr * 2 + c) * 4 + b]);
  Src.SubmitBuffer(TRef<ISLData>(audio.get()));
  Recorder* recs[2] = {&left, &right};
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    auto* start = recs[c]->Last<TOWStartWaveOperation>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->WaveFormat.Format.nBlockAlign, 4);
    EXPECT_EQ(start->WaveFormat.Format.wBitsPerSample, 32);
    const auto buffers = recs[c]->Buffers();
    ASSERT_EQ(buffers.size(), 1u);
    auto mono = TALAudioBuffer::CreateUniversal(buffers[0]);
    EXPECT_EQ(mono->GetSize(), uint32_t(frames));
    ASSERT_EQ(mono->GetByteSize(), want[c].size());
    EXPECT_EQ(std::memcmp(mono->Read(), want[c].data(), want[c].size()), 0);
  }
}

TEST_F(Splitter, LeftTreeRunsBeforeRight) {
  std::vector<int> order;
  TALOWAudioSinkPin left(&O, nullptr, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& op) -> TOWNotifyResult {
    if (op->IsType<TOWSuppliedBufferOperation>()) order.push_back(0);
    return 0;
  });
  TALOWAudioSinkPin right(&O, nullptr, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& op) -> TOWNotifyResult {
    if (op->IsType<TOWSuppliedBufferOperation>()) order.push_back(1);
    return 0;
  });
  // Linked right first: delivery order follows the channels, not the links.
  ASSERT_TRUE(S->OutputPins()[1]->Connect(right));
  ASSERT_TRUE(S->OutputPins()[0]->Connect(left));
  Start(Format(48000, 2, 16));
  for (int i = 0; i < 3; ++i) Src.SubmitBuffer(Interleave({std::vector<int64_t>(16, 1), std::vector<int64_t>(16, 2)}, 16));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  left.DisconnectAll();
  right.DisconnectAll();
}

// Four outputs on a stereo stream: all four announced, only two fed, and the
// two beyond the stream answer a stream probe with an ignore-stream
// operation; a probe on a fed output gets no answer and goes nowhere.
TEST_F(Splitter, OutputsBeyondTheChannelsAreAnnouncedButIgnored) {
  S->SetCountChannels(4);
  Recorder* r[4];
  for (size_t i = 0; i < 4; ++i) r[i] = &Attach(i);
  Start(Format(44100, 2, 24));
  Src.SubmitBuffer(Interleave({{1, 2, 3}, {-1, -2, -3}}, 24, 44100));
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(r[i]->Last<TOWStartWaveOperation>(), nullptr);
    EXPECT_EQ(r[i]->Last<TOWStartWaveOperation>()->WaveFormat.Format.nBlockAlign, 3);
    EXPECT_EQ(r[i]->Last<TOWStartWaveOperation>()->WaveFormat.Format.nAvgBytesPerSec, 3u * 44100u);
    EXPECT_EQ(r[i]->Buffers().size(), i < 2 ? 1u : 0u);
  }
  EXPECT_EQ(Deinterleave(r[1]->Buffers()[0], 0), (std::vector<int64_t>{-1, -2, -3}));

  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Sinks[i]->Notify(TOWOperationRef(new TOWQueryStreamOperation()));
    EXPECT_EQ(r[i]->Count<TOWIgnoreStreamOperation>(), i < 2 ? 0u : 1u);
  }
  EXPECT_EQ(Up.Count<TOWQueryStreamOperation>(), 0u);

  // Other operations from downstream go up through the input.
  Sinks[0]->Notify(TOWOperationRef(new TOWFlushStreamOperation()));
  EXPECT_EQ(Up.Count<TOWFlushStreamOperation>(), 1u);
}

// The main window's wiring: a real sink hangs on an output through the
// audio-to-real converter, and the probe reaches the splitter through it.
TEST_F(Splitter, RealSinksThroughTheConverter) {
  Recorder real;
  TSLOWRealSinkPin sink(&O, nullptr, real.Handler());
  S->SetCountChannels(3);
  ASSERT_TRUE(S->OutputPins()[1]->Connect(sink));
  ASSERT_NE(S->OutputPins()[1]->LinkConverter(sink), nullptr);
  Start(Format(48000, 2, 16));
  Src.SubmitBuffer(Interleave({{5, -32768, 32767}, {-7, 100, -1}}, 16));
  ASSERT_EQ(real.Buffers().size(), 1u);
  EXPECT_EQ(Samples(real.Buffers()[0]), (std::vector<double>{-7, 100, -1}));
  EXPECT_EQ(real.Last<TOWStartSampleRateOperation>()->SampleRate, 48000.0);
  sink.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  EXPECT_EQ(real.Count<TOWIgnoreStreamOperation>(), 0u);

  TSLOWRealSinkPin beyond(&O, nullptr, real.Handler());
  ASSERT_TRUE(S->OutputPins()[2]->Connect(beyond));
  real.Clear();
  beyond.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  EXPECT_EQ(real.Count<TOWIgnoreStreamOperation>(), 1u);
  sink.DisconnectAll();
  beyond.DisconnectAll();
}

TEST_F(Splitter, ChannelCountLimitsAndSkippedOutputs) {
  struct Case { int Set; int Got; } cases[] = {{0, 1}, {40, 32}, {-5, 1}, {2, 2}};
  for (const Case& c : cases) {
    S->SetCountChannels(c.Set);
    EXPECT_EQ(S->CountChannels(), c.Got) << c.Set;
    EXPECT_EQ(S->OutputPins().Count(), size_t(c.Got));
  }
  // Four channels in, two outputs: channels 2 and 3 are not emitted.  Output
  // 0 unlinked: skipped, output 1 still fed.
  Recorder& second = Attach(1);
  Start(Format(48000, 4, 32));
  Src.SubmitBuffer(Interleave({{1, 1}, {-2147483648LL, 2147483647}, {3, 3}, {4, 4}}, 32));
  ASSERT_EQ(second.Buffers().size(), 1u);
  EXPECT_EQ(Deinterleave(second.Buffers()[0], 0), (std::vector<int64_t>{-2147483648LL, 2147483647}));
}

TEST_F(Splitter, StopsResumesAndBuffersBeforeAnyStart) {
  Recorder& a = Attach(0);
  Recorder& b = Attach(1);
  Src.SubmitBuffer(Interleave({{1}, {2}}, 16));  // no format yet: nothing
  EXPECT_EQ(a.Buffers().size() + b.Buffers().size(), 0u);
  Start(Format(48000, 2, 8));
  Src.SubmitBuffer(Interleave({{-127, 128, 0}, {5, 6, 7}}, 8));
  ASSERT_EQ(a.Buffers().size(), 1u);
  // 8-bit samples keep their offset encoding.
  auto mono = TALAudioBuffer::CreateUniversal(a.Buffers()[0]);
  EXPECT_EQ(mono->Read()[0], 0);
  EXPECT_EQ(mono->Read()[1], 255);
  EXPECT_EQ(mono->Read()[2], 127);
  Src.Notify(TOWOperationRef(new TOWSLResumeOperation()));
  Src.Notify(TOWOperationRef(new TOWEndStopOperation()));
  for (Recorder* r : {&a, &b}) {
    EXPECT_EQ(r->Count<TOWSLResumeOperation>(), 1u);
    EXPECT_EQ(r->Count<TOWStopOperation>(), 1u);
  }
}

namespace {

// The base splitter's real extraction, recorded per channel.
class RealSplitter : public TALCommonSplitter {
public:
  RealSplitter(TLockComponent* AOwner, bool ANormalize) : TALCommonSplitter(AOwner), FNormalize(ANormalize) {}
  std::vector<std::vector<double>> Got{2};

protected:
  bool SendUnconnected(int32_t) override { return true; }
  bool NormalizeReal() override { return FNormalize; }
  void SendRealChannel(int32_t AIndex, const TRef<ISLRealBuffer>& ABuffer) override {
    Got[size_t(AIndex)] = std::vector<double>(ABuffer->Read(), ABuffer->Read() + ABuffer->GetSize());
  }

private:
  bool FNormalize;
};

}  // namespace

TEST_F(Splitter, BaseExtractsRealSamples) {
  struct Case { int Bits; int64_t Sample; double Scale; } cases[] = {
      {8, -127, 128.0}, {8, 128, 128.0}, {16, -32768, 32768.0}, {16, 1234, 32768.0},
      {24, -8388608, 8388608.0}, {24, 8388607, 8388608.0}, {32, -2147483648LL, 2147483648.0}, {32, 7, 2147483648.0}};
  for (bool normalize : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.Bits) + " " + std::to_string(c.Sample) + (normalize ? " normalised" : ""));
      auto rs = NewComponent<RealSplitter>(normalize);
      TALOWAudioSourcePin src(&O, nullptr, nullptr, {});
      ASSERT_TRUE(src.Connect(rs->InputPin()));
      const TALWaveFormatExtensible f = Format(8000, 2, uint16_t(c.Bits));
      src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
      src.SubmitBuffer(Interleave({{0, c.Sample}, {c.Sample, 1}}, c.Bits, 8000));
      const double v = double(c.Sample) / (normalize ? c.Scale : 1.0);
      const double one = 1.0 / (normalize ? c.Scale : 1.0);
      EXPECT_EQ(rs->Got[0], (std::vector<double>{0.0, v}));
      EXPECT_EQ(rs->Got[1], (std::vector<double>{v, one}));
      src.DisconnectAll();
    }
  }
}

// Every output gets the stream's starts and stops with the splitter's locks
// released: outputs taken away meanwhile (here by the receiver of output 0
// itself) are no longer notified, the remaining ones still are.
TEST_F(Splitter, OutputsRemovedWhileAStartOrStopTravels) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "start");
    S->SetCountChannels(4);
    Recorder kept;
    TALOWAudioSinkPin cutter{&O, nullptr, [&](TOWPin& APin, const TGUID& AType, TOWNotifyState AState,
                                              const TOWOperationRef& AOp) -> TOWNotifyResult {
                               if (AOp->IsType<TOWStartWaveOperation>() != stop) S->SetCountChannels(2);
                               return kept.Handler()(APin, AType, AState, AOp);
                             }};
    ASSERT_TRUE(S->OutputPins()[0]->Connect(cutter));
    Recorder& second = Attach(1);
    Start(Format(48000, 2, 16));
    Src.Notify(TOWOperationRef(new TOWStopOperation()));
    EXPECT_EQ(S->OutputPins().Count(), 2u);
    EXPECT_EQ(second.Count<TOWStartWaveOperation>(), 1u);
    EXPECT_EQ(second.Count<TOWStopOperation>(), 1u);
    cutter.DisconnectAll();
  }
}

// ---------------------------------------------------------------------------
// Outputs removed while a block travels through them.

namespace {

class Gate {
public:
  void Open() {
    std::lock_guard<std::mutex> g(FMutex);
    FOpen = true;
    FCond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(FMutex);
    FCond.wait(g, [&] { return FOpen; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FOpen = false;
};

// What a probed output saw of its own life; outlives the splitter.
struct SendProbe {
  std::atomic<int> Sending{0};
  std::atomic<int> Freed{0};
  std::atomic<bool> FreedInSend{false};
};

// The splitter's audio output pin, noting a send through it still unfinished
// when it goes (the audio pin notes resumes and stops after each send).
class ProbePin : public TALOWAudioSourcePin {
public:
  ProbePin(IOWPinOwner* AOwner, IBasicLock* ALock, TOWBasicPinNotificationEvent AEvent, SendProbe& AProbe)
      : TALOWAudioSourcePin(AOwner, ALock, nullptr, std::move(AEvent)), FProbe(AProbe) {}
  ~ProbePin() override {
    ShutDown();
    if (FProbe.Sending.load() > 0) FProbe.FreedInSend = true;
    ++FProbe.Freed;
  }

protected:
  TOWNotifyResult IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) override {
    ++FProbe.Sending;
    const TOWNotifyResult result = TALOWAudioSourcePin::IntNotify(AOperation, AState);
    --FProbe.Sending;
    return result;
  }

private:
  SendProbe& FProbe;
};

// A channel splitter whose outputs made after construction are probed.
class ProbedSplitter : public TALChannelSplitter {
public:
  ProbedSplitter(TLockComponent* AOwner, SendProbe& AProbe) : TALChannelSplitter(AOwner), FProbe(AProbe) {}

protected:
  TOWPin* CreateSourcePin() override { return new ProbePin(this, FLock.get(), OutputHandler(), FProbe); }

private:
  SendProbe& FProbe;
};

// An audio sink that reports the start of an unlinking from its source.
class HookedSink : public TALOWAudioSinkPin {
public:
  HookedSink(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AEvent, std::function<void()> AOnUnlinking)
      : TALOWAudioSinkPin(AOwner, nullptr, std::move(AEvent)), FOnUnlinking(std::move(AOnUnlinking)) {}

protected:
  void IntUnlinking(TOWPin& AOther) override {
    TALOWAudioSinkPin::IntUnlinking(AOther);
    FOnUnlinking();
  }

private:
  std::function<void()> FOnUnlinking;
};

class SplitterRemoval : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    S = NewComponent<ProbedSplitter>(Probe);
    S->SetCountChannels(1);
    S->SetCountChannels(2);  // output 1 made anew: probed
    ASSERT_TRUE(Src.Connect(S->InputPin()));
    const TALWaveFormatExtensible f = Format(48000, 2, 16);
    Src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  }
  void TearDown() override {
    Src.DisconnectAll();
    S.reset();
  }
  void SendBlock() {
    auto audio = TALAudioBuffer::CreateSizeEx(48000, 16, 2, 64, TALSpeakers(3));
    std::memset(audio->Write(), 0, 64 * 4);
    Src.SubmitBuffer(TRef<ISLData>(audio.get()));
  }

  SendProbe Probe;  // outlives the splitter
  Owner O;
  Recorder Up, Out;
  TALOWAudioSourcePin Src{&O, nullptr, nullptr, Up.Handler()};
  TComponentPtr<ProbedSplitter> S;
};

}  // namespace

// The channel count drops on another thread while the capture thread is
// inside the send of the output that goes: the output is unlinked (its sink
// hears the stop) and freed once its send is over; the count change neither
// frees the pin under the capture thread nor waits for it for ever while
// holding the splitter's lock, which the capture thread takes back first.
TEST_F(SplitterRemoval, OutputRemovedByAnotherThreadWhileItSends) {
  Gate entered, release, unlinking;
  std::atomic<bool> blocked{false};
  HookedSink sink(
      &O,
      [&](TOWPin& APin, const TGUID& AType, TOWNotifyState AState, const TOWOperationRef& AOp) -> TOWNotifyResult {
        if (AOp->IsType<TOWSuppliedBufferOperation>() && !blocked.exchange(true)) {
          entered.Open();
          release.Wait();
        }
        return Out.Handler()(APin, AType, AState, AOp);
      },
      [&] { unlinking.Open(); });
  ASSERT_TRUE(S->OutputPins()[1]->Connect(sink));

  std::thread capture([&] { SendBlock(); });
  entered.Wait();
  std::thread editor([&] { S->SetCountChannels(1); });
  unlinking.Wait();  // the editor holds the splitter's lock
  release.Open();
  capture.join();
  editor.join();

  EXPECT_FALSE(Probe.FreedInSend.load());
  EXPECT_EQ(Probe.Freed.load(), 1);
  EXPECT_EQ(S->CountChannels(), 1);
  EXPECT_EQ(Out.Count<TOWSuppliedBufferOperation>(), 1u);
  EXPECT_EQ(Out.Count<TOWStopOperation>(), 1u);
  EXPECT_FALSE(sink.IsConnected());
  SendBlock();  // the stream goes on with one output
}

// The receiver of an output drops the channel count from inside that
// output's own send: the output is unlinked at once and freed when the send
// through it is over.
TEST_F(SplitterRemoval, OutputRemovedByItsOwnReceiver) {
  int freedInHandler = -1;
  TALOWAudioSinkPin sink{&O, nullptr,
                         [&](TOWPin& APin, const TGUID& AType, TOWNotifyState AState,
                             const TOWOperationRef& AOp) -> TOWNotifyResult {
                           if (AOp->IsType<TOWSuppliedBufferOperation>()) {
                             S->SetCountChannels(1);
                             freedInHandler = Probe.Freed.load();
                           }
                           return Out.Handler()(APin, AType, AState, AOp);
                         }};
  ASSERT_TRUE(S->OutputPins()[1]->Connect(sink));

  SendBlock();

  EXPECT_EQ(freedInHandler, 0);
  EXPECT_EQ(Probe.Freed.load(), 1);
  EXPECT_FALSE(Probe.FreedInSend.load());
  EXPECT_EQ(S->CountChannels(), 1);
  EXPECT_EQ(Out.Count<TOWStopOperation>(), 1u);
  EXPECT_FALSE(sink.IsConnected());
}
