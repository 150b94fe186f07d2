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
//
// A device picked while the server is stopped, whose server is then killed
// and started again (as a desktop ends a hung server), with the device
// loaded a second after the server's first answer: the pick is kept
// through it all and takes effect once the device answers; the list names
// the pick all along (with the patience box saying it waits), never the
// device it replaced.
#include "../gui/window_test_support.h"

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/wave/WaveApi.h"
#include "sound_server_support.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

const double kGoneTone = 20.0 * std::log10(4095.0 / 32767.0);

// Waits until the window measures the tone afresh; false after AMilliseconds.
bool GoneWindowMeasuresTheTone(TfmMain& AForm, int AMilliseconds = 20000) {
  const uint64_t seen = AForm.LastFigures(0).Count;
  return ProcessEventsUntil(
      [&] {
        const auto f = AForm.LastFigures(0);
        return f.Count > seen + 1 && std::fabs(f.Fundamental - kGoneTone) < 0.5;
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
  ASSERT_TRUE(GoneWindowMeasuresTheTone(*form, 30000)) << "the window does not measure";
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
  EXPECT_TRUE(GoneWindowMeasuresTheTone(*form)) << "the window does not measure through the server";
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), outShown);
  EXPECT_EQ(form->lstAudioInDevices->currentText().toStdString(), inShown);
  EXPECT_TRUE(errors.empty()) << errors.front();
  form.reset();
  DrainMainThreadCalls();
}

namespace {

struct EndCase {
  const char* Name;
  bool Output;  // the output's side (else the input's)
};
std::ostream& operator<<(std::ostream& o, const EndCase& c) { return o << c.Name; }

// The wave layer lists ANameOut among the outputs (listed afresh).
bool ListsOutput(const std::u16string& AName) {
  const wave::UINT count = wave::waveOutGetNumDevs();
  for (wave::UINT i = 0; i < count; ++i) {
    wave::WAVEOUTCAPSW caps{};
    if (wave::waveOutGetDevCapsW(i, &caps, sizeof caps) == wave::MMSYSERR_NOERROR && caps.szPname == AName)
      return true;
  }
  return false;
}

// Lets a stopped daemon go on, whatever ends the test.
struct GoOnAtEnd {
  pid_t Pid;
  ~GoOnAtEnd() {
    if (Pid > 0) kill(Pid, SIGCONT);
  }
};

class ServerEndWindow : public ::testing::TestWithParam<EndCase> {};

}  // namespace

