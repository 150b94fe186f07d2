// The window on a sound server that stops answering (SIGSTOP) or goes away,
// a daemon of each case's own with a second null sink, "Ext96":
// - a device or format chosen while the server is stopped (once the
//   streams have lost it, or while they still wait on it) holds the window
//   one answer bound at the most and is not a failure: it goes on in the
//   background, the list shows it, and it takes effect once the server
//   answers again; a stop longer than the patience (3 s) brings the
//   patience box, not modal, which names the device chosen and says the
//   server has not answered, and goes once the choice takes effect; during
//   the stop the window's thread is never held by a wait;
// - a device chosen while the server is gone is reported at once, naming it,
//   why, and the device tried in its place; the window goes back to the
//   device before (saying so) and measures again once the server is back.
#include "../gui/thread_waits.h"
#include "../gui/window_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/wave/WaveApi.h"
#include "sound_server_support.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point AStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// The longest time the event loop's thread was blocked between two turns of
// a 10 ms timer (the loop's own sleep until the timer included), and the
// longest wall-clock gap.
class EventLoopWaits {
public:
  EventLoopWaits() {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const qint64 now = FClock.elapsed();
      if (FLast >= 0) {
        const double wall = double(now - FLast);
        FLongestWall = std::max(FLongestWall, wall);
        FLongestBlocked = std::max(FLongestBlocked, BlockedMs(wall, FLastTimes));
      }
      FLast = FClock.elapsed();
      FLastTimes = ThreadTimes::Now();
    });
    FClock.start();
    FTimer.start(10);
  }
  double LongestBlockedMs() const { return FLongestBlocked; }
  double LongestWallMs() const { return FLongestWall; }

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = -1;
  ThreadTimes FLastTimes;
  double FLongestBlocked = 0, FLongestWall = 0;
};

// A wait on a stopped server lasts the whole answer bound (500 ms), or
// nothing when an earlier call to it has not answered: half the bound tells
// one apart from the window's own waits (locks, threads ending), which a
// loaded machine stretches to some tens of milliseconds.
constexpr double kAnswerBoundMs = 500.0;
constexpr double kNoServerWaitMs = kAnswerBoundMs / 2.0;

const double kStoppedTone = 20.0 * std::log10(4095.0 / 32767.0);

// The window has computed a frame since ASeen whose fundamental reads the tone.
bool ReadsTheTone(TfmMain& AForm, uint64_t ASeen) {
  const auto f = AForm.LastFigures(0);
  return f.Count > ASeen && std::fabs(f.Fundamental - kStoppedTone) < 0.5;
}

// Waits until the window measures the tone afresh; false after AMilliseconds.
bool StoppedWindowMeasuresTheTone(TfmMain& AForm, int AMilliseconds = 20000) {
  const uint64_t seen = AForm.LastFigures(0).Count;
  return ProcessEventsUntil([&] { return ReadsTheTone(AForm, seen + 1); }, AMilliseconds);
}

// The wave layer's lists (listed afresh) hold Ext96 and its monitor.
bool ListsExt96() {
  auto holds = [](wave::UINT ACount, auto ACaps, const std::u16string& AName) {
    for (wave::UINT i = 0; i < ACount; ++i)
      if (ACaps(i) == AName) return true;
    return false;
  };
  const bool out = holds(wave::waveOutGetNumDevs(), [](wave::UINT i) {
    wave::WAVEOUTCAPSW c{};
    wave::waveOutGetDevCapsW(i, &c, sizeof c);
    return std::u16string(c.szPname);
  }, u"Ext96");
  const bool in = holds(wave::waveInGetNumDevs(), [](wave::UINT i) {
    wave::WAVEINCAPSW c{};
    wave::waveInGetDevCapsW(i, &c, sizeof c);
    return std::u16string(c.szPname);
  }, u"Monitor of Ext96");
  return out && in;
}

enum class Kind {
  Stopped,      // chosen during a stop longer than the patience
  ShortStop,    // chosen during a stop that ends before the patience
  Gone          // chosen while the server is gone
};

