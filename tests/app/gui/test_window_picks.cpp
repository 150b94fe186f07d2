// Choices in the window whose device takes its time (a stalled device of the
// loopback: its opens wait until it is let go): the handler returns within
// the wave layer's bound with no box, the list shows the choice, and the
// choice takes effect once the device answers; if it then fails, the box
// names the device and why, and the window goes back to what it replaced
// (and says so); if the device says nothing for the patience, the patience
// box says that while the choice goes on.
#include "thread_waits.h"
#include "window_test_support.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Output 0 plays into both inputs; output 1 into none (what it plays is
// recorded by the loopback).
class WindowPicks : public WindowOnLoopback {
protected:
  void SetUp() override {
    WindowOnLoopback::SetUp();
    Loop->Pair(0, 1, std::chrono::milliseconds(5));
  }
  void TearDown() override {
    for (auto dir : {wave::WaveDirection::Output, wave::WaveDirection::Input}) {
      for (int d = 0; d < 2; ++d) Loop->StallDevice(dir, d, false);
    }
    WindowOnLoopback::TearDown();
  }
  // The window measures the tone afresh.
  // Chooses AIndex in AList with the device ADevice of ADir stalled, and
  // checks what the user sees meanwhile: the window back within the bound,
  // no box, the list on the choice.
  void ChooseStalled(QComboBox* AList, int AIndex, wave::WaveDirection ADir, int ADevice) {
    Loop->StallDevice(ADir, ADevice, true);
    double wall = 0;
    const double held = BlockedDuring([&] { Choose(AList, AIndex); }, wall);
    // One bound (500 ms), and the window's own waits (threads ending,
    // locks), which a loaded machine stretches to some tens of milliseconds.
    EXPECT_LT(held, 500.0 + 250.0) << wall << " ms in all";
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_EQ(AList->currentIndex(), AIndex);
  }
};

struct PicksSideCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const PicksSideCase& c) { return o << c.Name; }
class WindowPicksOf : public WindowPicks, public ::testing::WithParamInterface<PicksSideCase> {
protected:
  bool Output() const { return GetParam().Output; }
  wave::WaveDirection Dir() const { return Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  QComboBox* List() const {
    if (Output()) return Form->lstAudioOutDevices;
    return Form->lstAudioInDevices;
  }
  bool Opening() const { return Output() ? Form->ALAudioOut1->Opening() : Form->ALAudioIn1->Opening(); }
  bool InUse(int ADevice) const { return Loop->OpenStreams(Dir(), ADevice) == 1; }
  std::string Picked() const { return Output() ? "Loopback Out 2" : "Loopback In 2"; }
  std::string Previous() const { return Output() ? "Loopback Out" : "Loopback In"; }
  // What the second device gives the user: the tone played on output 1 (the
  // loopback keeps what it played), or the tone measured from input 1.
  void ExpectTheSecondDeviceWorks() {
    if (Output()) {
      Loop->ClearPlayed(1);
      ASSERT_TRUE(ProcessEventsUntil([&] { return Loop->Played(1).size() >= 4 * 4096; }, 20000));
      const auto played = Loop->Played(1);
      const auto* p = reinterpret_cast<const int16_t*>(played.data());
      int16_t peak = 0;
      for (size_t i = 0; i < played.size() / 2; ++i) peak = std::max<int16_t>(peak, p[i]);
      EXPECT_NEAR(peak, 4095, 1) << "the tone's peak";
    } else {
      EXPECT_TRUE(MeasuresTheTone());
    }
  }
};

}  // namespace

// The device answers a moment after the bound: the choice takes effect then,
// with no box.
TEST_P(WindowPicksOf, ADeviceThatAnswersLateIsTakenWithoutABox) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  ChooseStalled(List(), 1, Dir(), 1);
  EXPECT_TRUE(Opening());
  ProcessEventsFor(200);
  Loop->StallDevice(Dir(), 1, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return InUse(1) && !Opening(); }, 10000));
  EXPECT_EQ(List()->currentText().toStdString(), Picked());
  ExpectTheSecondDeviceWorks();
  ProcessEventsFor(100);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// The device fails once it answers: the box names it and why, the window
// goes back to the device before and says so, and that device plays again.
TEST_P(WindowPicksOf, ADeviceThatFailsLateIsReportedAndTheWindowGoesBack) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  ChooseStalled(List(), 1, Dir(), 1);
  Loop->FailDevice(Dir(), 1);
  Loop->StallDevice(Dir(), 1, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Errors.empty(); }, 10000));
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], "Can't open audio device. - 6 - 6\nCannot open \"" + Picked() +
                           "\": no such device, or it does not answer.\nBack to \"" + Previous() + "\".");
  EXPECT_EQ(List()->currentIndex(), 0);
  EXPECT_TRUE(InUse(0));
  EXPECT_TRUE(MeasuresTheTone());
  EXPECT_EQ(Errors.size(), 1u);
}