TEST_P(ServerEndWindow, APickMadeDuringAStopIsKeptThroughTheServersEndAndReturn) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const bool output = GetParam().Output;
  const char* const loadExt96 =
      "load-module module-null-sink sink_name=ext96 rate=96000 sink_properties=device.description=Ext96";
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  ASSERT_EQ(server.Pactl(loadExt96), 0);
  ASSERT_TRUE(ProcessEventsUntil([] { return ListsOutput(u"Ext96"); }, 20000)) << "the daemon does not list Ext96";

  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(GoneWindowMeasuresTheTone(*form, 30000)) << "the window does not measure";
  QComboBox* list = output ? form->lstAudioOutDevices : form->lstAudioInDevices;
  const std::string previous = list->currentText().toStdString();
  const std::string picked = output ? "Ext96" : "Monitor of Ext96";
  const int index = list->findText(QString::fromStdString(picked));
  ASSERT_GE(index, 0);
  const auto opening = [&] { return output ? form->ALAudioOut1->Opening() : form->ALAudioIn1->Opening(); };
  const auto inUse = [&] {
    const std::string name = output ? form->ALAudioOut1->Device().DeviceName() : form->ALAudioIn1->Device().DeviceName();
    const bool open = output ? form->ALAudioOut1->IsOpen() : form->ALAudioIn1->IsCapturing();
    return open && name == picked;
  };
  const auto boxSays = [&] {
    QMessageBox* box = form->PatienceBox();
    return box && box->isVisible() && box->text().toStdString().find("\"" + picked + "\"") != std::string::npos;
  };

  // Stopped; the pick; the patience box.
  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGSTOP);
  const GoOnAtEnd goOn{pid};
  ProcessEventsFor(1500);
  Choose(list, index);
  const auto chosen = Clock::now();
  // From now on the list names the pick: pending (with the patience box
  // saying so once its 3 s are over) or in effect; a state that lasts the
  // window's 100 ms display pace.
  std::string untrue;
  std::optional<Clock::time_point> since;
  const auto watch = [&](const std::function<bool()>& AUntil, int AMs) {
    return ProcessEventsUntil(
        [&] {
          const double at = std::chrono::duration<double>(Clock::now() - chosen).count();
          const std::string shown = list->currentText().toStdString();
          const bool pending = opening() && shown == picked && (boxSays() || at < 3.0 + 0.5);
          const bool inEffect = !opening() && shown == picked && inUse();
          if (pending || inEffect) {
            since.reset();
          } else if (!since) {
            since = Clock::now();
          } else if (Clock::now() - *since >= std::chrono::milliseconds(100) && untrue.empty()) {
            untrue = "at " + std::to_string(at) + " s after the pick the list names \"" + shown + "\" (pending " +
                     std::to_string(opening()) + ", patience box " + std::to_string(boxSays()) + ", errors " +
                     std::to_string(errors.size()) + ")";
          }
          return AUntil();
        },
        AMs);
  };
  ASSERT_TRUE(watch([&] { return boxSays(); }, 8000)) << "no patience box";

  // The stopped server is killed: gone for 3 s, the pick waits under its box.
  kill(pid, SIGKILL);
  watch([] { return false; }, 3000);
  ASSERT_TRUE(opening()) << "the pick ended while the server was gone";
  EXPECT_TRUE(boxSays());

  // Started again, without Ext96 at first; loaded a second after the
  // server's first answer.
  ASSERT_EQ(server.Run("start"), 0);
  ASSERT_TRUE(watch([&] { return server.Pactl("info") == 0; }, 20000)) << "the daemon does not answer";
  watch([] { return false; }, 1000);
  ASSERT_TRUE(opening()) << "the pick ended before its device was there";
  ASSERT_EQ(server.Pactl(loadExt96), 0);
  const auto loaded = Clock::now();
  const bool taken = watch([&] { return inUse() && !opening(); }, 10000);
  const double after = std::chrono::duration<double>(Clock::now() - loaded).count();
  ASSERT_TRUE(taken) << "the pick does not take effect: pending " << opening() << ", errors " << errors.size()
                     << ", the list names \"" << list->currentText().toStdString() << "\"";
  GTEST_LOG_(INFO) << "the pick took effect " << after << " s after its device was loaded";
  // The component's tries look for it every second, and a try's listing,
  // open and take share two loaded cores with the server (up to 1.6 s
  // measured there).
  EXPECT_LT(after, 1.0 + 1.5);
  EXPECT_TRUE(watch([&] { return !boxSays(); }, 1000)) << "the patience box stays";
  watch([] { return false; }, 500);
  EXPECT_EQ(untrue, "");
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(list->currentText().toStdString(), picked);
  EXPECT_NE(list->currentText().toStdString(), previous);

  // What the user gets: the tone goes round through Ext96 once the other
  // side is on it too.
  QComboBox* other = output ? form->lstAudioInDevices : form->lstAudioOutDevices;
  Choose(other, other->findText(output ? "Monitor of Ext96" : "Ext96"));
  EXPECT_TRUE(GoneWindowMeasuresTheTone(*form)) << "nothing comes back through Ext96";
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(ProcessEventsUntil([&] { return form->lblFondamental_L->text() == "-18 dB"; }, 5000));
  const std::filesystem::path artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "app";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(form->grab().save(QString::fromStdString(
      (artifacts / ("korvelt-pick-kept-through-server-end-" + std::string(GetParam().Name) + ".png")).string())));
  form.reset();
  DrainMainThreadCalls();
}

