// The audio mixer fed by test sources (no pump requests, so every block is
// mixed at once in the delivering thread): gains and sums against
// hand-computed values, channel switches, the output format, the pump
// election and the restart in a new format.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ALAudioMixer.h"
#include "platform/PeriodicTimer.h"
#include "data/test_wait_support.h"
#include "test_generators_support.h"

using namespace kv;
using namespace kvtest;

namespace {

// Clocks made by these tests never tick: the master timer is a manual one
// nobody steps.
class InertTimerEnv : public ::testing::Environment {
public:
  void SetUp() override { SetMasterTimer(MakeRef<TManualPeriodicTimer>()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new InertTimerEnv);

TALWaveFormatExtensible Format(uint32_t ARate, uint16_t AChannels, uint16_t ABits) {
  TALWaveFormatExtensible f{};
  f.Format.nChannels = AChannels;
  f.Format.nSamplesPerSec = ARate;
  f.wValidBitsPerSample = ABits;
  f.dwChannelMask = (1u << AChannels) - 1u;
  ALRecomputeWaveFormat(f);
  return f;
}

// A block whose sample (frame f, channel c) is AValue(f, c).
TRef<IALAudioBuffer> Block(uint32_t AFrames, uint32_t AChannels, uint32_t ABits, uint32_t ARate,
                           const std::function<int32_t(uint32_t, uint32_t)>& AValue) {
  TRef<IALAudioBuffer> b(TALAudioBuffer::CreateSizeEx(int32_t(ARate), TALSpeakers((1u << AChannels) - 1u),
                                                      int32_t(AFrames), int32_t(AChannels), int32_t(ABits)));
  for (uint32_t f = 0; f < AFrames; ++f)
    for (uint32_t c = 0; c < AChannels; ++c) b->SetSample(f, c, AValue(f, c));
  return b;
}

TRef<IALAudioBuffer> Constant(uint32_t AFrames, uint32_t AChannels, uint32_t ABits, uint32_t ARate, int32_t AValue) {
  return Block(AFrames, AChannels, ABits, ARate, [=](uint32_t, uint32_t) { return AValue; });
}

// A source pin standing in for a generator; it can answer the stream query
// with an ignore, as a disabled generator does.
struct TSource : IOWPinOwner {
  TSource()
      : Pin(this, nullptr, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          if (AOp && AOp->IsType<TOWQueryStreamOperation>() && Ignore) Pin.Notify(TOWOperationRef(new TOWIgnoreStreamOperation()));
          if (AOp && AOp->IsType<TOWMasterPumpOperation>()) {
            ++MasterPumps;
            if (OnMasterPump) OnMasterPump();
          }
          return TOWNotifyResult(0);
        }) {}
  ~TSource() override { Pin.DisconnectAll(); }
  void Start(uint32_t ARate, uint16_t AChannels, uint16_t ABits) {
    const TALWaveFormatExtensible f = Format(ARate, AChannels, ABits);
    Pin.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  }
  void Send(const TRef<IALAudioBuffer>& ABuffer) { Pin.SubmitBuffer(TRef<ISLData>(ABuffer)); }
  void Stop() { Pin.Notify(TOWOperationRef(new TOWStopOperation())); }
  TALOWAudioSourcePin Pin;
  bool Ignore = false;
  int MasterPumps = 0;
  std::function<void()> OnMasterPump;  // in the pumping thread
};

class Mixer : public StreamingTest {
protected:
  void SetUp() override {
    StreamingTest::SetUp();
    Mix = NewComponent<TALAudioMixer>();
    Mix->AudioFormat().SetBufferSize(Frames);
    Mix->Channels().SetCount(2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Src[i].Pin.Connect(Mix->Channels()[i].InputPin()));
    ASSERT_TRUE(Mix->OutputPin().Connect(Sink.Pin));
  }
  void TearDown() override {
    Mix.reset();
    StreamingTest::TearDown();
  }
  // Input 0 starts while input 1 asks to be ignored (a disabled generator),
  // then input 1 starts: the output has input 0's format.
  void StartBoth(uint32_t ABits, uint32_t ARate1 = 48000, uint16_t ABits1 = 0) {
    Src[1].Ignore = true;
    Src[0].Start(48000, 2, uint16_t(ABits));
    Src[1].Ignore = false;
    Src[1].Start(ARate1, 2, ABits1 ? ABits1 : uint16_t(ABits));
  }
  // The late input's block first: a block is mixed once every input holds one.
  TBlock MixOne(const TRef<IALAudioBuffer>& A0, const TRef<IALAudioBuffer>& A1) {
    const size_t before = Sink.BlockCount();
    Src[1].Send(A1);
    Src[0].Send(A0);
    EXPECT_EQ(Sink.BlockCount(), before + 1);
    return Sink.LastBlock();
  }
  static constexpr uint32_t Frames = 16;
  TSource Src[2];
  TRecorder Sink;
  TComponentPtr<TALAudioMixer> Mix;
};

// ---------------------------------------------------------------------------
// Gains and sums.

struct GainCase {
  const char* Name;
  uint32_t Bits;
  int32_t In0, In1;
  double Coef0, Coef1;
  int32_t Out;  // hand-computed
};

class MixerGain : public Mixer, public ::testing::WithParamInterface<GainCase> {};

TEST_P(MixerGain, GainRoundsHalfToEvenAndSumsSaturate) {
  const GainCase& c = GetParam();
  Mix->Channels()[0].SetCoefficient(c.Coef0);
  Mix->Channels()[1].SetCoefficient(c.Coef1);
  StartBoth(c.Bits);
  const TBlock b = MixOne(Constant(Frames, 2, c.Bits, 48000, c.In0), Constant(Frames, 2, c.Bits, 48000, c.In1));
  ASSERT_EQ(b.Width, c.Bits);
  ASSERT_EQ(b.Channels, 2u);
  for (int32_t s : b.Samples) ASSERT_EQ(s, c.Out);
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, MixerGain,
    ::testing::Values(GainCase{"Sum16Saturates", 16, 30000, 10000, 1.0, 1.0, 32767},
                      GainCase{"Sum16SaturatesLow", 16, -30000, -10000, 1.0, 1.0, -32768},
                      GainCase{"Sum16Plain", 16, 1234, -234, 1.0, 1.0, 1000},
                      GainCase{"HalfOf3Is2", 16, 3, 0, 0.5, 1.0, 2},
                      GainCase{"HalfOf5Is2", 16, 5, 0, 0.5, 1.0, 2},
                      GainCase{"HalfOf7Is4", 16, 7, 0, 0.5, 1.0, 4},
                      GainCase{"HalfOfMinus3IsMinus2", 16, -3, 0, 0.5, 1.0, -2},
                      GainCase{"BothScaled", 16, 101, 1001, 0.5, 0.5, 50 + 500},
                      GainCase{"Gain16Saturates", 16, 20000, 0, 2.0, 1.0, 32767},
                      GainCase{"Gain16SaturatesLow", 16, 20000, 0, -2.0, 1.0, -32768},
                      GainCase{"Gain24Saturates", 24, 5000000, 0, 2.0, 1.0, 8388607},
                      GainCase{"Gain24SaturatesLow", 24, -5000000, 0, 2.0, 1.0, -8388608},
                      GainCase{"Gain24HalfEven", 24, 5, 7, 0.5, 0.5, 2 + 4},
                      GainCase{"Gain32Saturates", 32, 2000000000, 0, 1.5, 1.0, 2147483647},
                      GainCase{"Gain32SaturatesLow", 32, -2000000000, 0, 1.5, 1.0, -2147483647 - 1},
                      GainCase{"ZeroGain", 16, 12345, 7, 0.0, 1.0, 7}),
    [](const ::testing::TestParamInfo<GainCase>& AInfo) { return std::string(AInfo.param.Name); });

// The gain of the audio buffer itself saturates in every width and rounds
// half to even (8-bit samples have their zero at 127).
TEST(AudioGain, MultiplyByFloatSaturatesInEveryWidth) {
  struct Case { uint32_t Bits; int32_t In; double Factor; int32_t Out; } cases[] = {
      {8, 100, 2.0, 128},            {8, -100, 2.0, -127},          {8, 3, 0.5, 2},
      {16, 20000, 2.0, 32767},       {16, -20000, 2.0, -32768},     {16, 5, 0.5, 2},
      {24, 5000000, 2.0, 8388607},   {24, -5000000, 2.0, -8388608}, {24, -7, 0.5, -4},
      {32, 2000000000, 1.5, 2147483647}, {32, -2000000000, 1.5, -2147483647 - 1}, {32, 9, 0.5, 4},
  };
  for (const Case& c : cases) {
    // 8-bit samples are stored with their zero at 127.
    const int32_t stored = c.Bits == 8 ? c.In + 127 : c.In;
    TRef<IALAudioBuffer> b = Constant(3, 1, c.Bits, 48000, stored);
    b->MultiplyByFloat(c.Factor);
    const TBlock r = ReadBlock(*b);
    for (int32_t s : r.Samples) EXPECT_EQ(s, c.Out) << c.Bits << " bits, " << c.In << " * " << c.Factor;
  }
}

// ---------------------------------------------------------------------------
// Channels.

// A disabled channel's input is consumed all the same; it adds silence.
TEST_F(Mixer, DisabledChannelConsumesItsInputSilently) {
  Mix->Channels()[1].SetEnabled(false);
  EXPECT_FALSE(Mix->Channels()[1].Enabled());
  StartBoth(16);
  const auto ramp = [](uint32_t f, uint32_t c) { return int32_t(100 * f + c); };
  TBlock b = MixOne(Block(Frames, 2, 16, 48000, ramp), Constant(Frames, 2, 16, 48000, 5000));
  EXPECT_EQ(b.Samples, ReadBlock(*Block(Frames, 2, 16, 48000, ramp)).Samples);
  EXPECT_EQ(Mix->Channels()[1].QueuedInputPin().GetCollectedSamples(), 0u);
  // Enabled again: it adds.
  Mix->Channels()[1].SetEnabled(true);
  b = MixOne(Block(Frames, 2, 16, 48000, ramp), Constant(Frames, 2, 16, 48000, 5000));
  for (uint32_t f = 0; f < Frames; ++f) EXPECT_EQ(b.At(f, 1), ramp(f, 1) + 5000);
  // Disabling the first channel clears its part of the mix.
  Mix->Channels()[0].SetEnabled(false);
  b = MixOne(Block(Frames, 2, 16, 48000, ramp), Constant(Frames, 2, 16, 48000, 5000));
  for (int32_t s : b.Samples) EXPECT_EQ(s, 5000);
}

// The output format is fixed by the first start: an input that starts later
// at another rate and width is stretched (nearest sample) and converted.
TEST_F(Mixer, OutputFormatIsFixedAtTheFirstStart) {
  StartBoth(16, 96000, 24);
  ASSERT_EQ(Sink.Count<TOWStartWaveOperation>(), 1u);
  const TALWaveFormatExtensible f = Sink.All<TOWStartWaveOperation>()[0]->WaveFormat;
  EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(f.Format.nChannels, 2u);
  EXPECT_EQ(f.wValidBitsPerSample, 16u);
  // 96000 Hz input: two input frames per output frame, frame n takes input
  // frame 2n; 24-bit samples that are whole multiples of 256 narrow exactly
  // to the 16-bit value v when they equal Round(v * 8388607 / 32767).
  const auto wide = [](uint32_t f, uint32_t c) {
    const int64_t v = int64_t(f) * 10 + c;
    return int32_t(std::llround(double(v) * 8388607.0 / 32767.0));
  };
  const TBlock b = MixOne(Constant(Frames, 2, 16, 48000, 0), Block(2 * Frames, 2, 24, 96000, wide));
  EXPECT_EQ(b.Rate, 48000u);
  EXPECT_EQ(b.Width, 16u);
  for (uint32_t n = 0; n < Frames; ++n) {
    EXPECT_EQ(b.At(n, 0), int32_t(2 * n * 10)) << n;
    EXPECT_EQ(b.At(n, 1), int32_t(2 * n * 10 + 1)) << n;
  }
  // Inputs that stop and start again leave the output as it is.
  Src[0].Stop();
  Src[0].Start(44100, 1, 8);
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 1u);
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 0u);
}