// The device says nothing for the patience: the patience box says so, once,
// and the choice goes on; once the device answers it takes effect and the
// box goes, with no error box at any time.
TEST_P(WindowPicksOf, ADeviceSilentForThePatienceIsReportedOnceAndStillTaken) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  Form->ALAudioOut1->SetOpenPatience(300);
  Form->ALAudioIn1->SetOpenPatience(300);
  ChooseStalled(List(), 1, Dir(), 1);
  const auto shows = [&] { return Form->PatienceBox() && Form->PatienceBox()->isVisible(); };
  ASSERT_TRUE(ProcessEventsUntil(shows, 10000));
  EXPECT_EQ(Form->PatienceBox()->text().toStdString(),
            "Can't open audio device. - 6 - 6\nCannot open \"" + Picked() +
                "\": the device has not answered.\nThe choice takes effect as soon as the device answers.");
  EXPECT_TRUE(Opening());
  EXPECT_EQ(List()->currentText().toStdString(), Picked());
  ProcessEventsFor(600);
  Loop->StallDevice(Dir(), 1, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return InUse(1) && !Opening(); }, 10000));
  EXPECT_TRUE(ProcessEventsUntil([&] { return !shows(); }, 1000));
  ExpectTheSecondDeviceWorks();
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// The device picked goes while its open waits (as with a sound server that
// ends), then the devices are listed without it.
class WindowPicksOfGone : public WindowPicksOf {
protected:
  // Picks the second device while it stalls, then takes it away; it comes
  // back after AReturnsAfterMs (-1: never).  All along the list names the
  // pick while it is pending (with a box saying so once its patience, 0.3 s
  // here, is over), or the device in effect: the pick's once it took
  // effect, the one gone back to once a failure box said so.  Answers when
  // the failure box came (seconds after the device went), or -1.
  double PickAndLoseTheDevice(int AReturnsAfterMs) {
    Form->ALAudioOut1->SetOpenPatience(300);
    Form->ALAudioIn1->SetOpenPatience(300);
    ChooseStalled(List(), 1, Dir(), 1);
    const auto shows = [&] { return Form->PatienceBox() && Form->PatienceBox()->isVisible(); };
    EXPECT_TRUE(ProcessEventsUntil(shows, 10000)) << "no patience box";
    wave::TLoopbackDevice first;
    first.Name = Previous();
    first.Rates = {44100, 48000};
    wave::TLoopbackDevice second = first;
    second.Name = Picked();
    Loop->SetDevices(Dir(), {first}, 0);
    const auto gone = Clock::now();
    // What the list names, and whether that is true: a state that lasts
    // the window's 100 ms display pace (an answer and its box come one turn
    // of the event loop apart).
    std::string untrue;
    std::optional<Clock::time_point> since;
    const auto check = [&] {
      const std::string shown = List()->currentText().toStdString();
      const bool boxSaysSo = shows() && Form->PatienceBox()->text().toStdString().find("\"" + Picked() + "\"") !=
                                            std::string::npos;
      const bool pending = Opening() && shown == Picked() && boxSaysSo;
      const bool inEffect = !Opening() && shown == Picked() && InUse(1);
      const bool wentBack = !Opening() && shown == Previous() && InUse(0) && !Errors.empty();
      if (pending || inEffect || wentBack) {
        since.reset();
        return;
      }
      if (!since) since = Clock::now();
      if (Clock::now() - *since < std::chrono::milliseconds(100) || !untrue.empty()) return;
      untrue = "at " + std::to_string(SecondsSince(gone)) + " s the list names \"" + shown + "\" (pending " +
               std::to_string(Opening()) + ", box \"" + (shows() ? Form->PatienceBox()->text().toStdString() : "") +
               "\", errors " + std::to_string(Errors.size()) + ")";
    };
    const auto watch = [&](const std::function<bool()>& AUntil, int AMs) {
      return ProcessEventsUntil(
          [&] {
            check();
            return AUntil();
          },
          AMs);
    };
    // The box says what holds the pick up now.
    const std::string missing = "Can't open audio device. - 6 - 6\nCannot open \"" + Picked() +
                                "\": no such device yet.\nThe choice takes effect as soon as the device answers.";
    EXPECT_TRUE(watch([&] { return shows() && Form->PatienceBox()->text().toStdString() == missing; }, 3000))
        << (shows() ? Form->PatienceBox()->text().toStdString() : std::string("no box"));
    double failedAt = -1;
    if (HasFailure()) return failedAt;
    if (AReturnsAfterMs >= 0) {
      watch([] { return false; }, AReturnsAfterMs - int(SecondsSince(gone) * 1000));
      EXPECT_TRUE(Opening()) << "the pick ended before its device came back";
      Loop->SetDevices(Dir(), {first, second}, 0);
      if (!Output()) Loop->Pair(0, 1, std::chrono::milliseconds(5));
      EXPECT_TRUE(watch([&] { return InUse(1) && !Opening(); }, 10000)) << "the pick does not take effect";
      EXPECT_TRUE(watch([&] { return !shows(); }, 1000)) << "the patience box stays";
    } else {
      EXPECT_TRUE(watch([&] { return !Errors.empty(); }, 20000)) << "no failure box";
      failedAt = SecondsSince(gone);
      EXPECT_TRUE(watch([&] { return InUse(0) && !shows(); }, 2000));
    }
    watch([] { return false; }, 300);
    EXPECT_EQ(untrue, "");
    return failedAt;
  }
  static double SecondsSince(Clock::time_point AStart) {
    return std::chrono::duration<double>(Clock::now() - AStart).count();
  }
};