struct ChoiceCase {
  const char* Name;
  Kind What;
  bool Output;            // the output's side (else the input's)
  bool Device;            // a device: "Ext96" / "Monitor of Ext96" (else a rate)
  const char* Rate;       // the rate chosen
  int StoppedForMs;       // how long the server has been stopped when the choice is made
  int Choices = 1;        // made one after the other, back and forth, the last one the case's
};
std::ostream& operator<<(std::ostream& o, const ChoiceCase& c) { return o << c.Name; }

class StoppedServerWindow : public ::testing::TestWithParam<ChoiceCase> {
protected:
  const ChoiceCase& Case() const { return GetParam(); }
  QComboBox* List() const {
    if (Case().Output) return Case().Device ? Form->lstAudioOutDevices : Form->cbAudioGenSampleRate;
    return Case().Device ? Form->lstAudioInDevices : Form->cbAudioInSampleRate;
  }
  std::string Choice() const {
    if (!Case().Device) return Case().Rate;
    return Case().Output ? "Ext96" : "Monitor of Ext96";
  }
  // The device the choice names in a box.
  std::string DeviceWords() const {
    if (Case().Device) return "\"" + Choice() + "\"";
    return Case().Output ? "the default output device" : "the default input device";
  }
  bool Opening() const { return Case().Output ? Form->ALAudioOut1->Opening() : Form->ALAudioIn1->Opening(); }
  bool PatienceBoxShows() const { return Form->PatienceBox() && Form->PatienceBox()->isVisible(); }
  bool InUse() const { return Case().Output ? Form->ALAudioOut1->IsOpen() : Form->ALAudioIn1->IsCapturing(); }
  // The choice is in effect: its component runs with it.
  bool InEffect() const {
    if (Opening() || !InUse()) return false;
    if (Case().Device) {
      const std::string name =
          Case().Output ? Form->ALAudioOut1->Device().DeviceName() : Form->ALAudioIn1->Device().DeviceName();
      return name == Choice();
    }
    const uint32_t rate = uint32_t(std::atoi(Case().Rate));
    return (Case().Output ? Form->ALSignalGen1->AudioFormat().GetSampleRate()
                          : Form->ALAudioIn1->AudioFormat().GetSampleRate()) == rate;
  }
  // Makes the window on a daemon of the case's own, measuring the tone.
  void Start() {
    Server = std::make_unique<OwnServer>();
    ASSERT_TRUE(Server->Ok) << "the test's daemon did not start";
    ASSERT_EQ(Server->Pactl("load-module module-null-sink sink_name=ext96 rate=96000 "
                            "sink_properties=device.description=Ext96"),
              0);
    // The daemon lists its devices within the bound (a loaded machine's
    // daemon may not at first), so that the window's lists hold them.
    ASSERT_TRUE(ProcessEventsUntil([] { return ListsExt96(); }, 20000)) << "the daemon does not list Ext96";
    Form = std::make_unique<TfmMain>([&](const QString& AText) { Errors.push_back(AText.toStdString()); });
    Form->show();
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_TRUE(StoppedWindowMeasuresTheTone(*Form, 30000)) << "the window does not measure";
    ASSERT_GE(List()->findText(QString::fromStdString(Choice())), 0);
    ASSERT_NE(List()->currentText().toStdString(), Choice());
  }
  // Chooses the case's entry (AEntry: another), and checks that the window
  // was held by one bound at the most.
  void ChooseIt(const std::string& AEntry = {}) {
    const std::string entry = AEntry.empty() ? Choice() : AEntry;
    const int index = List()->findText(QString::fromStdString(entry));
    ASSERT_GE(index, 0) << entry;
    double wall = 0;
    const double blocked = BlockedDuring([&] { Choose(List(), index); }, wall);
    GTEST_LOG_(INFO) << entry << " chosen: " << wall << " ms, of which blocked " << blocked << " ms";
    // The choice's calls to the server share one bound; the rest is the
    // window's own waits (see kNoServerWaitMs).
    EXPECT_LT(blocked, kAnswerBoundMs + kNoServerWaitMs);
  }
  // Once the choice's device and the other side are on Ext96, the tone goes
  // round again through Ext96: what the user gets from the choice.
  void CloseTheLoopOnExt96() {
    QComboBox* other = Case().Output ? Form->lstAudioInDevices : Form->lstAudioOutDevices;
    Choose(other, other->findText(Case().Output ? "Monitor of Ext96" : "Ext96"));
    EXPECT_TRUE(StoppedWindowMeasuresTheTone(*Form)) << "nothing comes back through Ext96";
  }
  void TearDown() override {
    if (Server && Server->Pid() > 0) kill(Server->Pid(), SIGCONT);
    Form.reset();
    DrainMainThreadCalls();
    Server.reset();
  }

