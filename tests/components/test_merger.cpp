// Real-to-PCM merger: the stored value of each sample (half to even,
// saturated at both ends of every width), blocks built only when every
// connected input has its samples, the final short block and the stop when
// the last input stops, and a restart that announces the format anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "components/ALRealToAudio.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

class Merger : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    M = NewComponent<TALRealToAudio>();
    M->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(M->OutputPin().Connect(Sink));
  }
  void TearDown() override {
    for (auto& s : Srcs) s->DisconnectAll();
    Sink.DisconnectAll();
    M.reset();
  }
  // A real source linked to input AIndex.
  TSLOWComboRealSourcePin& Feed(size_t AIndex) {
    Srcs.push_back(std::make_unique<TSLOWComboRealSourcePin>(&O, nullptr, nullptr, TOWBasicPinNotificationEvent{}));
    EXPECT_TRUE(Srcs.back()->Connect(*M->InputPins()[AIndex]));
    return *Srcs.back();
  }
  static void StartAt(TSLOWComboRealSourcePin& ASrc, double ARate) {
    ASrc.Notify(TOWOperationRef(new TOWStartSampleRateOperation(ARate)));
  }
  static std::vector<double> Ramp(size_t AN, double AFrom) {
    std::vector<double> v(AN);
    for (size_t i = 0; i < AN; ++i) v[i] = AFrom + double(i);
    return v;
  }

  Owner O;
  Recorder Down;
  TALOWAudioSinkPin Sink{&O, nullptr, Down.Handler()};
  TComponentPtr<TALRealToAudio> M;
  std::vector<std::unique_ptr<TSLOWComboRealSourcePin>> Srcs;
};

struct RoundCase {
  int Bits;
  bool Normalize;
  double In;
  int64_t Stored;  // the signed value the width stores
};

}  // namespace

// Every value goes through a one-channel merger of its width; the block's
// bytes are decoded by hand.
TEST_F(Merger, StoresRoundedSaturatedSamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const RoundCase cases[] = {
      // half to even
      {16, false, 1234.5, 1234}, {16, false, 1235.5, 1236}, {16, false, -1234.5, -1234}, {16, false, -0.5, 0},
      {16, false, 0.49999999999999994, 0}, {16, false, 2.5000001, 3}, {16, false, 0.5000000000000001, 1},
      {16, false, -0.75, -1}, {32, false, -4503599627370495.5, -2147483648LL},
      // saturation at both ends instead of wrapping
      {16, false, 40000.0, 32767}, {16, false, -40000.0, -32768}, {16, false, 32767.5, 32767},
      {16, false, -32768.5, -32768}, {16, false, -32769.0, -32768}, {16, false, inf, 32767}, {16, false, -inf, -32768},
      {16, false, nan, 0},
      {16, true, 1.0, 32767}, {16, true, 0.5, 16384}, {16, true, -1.0, -32768}, {16, true, 1.0 / 65536, 0},
      {16, true, 3.0 / 65536, 2},
      {8, false, 128.0, 128}, {8, false, 200.0, 128}, {8, false, -127.0, -127}, {8, false, -200.0, -127},
      {8, false, 1.5, 2}, {8, true, 1.0, 128}, {8, true, -1.0, -127}, {8, true, 0.25, 32},
      {24, false, 8388607.5, 8388607}, {24, false, -8388608.5, -8388608}, {24, false, 9.0e6, 8388607},
      {24, false, -9.0e6, -8388608}, {24, false, -2.5, -2}, {24, true, 1.0, 8388607}, {24, true, -0.5, -4194304},
      {24, true, -1.0, -8388608}, {24, true, 0.75, 6291456}, {24, true, -0.375, -3145728},
      {32, false, 3.0e9, 2147483647}, {32, false, -3.0e9, -2147483648LL}, {32, false, 2147483647.5, 2147483647},
      {32, false, -1234567.5, -1234568}, {32, true, 1.0, 2147483647}, {32, true, -1.0, -2147483648LL},
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bits) + (c.Normalize ? " normalised " : " ") + std::to_string(c.In));
    auto m = NewComponent<TALRealToAudio>();
    m->AudioFormat().SetChannels(1);
    m->AudioFormat().SetBits(uint32_t(c.Bits));
    m->AudioFormat().SetBufferSize(2);
    m->SetNormalize(c.Normalize);
    Recorder down;
    TALOWAudioSinkPin sink(&O, nullptr, down.Handler());
    TSLOWComboRealSourcePin src(&O, nullptr, nullptr, {});
    ASSERT_TRUE(m->OutputPin().Connect(sink));
    ASSERT_TRUE(src.Connect(*m->InputPins()[0]));
    StartAt(src, 8000);
    src.SubmitBuffer(Real({c.In, 0.0}));
    ASSERT_EQ(down.Buffers().size(), 1u);
    const auto got = Deinterleave(down.Buffers()[0], 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], c.Stored);
    EXPECT_EQ(got[1], 0);
    src.DisconnectAll();
    sink.DisconnectAll();
  }
}