// The device comes back 1.5 s after it went: the pick takes effect then,
// with no failure box, and the patience box goes.
TEST_P(WindowPicksOfGone, APickWhoseDeviceGoesWhileItWaitsTakesEffectWhenTheDeviceComesBack) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  PickAndLoseTheDevice(1500);
  if (HasFailure()) return;
  EXPECT_EQ(List()->currentText().toStdString(), Picked());
  ExpectTheSecondDeviceWorks();
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// The device never comes back: 10 s after the devices are listed without
// it, the failure box names it, says why and what the window went back to,
// which the list shows and which plays again.
TEST_P(WindowPicksOfGone, APickWhoseDeviceStaysGoneFailsTenSecondsLaterAndTheWindowGoesBack) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  const double failedAt = PickAndLoseTheDevice(-1);
  if (HasFailure()) return;
  GTEST_LOG_(INFO) << "the failure box came " << failedAt << " s after the device went";
  // The devices are listed without it at the first try after it went (a
  // second apart at the most), and the window shows the box at its next turn.
  EXPECT_GE(failedAt, 10.0);
  EXPECT_LT(failedAt, 10.0 + 1.0 + 1.0);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], "Can't open audio device. - 6 - 6\nCannot open \"" + Picked() + "\": no such device.\nBack to \"" +
                           Previous() + "\".");
  EXPECT_EQ(List()->currentText().toStdString(), Previous());
  EXPECT_TRUE(InUse(0));
  EXPECT_TRUE(MeasuresTheTone());
  EXPECT_EQ(Errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowPicksOfGone,
                         ::testing::Values(PicksSideCase{"Output", true}, PicksSideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<PicksSideCase>& AInfo) { return std::string(AInfo.param.Name); });

INSTANTIATE_TEST_SUITE_P(Sides, WindowPicksOf,
                         ::testing::Values(PicksSideCase{"Output", true}, PicksSideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<PicksSideCase>& AInfo) { return std::string(AInfo.param.Name); });

// A format whose device answers late with a failure: the box says why and
// that the window went back to the format before; the lists show it, and
// the window measures again once the device is back.
TEST_F(WindowPicks, AFormatThatFailsLateGoesBack) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  const struct {
    const char* Name;
    QComboBox* List;
    wave::WaveDirection Dir;
    const char* Box;
  } table[] = {
      {"generator rate", Form->cbAudioGenSampleRate, wave::WaveDirection::Output,
       "Can't open audio device. - 6 - 6\nCannot open the default output device: no such device, or it does not "
       "answer.\nBack to 48000 Hz, which is tried again until it opens."},
      {"input rate", Form->cbAudioInSampleRate, wave::WaveDirection::Input,
       "Can't open audio device. - 6 - 6\nCannot open the default input device: no such device, or it does not "
       "answer.\nBack to 48000 Hz, which is tried again until it opens."},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    Errors.clear();
    ChooseStalled(c.List, 0, c.Dir, 0);  // 44100 Hz
    EXPECT_EQ(c.List->currentText().toStdString(), "44100 Hz");
    Loop->FailDevice(c.Dir, 0);
    Loop->StallDevice(c.Dir, 0, false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Errors.empty(); }, 10000));
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0], c.Box);
    EXPECT_EQ(c.List->currentText().toStdString(), "48000 Hz");
    Loop->ClearFaults();
    EXPECT_TRUE(MeasuresTheTone());
    EXPECT_EQ(Form->ALSignalGen1->AudioFormat().GetSampleRate(), 48000u);
    EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), 48000u);
    EXPECT_EQ(Errors.size(), 1u);
  }
}

}  // namespace kvtest
