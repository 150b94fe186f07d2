// The window when the device a side stands on goes while in use (a USB card
// unplugged, a sink unloaded), and when another program moves the side's
// stream, on the loopback in real time with the window's own boxes (a device
// wait of 3 s, and the 1 s a sound server lets pass before a stream's lost
// device is tried again), output and input alike:
// - the device goes: within 1 s the error box says it is not there and that
//   the side does nothing until it is back, or for 3 s; the list still names
//   it, and nothing of the side runs on another device meanwhile (the
//   figures read dashes);
// - not before those 3 s, the default device stands in: the box names it as
//   the list does, the list names it, and the side plays or records there;
// - the device comes back: within 3 s the side runs on it again, the list
//   names it and the box is gone;
// - the box closed by the user while the device is missing stays closed
//   until the default stands in; closed while the default stands in, it
//   stays closed when only the device in its place changes (the server
//   moves that stream), while a box that stands names the new one;
// - the device back as the server's default, which moves the stream in its
//   place onto it: the box never names the device as its own stand-in, and
//   goes;
// - a move by another program is followed without a box: the list names the
//   device moved to, and the next format pick opens that one.
#include "device_lost_support.h"

#include <optional>

namespace kvtest {
namespace {

class WindowDeviceLost : public DeviceLostWindow, public ::testing::WithParamInterface<SideCase> {
protected:
  void SetUp() override {
    FSide = &GetParam();
    DeviceLostWindow::SetUp();
  }
  // The side on device 0, which goes, and the default standing in for it.
  void StandIn() {
    StartOnTheOwnDevice();
    if (HasFatalFailure()) return;
    Unplug();
    ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == Side().InPlace; }, int(kDeviceWaitMs) + 5000))
        << "the box reads: " << BoxText();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Listed() == Side().Default && Streams(kDefault) == 1; }, 2000))
        << "the list names \"" << Listed() << "\"";
  }
  std::string InPlaceOf(const std::string& AStandIn) const {
    return "\"" + std::string(Side().Own) + "\" is not there.\nThe window uses \"" + AStandIn +
           "\" in its place until it is back.";
  }
};

// Tries of a lost device 3 s apart: the stream in place runs on the device
// back for most of that before the window's own try takes it.
class WindowDeviceBackAsDefault : public WindowDeviceLost {
protected:
  void SetUp() override {
    FRecovery = 3000ms;
    WindowDeviceLost::SetUp();
  }
};

}  // namespace

// The device goes while in use, the default stands in after the device wait,
// and the device comes back.
TEST_P(WindowDeviceLost, ADeviceLostIsToldStoodInForAndTakenBack) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  const Clock::time_point unplugged = Unplug();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.Missing; }, 1000))
      << "within 1 s the box reads: " << BoxText();
  EXPECT_TRUE(SaveWindowWithBoxes(*Form, std::string("korvelt-device-lost-missing-") + c.Name + ".png"));
  EXPECT_EQ(WatchWhileMissing(unplugged), "");

  // The default stands in, not before the wait is over.
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != c.Missing; }, int(kDeviceWaitMs) + 5000))
      << "the box still reads: " << BoxText();
  EXPECT_GE(Since(unplugged), kDeviceWaitMs / 1000.0);
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Listed() == c.Default && Streams(kDefault) == 1; }, 2000))
      << "the list names \"" << Listed() << "\", streams on the default: " << Streams(kDefault);
  EXPECT_EQ(Streams(kOwn), 0);
  if (Output()) {
    // The default plays the window's tone.
    Loop->ClearPlayed(kDefault);
    EXPECT_TRUE(ProcessEventsUntil([&] { return Loop->Played(kDefault).size() >= 4 * 4096; }, 10000));
    EXPECT_NEAR(Peak16(Loop->Played(kDefault)), 4095, 1) << "the tone's peak on " << c.Default;
  } else {
    // The window measures the default's signal.
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
          const auto f = Form->LastFigures(0);
          return Form->lblFondamental_L->text().toStdString() == "-30 dB" &&
                 std::fabs(f.Fundamental - kDefaultSignalDb) < 0.5;
        },
        10000))
        << Figures();
  }
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(SaveWindowWithBoxes(*Form, std::string("korvelt-device-lost-in-place-") + c.Name + ".png"));

  // The device comes back.
  Loop->UnplugDevice(Dir(), kOwn, false);
  const Clock::time_point plugged = Clock::now();
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0 && Listed() == c.Own && BoxText() == kNoBox; }, 3000))
      << "after " << Since(plugged) << " s: streams on " << c.Own << ": " << Streams(kOwn) << ", on the default: "
      << Streams(kDefault) << "; the list names \"" << Listed() << "\"; the box: " << BoxText();
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.Own << " again";
  EXPECT_EQ(BoxText(), kNoBox);
}

// The user closes the box while the device is missing: it does not come
// back while nothing changes, and does when the default stands in.
TEST_P(WindowDeviceLost, ABoxClosedWhileTheDeviceIsMissingComesBackWithTheStandIn) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  const Clock::time_point unplugged = Unplug();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.Missing; }, 1000))
      << "within 1 s the box reads: " << BoxText();
  QAbstractButton* ok = Form->ErrorBox()->button(QMessageBox::Ok);
  ASSERT_NE(ok, nullptr);
  ok->click();
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 1000)) << BoxText();
  EXPECT_EQ(WatchWhileMissing(unplugged, true), "");
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, int(kDeviceWaitMs) + 5000))
      << "the box does not come back";
  EXPECT_GE(Since(unplugged), kDeviceWaitMs / 1000.0);
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Listed() == c.Default && Streams(kDefault) == 1; }, 2000))
      << "the list names \"" << Listed() << "\"";
}