// With WaitForDataBefore = cwStart on an enabled channel, nothing is sent
// until that channel's input has delivered data.
TEST_F(Mixer, WaitForDataBeforeHoldsTheOutput) {
  Mix->Channels()[1].SetWaitForDataBefore(cwStart);
  Src[1].Ignore = true;
  Src[0].Start(48000, 2, 16);
  Src[0].Send(Constant(Frames, 2, 16, 48000, 1));
  Src[0].Send(Constant(Frames, 2, 16, 48000, 2));
  EXPECT_EQ(Sink.BlockCount(), 0u);
  Src[1].Ignore = false;
  Src[1].Start(48000, 2, 16);
  Src[1].Send(Constant(3 * Frames, 2, 16, 48000, 100));
  // Both queued blocks of input 0 go out now, each with its share of input 1.
  ASSERT_EQ(Sink.BlockCount(), 2u);
  EXPECT_EQ(Sink.Blocks()[0].Samples, std::vector<int32_t>(2 * Frames, 101));
  EXPECT_EQ(Sink.Blocks()[1].Samples, std::vector<int32_t>(2 * Frames, 102));
}

// Moving a channel moves its pin: coefficients stay with their inputs.
TEST_F(Mixer, ReorderedChannelsKeepTheirInputs) {
  TALAudioMixerChannelItem& second = Mix->Channels()[1];
  second.SetCoefficient(0.5);
  second.SetIndex(0);
  EXPECT_EQ(second.Index(), 0);
  EXPECT_EQ(&Mix->Channels()[0], &second);
  EXPECT_EQ(Mix->InputPins()[0], &second.InputPin());
  EXPECT_EQ(Mix->AllInputPins()[0], &second.InputPin());
  StartBoth(16);
  const TBlock b = MixOne(Constant(Frames, 2, 16, 48000, 10), Constant(Frames, 2, 16, 48000, 1000));
  for (int32_t s : b.Samples) EXPECT_EQ(s, 10 + 500);
  // Writing the collection copies it.
  TComponentPtr<TALAudioMixer> other = NewComponent<TALAudioMixer>();
  other->SetChannels(Mix->Channels());
  ASSERT_EQ(other->Channels().Count(), 2);
  EXPECT_EQ(other->Channels()[0].Coefficient(), 0.5);
  EXPECT_EQ(other->Channels()[1].Coefficient(), 1.0);
  EXPECT_EQ(other->InputPins().Count(), 2u);
  other->Channels().Delete(0);
  EXPECT_EQ(other->InputPins().Count(), 1u);
  EXPECT_EQ(other->AllInputPins().Count(), 1u);
}

