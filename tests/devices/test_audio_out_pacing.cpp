// The window's generation road (tone generator -> mixer -> sound output with
// master pumping) on a device whose clock is off: the output paces the road
// from the device, so over two hours of the loopback's stepped clock the
// frames in flight stay at the prefill's level, the device never runs dry
// and every block it plays follows the one before (a tone of exactly 48
// samples a period: any dropped or repeated block breaks s[n] = s[n - 48]).
//
// Two hours of sound at the window's rate would take minutes of tone
// computing and thread rounds; the road runs at 8000 Hz in blocks of 8000
// frames (a second; 8000 is no multiple of 48) with a prefill of two
// seconds, so that the clock can move 1.5 s at a time.  The pacing is the
// same at any rate, block and prefill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALSignalGen.h"
#include "devices/ALAudioOut.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr uint32_t kPacingRate = 8000;
constexpr uint32_t kPacingBlock = 8000;
constexpr uint32_t kPrefillMs = 2000;

struct PacingCase {
  int32_t Ppm;
  const char* Name;
};

class PacedRoad : public ::testing::TestWithParam<PacingCase> {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.Outputs[0].ClockPpm = GetParam().Ppm;
    // A device buffer of two seconds.
    c.Outputs[0].BufferFrames = 2 * kPacingRate;
    Loop = wave::InstallLoopback(c);
  }
  void TearDown() override {
    Gen.reset();
    Mixer.reset();
    Out.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  // The road as the window builds it: the output disabled while the tone
  // generator starts (it claims the pacing), then enabled.
  void Build() {
    Gen = NewComponent<TALSignalGen>();
    Gen->SetName("ALSignalGen1");
    Gen->AudioFormat().SetSampleRate(kPacingRate);
    Gen->AudioFormat().SetBufferSize(kPacingBlock);
    Gen->SetAmplitude(4095);
    Gen->SetFrequency(kPacingRate / 48.0);
    Mixer = NewComponent<TALAudioMixer>();
    Mixer->SetName("ALAudioMixer1");
    Mixer->AudioFormat().SetSampleRate(kPacingRate);
    Mixer->AudioFormat().SetBufferSize(kPacingBlock);
    Mixer->Channels().Add();
    Mixer->Channels().Add();
    Out = NewComponent<TALAudioOut>();
    Out->SetName("ALAudioOut1");
    Out->SetEnabled(false);
    Out->SetPrefillInterval(kPrefillMs);
    Out->MasterPumping().SetEnabled(true);
    ASSERT_TRUE(Gen->OutputPin().Connect(*Mixer->InputPins()[0]));
    ASSERT_TRUE(Mixer->OutputPin().Connect(Out->InputPin()));
    Gen->SetEnabled(true);
    ASSERT_TRUE(Out->IsPump());
    ASSERT_FALSE(Gen->IsPump());
    ASSERT_FALSE(Mixer->IsPump());
    Out->SetEnabled(true);
    ASSERT_TRUE(Out->IsOpen());
    ASSERT_TRUE(Loop->SettleCallbacks());
  }

  // The device's completions answered and the blocks they asked for
  // written: the mixer mixes what the pumps bring on a thread of its own,
  // which may run late on a busy machine.
  bool Settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!Loop->SettleCallbacks()) return false;
      if (Mixer->MasterPumpsDone()) {
        // The mixer's last block may have woken the device's thread again.
        if (!Loop->SettleCallbacks()) return false;
        if (Mixer->MasterPumpsDone()) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TALSignalGen> Gen;
  TComponentPtr<TALAudioMixer> Mixer;
  TComponentPtr<TALAudioOut> Out;
};

}  // namespace

TEST_P(PacedRoad, TwoHoursAtTheLevelOfThePrefillWithoutAGap) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ASSERT_TRUE(Out->PrefillDone());
  // The prefill: blocks of 1000 ms until more than 2000 ms, that is 3 blocks.
  const int64_t level = Out->PacingLevel();
  EXPECT_EQ(level, 3 * int64_t(kPacingBlock));

  constexpr auto kStep = std::chrono::milliseconds(1500);
  constexpr int64_t kSteps = 2 * 3600 * 2 / 3;  // two hours
  int64_t lowest = INT64_MAX, highest = 0;
  size_t fewestHeaders = SIZE_MAX;
  std::vector<int16_t> tail;  // the last period played, left channel
  uint64_t frames = 0, breaks = 0;
  int16_t peak = 0;
  auto check = [&] {
    const std::vector<uint8_t> bytes = Loop->Played(0);
    Loop->ClearPlayed(0);
    const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
    const size_t n = bytes.size() / 4;
    for (size_t i = 0; i < n; ++i) {
      const int16_t left = s[2 * i];
      ASSERT_EQ(s[2 * i + 1], left) << "frame " << frames;
      peak = std::max<int16_t>(peak, left);
      if (tail.size() < 48) {
        tail.push_back(left);
      } else {
        if (std::abs(int(left) - int(tail[frames % 48])) > 2) ++breaks;
        tail[frames % 48] = left;
      }
      ++frames;
    }
  };
  for (int64_t step = 0; step < kSteps; ++step) {
    Loop->Advance(kStep);
    ASSERT_TRUE(Settle()) << "step " << step;
    const int64_t inFlight = Out->FramesInFlight();
    lowest = std::min(lowest, inFlight);
    highest = std::max(highest, inFlight);
    fewestHeaders = std::min(fewestHeaders, Out->HeadersAtDevice());
    if (step % 400 == 399) {
      ASSERT_NO_FATAL_FAILURE(check());
    }
  }
  ASSERT_NO_FATAL_FAILURE(check());
  // Two hours at the device's rate.
  const double expected = 7200.0 * kPacingRate * (1.0 + GetParam().Ppm * 1e-6);
  GTEST_LOG_(INFO) << GetParam().Ppm << " ppm: " << frames << " frames played (" << expected
                   << " at the device's rate), in flight " << lowest << ".." << highest << " frames (level " << level
                   << "), fewest headers " << fewestHeaders << ", dropped " << Out->DroppedFrames();
  EXPECT_EQ(Loop->UnderrunFrames(0), 0u);
  // All of it played, less what the device still holds.
  EXPECT_LE(double(frames), expected);
  EXPECT_GE(double(frames), expected - double(level + 2 * kPacingBlock));
  // The level holds: a step consumes 12000 frames, which the completions
  // that follow ask for again, to within a block.
  EXPECT_GE(lowest, level - int64_t(kPacingBlock));
  EXPECT_LE(highest, level + int64_t(kPacingBlock));
  EXPECT_GE(fewestHeaders, 1u);
  EXPECT_EQ(breaks, 0u);
  // A 48-sample period holds a sample within half a step of the crest.
  EXPECT_GE(peak, int16_t(std::floor(4095.0 * std::cos(3.14159265358979323846 / 48.0))));
  EXPECT_LE(peak, 4095);
  EXPECT_EQ(Out->DroppedFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DeviceClocks, PacedRoad,
                         ::testing::Values(PacingCase{200, "Fast200ppm"}, PacingCase{-200, "Slow200ppm"}),
                         [](const ::testing::TestParamInfo<PacingCase>& i) { return std::string(i.param.Name); });
