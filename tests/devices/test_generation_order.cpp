// Blocks play in the order they were made.  The window's generation road
// (two generators into the mixer's two inputs, the mixer into a sound output
// that paces the road from its device) at 192 kHz and 24 bits, the window's
// fastest blocks, with a count in place of each generator's signal: the
// first counts on the left, the second on the right (test_counting_support.h).
// The device's completions pump the generators on the output's callback
// thread, the mixer mixes there and on its pump thread, and the output's
// queue is dispatched by whichever thread sends into it; the loopback's
// clock is moved five times faster than real time, so that the road works
// without a pause.  Every frame the device played must carry the next count
// on both channels: a block overtaken by another, lost, played twice or with
// a channel silent breaks a count.
//
// Run it on two cores kept busy by other work as well: the threads of the
// road then lose their cores at any point.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "components/ALAudioMixer.h"
#include "devices/ALAudioOut.h"
#include "test_audio_support.h"
#include "test_counting_support.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr uint32_t kGenerationRate = 192000;
constexpr uint32_t kBits = 24;
constexpr uint32_t kGenerationBlock = 1024;

class GenerationOrder : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    // The device takes 8192 frames at a time, as the sound server asks for
    // them: completions come eight at a time, and so do the pumps.
    c.Outputs[0].BufferFrames = 8 * kGenerationBlock;
    Loop = wave::InstallLoopback(c);
  }
  void TearDown() override {
    Left.reset();
    Right.reset();
    Mixer.reset();
    Out.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  TComponentPtr<TCountingGen> Generator(const char* AName, uint32_t AChannel) {
    auto g = NewComponent<TCountingGen>(AChannel);
    g->SetName(AName);
    g->AudioFormat().SetSampleRate(kGenerationRate);
    g->AudioFormat().SetBits(kBits);
    return g;
  }

  // The road as the window builds it: the output disabled while the first
  // generator starts (it claims the pacing), then enabled; the second
  // generator joins the stream that plays (as the noise does).
  void Build() {
    Left = Generator("CountLeft", 0);
    Right = Generator("CountRight", 1);
    Mixer = NewComponent<TALAudioMixer>();
    Mixer->SetName("ALAudioMixer1");
    Mixer->AudioFormat().SetSampleRate(kGenerationRate);
    Mixer->Channels().SetCount(2);
    Out = NewComponent<TALAudioOut>();
    Out->SetName("ALAudioOut1");
    Out->SetEnabled(false);
    Out->MasterPumping().SetEnabled(true);
    ASSERT_TRUE(Left->OutputPin().Connect(*Mixer->InputPins()[0]));
    ASSERT_TRUE(Right->OutputPin().Connect(*Mixer->InputPins()[1]));
    ASSERT_TRUE(Mixer->OutputPin().Connect(Out->InputPin()));
    Left->SetEnabled(true);
    ASSERT_TRUE(Out->IsPump());
    ASSERT_FALSE(Left->IsPump());
    Out->SetEnabled(true);
    ASSERT_TRUE(Out->IsOpen());
    Right->SetEnabled(true);
    ASSERT_FALSE(Right->IsPump());
  }

  // Hands what the device played since the last call to AReader.
  void Read(TCountReader& AReader) {
    const std::vector<uint8_t> bytes = Loop->Played(0);
    Loop->ClearPlayed(0);
    AReader.Bytes(bytes.data(), bytes.size() / (2 * kBits / 8), 2, kBits / 8);
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TCountingGen> Left, Right;
  TComponentPtr<TALAudioMixer> Mixer;
  TComponentPtr<TALAudioOut> Out;
};

}  // namespace

TEST_F(GenerationOrder, EveryBlockPlaysInTheOrderItWasMade) {
  ASSERT_NO_FATAL_FAILURE(Build());
  TCountReader reader(kBits, kGenerationRate);
  // 8000 blocks of each generator at five times the device's pace: eight
  // blocks of the device's time every 8.5 ms.
  constexpr double kSeconds = 8000.0 * kGenerationBlock / kGenerationRate;
  const auto step = std::chrono::nanoseconds(int64_t(8e9 * kGenerationBlock / kGenerationRate));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int64_t steps = 0;
  while (reader.Seconds() < kSeconds && std::chrono::steady_clock::now() < until) {
    Loop->Advance(step);
    std::this_thread::sleep_for(step / 5);
    if (++steps % 16 == 0) Read(reader);
  }
  Read(reader);
  const TCountReader::TReport r = reader.Report();
  GTEST_LOG_(INFO) << r.Text() << "\n  underruns " << Loop->UnderrunFrames(0) << " frames, dropped "
                   << Out->DroppedFrames() << ", " << steps << " steps";
  ASSERT_TRUE(r.Channels[0].Locked && r.Channels[1].Locked) << r.Text();
  EXPECT_GE(reader.Seconds(), kSeconds) << r.Text();
  EXPECT_EQ(r.AllBreaks(), 0u) << r.Text();
  EXPECT_EQ(r.OneChannelSilent + r.BothSilent, 0u) << r.Text();
}

// What the reader says of streams whose faults are known by construction:
// 16 blocks of 1024 frames counting on both channels, one fault each.
TEST(CountReader, SaysWhatBecameOfTheFrames) {
  struct Case {
    const char* Name;
    std::vector<int> Order;  // blocks played, by number (from 0)
    int SilentLeft = -1;     // a block played with its left channel 0
    uint64_t Reordered, Missing, Repeated, Silent;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1, 0, 0, 0, 0},
      {"neighbours swapped", {0, 1, 2, 4, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1, 1024, 0, 0, 0},
      {"overtaken by three", {0, 1, 3, 4, 5, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1, 1024, 0, 0, 0},
      {"one lost", {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1, 0, 1024, 0, 0},
      {"one twice", {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1, 0, 0, 1024, 0},
      {"left silent", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 6, 0, 1024, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // 16-bit counts: they wrap at 65536 frames, within these 16 blocks.
    TCountReader reader(16, 48000);
    for (int b : c.Order) {
      for (uint32_t f = 0; f < 1024; ++f) {
        const uint32_t n = uint32_t(b) * 1024 + f + 1;
        reader.Frame(b == c.SilentLeft ? 0 : n & 0xFFFF, n & 0xFFFF);
      }
    }
    const TCountReader::TReport r = reader.Report();
    ASSERT_TRUE(r.Channels[0].Locked && r.Channels[1].Locked);
    EXPECT_EQ(r.Channels[0].Reordered, c.Reordered) << r.Text();
    EXPECT_EQ(r.Channels[0].Missing, c.Missing) << r.Text();
    EXPECT_EQ(r.Channels[0].Repeated, c.Repeated) << r.Text();
    EXPECT_EQ(r.Channels[0].Silent, c.Silent) << r.Text();
    EXPECT_EQ(r.OneChannelSilent, c.Silent) << r.Text();
    // The right channel tells the same of the blocks, never silent.
    EXPECT_EQ(r.Channels[1].Reordered, c.Reordered) << r.Text();
    EXPECT_EQ(r.Channels[1].Missing, c.SilentLeft >= 0 ? 0u : c.Missing) << r.Text();
    EXPECT_EQ(r.Channels[1].Repeated, c.Repeated) << r.Text();
    EXPECT_EQ(r.AllBreaks() == 0, c.Reordered + c.Missing + c.Repeated + c.Silent == 0) << r.Text();
  }
}