// Channels added, removed and retuned on the main thread while another thread
// delivers blocks (each mixed at once in that thread): mixing never reads the
// channel list while it changes, and blocks keep coming.
TEST_F(Mixer, ChannelsEditedWhileMixing) {
  Sink.KeepBlocks = false;
  StartBoth(16);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done) {
      for (TSource& s : Src) s.Send(Constant(Frames, 2, 16, 48000, 7));
    }
  });
  // Edits go on until blocks have been mixed alongside them (bounded only
  // against a hang).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; (i < 2000 || Sink.Delivered() < 100) && std::chrono::steady_clock::now() < deadline; ++i) {
    Mix->Channels().Add();
    Mix->Channels()[1].SetCoefficient(i % 2 ? 0.5 : 1.0);
    Mix->Channels()[0].SetAllowUnderfeed(i % 2 == 0);
    Mix->Channels().Delete(2);
  }
  done = true;
  producer.join();
  EXPECT_GE(Sink.Delivered(), 100u);
  EXPECT_EQ(Mix->Channels().Count(), 2);
}

// A channel whose source starts while another thread stops the running
// mixer joins with its next block: its samples are mixed from then on.
TEST_F(Mixer, AnInputStartedDuringAStopIsMixedFromItsNextBlock) {
  Src[1].Ignore = true;
  Src[0].Start(48000, 2, 16);
  ASSERT_TRUE(Mix->Running());
  Src[1].Ignore = false;
  {
    THeldStop stop(Mix->Lock());
    Src[1].Start(48000, 2, 16);
  }
  const TBlock b = MixOne(Constant(Frames, 2, 16, 48000, 5), Constant(Frames, 2, 16, 48000, 100));
  EXPECT_EQ(std::count(b.Samples.begin(), b.Samples.end(), 105), std::ptrdiff_t(b.Samples.size()));
}

