// The generator check boxes on the running stream, on a real sound server:
// the window plays into the fixture's null sink and captures its monitor.
// After every click, what the monitor captures (the window's own capture,
// taken at the channel splitter) holds what the boxes say: the tone, the
// noise, both, or digital silence.
#include "../gui/window_test_support.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {
namespace {

// The output's half second in flight, the server's buffer and the capture's:
// a second of captured sound covers them.
constexpr size_t kHeardWithin = 48000;
// Stretches judged after that (a second); a loaded machine may make the
// server play a short gap of silence now and then, so one in five may hold
// something else.
constexpr int kStretches = 10;
constexpr int kAllowedOthers = 2;

std::vector<double> Joined(const std::vector<std::vector<double>>& ABlocks) {
  std::vector<double> all;
  for (const auto& b : ABlocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(SoundServer, WhatTheMonitorCapturesFollowsTheGeneratorBoxes) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  const double tone = 20.0 * std::log10(4095.0 / 32767.0);
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const auto f = form->LastFigures(0);
        return f.Count > 0 && std::fabs(f.Fundamental - tone) < 0.5;
      },
      60000));
  // Every block captured on the left channel since the last click.
  TBlockRecorder left(100000);
  ASSERT_TRUE(form->ALChannelSplitter1->OutputPins()[0]->Connect(left.Pin()));

  struct Click {
    QCheckBox* Box;
    int Times;
    TGenSound Expected;
  };
  QCheckBox* const toneBox = form->cbAudioGenSinusEnabled;
  QCheckBox* const noiseBox = form->cbAudioGenRandomEnabled;
  const Click clicks[] = {
      {toneBox, 1, TGenSound::Silence},   {toneBox, 1, TGenSound::Tone},  {noiseBox, 1, TGenSound::ToneAndNoise},
      {toneBox, 1, TGenSound::Noise},     {noiseBox, 1, TGenSound::Silence}, {toneBox, 1, TGenSound::Tone},
      {toneBox, 6, TGenSound::Tone},
  };
  int step = 0;
  for (const Click& click : clicks) {
    SCOPED_TRACE("click " + std::to_string(++step) + ", expecting " + GenSoundName(click.Expected));
    for (int i = 0; i + 1 < click.Times; ++i) {
      click.Box->click();
      ProcessEventsFor(i % 3 * 15);
    }
    click.Box->click();
    left.Clear();
    const size_t needed = kHeardWithin + kStretches * kGenSoundStretch;
    ProcessEventsUntil([&] { return Joined(left.Blocks()).size() >= needed; }, 20000);
    const std::vector<double> captured = Joined(left.Blocks());
    ASSERT_GE(captured.size(), needed) << "the capture stopped";
    int others = 0;
    std::string why;
    for (int k = 0; k < kStretches; ++k) {
      std::string say;
      const size_t first = kHeardWithin + k * kGenSoundStretch;
      const TGenSound got = JudgeGenSound(captured, first, &say);
      if (got == click.Expected) continue;
      ++others;
      why += std::string(GenSoundName(got)) + " from " + std::to_string(first) + " (" + say + "); ";
    }
    EXPECT_LE(others, click.Expected == TGenSound::Silence ? 0 : kAllowedOthers) << why;
  }
  left.Pin().DisconnectAll();
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
