// A device that keeps no time at all (the loopback's Unpaced device: it
// takes every frame at once and tells them played at once).  The system's
// devices keep a pace of their own or are given one (ALSA's null device,
// test_wave_alsa_null.cpp); whatever a device does, the sound output never
// has more headers at it than twice its level, so that its completions and
// the blocks they ask for do not pile up, and the device plays the tone
// block after block.
#include <gtest/gtest.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;

}  // namespace

// The window's road: the tone generator (1000 Hz, 48 samples a period at
// 48000 Hz) and the mixer paced by the output (300 ms prefill: a level of
// 15 blocks of 1024 frames).  A tone of exactly 48 samples a period: a
// block lost or repeated moves it by a third of a period and breaks
// s[n] = s[n - 48] by up to twice its amplitude (the generator's phase may
// drift by a few units over the tens of millions of frames played here).
TEST(UnpacedDevice, TheOutputHasNoMoreHeadersAtItThanTwiceItsLevelAndPlaysTheToneWhole) {
  KvRegisterStreaming();
  SetMainThread();
  wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
  c.SteppedClock = false;
  c.Outputs[0].Unpaced = true;
  auto loop = wave::InstallLoopback(c);
  auto gen = NewComponent<TALSignalGen>();
  gen->AudioFormat().SetSampleRate(48000);
  gen->SetAmplitude(4095);
  gen->SetFrequency(1000);
  auto mixer = NewComponent<TALAudioMixer>();
  mixer->AudioFormat().SetSampleRate(48000);
  mixer->Channels().Add();
  mixer->Channels().Add();
  auto out = NewComponent<TALAudioOut>();
  out->SetEnabled(false);
  out->MasterPumping().SetEnabled(true);
  ASSERT_TRUE(gen->OutputPin().Connect(*mixer->InputPins()[0]));
  ASSERT_TRUE(mixer->OutputPin().Connect(out->InputPin()));
  gen->SetEnabled(true);
  out->SetEnabled(true);
  ASSERT_TRUE(out->IsOpen());

  size_t mostHeaders = 0;
  int32_t mostQueued = 0;
  std::vector<int16_t> tail;  // the last period played, left channel
  uint64_t frames = 0, breaks = 0;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    mostHeaders = std::max(mostHeaders, out->HeadersAtDevice());
    mostQueued = std::max(mostQueued, out->QueuedOperations());
    // What was played since the last look (the call log, which grows with
    // every call, is let go).
    const std::vector<uint8_t> bytes = loop->TakePlayed(0);
    loop->ClearCalls();
    const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size() / 4; ++i, ++frames) {
      const int16_t left = s[2 * i];
      if (tail.empty() && left == 0) continue;  // before the tone (a block of silence)
      if (tail.size() < 48) {
        tail.push_back(left);
        continue;
      }
      if (std::abs(int(left) - int(tail[frames % 48])) > 64) ++breaks;
      tail[frames % 48] = left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  GTEST_LOG_(INFO) << frames << " frames played in a second; headers at most " << mostHeaders << ", queued at most "
                   << mostQueued;
  // Twice the level, and the most a completion asks for.
  EXPECT_LE(mostHeaders, 2u * 15u + 3u);
  EXPECT_LE(mostQueued, 4);
  EXPECT_GT(frames, 48000u) << "the device takes it all at once";
  EXPECT_EQ(breaks, 0u) << "a block lost, repeated or out of order";
  EXPECT_EQ(out->DroppedFrames(), 0u);

  gen.reset();
  mixer.reset();
  out.reset();
  DrainMainThreadCalls();
  wave::RemoveLoopback();
}