// ---------------------------------------------------------------------------
// Pacing.

struct ElectionCase {
  const char* Name;
  bool Claim;
  TOWPumpType ClaimType;
  uint32_t ClaimPriority;
  uint32_t RequestPriority;
  bool Rewritten;  // the input's request names the sink afterwards
};

class MixerElection : public Mixer, public ::testing::WithParamInterface<ElectionCase> {};

// The mixer answers an input's pump request with its own request
// downstream.  Unclaimed, the mixer paces itself with a clock and the
// input's request stays the input's.  Claimed, the mixer follows the winner,
// which takes over the input's request when it outbids it (higher type, or
// the same type and a strictly higher priority).
TEST_P(MixerElection, AnswersTheInputsPumpRequest) {
  const ElectionCase& c = GetParam();
  Sink.Claim = c.Claim;
  Sink.ClaimType = c.ClaimType;
  Sink.ClaimPriority = c.ClaimPriority;
  Mix->SetPumpPriority(3);
  TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(&Src[0], ptMaster, c.RequestPriority, 46.875));
  Src[0].Pin.Notify(TOWOperationRef(request));
  const auto seen = Sink.All<TOWPumpRequestOperation>();
  ASSERT_EQ(seen.size(), 1u);  // the mixer's own request, not the input's
  EXPECT_NE(seen[0].get(), request.get());
  EXPECT_EQ(seen[0]->PumpPriority, c.Claim ? c.ClaimPriority : 3u);
  EXPECT_EQ(seen[0]->DesiredRate, 1.0);
  EXPECT_EQ(Mix->IsPump(), !c.Claim);
  if (c.Rewritten) {
    EXPECT_EQ(request->Pump, Sink.Id());
    EXPECT_EQ(request->PumpType, c.ClaimType);
    EXPECT_EQ(request->PumpPriority, c.ClaimPriority);
  } else {
    EXPECT_EQ(request->Pump, &Src[0]);
    EXPECT_EQ(request->PumpType, ptMaster);
    EXPECT_EQ(request->PumpPriority, c.RequestPriority);
  }
  // The start: a clock of Round(1024 * 9999999 / 48000) when the mixer paces.
  Mix->AudioFormat().SetBufferSize(1024);
  Src[1].Ignore = true;
  Src[0].Start(48000, 2, 16);
  ASSERT_TRUE(Mix->Running());
  if (c.Claim) {
    EXPECT_EQ(Mix->ClockGen(), nullptr);
    EXPECT_EQ(Mix->MasterPumpObject(), Sink.Id());
    // A master pump from the winner reaches the input.
    Sink.Pin.MasterPump(Sink.Id());
    EXPECT_EQ(Src[0].MasterPumps, 1);
  } else {
    ASSERT_NE(Mix->ClockGen(), nullptr);
    EXPECT_EQ(Mix->ClockGen()->Interval(), 213333);  // 213333.312 rounded
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, MixerElection,
    ::testing::Values(ElectionCase{"NobodyClaims", false, ptNone, 0, 0, false},
                      ElectionCase{"HardwareOutbids", true, ptHardware, 0, 5, true},
                      ElectionCase{"SameTypeHigherPriority", true, ptMaster, 6, 5, true},
                      ElectionCase{"SameTypeSamePriority", true, ptMaster, 5, 5, false},
                      ElectionCase{"LowerType", true, ptSlave, 100, 0, false}),
    [](const ::testing::TestParamInfo<ElectionCase>& AInfo) { return std::string(AInfo.param.Name); });

