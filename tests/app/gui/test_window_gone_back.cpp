// What the window goes back to when a pick fails, on the loopback with the
// window's own error box (no reporter in its place):
// - a device gone back to that does not open is awaited as the device in
//   use is when it is lost: while it is not listed nothing is opened in its
//   place (the list names it, the box says it is tried again), and it is
//   taken as soon as it comes (the box then says it has opened); once the
//   devices are listed without it for the component's device wait, the
//   device found in its place is opened, and a box says so and names it;
// - "which has opened" is said only of the device in effect (not while the
//   user's next pick runs);
// - the error box holds the newest report of each side, however many picks
//   are refused while it stands.
#include "window_test_support.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Three devices a side; output 0 plays into inputs 0 and 1.
class WindowGoneBack : public WindowOnThreeDevices {
protected:
  void SetUp() override {
    WindowOnThreeDevices::SetUp();
    Loop->Pair(0, 1, std::chrono::milliseconds(5));
  }
  void CreateFormWithBox() {
    Form = std::make_unique<TfmMain>();
    if (DeviceWaitMs > 0) {
      Form->ALAudioOut1->SetDeviceWait(DeviceWaitMs);
      Form->ALAudioIn1->SetDeviceWait(DeviceWaitMs);
    }
    Form->show();
  }
  uint32_t DeviceWaitMs = 0;  // the components' device wait; 0: theirs
  std::string BoxText() const { return BoxReads(Form->ErrorBox()); }
  // The window and its box as they lie on the screen, into
  // build/tests/app/korvelt-gone-back-<AName>.png.
  void SaveScreen(const std::string& AName) {
    QRect all = Form->frameGeometry();
    QMessageBox* box = Form->ErrorBox();
    if (box && box->isVisible()) all |= box->frameGeometry();
    QImage image(all.size(), QImage::Format_RGB32);
    image.fill(QColor(0x30, 0x30, 0x30));
    QPainter p(&image);
    p.drawPixmap(Form->geometry().topLeft() - all.topLeft(), Form->grab());
    if (box && box->isVisible()) p.drawPixmap(box->geometry().topLeft() - all.topLeft(), box->grab());
    p.end();
    QDir().mkpath(KV_APP_ARTIFACT_DIR);
    EXPECT_TRUE(image.save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-gone-back-" +
                           QString::fromStdString(AName) + ".png"));
  }
};

struct GoneBackSideCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const GoneBackSideCase& c) { return o << c.Name; }

class WindowGoneBackOf : public WindowGoneBack, public ::testing::WithParamInterface<GoneBackSideCase> {
protected:
  bool Output() const { return GetParam().Output; }
  wave::WaveDirection Dir() const { return Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  QComboBox* List() const { return Output() ? Form->lstAudioOutDevices : Form->lstAudioInDevices; }
  std::string Name(int ADevice) const {
    static const char* const kOut[] = {"Loopback Out", "Loopback Out 2", "Loopback Out 3"};
    static const char* const kIn[] = {"Loopback In", "Loopback In 2", "Loopback In 3"};
    return (Output() ? kOut : kIn)[ADevice];
  }
  // The window's stream runs on ADevice of its side (the loopback's count).
  bool On(int ADevice) const { return Loop->OpenStreams(Dir(), ADevice) == 1; }
  // Devices 0 and 2 of the side (device 1, the one gone back to, is not
  // listed), or all three.
  void List3(bool AWithDevice1) {
    std::vector<wave::TLoopbackDevice> v{Device(Name(0))};
    if (AWithDevice1) v.push_back(Device(Name(1)));
    v.push_back(Device(Name(2)));
    Loop->SetDevices(Dir(), v, 0);
    // Input 1 comes back as a new device: paired again.
    if (!Output() && AWithDevice1) Loop->Pair(0, 1, std::chrono::milliseconds(5));
  }
  // The case's start: device 1 picked and in use; then every device of the
  // side fails (a sound server gone), and a pick of device 2 is refused at
  // once: the window goes back to device 1, which does not open either.
  // Then the side's devices answer again, device 1 not listed.
  void PickRefusedWhileEveryDeviceFails() {
    CreateFormWithBox();
    ASSERT_TRUE(MeasuresTheTone());
    Choose(List(), 1);
    ASSERT_TRUE(ProcessEventsUntil([&] { return On(1); }, 10000)) << "device 1 is not in use";
    for (int d = 0; d < 3; ++d) Loop->FailDevice(Dir(), d);
    Choose(List(), 2);
    ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
    EXPECT_EQ(BoxText(), "Can't open audio device. - 6 - 6\nCannot open \"" + Name(2) +
                             "\": no such device, or it does not answer.\nBack to \"" + Name(1) +
                             "\", which is tried again until it opens.");
    EXPECT_EQ(List()->currentText().toStdString(), Name(1));
    List3(false);
    Loop->ClearFaults();
    Listed = Clock::now();
  }
  // For AMs: the list names device 1, the box says it is tried again, and
  // nothing of the window's side runs (nothing stands in for device 1).
  std::string AwaitedFor(int AMs) {
    std::string untrue;
    ProcessEventsUntil(
        [&] {
          const std::string shown = List()->currentText().toStdString();
          if (untrue.empty() && (shown != Name(1) || On(0) || On(1) ||
                                 BoxText().find("which is tried again until it opens.") == std::string::npos))
            untrue = "the list names \"" + shown + "\", streams on device 0: " +
                     std::to_string(Loop->OpenStreams(Dir(), 0)) + "; the box: " + BoxText();
          return false;
        },
        AMs);
    return untrue;
  }
  Clock::time_point Listed;
};

}  // namespace

