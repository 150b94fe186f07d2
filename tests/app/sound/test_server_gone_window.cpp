// The window on a sound server that goes away and comes back, with ALSA's
// default leading somewhere else: the test's own HOME holds an .asoundrc
// whose default device is a second daemon of the test's own (on a desktop
// without ALSA's plug-in to the server, ALSA's default is the card itself,
// which the server needs when it comes back).
//
// While the server is gone the streams wait for it: nothing of the window's
// plays or records on ALSA's default, and the lists still show the server's
// devices, which are the ones in effect.  Within 2 s of the server answering
// again both streams run on it, with no user action, and the window
// measures the tone through it.
#include "../gui/window_test_support.h"

#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "sound_server_support.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

const double kTone = 20.0 * std::log10(4095.0 / 32767.0);

// Waits until the window measures the tone afresh; false after AMilliseconds.
bool MeasuresTheTone(TfmMain& AForm, int AMilliseconds = 20000) {
  const uint64_t seen = AForm.LastFigures(0).Count;
  return ProcessEventsUntil(
      [&] {
        const auto f = AForm.LastFigures(0);
        return f.Count > seen + 1 && std::fabs(f.Fundamental - kTone) < 0.5;
      },
      AMilliseconds);
}

// The streams a daemon plays (sink-inputs) or records (source-outputs), as
// pactl lists them; -1 when it does not answer.
int Streams(const OwnServer& AServer, const char* AKind) {
  const std::string command =
      "PULSE_SERVER=unix:" + AServer.Dir + "/native pactl list short " + AKind + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  int lines = 0;
  for (int c; (c = fgetc(p)) != EOF;) lines += c == '\n';
  return pclose(p) == 0 ? lines : -1;
}

// HOME in a directory of the test's own while it lives, with AAsoundrc as
// its .asoundrc; the previous HOME comes back when it goes.
class OwnHome {
public:
  explicit OwnHome(const std::string& AAsoundrc) {
    if (const char* h = std::getenv("HOME")) FSaved = h;
    std::ofstream(FDir.File(".asoundrc")) << AAsoundrc;
    setenv("HOME", FDir.Path().c_str(), 1);
  }
  ~OwnHome() {
    if (FSaved.empty())
      unsetenv("HOME");
    else
      setenv("HOME", FSaved.c_str(), 1);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

private:
  TTempDir FDir{"kv-app-home"};
  std::string FSaved;
};

}  // namespace

TEST(ServerGoneWindow, TheStreamsWaitForTheirServerAndRunOnItAgainWithinTwoSecondsOfItsReturn) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  // ALSA's default: a daemon of its own, reached through ALSA's plug-in.
  OwnServer alsaSide;
  ASSERT_TRUE(alsaSide.Ok) << "the second daemon did not start";
  const OwnHome home("pcm.!default {\n  type pulse\n  server \"unix:" + alsaSide.Dir + "/native\"\n}\n");
  // The window's server (PULSE_SERVER names it from here on).
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  ASSERT_TRUE(ProcessEventsUntil([&] { return server.Pactl("list short sinks") == 0; }, 20000));

  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(MeasuresTheTone(*form, 30000)) << "the window does not measure";
  const std::string outShown = form->lstAudioOutDevices->currentText().toStdString();
  const std::string inShown = form->lstAudioInDevices->currentText().toStdString();
  EXPECT_EQ(outShown, "Korvelt loop");
  EXPECT_EQ(inShown, "Monitor of Korvelt loop");
  // ALSA's default is listed, and leads to the second daemon.
  ASSERT_GE(form->lstAudioOutDevices->findText("ALSA default"), 0);
  EXPECT_EQ(Streams(alsaSide, "sink-inputs"), 0);
  EXPECT_EQ(Streams(server, "sink-inputs"), 1);
  EXPECT_EQ(Streams(server, "source-outputs"), 1);

  // The server goes away: 3 s later nothing of the window's runs on ALSA's
  // default, with no box, and the lists show the devices picked.
  ASSERT_EQ(server.Run("stop"), 0);
  ProcessEventsFor(3000);
  EXPECT_EQ(Streams(alsaSide, "sink-inputs"), 0) << "the output moved to ALSA's default";
  EXPECT_EQ(Streams(alsaSide, "source-outputs"), 0) << "the input moved to ALSA's default";
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), outShown);
  EXPECT_EQ(form->lstAudioInDevices->currentText().toStdString(), inShown);
  EXPECT_TRUE(errors.empty()) << errors.front();

  // Back: within 2 s of the server answering, both streams run on it.
  ASSERT_EQ(server.Run("start"), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server.Pactl("info") == 0; }, 20000)) << "the daemon does not answer";
  const auto answered = Clock::now();
  const bool back = ProcessEventsUntil(
      [&] { return Streams(server, "sink-inputs") == 1 && Streams(server, "source-outputs") == 1; }, 10000);
  const double after = std::chrono::duration<double>(Clock::now() - answered).count();
  GTEST_LOG_(INFO) << "both streams on the server " << after << " s after it answered";
  ASSERT_TRUE(back) << "the streams do not come back to the server";
  EXPECT_LT(after, 2.0);
  EXPECT_EQ(Streams(alsaSide, "sink-inputs"), 0);
  EXPECT_EQ(Streams(alsaSide, "source-outputs"), 0);
  EXPECT_TRUE(MeasuresTheTone(*form)) << "the window does not measure through the server";
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), outShown);
  EXPECT_EQ(form->lstAudioInDevices->currentText().toStdString(), inShown);
  EXPECT_TRUE(errors.empty()) << errors.front();
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace kvtest
