// The capture road of the main window wired as the window wires it, fed from
// a capture thread: meter, splitter, two biquad filters per channel, the
// merger and the second meter, the snippet triggers on the unfiltered
// channels.  The second meter must see the merger's stereo stream only.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "app/HighPassSections.h"
#include "components/ALChannelSplitter.h"
#include "components/ALPPMMeter.h"
#include "components/ALRealToAudio.h"
#include "components/SLBiQuadIir.h"
#include "components/SLSnippetTrigger.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

// The six sections every high-pass filter of the main window stores.
const std::vector<double>& kMergerWindowSections = kv::app::kHighPassSections;


}  // namespace

TEST(CaptureRoad, StereoThroughFiltersMergerAndMeters) {
  KvRegisterStreaming();
  SetMainThread();
  DrainMainThreadCalls();
  Owner o;
  TALOWAudioSourcePin input(&o, nullptr, nullptr, {});
  auto meter1 = NewComponent<TALPPMMeter>();
  auto splitter = NewComponent<TALChannelSplitter>();
  TComponentPtr<TSLBiQuadIir> filters[2][2] = {{NewComponent<TSLBiQuadIir>(), NewComponent<TSLBiQuadIir>()},
                                               {NewComponent<TSLBiQuadIir>(), NewComponent<TSLBiQuadIir>()}};
  TComponentPtr<TSLSnippetTrigger> triggers[2] = {NewComponent<TSLSnippetTrigger>(), NewComponent<TSLSnippetTrigger>()};
  auto merger = NewComponent<TALRealToAudio>();
  auto meter2 = NewComponent<TALPPMMeter>();
  Recorder snippets[2], toMeter2;
  TSLOWRealSinkPin scope[2] = {TSLOWRealSinkPin(&o, nullptr, snippets[0].Handler()),
                               TSLOWRealSinkPin(&o, nullptr, snippets[1].Handler())};
  TALOWAudioSinkPin tap(&o, nullptr, toMeter2.Handler());

  meter1->SetMode(vmDecibel);
  merger->AudioFormat().SetSampleRate(48000);
  ASSERT_TRUE(input.Connect(meter1->InputPin()));
  ASSERT_TRUE(input.Connect(splitter->InputPin()));
  for (int c = 0; c < 2; ++c) {
    for (auto& f : filters[c]) f->BiQuads().SetValues(kMergerWindowSections);
    triggers[c]->Snippet().SetSize(128);
    triggers[c]->Snippet().SetSamplesBefore(64);
    triggers[c]->Trigger().SetMinimalDistance(50);
    triggers[c]->Trigger().SetSynchronizeTollerance(50);
    ASSERT_TRUE(splitter->OutputPins()[size_t(c)]->Connect(filters[c][0]->InputPin()));
    ASSERT_TRUE(splitter->OutputPins()[size_t(c)]->Connect(triggers[c]->InputPin()));
    ASSERT_TRUE(filters[c][0]->OutputPin().Connect(filters[c][1]->InputPin()));
    ASSERT_TRUE(filters[c][1]->OutputPin().Connect(*merger->InputPins()[size_t(c)]));
    ASSERT_TRUE(triggers[c]->OutputPin().Connect(scope[c]));
  }
  ASSERT_TRUE(merger->OutputPin().Connect(meter2->InputPin()));
  ASSERT_TRUE(merger->OutputPin().Connect(tap));
  std::atomic<int> clipEvents{0};
  meter1->SetOnValueChange([&](TALCommonMeter*, int32_t, double, double, double) { ++clipEvents; });

  // Left: 1 kHz, removed by the filters; right: 5 kHz, passed.
  const double amp = 4095.0;
  const size_t blocks = 100, frames = 1024;
  std::atomic<bool> done{false};
  std::thread capture([&] {
    const TALWaveFormatExtensible f = Format(48000, 2, 16);
    input.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
    for (size_t b = 0; b < blocks; ++b) {
      std::vector<int64_t> l(frames), r(frames);
      for (size_t i = 0; i < frames; ++i) {
        const double t = double(b * frames + i) / 48000.0;
        l[i] = int64_t(std::nearbyint(amp * std::sin(2 * std::numbers::pi * 1000 * t)));
        r[i] = int64_t(std::nearbyint(amp * std::sin(2 * std::numbers::pi * 5000 * t)));
      }
      input.SubmitBuffer(Interleave({l, r}, 16));
    }
    input.Stop();
    done = true;
  });
  while (!done) {
    DrainMainThreadCalls();
    (void)meter2->ActiveChannels();
    (void)filters[1][1]->HasState();
    std::this_thread::yield();
  }
  capture.join();
  DrainMainThreadCalls();

  // The second meter saw one stereo start, stereo blocks and one stop.
  EXPECT_EQ(toMeter2.Count<TOWStartWaveOperation>(), 1u);
  EXPECT_EQ(toMeter2.Last<TOWStartWaveOperation>()->WaveFormat.Format.nChannels, 2);
  EXPECT_EQ(toMeter2.Count<TOWStopOperation>(), 1u);
  EXPECT_EQ(toMeter2.Buffers().size(), blocks);
  EXPECT_EQ(meter2->ActiveChannels(), 2);
  // Its readings: of the 1 kHz channel only the filters' decaying response to
  // the tone's onset, the 5 kHz channel through at the filter pair's gain
  // (24th-order Butterworth, 1600 Hz).
  const double ratio = std::tan(std::numbers::pi * 1600 / 48000) / std::tan(std::numbers::pi * 5000 / 48000);
  const double gain = 1.0 / (1.0 + std::pow(ratio, 24.0));
  EXPECT_LT(meter2->OutputPin(0)->Value(), 0.02 * amp);
  EXPECT_NEAR(meter2->OutputPin(1)->Value(), amp * gain, 0.02 * amp);
  // The first meter reads the raw tone in decibels, 20 log10(2 * 4095 / 32767).
  EXPECT_NEAR(meter1->OutputPin(0)->Value(), 20 * std::log10(2 * amp / 32767), 0.05);
  EXPECT_GT(clipEvents.load(), 0);
  // Both triggers cut snippets of their unfiltered channel.
  for (auto& s : snippets) EXPECT_GT(s.Buffers().size(), 100u);

  input.DisconnectAll();
  merger->OutputPin().DisconnectAll();
  for (int c = 0; c < 2; ++c) triggers[c]->OutputPin().DisconnectAll();
}