namespace {

// What a shell command prints on its standard output (empty when it fails).
std::string Output(const std::string& ACommand) {
  std::string out;
  FILE* p = popen(ACommand.c_str(), "r");
  if (!p) return out;
  for (int c; (c = fgetc(p)) != EOF;) out += char(c);
  return pclose(p) == 0 ? out : std::string();
}

std::string PactlOf(const OwnServer& AServer, const std::string& AArgs) {
  return Output("PULSE_SERVER=unix:" + AServer.Dir + "/native pactl " + AArgs + " 2>/dev/null");
}

// The name of the sink (AOutput) or source the window's one stream runs on,
// as the server lists it; empty when it has no stream, or more than one.
std::string StreamDevice(const OwnServer& AServer, bool AOutput) {
  const std::string streams = PactlOf(AServer, AOutput ? "list short sink-inputs" : "list short source-outputs");
  if (streams.empty() || std::count(streams.begin(), streams.end(), '\n') != 1) return {};
  // "<index>\t<device index>\t...": the second column.
  const size_t tab = streams.find('\t');
  const std::string device = streams.substr(tab + 1, streams.find('\t', tab + 1) - tab - 1);
  const std::string devices = PactlOf(AServer, AOutput ? "list short sinks" : "list short sources");
  size_t at = 0;
  while (at < devices.size()) {
    const size_t end = devices.find('\n', at);
    const std::string line = devices.substr(at, end - at);
    const size_t t1 = line.find('\t');
    if (line.substr(0, t1) == device) return line.substr(t1 + 1, line.find('\t', t1 + 1) - t1 - 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// The wave layer lists AName among the inputs (listed afresh).
bool ListsInput(const std::u16string& AName) {
  const wave::UINT count = wave::waveInGetNumDevs();
  for (wave::UINT i = 0; i < count; ++i) {
    wave::WAVEINCAPSW caps{};
    if (wave::waveInGetDevCapsW(i, &caps, sizeof caps) == wave::MMSYSERR_NOERROR && caps.szPname == AName)
      return true;
  }
  return false;
}

std::string NullSink(const std::string& AName, int ARate) {
  std::string lower = AName;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return "load-module module-null-sink sink_name=" + lower + " rate=" + std::to_string(ARate) +
         " sink_properties=device.description=" + AName;
}

}  // namespace

// The server is killed while the window runs on a device picked (Ext192);
// a pick made while no server runs (Ext48) fails at once, and the window
// goes back to Ext192, which is awaited as the device in use is: when a
// server starts again with its default device alone, nothing is opened in
// Ext192's place (the list names Ext192, the box says it is tried again);
// once Ext192 is loaded, a second or so after the server's first answer,
// the window's stream runs on it and the box says it has opened.
TEST_P(ServerEndWindow, APickMadeWhileNoServerRunsGoesBackToADeviceThatIsAwaited) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const bool output = GetParam().Output;
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  ASSERT_EQ(server.Pactl(NullSink("Ext48", 48000)), 0);
  ASSERT_EQ(server.Pactl(NullSink("Ext192", 192000)), 0);
  ASSERT_TRUE(ProcessEventsUntil([] { return ListsOutput(u"Ext192"); }, 20000)) << "the daemon does not list Ext192";

  auto form = std::make_unique<TfmMain>();
  form->show();
  ASSERT_TRUE(GoneWindowMeasuresTheTone(*form, 30000)) << "the window does not measure";
  QComboBox* list = output ? form->lstAudioOutDevices : form->lstAudioInDevices;
  const std::string back = output ? "Ext192" : "Monitor of Ext192";
  const std::string backOnServer = output ? "ext192" : "ext192.monitor";
  const std::string picked = output ? "Ext48" : "Monitor of Ext48";
  Choose(list, list->findText(QString::fromStdString(back)));
  ASSERT_TRUE(ProcessEventsUntil([&] { return StreamDevice(server, output) == backOnServer; }, 10000))
      << "the window's stream is not on " << back;
  const auto boxText = [&] {
    QMessageBox* box = form->ErrorBox();
    return box && box->isVisible() ? box->text().toStdString() : std::string();
  };

  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  ProcessEventsFor(3000);
  Choose(list, list->findText(QString::fromStdString(picked)));
  const std::string side = output ? "output" : "input";
  const std::string said = "Can't open audio device. - 6 - 6\nCannot open \"" + picked +
                           "\": no sound server answered; the default " + side +
                           " device, tried in its place: no sound server answered.\nBack to \"" + back + "\"";
  ASSERT_TRUE(ProcessEventsUntil([&] { return !boxText().empty(); }, 5000)) << "no box";
  EXPECT_EQ(boxText(), said + ", which is tried again until it opens.");
  EXPECT_EQ(list->currentText().toStdString(), back);

  // A server again, with its default device alone at first.
  ASSERT_EQ(server.Run("start"), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server.Pactl("info") == 0; }, 20000)) << "the daemon does not answer";
  const auto answered = Clock::now();
  std::string untrue;
  ProcessEventsUntil(
      [&] {
        const std::string shown = list->currentText().toStdString(), on = StreamDevice(server, output);
        if (untrue.empty() && (shown != back || !on.empty() || boxText() != said + ", which is tried again until it opens."))
          untrue = "the list names \"" + shown + "\", the stream runs on \"" + on + "\", the box says: " + boxText();
        return false;
      },
      1000);
  EXPECT_EQ(untrue, "") << "before " << back << " was loaded";
  ASSERT_EQ(server.Pactl(NullSink("Ext48", 48000)), 0);
  ASSERT_EQ(server.Pactl(NullSink("Ext192", 192000)), 0);
  const auto loaded = Clock::now();
  const bool taken = ProcessEventsUntil([&] { return StreamDevice(server, output) == backOnServer; }, 10000);
  const double after = std::chrono::duration<double>(Clock::now() - loaded).count();
  ASSERT_TRUE(taken) << "the window's stream runs on \"" << StreamDevice(server, output) << "\"";
  GTEST_LOG_(INFO) << back << " taken " << after << " s after it was loaded ("
                   << std::chrono::duration<double>(loaded - answered).count() << " s after the server answered)";
  // A try a second, so the next one within 1 s of the load.  On a loaded
  // machine a try's listing may outlast the wave layer's bound (0.5 s) and
  // come back late, and the listings give up for a second after it: that
  // costs the next two tries (2 s).  Then a try's listing, open and take
  // share two loaded cores with the server (1.5 s).
  EXPECT_LT(after, 1.0 + 2.0 + 1.5);
  EXPECT_TRUE(ProcessEventsUntil([&] { return boxText() == said + ", which has opened."; }, 1000)) << boxText();
  EXPECT_EQ(list->currentText().toStdString(), back);
  // And it stays so.
  ProcessEventsFor(2000);
  EXPECT_EQ(StreamDevice(server, output), backOnServer);
  EXPECT_EQ(list->currentText().toStdString(), back);
  EXPECT_EQ(boxText(), said + ", which has opened.");
  const std::filesystem::path artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "app";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(form->grab().save(QString::fromStdString(
      (artifacts / ("korvelt-gone-back-awaited-" + std::string(GetParam().Name) + ".png")).string())));
  form.reset();
  DrainMainThreadCalls();
}

