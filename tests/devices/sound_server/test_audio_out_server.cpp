// The sound components end to end on a real sound server: TALAudioOut plays
// a 1 kHz tone on the wave mapper (the fixture's null sink "Korvelt loop"),
// TALAudioIn captures the wave mapper (its monitor), and every frame of the
// tone comes back bit-exact and in order between the silences around it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr uint32_t kOutRate = 48000;
constexpr uint32_t kOutBlock = 1024;
constexpr uint32_t kToneBlocks = 72;  // about 1.5 s

// Frame n of the tone: left 16384 cos(2 pi 1000 n / 48000), right half of it.
int16_t OutToneSample(size_t n, int c) {
  const long double v = 16384.0L * std::cos(2.0L * 3.14159265358979323846L * 1000.0L * static_cast<long double>(n) / kOutRate);
  return static_cast<int16_t>(std::nearbyint(c == 0 ? v : v / 2));
}

}  // namespace

TEST(AudioServer, OutputToInputThroughTheServersLoop) {
  const char* server = std::getenv("PULSE_SERVER");
  ASSERT_TRUE(server && *server) << "run through CTest: the fixture wave.sound_server.start starts the server";
  KvRegisterStreaming();
  SetMainThread();
  const auto format = MakeAudioFormat(kOutRate);

  RecordingSink sink;
  auto in = NewComponent<TALAudioIn>();
  in->AudioFormat().SetSampleRate(kOutRate);
  ASSERT_TRUE(in->OutputPin().Connect(sink.Pin));
  in->SetEnabled(true);
  ASSERT_TRUE(in->IsOpen());

  TestOwner owner;
  TALOWAudioSourcePin source(&owner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             });
  auto out = NewComponent<TALAudioOut>();
  ASSERT_TRUE(source.Connect(out->InputPin()));
  source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  ASSERT_TRUE(out->IsOpen());
  for (uint32_t b = 0; b < kToneBlocks; ++b) {
    auto block = TALAudioBuffer::CreateSizeEx(int32_t(kOutRate), TALSpeakers(3), int32_t(kOutBlock), 2, 16);
    auto* p = reinterpret_cast<int16_t*>(block->Write());
    for (uint32_t f = 0; f < kOutBlock; ++f)
      for (int c = 0; c < 2; ++c) p[f * 2 + c] = OutToneSample(size_t(b) * kOutBlock + f, c);
    source.SubmitBuffer(TRef<ISLData>(block));
  }
  // Silence behind the tone, as a running stream has: the tone's last frames
  // need not wait for the stream's end to reach the server.
  for (int b = 0; b < 8; ++b) {
    auto silence = TALAudioBuffer::CreateSizeEx(int32_t(kOutRate), TALSpeakers(3), int32_t(kOutBlock), 2, 16);
    silence->Clear();
    source.SubmitBuffer(TRef<ISLData>(silence));
  }
  source.Stop();

  // Compared without its silent frames: an underrun of the server inserts
  // silence, which is a matter of timing, not of the samples delivered.
  auto audible = [](const std::vector<int16_t>& AFrames) {
    std::vector<int16_t> a;
    for (size_t i = 0; i + 1 < AFrames.size(); i += 2) {
      if (AFrames[i] == 0 && AFrames[i + 1] == 0) continue;
      a.push_back(AFrames[i]);
      a.push_back(AFrames[i + 1]);
    }
    return a;
  };
  std::vector<int16_t> tone;
  for (size_t n = 0; n < size_t(kToneBlocks) * kOutBlock; ++n)
    for (int c = 0; c < 2; ++c) tone.push_back(OutToneSample(n, c));
  const std::vector<int16_t> expected = audible(tone);
  auto captured = [&] {
    std::vector<int16_t> s;
    for (const auto& b : sink.Buffers()) {
      const auto* p = reinterpret_cast<const int16_t*>(b.data());
      s.insert(s.end(), p, p + b.size() / 2);
    }
    return audible(s);
  };
  ASSERT_TRUE(PollUntil([&] { return captured().size() >= expected.size(); }, 30s)) << "the tone did not come back";
  const auto got = captured();
  size_t mismatches = 0, first = SIZE_MAX;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (got[i] == expected[i]) continue;
    ++mismatches;
    if (first == SIZE_MAX) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first at audible frame " << first / 2;
  EXPECT_EQ(got.size(), expected.size()) << "nothing audible after the tone";
  for (uint32_t frames : sink.BufferFrames()) EXPECT_EQ(frames, kOutBlock);

  in->SetEnabled(false);
  EXPECT_EQ(sink.Count<TOWEndStopOperation>(), 1u);
  out.reset();
  in.reset();
}
