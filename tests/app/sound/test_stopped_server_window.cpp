// The window on the sound server fixture's daemon while the server is
// stopped (SIGSTOP): a device or format chosen meanwhile (once the streams
// have lost the server, or while they still wait on it) holds the main
// thread one answer bound at the most and is reported; for the rest of the
// stop the window's event loop runs without a gap worth seeing (the
// components try their devices off the main thread); and once the server
// goes on (SIGCONT) the window measures the tone again within a second.
#include "../gui/window_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/wave/WaveApi.h"
#include "temp_dir_support.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point AStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// The fixture's daemon, from PULSE_SERVER (unix:DIR/native, its process id
// in DIR/pid); continued whatever the test does.
class FixtureServer {
public:
  FixtureServer() {
    const char* s = std::getenv("PULSE_SERVER");
    const std::string server = s ? s : "";
    if (server.rfind("unix:", 0) != 0 || server.size() <= 12) return;
    std::ifstream(server.substr(5, server.size() - 5 - 7) + "/pid") >> Pid;
  }
  ~FixtureServer() { Continue(); }
  void Stop() const { kill(Pid, SIGSTOP); }
  void Continue() const {
    if (Pid > 0) kill(Pid, SIGCONT);
  }
  pid_t Pid = 0;
};

// Nanoseconds the calling thread has spent waiting for a CPU (runnable but
// not running), from /proc/thread-self/schedstat; 0 where it is not kept.
int64_t RunQueueWaitNs() {
  std::ifstream f("/proc/thread-self/schedstat");
  int64_t onCpu = 0, waiting = 0;
  f >> onCpu >> waiting;
  return f ? waiting : 0;
}

// The longest time the event loop went without running a 10 ms timer, less
// the time the main thread only waited for a CPU meanwhile (a loaded
// machine's doing, not the program's): what held the main thread itself.
class EventLoopGaps {
public:
  EventLoopGaps() {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const qint64 now = FClock.elapsed();
      const int64_t waiting = RunQueueWaitNs();
      if (FLast >= 0) {
        FLongestWall = std::max(FLongestWall, now - FLast);
        FLongest = std::max(FLongest, now - FLast - (waiting - FLastWaiting) / 1000000);
      }
      FLast = now;
      FLastWaiting = waiting;
    });
    FClock.start();
    FTimer.start(10);
  }
  qint64 LongestMs() const { return FLongest; }
  qint64 LongestWallMs() const { return FLongestWall; }

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = -1;
  int64_t FLastWaiting = 0;
  qint64 FLongest = 0;
  qint64 FLongestWall = 0;
};

void Choose(QComboBox* ACombo, int AIndex) {
  ACombo->setCurrentIndex(AIndex);
  emit ACombo->activated(AIndex);
}

const double kTone = 20.0 * std::log10(4095.0 / 32767.0);

// The window has computed a frame since ASeen whose fundamental reads the tone.
bool ReadsTheTone(TfmMain& AForm, uint64_t ASeen) {
  const auto f = AForm.LastFigures(0);
  return f.Count > ASeen && std::fabs(f.Fundamental - kTone) < 0.5;
}

struct ChoiceCase {
  const char* Name;
  std::function<QComboBox*(TfmMain&)> List;
  int Index;
  int StoppedForMs;  // how long the server has been stopped when the choice is made
};
std::ostream& operator<<(std::ostream& o, const ChoiceCase& c) { return o << c.Name; }

class StoppedServerWindow : public ::testing::TestWithParam<ChoiceCase> {};

}  // namespace

TEST_P(StoppedServerWindow, AChoiceHoldsTheMainThreadOneBoundAndTheWindowMeasuresAgainWithinASecond) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  FixtureServer server;
  ASSERT_GT(server.Pid, 0) << "no process id of the sound server fixture";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(ProcessEventsUntil([&] { return ReadsTheTone(*form, 2); }, 30000)) << "the window does not measure";
  QComboBox* list = GetParam().List(*form);
  const QString shown = list->currentText();

  server.Stop();
  // 1.5 s: the streams have lost the server; 0.2 s: they wait on it.
  ProcessEventsFor(GetParam().StoppedForMs);
  const auto t0 = Clock::now();
  Choose(list, GetParam().Index);
  const double held = MsSince(t0);
  GTEST_LOG_(INFO) << GetParam().Name << " chosen during the stop: " << held << " ms";
  EXPECT_LT(held, kv::wave::kWaveAnswerBoundMs + 250.0);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(list->currentText(), shown);  // the list shows what is in effect

  // The rest of the stop: the devices are tried off the main thread.
  {
    EventLoopGaps gaps;
    ProcessEventsFor(6000);
    GTEST_LOG_(INFO) << "longest gap of the event loop during the stop: " << gaps.LongestMs() << " ms ("
                     << gaps.LongestWallMs() << " ms with the waits for a CPU)";
    EXPECT_LT(gaps.LongestMs(), 100);
  }

  const uint64_t seen = form->LastFigures(0).Count;
  server.Continue();
  const auto back = Clock::now();
  const bool measures = ProcessEventsUntil([&] { return ReadsTheTone(*form, seen); }, 10000);
  const double after = MsSince(back);
  GTEST_LOG_(INFO) << "measuring again " << after << " ms after the continue";
  EXPECT_TRUE(measures) << "fundamental " << form->LastFigures(0).Fundamental;
  EXPECT_LT(after, 1000.0);
  EXPECT_EQ(errors.size(), 1u);

  // What the user sees once back.
  ProcessEventsFor(500);
  const TTempDir dir("kv-stopped-server");
  const QString shot = QString::fromStdString(dir.File("korvelt-after-stop.png"));
  EXPECT_TRUE(form->grab().save(shot));
  EXPECT_GT(std::filesystem::file_size(shot.toStdString()), 0u);
  EXPECT_EQ(form->lblFondamental_L->text(), "-18 dB");
  form.reset();
  DrainMainThreadCalls();
}

INSTANTIATE_TEST_SUITE_P(
    Choices, StoppedServerWindow,
    ::testing::Values(
        ChoiceCase{"OutputRate", [](TfmMain& f) { return static_cast<QComboBox*>(f.cbAudioGenSampleRate); }, 0, 1500},
        ChoiceCase{"OutputDevice", [](TfmMain& f) { return static_cast<QComboBox*>(f.lstAudioOutDevices); }, 0, 1500},
        ChoiceCase{"OutputDeviceAtOnce", [](TfmMain& f) { return static_cast<QComboBox*>(f.lstAudioOutDevices); }, 0, 200},
        ChoiceCase{"InputRate", [](TfmMain& f) { return static_cast<QComboBox*>(f.cbAudioInSampleRate); }, 0, 1500},
        ChoiceCase{"InputDevice", [](TfmMain& f) { return static_cast<QComboBox*>(f.lstAudioInDevices); }, 0, 1500},
        ChoiceCase{"InputDeviceAtOnce", [](TfmMain& f) { return static_cast<QComboBox*>(f.lstAudioInDevices); }, 0, 200}),
    [](const ::testing::TestParamInfo<ChoiceCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