// A device the wave layer's last answered listing lacked (it was unloaded,
// listed without, and loaded again since), picked while the server is
// stopped: the pick is told the server has not answered (the listing taken
// at the pick did not answer), not that there is no such device, and
// nothing stands in for it: once the server goes on, it runs on the device
// picked.
TEST_P(ServerEndWindow, APickDuringAStopIsToldWhatAListingAsFreshAsThePickSays) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const bool output = GetParam().Output;
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  const std::string module = PactlOf(server, NullSink("Ext96", 96000));
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(ProcessEventsUntil([] { return ListsOutput(u"Ext96"); }, 20000)) << "the daemon does not list Ext96";

  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(GoneWindowMeasuresTheTone(*form, 30000)) << "the window does not measure";
  QComboBox* list = output ? form->lstAudioOutDevices : form->lstAudioInDevices;
  const std::string picked = output ? "Ext96" : "Monitor of Ext96";
  const int index = list->findText(QString::fromStdString(picked));
  ASSERT_GE(index, 0);
  // Unloaded and listed without; loaded again, and not listed since.
  ASSERT_EQ(server.Pactl("unload-module " + module.substr(0, module.find('\n'))), 0);
  const auto listed = [&] { return output ? ListsOutput(u"Ext96") : ListsInput(u"Monitor of Ext96"); };
  ASSERT_TRUE(ProcessEventsUntil([&] { return !listed(); }, 10000));
  ASSERT_EQ(server.Pactl(NullSink("Ext96", 96000)), 0);

  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGSTOP);
  const GoOnAtEnd goOn{pid};
  ProcessEventsFor(1500);
  Choose(list, index);
  EXPECT_TRUE(errors.empty()) << errors.front();
  const auto patience = [&] {
    QMessageBox* box = form->PatienceBox();
    return box && box->isVisible() ? box->text().toStdString() : std::string();
  };
  ASSERT_TRUE(ProcessEventsUntil([&] { return !patience().empty(); }, 8000)) << "no patience box";
  EXPECT_EQ(patience(), "Can't open audio device. - 6 - 6\nCannot open \"" + picked +
                            "\": the sound server has not answered.\nThe choice takes effect as soon as the device "
                            "answers.");
  EXPECT_EQ(list->currentText().toStdString(), picked);

  kill(pid, SIGCONT);
  const std::string onServer = output ? "ext96" : "ext96.monitor";
  EXPECT_TRUE(ProcessEventsUntil([&] { return StreamDevice(server, output) == onServer; }, 10000))
      << "the window's stream runs on \"" << StreamDevice(server, output) << "\"";
  ProcessEventsFor(1500);
  EXPECT_EQ(StreamDevice(server, output), onServer);
  EXPECT_EQ(list->currentText().toStdString(), picked);
  EXPECT_TRUE(errors.empty()) << errors.front();
  form.reset();
  DrainMainThreadCalls();
}