  std::unique_ptr<OwnServer> Server;
  std::unique_ptr<TfmMain> Form;
  std::vector<std::string> Errors;
};

}  // namespace

TEST_P(StoppedServerWindow, AChoiceIsReportedNamingItsDeviceAndTakesEffectWhenTheServerAnswers) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  Start();
  if (HasFatalFailure()) return;
  const std::string shown = List()->currentText().toStdString();
  const pid_t pid = Server->Pid();
  ASSERT_GT(pid, 0);

  if (Case().What == Kind::Gone) {
    // The server goes away: the choice fails at once, named with why, and
    // with the device tried in its place (the default device, which waits
    // for the server it had rather than standing in with ALSA's default);
    // the window goes back.
    ASSERT_EQ(Server->Run("stop"), 0);
    ChooseIt();
    ASSERT_EQ(Errors.size(), 1u);
    const std::string side = Case().Output ? "output" : "input";
    EXPECT_EQ(Errors[0], "Can't open audio device. - 6 - 6\nCannot open " + DeviceWords() +
                             ": no sound server answered; the default " + side +
                             " device, tried in its place: no sound server answered.\nBack to \"" + shown +
                             "\", which is tried again until it opens.");
    EXPECT_EQ(List()->currentText().toStdString(), shown);
    // Back with its server (without Ext96): the window measures again by itself.
    ASSERT_EQ(Server->Run("start"), 0);
    EXPECT_TRUE(StoppedWindowMeasuresTheTone(*Form)) << "the window does not measure again";
    EXPECT_EQ(Errors.size(), 1u);
    return;
  }

  kill(pid, SIGSTOP);
  // 1.5 s: the streams have lost the server; 0.2 s: they wait on it.
  ProcessEventsFor(Case().StoppedForMs);
  const auto chosen = Clock::now();
  {
    EventLoopWaits waits;
    // Choices back and forth (each choice's open waits for its turn: they
    // pile up no connections on the stopped server, which would refuse the
    // next ones as if it were gone); the last one is the case's.
    for (int i = Case().Choices - 1; i > 0; --i) {
      ChooseIt(i % 2 ? shown : std::string());
      EXPECT_TRUE(Errors.empty()) << Errors.front();
    }
    ChooseIt();
    // Not a failure: the choice goes on, and the list shows it.
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_EQ(List()->currentText().toStdString(), Choice());
    EXPECT_TRUE(Opening());
    if (Case().What == Kind::Stopped) {
      // The rest of the stop: the patience box 3 s after the choice went on
      // in the background, the choice still going on; the devices are tried
      // off the window's thread.
      ASSERT_TRUE(ProcessEventsUntil([&] { return PatienceBoxShows(); }, 8000));
      GTEST_LOG_(INFO) << "the box came " << MsSince(chosen) << " ms after the choice";
      EXPECT_GE(MsSince(chosen), 3000.0);
      EXPECT_EQ(Form->PatienceBox()->text().toStdString(),
                "Can't open audio device. - 6 - 6\nCannot open " + DeviceWords() +
                    ": the sound server has not answered.\nThe choice takes effect as soon as the device answers.");
      EXPECT_TRUE(Errors.empty()) << Errors.front();
      EXPECT_TRUE(Opening());
      EXPECT_EQ(List()->currentText().toStdString(), Choice());
      // Tries of the other stream's device, off the window's thread too.
      ProcessEventsFor(1000);
    } else {
      // A busy server: it answers before the patience is over.
      ProcessEventsFor(1000);
    }
    GTEST_LOG_(INFO) << "longest wait of the window's thread during the stop: " << waits.LongestBlockedMs()
                     << " ms (longest gap " << waits.LongestWallMs() << " ms)";
    EXPECT_LT(waits.LongestBlockedMs(), kNoServerWaitMs);
  }

  kill(pid, SIGCONT);
  const auto back = Clock::now();
  // When the server answers again: a client of its own asks it (the
  // connections made during the stop, the choice's among them, come first).
  std::atomic<double> answered{-1.0};
  std::thread probe([&] {
    if (Server->Pactl("info") == 0) answered = MsSince(back);
  });
  // The choice's open answers as soon as the server does.
  const bool inEffect = ProcessEventsUntil([&] { return InEffect(); }, 20000);
  const double after = MsSince(back);
  probe.join();
  ASSERT_TRUE(inEffect) << "the choice does not take effect: opening " << Opening() << ", in use " << InUse()
                        << ", errors " << Errors.size();
  GTEST_LOG_(INFO) << "in effect " << after << " ms after the continue; the server answered a client after "
                   << answered.load() << " ms";
  ASSERT_GE(answered.load(), 0.0) << "the server does not answer";
  // Once the server answers, the component's thread takes the choice's open
  // at once and the window puts it to use at the next turn of its loop: no
  // try interval, no patience between.  Both threads share two loaded cores
  // with the server, hence a second.
  EXPECT_LT(after - answered.load(), 1000.0);
  EXPECT_EQ(List()->currentText().toStdString(), Choice());
  if (Case().Device) {
    CloseTheLoopOnExt96();
  } else {
    EXPECT_TRUE(StoppedWindowMeasuresTheTone(*Form)) << "fundamental " << Form->LastFigures(0).Fundamental;
    // The capture runs at the rate the window thinks: the tone reads 1000 Hz.
    EXPECT_TRUE(ProcessEventsUntil(
        [&] { return Form->lblMaxLevelFreq_L->text() == QString::fromUtf8("Max à 1000 Hz"); }, 5000))
        << Form->lblMaxLevelFreq_L->text().toStdString();
  }
  if (Case().What == Kind::ShortStop) {
    // No box ever: not even once the patience (3 s) would have been over.
    const int past = int(3300.0 - MsSince(chosen));
    ProcessEventsFor(std::max(0, past));
    EXPECT_FALSE(PatienceBoxShows());
  } else {
    // The patience box went once the choice took effect.
    EXPECT_TRUE(ProcessEventsUntil([&] { return !PatienceBoxShows(); }, 1000));
  }
  EXPECT_TRUE(Errors.empty()) << Errors.front();
  // What the user sees once back, beside the window tests' screenshots.
  EXPECT_TRUE(ProcessEventsUntil([&] { return Form->lblFondamental_L->text() == "-18 dB"; }, 5000));
  const std::filesystem::path artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "app";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(Form->grab().save(
      QString::fromStdString((artifacts / ("korvelt-after-stop-" + std::string(Case().Name) + ".png")).string())));
}