// The default stands in; the server moves the stream in its place to device
// 2 (its default changed): a box that stands names device 2 as the list
// does.  Closed by the user, the box stays closed when the server moves that
// stream back: only the device in the place changed.
TEST_P(WindowDeviceLost, ABoxClosedStaysClosedWhenOnlyTheDeviceInItsPlaceChanges) {
  const SideCase& c = GetParam();
  StandIn();
  if (HasFatalFailure()) return;
  Loop->MoveStreams(Dir(), kDefault, kMovedTo);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Listed() == c.MovedTo && BoxText() == InPlaceOf(c.MovedTo); }, 1000))
      << "the list names \"" << Listed() << "\"; the box reads: " << BoxText();
  QAbstractButton* ok = Form->ErrorBox()->button(QMessageBox::Ok);
  ASSERT_NE(ok, nullptr);
  ok->click();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 1000)) << BoxText();
  Loop->MoveStreams(Dir(), kMovedTo, kDefault);
  const Clock::time_point moved = Clock::now();
  std::string shown;
  const auto watch = [&] {
    if (shown.empty() && BoxText() != kNoBox) shown = "at " + std::to_string(Since(moved)) + " s: " + BoxText();
  };
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        watch();
        return Listed() == c.Default;
      },
      1000))
      << "the list names \"" << Listed() << "\"";
  ProcessEventsUntil(
      [&] {
        watch();
        return false;
      },
      1500);
  EXPECT_EQ(shown, "") << "the box came back";
  EXPECT_EQ(Streams(kDefault), 1);
}

// The default stands in; the device comes back as the server's default,
// which moves the stream in its place onto it: from then on the box never
// says the device stands in for itself, and goes within a second (the side
// runs on its device), before the window's own try of the device takes it,
// up to 3 s later; then that try takes it.
TEST_P(WindowDeviceBackAsDefault, ADeviceIsNeverItsOwnStandIn) {
  const SideCase& c = GetParam();
  StandIn();
  if (HasFatalFailure()) return;
  Loop->UnplugDevice(Dir(), kOwn, false);
  Loop->MoveStreams(Dir(), kDefault, kOwn);
  const Clock::time_point moved = Clock::now();
  const std::string itself = InPlaceOf(c.Own);
  std::string untrue;
  std::optional<double> gone;
  ProcessEventsUntil(
      [&] {
        const std::string box = BoxText();
        const double t = Since(moved);
        if (box == itself && untrue.empty()) untrue = "at " + std::to_string(t) + " s the box reads: " + box;
        if (!gone && box == kNoBox) gone = t;
        if (gone && box != kNoBox && untrue.empty()) untrue = "at " + std::to_string(t) + " s the box came back: " + box;
        return false;
      },
      2000);
  EXPECT_EQ(untrue, "");
  ASSERT_TRUE(gone) << "the box reads: " << BoxText();
  EXPECT_LE(*gone, 1.0);
  EXPECT_EQ(Listed(), c.Own);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0; }, 3000))
      << "streams on " << c.Own << ": " << Streams(kOwn) << ", on the default: " << Streams(kDefault);
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.Own;
  EXPECT_EQ(BoxText(), kNoBox);
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowDeviceBackAsDefault, ::testing::ValuesIn(kSides),
                         [](const ::testing::TestParamInfo<SideCase>& AInfo) { return std::string(AInfo.param.Name); });

// Another program moves the side's stream to device 2 while device 0 is
// there: the list follows, no box comes, and a format pick on that side
// opens device 2.
TEST_P(WindowDeviceLost, AMoveByAnotherProgramIsFollowedWithoutABox) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  std::string boxes;
  auto noBox = [&] {
    for (const QMessageBox* box : {Form->ErrorBox(), Form->PatienceBox()})
      if (BoxReads(box) != kNoBox && boxes.empty()) boxes = BoxReads(box);
  };
  Loop->MoveStreams(Dir(), kOwn, kMovedTo);
  // What device 2 plays, the window's input hears.
  if (Output()) Loop->Pair(kMovedTo, kDefault, 5ms);
  const Clock::time_point moved = Clock::now();
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        noBox();
        return Listed() == c.MovedTo;
      },
      1000))
      << "after " << Since(moved) << " s the list names \"" << Listed() << "\"";
  EXPECT_EQ(Streams(kMovedTo), 1);
  EXPECT_EQ(Streams(kOwn), 0);
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.MovedTo;
  ProcessEventsUntil(
      [&] {
        noBox();
        return false;
      },
      1000);

  // The side's width picked: its stream is opened again, on device 2.
  const int attempts = Loop->OpenAttempts();
  Choose(Output() ? Form->cbAudioGenBits : Form->cbAudioInBits, 1);  // 24 bits
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        noBox();
        const TALStreamDevice d = Device().StreamDevice();
        return Loop->OpenAttempts() > attempts && d.Open && d.Moves == 0;
      },
      10000))
      << "the stream is not opened again";
  ProcessEventsUntil(
      [&] {
        noBox();
        return false;
      },
      1000);
  EXPECT_EQ(Streams(kMovedTo), 1);
  EXPECT_EQ(Streams(kOwn), 0);
  EXPECT_EQ(Listed(), c.MovedTo);
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.MovedTo << " at 24 bits";
  noBox();
  EXPECT_EQ(boxes, "") << "a box came";
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowDeviceLost, ::testing::ValuesIn(kSides),
                         [](const ::testing::TestParamInfo<SideCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