// Device 1 comes back a moment after the others: it is taken then, and the
// box says it has opened.
TEST_P(WindowGoneBackOf, TheDeviceGoneBackToIsAwaitedAndTakenWhenItComes) {
  PickRefusedWhileEveryDeviceFails();
  if (HasFatalFailure()) return;
  // Two tries' worth (a try a second): the window waits for device 1.
  EXPECT_EQ(AwaitedFor(2500), "");
  List3(true);
  ASSERT_TRUE(ProcessEventsUntil([&] { return On(1); }, 5000)) << "device 1 is not taken: " << BoxText();
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText().ends_with(", which has opened."); }, 1000)) << BoxText();
  EXPECT_EQ(BoxText(), "Can't open audio device. - 6 - 6\nCannot open \"" + Name(2) +
                           "\": no such device, or it does not answer.\nBack to \"" + Name(1) +
                           "\", which has opened.");
  EXPECT_EQ(List()->currentText().toStdString(), Name(1));
  EXPECT_FALSE(On(0));
  // What the user gets from device 1: the tone it plays, or measures.
  if (Output()) {
    Loop->ClearPlayed(1);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Loop->Played(1).size() >= 4 * 4096; }, 20000));
    const auto played = Loop->Played(1);
    const auto* p = reinterpret_cast<const int16_t*>(played.data());
    int16_t peak = 0;
    for (size_t i = 0; i < played.size() / 2; ++i) peak = std::max<int16_t>(peak, p[i]);
    EXPECT_NEAR(peak, 4095, 1) << "the tone's peak on device 1";
  } else {
    EXPECT_TRUE(MeasuresTheTone()) << "nothing measured from device 1";
  }
  SaveScreen(std::string("taken-") + GetParam().Name);
}

// Device 1 does not come: once the devices have been listed without it for
// the device wait (1.5 s here), the device in its place (the default, device
// 0) is opened, the list names it, and a box says so.
TEST_P(WindowGoneBackOf, ADeviceGoneBackToThatDoesNotComeIsReplacedUnderABoxThatSaysSo) {
  constexpr int kWaitMs = 1500;
  DeviceWaitMs = kWaitMs;
  PickRefusedWhileEveryDeviceFails();
  if (HasFatalFailure()) return;
  // Most of the wait: nothing in its place.
  EXPECT_EQ(AwaitedFor(kWaitMs - 500), "");
  const std::string said = "Can't open audio device. - 6 - 6\nCannot open \"" + Name(1) +
                           "\": no such device.\nThe window uses \"" + Name(0) + "\" in its place.";
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == said; }, kWaitMs + 5000)) << BoxText();
  const double after = std::chrono::duration<double>(Clock::now() - Listed).count();
  EXPECT_GE(after, kWaitMs / 1000.0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return On(0) && List()->currentText().toStdString() == Name(0); }, 5000))
      << "the list names \"" << List()->currentText().toStdString() << "\"";
  EXPECT_TRUE(MeasuresTheTone()) << "nothing measured through device 0";
  EXPECT_EQ(BoxText(), said);
  SaveScreen(std::string("replaced-") + GetParam().Name);
}