// A device unloaded between the listing and the pick (a USB card pulled
// while its name stands in the list): the user is told, and the window
// stays on the device it stood on (not the server's default, where the
// name not found would lead).
TEST_P(ServerEndWindow, APickOfADeviceUnloadedSinceTheListingIsToldAndTheWindowStaysOnItsDevice) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const bool output = GetParam().Output;
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  const std::string module = PactlOf(server, NullSink("Ext96", 96000));
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(server.Pactl(NullSink("Ext48", 48000)), 0);
  ASSERT_TRUE(ProcessEventsUntil([] { return ListsOutput(u"Ext96") && ListsOutput(u"Ext48"); }, 20000));

  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(GoneWindowMeasuresTheTone(*form, 30000)) << "the window does not measure";
  QComboBox* list = output ? form->lstAudioOutDevices : form->lstAudioInDevices;
  const std::string stood = output ? "Ext48" : "Monitor of Ext48";
  const std::string gone = output ? "Ext96" : "Monitor of Ext96";
  const std::string onServer = output ? "ext48" : "ext48.monitor";
  Choose(list, list->findText(QString::fromStdString(stood)));
  ASSERT_TRUE(ProcessEventsUntil([&] { return StreamDevice(server, output) == onServer; }, 10000))
      << "the window's stream runs on \"" << StreamDevice(server, output) << "\"";
  ASSERT_TRUE(errors.empty()) << errors.front();
  // Unloaded; the window's list still names it.
  ASSERT_EQ(server.Pactl("unload-module " + module.substr(0, module.find('\n'))), 0);
  const int index = list->findText(QString::fromStdString(gone));
  ASSERT_GE(index, 0);
  Choose(list, index);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !errors.empty(); }, 5000)) << "nothing told";
  EXPECT_EQ(errors, std::vector<std::string>{"Cannot open \"" + gone + "\": no such device.\nBack to \"" + stood +
                                             "\"."});
  EXPECT_EQ(list->currentText().toStdString(), stood);
  ProcessEventsFor(1500);
  EXPECT_EQ(StreamDevice(server, output), onServer);
  EXPECT_EQ(list->currentText().toStdString(), stood);
  form.reset();
  DrainMainThreadCalls();
}

INSTANTIATE_TEST_SUITE_P(Sides, ServerEndWindow,
                         ::testing::Values(EndCase{"Output", true}, EndCase{"Input", false}),
                         [](const ::testing::TestParamInfo<EndCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