INSTANTIATE_TEST_SUITE_P(
    Choices, StoppedServerWindow,
    ::testing::Values(ChoiceCase{"OutputRate", Kind::Stopped, true, false, "44100 Hz", 1500},
                      ChoiceCase{"OutputDevice", Kind::Stopped, true, true, "", 1500},
                      ChoiceCase{"OutputDeviceAtOnce", Kind::Stopped, true, true, "", 200},
                      ChoiceCase{"InputRate", Kind::Stopped, false, false, "44100 Hz", 1500},
                      ChoiceCase{"InputDevice", Kind::Stopped, false, true, "", 1500},
                      ChoiceCase{"InputDeviceAtOnce", Kind::Stopped, false, true, "", 200},
                      ChoiceCase{"InputRateDuringAShortStop", Kind::ShortStop, false, false, "96000 Hz", 300},
                      ChoiceCase{"OutputDeviceDuringAShortStop", Kind::ShortStop, true, true, "", 300},
                      ChoiceCase{"OutputDeviceBackAndForth", Kind::Stopped, true, true, "", 1500, 9},
                      ChoiceCase{"OutputDeviceWhileGone", Kind::Gone, true, true, "", 0},
                      ChoiceCase{"InputDeviceWhileGone", Kind::Gone, false, true, "", 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

// Lets a stopped daemon go on, whatever ends the test.
struct ContinueAtEnd {
  pid_t Pid;
  ~ContinueAtEnd() {
    if (Pid > 0) kill(Pid, SIGCONT);
  }
};

}  // namespace

// A server stopped when the window starts: the device listings do not
// answer within the bound, so both lists come up empty and the output stays
// closed.  While the server stays stopped the lists are asked for again
// without holding the window's thread; once it answers, both lists fill and
// show the default devices, the output opens, and the tone goes round
// through the server.
TEST(StoppedServerAtStart, TheListsFillAndTheToneIsMeasuredOnceTheServerAnswers) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  // Asked by a client of its own: the wave layer has listed nothing yet, as
  // at a program's start.
  ASSERT_TRUE(ProcessEventsUntil([&] { return server.Pactl("list short sinks") == 0; }, 20000))
      << "the daemon does not answer";
  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGSTOP);
  const ContinueAtEnd goOn{pid};
  std::vector<std::string> errors;
  std::unique_ptr<TfmMain> form;
  double wall = 0;
  const double blocked = BlockedDuring(
      [&] {
        form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
        form->show();
      },
      wall);
  GTEST_LOG_(INFO) << "the window was made in " << wall << " ms, of which blocked " << blocked << " ms";
  EXPECT_EQ(form->lstAudioOutDevices->count(), 0);
  EXPECT_EQ(form->lstAudioInDevices->count(), 0);
  EXPECT_FALSE(form->ALAudioOut1->IsOpen());
  bool sawPatience = false;
  std::string patienceText;
  {
    EventLoopWaits waits;
    ProcessEventsUntil(
        [&] {
          if (form->PatienceBox() && form->PatienceBox()->isVisible()) {
            sawPatience = true;
            patienceText = form->PatienceBox()->text().toStdString();
          }
          return false;
        },
        5000);
    GTEST_LOG_(INFO) << "longest wait of the window's thread during the stop: " << waits.LongestBlockedMs()
                     << " ms (longest gap " << waits.LongestWallMs() << " ms)";
    EXPECT_LT(waits.LongestBlockedMs(), kNoServerWaitMs);
  }
  EXPECT_EQ(form->lstAudioOutDevices->count(), 0);
  kill(pid, SIGCONT);
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return form->lstAudioOutDevices->count() > 0 && form->lstAudioInDevices->count() > 0; }, 20000))
      << "the lists stay empty";
  EXPECT_EQ(form->lstAudioOutDevices->currentText().toStdString(), "Korvelt loop");
  EXPECT_EQ(form->lstAudioInDevices->currentText().toStdString(), "Monitor of Korvelt loop");
  EXPECT_TRUE(StoppedWindowMeasuresTheTone(*form, 30000)) << "the window does not measure";
  // No error box; the one box the stop brings is the patience box: the
  // capture, started as the window loads, waited past its patience (the
  // lists' tries say nothing), in words for an open the window made itself;
  // it goes once the capture runs.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(sawPatience);
  EXPECT_EQ(patienceText,
            "Can't open audio device. - 6 - 6\nCannot open the default input device: the sound server has not "
            "answered.\nThe window uses the device as soon as it answers.");
  EXPECT_TRUE(ProcessEventsUntil([&] { return !form->PatienceBox()->isVisible(); }, 1000));
  // What the user sees once the server answers, beside the window tests' screenshots.
  EXPECT_TRUE(ProcessEventsUntil([&] { return form->lblFondamental_L->text() == "-18 dB"; }, 5000));
  const std::filesystem::path artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "app";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(form->grab().save(
      QString::fromStdString((artifacts / "korvelt-started-on-a-stopped-server.png").string())));
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace kvtest
