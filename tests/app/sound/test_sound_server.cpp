// The window on a real sound server: a PulseAudio daemon whose default sink
// is a null sink and whose default source is that sink's monitor, so what
// the window plays comes back to it.  The captured frames are the tone
// generator's, and the figures those that tone truly holds.
#include "../gui/window_test_support.h"

#include <chrono>
#include <cstdlib>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

TEST(SoundServer, TheWindowMeasuresTheNullSinkLoop) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_GT(form->lstAudioOutDevices->count(), 0);
  EXPECT_GT(form->lstAudioInDevices->count(), 0);

  TBlockRecorder left;
  ASSERT_TRUE(form->ALChannelSplitter1->OutputPins()[0]->Connect(left.Pin()));
  const double tone = 20.0 * std::log10(4095.0 / 32767.0);
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        auto f = form->LastFigures(0);
        return f.Count > 0 && std::fabs(f.Fundamental - tone) < 0.5 && f.SINAD > 60.0;
      },
      60000))
      << "fundamental " << form->LastFigures(0).Fundamental << " SINAD " << form->LastFigures(0).SINAD;
  // A few frames in steady state.
  ProcessEventsFor(1000);
  left.Clear();
  const uint64_t count = form->LastFigures(0).Count;
  ASSERT_TRUE(ProcessEventsUntil([&] { return form->LastFigures(0).Count >= count + 6; }, 30000));
  ProcessEventsFor(200);
  const auto blocks = left.Blocks();
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(SteadyTruthMismatch(*form, left, 48000, 16), "");
  const auto f = form->LastFigures(0);
  GTEST_LOG_(INFO) << "sound server: fundamental " << f.Fundamental << ", SNR " << f.SNR << ", THD " << f.THD
                   << ", SINAD " << f.SINAD;
  EXPECT_TRUE(ProcessEventsUntil([&] { return form->lblFondamental_L->text() == "-18 dB"; }, 5000));
  left.Pin().DisconnectAll();
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