// Two inputs at 48000 Hz, 1024 frames: a block leaves only once both have
// delivered 1024 samples; channel 0 is input 0.
TEST_F(Merger, BlocksWaitForEveryConnectedInput) {
  auto& left = Feed(0);
  auto& right = Feed(1);
  StartAt(left, 48000);
  EXPECT_EQ(Down.Count<TOWStartWaveOperation>(), 0u);
  StartAt(right, 48000);
  ASSERT_EQ(Down.Count<TOWStartWaveOperation>(), 1u);
  const auto& fmt = Down.Last<TOWStartWaveOperation>()->WaveFormat;
  EXPECT_EQ(fmt.Format.nChannels, 2);
  EXPECT_EQ(fmt.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(fmt.wValidBitsPerSample, 16);

  left.SubmitBuffer(Real(Ramp(600, 0)));
  left.SubmitBuffer(Real(Ramp(600, 600)));
  right.SubmitBuffer(Real(Ramp(1000, -3000)));
  EXPECT_EQ(Down.Buffers().size(), 0u);
  right.SubmitBuffer(Real(Ramp(100, -2000)));
  ASSERT_EQ(Down.Buffers().size(), 1u);
  const auto l = Deinterleave(Down.Buffers()[0], 0);
  const auto r = Deinterleave(Down.Buffers()[0], 1);
  ASSERT_EQ(l.size(), 1024u);
  for (size_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(l[i], int64_t(i));
    ASSERT_EQ(r[i], int64_t(i) - 3000);
  }
}

// The unconnected channel is silent whichever side of the connected one it
// lies on.
TEST_F(Merger, UnconnectedInputGivesSilence) {
  for (size_t connected : {size_t(1), size_t(0)}) {
    SCOPED_TRACE(connected);
    auto m = NewComponent<TALRealToAudio>();
    m->AudioFormat().SetSampleRate(48000);
    m->AudioFormat().SetBufferSize(4);
    Recorder down;
    TALOWAudioSinkPin sink(&O, nullptr, down.Handler());
    TSLOWComboRealSourcePin src(&O, nullptr, nullptr, {});
    ASSERT_TRUE(m->OutputPin().Connect(sink));
    ASSERT_TRUE(src.Connect(*m->InputPins()[connected]));
    StartAt(src, 48000);
    ASSERT_EQ(down.Count<TOWStartWaveOperation>(), 1u);
    src.SubmitBuffer(Real({1, 2, 3, 4}));
    ASSERT_EQ(down.Buffers().size(), 1u);
    EXPECT_EQ(Deinterleave(down.Buffers()[0], int(1 - connected)), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(Deinterleave(down.Buffers()[0], int(connected)), (std::vector<int64_t>{1, 2, 3, 4}));
    src.DisconnectAll();
    sink.DisconnectAll();
  }
}

// The inputs' rates: the output runs at the fastest one; a slower input is
// stretched by nearest sample.  The rate set before is replaced.
TEST_F(Merger, OutputRunsAtTheFastestInput) {
  M->AudioFormat().SetSampleRate(11025);
  M->AudioFormat().SetBufferSize(8);
  auto& slow = Feed(0);
  auto& fast = Feed(1);
  StartAt(slow, 24000);
  StartAt(fast, 48000);
  ASSERT_EQ(Down.Count<TOWStartWaveOperation>(), 1u);
  EXPECT_EQ(Down.Last<TOWStartWaveOperation>()->WaveFormat.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(M->AudioFormat().GetSampleRate(), 48000u);
  slow.SubmitBuffer(Real({10, 20, 30, 40}));
  fast.SubmitBuffer(Real(Ramp(8, 0)));
  ASSERT_EQ(Down.Buffers().size(), 1u);
  // Four input samples over eight output frames.
  const auto l = Deinterleave(Down.Buffers()[0], 0);
  ASSERT_EQ(l.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(l[i] == 10 || l[i] == 20 || l[i] == 30 || l[i] == 40) << i;
  EXPECT_EQ(l.front(), 10);
  EXPECT_LE(l[0], l[7]);
}

// The inputs' own starts (mono wave starts, as a splitter's channels
// deliver them) and stops do not reach the output: downstream sees one
// stereo start, the blocks and one stop.
TEST_F(Merger, OutputStreamHasItsOwnStartAndStop) {
  auto& left = Feed(0);
  auto& right = Feed(1);
  M->AudioFormat().SetBufferSize(4);
  const TALWaveFormatExtensible mono = Format(48000, 1, 16);
  left.Notify(TOWOperationRef(new TOWStartWaveOperation(&mono, false)));
  right.Notify(TOWOperationRef(new TOWStartWaveOperation(&mono, false)));
  left.SubmitBuffer(Real({1, 2, 3, 4}));
  right.SubmitBuffer(Real({5, 6, 7, 8}));
  left.Stop();
  right.Stop();
  std::vector<std::string> kinds;
  for (auto& op : Down.Ops) {
    if (op->IsType<TOWStartWaveOperation>()) kinds.push_back(
        "start" + std::to_string(static_cast<TOWStartWaveOperation*>(op.get())->WaveFormat.Format.nChannels));
    else if (op->IsType<TOWSuppliedBufferOperation>()) kinds.push_back("block");
    else if (op->IsType<TOWStopOperation>()) kinds.push_back("stop");
    else kinds.push_back("other");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"start2", "block", "stop"}));
}

// Stops: one input stopping only marks it; when the last one stops, what is
// left goes out as one short block (the smaller remainder), then the stop.
// Nothing left: no block, but the stop all the same, and the stream ends so
// that the next start announces the format as it is then.
TEST_F(Merger, LastStopFlushesEndsTheStreamAndARestartAnnouncesTheNewFormat) {
  struct Case {
    size_t Left, Right;   // samples delivered after the first full block
    size_t FinalFrames;   // 0: no final block
  } cases[] = {{300, 300, 300}, {300, 310, 300}, {0, 0, 0}, {0, 17, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Left) + "/" + std::to_string(c.Right));
    Down.Clear();
    for (auto& s : Srcs) s->DisconnectAll();
    Srcs.clear();
    M.reset();
    M = NewComponent<TALRealToAudio>();
    M->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(M->OutputPin().Connect(Sink));
    Down.Clear();
    auto& left = Feed(0);
    auto& right = Feed(1);
    StartAt(left, 48000);
    StartAt(right, 48000);
    left.SubmitBuffer(Real(Ramp(1024 + c.Left, 0)));
    right.SubmitBuffer(Real(Ramp(1024 + c.Right, 5000)));
    ASSERT_EQ(Down.Buffers().size(), 1u);

    left.Stop();
    EXPECT_EQ(Down.Count<TOWStopOperation>(), 0u);
    EXPECT_TRUE(M->Running());
    right.Stop();
    EXPECT_EQ(Down.Count<TOWStopOperation>(), 1u);
    EXPECT_FALSE(M->Running());
    const auto blocks = Down.Buffers();
    ASSERT_EQ(blocks.size(), c.FinalFrames ? 2u : 1u);
    if (c.FinalFrames) {
      const auto l = Deinterleave(blocks[1], 0);
      const auto r = Deinterleave(blocks[1], 1);
      ASSERT_EQ(l.size(), c.FinalFrames);
      for (size_t i = 0; i < c.FinalFrames; ++i) {
        EXPECT_EQ(l[i], int64_t(1024 + i));
        EXPECT_EQ(r[i], int64_t(5000 + 1024 + i));
      }
    }
    // The stop is the last thing downstream sees.
    EXPECT_TRUE(Down.Ops.back()->IsType<TOWStopOperation>());

    // A new stream at 24 bits and 44100 Hz: announced once both inputs run
    // again, and its blocks carry nothing of the old stream.
    M->AudioFormat().SetBits(24);
    M->AudioFormat().SetBufferSize(3);
    StartAt(left, 44100);
    EXPECT_EQ(Down.Count<TOWStartWaveOperation>(), 1u);
    StartAt(right, 44100);
    ASSERT_EQ(Down.Count<TOWStartWaveOperation>(), 2u);
    const auto& fmt = Down.Last<TOWStartWaveOperation>()->WaveFormat;
    EXPECT_EQ(fmt.wValidBitsPerSample, 24);
    EXPECT_EQ(fmt.Format.wBitsPerSample, 24);
    EXPECT_EQ(fmt.Format.nSamplesPerSec, 44100u);
    left.SubmitBuffer(Real({-8388608.0, 1, 2}));
    right.SubmitBuffer(Real({7, 8, 9}));
    const auto after = Down.Buffers();
    ASSERT_EQ(after.size(), blocks.size() + 1);
    EXPECT_EQ(TALAudioBuffer::CreateUniversal(after.back())->GetSampleBitWidth(), 24u);
    EXPECT_EQ(Deinterleave(after.back(), 0), (std::vector<int64_t>{-8388608, 1, 2}));
    EXPECT_EQ(Deinterleave(after.back(), 1), (std::vector<int64_t>{7, 8, 9}));
  }
}

TEST_F(Merger, InputPinsFollowTheChannelCount) {
  EXPECT_EQ(M->InputPins().Count(), 2u);
  M->AudioFormat().SetChannels(3);
  EXPECT_EQ(M->InputPins().Count(), 3u);
  M->AudioFormat().SetChannels(1);
  EXPECT_EQ(M->InputPins().Count(), 1u);
}

// The final block's delivery runs with the merger's locks released: a
// channel count cut meanwhile (here by the receiver itself) takes away an
// input that was stopping, and the stop that follows the block still ends
// the stream cleanly.
TEST_F(Merger, ChannelCountCutWhileTheFinalBlockTravels) {
  Recorder seen;
  TALOWAudioSinkPin cutter{&O, nullptr, [&](TOWPin& APin, const TGUID& AType, TOWNotifyState AState,
                                            const TOWOperationRef& AOp) -> TOWNotifyResult {
                             if (AOp->IsType<TOWSuppliedBufferOperation>() && M->Running())
                               M->AudioFormat().SetChannels(1);
                             return seen.Handler()(APin, AType, AState, AOp);
                           }};
  Sink.DisconnectAll();
  ASSERT_TRUE(M->OutputPin().Connect(cutter));
  auto& left = Feed(0);
  auto& right = Feed(1);
  StartAt(left, 48000);
  StartAt(right, 48000);
  M->AudioFormat().SetBufferSize(4096);
  left.SubmitBuffer(Real(Ramp(300, 0)));
  right.SubmitBuffer(Real(Ramp(300, 5000)));
  right.Stop();
  left.Stop();  // the last stop: the 300 frames left go out, then the stop
  ASSERT_EQ(seen.Buffers().size(), 1u);
  EXPECT_EQ(Deinterleave(seen.Buffers()[0], 1)[299], 5299);
  EXPECT_EQ(seen.Count<TOWStopOperation>(), 1u);
  EXPECT_FALSE(M->Running());
  EXPECT_EQ(M->InputPins().Count(), 1u);
  cutter.DisconnectAll();
}

// An input removed while a block it completed is still travelling down (the
// merger's locks released): the removal waits for that delivery without
// holding the merger's lock, so neither side waits for the other.
TEST_F(Merger, InputRemovedWhileItsBlockTravels) {
  std::atomic<bool> inDelivery{false};
  TALOWAudioSinkPin slow{&O, nullptr, [&](TOWPin&, const TGUID&, TOWNotifyState,
                                          const TOWOperationRef& AOp) -> TOWNotifyResult {
                           if (AOp->IsType<TOWSuppliedBufferOperation>()) {
                             inDelivery = true;
                             // Time for the main thread to start the removal.
                             std::this_thread::sleep_for(std::chrono::milliseconds(200));
                           }
                           return 0;
                         }};
  Sink.DisconnectAll();
  ASSERT_TRUE(M->OutputPin().Connect(slow));
  M->AudioFormat().SetBufferSize(16);
  auto& left = Feed(0);
  auto& right = Feed(1);
  StartAt(left, 48000);
  StartAt(right, 48000);
  left.SubmitBuffer(Real(Ramp(16, 0)));
  // The block completes on input 1, in a thread of its own.
  std::thread producer([&] { right.SubmitBuffer(Real(Ramp(16, 100))); });
  while (!inDelivery) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    M->AudioFormat().SetChannels(1);
    removed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!removed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!removed) {
    // Both threads wait for each other for good: nothing left to unwind.
    std::fprintf(stderr, "the removal and the delivery wait for each other\n");
    std::_Exit(1);
  }
  remover.join();
  producer.join();
  EXPECT_EQ(M->InputPins().Count(), 1u);
  slow.DisconnectAll();
}
