// The generator check boxes on the running stream, on a real sound server:
// the window plays into the fixture's null sink and captures its monitor.
// After every click of every order the window's tests on the loopback make,
// what the monitor captures (the window's own capture, taken at the channel
// splitter) holds what the boxes say: the tone, the noise, both, or digital
// silence, every stretch of it.
#include "../gui/generator_switch_support.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

// Where a click is heard in what is captured after it: behind the output's
// frames in flight, at most half a second as on the loopback (its pacing
// counts them to the sink's position, the server's buffer included), and
// the capture's own: what was recorded before the click and is still on its
// way, the server's fragments of 40 ms and the input's 1024-frame blocks, a
// quarter of a second at most.  (It comes after 0.23 to 0.32 s on a quiet
// machine.)  Behind a larger number of frames in flight at the click's
// return (a producer that answered late leaves the output above its level
// for a while), the click is heard at most two blocks and the capture's own
// quarter second after them.
constexpr size_t kCapturesOwn = 12000;
constexpr size_t kHeardWithin = 24000 + kCapturesOwn;
// Stretches judged after that, as on the loopback; every one of them holds
// the sound the boxes say (the server plays what it is given without a gap).
constexpr int kStretches = 3;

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

  for (const TSwitchOrder& order : SwitchOrders()) {
    SCOPED_TRACE(order.Name);
    ClickBackToTheStart(*form);
    for (const TClick& click : order.Clicks) {
      SCOPED_TRACE(ClickQuickly(*form, click));
      const int64_t inFlight = form->ALAudioOut1->FramesInFlight();
      left.Clear();
      const size_t heard = HeardWithin(inFlight, kHeardWithin, kCapturesOwn);
      const size_t needed = heard + kStretches * kGenSoundStretch;
      ProcessEventsUntil([&] { return Joined(left.Blocks()).size() >= needed; }, 20000);
      const std::vector<double> captured = Joined(left.Blocks());
      ASSERT_GE(captured.size(), needed) << "the capture stopped";
      EXPECT_EQ(GenSoundMismatch(captured, heard, kStretches, click.Expected), "")
          << inFlight << " frames in flight at the click's return (level " << form->ALAudioOut1->PacingLevel() << ")";
    }
  }
  left.Pin().DisconnectAll();
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