// A channel deleted on another thread while a master pump from the pacer
// goes up the inputs (the mixer's locks let go for that walk): the channel's
// input pin is freed only once the walk has let go of it, and the walk finds
// that input unlinked instead of freed.
TEST_F(Mixer, ChannelDeletedDuringAMasterPump) {
  Sink.Claim = true;
  Src[0].Pin.Notify(TOWOperationRef(new TOWPumpRequestOperation(&Src[0], ptMaster, 0, 46.875)));
  StartBoth(16);
  ASSERT_EQ(Mix->MasterPumpObject(), Sink.Id());
  std::thread editor;
  std::atomic<bool> deleted{false};
  bool deletedDuringTheWalk = true;
  Src[0].OnMasterPump = [&] {
    editor = std::thread([&] {
      Mix->Channels().Delete(1);
      deleted = true;
    });
    while (!deleted.load() && TOWPin::FreesWaiting() == 0) std::this_thread::yield();
    deletedDuringTheWalk = deleted.load();
  };
  Sink.Pin.MasterPump(Sink.Id());
  ASSERT_TRUE(editor.joinable());
  editor.join();
  Src[0].OnMasterPump = nullptr;

  EXPECT_FALSE(deletedDuringTheWalk);
  EXPECT_EQ(Src[0].MasterPumps, 1);
  EXPECT_EQ(Src[1].MasterPumps, 0);
  EXPECT_EQ(Mix->Channels().Count(), 1);
  EXPECT_EQ(Mix->InputPins().Count(), 1u);
  EXPECT_FALSE(Src[1].Pin.IsConnected());
  Sink.Pin.MasterPump(Sink.Id());
  EXPECT_EQ(Src[0].MasterPumps, 2);
}

// ---------------------------------------------------------------------------
// Requests from downstream against channel edits.

namespace {

// A source that answers every flush from downstream with a block of 256
// frames, in the requesting thread, as a source that answers pumps in the
// sender's call does.
struct TAnsweringSource : IOWPinOwner {
  TAnsweringSource()
      : Pin(this, nullptr, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          if (AOp && AOp->IsType<TOWFlushStreamOperation>()) Pin.SubmitBuffer(TRef<ISLData>(Answer));
          return TOWNotifyResult(0);
        }) {}
  ~TAnsweringSource() override { Pin.DisconnectAll(); }
  void Start() {
    const TALWaveFormatExtensible f = Format(48000, 2, 16);
    Pin.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  }
  const TRef<IALAudioBuffer> Answer = Constant(256, 2, 16, 48000, 3);
  TALOWAudioSourcePin Pin;
};

// Runs AWork in a thread; true when it ends within ASeconds.  A hang leaves
// threads that cannot be joined: the failure is reported and the test
// program ends at once instead of blocking its run.
bool EndsWithin(int ASeconds, const std::function<void()>& AWork, const std::function<std::string()>& AState) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([AWork, done] {
    AWork();
    done->set_value();
  }).detach();
  if (ended.wait_for(std::chrono::seconds(ASeconds)) == std::future_status::ready) return true;
  ADD_FAILURE() << "still waiting after " << ASeconds << " s: " << AState();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

// Both inputs run, and blocks come to one of them only: the output waits for
// the other until the fed input's queue holds its producer (over the limit,
// waiting for a pop).  Then each block goes out with what the short input
// holds (nothing: silence), so that the producer is not held for ever by a
// queue that only the output drains (it may be the very producer that would
// feed the short input).
TEST_F(Mixer, AFullQueueDoesNotWaitForAShortInput) {
  Mix->AudioFormat().SetBufferSize(1024);
  // The output starts once both inputs have started: neither joined late.
  Src[0].Start(48000, 2, 16);
  ASSERT_FALSE(Mix->Running());
  Src[1].Start(48000, 2, 16);
  ASSERT_TRUE(Mix->Running());
  // Ten blocks fill input 0's queue to 10240 frames, past its 10000: the
  // eleventh and the twelfth are held there and each lets one block out.
  const bool prompt = ReturnsPromptly(
      [&] {
        for (int k = 0; k < 12; ++k) Src[0].Send(Constant(1024, 2, 16, 48000, 7));
      },
      [&] { Mix->Channels()[0].Flush(); });
  ASSERT_TRUE(prompt) << "the producer waited for the short input";
  const std::vector<TBlock> out = Sink.Blocks();
  ASSERT_EQ(out.size(), 2u);
  // Four channels, the two inputs' together: input 0's samples, and
  // silence for the short input.
  for (const TBlock& b : out) {
    ASSERT_EQ(b.Channels, 4u);
    for (uint32_t c = 0; c < 4; ++c) {
      const std::vector<int32_t> v = b.Channel(c);
      EXPECT_EQ(std::count(v.begin(), v.end(), c < 2 ? 7 : 0), std::ptrdiff_t(v.size())) << "channel " << c;
    }
  }
  EXPECT_EQ(Mix->Channels()[0].QueuedInputPin().GetCollectedSamples(), 10u * 1024u);
  EXPECT_EQ(Mix->Channels()[1].QueuedInputPin().GetCollectedSamples(), 0u);
}

