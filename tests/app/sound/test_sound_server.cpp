// The window on a real sound server: a PulseAudio daemon whose default sink
// is a null sink and whose default source is that sink's monitor, so what
// the window plays comes back to it.  The captured frames are the tone
// generator's, and the figures those that tone truly holds.
#include "../gui/thread_waits.h"
#include "../gui/window_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "sound_server_support.h"
#include "temp_dir_support.h"

namespace kvtest {
namespace {

TEST(SoundServer, TheWindowMeasuresTheNullSinkLoop) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  // A listing that did not answer within the wave layer's bound (a server
  // slow to answer on a loaded machine) is asked again every second.
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return form->lstAudioOutDevices->count() > 0 && form->lstAudioInDevices->count() > 0; }, 10000));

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
  // In steady state: the captured blocks are the tone, the figures its truth.
  EXPECT_EQ(SteadyTruthMismatch(*form, left, 48000, 16), "");
  const auto f = form->LastFigures(0);
  GTEST_LOG_(INFO) << "sound server: fundamental " << f.Fundamental << ", SNR " << f.SNR << ", THD " << f.THD
                   << ", SINAD " << f.SINAD;
  EXPECT_TRUE(ProcessEventsUntil([&] { return form->lblFondamental_L->text() == "-18 dB"; }, 5000));
  EXPECT_TRUE(ProcessEventsUntil([&] { return form->lblMaxLevelFreq_L->text() == QString::fromUtf8("Max à 1000 Hz"); },
                                 5000));
  left.Pin().DisconnectAll();
  // The window on the null-sink loop, its spectrum on the logarithmic axis,
  // for a person to look at: beside the window tests' screenshots (the
  // folder "app" next to this test program), taken once frames measured
  // after the click have been drawn.
  form->rbScopeVertAxisLog->click();
  const uint64_t clicked = form->LastFigures(0).Count;
  EXPECT_TRUE(ProcessEventsUntil([&] { return form->LastFigures(0).Count >= clicked + 2; }, 5000));
  const std::filesystem::path artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "app";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(form->grab().save(QString::fromStdString((artifacts / "korvelt-window-null-sink.png").string())));
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

bool Measuring(TfmMain& AForm, int AMilliseconds) {
  const double tone = 20.0 * std::log10(4095.0 / 32767.0);
  const uint64_t seen = AForm.LastFigures(0).Count;
  return ProcessEventsUntil(
      [&] {
        const auto f = AForm.LastFigures(0);
        return f.Count > seen + 2 && std::fabs(f.Fundamental - tone) < 0.5 && f.SINAD > 60.0;
      },
      AMilliseconds);
}

// The lists show the devices the streams use (the server's default sink and
// source, not the first entries); choices made while the server is stopped
// return within a second and take effect once it goes on (it answers
// before the patience: no box); a device picked while the server is gone
// is reported, naming it, the lists go back to the devices in effect, and
// these come back by themselves once the server runs again: the window
// measures again without a new pick.
TEST(SoundServer, TheWindowFollowsTheServersDefaultAndComesBackAfterItsRestart) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  ASSERT_EQ(server.Pactl("load-module module-null-sink sink_name=second rate=48000 sink_properties=device.description=Second"), 0);
  ASSERT_EQ(server.Pactl("set-default-sink second"), 0);
  ASSERT_EQ(server.Pactl("set-default-source second.monitor"), 0);
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(form->lstAudioOutDevices->itemText(0).toStdString(), "Korvelt loop");
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), "Second");
  EXPECT_EQ(form->lstAudioInDevices->currentText().toStdString(), "Monitor of Second");
  ASSERT_TRUE(Measuring(*form, 30000));

  // The server stops answering: every choice returns within a second and
  // goes on in the background, and once the server goes on the window
  // measures again with them.
  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGSTOP);
  // The streams have lost the server once the window reads no tone (the
  // input records silence without its device).
  const uint64_t stopped = form->LastFigures(0).Count;
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        const auto f = form->LastFigures(0);
        return f.Count > stopped && !(std::fabs(f.Fundamental - 20.0 * std::log10(4095.0 / 32767.0)) < 0.5);
      },
      10000))
      << "the window still reads the tone with the server stopped";
  const struct {
    const char* Name;
    std::function<void()> Pick;
  } picks[] = {{"output device", [&] { Choose(form->lstAudioOutDevices, 0); }},
               {"input device", [&] { Choose(form->lstAudioInDevices, 0); }},
               {"generator rate", [&] { Choose(form->cbAudioGenSampleRate, 0); }},
               {"input rate", [&] { Choose(form->cbAudioInSampleRate, 0); }}};
  for (auto& p : picks) {
    double wall = 0;
    // What the window's thread waited of its own (not its work, nor a
    // loaded machine's delay): one bound at the most.
    const double blocked = BlockedDuring(p.Pick, wall);
    GTEST_LOG_(INFO) << p.Name << " chosen during the stop: " << wall << " ms, of which blocked " << blocked << " ms";
    EXPECT_LT(blocked, 1000.0) << p.Name;
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), "Korvelt loop");
  EXPECT_EQ(form->cbAudioGenSampleRate->currentText().toStdString(), "44100 Hz");
  kill(pid, SIGCONT);
  EXPECT_TRUE(Measuring(*form, 30000)) << "the window does not measure again after the stop";
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(form->ALSignalGen1->AudioFormat().GetSampleRate(), 44100u);
  EXPECT_EQ(form->ALAudioIn1->AudioFormat().GetSampleRate(), 44100u);
  errors.clear();

  // The server goes away; choices are reported, and it comes back.
  ASSERT_EQ(server.Run("stop"), 0);
  Choose(form->lstAudioOutDevices, form->lstAudioOutDevices->findText("Second"));
  Choose(form->lstAudioInDevices, form->lstAudioInDevices->findText("Monitor of Second"));
  // The box names the device picked and says why, as the start-up's line
  // does, and which device the window went back to.  (A call to the server
  // that came back late just before it went leaves the server silent for a
  // second: a pick meanwhile goes on in the background and its failure
  // comes a moment later, the device still listed then.)
  const struct {
    std::string Picked, Back;
  } boxes[] = {{"Second", "Korvelt loop"}, {"Monitor of Second", "Monitor of Korvelt loop"}};
  // Each pick's report, whichever box holds it: its lines from the first
  // ("Can't open ...") to what the window went back to.
  auto reported = [&](size_t AWhich) {
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    const std::string head =
        "Can't open audio device. - 6 - 6\nCannot open \"" + boxes[AWhich].Picked + "\": no sound server answered";
    const std::string tail = "\nBack to \"" + boxes[AWhich].Back + "\", which is tried again until it opens.\n";
    const size_t at = all.find(head);
    return at != std::string::npos && all.find(tail, at) != std::string::npos &&
           all.find("\nCan't", at + 1) > all.find(tail, at);
  };
  EXPECT_TRUE(ProcessEventsUntil([&] { return reported(0) && reported(1); }, 10000))
      << ::testing::PrintToString(errors);
  ProcessEventsFor(200);
  EXPECT_LE(errors.size(), 2u);
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), "Korvelt loop");
  EXPECT_EQ(form->lstAudioInDevices->currentText().toStdString(), "Monitor of Korvelt loop");
  ProcessEventsFor(1500);

  // Back: the streams find their devices.
  ASSERT_EQ(server.Run("start"), 0);
  const size_t boxesSoFar = errors.size();
  EXPECT_TRUE(Measuring(*form, 30000)) << "the window does not measure again";
  EXPECT_EQ(errors.size(), boxesSoFar);
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