// The device gone back to is refused too (listed, it fails), and the user
// picks another device, which opens: the box never says that the device
// it went back to has opened while another runs.
TEST_P(WindowGoneBackOf, WhichHasOpenedIsSaidOnlyOfTheDeviceInEffect) {
  CreateFormWithBox();
  ASSERT_TRUE(MeasuresTheTone());
  Choose(List(), 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return On(1); }, 10000)) << "device 1 is not in use";
  Loop->FailDevice(Dir(), 1);
  Loop->FailDevice(Dir(), 2);
  Choose(List(), 2);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
  const std::string said = "Can't open audio device. - 6 - 6\nCannot open \"" + Name(2) +
                           "\": no such device, or it does not answer.\nBack to \"" + Name(1) + "\"";
  EXPECT_EQ(BoxText(), said + ", which is tried again until it opens.");
  Loop->FailDevice(Dir(), 2, false);
  Choose(List(), 2);
  ASSERT_TRUE(ProcessEventsUntil([&] { return On(2); }, 5000)) << "device 2 is not in use";
  std::string untrue;
  ProcessEventsUntil(
      [&] {
        if (untrue.empty() && BoxText().find("has opened") != std::string::npos) untrue = BoxText();
        return false;
      },
      1500);
  EXPECT_EQ(untrue, "") << "while " << Name(2) << " runs";
  EXPECT_EQ(List()->currentText().toStdString(), Name(2));
  // Nor that it is tried again: the report of a pick since replaced by one
  // that took effect goes with it, and the box with its last report.
  EXPECT_EQ(BoxText(), kNoBox);
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowGoneBackOf,
                         ::testing::Values(GoneBackSideCase{"Output", true}, GoneBackSideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<GoneBackSideCase>& AInfo) { return std::string(AInfo.param.Name); });

// Forty refused picks, output and input in turn, while the box stands: it
// holds each side's newest report (what failed, and what the window went
// back to), and stays well within the screen.
TEST_F(WindowGoneBack, ManyRefusedPicksLeaveTheBoxWithEachSidesNewestReport) {
  CreateFormWithBox();
  ASSERT_TRUE(MeasuresTheTone());
  Loop->FailDevice(wave::WaveDirection::Output, 2);
  Loop->FailDevice(wave::WaveDirection::Input, 2);
  for (int i = 0; i < 40; ++i) Choose(i % 2 ? Form->lstAudioInDevices : Form->lstAudioOutDevices, 2);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
  ProcessEventsFor(300);
  EXPECT_EQ(BoxText(),
            "Can't open audio device. - 6 - 6\nCannot open \"Loopback Out 3\": no such device, or it does not "
            "answer.\nBack to \"Loopback Out\".\n\n"
            "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 3\": no such device, or it does not "
            "answer.\nBack to \"Loopback In\".");
  EXPECT_EQ(Form->lstAudioOutDevices->currentText().toStdString(), "Loopback Out");
  EXPECT_EQ(Form->lstAudioInDevices->currentText().toStdString(), "Loopback In");
  QMessageBox* box = Form->ErrorBox();
  ASSERT_NE(box, nullptr);
  const QRect screen = box->screen()->availableGeometry();
  EXPECT_LT(box->frameGeometry().height(), screen.height() / 2) << "the box is " << box->frameGeometry().height()
                                                                 << " px tall on a " << screen.height() << " px screen";
  SaveScreen("many-refused-picks");
  EXPECT_TRUE(MeasuresTheTone()) << "the window does not measure behind the box";
}

}  // namespace kvtest