// A block never leaves with an input's part missing while that input is
// only late (its block being made or sent by another thread), however full
// the other input's queue is: input 0's queue is full with one block (its
// limit lowered to one block), and the output waits for input 1's block;
// every block out is the sum of the two blocks sent for it.
TEST_F(Mixer, ABlockWaitsForALateInputWhileTheOtherQueueIsFull) {
  StartBoth(16);
  MixOne(Constant(Frames, 2, 16, 48000, 1), Constant(Frames, 2, 16, 48000, 2));
  Mix->Channels()[0].SetMaxSamples(Frames);
  for (int32_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const size_t before = Sink.BlockCount();
    Src[0].Send(Constant(Frames, 2, 16, 48000, 100 * k + 1));
    ASSERT_TRUE(Mix->Channels()[0].QueuedInputPin().IsBufferQueueFull());
    EXPECT_EQ(Sink.BlockCount(), before) << "a block left without input 1's part";
    Src[1].Send(Constant(Frames, 2, 16, 48000, 100 * k + 20));
    ASSERT_EQ(Sink.BlockCount(), before + 1);
    for (int32_t v : Sink.LastBlock().Samples) ASSERT_EQ(v, 200 * k + 21);
  }
}

namespace {

// A mixer that makes blocks on its clock's ticks only, as the window's mixer
// does when nothing below paces it; the test is the clock.
class TTickedMixer : public TALAudioMixer {
public:
  using TALAudioMixer::TALAudioMixer;
  void Tick() { ProcessInputs(); }

protected:
  void TriggerProcess() override {}
};

// Runs its work when the scope ends, an assertion's return included.
class TAtEnd {
public:
  explicit TAtEnd(std::function<void()> AWork) : FWork(std::move(AWork)) {}
  ~TAtEnd() { FWork(); }
  TAtEnd(const TAtEnd&) = delete;
  TAtEnd& operator=(const TAtEnd&) = delete;

private:
  std::function<void()> FWork;
};

}  // namespace

// A producer waiting on a full queue lets a block go with the short inputs
// silent, but not when every running input is short: then nothing of what
// the block would carry has come, and the block waits for them.  Input 1
// joins the running output late (its generator enabled later), and its
// burst fills its queue and holds its producer before any tick; at that
// tick input 0 (the tone, running) is short.  No block leaves; the tone's
// block, when it has come, leaves whole at the next tick, as the first
// block out.  The late input either has its block by then (it goes in with
// the tone) or, its queue limit being below a block, not (it stays out).
TEST_F(Mixer, EveryRunningInputShortHoldsTheBlockThoughAProducerWaits) {
  const struct {
    const char* Name;
    uint32_t ToneHeld;   // frames of the tone's block queued at the tick
    uint32_t LateLimit;  // input 1's queue limit
    std::vector<uint32_t> LateBlocks;  // the late input's burst, block sizes
    int32_t FirstOut;    // every sample of the first block out
  } cases[] = {
      {"tone empty, late input with a block", 0, Frames, {Frames, Frames, Frames}, 1000 + 7},
      {"tone half a block, late input with a block", Frames / 2, Frames, {Frames, Frames, Frames}, 1000 + 7},
      {"tone empty, late input short of a block", 0, Frames / 2, {Frames - 4, Frames - 4}, 1000},
  };
  Mix.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Sink.Clear();
    TComponentPtr<TTickedMixer> mix = NewComponent<TTickedMixer>();
    mix->AudioFormat().SetBufferSize(Frames);
    mix->Channels().SetCount(2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Src[i].Pin.Connect(mix->Channels()[i].InputPin()));
    ASSERT_TRUE(mix->OutputPin().Connect(Sink.Pin));
    TALOWQueuedAudioSinkPin& late = mix->Channels()[1].QueuedInputPin();
    late.SetMaxSamples(c.LateLimit);
    // The output starts with the tone alone; input 1 joins later.
    Src[1].Ignore = true;
    Src[0].Start(48000, 2, 16);
    ASSERT_TRUE(mix->Running());
    Src[1].Ignore = false;
    Src[1].Start(48000, 2, 16);
    if (c.ToneHeld > 0) Src[0].Send(Constant(c.ToneHeld, 2, 16, 48000, 1000));
    std::atomic<bool> burstDone{false};
    std::thread burst([&] {
      for (uint32_t frames : c.LateBlocks) Src[1].Send(Constant(frames, 2, 16, 48000, 7));
      burstDone = true;
    });
    // Whatever the outcome, the held producer is let go and joined.
    const TAtEnd letGo([&] {
      while (!burstDone) {
        mix->Channels()[1].Flush();
        std::this_thread::yield();
      }
      burst.join();
    });
    ASSERT_TRUE(WaitUntilTrue([&] { return late.IsProducerWaiting(); }, std::chrono::seconds(20)));

    mix->Tick();
    EXPECT_EQ(Sink.BlockCount(), 0u) << "a block left while every running input was short";
    Src[0].Send(Constant(Frames - c.ToneHeld, 2, 16, 48000, 1000));
    mix->Tick();
    ASSERT_GE(Sink.BlockCount(), 1u);
    const std::vector<int32_t> first = Sink.Blocks()[0].Samples;
    EXPECT_EQ(std::count(first.begin(), first.end(), c.FirstOut), std::ptrdiff_t(first.size()))
        << "first block out starts " << first[0];
  }
}

// While the channels are being edited (another thread holds their lock) the
// output is refused; a producer held by a full input queue then tries the
// output again in short rounds of 5 ms rather than once a second, so that
// it goes on as soon as the edit is over.
TEST_F(Mixer, AProducerTriesAgainSoonWhileTheChannelsAreEdited) {
  Mix->AudioFormat().SetBufferSize(1024);
  Src[1].Ignore = true;
  Src[0].Start(48000, 2, 16);
  ASSERT_TRUE(Mix->Running());
  THeldStop edit(Mix->Channels().Lock());
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int k = 0; k < 11; ++k) Src[0].Send(Constant(1024, 2, 16, 48000, 7));
    done = true;
  });
  // Ten blocks go in, each trying the output once, in vain; the eleventh
  // finds the queue over its limit and tries once a round.
  ASSERT_TRUE(WaitUntilTrue([&] { return Mix->RefusedPasses() >= 11; }, std::chrono::seconds(20)));
  const auto held = std::chrono::steady_clock::now();
  // Six more tries: some 30 ms of short rounds, 25 times as much allowed
  // for a loaded machine; rounds of half a second or more take 2.5 s.
  const bool soon = WaitUntilTrue([&] { return Mix->RefusedPasses() >= 11 + 6; }, std::chrono::seconds(1));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - held).count();
  EXPECT_TRUE(soon) << Mix->RefusedPasses() << " tries in " << waited << " s";
  EXPECT_FALSE(done);
  EXPECT_EQ(Sink.BlockCount(), 0u);
  edit.Release();
  producer.join();
  EXPECT_GE(Sink.BlockCount(), 1u);
}

// Three running channels whose sources answer each flush from downstream
// with a block; one thread flushes without a pause while the main thread
// deletes channel 1 and adds it back (linked and started again).  A request
// walks the inputs and its answers may wait on a full input queue, while a
// delete stops the mixer: neither waits for the other.  Every delete
// returns, the requests go on meanwhile, and blocks keep coming out.
TEST_F(Mixer, RequestsFromDownstreamAndChannelDeletesNeverWaitForEachOther) {
  Mix.reset();
  Sink.KeepBlocks = false;
  Mix = NewComponent<TALAudioMixer>();
  Mix->AudioFormat().SetBufferSize(1024);
  Mix->Channels().SetCount(3);
  TAnsweringSource sources[3];
  std::vector<TAnsweringSource*> order;  // the source of each channel
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sources[i].Pin.Connect(Mix->Channels()[i].InputPin()));
    order.push_back(&sources[i]);
  }
  ASSERT_TRUE(Mix->OutputPin().Connect(Sink.Pin));
  for (auto& s : sources) s.Start();
  ASSERT_TRUE(Mix->Running());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0};
  std::thread requester([&] {
    while (!stop) {
      Sink.Pin.Notify(TOWOperationRef(new TOWFlushStreamOperation()));
      ++requests;
    }
  });
  // The traffic flows before the edits.
  ASSERT_TRUE(EndsWithin(
      20, [&] { while (Sink.Delivered() < 50) std::this_thread::yield(); },
      [&] { return std::to_string(requests.load()) + " requests, no blocks"; }));

  std::atomic<int> edits{0};
  uint64_t requestsDuringEdits = 0;
  ASSERT_TRUE(EndsWithin(
      30,
      [&] {
        const uint64_t before = requests;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until || edits < 20) {
          Mix->Channels().Delete(1);
          TAnsweringSource* moved = order[1];
          order.erase(order.begin() + 1);
          TALAudioMixerChannelItem& item = Mix->Channels().Add();
          order.push_back(moved);
          if (moved->Pin.Connect(item.InputPin())) moved->Start();
          ++edits;
        }
        requestsDuringEdits = requests - before;
      },
      [&] {
        std::string state = std::to_string(edits.load()) + " edits, " + std::to_string(requests.load()) + " requests;";
        for (TOWPin* p : Mix->AllInputPins().UsePins()) {
          auto* q = static_cast<TALOWQueuedAudioSinkPin*>(p);
          state += std::string(" [") + (q->IsConnected() ? "linked" : "unlinked") + (q->FRunning ? " running" : "") +
                   (q->FIgnored ? " ignored" : "") + (q->FDelayed ? " delayed" : "") + " " +
                   std::to_string(q->GetCollectedSamples()) + "/" + std::to_string(q->FNeededSamples.load()) + "]";
        }
        return state;
      }));
  EXPECT_GT(requestsDuringEdits, 0u);

  // The traffic still flows afterwards.
  const size_t delivered = Sink.Delivered();
  EXPECT_TRUE(EndsWithin(
      20, [&] { while (Sink.Delivered() < delivered + 50) std::this_thread::yield(); },
      [&] { return std::to_string(requests.load()) + " requests, " + std::to_string(Sink.Delivered()) + " blocks"; }));
  stop = true;
  requester.join();
  GTEST_LOG_(INFO) << edits.load() << " edits, " << requestsDuringEdits << " requests meanwhile";
  Mix->OutputPin().DisconnectAll();
  for (auto& s : sources) s.Pin.DisconnectAll();
}

// ---------------------------------------------------------------------------
// Output stream.

// Stop ends the output stream; the next start computes the format afresh
// (largest rate and width of the inputs that ran).
TEST_F(Mixer, StopEndsTheOutputAndTheNextStartRecomputes) {
  StartBoth(16);
  Mix->Stop();
  EXPECT_FALSE(Mix->Running());
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 1u);
  Src[0].Start(96000, 2, 24);
  ASSERT_TRUE(Mix->Running());
  ASSERT_EQ(Sink.Count<TOWStartWaveOperation>(), 2u);
  const TALWaveFormatExtensible f = Sink.All<TOWStartWaveOperation>()[1]->WaveFormat;
  EXPECT_EQ(f.Format.nSamplesPerSec, 96000u);
  EXPECT_EQ(f.wValidBitsPerSample, 24u);
}

// Blocks made while another thread sends an earlier one wait in the
// mixer's send line.  A stop meanwhile ends the stream they belong to: the
// output receives the block on its way, then the stop, and nothing of the
// ended stream after it (a block after the stop would open the stream
// again at the output, in the old format after a restart).
TEST_F(Mixer, BlocksWaitingToBeSentAtAStopNeverFollowIt) {
  const struct {
    const char* Name;
    std::function<void()> End;
    std::vector<std::string> Seen;
  } ways[] = {
      {"stopped", [&] { Mix->Stop(); }, {"block 1", "stop"}},
      {"restarted in a new format",
       [&] {
         Src[0].Stop();
         Src[0].Start(96000, 2, 24);
       },
       {"block 1", "stop", "start 96000 Hz"}},
  };
  Mix->SetRestartOnNewFormat(true);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.Name);
    Src[1].Ignore = true;
    Src[0].Start(48000, 2, 16);
    ASSERT_TRUE(Mix->Running());
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::vector<std::string> seen;  // what reaches the output, in order
    Sink.OnOperation = [&](const TOWOperationRef& AOp) {
      std::unique_lock<std::mutex> l(m);
      if (AOp->IsType<TOWStopOperation>()) {
        seen.push_back("stop");
      } else if (auto* start = dynamic_cast<TOWStartWaveOperation*>(AOp.get())) {
        seen.push_back("start " + std::to_string(start->WaveFormat.Format.nSamplesPerSec) + " Hz");
      } else if (AOp->IsType<TOWSuppliedBufferOperation>()) {
        TRef<IALAudioBuffer> b(TALAudioBuffer::CreateUniversal(SLOperationData(AOp)));
        seen.push_back("block " + std::to_string(b->GetSample(0, 0)));
        if (held) return;
        // The first block is held in the output until the stream has ended.
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
    };
    std::thread first([&] { Src[0].Send(Constant(Frames, 2, 16, 48000, 1)); });
    const auto letGo = [&] {
      {
        std::lock_guard<std::mutex> l(m);
        release = true;
      }
      cv.notify_all();
      if (first.joinable()) first.join();
      Sink.OnOperation = nullptr;
    };
    const TAtEnd atEnd(letGo);  // whatever the outcome
    {
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return held; }));
    }
    // Mixed here, it waits in line behind block 1.
    Src[0].Send(Constant(Frames, 2, 16, 48000, 2));
    ASSERT_EQ(Mix->Channels()[0].QueuedInputPin().GetCollectedSamples(), 0u);
    way.End();
    letGo();
    EXPECT_EQ(seen, way.Seen);
    if (Mix->Running()) Mix->Stop();
    Src[0].Stop();
  }
}

// Opt-in: an input that starts alone in another format restarts the output
// in that format; while another input still streams, or with the option
// off, the output keeps its format.
struct RestartCase {
  const char* Name;
  bool OptIn;
  bool OtherStreams;
  bool Restarts;
};

class MixerRestart : public Mixer, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(MixerRestart, FollowsALoneInputOnlyWhenAskedTo) {
  const RestartCase& c = GetParam();
  Mix->SetRestartOnNewFormat(c.OptIn);
  StartBoth(16);
  if (!c.OtherStreams) {
    Src[1].Stop();  // a stopped generator is disabled: it asks to be ignored
    Src[1].Ignore = true;
  }
  Src[0].Stop();
  Src[0].Start(96000, 2, 24);
  const auto starts = Sink.All<TOWStartWaveOperation>();
  ASSERT_EQ(starts.size(), c.Restarts ? 2u : 1u);
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), c.Restarts ? 1u : 0u);
  const TALWaveFormatExtensible f = starts.back()->WaveFormat;
  EXPECT_EQ(f.Format.nSamplesPerSec, c.Restarts ? 96000u : 48000u);
  EXPECT_EQ(f.wValidBitsPerSample, c.Restarts ? 24u : 16u);
  EXPECT_EQ(f.Format.nChannels, 2u);
  if (!c.Restarts) return;
  // Blocks now go out in the new format, unstretched.
  Src[0].Send(Block(Frames, 2, 24, 96000, [](uint32_t f, uint32_t c) { return int32_t(f * 1000 + c); }));
  ASSERT_EQ(Sink.BlockCount(), 1u);
  const TBlock b = Sink.LastBlock();
  EXPECT_EQ(b.Rate, 96000u);
  EXPECT_EQ(b.Width, 24u);
  EXPECT_EQ(b.At(5, 1), 5001);
  // The same format again: no restart.
  Src[0].Stop();
  Src[0].Start(96000, 2, 24);
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerRestart,
                         ::testing::Values(RestartCase{"OffByDefault", false, false, false},
                                           RestartCase{"AnotherInputStreams", true, true, false},
                                           RestartCase{"LoneInputRestarts", true, false, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

}  // namespace
